// Host waits under a storm of a signal the waiting thread never asked for: each goes on for the
// time left and ends only for what it waits for. The only clock is the hang guard; a wait is
// repeated until the storm has interrupted one.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "host/clock.h"
#include "host/futex.h"
#include "host/thread.h"
#include "support/signal_storm.h"

namespace {

using TestSupport::SignalStorm;

constexpr auto kHangGuard = std::chrono::seconds(120);

// Runs `wait` (which checks its own outcome) on this thread under a storm until one run of it was
// interrupted at least once.
template <typename Wait>
void UntilInterrupted(Wait wait) {
    SignalStorm storm(Host::CurrentThreadId());
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
        const std::uint64_t before = SignalStorm::Caught();
        wait();
        if (SignalStorm::Caught() != before || ::testing::Test::HasFailure()) {
            return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the storm never reached the wait";
    }
}

TEST(InterruptedWaits, SleepsGoOnForTheTimeLeft) {
    UntilInterrupted([] {
        const std::int64_t start = Host::SteadyNanos();
        EXPECT_TRUE(Host::SleepUntil(start + 20'000'000));
        EXPECT_GE(Host::SteadyNanos() - start, 20'000'000);
        // Alertable, with nothing queued: the same.
        const std::int64_t again = Host::SteadyNanos();
        EXPECT_TRUE(Host::SleepUntil(again + 20'000'000, [] { return false; }));
        EXPECT_GE(Host::SteadyNanos() - again, 20'000'000);
    });
}

TEST(InterruptedWaits, AnAlertableSleepEndsForAQueuedCall) {
    SignalStorm storm(Host::CurrentThreadId());
    // Ended by the first interruption that finds the call queued, long before its time.
    EXPECT_FALSE(Host::SleepUntil(Host::SteadyNanos() + 120'000'000'000, [] { return true; }));
}

TEST(InterruptedWaits, TimedAddressWaitsGoOnForTheTimeLeft) {
    UntilInterrupted([] {
        const std::atomic<std::uint32_t> word{7};
        const std::int64_t start = Host::SteadyNanos();
        EXPECT_EQ(Host::WaitOnAddress(&word, 7, 20'000'000), Host::WaitResult::TimedOut);
        EXPECT_GE(Host::SteadyNanos() - start, 20'000'000);
        const std::atomic<std::uint64_t> wide{9};
        const std::int64_t again = Host::SteadyNanos();
        EXPECT_EQ(Host::WaitOnAddress(&wide, 9, 20'000'000), Host::WaitResult::TimedOut);
        EXPECT_GE(Host::SteadyNanos() - again, 20'000'000);
    });
}

} // namespace
