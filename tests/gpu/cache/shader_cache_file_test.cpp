#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <zdict.h>
#include <zstd.h>

#include "cache_fixture.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/temp_dir.h"

namespace {

using namespace CacheTest;
namespace fs = std::filesystem;
using Gpu::ShaderCache;

// One zstd frame of a key list of `bytes` raw bytes: the stage-key count, then zero keys. Made in
// pieces, so the test itself never holds the list.
std::string ZeroKeyListFrame(u64 bytes, u64 stage_keys) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setPledgedSrcSize(cctx, bytes);
    std::string piece(1 << 20, '\0');
    std::memcpy(piece.data(), &stage_keys, 8);
    std::string out;
    std::string chunk(ZSTD_CStreamOutSize(), '\0');
    for (u64 done = 0; done < bytes;) {
        const u64 n = std::min<u64>(piece.size(), bytes - done);
        ZSTD_inBuffer in{piece.data(), n, 0};
        const bool last = done + n == bytes;
        for (;;) {
            ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            out.append(chunk.data(), o.pos);
            if (ZSTD_isError(left)) {
                throw std::runtime_error("zstd");
            }
            if (last ? left == 0 : in.pos == in.size) {
                break;
            }
        }
        std::memset(piece.data(), 0, 8);
        done += n;
    }
    ZSTD_freeCCtx(cctx);
    return out;
}

u64 PeakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<u64>(usage.ru_maxrss) * 1024;
}
// AddressSanitizer's quarantine keeps freed blocks in the process, up to 256 MiB of them, so the
// peak says nothing of what the cache read there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakCountsReads = false;
#else
constexpr bool kPeakCountsReads = true;
#endif

class ShaderCacheFile : public ::testing::Test {
protected:
    void SetUp() override { Zeph::PieceHash::Testing::ForceImplementationForTest(false); }
    fs::path CachePath(bool aot = false) const { return tmp.path() / "shader_cache" / ShaderCache::FileName(aot); }
    // A fresh cache object over the folder, as the next start makes it.
    std::unique_ptr<ShaderCache> Restart(bool aot = false) {
        auto cache = std::make_unique<ShaderCache>();
        EXPECT_TRUE(cache->Open(tmp.path(), aot));
        return cache;
    }
    static std::string Binary(const std::unique_ptr<ShaderCache>& cache, u64 key) {
        const auto b = cache->FindBinary(key);
        return b == nullptr ? std::string() : std::string(b->bytes.begin(), b->bytes.end());
    }
    static bool Write(ShaderCache& cache, u32 kind, u64 id, const std::string& payload, u64 aux = 0, u32 sub = 0) {
        return cache.WriteRecord(kind, sub, id, aux,
                                 {reinterpret_cast<const u8*>(payload.data()), payload.size()});
    }
    TestSupport::TempDir tmp;
};

TEST_F(ShaderCacheFile, FreshFileIsExactlyTheHeader) {
    auto cache = Restart();
    EXPECT_TRUE(cache->Enabled());
    EXPECT_EQ(ReadFile(CachePath()), std::string("ZPSC\x03\0\0\0\x05\0\0\0", 12));
    EXPECT_EQ(cache->FileLength(), 12u);
    EXPECT_EQ(CachePath().filename(), "jit-hash2-xxh.cache");
    EXPECT_EQ(ShaderCache::FileName(true), "aot-hash2-xxh.cache");
}

TEST_F(ShaderCacheFile, RecordsAppendedAfterABareHeader) {
    WriteFile(CachePath(), kHeader);
    auto cache = Restart();
    EXPECT_EQ(cache->FileLength(), 12u);
    ASSERT_TRUE(Write(*cache, 1, 7, "driver bytes", 0x30));
    const auto seen = Walk(ReadFile(CachePath()));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].offset, 12u);
}

