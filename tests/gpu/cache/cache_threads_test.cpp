/*
 * Tests the shader cache's background work: merging stored records into prefetch pieces, reading
 * an archive's binaries ahead, and writing queued shaders in batches. Two tests check the pure
 * decisions, MergePieces and BatchReason, with tables of values. The others run real caches on a
 * temporary folder, and several then open a second ShaderCache on that folder, so that what it
 * finds must have come from the file. Since the work runs on other threads, the tests wait for a
 * reported line or a batch count before they look at results.
 */
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <xxhash.h>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/temp_dir.h"

namespace {

using namespace CacheTest;
using Gpu::ShaderCache;
using namespace std::chrono_literals;

// The hang guard of every wait a test expects to end.
constexpr auto kDeadline = 120s;

// The id under which an archive's key list is stored and later looked up. The tests that write a
// list and those that queue an archive must both go through this hash, or the list would not be
// found.
std::uint64_t ArchiveId(const std::string& name) {
    return XXH3_64bits(name.data(), name.size());
}

// Incompressible bytes, so that a record's stored size is about its raw size.
std::string Noise(u64 seed, std::size_t size) {
    // Only whole 8-byte words are filled, so a size that is not a multiple of 8 would end in zero
    // bytes. The sizes used here, 4096 + 64 * i and 700 * 1024, are multiples of 8.
    std::string s(size, '\0');
    // The xorshift below stays at zero once it is zero, so the + 1 keeps seed 0 from giving a
    // string of zeros.
    u64 x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(s.data() + k, &x, 8);
    }
    return s;
}

// A view, not a copy: the string must outlive the use. A temporary such as Noise(...) lasts until
// the end of the full expression, which covers the store call it is passed to.
std::span<const u8> Span(const std::string& s) {
    return {reinterpret_cast<const u8*>(s.data()), s.size()};
}

// Lines the read-ahead thread reports, waited for by count.
struct Lines {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    ShaderCache::LineSink Sink() {
        // The sink keeps a pointer to this object, so Lines has to outlive the cache that calls
        // it. The tests declare it before the cache, which makes it the later of the two to be
        // destroyed.
        return [this](std::string_view line) {
            std::lock_guard lock(m);
            lines.emplace_back(line);
            cv.notify_all();
        };
    }
    std::vector<std::string> WaitFor(std::size_t n) {
        std::unique_lock lock(m);
        // Running into the deadline is not reported here: the lines seen so far are returned, and
        // callers must check the size before they index the result.
        cv.wait_for(lock, kDeadline, [&] { return lines.size() >= n; });
        return lines;
    }
};

