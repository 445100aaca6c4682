// Piece hash throughput beside XXH3-64 on the same buffers, and guarded-write faults per second.
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "gpu/guest_memory/guarded_write.h"
#include "gpu/guest_memory/page_state.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace {

using namespace Zeph::GuestMemory;

std::vector<std::uint8_t> Buffer(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The factor is odd, so each run of 256 bytes holds every value once. The sequence starts
        // 7, 138, 13 and is the same in every run.
        v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    return v;
}

// Both hashes are called through the same kind of pointer on the same bytes, so the call's cost
// weighs equally on the two figures.
void HashBench(benchmark::State& state, std::uint64_t (*fn)(const void*, std::size_t)) {
    const std::vector<std::uint8_t> buf = Buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(buf.data(), buf.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Gives XXH3_64bits the exact signature that HashBench takes.
std::uint64_t Xxh3(const void* p, std::size_t n) {
    return XXH3_64bits(p, n);
}

void BM_HashPiece(benchmark::State& s) {
    Zeph::PieceHash::SelectImplementation();
    // The returned flag names the implementation in the report, and the choice is made before the
    // timed loop.
    s.SetLabel(Zeph::PieceHash::SelectImplementation() ? "aes" : "xxh");
    HashBench(s, &Zeph::PieceHash::HashPiece);
}
void BM_XXH3_64(benchmark::State& s) {
    HashBench(s, &Xxh3);
}
void BM_CopyAndHashPiece(benchmark::State& s) {
    const std::vector<std::uint8_t> src = Buffer(static_cast<std::size_t>(s.range(0)));
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : s) {
        // One call does the copy and the hash. BM_CopyThenXXH3 does the same work in two passes,
        // and both count the source's bytes once.
        benchmark::DoNotOptimize(Zeph::PieceHash::CopyAndHashPiece(dst.data(), src.data(), src.size()));
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * s.range(0));
}
void BM_CopyThenXXH3(benchmark::State& s) {
    const std::vector<std::uint8_t> src = Buffer(static_cast<std::size_t>(s.range(0)));
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : s) {
        // The hash reads the destination just written, not the source, so its input has already
        // passed through the cache.
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(XXH3_64bits(dst.data(), dst.size()));
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * s.range(0));
}
BENCHMARK(BM_HashPiece)->Arg(512)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_XXH3_64)->Arg(512)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_CopyAndHashPiece)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_CopyThenXXH3)->Arg(4096)->Arg(1 << 20);

// ---- guarded-write faults ----

constexpr std::uint64_t kArena = 0x600000000; // below 32 GiB, unused by this program
constexpr std::uint64_t kArenaPages = 8192;

// Mapped on first use and shared by both fault benchmarks. It returns null when the address range
// is taken, and the failure is remembered for later calls.
std::uint8_t* Arena() {
    static std::uint8_t* p = [] {
        void* m = mmap(reinterpret_cast<void*>(kArena), kArenaPages * kPageSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        return m == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(m);
    }();
    return p;
}

// Every other page guarded: each write faults and unguards exactly its own page.
void BM_GuardedWriteFault(benchmark::State& state) {
    std::uint8_t* arena = Arena();
    // The handler must be in place before any page turns read-only, as the first write to such a
    // page would otherwise end the process.
    if (!arena || !InstallGuardedWriteHandler()) {
        state.SkipWithError("no arena below 32 GiB or no fault chain");
        return;
    }
    // PageState and ProtectPageRange take page numbers of the whole address space, not offsets
    // into the arena, so every index below is added to this one.
    const std::uint64_t first = kArena >> kPageShift;
    std::vector<std::uint64_t> drained;
    std::int64_t faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fault leaves its page writable, so the guards are set again before each pass, outside
        // the timing. The state is stored before the protection, so no page here is read-only
        // without being marked as guarded.
        for (std::uint64_t i = 0; i < kArenaPages; i += 2) {
            PageState[first + i].store(kGuarded);
            ProtectPageRange(first + i, first + i + 1, kProtReadOnly);
        }
        state.ResumeTiming();
        // One byte a page is enough to fault. The volatile access keeps the compiler from dropping
        // stores whose values are never read.
        for (std::uint64_t i = 0; i < kArenaPages; i += 2) {
            *reinterpret_cast<volatile std::uint8_t*>(arena + i * kPageSize) = 1;
        }
        // This is the expected number, 4,096 a pass, and not a count taken from the handler.
        faults += kArenaPages / 2;
        state.PauseTiming();
        drained.clear();
        // Drained with the clock stopped, so the figure covers the writes and their faults but not
        // the collection of dirty pages.
        TakeDirtyPages(drained);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(faults);
    // With UseRealTime the rate is per second of wall time, less the paused stretches.
    state.counters["faults/s"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GuardedWriteFault)->UseRealTime();

// A copy into a fresh guarded buffer: runs double up to 256 pages, so few faults per MiB.
void BM_GuardedSequentialCopy(benchmark::State& state) {
    std::uint8_t* arena = Arena();
    if (!arena || !InstallGuardedWriteHandler()) {
        state.SkipWithError("no arena below 32 GiB or no fault chain");
        return;
    }
    const std::uint64_t first = kArena >> kPageShift;
    // The source covers the whole arena and lies in ordinary heap memory, so only the writes of
    // the copy can meet a guard.
    const std::vector<std::uint8_t> src = Buffer(kArenaPages * kPageSize);
    std::vector<std::uint64_t> drained;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::uint64_t i = 0; i < kArenaPages; ++i) {
            PageState[first + i].store(kGuarded);
        }
        // Every page is guarded here, so a single call protects the whole range, where the
        // benchmark above needs one call for each page.
        ProtectPageRange(first, first + kArenaPages, kProtReadOnly);
        state.ResumeTiming();
        std::memcpy(arena, src.data(), src.size());
        state.PauseTiming();
        drained.clear();
        TakeDirtyPages(drained);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_GuardedSequentialCopy)->UseRealTime();

} // namespace