TEST_F(ShaderCacheFile, RecordsSurviveARestart) {
    const auto module = Module(1, 300);
    u64 content;
    {
        auto cache = Restart();
        content = cache->StoreShader(0xAAAA, 1, 0x3, module.data(), module.size());
        ASSERT_NE(content, 0u);
        ASSERT_TRUE(cache->StoreBinary(0xB1, 0x5, {reinterpret_cast<const u8*>("bin"), 3}));
        ASSERT_TRUE(Write(*cache, 3, 0xDA966D668C45FF1Cull, Words({1, 0x11, 0x21, 0x22})));
        cache->FlushPairs();
    }
    auto cache = Restart();
    EXPECT_EQ(cache->FileLength(), ReadFile(CachePath()).size());
    EXPECT_EQ(cache->ContentIdOf(0xAAAA), content);
    const auto shader = cache->FindShader(0xAAAA);
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(shader->words, module);
    EXPECT_EQ(shader->stage, 1u);
    EXPECT_EQ(shader->export_mask, 0x3u);
    const auto binary = cache->FindBinary(0xB1);
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(std::string(binary->bytes.begin(), binary->bytes.end()), "bin");
    EXPECT_EQ(binary->export_mask, 0x5u);
    ShaderCache::WadKeyLists lists;
    ASSERT_TRUE(cache->KeyListsForTest(0xDA966D668C45FF1Cull, lists));
    EXPECT_EQ(lists.stage_keys, (std::vector<u64>{0x11}));
    EXPECT_EQ(lists.binary_keys, (std::vector<u64>{0x21, 0x22}));
}

TEST_F(ShaderCacheFile, TornTailIsCutBackAndTheNextRecordLandsThere) {
    const Raw a = Compressed(1, 1, "first binary, kept");
    const Raw b = Compressed(1, 2, "second binary, torn");
    const std::string whole = File({a, b});
    const u64 a_end = 12 + Encode(a).size();
    struct Case {
        const char* what;
        u64 cut;
    } cases[] = {
        {"one byte of the next header", a_end + 1},
        {"inside the next header", a_end + 31},
        {"header whole, no stored bytes", a_end + 32},
        {"one stored byte short", whole.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(CachePath(), whole.substr(0, c.cut));
        {
            auto cache = Restart();
            EXPECT_EQ(fs::file_size(CachePath()), a_end);
            EXPECT_EQ(cache->FileLength(), a_end);
            EXPECT_EQ(Binary(cache, 1), "first binary, kept");
            EXPECT_FALSE(cache->HasBinary(2));
            ASSERT_TRUE(Write(*cache, 1, 3, "written after the cut"));
        }
        const auto seen = Walk(ReadFile(CachePath()));
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].offset, a_end);
        auto cache = Restart();
        EXPECT_EQ(Binary(cache, 1), "first binary, kept");
        EXPECT_EQ(Binary(cache, 3), "written after the cut");
    }
}