TEST(ShaderCacheThreads, RecordsCloserThanTheGapArePrefetchedAsOnePiece) {
    using Piece = ShaderCache::Piece;
    using E = ShaderCache::IndexEntry;
    // Entries are given by offset first and stored size third. A record at 100 of size 50 ends at
    // 150, so one starting at 150 + kGap still joins it and the piece ends at 160 + kGap; starting
    // one byte later opens a new piece.
    constexpr u64 kGap = ShaderCache::kPieceGap;
    struct Case {
        const char* what;
        std::vector<E> entries;
        std::vector<Piece> pieces;
    } cases[] = {
        {"gap of exactly 512 KiB", {{100, 0, 50, 0, 0}, {150 + kGap, 0, 10, 0, 0}}, {{100, 160 + kGap}}},
        {"one byte more", {{100, 0, 50, 0, 0}, {151 + kGap, 0, 10, 0, 0}}, {{100, 150}, {151 + kGap, 161 + kGap}}},
        {"unsorted, one inside another",
         {{5000, 0, 10, 0, 0}, {1000, 0, 9000, 0, 0}, {10000 + 2 * kGap, 0, 1, 0, 0}},
         {{1000, 10000}, {10000 + 2 * kGap, 10001 + 2 * kGap}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShaderCache::MergePieces(c.entries), c.pieces) << c.what;
    }
}

TEST(ShaderCacheThreads, MonitorWritesWhileLoadingOrAfterACompileBurst) {
    // Either 128 MiB streamed or 2 WADs opened is enough for a loading batch, whether or not
    // compiling is idle. A burst needs both 100 waiting shaders and idle: 500 waiting without idle
    // give no batch, nor do 99 with it.
    constexpr u64 MiB = 1 << 20;
    struct Case {
        u64 bytes;
        u32 wads;
        std::size_t queued;
        bool idle;
        const char* reason; // nullptr: no batch
    } cases[] = {
        {128 * MiB, 0, 0, false, "loading: 128 MB streamed, 0 WADs in 2 s"},
        {127 * MiB, 1, 500, false, nullptr},
        {0, 2, 0, false, "loading: 0 MB streamed, 2 WADs in 2 s"},
        {0, 0, 99, true, nullptr},
        {0, 0, 100, true, "compile burst: 100 waiting"},
        {0, 0, 100, false, nullptr},
    };
    for (const Case& c : cases) {
        const auto reason = ShaderCache::BatchReason(c.bytes, c.wads, c.queued, c.idle);
        if (c.reason == nullptr) {
            // The message is evaluated only when the expectation fails, which is when reason holds
            // a value to dereference.
            EXPECT_FALSE(reason.has_value()) << *reason;
        } else {
            EXPECT_EQ(reason.value_or("none"), c.reason);
        }
    }
}

class ShaderCacheThreadsFile : public ::testing::Test {
protected:
    void SetUp() override { Zeph::PieceHash::Testing::ForceImplementationForTest(false); }
    std::string File(bool aot) const { return ReadFile(tmp.path() / "shader_cache" / ShaderCache::FileName(aot)); }
    TestSupport::TempDir tmp;
};

// An archive's binaries in groups that lie close together, with large records of other archives
// between the groups: each group is one prefetch piece, and the line says so.
TEST_F(ShaderCacheThreadsFile, ReadAheadStreamsAnArchiveInPiecesAndReportsIt) {
    // The records of a group are only about 4 to 6.5 KiB each and lie back to back, far below the
    // 512 KiB gap. The 700 KiB record after each group exceeds it, and being noise it does not
    // compress below it, so five groups give five pieces.
    constexpr int kGroups = 5;
    constexpr int kPerGroup = 40;
    std::vector<u64> keys;
    {
        ShaderCache cache;
        ASSERT_TRUE(cache.Open(tmp.path(), true));
        for (int g = 0; g < kGroups; ++g) {
            for (int i = 0; i < kPerGroup; ++i) {
                const u64 key = 0x1000 + g * 100 + i;
                ASSERT_TRUE(cache.StoreBinary(key, 0, Span(Noise(key, 4096 + 64 * i))));
                keys.push_back(key);
            }
            ASSERT_TRUE(cache.StoreBinary(0x9000 + g, 0, Span(Noise(0x9000 + g, 700 * 1024))));
        }
        // Only the group keys are listed. The large 0x9000 records are left out, which is what
        // makes them gaps between this archive's pieces.
        const std::string lists = Words({0}) + Words(keys);
        ASSERT_TRUE(cache.WriteRecord(3, 0, ArchiveId("EBOOT"), 0, Span(lists)));
        // Two neighbouring small records, about 8 KiB together: one piece, and an amount that
        // prints as 0.0 MB in the line checked further down.
        const std::string data = Words({0, keys[0], keys[1]});
        ASSERT_TRUE(cache.WriteRecord(3, 0, ArchiveId("DATA0.WAD"), 0, Span(data)));
    }
    // The bytes of each group: from its first record's stored bytes to its last one's end.
    const std::string file = File(true);
    const auto seen = Walk(file);
    u64 expected_bytes = 0;
    for (int g = 0; g < kGroups; ++g) {
        // Records lie in the order they were stored, 41 to a group with its large separator. Group
        // 1 thus runs from index 41 to 80, and its end is the offset of the separator at 81. The
        // 32 added to the first offset skips that record's header.
        const std::size_t first = static_cast<std::size_t>(g) * (kPerGroup + 1);
        const std::size_t last = first + kPerGroup - 1;
        expected_bytes += seen[last + 1].offset - (seen[first].offset + 32);
    }
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f MB", static_cast<double>(expected_bytes) / 1048576.0);

    Lines lines;
    ShaderCache cache;
    cache.SetLineSinkForTest(lines.Sink());
    cache.QueueWadStream("DATA0.WAD", ArchiveId("DATA0.WAD")); // not opened yet: not read ahead
    ASSERT_TRUE(cache.Open(tmp.path(), true));
    // Opening the cache is enough to get EBOOT read ahead; the test has not queued it at this
    // point.
    auto got = lines.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0], std::regex("Shader cache: EBOOT: " + std::string(mb) + " of binaries read ahead in " +
                                                    std::to_string(kGroups) +
                                                    " pieces; of 0 used shaders 0 made ready, 0 were, 0 failed \\(\\d+ ms\\)")))
        << got[0];

    // Opened twice, read ahead once.
    cache.NoteWadOpened("DATA0.WAD");
    cache.NoteWadOpened("DATA0.WAD");
    // The count is of openings, not of distinct archives, so the repeated one counts even though
    // it causes no second read-ahead.
    EXPECT_EQ(cache.OpenedWads(), 2u);

    // Used shaders are made ready through the hook between the two prefetches.
    std::vector<u64> asked;
    int done = 0;
    cache.SetMakeReadyHook([&](u64 stage_key, u64 binary_key, u32 stage) {
        // asked and done have no lock of their own. The test reads them only after WaitFor has
        // returned the third line, and so relies on both hooks having run before that line is
        // reported.
        asked.push_back(binary_key);
        return static_cast<int>(stage_key + stage);
    });
    cache.SetReadAheadDoneHook([&] { ++done; });
    // The hook's results for these three are 0 + 0, 1 + 0 and 1 + 1, so each outcome in the report
    // occurs once. They are set before EBOOT is queued again, so that this second pass finds them.
    cache.SetUsedShadersForTest(ArchiveId("EBOOT"), {{0, keys[0], 0}, {1, keys[1], 0}, {1, keys[2], 1}});
    cache.QueueWadStream("EBOOT", ArchiveId("EBOOT"));
    got = lines.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[1].starts_with("Shader cache: DATA0.WAD: 0.0 MB of binaries read ahead in 1 pieces; of 0 used shaders"))
        << got[1];
    EXPECT_TRUE(got[2].starts_with("Shader cache: EBOOT: ")) << got[2];
    EXPECT_NE(got[2].find("pieces; of 3 used shaders 1 made ready, 1 were, 1 failed ("), std::string::npos) << got[2];
    EXPECT_EQ(asked, (std::vector<u64>{keys[0], keys[1], keys[2]}));
    EXPECT_EQ(done, 1);
}

