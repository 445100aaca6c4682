/*
 * Checks that RunParallel calls a job once per index, on the recorder threads and the caller, and
 * returns only when the work is finished. The tests count calls per index or per item and compare
 * the totals afterwards.
 */
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

TEST(RunParallel, WithoutRecorderThreadsTheCallerRunsIndexZero) {
    Gpu::RecorderPool s;
    std::vector<u32> seen;
    const std::function<void(u32)> job = [&](u32 i) { seen.push_back(i); };
    s.RunParallel(job);
    EXPECT_EQ(seen, (std::vector<u32>{0}));
    EXPECT_EQ(s.jobGeneration, 1u);
}

TEST(RunParallel, EveryThreadRunsEveryGenerationOnce) {
    Gpu::RecorderPool s;
    s.StartRecorderThreads(3);
    constexpr int kJobs = 200;
    // Three recorder threads plus the caller make four indices.
    std::array<std::atomic<int>, 4> runs{};
    std::mutex m;
    std::set<std::thread::id> threads;
    for (int j = 0; j < kJobs; ++j) {
        // The job is destroyed at the end of each round, so no thread may still be using it once
        // RunParallel returns.
        const std::function<void(u32)> job = [&](u32 i) {
            runs[i].fetch_add(1);
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        };
        s.RunParallel(job);
    }
    s.StopRecorderThreads();
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(runs[i].load(), kJobs) << "index " << i;
    }
    EXPECT_EQ(threads.size(), 4u);
}

TEST(RunParallel, AJobSharedByBatchesCoversEveryItemOnce) {
    Gpu::RecorderPool s;
    s.StartRecorderThreads(5);
    std::vector<std::atomic<int>> items(1000);
    std::atomic<size_t> next{0};
    const std::function<void(u32)> job = [&](u32) {
        // Each fetch_add claims 32 items for one thread. The last useful claim starts at 992 and
        // covers 8 items; later ones start at 1000 or above and end the loop.
        for (size_t i; (i = next.fetch_add(32)) < items.size();) {
            for (size_t k = i; k < std::min(items.size(), i + 32); ++k) {
                items[k].fetch_add(1);
            }
        }
    };
    s.RunParallel(job);
    for (const auto& v : items) {
        ASSERT_EQ(v.load(), 1);
    }
}

} // namespace