// A good record, then the record under test, then another good record: where the walk stops.
TEST_F(ShaderCacheFile, RecordKindsSkippedOrStoppedAt) {
    const Raw before = Compressed(1, 1, "before");
    const Raw after = Compressed(1, 2, "after");
    const std::string pairs = Pairs({{0x10, 0x11}, {0x20, 0x21}});
    std::string bad_dictionary = Le32(0xEC30A437) + Le32(77) + std::string(64, '\x5A');
    struct Case {
        const char* what;
        Raw middle;
        bool stops; // the file is cut back at the middle record
    } cases[] = {
        {"unknown kind 6", Raw{0, 0, 6, 0, 4, Zstd("abcd")}, true},
        {"unknown kind 1000", Raw{0, 0, 1000, 0, 0, ""}, true},
        {"dictionary for kind 2", Raw{0, 0, 2, 2, 8, "whatever"}, false},
        {"dictionary zstd rejects", Raw{0, 0, 2, 0, static_cast<u32>(bad_dictionary.size()), bad_dictionary}, false},
        {"key lists whose count is not below the word count", Raw{5, 0, 3, 0, 16, Zstd(Words({2, 9}))}, true},
        {"key lists with one stage key", Raw{5, 0, 3, 0, 16, Zstd(Words({1, 9}))}, false},
        {"key lists with a count of all words", Raw{5, 0, 3, 0, 8, Zstd(Words({1}))}, true},
        {"key lists, raw size not a multiple of 8", Raw{5, 0, 3, 0, 12, Zstd(Words({0}) + "abcd")}, true},
        {"key lists empty", Raw{5, 0, 3, 0, 0, Zstd("")}, true},
        {"key lists not zstd", Raw{5, 0, 3, 0, 16, std::string(16, 'x')}, true},
        {"pairs of 24 bytes", Raw{0, 0, 4, 0, 24, Zstd(pairs.substr(0, 24))}, true},
        {"pairs shorter than their raw size", Raw{0, 0, 4, 0, 48, Zstd(pairs)}, true},
        {"pairs longer than their raw size", Raw{0, 0, 4, 0, 16, Zstd(pairs)}, true},
        {"empty pair list", Raw{0, 0, 4, 0, 0, Zstd("")}, false},
        {"reserved pairs", Raw{0, 0, 5, 0, 32, Zstd(pairs)}, false},
        {"reserved pairs of 24 bytes", Raw{0, 0, 5, 0, 24, Zstd(pairs.substr(0, 24))}, true},
        {"raw size at the limit", Raw{9, 0, 1, 0, 0x10000000, Zstd("x")}, false},
        {"raw size above the limit", Raw{9, 0, 1, 0, 0x10000001, Zstd("x")}, true},
        {"stored size above the limit", Raw{9, 0, 1, 0, 1, Zstd("x"), 0x10000001}, true},
        {"stored size past the end of the file", Raw{9, 0, 1, 0, 1, Zstd("x"), 0x0FFFFFFF}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = File({before, c.middle, after});
        WriteFile(CachePath(), file);
        auto cache = Restart();
        const u64 middle_at = 12 + Encode(before).size();
        EXPECT_EQ(fs::file_size(CachePath()), c.stops ? middle_at : file.size());
        EXPECT_EQ(cache->FileLength(), fs::file_size(CachePath()));
        EXPECT_EQ(Binary(cache, 1), "before");
        EXPECT_EQ(cache->HasBinary(2), !c.stops);
    }
}

TEST_F(ShaderCacheFile, TablesFromListRecordsLastOneWins) {
    WriteFile(CachePath(), File({
                               Raw{0, 0, 4, 0, 32, Zstd(Pairs({{0x10, 0x11}, {0x20, 0x21}}))},
                               Raw{0, 0, 4, 0, 16, Zstd(Pairs({{0x10, 0x99}}))},
                               Raw{0x55, 0, 3, 0, 24, Zstd(Words({1, 0xA, 0xB}))},
                               Raw{0x55, 0, 3, 0, 16, Zstd(Words({0, 0xC}))},
                               Compressed(1, 4, "older"),
                               Compressed(1, 4, "newer"),
                           }));
    auto cache = Restart();
    EXPECT_EQ(cache->ContentIdOf(0x10), 0x99u);
    EXPECT_EQ(cache->ContentIdOf(0x20), 0x21u);
    ShaderCache::WadKeyLists lists;
    ASSERT_TRUE(cache->KeyListsForTest(0x55, lists));
    EXPECT_TRUE(lists.stage_keys.empty());
    EXPECT_EQ(lists.binary_keys, (std::vector<u64>{0xC}));
    EXPECT_EQ(Binary(cache, 4), "newer");
}

TEST_F(ShaderCacheFile, UnreadableRecordsAreAbsentForTheCall) {
    const std::string payload = "driver binary payload";
    WriteFile(CachePath(), File({
                               Raw{1, 0, 1, 0, static_cast<u32>(payload.size()) + 1, Zstd(payload)},
                               Raw{2, 0, 1, 0, 0, Zstd("")},
                               Raw{3, 0, 1, 0, 16, std::string(16, 'q')},
                               Raw{4, 0, 1, 0, 0x10000000, Zstd(payload)},
                           }));
    auto cache = Restart();
    for (u64 key : {1, 2, 3, 4}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(cache->HasBinary(key)); // indexed all the same; a later call tries again
        EXPECT_EQ(cache->FindBinary(key), nullptr);
    }
}

// Bytes that zstd stores as they are: a flipped one still decompresses to the right length, and
// only the frame's checksum tells.
TEST_F(ShaderCacheFile, RecordDamagedOnDiskIsNotHandedOut) {
    std::string noise(4096, '\0');
    u64 x = 88172645463325252ull;
    for (auto& c : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    {
        auto cache = Restart();
        ASSERT_TRUE(Write(*cache, 1, 1, noise));
        ASSERT_TRUE(Write(*cache, 1, 2, noise));
    }
    std::string file = ReadFile(CachePath());
    const auto seen = Walk(file);
    file[seen[0].offset + 32 + 2048] ^= 0x10;
    WriteFile(CachePath(), file);
    auto cache = Restart();
    EXPECT_EQ(cache->FindBinary(1), nullptr);
    EXPECT_EQ(Binary(cache, 2), noise);
}

TEST_F(ShaderCacheFile, ADamagedHeaderStartsANewFileAndOtherNamesStayApart) {
    {
        auto cache = Restart();
        ASSERT_TRUE(Write(*cache, 1, 1, "kept in jit"));
    }
    {
        auto aot = Restart(true);
        EXPECT_FALSE(aot->HasBinary(1));
        ASSERT_TRUE(Write(*aot, 1, 2, "kept in aot"));
    }
    Zeph::PieceHash::Testing::ForceImplementationForTest(true);
    {
        auto other_hash = Restart();
        EXPECT_EQ(other_hash->FilePath().filename(), "jit-hash2-aes.cache");
        EXPECT_FALSE(other_hash->HasBinary(1));
    }
    Zeph::PieceHash::Testing::ForceImplementationForTest(false);
    EXPECT_EQ(Binary(Restart(), 1), "kept in jit");
    EXPECT_EQ(Binary(Restart(true), 2), "kept in aot");

    std::string bytes = ReadFile(CachePath());
    bytes[0] = 'X';
    WriteFile(CachePath(), bytes);
    auto cache = Restart();
    EXPECT_FALSE(cache->HasBinary(1));
    EXPECT_EQ(ReadFile(CachePath()), kHeader);
}

TEST_F(ShaderCacheFile, LinksAndFoldersAreNotWrittenThrough) {
    const fs::path victim = tmp.Write("victim", "not a cache");
    fs::create_directories(CachePath().parent_path());
    fs::create_symlink(victim, CachePath());
    ShaderCache linked;
    EXPECT_FALSE(linked.Open(tmp.path(), false));
    EXPECT_FALSE(linked.HasBinary(1));
    EXPECT_EQ(ReadFile(victim), "not a cache");

    fs::remove(CachePath());
    fs::create_directories(CachePath());
    ShaderCache folder;
    EXPECT_FALSE(folder.Open(tmp.path(), false));

    fs::remove(CachePath());
    ASSERT_EQ(::mkfifo(CachePath().c_str(), 0600), 0);
    ShaderCache fifo;
    EXPECT_FALSE(fifo.Open(tmp.path(), false)); // refused, never waited on
}

TEST_F(ShaderCacheFile, FolderThatCannotBeMadeThrowsNamingTheCall) {
    tmp.Write("user", "a file where the user folder should be");
    ShaderCache cache;
    try {
        cache.Open(tmp.path() / "user", false);
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos);
        EXPECT_EQ(e.path1(), tmp.path() / "user" / "shader_cache");
    }
    EXPECT_FALSE(cache.Enabled());
}

TEST_F(ShaderCacheFile, ViewGrowsWithTheFileAndOldViewsStayValid) {
    auto cache = Restart();
    ASSERT_TRUE(Write(*cache, 1, 1, "one"));
    const auto first = cache->GetView(cache->FileLength());
    ASSERT_NE(first, nullptr);
    const u64 first_size = first->size();
    ASSERT_TRUE(Write(*cache, 1, 2, std::string(5000, 'z')));
    const auto second = cache->GetView(cache->FileLength());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->size(), cache->FileLength());
    EXPECT_EQ(first->size(), first_size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->data()), 4), "ZPSC");
    EXPECT_EQ(cache->GetView(cache->FileLength() + 1), nullptr);
}

