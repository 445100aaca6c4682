// Loading the index of a 10,000-record cache file from a cold and a warm page cache, opening a
// file that is a header and then a hole of zeros, and the look-ups by stage key, content and
// binary key once it is loaded.
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/cache/shader_cache.h"
#include "support/temp_dir.h"

namespace {

using Gpu::ShaderCache;

constexpr std::uint64_t kRecords = 10000;

std::uint64_t StageKey(std::uint64_t i) {
    return (i * 0x9E3779B97F4A7C15ull) | 1;
}

std::vector<std::uint32_t> Module(std::uint64_t seed) {
    std::vector<std::uint32_t> w(300 + seed % 500);
    std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    for (std::size_t i = 0; i < w.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        w[i] = (i % 4 == 0) ? 0x0004003Bu : (i % 4 == 1 ? static_cast<std::uint32_t>(i) : (x & 0xFF));
    }
    return w;
}

// One file per process: 10,000 modules (compressed with a trained dictionary after the first
// 256), as many driver binaries, and their key pairs.
const TestSupport::TempDir& Folder() {
    static const auto folder = [] {
        auto dir = std::make_unique<TestSupport::TempDir>();
        ShaderCache cache;
        cache.Open(dir->path(), false);
        for (std::uint64_t i = 0; i < kRecords; ++i) {
            const auto words = Module(i);
            cache.StoreShader(StageKey(i), 0, i, words.data(), words.size());
            cache.StoreBinary(StageKey(i) ^ 0xFF, i, {reinterpret_cast<const std::uint8_t*>(words.data()), 256});
        }
        cache.FlushPairs();
        cache.Sync();
        return dir;
    }();
    return *folder;
}

void DropFromPageCache(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

void IndexLoad(benchmark::State& state, bool cold) {
    const auto& dir = Folder();
    const auto file = dir.path() / "shader_cache" / ShaderCache::FileName(false);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            DropFromPageCache(file);
            state.ResumeTiming();
        }
        auto cache = std::make_unique<ShaderCache>();
        benchmark::DoNotOptimize(cache->Open(dir.path(), false));
        state.PauseTiming(); // the tables' teardown is not part of the load
        if (cache->IndexSizeForTest(0) != kRecords || cache->IndexSizeForTest(1) != kRecords) {
            state.SkipWithError("index incomplete");
        }
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords * 2));
}

void BM_IndexLoadCold(benchmark::State& state) {
    IndexLoad(state, true);
}
void BM_IndexLoadWarm(benchmark::State& state) {
    IndexLoad(state, false);
}
// A header and then `range(0)` GiB of hole, as a file extended without its records reads.
void BM_OpenHoleFile(benchmark::State& state) {
    const TestSupport::TempDir dir;
    const auto folder = dir.path() / "shader_cache";
    std::filesystem::create_directories(folder);
    const auto file = folder / ShaderCache::FileName(false);
    static constexpr char kHeader[12] = {'Z', 'P', 'S', 'C', 3, 0, 0, 0, 5, 0, 0, 0};
    for (auto _ : state) {
        state.PauseTiming();
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, kHeader, sizeof kHeader) != sizeof kHeader ||
            ::ftruncate(fd, static_cast<off_t>(state.range(0)) << 30) != 0) {
            state.SkipWithError("cannot make the file");
        }
        ::close(fd);
        auto cache = std::make_unique<ShaderCache>();
        state.ResumeTiming();
        benchmark::DoNotOptimize(cache->Open(dir.path(), false));
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_OpenHoleFile)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IndexLoadCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexLoadWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

ShaderCache& Loaded() {
    static ShaderCache* cache = [] {
        auto* c = new ShaderCache;
        c->Open(Folder().path(), false);
        for (std::uint64_t i = 0; i < kRecords; ++i) {
            c->FindShader(StageKey(i));
        }
        return c;
    }();
    return *cache;
}

void BM_HasShader(benchmark::State& state) {
    ShaderCache& cache = Loaded();
    std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
    // range(0) = 1: keys of the file; 0: keys it does not hold.
    const std::uint64_t salt = state.range(0) ? 0 : 2;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.HasShader(StageKey(i % kRecords) ^ salt));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HasShader)->Arg(1)->Arg(0)->ThreadRange(1, 8)->UseRealTime();

void BM_FindShaderLoaded(benchmark::State& state) {
    ShaderCache& cache = Loaded();
    std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.FindShader(StageKey(i % kRecords)));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FindShaderLoaded)->ThreadRange(1, 8)->UseRealTime();

// Every call reads and decompresses its record from the mapped file.
void BM_FindBinary(benchmark::State& state) {
    ShaderCache& cache = Loaded();
    std::uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.FindBinary(StageKey(i % kRecords) ^ 0xFF));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FindBinary);

} // namespace
