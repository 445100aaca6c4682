#pragma once
// The Vulkan entry points the presenter calls for swapchains, presents and frame submission, in
// one table so that tests can stand in for a driver (refusals, lost exclusive mode, failed
// command buffers). Entry points the device does not offer stay null and their callers skip them.
#include "gpu/vulkan/vulkan_compat.h"

namespace Zeph::Presenter {

// Exclusive full screen exists only on another platform's drivers; its two calls share a shape.
using PFN_ExclusiveModeCall = VkResult(VKAPI_PTR*)(VkDevice device, VkSwapchainKHR swapchain);

struct PresentApi {
    PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR getSurfaceCapabilities = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceFormatsKHR getSurfaceFormats = nullptr;
    PFN_vkGetPhysicalDeviceSurfacePresentModesKHR getPresentModes = nullptr;
    PFN_vkCreateSwapchainKHR createSwapchain = nullptr;
    PFN_vkDestroySwapchainKHR destroySwapchain = nullptr;
    PFN_vkGetSwapchainImagesKHR getSwapchainImages = nullptr;
    PFN_vkAcquireNextImageKHR acquireNextImage = nullptr;
    PFN_vkQueuePresentKHR queuePresent = nullptr;
    PFN_vkWaitForPresentKHR waitForPresent = nullptr;
    PFN_ExclusiveModeCall acquireExclusive = nullptr;
    PFN_ExclusiveModeCall releaseExclusive = nullptr;
    PFN_vkSetLatencySleepModeNV setLatencySleepMode = nullptr;
    PFN_vkLatencySleepNV latencySleep = nullptr;
    PFN_vkSetLatencyMarkerNV setLatencyMarker = nullptr;
    PFN_vkResetFences resetFences = nullptr;
    PFN_vkResetCommandBuffer resetCommandBuffer = nullptr;
    PFN_vkBeginCommandBuffer beginCommandBuffer = nullptr;
    PFN_vkEndCommandBuffer endCommandBuffer = nullptr;
    PFN_vkQueueSubmit queueSubmit = nullptr;
};

// The table filled from the loader for `device`. Present wait and the low-latency calls are
// looked up only when the device was made with their extensions; exclusive full screen is never
// offered on this platform, so its rows stay null.
PresentApi LoadPresentApi(VkInstance instance, VkDevice device, bool presentWait, bool lowLatency = false);

} // namespace Zeph::Presenter