std::vector<u32> DictionaryIds(const std::string& file) {
    std::vector<u32> ids;
    for (const Seen& s : Walk(file)) {
        u32 stored;
        std::memcpy(&stored, file.data() + s.offset + 28, 4);
        ids.push_back(s.kind == 0 ? ZSTD_getDictID_fromFrame(file.data() + s.offset + 32, stored) : 0xFFFFFFFF);
    }
    return ids;
}

TEST_F(ShaderCacheFile, DictionaryTrainedAtTheSampleCountAndEarlierRecordsStillRead) {
    constexpr u32 kRecords = ShaderCache::kTrainAtSamples + 4;
    std::vector<std::vector<u32>> modules;
    {
        auto cache = Restart();
        for (u32 i = 0; i < kRecords; ++i) {
            modules.push_back(Module(i, 400 + i));
            ASSERT_NE(cache->StoreShader(0x1000 + i, 0, 0, modules.back().data(), modules.back().size()), 0u);
            if (i + 2 == ShaderCache::kTrainAtSamples) {
                EXPECT_EQ(cache->DictionaryIdForTest(0), 0u);
            }
        }
        EXPECT_NE(cache->DictionaryIdForTest(0), 0u);
        EXPECT_EQ(cache->DictionaryIdForTest(1), 0u);
        cache->FlushPairs();
    }
    const std::string file = ReadFile(CachePath());
    const auto seen = Walk(file);
    ASSERT_EQ(seen.size(), kRecords + 2); // and the dictionary and the pair list
    EXPECT_EQ(seen.back().kind, 4u);
    // The 256th payload completes the samples: the dictionary goes in before its record.
    const std::size_t dict_at = ShaderCache::kTrainAtSamples - 1;
    EXPECT_EQ(seen[dict_at].kind, 2u);
    EXPECT_EQ(seen[dict_at].sub, 0u);
    u32 dict_size;
    std::memcpy(&dict_size, file.data() + seen[dict_at].offset + 28, 4);
    const std::string dictionary = file.substr(seen[dict_at].offset + 32, dict_size);
    const u32 dict_id = ZDICT_getDictID(dictionary.data(), dictionary.size());
    ASSERT_NE(dict_id, 0u);
    const auto ids = DictionaryIds(file);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Records compressed before the dictionary existed name none, the 256th among them (it
        // was compressed before its sample completed the set); the later ones name it.
        if (seen[i].kind == 0) {
            EXPECT_EQ(ids[i], i <= dict_at + 1 ? 0u : dict_id) << i;
        }
    }
    auto cache = Restart();
    EXPECT_EQ(cache->DictionaryIdForTest(0), dict_id);
    for (u32 i = 0; i < kRecords; ++i) {
        const auto shader = cache->FindShader(0x1000 + i);
        ASSERT_NE(shader, nullptr) << i;
        EXPECT_EQ(shader->words, modules[i]) << i;
    }
    // Once a kind has its dictionary it collects and trains no more.
    const auto extra = Module(9999, 500);
    ASSERT_NE(cache->StoreShader(0x9999, 0, 0, extra.data(), extra.size()), 0u);
    const auto after = Walk(ReadFile(CachePath()));
    EXPECT_EQ(after.back().kind, 0u);
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const Seen& s) { return s.kind == 2; }), 1);
}

