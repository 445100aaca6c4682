#pragma once
// The pacing record shared by the presenter, the vblank thread and the display timing. Only the
// members the frame queue, the latency markers and the vblank correction use are here so far.
#include <atomic>
#include <mutex>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Zeph::Presenter {

struct Pacer {
    VkDevice device = VK_NULL_HANDLE;
    // 59.94 Hz scaled by the configured frame rate over 60.
    s64 vblankPeriodNs = 0;
    PFN_vkSetLatencySleepModeNV vkSetLatencySleepModeNV = nullptr;
    PFN_vkSetLatencyMarkerNV vkSetLatencyMarkerNV = nullptr;
    std::atomic<bool> reflexActive{false};
    // Taken (exchanged with 0) by the GPU submission for its simulation-end marker.
    std::atomic<u64> markedPresentId{0};
    // Added to by the display timing, taken (exchanged with 0) by the vblank thread.
    std::atomic<s64> vblankCorrectionNs{0};
    // The display's refresh interval, 0 when the display reports none; the main loop updates it.
    std::atomic<s64> displayRefreshNs{0};
    // Guards swapchain, acquire, present and the latency calls.
    std::mutex pacingMutex;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
};

} // namespace Zeph::Presenter
