#include <atomic>
#include <csignal>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/temp_dir.h"

namespace {

using namespace CacheTest;
using Gpu::ShaderCache;

// Record i's payload: mostly small and compressible, every 32nd one large and incompressible so
// that a kill can land inside its write.
std::string Payload(u64 i) {
    std::mt19937_64 rng(i * 0x9E3779B97F4A7C15ull + 1);
    if (i % 32 == 31) {
        std::string big(128 * 1024, '\0');
        for (auto& c : big) {
            c = static_cast<char>(rng());
        }
        return big;
    }
    return AsBytes(Module(static_cast<u32>(i), 100 + i % 700));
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
    for (u64 id = cache.IndexSize(1);; ++id) {
        if (!Write(cache, id, Payload(id))) {
            _exit(3);
        }
        if (::write(ack_fd, &id, sizeof(id)) != sizeof(id)) {
            _exit(4);
        }
    }
}

TEST(ShaderCacheCrash, KilledWriterLeavesAConsistentPrefix) {
    Zeph::PieceHash::Testing::ForceImplementation(false);
    TestSupport::TempDir tmp;
    std::mt19937 rng(31);
    u64 kept = 0; // records every restart has found so far
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            Writer(tmp.path(), fds[1]);
        }
        ::close(fds[1]);
        // Two lives long enough to train the kind's dictionary; the rest short.
        const u32 acks_before_kill = (round == 7 || round == 8) ? 270 : static_cast<u32>(rng() % 48);
        u64 id = 0;
        bool acked = false;
        u64 last_acked = 0;
        for (u32 n = 0; n < acks_before_kill && ::read(fds[0], &id, sizeof(id)) == sizeof(id); ++n) {
            acked = true;
            last_acked = id;
        }
        // A random extra moment so that the kill also lands inside writes, not only between.
        std::atomic<u32> spin{static_cast<u32>(rng() % 20000)};
        while (spin.load(std::memory_order_relaxed) > 0) {
            spin.store(spin.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        }
        ::kill(pid, SIGKILL);
        // Acknowledgements already in the pipe count too: those records were written.
        while (::read(fds[0], &id, sizeof(id)) == sizeof(id)) {
            acked = true;
            last_acked = id;
        }
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

        ShaderCache cache;
        ASSERT_TRUE(cache.Open(tmp.path(), false));
        const u64 found = cache.IndexSize(1);
        EXPECT_GE(found, kept);
        if (acked) {
            EXPECT_GE(found, last_acked + 1);
        }
        for (u64 i = 0; i < found; ++i) {
            const auto binary = cache.FindBinary(i);
            ASSERT_NE(binary, nullptr) << i;
            ASSERT_EQ(std::string(binary->bytes.begin(), binary->bytes.end()), Payload(i)) << i;
            ASSERT_EQ(binary->export_mask, i ^ 0xA5);
        }
        EXPECT_EQ(cache.FileLength(), std::filesystem::file_size(cache.FilePath()));
        kept = found;
    }
    EXPECT_GT(kept, 540u);
    ShaderCache cache;
    ASSERT_TRUE(cache.Open(tmp.path(), false));
    EXPECT_NE(cache.DictionaryId(1), 0u);
}

// A write the file system refuses half-way (here the file-size limit) is cut off again, so the
// records after it are not lost behind a torn one.
TEST(ShaderCacheCrash, FailedWriteIsCutOffAndLaterRecordsSurvive) {
    Zeph::PieceHash::Testing::ForceImplementation(false);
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
