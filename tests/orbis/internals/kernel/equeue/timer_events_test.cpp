#include "host/clock.h"
#include "orbis/internals/kernel/equeue/equeue.h"
#include "equeue_fixture.h"

namespace EqueueTest {
namespace {

// A 16,667 us timer is a 60 Hz timer: ten expiries take at least ten whole periods (a period cut
// to 16 ms would deliver them in 160 ms), and every expiry is counted once.
TEST_F(Equeue, PeriodicTimerKeepsMicrosecondPeriod) {
    const SceKernelEqueue eq = NewQueue();
    const s64 start = Host::SteadyNanos();
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 3, 16'667, 0x33), 0);
    s64 expiries = 0;
    while (expiries < 10) {
        const WaitResult r = Wait(eq, &kGenerousUs);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.count, 1);
        EXPECT_EQ(r.ev[0].ident, 3u);
        EXPECT_EQ(r.ev[0].filter, kFilterTimer);
        EXPECT_EQ(r.ev[0].udata, 0x33u);
        EXPECT_GE(r.ev[0].data, 1);
        expiries += r.ev[0].data;
    }
    const s64 elapsed = Host::SteadyNanos() - start;
    EXPECT_GE(expiries, 10);
    EXPECT_GE(elapsed, expiries * 16'667'000);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 3), 0);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 3), kEnoent);
}

// A period under a millisecond still advances: the service thread is not held at one deadline
// and other timers keep firing.
TEST_F(Equeue, SubMillisecondTimerDoesNotStarveOthers) {
    const SceKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 1, 0, 0), 0);
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 2, 5000, 0), 0);
    bool saw_other = false;
    const s64 deadline = Host::SteadyNanos() + std::chrono::nanoseconds(kGenerous).count();
    while (!saw_other && Host::SteadyNanos() < deadline) {
        const u32 timeout = 100'000;
        const WaitResult r = Wait(eq, &timeout);
        for (s32 i = 0; i < r.count; ++i) {
            saw_other |= r.ev[i].ident == 2;
        }
    }
    EXPECT_TRUE(saw_other);
    EXPECT_EQ(sceKernelDeleteEqueue(eq), 0);
}

TEST_F(Equeue, ScheduledHighResolutionTimerFiresOnce) {
    const SceKernelEqueue eq = NewQueue();
    const OrbisKernelTimespec two_ms{0, 2'000'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 4, &two_ms, 0x44), 0);
    const WaitResult r = Wait(eq, &kGenerousUs);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.ev[0].ident, 4u);
    EXPECT_EQ(r.ev[0].filter, kFilterHrTimer);
    EXPECT_EQ(r.ev[0].data, 1);
    EXPECT_EQ(r.ev[0].udata, 0x44u);
    // One-shot: gone once reported.
    EXPECT_EQ(EventQueueRegistry::Find(static_cast<s32>(eq))->EventCount(), 0u);
    const u32 short_wait = 20'000;
    EXPECT_EQ(Wait(eq, &short_wait).rc, kEtimedout);
}

// Small timers are polled by the waiter; while one is pending, waits report small timers only.
TEST_F(Equeue, SmallTimerComesBeforeOtherEvents) {
    const SceKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddUserEvent(eq, 9), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 9, 0), 0);
    const OrbisKernelTimespec half_ms{0, 500'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 5, &half_ms, 0x55), 0);
    const WaitResult first = Wait(eq, &kGenerousUs);
    ASSERT_EQ(first.count, 1);
    EXPECT_EQ(first.ev[0].ident, 5u);
    EXPECT_EQ(first.ev[0].filter, kFilterHrTimer);
    EXPECT_EQ(first.ev[0].flags, kEvAdd | kEvOneshot);
    EXPECT_EQ(first.ev[0].data, 1);
    const WaitResult second = Wait(eq, &kGenerousUs);
    ASSERT_EQ(second.count, 1);
    EXPECT_EQ(second.ev[0].ident, 9u);
}

// An event deleted before it fires never fires, small or scheduled, also when the queue holds
// small timers at the time.
TEST_F(Equeue, DeletedTimersNeverFire) {
    const SceKernelEqueue eq = NewQueue();
    const OrbisKernelTimespec scheduled{0, 20'000'000};
    const OrbisKernelTimespec small{0, 1'000'000};
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 1, 20'000, 0), 0);
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 2, &scheduled, 0), 0);
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 3, &small, 0), 0);
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 4, &small, 0), 0);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 1), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 2), 0); // scheduled, while small timers exist
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 3), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 2), kEnoent);
    const WaitResult r = Wait(eq, &kGenerousUs);
    ASSERT_EQ(r.count, 1); // only the small timer left standing
    EXPECT_EQ(r.ev[0].ident, 4u);
    // Longer than any deleted timer's deadline.
    const u32 past_the_deleted = 60'000;
    EXPECT_EQ(Wait(eq, &past_the_deleted).rc, kEtimedout);
}

// Re-adding a timer changes only its period and user data; the pending expiry keeps its deadline.
// The new period is far beyond the wait's hang guard, so only the first deadline can end the wait.
TEST_F(Equeue, ReaddedTimerKeepsItsDeadline) {
    const SceKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 1, 30'000, 1), 0);
    constexpr u32 kHourUs = 3'600'000'000u;
    static_assert(kHourUs > kGenerousUs);
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 1, kHourUs, 2), 0);
    const WaitResult r = Wait(eq, &kGenerousUs);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.ev[0].udata, 2u);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 1), 0);
}

TEST(HrTimerDuration, BinaryFractionRoundsDown) {
    struct Case {
        s64 ns;
        s64 interval;
    };
    for (const Case c : {Case{1'000'000, 999'999}, Case{500'000'001, 500'000'000}, Case{999'999'999, 999'999'998},
                         Case{1, 0}, Case{0, 0}}) {
        EXPECT_EQ(HrTimerIntervalNs({0, HrTimerFraction(c.ns)}), c.interval) << c.ns;
    }
    EXPECT_EQ(HrTimerIntervalNs({2, 0}), 2'000'000'000);
    EXPECT_EQ(HrTimerIntervalNs({std::numeric_limits<s64>::max(), 0}), std::numeric_limits<s64>::max());
}

TEST_F(Equeue, SmallTimerBoundary) {
    const SceKernelEqueue eq = NewQueue();
    const auto queue = EventQueueRegistry::Find(static_cast<s32>(eq));
    const OrbisKernelTimespec at_limit{0, 1'199'999};
    const OrbisKernelTimespec above{0, 1'200'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 1, &at_limit, 0), 0);
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 2, &above, 0), 0);
    EXPECT_EQ(queue->SmallTimerCountForTest(), 1u);
    EXPECT_EQ(queue->EventCount(), 1u);
    EXPECT_EQ(sceKernelAddHRTimerEvent(eq, 3, nullptr, 0), kEfault);
}

} // namespace
} // namespace EqueueTest
