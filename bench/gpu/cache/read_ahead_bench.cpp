// The read-ahead thread prefetching all 10,000 records of an archive from a cold page cache,
// beside reading the same file once with read(2). The thread's time runs from the open of the
// cache (its index load included) to its report line; "touched" also reads a byte of every page
// through a mapping afterwards, so that the data is really in memory.
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <xxhash.h>

#include <benchmark/benchmark.h>

#include "gpu/cache/shader_cache.h"
#include "support/temp_dir.h"

namespace {

using Gpu::ShaderCache;

// Fills one cache file with generated binaries and a list of their keys, then times how long a
// freshly opened cache takes to report on its read-ahead, against a plain read loop over the same
// file. Folder() makes the file on first use, and each benchmark asks for File() before its loop,
// so the writing is not timed. Every iteration drops the file from the page cache with the timer
// paused, because the previous one has just loaded it.
constexpr std::uint64_t kRecords = 10000;

// Sizes run from 1,200 to 3,199 bytes. The + 1 gives seed 0 a non-zero state, as a xorshift
// generator never leaves zero. One byte in four is random and the others hold i / 64, so byte 130
// is 2.
std::vector<std::uint8_t> Binary(std::uint64_t seed) {
    std::vector<std::uint8_t> b(1200 + seed % 2000);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < b.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = static_cast<std::uint8_t>(i % 4 == 0 ? x : i / 64); // half compressible
    }
    return b;
}

const TestSupport::TempDir& Folder() {
    static const auto folder = [] {
        auto dir = std::make_unique<TestSupport::TempDir>();
        ShaderCache cache;
        cache.Open(dir->path(), true);
        // A zero word and then the keys in the order they were stored: 10,001 words, 80,008 bytes.
        std::vector<std::uint64_t> lists{0};
        for (std::uint64_t i = 0; i < kRecords; ++i) {
            const std::uint64_t key = (i * 0x9E3779B97F4A7C15ull) | 1;
            cache.StoreBinary(key, 0, Binary(i));
            lists.push_back(key);
        }
        cache.WriteRecord(3, 0, XXH3_64bits("EBOOT", 5), 0,
                          {reinterpret_cast<const std::uint8_t*>(lists.data()), lists.size() * 8});
        cache.Sync();
        return dir;
    }();
    return *folder;
}

std::filesystem::path File() {
    return Folder().path() / "shader_cache" / ShaderCache::FileName(true);
}

// The sync comes first because POSIX_FADV_DONTNEED leaves dirty pages in memory; length 0 means up
// to the end of the file. Pages still mapped by a process stay as well, so no cache may have the
// file open here.
void DropFromPageCache(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

void TouchPages(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    std::uint64_t sum = 0;
    // One byte is enough to fault in its whole 4096-byte page; the sum goes to DoNotOptimize so
    // that the loop is not removed.
    for (std::size_t i = 0; i < size; i += 4096) {
        sum += static_cast<const std::uint8_t*>(p)[i];
    }
    benchmark::DoNotOptimize(sum);
    ::munmap(p, size);
    ::close(fd);
}

void ReadAheadThread(benchmark::State& state, bool touch) {
    const auto file = File();
    for (auto _ : state) {
        state.PauseTiming();
        DropFromPageCache(file);
        auto cache = std::make_unique<ShaderCache>();
        std::mutex m;
        std::condition_variable cv;
        bool reported = false;
        // Set before Open(), since the report may come from another thread before Open() even
        // returns. The flag records a line that arrives before the wait below begins, when the
        // notification alone would be lost.
        cache->SetLineSinkForTest([&](std::string_view) {
            std::lock_guard lock(m);
            reported = true;
            cv.notify_all();
        });
        state.ResumeTiming();
        cache->Open(Folder().path(), true);
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return reported; });
        }
        if (touch) {
            TouchPages(file);
        }
        state.PauseTiming();
        // The sink refers to m, cv and reported, which are declared after the cache and so would
        // be destroyed before it. The explicit reset ends the cache while they still exist, and
        // keeps its teardown out of the time.
        cache.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(file)));
}

void BM_ReadAheadThreadCold(benchmark::State& state) {
    ReadAheadThread(state, false);
}
void BM_ReadAheadThreadColdTouched(benchmark::State& state) {
    ReadAheadThread(state, true);
}

void BM_ReadFileOnceCold(benchmark::State& state) {
    const auto file = File();
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    // Allocated and zeroed once, so that the loop does not pay for the buffer's own page faults.
    std::vector<std::uint8_t> buffer(size);
    for (auto _ : state) {
        state.PauseTiming();
        DropFromPageCache(file);
        state.ResumeTiming();
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t done = 0;
        // read() may return less than was asked for, so it is repeated from where it stopped; 0 or
        // an error ends the pass.
        while (done < size) {
            const ssize_t n = ::read(fd, buffer.data() + done, size - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Real time is needed here: waiting for the disk or for another thread uses almost no CPU time on
// the thread being measured.
BENCHMARK(BM_ReadAheadThreadCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAheadThreadColdTouched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFileOnceCold)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
