#include <array>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "orbis/common/util.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"

namespace {

using Libraries::Kernel::KernelTimer;

constexpr s64 kMs = 1'000'000;
// The hang guard of every wait a test expects to end.
constexpr auto kGenerous = std::chrono::seconds(120);

// Records which entries ran, in order, and lets the test wait for a count.
class Recorder {
public:
    void Ran(int id) {
        {
            std::scoped_lock lock{mutex_};
            order_.push_back(id);
        }
        cv_.notify_all();
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock{mutex_};
        return cv_.wait_for(lock, kGenerous, [&] { return order_.size() >= count; });
    }
    std::vector<int> Order() {
        std::scoped_lock lock{mutex_};
        return order_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> order_;
};

std::shared_ptr<KernelTimer::WaitToken> NewToken() { return std::make_shared<KernelTimer::WaitToken>(); }

class KernelTimerTest : public ::testing::Test {
protected:
    void SetUp() override { timer.Start(); }
    // True once the heap holds `count` entries, false past the hang guard.
    bool WaitForPending(std::size_t count) {
        const s64 deadline = Host::SteadyNanos() + std::chrono::nanoseconds(kGenerous).count();
        while (timer.PendingCountForTest() != count) {
            if (Host::SteadyNanos() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    Recorder rec; // outlives the timer's thread
    KernelTimer timer;
};

// Deadline order, schedule order among equal deadlines, and past deadlines at once, all in one
// heap of entries scheduled out of order while the thread is stopped, so that it may take none
// before the last is in.
TEST_F(KernelTimerTest, RunsByDeadlineThenScheduleOrder) {
    timer.Stop();
    const s64 base = Host::SteadyNanos() + 50 * kMs;
    struct Case {
        int id;
        s64 deadline;
    };
    const Case cases[] = {
        {5, base + 20 * kMs}, {3, base + 10 * kMs}, {4, base + 10 * kMs}, {1, base - 100 * kMs},
        {6, base + 20 * kMs}, {2, base - 100 * kMs},
    };
    for (const Case& c : cases) {
        timer.Schedule(c.deadline, NewToken(), [this, id = c.id] { rec.Ran(id); });
    }
    timer.Start();
    ASSERT_TRUE(rec.WaitFor(6));
    EXPECT_EQ(rec.Order(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// The cancelled entries are due in an hour, so that no stall of the test lets one come due before
// its token is set; an entry due at once then wakes the thread past them.
TEST_F(KernelTimerTest, CancelledEntriesNeverRun) {
    const s64 later = Host::SteadyNanos() + 3600'000 * kMs;
    auto cancelled_early = NewToken();
    auto cancelled_while_waiting = NewToken();
    timer.Schedule(later, cancelled_early, [this] { rec.Ran(1); });
    cancelled_early->cancelled = true;
    timer.Schedule(later + 5 * kMs, cancelled_while_waiting, [this] { rec.Ran(2); });
    // The thread has dropped the first entry and waits for the second.
    ASSERT_TRUE(WaitForPending(1));
    cancelled_while_waiting->cancelled = true;
    timer.Schedule(Host::SteadyNanos(), NewToken(), [this] { rec.Ran(3); });
    ASSERT_TRUE(rec.WaitFor(1));
    ASSERT_TRUE(WaitForPending(0));
    EXPECT_EQ(rec.Order(), std::vector<int>{3});
}

// The thread waits for a far entry; an earlier one scheduled meanwhile runs first, long before
// the far one is due.
TEST_F(KernelTimerTest, EarlierEntryWakesTheWaitingThread) {
    timer.Schedule(Host::SteadyNanos() + 3600'000 * kMs, NewToken(), [this] { rec.Ran(1); });
    ASSERT_EQ(timer.PendingCountForTest(), 1u);
    timer.Schedule(Host::SteadyNanos() + kMs, NewToken(), [this] { rec.Ran(2); });
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Order(), std::vector<int>{2});
    EXPECT_EQ(timer.PendingCountForTest(), 1u);
}

// A callback already running is not affected by its token, and may schedule again (a periodic
// timer re-arming itself); it runs on the named service thread.
TEST_F(KernelTimerTest, RunningCallbackCompletesAndMayReschedule) {
    auto token = NewToken();
    std::atomic<bool> started{false}, release{false};
    std::string thread_name;
    timer.Schedule(Host::SteadyNanos(), token, [&] {
        thread_name = std::string(Common::GetCurrentThreadName());
        started = true;
        while (!release) {
            Host::CpuRelax();
        }
        timer.Schedule(Host::SteadyNanos(), NewToken(), [this] { rec.Ran(2); });
        rec.Ran(1);
    });
    const s64 deadline = Host::SteadyNanos() + std::chrono::nanoseconds(kGenerous).count();
    while (!started && Host::SteadyNanos() < deadline) {
        Host::CpuRelax();
    }
    ASSERT_TRUE(started);
    token->cancelled = true;
    release = true;
    ASSERT_TRUE(rec.WaitFor(2));
    EXPECT_EQ(rec.Order(), (std::vector<int>{1, 2}));
    EXPECT_EQ(thread_name, "brinePS4:KernelServiceThread");
}

TEST_F(KernelTimerTest, StopEndsAnIdleOrWaitingThread) {
    timer.Stop(); // idle: empty heap
    timer.Start();
    timer.Schedule(Host::SteadyNanos() + 3600'000 * kMs, NewToken(), [this] { rec.Ran(1); });
    timer.Stop(); // waiting for a far deadline
    EXPECT_TRUE(rec.Order().empty());
}

// Captures up to the inline capacity are stored without allocation and moved with the entry.
TEST(TimerCallback, MovesItsCaptures) {
    auto shared = std::make_shared<int>(7);
    std::array<char, 40> padding{};
    int seen = 0;
    Libraries::Kernel::TimerCallback a = [shared, padding, &seen] { seen = *shared + padding[0]; };
    Libraries::Kernel::TimerCallback b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(shared.use_count(), 2);
    b();
    EXPECT_EQ(seen, 7);
    b = Libraries::Kernel::TimerCallback{};
    EXPECT_EQ(shared.use_count(), 1);
}

} // namespace
