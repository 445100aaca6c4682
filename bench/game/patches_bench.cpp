// The polite spin waits beside a worker, against waiters asleep in a futex, and the signature
// search against glibc's memmem of the pattern's anchor, side by side.
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <thread>
#include <vector>

#include "game/patches/code_stubs.h"
#include "game/patches/trampoline.h"
#include "host/futex.h"

namespace {

// A fixed piece of work for the worker thread.
u64 Work() {
    // Each step needs the x before it, so the steps form one dependent chain.
    u64 x = 1;
    for (int i = 0; i < 2'000'000; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    }
    return x;
}

void WorkerBeside(benchmark::State& state, bool polite) {
    // Two waiters per hardware thread, so 16 on a machine with eight. hardware_concurrency() may
    // return 0 when the count is unknown; the maximum then still gives two waiters.
    const unsigned waiters = 2 * std::max(1u, std::thread::hardware_concurrency());
    std::atomic<u32> flag{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < waiters; ++i) {
        threads.emplace_back([&] {
            if (polite) {
                Zeph::Patches::WaitForFlag(reinterpret_cast<const u32*>(&flag), 1);
            } else {
                // A futex wait can return while the flag is still 0, so the flag is read again
                // before the thread leaves.
                while (flag.load() == 0) {
                    Host::WaitOnAddress(&flag, 0);
                }
            }
        });
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Work());
    }
    // The store must come before the wake: a waiter woken first could still read 0, go back to
    // sleep and keep join() waiting forever.
    flag.store(1);
    Host::WakeByAddressAll(&flag);
    for (std::thread& t : threads) {
        t.join();
    }
}

void BM_WorkerBesideFutexWaiters(benchmark::State& state) { WorkerBeside(state, false); }
void BM_WorkerBesideSpinWaiters(benchmark::State& state) { WorkerBeside(state, true); }
// Wall time includes what the worker loses while waiters occupy its core; its own CPU time would
// hide that.
BENCHMARK(BM_WorkerBesideFutexWaiters)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerBesideSpinWaiters)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 4 MiB image of pseudo-random bytes. image.base points into the bytes vector, so the vector
// must not be resized, and a copied Code would still refer to the buffer of the original.
struct Code {
    std::vector<u8> bytes = std::vector<u8>(4 << 20);
    Zeph::Patches::PatchImage image;
    Code() {
        u64 x = 7;
        for (u8& b : bytes) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            // The top byte is taken because the low bits of such a generator repeat after very
            // short periods.
            b = static_cast<u8>(x >> 56);
        }
        image.base = reinterpret_cast<u64>(bytes.data());
        image.image_size = bytes.size();
        image.headers = {{1, 5, 0, 0, 0, bytes.size(), bytes.size(), 0x4000}};
    }
};

// Absent from the code: its anchor is the run "c5 fa 11 87 e8 01 00 00 48 8b 87 b0".
constexpr const char* kPattern = "0f 84 ?? ?? ?? ?? c5 fa 11 87 e8 01 00 00 48 8b 87 b0 ?? 00";
// The longest run of the pattern without a wildcard, 12 bytes. It must change together with
// kPattern, or the two searches no longer compare.
const u8 kAnchor[] = {0xc5, 0xfa, 0x11, 0x87, 0xe8, 0x01, 0x00, 0x00, 0x48, 0x8b, 0x87, 0xb0};

// With no match to stop at, each search has to cover the whole buffer, which is what the byte
// count below assumes.
void BM_FindSignatureAbsent(benchmark::State& state) {
    static Code code;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Zeph::Patches::FindSignature(code.image, kPattern, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(code.bytes.size()));
}

void BM_MemmemOfTheAnchor(benchmark::State& state) {
    // A separate buffer with the same contents, as the generator starts from a constant.
    static Code code;
    for (auto _ : state) {
        benchmark::DoNotOptimize(memmem(code.bytes.data(), code.bytes.size(), kAnchor, sizeof(kAnchor)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(code.bytes.size()));
}
BENCHMARK(BM_FindSignatureAbsent);
BENCHMARK(BM_MemmemOfTheAnchor);

} // namespace
