// The guest's snprintf: one pass over the format into the guest's buffer, with no host formatting
// routine and no buffer of the claimed size, so the cost does not grow with the size argument.
#include <cstdio>
#include <benchmark/benchmark.h>

#include "orbis/internals/libc_internal/libc_internal.h"

namespace {

void GuestSnprintfMixed(benchmark::State& state) {
    char buffer[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(Libraries::LibcInternal::internal_snprintf(
            buffer, sizeof(buffer), "frame %5d at %8.3f ms: %s %#x", 1234, 16.667, "ready", 0xBEEF));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GuestSnprintfMixed);

void HostSnprintfMixed(benchmark::State& state) {
    char buffer[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::snprintf(buffer, sizeof(buffer), "frame %5d at %8.3f ms: %s %#x", 1234, 16.667, "ready", 0xBEEF));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(HostSnprintfMixed);

// The size the guest claims, up to the whole address space: the time stays that of the text.
void GuestSnprintfClaimedSize(benchmark::State& state) {
    char buffer[64];
    const u64 size = state.range(0) == 0 ? ~u64{0} : static_cast<u64>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Libraries::LibcInternal::internal_snprintf(buffer, size, "%d-%s", 42, "x"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GuestSnprintfClaimedSize)->Arg(64)->Arg(0);

} // namespace
