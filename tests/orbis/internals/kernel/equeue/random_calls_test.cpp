#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "orbis/internals/kernel/equeue/equeue.h"
#include "equeue_fixture.h"

namespace EqueueTest {
namespace {

// Random adds, deletes, triggers and waits from several threads on two queues, bounded to a few
// thousand calls with waits of at most a millisecond. Afterwards nothing is left: every event can
// be deleted, the queues go away with their last user, and no waiter stays blocked.
TEST_F(Equeue, RandomCallsFromSeveralThreads) {
    const SceKernelEqueue queues[2] = {NewQueue("a"), NewQueue("b")};
    std::weak_ptr<EventQueue> weak[2] = {EventQueueRegistry::Find(static_cast<s32>(queues[0])),
                                         EventQueueRegistry::Find(static_cast<s32>(queues[1]))};
    constexpr int kThreads = 4;
    constexpr int kCalls = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &queues] {
            std::mt19937 rng(1234 + t);
            OrbisKernelEvent out[3]{};
            for (int i = 0; i < kCalls; ++i) {
                const SceKernelEqueue eq = queues[rng() % 2];
                const s32 id = static_cast<s32>(rng() % 6);
                switch (rng() % 10) {
                case 0: sceKernelAddUserEvent(eq, id); break;
                case 1: sceKernelAddUserEventEdge(eq, id); break;
                case 2: sceKernelTriggerUserEvent(eq, id, i); break;
                case 3: sceKernelDeleteUserEvent(eq, id); break;
                case 4: sceKernelAddTimerEvent(eq, id, 200 + rng() % 2000, i); break;
                case 5: sceKernelDeleteTimerEvent(eq, id); break;
                case 6: {
                    const OrbisKernelTimespec ts{0, static_cast<s64>(rng() % 3'000'000)};
                    sceKernelAddHRTimerEvent(eq, id, &ts, i);
                    break;
                }
                case 7: sceKernelDeleteHRTimerEvent(eq, id); break;
                case 8: {
                    s32 count = 0;
                    const u32 timeout = rng() % 1000;
                    sceKernelWaitEqueue(eq, out, 1 + static_cast<s32>(rng() % 3), &count, &timeout);
                    break;
                }
                default: {
                    const OrbisKernelEvent change{static_cast<u64>(id), kFilterUser, kEvAdd, kNoteTrigger, 0, 0};
                    const OrbisKernelTimespec timeout{0, static_cast<s64>(rng() % 1'000'000)};
                    posix_kevent(static_cast<s32>(eq), &change, 1, out, 3, &timeout);
                    break;
                }
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int q = 0; q < 2; ++q) {
        for (s32 id = 0; id < 6; ++id) {
            sceKernelDeleteUserEvent(queues[q], id);
            sceKernelDeleteTimerEvent(queues[q], id);
            while (sceKernelDeleteHRTimerEvent(queues[q], id) == 0) {
            }
        }
        const auto queue = weak[q].lock();
        ASSERT_TRUE(queue);
        EXPECT_EQ(queue->EventCount(), 0u) << q;
        EXPECT_EQ(queue->SmallTimerCountForTest(), 0u) << q;
    }
    // A waiter still blocked when its queue goes is released.
    auto last = WaitAsync(queues[0]);
    ASSERT_EQ(sceKernelDeleteEqueue(queues[0]), 0);
    ASSERT_EQ(sceKernelDeleteEqueue(queues[1]), 0);
    EXPECT_EQ(Collect(last).rc, kEbadf);
    // A timer expiry the service thread is running holds its queue until it returns.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while ((!weak[0].expired() || !weak[1].expired()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(weak[0].expired());
    EXPECT_TRUE(weak[1].expired());
}

} // namespace
} // namespace EqueueTest
