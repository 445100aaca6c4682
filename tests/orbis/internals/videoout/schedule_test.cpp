#include <gtest/gtest.h>

#include "orbis/internals/videoout/vblank_schedule.h"
#include "orbis/internals/videoout/video_out.h"

namespace {

using Libraries::VideoOut::VblankPeriodNs;
using Libraries::VideoOut::VblankSchedule;
using Step = VblankSchedule::Step;

constexpr s64 kPeriod60 = 16'683'350;
constexpr s64 kT0 = 1'000'000'000;

TEST(VblankSchedule, PeriodsFollowTheFrameRate) {
    // 1e9 / (rate / 60 * 59.94) ns, rates below 31 running at 30.
    struct Case {
        s32 rate;
        s64 period;
    } cases[] = {{30, 33'366'701}, {40, 25'025'026}, {60, 16'683'350}, {120, 8'341'675}, {240, 4'170'838},
                 {480, 2'085'419}, {0, 33'366'701},  {-5, 33'366'701}, {25, 33'366'701}};
    for (const Case& c : cases) {
        EXPECT_EQ(VblankPeriodNs(c.rate), c.period) << c.rate;
    }
}

// Drives the schedule like the thread: returns the count increment of a tick at `now`.
u64 TickAt(VblankSchedule& s, s64 now, s64 correction = 0) {
    EXPECT_EQ(s.Decide(now, 0, 0, false), Step::Tick);
    return s.Tick(now, correction);
}

TEST(VblankSchedule, FirstTickIsImmediateAndTicksKeepTheGrid) {
    VblankSchedule s(kPeriod60, kT0);
    EXPECT_EQ(s.WaitTarget(0, false), kT0);
    EXPECT_EQ(TickAt(s, kT0), 1u);
    EXPECT_EQ(s.Next(), kT0 + kPeriod60);
    // Early: nothing; a little late: one tick, still on the grid.
    EXPECT_EQ(s.Decide(kT0 + kPeriod60 - 1, 0, 1, false), Step::Again);
    EXPECT_EQ(TickAt(s, kT0 + kPeriod60 + 50'000), 1u);
    EXPECT_EQ(s.Next(), kT0 + 2 * kPeriod60);
}

TEST(VblankSchedule, StallAddsTheMissedVblanks) {
    struct Case {
        s64 late_ns;
        u64 increment;
    } cases[] = {{40'000'000, 3}, {kPeriod60 - 1, 1}, {kPeriod60, 2}, {10 * kPeriod60 + 5, 11}, {0, 1}};
    for (const Case& c : cases) {
        VblankSchedule s(kPeriod60, kT0);
        TickAt(s, kT0);
        const s64 deadline = s.Next();
        EXPECT_EQ(TickAt(s, deadline + c.late_ns), c.increment) << c.late_ns;
        // Missed ticks are not replayed: the next one is whole periods after the last deadline.
        EXPECT_EQ(s.Next(), deadline + static_cast<s64>(c.increment) * kPeriod60) << c.late_ns;
    }
}

TEST(VblankSchedule, CorrectionIsLimitedToAQuarterPeriod) {
    struct Case {
        s64 correction;
        s64 applied;
    } cases[] = {{10'000'000, 4'170'837}, {-10'000'000, -4'170'837}, {1'000, 1'000}, {-4'170'837, -4'170'837}};
    for (const Case& c : cases) {
        VblankSchedule s(kPeriod60, kT0);
        TickAt(s, kT0, c.correction);
        EXPECT_EQ(s.Next(), kT0 + kPeriod60 + c.applied) << c.correction;
    }
}

TEST(VblankSchedule, FlipRateZeroHandsOverOnePeriodAfterTheLast) {
    VblankSchedule s(kPeriod60, kT0);
    TickAt(s, kT0);
    // A flip between ticks goes at once (the first hand-over is a period after start - period).
    const s64 first = kT0 + 1'000'000;
    EXPECT_EQ(s.WaitTarget(0, true), kT0) << "due already: no hand-over in the last period";
    EXPECT_EQ(s.Decide(first, 0, 1, true), Step::HandOver);
    EXPECT_FALSE(s.HandedOver(first, 0)) << "between ticks no tick follows";
    EXPECT_EQ(s.WaitTarget(0, true), kT0 + kPeriod60) << "the tick comes before the next flip may";
    EXPECT_EQ(TickAt(s, kT0 + kPeriod60), 1u);
    // A flip submitted 20 ms after that hand-over is due at once, not at the next tick.
    const s64 submit = first + 20'000'000;
    ASSERT_LT(submit, s.Next());
    EXPECT_EQ(s.WaitTarget(0, true), first + kPeriod60);
    EXPECT_EQ(s.Decide(submit, 0, 2, true), Step::HandOver);
    EXPECT_EQ(s.Decide(submit, 0, 2, false), Step::Again);
    EXPECT_FALSE(s.HandedOver(submit, 0));
    // The next flip waits until one period after that hand-over or the next tick, whichever is first.
    EXPECT_EQ(s.WaitTarget(0, true), std::min(submit + kPeriod60, s.Next()));
    EXPECT_EQ(s.Decide(submit + 1'000, 0, 2, true), Step::Again);
}

// A flip queued at any moment is handed over no later than one period later: with the
// completion run at hand-over, it completes within two vblank periods.
TEST(VblankSchedule, QueuedFlipIsDueWithinOnePeriod) {
    for (s64 offset : {s64{0}, s64{1}, kPeriod60 / 3, kPeriod60 - 1, 3 * kPeriod60 / 2}) {
        VblankSchedule s(kPeriod60, kT0);
        s.Decide(kT0, 0, 0, true);
        s.HandedOver(kT0, 0);
        s.Tick(kT0, 0);
        const s64 submit = kT0 + offset;
        s64 now = std::max(submit, s.WaitTarget(0, true));
        u64 count = 1;
        while (s.Decide(now, 0, count, true) != Step::HandOver) {
            if (s.Decide(now, 0, count, true) == Step::Tick) {
                count += s.Tick(now, 0);
            }
            now = std::max(now + 1, s.WaitTarget(0, true));
        }
        EXPECT_LE(now - submit, kPeriod60) << offset;
    }
}

TEST(VblankSchedule, FlipRateOneHandsOverOnEvenCounts) {
    VblankSchedule s(kPeriod60, kT0);
    u64 count = 0;
    std::vector<u64> hand_over_counts;
    for (int i = 0; i < 8; ++i) {
        const s64 now = s.WaitTarget(1, true);
        const Step step = s.Decide(now, 1, count, true);
        ASSERT_NE(step, Step::Again);
        if (step == Step::HandOver) {
            hand_over_counts.push_back(count);
            ASSERT_TRUE(s.HandedOver(now, 1));
        }
        count += s.Tick(now, 0);
    }
    EXPECT_EQ(hand_over_counts, (std::vector<u64>{0, 2, 4, 6}));
    // Before its tick nothing happens, whatever is queued.
    EXPECT_EQ(s.Decide(s.Next() - 1, 1, count, true), Step::Again);
}

} // namespace
