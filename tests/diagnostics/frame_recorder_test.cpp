#include "diagnostics/frame_recorder.h"

#include <cstring>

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

TEST(FrameRecorder, CalibrationOfASpinningThreadIsAboutOneMillisecondPerMillisecond) {
    const double per_ms = CalibrateCycles();
    // The spin is CPU time of this thread; a busy machine takes some of it away.
    EXPECT_GT(per_ms, 0.2e6);
    EXPECT_LT(per_ms, 1.05e6);
}

} // namespace