TEST_F(ShaderCacheFile, RecordOfAForeignDictionaryNeverDecompresses) {
    // Train a real dictionary through one cache, then compress a record against a copy that
    // claims another id.
    std::string dictionary;
    {
        auto cache = Restart();
        for (u32 i = 0; i < ShaderCache::kTrainAtSamples; ++i) {
            const auto m = Module(i, 300);
            cache->StoreShader(0x1000 + i, 0, 0, m.data(), m.size());
        }
        const std::string file = ReadFile(CachePath());
        for (const Seen& s : Walk(file)) {
            if (s.kind == 2) {
                u32 size;
                std::memcpy(&size, file.data() + s.offset + 28, 4);
                dictionary = file.substr(s.offset + 32, size);
            }
        }
    }
    ASSERT_FALSE(dictionary.empty());
    std::string foreign = dictionary;
    foreign[4] = static_cast<char>(foreign[4] + 1);
    const std::string payload = AsBytes(Module(5, 300));
    std::string stored(ZSTD_compressBound(payload.size()), '\0');
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    const std::size_t n = ZSTD_compress_usingDict(cctx, stored.data(), stored.size(), payload.data(), payload.size(),
                                                  foreign.data(), foreign.size(), 3);
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    stored.resize(n);
    std::string file = ReadFile(CachePath());
    file += Encode(Raw{0x77, 0, 1, 0, static_cast<u32>(payload.size()), stored});
    WriteFile(CachePath(), file);
    auto cache = Restart();
    EXPECT_TRUE(cache->HasBinary(0x77));
    EXPECT_EQ(cache->FindBinary(0x77), nullptr);
}

TEST_F(ShaderCacheFile, RefusedWritesLeaveTheFileAlone) {
    auto cache = Restart();
    const std::string payload = "x";
    for (u32 kind : {2u, 6u, 100u}) {
        EXPECT_FALSE(Write(*cache, kind, 1, payload)) << kind;
    }
    EXPECT_EQ(ReadFile(CachePath()), kHeader);
}

