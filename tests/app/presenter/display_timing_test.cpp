/*
 * Tests the measurement of when presented frames reach the display and the small corrections that
 * hold the game in phase with it. MeasurePresent is tested on a Pacer set up by hand, PollPresent
 * with a scripted Vulkan wait and clock, and DisplayTimingThread as a real thread fed through the
 * timing queue. A record carries the swapchain generation, the present id, the hand-over time and
 * the time the GPU finished. It passes from the queue to a poll and, once the present has
 * completed, into the measurement. All times are in nanoseconds.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "app/presenter/display_timing.h"
#include "app/presenter/presentation_hooks.h"
#include "host/clock.h"

namespace {

using namespace Zeph::Presenter;

// The game's nominal frame period, about 59.94 frames a second.
constexpr s64 V = 16'683'350;
// Far enough from zero that times reckoned back from it stay positive, which leaves 0 free to mean
// "none".
constexpr s64 kEnqueue = 10'000'000'000;
// Cap of the correction budget, 8,341,675 + 1,000,000 = 9,341,675 ns; a new lock starts with the
// full amount.
constexpr s64 kLimit = V / 2 + 1'000'000;
// Budget regained with each sample, 83,416 ns after integer division.
constexpr s64 kRefill = V / 200;
constexpr s64 kGpu = 2'000'000;
// With 2 ms GPU delays and no margin the lead is 2 ms + 1.5 ms: a frame shown this long after
// its hand-over is in phase.
constexpr s64 kInPhase = 3'500'000;

// Sets the n lowest bits, so Bits(11) is 0x7FF. Shifting a 32-bit value by 32 is undefined, hence
// the separate case for full histories.
u32 Bits(int n) {
    return n >= 32 ? 0xFFFF'FFFFu : (1u << n) - 1;
}

TEST(DisplayTiming, PeriodsCompatibleWithTheDisplay) {
    // One period must be close to a small whole multiple of the other: two refreshes of 8.33 ms
    // fit, while 6.94 ms goes in 2.4 times. Five refreshes of 3.33 ms are refused although the
    // ratio is 5.005. The last two cases bracket the tolerance: 16.8 ms is 0.7 % off and fails,
    // 16.733 ms is 0.3 % off and passes. A zero period on either side fails.
    struct Case {
        s64 game, display;
        bool compatible;
    } cases[] = {
        {V, 16'666'666, true},  {V, 8'333'333, true},   {V, 6'944'444, false}, {V, 4'166'666, true},
        {V, 3'333'333, false},  {V, 33'333'333, true},  {V, 0, false},         {0, V, false},
        {V, 16'800'000, false}, {V, 16'733'000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PeriodsCompatible(c.game, c.display), c.compatible) << c.game << " on " << c.display;
    }
}

TEST(DisplayTiming, MeasureAndPhaseLock) {
    struct Case {
        const char* name;
        // before
        s64 reference, interval; // N and M
        s64 sinceLast;           // done - last completion, 0: none
        s64 sinceAccepted;       // done - last accepted sample, 0: none
        u32 history;
        // Counts before the sample, which then adds its own bit and its own entry. The locking
        // case therefore starts from 15, 11 and 5 to reach 16 samples, 12 matched and 6 queued,
        // and each of the three cases after it falls one short in one count.
        int matchedBefore, queuedBefore; // set bits of the two histories
        bool locked;
        s64 budget;
        // the sample: shown this long after its hand-over
        s64 shownAfter;
        // after
        s64 interval2;
        bool matched, locked2;
        // The budget is refilled and capped first, then the step is taken from it. A phase error
        // is corrected by an eighth: +4 ms gives 500,000 ns and leaves kLimit - 500,000. Starting
        // from 0, the refill of 83,416 ns is all there is, so the step is cut to that and 0
        // remains. Steps in either direction use up budget.
        s64 budget2, correction;
    } cases[] = {
        {"two intervals match and keep M", V, V, 2 * V, 0, 0, 0, 0, false, 0, kInPhase, V, true, false, kRefill, 0},
        {"25 ms is no whole number of intervals", V, V, 25'000'000, 0, 0, 0, 0, false, 0, kInPhase, V, false, false,
         kRefill, 0},
        {"M stays within 1 % of N", 16'666'666, 16'833'332, 17'200'000, 0, 0, 0, 0, false, 0, kInPhase, 16'833'332,
         true, false, kRefill, 0},
        {"16 samples, 12 matched, 6 queued: locks with the full budget", V, V, V, 0, 15, 11, 5, false, 0, kInPhase, V,
         true, true, kLimit, 0},
        {"11 matched do not lock", V, V, V, 0, 15, 10, 5, false, 0, kInPhase, V, true, false, kRefill, 0},
        {"5 queued do not lock", V, V, V, 0, 15, 11, 4, false, 0, kInPhase, V, true, false, kRefill, 0},
        {"15 samples do not lock", V, V, V, 0, 14, 14, 14, false, 0, kInPhase, V, true, false, kRefill, 0},
        {"a phase of +4 ms steps 0.5 ms", V, V, V, 0, 20, 20, 20, true, kLimit, kInPhase + 4'000'000, V, true, true,
         kLimit - 500'000, 500'000},
        {"+80 us steps 10 us", V, V, V, 0, 20, 20, 20, true, kLimit, kInPhase + 80'000, V, true, true,
         kLimit - 10'000, 10'000},
        {"-80 us steps back 10 us", V, V, V, 0, 20, 20, 20, true, kLimit, kInPhase - 80'000, V, true, true,
         kLimit - 10'000, -10'000},
        {"+40 us is in phase", V, V, V, 0, 20, 20, 20, true, kLimit, kInPhase + 40'000, V, true, true, kLimit, 0},
        {"a whole period late is in phase", V, V, V, 0, 20, 20, 20, true, kLimit, kInPhase + V, V, true, true,
         kLimit, 0},
        {"the step never exceeds the budget", V, V, V, 0, 20, 20, 20, true, 0, kInPhase + 4'000'000, V, true, true, 0,
         kRefill},
        {"a 250 ms gap restarts the measurement", V, V, V, 300'000'000, 20, 20, 20, true, kLimit, kInPhase, V, false,
         false, kRefill, 0},
        {"an incompatible display unlocks", 6'944'444, 6'944'444, 6'944'444, 0, 20, 20, 20, true, kLimit, kInPhase, 6'944'444,
         true, false, kLimit, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pacer pacer;
        pacer.nominalPeriodNs = V;
        pacer.referenceIntervalNs = c.reference;
        pacer.displayIntervalNs = c.interval;
        const s64 done = kEnqueue + c.shownAfter;
        pacer.lastCompletionTime = c.sinceLast != 0 ? done - c.sinceLast : 0;
        pacer.historyLength = c.history;
        pacer.cadenceHistory = Bits(c.matchedBefore);
        pacer.lateHistory = Bits(c.queuedBefore);
        pacer.phaseLocked = c.locked;
        pacer.correctionBudgetNs = c.budget;
        // The earlier GPU delays equal the sample's 2 ms, so the lead stays at 3.5 ms and
        // shownAfter - kInPhase is exactly the phase error under test.
        for (u32 i = 0; i < c.history; ++i) {
            pacer.latencyRing[i] = kGpu;
        }
        pacer.latencyCount = pacer.latencyIndex = c.history;
        TimingLocals locals{0, c.sinceAccepted != 0 ? done - c.sinceAccepted : 0};
        MeasurePresent(pacer, {1, 1, kEnqueue, kEnqueue + kGpu}, done, locals);
        EXPECT_EQ(pacer.displayIntervalNs, c.interval2);
        // Bit 0 belongs to the newest sample.
        EXPECT_EQ(pacer.cadenceHistory & 1, c.matched ? 1u : 0u);
        EXPECT_EQ(pacer.phaseLocked, c.locked2);
        // The atomic values must agree with the plain fields after each sample.
        EXPECT_EQ(pacer.timingLocked.load(), c.locked2);
        EXPECT_EQ(pacer.correctionBudgetNs, c.budget2);
        EXPECT_EQ(pacer.vblankCorrectionNs.load(), c.correction);
        EXPECT_EQ(pacer.correctionSumNs, c.correction);
        EXPECT_EQ(pacer.completionCount, 1u);
        EXPECT_EQ(pacer.lastCompletionTime, done);
    }
}

TEST(DisplayTiming, TheMeasuredIntervalIsHeldNearTheReportedRefresh) {
    Pacer pacer;
    pacer.nominalPeriodNs = V;
    pacer.referenceIntervalNs = 16'666'666;
    pacer.displayIntervalNs = 16'666'666;
    TimingLocals locals;
    s64 done = kEnqueue;
    // Samples 17.2 ms apart are near enough to one interval to match, and each pulls the measured
    // interval upward. It must stop at 1 % above the reference: 16,666,666 * 1.01 = 16,833,332,
    // rounded down.
    for (int i = 0; i < 400; ++i) {
        MeasurePresent(pacer, {1, 1, done - kInPhase, done - kInPhase + kGpu}, done, locals);
        // Carrying the acceptance time forward keeps the gap at 17.2 ms, well under the 250 ms
        // that would restart the measurement.
        locals.lastAcceptedTime = done;
        done += 17'200'000;
    }
    EXPECT_EQ(pacer.displayIntervalNs, 16'833'332);
}

// The present wait as the tests script it.
VkResult g_waitResult = VK_SUCCESS;
u64 g_waitedId = 0;
s64 g_now = 0;
// Notes which present was asked about and gives the scripted answer. With a timeout of 0 the real
// call returns at once, and VK_TIMEOUT then means "not yet".
VkResult VKAPI_PTR FakeWait(VkDevice, VkSwapchainKHR, uint64_t id, uint64_t timeout) {
    g_waitedId = id;
    EXPECT_EQ(timeout, 0u) << "the poll never blocks under the pacing lock";
    return g_waitResult;
}
// A fixed clock makes a record's age and its deadline exact.
s64 FakeNow() {
    return g_now;
}

TEST(DisplayTiming, PollOfOnePresent) {
    constexpr u64 kGeneration = 7;
    // An arbitrary non-null handle, enough because FakeWait ignores it.
    const VkSwapchainKHR swapchain = reinterpret_cast<VkSwapchainKHR>(0x1234);
    struct Case {
        const char* name;
        VkResult result;
        s64 after;      // the poll's time after the hand-over
        s64 deadline;   // after the hand-over
        // The first three drop the record and leave the lock as it was. The fourth makes the poll
        // start over for the new swapchain and still measure the record, so the lock is lost
        // although the outcome is Measured.
        bool noSwapchain, oldGeneration, reflex, generationChanged;
        // The limit of 0.5 % of N is 83,333 ns: 16,749,999 lies exactly that far away and keeps
        // the lock, while 16,750,000 is one more and becomes the new reference.
        s64 refresh;    // R; N is 16,666,666
        PollOutcome outcome;
        bool stillLocked;
        s64 reference2;
    } cases[] = {
        {"completed", VK_SUCCESS, kInPhase, 50'000'000, false, false, false, false, 16'666'666, PollOutcome::Measured,
         true, 16'666'666},
        {"not yet, before the deadline", VK_TIMEOUT, kInPhase, 50'000'000, false, false, false, false, 16'666'666,
         PollOutcome::Pending, true, 16'666'666},
        {"not yet, past the deadline", VK_TIMEOUT, 60'000'000, 50'000'000, false, false, false, false, 16'666'666,
         PollOutcome::Reset, false, 16'666'666},
        {"an unexpected answer", VK_ERROR_OUT_OF_DATE_KHR, kInPhase, 50'000'000, false, false, false, false,
         16'666'666, PollOutcome::Reset, false, 16'666'666},
        {"a record older than 250 ms", VK_SUCCESS, 300'000'000, 400'000'000, false, false, false, false, 16'666'666,
         PollOutcome::Reset, false, 16'666'666},
        {"device lost", VK_ERROR_DEVICE_LOST, kInPhase, 50'000'000, false, false, false, false, 16'666'666,
         PollOutcome::DeviceLost, true, 16'666'666},
        {"no swapchain", VK_SUCCESS, kInPhase, 50'000'000, true, false, false, false, 16'666'666,
         PollOutcome::Dropped, true, 16'666'666},
        {"an old swapchain's record", VK_SUCCESS, kInPhase, 50'000'000, false, true, false, false, 16'666'666,
         PollOutcome::Dropped, true, 16'666'666},
        {"Reflex active", VK_SUCCESS, kInPhase, 50'000'000, false, false, true, false, 16'666'666,
         PollOutcome::Dropped, true, 16'666'666},
        {"a new swapchain restarts", VK_SUCCESS, kInPhase, 50'000'000, false, false, false, true, 16'666'666,
         PollOutcome::Measured, false, 16'666'666},
        {"a refresh change within 0.5 % keeps the lock", VK_SUCCESS, kInPhase, 50'000'000, false, false, false, false,
         16'749'999, PollOutcome::Measured, true, 16'666'666},
        {"a larger refresh change restarts", VK_SUCCESS, kInPhase, 50'000'000, false, false, false, false,
         16'750'000, PollOutcome::Measured, false, 16'750'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pacer pacer;
        pacer.nominalPeriodNs = V;
        pacer.referenceIntervalNs = 16'666'666;
        pacer.displayIntervalNs = 16'666'666;
        pacer.displayRefreshNs = c.refresh;
        pacer.swapchain = c.noSwapchain ? VK_NULL_HANDLE : swapchain;
        pacer.swapchainGeneration = kGeneration;
        pacer.reflexActive = c.reflex;
        pacer.vkWaitForPresentKHR = &FakeWait;
        // Every case starts locked, with a correction in flight, so that a reset has something to
        // withdraw and a dropped record can be seen to leave the lock alone.
        pacer.phaseLocked = true;
        pacer.historyLength = 20;
        pacer.cadenceHistory = pacer.lateHistory = Bits(20);
        pacer.correctionBudgetNs = kLimit;
        pacer.timingLocked = true;
        pacer.vblankCorrectionNs = 1234;
        TimingLocals locals{c.generationChanged ? kGeneration - 1 : kGeneration, 0};
        g_waitResult = c.result;
        g_now = kEnqueue + c.after;
        // One interval before the poll, so a completed present counts as on cadence and cannot
        // itself cost the lock.
        pacer.lastCompletionTime = g_now - 16'666'666;
        const TimingRecord record{c.oldGeneration ? kGeneration - 1 : kGeneration, 42, kEnqueue, kEnqueue + kGpu};
        EXPECT_EQ(PollPresent(pacer, record, locals, &FakeNow, kEnqueue + c.deadline), c.outcome);
        EXPECT_EQ(pacer.phaseLocked, c.stillLocked);
        EXPECT_EQ(pacer.referenceIntervalNs, c.reference2);
        // The one case with a new generation is measured, not dropped, so the value expected here
        // is 7 throughout the table.
        EXPECT_EQ(locals.generationSeen, kGeneration - (c.generationChanged && c.outcome == PollOutcome::Dropped));
        if (c.outcome == PollOutcome::Reset) {
            EXPECT_FALSE(pacer.timingLocked.load());
            EXPECT_EQ(pacer.vblankCorrectionNs.load(), 0) << "the correction in flight is withdrawn";
            EXPECT_EQ(locals.lastAcceptedTime, 0);
        }
        if (c.outcome == PollOutcome::Measured) {
            EXPECT_EQ(g_waitedId, 42u);
            EXPECT_EQ(locals.lastAcceptedTime, g_now);
            EXPECT_EQ(pacer.completionCount, 1u);
        } else {
            EXPECT_EQ(pacer.completionCount, 0u);
        }
    }
}

// A present wait that answers "not yet" a few times per present before it completes.
std::atomic<int> g_pendingAnswers{0};
// Atomic like its neighbours, because the timing thread runs SlowWait while the test reads and
// sets these values.
std::atomic<int> g_polls{0};
std::atomic<bool> g_deviceLost{false};
// Counts the poll before anything else, so failed polls count too. A lost device takes precedence
// over pending answers.
VkResult VKAPI_PTR SlowWait(VkDevice, VkSwapchainKHR, uint64_t, uint64_t) {
    ++g_polls;
    if (g_deviceLost) {
        return VK_ERROR_DEVICE_LOST;
    }
    if (g_pendingAnswers.load() > 0) {
        --g_pendingAnswers;
        return VK_TIMEOUT;
    }
    return VK_SUCCESS;
}

TEST(DisplayTiming, TheThreadPollsEachRecordUntilItsPresentCompletes) {
    Pacer pacer;
    pacer.nominalPeriodNs = V;
    pacer.displayRefreshNs = 16'666'666;
    pacer.swapchain = reinterpret_cast<VkSwapchainKHR>(0x1234);
    pacer.swapchainGeneration = 3;
    pacer.vkWaitForPresentKHR = &SlowWait;
    g_pendingAnswers = 3;
    g_polls = 0;
    g_deviceLost = false;
    std::vector<std::string> fatal;
    // Installed before the thread starts, since the thread calls it. The test reads the list only
    // after the join, so the list needs no lock.
    Hooks().fatalError = [&](std::string_view reason, std::string_view detail) {
        fatal.push_back(std::string(reason) + " | " + std::string(detail));
    };
    // The jthread is declared after the pacer and the list it uses, so an early return stops and
    // joins it before they are destroyed.
    std::jthread thread([&pacer](std::stop_token stop) { DisplayTimingThread(pacer, stop); });
    const auto push = [&pacer](u64 generation, u64 id) {
        {
            std::scoped_lock lock{pacer.timingMutex};
            // Handed over 3 ms ago and finished by the GPU 1 ms ago: a 2 ms delay, on a record far
            // too fresh for the 250 ms age limit.
            const s64 now = Host::SteadyNanos();
            pacer.timingQueue.push_back({generation, id, now - 3'000'000, now - 1'000'000});
        }
        pacer.timingWake.notify_one();
    };
    // Polls the count under the pacing lock but gives the lock up before yielding, so the timing
    // thread can get on. The 60 s bound turns a stuck thread into a failure.
    const auto waitFor = [&pacer](u32 completions) {
        const s64 deadline = Host::SteadyNanos() + 60'000'000'000;
        for (;;) {
            {
                std::scoped_lock lock{pacer.pacingMutex};
                if (pacer.completionCount >= completions) {
                    return true;
                }
            }
            if (Host::SteadyNanos() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
    };
    push(3, 1);
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(g_polls.load(), 4) << "three answers of not yet, then the completion";
    EXPECT_EQ(pacer.referenceIntervalNs, 16'666'666) << "the first record takes the display's refresh";
    // A record of an old swapchain is dropped unpolled; the next one is measured.
    push(2, 2);
    push(3, 3);
    ASSERT_TRUE(waitFor(2));
    // Four polls for the first record and one for the third; the dropped record adds none.
    EXPECT_EQ(g_polls.load(), 5);
    // A lost device ends the thread through the fatal path.
    g_deviceLost = true;
    // The thread sees the loss only when it polls, so it needs one more record. No stop is
    // requested, so the join returns only if the thread ends by itself.
    push(3, 4);
    thread.join();
    EXPECT_EQ(fatal, std::vector<std::string>{"Vulkan device lost | vkWaitForPresentKHR failed: -4"});
    // The hook refers to the local list and must not outlive it.
    Hooks().fatalError = nullptr;
}

TEST(DisplayTiming, AStopRequestEndsTheIdleThread) {
    Pacer pacer;
    std::jthread thread([&pacer](std::stop_token stop) { DisplayTimingThread(pacer, stop); });
    // The queue is empty and nothing notifies the thread, so the stop request alone has to end its
    // wait; otherwise the join would hang.
    thread.request_stop();
    thread.join();
    SUCCEED();
}

} // namespace