TEST_F(ShaderCacheThreadsFile, NoReadAheadInJitMode) {
    {
        ShaderCache cache;
        ASSERT_TRUE(cache.Open(tmp.path(), false));
        // Gives the second cache an EBOOT list, so that there would be something to read ahead if
        // the mode allowed it.
        ASSERT_TRUE(cache.WriteRecord(3, 0, ArchiveId("EBOOT"), 0, Span(Words({0, 5}))));
    }
    Lines lines;
    ShaderCache cache;
    cache.SetLineSinkForTest(lines.Sink());
    ASSERT_TRUE(cache.Open(tmp.path(), false));
    cache.NoteWadOpened("DATA0.WAD");
    cache.QueueWadStream("EBOOT", ArchiveId("EBOOT"));
    EXPECT_EQ(cache.OpenedWads(), 1u); // still counted for the monitor
    // The cache is destroyed here: with a read-ahead thread this would have joined it.
}

TEST_F(ShaderCacheThreadsFile, MonitorWritesACompileBurstAndTheExitBatchTheRest) {
    std::vector<std::vector<u32>> modules;
    for (u32 i = 0; i < 103; ++i) {
        modules.push_back(Module(i, 150 + i));
    }
    std::vector<bool> finals;
    {
        ShaderCache cache;
        ASSERT_TRUE(cache.Open(tmp.path(), false));
        cache.SetWriteDoneHook([&](bool final) { finals.push_back(final); });
        // A compile still outstanding holds the burst back.
        cache.progress().shaders_requested = 1;
        testing::internal::CaptureStderr();
        for (u32 i = 0; i < 100; ++i) {
            cache.QueueShaderWrite(0x100 + i, i % 2, i, modules[i].data(), modules[i].size());
        }
        // Expected to time out: 100 shaders are enough for a burst, but one requested compile is
        // not finished, so the queue must stay whole.
        EXPECT_FALSE(cache.WaitForBatchesForTest(1, 1200ms));
        EXPECT_EQ(cache.PendingWriteCountForTest(), 100u);
        // Finished now equals requested, so compiling is idle and the monitor may write the 100
        // waiting shaders.
        cache.progress().shaders_finished = 1;
        ASSERT_TRUE(cache.WaitForBatchesForTest(1, kDeadline));
        EXPECT_EQ(cache.PendingWriteCountForTest(), 0u);
        EXPECT_EQ(cache.FindShader(0x100 + 7)->words, modules[7]);

        // Three shaders are far below the burst limit, so they stay queued until FlushAtExit
        // writes them as the final batch.
        for (u32 i = 100; i < 103; ++i) {
            cache.QueueShaderWrite(0x100 + i, 0, i, modules[i].data(), modules[i].size());
        }
        cache.SetShaderThreads(8);
        cache.FlushAtExit();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_search(
            err, std::regex("^Shader cache: wrote 100 shaders \\(compile burst: 100 waiting\\) in \\d+ ms\n"
                            "Shader cache: wrote 3 shaders \\(exit\\) in \\d+ ms\n$")))
            << err;
        EXPECT_EQ(cache.PendingWriteCountForTest(), 0u);
    }
    EXPECT_EQ(finals, (std::vector<bool>{false, true}));
    ShaderCache again;
    ASSERT_TRUE(again.Open(tmp.path(), false));
    for (u32 i = 0; i < 103; ++i) {
        const auto shader = again.FindShader(0x100 + i);
        ASSERT_NE(shader, nullptr) << i;
        EXPECT_EQ(shader->words, modules[i]) << i;
        // The third argument of QueueShaderWrite comes back as the export mask, for shaders of
        // either batch.
        EXPECT_EQ(shader->export_mask, i);
    }
}

