// The costs the game pays per pad read and the input side per state change: a read of the
// current state, a read that drains a full ring, and one stamped push.
#include <array>
#include <benchmark/benchmark.h>

#include "input/controller.h"
#include "orbis/common/log.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/internals/pad/pad.h"

namespace {

// Times the pad calls on a fake clock: g_now stands still until a benchmark moves it, and Clock
// hands it to the input side. Both read benchmarks reset the controllers and open the pad through
// OpenPad, then read through the handle it returns. The push benchmark skips the pad library and
// drives a controller of its own.
u64 g_now = 1'000'000;
u64 Clock() { return g_now; }

s32 OpenPad() {
    Common::Log::ResetForTest(0);
    Input::SetClockForTest(&Clock);
    ElfInfo& info = ElfInfo::Create();
    info.firmware_ver = 0x4500000;
    info.filled = true;
    Libraries::Pad::ResetForTest();
    Input::GameControllers::Instance().ResetForTest();
    Input::GameControllers::Instance().RescanGamepads();
    Libraries::Pad::scePadInit();
    return Libraries::Pad::scePadOpen(1000, 0, 0, nullptr);
}

void FillRing(Input::GameController& c) {
    // The controller's mutex is held over the whole fill, since PushState is called with it
    // locked.
    std::scoped_lock lock{c.mutex};
    for (std::size_t i = 0; i < Input::kRingSize; ++i) {
        g_now += 4000;
        c.PushState(0);
    }
}

void BM_ReadState(benchmark::State& state) {
    const s32 handle = OpenPad();
    std::array<u8, Libraries::Pad::kPadDataSize> record;
    auto* data = reinterpret_cast<Libraries::Pad::OrbisPadData*>(record.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(Libraries::Pad::scePadReadState(handle, data));
    }
}
BENCHMARK(BM_ReadState);

void BM_ReadFullRing(benchmark::State& state) {
    const s32 handle = OpenPad();
    Input::GameController& first = *Input::GameControllers::Instance()[0];
    std::array<u8, Libraries::Pad::kPadDataSize * Libraries::Pad::kMaxReadCount> records;
    auto* data = reinterpret_cast<Libraries::Pad::OrbisPadData*>(records.data());
    for (auto _ : state) {
        // The read empties the ring, so it is refilled before each one, outside the measured time.
        state.PauseTiming();
        FillRing(first);
        state.ResumeTiming();
        benchmark::DoNotOptimize(Libraries::Pad::scePadRead(handle, data, Libraries::Pad::kMaxReadCount));
    }
}
BENCHMARK(BM_ReadFullRing);

void BM_PushState(benchmark::State& state) {
    Input::SetClockForTest(&Clock);
    Input::GameController c;
    c.SetAxis(0, 0, true);
    for (auto _ : state) {
        // The clock moves before each push, so no two pushes see the same time. Taking the
        // uncontended lock is part of the measured cost.
        g_now += 1000;
        std::scoped_lock lock{c.mutex};
        c.PushState(0);
    }
}
BENCHMARK(BM_PushState);

} // namespace
