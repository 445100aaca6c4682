#pragma once
// The pacing record shared by the presenter, the vblank thread and the display timing.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Zeph::Presenter {

// A presented frame the display timing waits on: the swapchain generation it was presented to,
// its present id, when it was enqueued and when its GPU work was seen complete (steady ns).
struct TimingRecord {
    u64 swapchainGeneration = 0;
    u64 presentId = 0;
    s64 enqueueTime = 0;
    s64 gpuDoneTime = 0;
};

struct Pacer {
    VkDevice device = VK_NULL_HANDLE;
    // 59.94 Hz scaled by the configured frame rate over 60.
    s64 vblankPeriodNs = 0;
    s64 nominalPeriodNs = 0;
    s64 pacingIntervalNs = 0;
    PFN_vkWaitForPresentKHR vkWaitForPresentKHR = nullptr;
    PFN_vkSetLatencySleepModeNV vkSetLatencySleepModeNV = nullptr;
    PFN_vkSetLatencyMarkerNV vkSetLatencyMarkerNV = nullptr;
    PFN_vkLatencySleepNV vkLatencySleepNV = nullptr;
    PFN_vkWaitSemaphores vkWaitSemaphores = nullptr;
    // Timeline semaphore of the latency sleeps; null unless Reflex came up.
    VkSemaphore latencySemaphore = VK_NULL_HANDLE;
    std::atomic<bool> reflexActive{false};
    std::atomic<u64> presentCount{0};
    // The Reflex sleep before the game's simulation (under sleepMutex): the present count at the
    // last sleep, and the values of the sleeps and latency markers so far.
    std::mutex sleepMutex;
    s64 sleepPresentCount = -1;
    u64 sleepCounter = 0;
    u64 markerCounter = 0;
    // Taken (exchanged with 0) by the GPU submission for its simulation-end marker.
    std::atomic<u64> markedPresentId{0};
    // Added to by the display timing, taken (exchanged with 0) by the vblank thread.
    std::atomic<s64> vblankCorrectionNs{0};
    // The display's refresh interval, 0 when the display reports none; the main loop updates it.
    std::atomic<s64> displayRefreshNs{0};
    // Guards swapchain, acquire, present and the latency calls.
    std::mutex pacingMutex;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    // Moves at every swapchain destruction and creation, so queued timing records of an old
    // swapchain are told apart.
    u64 swapchainGeneration = 0;
    std::atomic<bool> timingLocked{false};
    // Presentation pacing of the current swapchain, reset with it.
    s64 predictedVblank = 0;
    s64 presentTarget = 0;
    // GPU completion delays after the predicted refresh, a ring of the last 64.
    s64 gpuDelayRing[64] = {};
    u32 gpuDelayCount = 0;
    u32 gpuDelayIndex = 0;
    s64 pacingMarginNs = 0;
    s64 lastEnqueueTime = 0;
    u32 cadenceMisses = 0;
    bool pacingDisabled = false;
    // The display timing's measurement (display timing thread only, under pacingMutex).
    s64 referenceIntervalNs = 0; // the interval measurements are held to
    s64 displayIntervalNs = 0;   // measured, within 1 % of the reference
    s64 lastCompletionTime = 0;
    s64 latencyRing[64] = {};
    u32 latencyCount = 0;
    u32 latencyIndex = 0;
    u64 cadenceHistory = 0; // newest in bit 0: the interval matched whole display intervals
    u64 lateHistory = 0;    // newest in bit 0: the frame waited more than 1 ms for the display
    u32 historyLength = 0;
    bool phaseLocked = false;
    s64 targetDelayNs = 0;
    s64 timingMarginNs = 0;
    s64 correctionBudgetNs = 0;
    u32 completionCount = 0;
    s64 correctionSumNs = 0;
    // Records for the display timing (only while present wait exists); at most 128 wait.
    std::mutex timingMutex;
    std::condition_variable_any timingWake;
    std::deque<TimingRecord> timingQueue;
};

inline constexpr std::size_t kTimingQueueLimit = 128;

} // namespace Zeph::Presenter