// Archives opened while shaders wait make the monitor write them before any burst has ended.
TEST_F(ShaderCacheThreadsFile, MonitorWritesWhileTheGameOpensArchives) {
    ShaderCache cache;
    ASSERT_TRUE(cache.Open(tmp.path(), false));
    cache.progress().shaders_requested = 1; // compiling goes on all the while
    const auto words = Module(1, 100);
    testing::internal::CaptureStderr();
    cache.QueueShaderWrite(0x42, 0, 0, words.data(), words.size());
    // The monitor counts from its first look on; opens before that are not its window's.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!cache.WaitForBatchesForTest(1, 100ms) && std::chrono::steady_clock::now() < deadline) {
        // With one opening per 100 ms at most, a 2 s window collects many more than the two it
        // needs. The exact number depends on timing, so the pattern below accepts any.
        cache.NoteWadOpened("DATA0.WAD");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(
        err, std::regex("Shader cache: wrote 1 shaders \\(loading: 0 MB streamed, \\d+ WADs in 2 s\\) in \\d+ ms\n")))
        << err;
    EXPECT_EQ(cache.PendingWriteCountForTest(), 0u);
}

// The exit batch waits for a batch already running instead of racing it: nothing either took is
// lost when the process ends right after.
TEST_F(ShaderCacheThreadsFile, ExitBatchAfterARunningBatchLosesNothing) {
    constexpr u32 kShaders = 300;
    std::vector<std::vector<u32>> modules;
    for (u32 i = 0; i < kShaders; ++i) {
        modules.push_back(Module(i, 2000));
    }
    // The parent has not created a cache in this test yet; the one with the running batch lives in
    // the child alone.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ShaderCache cache;
        if (!cache.Open(tmp.path(), false)) {
            _exit(2);
        }
        for (u32 i = 0; i < kShaders; ++i) {
            cache.QueueShaderWrite(0x100 + i, 0, i, modules[i].data(), modules[i].size());
        }
        // Exit once the monitor's batch for this burst has started (it took the queue), as the
        // game's exit path may.
        while (cache.PendingWriteCountForTest() == kShaders && cache.BatchesWrittenForTest() == 0) {
            std::this_thread::yield();
        }
        ::freopen("/dev/null", "w", stderr);
        cache.FlushAtExit();
        // Skips the cache's destructor, so the parent can find only what had reached the file when
        // FlushAtExit returned.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ShaderCache cache;
    ASSERT_TRUE(cache.Open(tmp.path(), false));
    for (u32 i = 0; i < kShaders; ++i) {
        ASSERT_NE(cache.ContentIdOf(0x100 + i), 0u) << i;
    }
}

TEST_F(ShaderCacheThreadsFile, ExitTrainsADictionaryFromSixteenSamplesNotFifteen) {
    struct Case {
        u32 samples;
        bool trained;
    } cases[] = {{15, false}, {16, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        // A folder per case, so that the 15 samples of the first do not count towards the 16 of
        // the second.
        TestSupport::TempDir dir;
        u64 length_before = 0;
        {
            ShaderCache cache;
            ASSERT_TRUE(cache.Open(dir.path(), false));
            for (u32 i = 0; i < c.samples; ++i) {
                const auto words = Module(i, 12000);
                ASSERT_NE(cache.StoreShader(0x10 + i, 0, 0, words.data(), words.size()), 0u);
            }
            length_before = cache.FileLength();
            cache.FlushAtExit();
            EXPECT_EQ(cache.DictionaryIdForTest(0) != 0, c.trained);
            // All samples were stored under kind 0, so kind 1 must stay without a dictionary in
            // both cases.
            EXPECT_EQ(cache.DictionaryIdForTest(1), 0u);
        }
        const std::string file = ReadFile(dir.path() / "shader_cache" / ShaderCache::FileName(false));
        const auto seen = Walk(file);
        const auto dict = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.kind == 2; });
        EXPECT_EQ(dict != seen.end(), c.trained);
        if (dict != seen.end()) {
            EXPECT_EQ(dict->sub, 0u);
            EXPECT_GE(dict->offset, length_before); // after the records it was trained from
        }
        ShaderCache again;
        ASSERT_TRUE(again.Open(dir.path(), false));
        EXPECT_EQ(again.DictionaryIdForTest(0) != 0, c.trained);
        // Checks that shaders stay readable after a restart, with and without a dictionary in the
        // file.
        EXPECT_EQ(again.FindShader(0x10)->words, Module(0, 12000));
    }
}

} // namespace
