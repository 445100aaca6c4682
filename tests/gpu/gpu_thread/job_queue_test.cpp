#include <future>
#include <sys/resource.h>
#include <unistd.h>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "gpu/gpu_thread/cpu_seats.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/submit.h"
#include "host/thread.h"
#include "orbis/core/linker/linker.h"

namespace GpuThreadTest {
namespace {

using namespace Zeph::GpuThread;

TEST(GpuJobQueue, JobsRunInOrderAndAStopServesTheQueuedOnesFirst) {
    GpuJobQueue q;
    std::vector<int> ran;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<std::string> name;
    q.Start("ZEPH GPU test");
    q.Push([&] {
        name.set_value(Host::GetCurrentThreadOsName());
        open.wait();
        ran.push_back(1);
    });
    q.Push([&] { ran.push_back(2); });
    q.Wake(); // a wake without a job runs nothing
    q.Push([&] { ran.push_back(3); });
    q.RequestStop();
    EXPECT_FALSE(q.StoppedForTest());
    gate.set_value();
    q.Stop();
    EXPECT_TRUE(q.StoppedForTest());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(name.get_future().get(), "ZEPH GPU test");
}

TEST(GpuJobQueue, AJobThatThrowsCostsOnlyItself) {
    GpuJobQueue q;
    std::promise<int> after;
    q.Start("ZEPH GPU test");
    q.Push([] { throw std::runtime_error("broken job"); });
    q.Push([&] { after.set_value(7); });
    auto f = after.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(f.get(), 7);
}

// The process's GPU thread runs at the priority the start-up's CPU line names for it: above normal
// unless the switch turns that off. The threads it creates (the renderer's recorders and retire
// thread, the compile workers) run at the default, not at its raise.
TEST(GpuJobQueue, TheGpuThreadRunsAtThePriorityTheStartUpNamesAndItsThreadsAtTheDefault) {
    const int normal = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())); // the main thread's
    bool privileged = false;
    std::thread([&] { privileged = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), normal - 1) == 0; }).join();
    if (!privileged) {
        GTEST_SKIP() << "the host refuses a raised priority to this user";
    }
    StartGpuThread();
    std::promise<std::pair<int, int>> seen;
    JobQueue().Push([&] {
        const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        int created = 99;
        std::thread([&] { created = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }).join();
        seen.set_value({own, created});
    });
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    JobQueue().Stop();
    const auto [own, created] = f.get();
    EXPECT_EQ(own, HostCpuSeats().raisePriority ? normal - 1 : normal);
    // The kernel starts them at nice 0: the default of a process started at it.
    if (normal == 0) {
        EXPECT_EQ(created, normal);
    }
}

// Several game threads submit at once: the GPU thread receives every submission once, numbered
// without gaps in the order it runs them, and each thread's own submissions in its order.
TEST(Submission, SeveralThreadsArriveInOrderWithIncreasingNumbers) {
    GuestMemory();
    Core::GetLinker();
    struct Seen {
        u64 submit;
        u64 tag;
        std::size_t buffers;
    };
    static std::vector<Seen> seen;
    seen.clear();
    GpuJobQueue q;
    q.Start("ZEPH GPU test");
    constexpr u64 kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    for (u64 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&q, t] {
            for (u64 i = 0; i < kEach; ++i) {
                // The pointers are tags only: this job body never reads them.
                const u32* tag = reinterpret_cast<const u32*>((t << 32) | i);
                const u32 count = 1;
                SubmitTo(
                    q, [](SubmitJob& job) { seen.push_back({job.submit, reinterpret_cast<u64>(job.buffers[0].first),
                                                            job.buffers.size()}); },
                    {&tag, 1}, {&count, 1});
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    q.Stop();
    ASSERT_EQ(seen.size(), kThreads * kEach);
    std::vector<u64> next(kThreads, 0);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        if (k > 0) {
            EXPECT_EQ(seen[k].submit, seen[k - 1].submit + 1) << k;
        }
        const u64 t = seen[k].tag >> 32;
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(seen[k].tag & 0xFFFFFFFF, next[t]++) << "thread " << t;
        EXPECT_EQ(seen[k].buffers, 1u);
    }
    EXPECT_EQ(SubmitCounter.load(), seen.back().submit);
}

TEST(Submission, PacingHoldsSubmissionsOnePeriodApartAndRestoresTheRate) {
    SubmitPacer pacer;
    f32 rate = 30.0f;
    EXPECT_FALSE(pacer.Step(0, &rate));
    EXPECT_EQ(rate, 30.0f) << "nothing paced, nothing changed";
    EXPECT_TRUE(pacer.Step(1, &rate));
    EXPECT_EQ(rate, 59.94f);
    const s64 first = pacer.LastPacedNs();
    EXPECT_TRUE(pacer.Step(1, &rate)); // held by the pacer alone
    EXPECT_GE(pacer.LastPacedNs() - first, kPacedPeriodNs);
    EXPECT_FALSE(pacer.Step(0, &rate));
    EXPECT_EQ(rate, 30.0f) << "the game's own value comes back exactly";
    EXPECT_EQ(pacer.LastPacedNs(), 0);

    // A rate that was 0.0 when saved counts as nothing saved: 59.94 stays after the restore.
    f32 zero = 0.0f;
    pacer.Step(1, &zero);
    pacer.Step(0, &zero);
    EXPECT_EQ(zero, 59.94f);
}

} // namespace
} // namespace GpuThreadTest