// Files whose bytes ask the loader for far more than they hold: a hole of zeros reads as the end
// of the records, and lists that decompress past the load budget are where the file is cut back.
// The records before stay; the process never comes near what the files ask for.
TEST_F(ShaderCacheFile, FilesAskingForMoreThanTheyHoldAreCutBack) {
    const Raw before = Compressed(1, 1, "before");
    const std::string frame = ZeroKeyListFrame(0x10000000, 0x100000); // 256 MiB of keys each
    const u64 good_end = 12 + Encode(before).size();
    struct Case {
        const char* what;
        std::string bytes; // the file's first bytes
        u64 extend;        // then extended by a hole to this length (0: none)
        u64 kept;          // the file's length after the open
    } cases[] = {
        {"an 8 GiB hole behind the header", kHeader, u64{8} << 30, 12},
        {"a good record, then zeros", File({before}) + std::string(4096, '\0'), 0, good_end},
        {"a good record, then a hole", File({before}), u64{1} << 30, good_end},
        {"four key lists of 256 MiB each",
         File({before, Raw{11, 0, 3, 0, 0x10000000, frame}, Raw{12, 0, 3, 0, 0x10000000, frame},
               Raw{13, 0, 3, 0, 0x10000000, frame}, Raw{14, 0, 3, 0, 0x10000000, frame}}),
         0, good_end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(CachePath(), c.bytes);
        if (c.extend != 0) {
            ASSERT_EQ(truncate(CachePath().c_str(), static_cast<off_t>(c.extend)), 0);
        }
        auto cache = Restart();
        EXPECT_EQ(fs::file_size(CachePath()), c.kept);
        EXPECT_EQ(cache->FileLength(), c.kept);
        if (c.kept > 12) {
            EXPECT_EQ(Binary(cache, 1), "before");
        }
        ShaderCache::WadKeyLists lists;
        EXPECT_FALSE(cache->KeyListsForTest(11, lists));
        ASSERT_TRUE(Write(*cache, 1, 2, "after the cut"));
        EXPECT_EQ(Restart()->FileLength(), cache->FileLength()) << "the next open keeps every record";
    }
    if (kPeakCountsReads) {
        EXPECT_LT(PeakResidentBytes(), u64{256} << 20);
    }
}

// Loading ends at the load budget (here spent on pair lists); the well-formed records past it
// stay in the file, the driver binaries there are known from their headers and read when asked
// for, and what a run appends lands after them, never cut off at the next open.
TEST_F(ShaderCacheFile, WellFormedRecordsPastTheLoadBudgetStayInTheFile) {
    namespace F = Gpu::ShaderCacheFile;
    constexpr u64 kList = 1 << 20;
    constexpr u64 kLists = F::kLoadBudget / kList + 16;
    const std::string frame = ZeroKeyListFrame(kList, 0); // as pairs: one key, again and again
    std::vector<Raw> records = {Compressed(1, 1, "before")};
    for (u64 i = 0; i < kLists; ++i) {
        records.push_back(Raw{0, 0, 4, 0, static_cast<u32>(kList), frame});
    }
    records.push_back(Compressed(1, 2, "past the budget"));
    const std::string bytes = File(records);
    WriteFile(CachePath(), bytes);
    auto cache = Restart();
    EXPECT_EQ(fs::file_size(CachePath()), bytes.size());
    EXPECT_EQ(cache->FileLength(), bytes.size());
    EXPECT_EQ(Binary(cache, 1), "before");
    EXPECT_EQ(Binary(cache, 2), "past the budget");
    EXPECT_FALSE(cache->StoreBinary(2, 0, std::span<const u8>(reinterpret_cast<const u8*>("again"), 5)))
        << "stored again";
    ASSERT_TRUE(Write(*cache, 1, 3, "appended"));
    const u64 grown = cache->FileLength();
    cache = Restart();
    EXPECT_EQ(fs::file_size(CachePath()), grown);
    EXPECT_EQ(cache->FileLength(), grown);
}

// An archive's lists written again each time they grew, more of them than the load budget could
// read: only the last is read, so the shader stored behind them is found at the next start and
// never stored again.
TEST_F(ShaderCacheFile, ListsRewrittenAsTheyGrowLeaveTheShadersBehindThemFound) {
    namespace F = Gpu::ShaderCacheFile;
    constexpr u64 kList = 1 << 20;
    constexpr u64 kLists = F::kLoadBudget / kList + 16;
    const std::string frame = ZeroKeyListFrame(kList, 0);
    std::vector<Raw> records(kLists, Raw{100, 0, 3, 0, static_cast<u32>(kList), frame});
    WriteFile(CachePath(), File(records));
    const auto words = Module(1, 200);
    {
        auto cache = Restart();
        bool written = false;
        ASSERT_NE(cache->StoreShader(0x55, 0, 0x7, words.data(), words.size(), {}, &written), 0u);
        ASSERT_TRUE(written);
        cache->FlushPairs();
    }
    const u64 length = fs::file_size(CachePath());
    auto cache = Restart();
    ASSERT_TRUE(cache->HasShader(0x55)) << "the shader behind the lists was not read";
    EXPECT_EQ(cache->FindShader(0x55)->words, words);
    ShaderCache::WadKeyLists lists;
    EXPECT_TRUE(cache->KeyListsForTest(100, lists));
    bool written = true;
    cache->StoreShader(0x55, 0, 0x7, words.data(), words.size(), {}, &written);
    EXPECT_FALSE(written);
    cache->FlushPairs();
    EXPECT_EQ(fs::file_size(CachePath()), length) << "stored again";
}

// The file stops at 2 GiB: a file whose records run past it is cut back before the record that
// crosses, and an append that would cross is refused with the file left as it was. The records
// are skipped dictionaries whose stored bytes are a hole, so only their headers are written.
TEST_F(ShaderCacheFile, TheFileNeverGrowsPastItsLengthLimit) {
    namespace F = Gpu::ShaderCacheFile;
    constexpr u64 kRoom = 60; // left below the limit by the records that fit
    std::vector<std::pair<u64, u32>> records; // offset, stored size
    u64 at = 12;
    for (u32 i = 0; i < 7; ++i) {
        records.push_back({at, F::kMaxRecordSize});
        at += 32 + F::kMaxRecordSize;
    }
    const u32 last = static_cast<u32>(F::kMaxFileLength - kRoom - at - 32);
    records.push_back({at, last});
    at += 32 + last;
    ASSERT_EQ(at, F::kMaxFileLength - kRoom);
    records.push_back({at, 1000}); // crosses the limit
    fs::create_directories(CachePath().parent_path());
    const int fd = ::open(CachePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, kHeader.data(), kHeader.size(), 0), 12);
    for (const auto& [offset, stored] : records) {
        const std::string header = Encode(Raw{0, 0, 2, 2, stored, "", stored});
        ASSERT_EQ(::pwrite(fd, header.data(), 32, static_cast<off_t>(offset)), 32);
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(at + 32 + 1000)), 0);
    ::close(fd);

    auto cache = Restart();
    EXPECT_EQ(fs::file_size(CachePath()), F::kMaxFileLength - kRoom);
    EXPECT_EQ(cache->FileLength(), F::kMaxFileLength - kRoom);
    ASSERT_TRUE(Write(*cache, 1, 1, "a"));
    const u64 after_small = cache->FileLength();
    EXPECT_LE(after_small, F::kMaxFileLength);
    std::string noise(100, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    EXPECT_FALSE(Write(*cache, 1, 2, noise)) << "an append past the limit";
    EXPECT_EQ(cache->FileLength(), after_small);
    EXPECT_EQ(fs::file_size(CachePath()), after_small);
    cache = Restart();
    EXPECT_EQ(cache->FileLength(), after_small) << "everything below the limit is kept";
    EXPECT_EQ(Binary(cache, 1), "a");
    EXPECT_FALSE(cache->HasBinary(2));
    if (kPeakCountsReads) {
        EXPECT_LT(PeakResidentBytes(), u64{256} << 20);
    }
}

