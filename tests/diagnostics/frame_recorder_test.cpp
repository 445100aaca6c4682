#include "diagnostics/frame_recorder.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace Zeph::Recorder;

TEST(FrameRecorder, HostCallNamesAreKnownByTheirAddress) {
    NameTable table;
    static const char kSubmit[] = "sceGnmSubmitDone";
    static const char kFlip[] = "sceVideoOutSubmitFlip";
    const std::string copy = kSubmit; // the same text elsewhere is another name
    EXPECT_EQ(table.IndexOf(nullptr), 0);
    EXPECT_EQ(table.IndexOf(kSubmit), 1);
    EXPECT_EQ(table.IndexOf(kFlip), 2);
    EXPECT_EQ(table.IndexOf(kSubmit), 1);
    EXPECT_EQ(table.IndexOf(copy.c_str()), 3);
    EXPECT_EQ(table.Names(), (std::vector<std::string>{"", kSubmit, kFlip, kSubmit}));
}

TEST(FrameRecorder, EventRingKeepsTheNewestRecordsInPlace) {
    auto ring = std::make_unique<EventRing<FlipRecord>>();
    for (u64 n = 0; n < kRingRecords + 5; ++n) {
        ring->Add({n, 0, 0, 0, 0, 0});
    }
    EXPECT_EQ(ring->Count(), kRingRecords + 5);
    FlipRecord first{};
    std::memcpy(&first, ring->Bytes().data(), sizeof(first));
    EXPECT_EQ(first.timeNs, kRingRecords); // slot 0 was overwritten by record 65,536
    std::memcpy(&first, ring->Bytes().data() + 5 * sizeof(first), sizeof(first));
    EXPECT_EQ(first.timeNs, 5u);
}

// The calibration's clocks as a test drives them: each read takes the next value of its list.
struct DrivenClocks {
    std::vector<s64> cpu, steady;
    std::size_t cpuReads = 0, steadyReads = 0;
};
DrivenClocks* g_clocks = nullptr;
s64 DrivenCpu() { return g_clocks->cpu.at(g_clocks->cpuReads++); }
s64 DrivenSteady() { return g_clocks->steady.at(g_clocks->steadyReads++); }

TEST(FrameRecorder, CalibrationOfASpinningThreadIsAboutOneMillisecondPerMillisecond) {
    // The spin ends at the first steady reading 2 ms or more after its start; the thread's CPU
    // time over it, per millisecond of it, is the result.
    struct Case {
        const char* name;
        DrivenClocks clocks;
        double perMs;
        std::size_t steadyReads;
    } cases[] = {
        {"a thread that had the processor", {{500, 2'000'500}, {1'000'000, 1'700'000, 3'000'000, 9'000'000}}, 1e6, 3},
        {"one a busy machine held off for a fifth of it",
         {{0, 1'600'000}, {4'000'000, 5'000'000, 5'999'999, 6'000'000, 9'000'000}}, 0.8e6, 4},
        {"a spin the host stopped long past its end", {{0, 2'000'000}, {0, 10'000'000}}, 0.2e6, 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_clocks = &c.clocks;
        EXPECT_DOUBLE_EQ(CalibrateCycles(DrivenCpu, DrivenSteady), c.perMs);
        EXPECT_EQ(c.clocks.steadyReads, c.steadyReads);
        EXPECT_EQ(c.clocks.cpuReads, 2u);
        g_clocks = nullptr;
    }
}

TEST(FrameRecorder, CalibrationReadsTheCallingThreadsOwnCpuTime) {
    // Another thread of the process spins meanwhile: the process's CPU time would run ahead of
    // the steady clock, the calling thread's never does. Its own reads outside the spin add far
    // less than 5% of the spin; a busy machine only takes time away.
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    const double perMs = CalibrateCycles();
    stop = true;
    other.join();
    EXPECT_GT(perMs, 0.0);
    EXPECT_LT(perMs, 1.05e6);
}

} // namespace
