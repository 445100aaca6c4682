#include <chrono>
#include <cstring>
#include <unordered_map>
#include <xxhash.h>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace CacheTest;
using Gpu::ShaderCache;

constexpr u64 kBigEvery = 16;

// Record i's payload: mostly small and compressible, every 16th one 1 MiB and incompressible so
// that a kill can land inside its write.
std::string Payload(u64 i) {
    if (i % kBigEvery == kBigEvery - 1) {
        std::string big(1 << 20, '\0');
        u64 x = i * 0x9E3779B97F4A7C15ull + 1;
        for (std::size_t k = 0; k < big.size(); k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(big.data() + k, &x, 8);
        }
        return big;
    }
    return AsBytes(Module(static_cast<u32>(i), 100 + i % 700));
}

u64 PayloadHash(u64 i) {
    static std::unordered_map<u64, u64> hashes;
    auto [it, added] = hashes.try_emplace(i, 0);
    if (added) {
        const std::string p = Payload(i);
        it->second = XXH3_64bits(p.data(), p.size());
    }
    return it->second;
}

bool Write(ShaderCache& cache, u64 id, const std::string& payload) {
    return cache.WriteRecord(1, 0, id, id ^ 0xA5, {reinterpret_cast<const u8*>(payload.data()), payload.size()});
}

// The child appends records 0, 1, 2, ... after those already in the file and reports each one
// on the pipe once it has been written.
[[noreturn]] void Writer(const std::filesystem::path& folder, int ack_fd) {
    ShaderCache cache;
    if (!cache.Open(folder, false)) {
        _exit(2);
    }
    for (u64 id = cache.IndexSizeForTest(1);; ++id) {
        if (!Write(cache, id, Payload(id))) {
            _exit(3);
        }
        if (::write(ack_fd, &id, sizeof(id)) != sizeof(id)) {
            _exit(4);
        }
    }
}

TEST(ShaderCacheCrash, KilledWriterLeavesAConsistentPrefix) {
    Zeph::PieceHash::Testing::ForceImplementationForTest(false);
    TestSupport::TempDir tmp;
    std::mt19937 rng(31);
    u64 kept = 0; // records every restart has found so far
    int cut_backs = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Two lives long enough to train the kind's dictionary; half of the rest end around the
        // write of a large record, the others anywhere.
        u32 acks_before_kill = static_cast<u32>(rng() % 48);
        if (round == 7 || round == 8) {
            acks_before_kill = 270;
        } else if (round % 2 == 1) {
            acks_before_kill = static_cast<u32>((kBigEvery - 1 - kept % kBigEvery) % kBigEvery);
        }
        const auto file = tmp.path() / "shader_cache" / ShaderCache::FileName(false);
        const auto size_of = [&] {
            std::error_code ec;
            const auto n = std::filesystem::file_size(file, ec);
            return ec ? u64{0} : static_cast<u64>(n);
        };
        const auto outcome = TestSupport::RunAndKillWriter([&](int ack_fd) { Writer(tmp.path(), ack_fd); }, file,
                                                           acks_before_kill, round % 2 == 1 && round != 7,
                                                           std::chrono::microseconds(rng() % 4000));
        ASSERT_TRUE(outcome.killed) << "writer ended by itself";
        const bool acked = outcome.acked;
        const u64 last_acked = outcome.last;

        const u64 size_before = size_of();
        ShaderCache cache;
        ASSERT_TRUE(cache.Open(tmp.path(), false));
        cut_backs += cache.FileLength() < size_before ? 1 : 0;
        const u64 found = cache.IndexSizeForTest(1);
        EXPECT_GE(found, kept);
        if (acked) {
            EXPECT_GE(found, last_acked + 1);
        }
        for (u64 i = 0; i < found; ++i) {
            const auto binary = cache.FindBinary(i);
            ASSERT_NE(binary, nullptr) << i;
            ASSERT_EQ(XXH3_64bits(binary->bytes.data(), binary->bytes.size()), PayloadHash(i)) << i;
            ASSERT_EQ(binary->export_mask, i ^ 0xA5);
        }
        EXPECT_EQ(cache.FileLength(), std::filesystem::file_size(cache.FilePath()));
        kept = found;
    }
    EXPECT_GT(kept, 540u);
    // How many kills left a torn record behind (timing decides; the checks above hold either way).
    RecordProperty("cut_backs", cut_backs);
    ShaderCache cache;
    ASSERT_TRUE(cache.Open(tmp.path(), false));
    EXPECT_NE(cache.DictionaryIdForTest(1), 0u);
}

// A write the file system refuses half-way (here the file-size limit) is cut off again, so the
// records after it are not lost behind a torn one.
TEST(ShaderCacheCrash, FailedWriteIsCutOffAndLaterRecordsSurvive) {
    Zeph::PieceHash::Testing::ForceImplementationForTest(false);
    TestSupport::TempDir tmp;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        ShaderCache cache;
        if (!cache.Open(tmp.path(), false) || !Write(cache, 0, Payload(0))) {
            _exit(2);
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit saved = limit;
        limit.rlim_cur = cache.FileLength() + 1000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool big_written = Write(cache, 1, Payload(31));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        if (big_written) {
            _exit(3);
        }
        _exit(Write(cache, 2, Payload(2)) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ShaderCache cache;
    ASSERT_TRUE(cache.Open(tmp.path(), false));
    EXPECT_TRUE(cache.HasBinary(0));
    EXPECT_FALSE(cache.HasBinary(1));
    const auto later = cache.FindBinary(2);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(std::string(later->bytes.begin(), later->bytes.end()), Payload(2));
}

} // namespace