// The load budget is charged every record header, every payload read and every payload made,
// kept or not, and an entry for each one the tables gain. A record that would go past it is where
// the walk stops. An archive's lists are read after the walk, its last record only, when the rest
// of the budget has room for them: the walk charges each archive's lists their headers and an
// entry.
TEST_F(ShaderCacheFile, LoadBudgetStopsTheWalkAtTheRecordThatExceedsIt) {
    namespace F = Gpu::ShaderCacheFile;
    const u64 head = F::kRecordHeaderSize;
    const u64 entry = F::kEntryCost;
    const Raw a = Compressed(1, 1, "a");
    const Raw b = Compressed(1, 2, "b");
    const Raw a_again = Compressed(1, 1, "a again");
    const u64 indexed = head + entry; // a record of kind 0 or 1 with a new id
    const Raw list = Raw{5, 0, 3, 0, 24, Zstd(Words({1, 9, 10}))};
    const u64 listed = head + list.stored.size() + 24 + entry;
    const Raw pairs = Raw{0, 0, 4, 0, 32, Zstd(Pairs({{0x10, 0x11}, {0x20, 0x21}}))};
    const u64 paired = head + pairs.stored.size() + 32 + 2 * entry;
    const Raw reserved = Raw{0, 0, 5, 0, 32, pairs.stored};
    const u64 checked = head + reserved.stored.size() + 32;
    // Dictionaries as raw content; a file of holes reads as such dictionaries of zeros.
    const std::string zeros(4096, '\0');
    const Raw dict0 = Raw{0, 0, 2, 0, 4096, zeros};
    const Raw dict1 = Raw{0, 0, 2, 1, 4096, zeros};
    const u64 dict = head + 4096 + entry;
    const std::string bad_bytes = Le32(0xEC30A437) + Le32(77) + std::string(4088, '\x5A');
    const Raw refused = Raw{0, 0, 2, 0, 4096, bad_bytes};
    const Raw no_kind = Raw{0, 0, 2, 2, 4096, zeros};
    const u64 plenty = u64{1} << 30;
    struct Case {
        const char* what;
        std::vector<Raw> records;
        u64 budget;
        std::size_t loaded;    // records before the stop
        std::size_t lists = 0; // archives whose lists were read
    } cases[] = {
        {"a dictionary needs its header, its bytes and an entry", {a, dict0}, indexed + dict - 1, 1},
        {"a dictionary that fits", {dict0, a}, dict + indexed, 2},
        {"one dictionary of each kind", {dict0, dict1, a}, plenty, 3},
        {"a second dictionary of a kind", {dict0, a, dict0, b}, plenty, 2},
        {"dictionaries zstd refuses cost as much", {refused, refused, refused}, 3 * dict - 1, 2},
        {"a dictionary for no kind costs its header", {no_kind, no_kind, no_kind}, 3 * head - 1, 2},
        {"two entries in a budget of two", {a, b}, 2 * indexed, 2},
        {"the second entry past a budget of one", {a, b}, indexed, 1},
        {"a replaced entry costs its header", {a, a_again, b}, 2 * indexed + head, 3},
        {"the walk stops at a list whose entry does not fit", {a, list}, indexed + head + entry - 1, 1},
        {"a list the rest has no room for is left unread", {a, list, b}, 2 * indexed + listed + entry - 1, 3},
        {"a list that fits", {a, list, b}, 2 * indexed + listed + entry, 3, 1},
        {"a replaced list costs its header only", {list, list}, listed + entry + head, 2, 1},
        {"a byte short of the last list leaves it unread", {list, list}, listed + entry + head - 1, 2},
        {"pairs need what they read and make and an entry each", {a, pairs}, indexed + paired - 1, 1},
        {"pairs that fit", {a, pairs}, indexed + paired, 2},
        {"reserved pairs are only checked, at the same cost", {reserved, reserved}, 2 * checked - 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = File(c.records);
        u64 stop = 12;
        for (std::size_t i = 0; i < c.loaded; ++i) {
            stop += Encode(c.records[i]).size();
        }
        F::Tables tables;
        const std::span<const u8> bytes(reinterpret_cast<const u8*>(file.data()), file.size());
        EXPECT_EQ(F::LoadRecords(bytes, tables, c.budget), stop);
        EXPECT_LE(tables.charged_bytes, c.budget);
        EXPECT_EQ(tables.key_lists.size(), c.lists);
    }
}

// A file as large as the limit allows, of dictionaries zstd refuses (each one its first bytes and
// then a hole): the walk reads a budget's worth of them and stops, so the open never reads the
// rest. The records are well-formed: the file keeps them, and what the run appends after them.
TEST_F(ShaderCacheFile, AFileOfRefusedDictionariesIsReadOnlyToTheBudget) {
    namespace F = Gpu::ShaderCacheFile;
    constexpr u32 kStored = F::kMaxDictionarySize;
    constexpr u64 kRecords = 8000;
    const std::string prefix = Le32(0xEC30A437) + Le32(77) + std::string(64, '\x5A');
    const std::string whole = prefix + std::string(kStored - prefix.size(), '\0');
    F::DictionarySlot slot;
    ASSERT_FALSE(F::InstallDictionary(slot, {reinterpret_cast<const u8*>(whole.data()), whole.size()}));
    fs::create_directories(CachePath().parent_path());
    const int fd = ::open(CachePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, kHeader.data(), kHeader.size(), 0), 12);
    u64 at = 12;
    for (u64 i = 0; i < kRecords; ++i) {
        const std::string bytes = Encode(Raw{0, 0, 2, 0, kStored, "", kStored}) + prefix;
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
        at += 32 + kStored;
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(at)), 0);
    ::close(fd);
    ASSERT_LT(at, F::kMaxFileLength);

    auto cache = Restart();
    EXPECT_EQ(fs::file_size(CachePath()), at);
    EXPECT_EQ(cache->FileLength(), at);
    ASSERT_TRUE(Write(*cache, 1, 1, "after the records"));
    const u64 grown = cache->FileLength();
    EXPECT_GT(grown, at);
    cache = Restart();
    EXPECT_EQ(fs::file_size(CachePath()), grown);
    if (kPeakCountsReads) {
        EXPECT_LT(PeakResidentBytes(), u64{256} << 20);
    }
}

} // namespace
