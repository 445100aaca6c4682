#include <benchmark/benchmark.h>

#include "orbis/core/loader/hle.h"

// The dispatch entry beside a plain indirect call of the same body, with 2 and 6 arguments.
namespace {

[[gnu::noinline]] s64 Add2(s64 a, s64 b) { return a + b; }
[[gnu::noinline]] s64 Add6(s64 a, s64 b, s64 c, s64 d, s64 e, s64 f) { return a + b + c + d + e + f; }

using Fn2 = s64 (*)(s64, s64);
using Fn6 = s64 (*)(s64, s64, s64, s64, s64, s64);

// The pointer is hidden from the optimiser on every call, so each one is a real indirect call.
void Run2(benchmark::State& state, Fn2 fn) {
    s64 acc = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn);
        acc = fn(acc, 1);
    }
    benchmark::DoNotOptimize(acc);
}

void Run6(benchmark::State& state, Fn6 fn) {
    s64 acc = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn);
        acc = fn(acc, 1, 2, 3, 4, 5);
    }
    benchmark::DoNotOptimize(acc);
}

void BM_PlainIndirectCall2(benchmark::State& state) { Run2(state, &Add2); }
void BM_DispatchEntry2(benchmark::State& state) { Run2(state, reinterpret_cast<Fn2>(Core::HleEntry<&Add2>())); }
void BM_PlainIndirectCall6(benchmark::State& state) { Run6(state, &Add6); }
void BM_DispatchEntry6(benchmark::State& state) { Run6(state, reinterpret_cast<Fn6>(Core::HleEntry<&Add6>())); }

BENCHMARK(BM_PlainIndirectCall2);
BENCHMARK(BM_DispatchEntry2);
BENCHMARK(BM_PlainIndirectCall6);
BENCHMARK(BM_DispatchEntry6);

} // namespace
