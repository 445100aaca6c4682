/*
 * Creates, replaces and tears down the swapchain, and records and submits the command buffers of
 * the frame slots. CreateSwapchain queries the surface, idles the queues, detaches the pacer,
 * drops the old views, and then tries creation with fallbacks before it builds the per-image
 * objects and hands the new swapchain to the pacer. The work runs on the one State from Get();
 * queue access is guarded by the context's queueMutex and the pacer's fields by its pacingMutex. A
 * false return means that there is nothing to present to or that the frame is dropped, while
 * harder failures are thrown. For a frame, BeginSlot comes before recording and EndAndSubmitSlot
 * after it.
 */
#include <SDL.h>
#include <SDL_vulkan.h>
#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <stdexcept>

#include "app/presenter/filters.h"
#include "app/presenter/frame_queue.h"
#include "app/presenter/overlay_renderer.h"
#include "app/presenter/pacer.h"
#include "app/presenter/presenter.h"
#include "app/presenter/shaders.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Zeph::Presenter {

namespace {

using Gpu::CheckVk;

constexpr u32 kLoggedSwapchains = 200;

// Under the pacer's pacingMutex.
void ResetPacingLocked(Pacer& pacer, VkSwapchainKHR swapchain) {
    pacer.reflexActive = false;
    pacer.markedPresentId = 0;
    pacer.swapchain = swapchain;
    // Goes up on each reset, also when the swapchain is set to null, so one successful recreation
    // raises it twice. A value remembered from before the change therefore no longer matches.
    ++pacer.swapchainGeneration;
    pacer.predictedVblank = 0;
    pacer.presentTarget = 0;
    pacer.gpuDelayCount = 0;
    pacer.gpuDelayIndex = 0;
    pacer.pacingMarginNs = 0;
    pacer.lastEnqueueTime = 0;
    pacer.cadenceMisses = 0;
    pacer.pacingDisabled = false;
    pacer.timingLocked.exchange(false);
    pacer.vblankCorrectionNs.exchange(0);
}

void ResetPacing(Pacer& pacer, VkSwapchainKHR swapchain) {
    std::scoped_lock lock{pacer.pacingMutex};
    ResetPacingLocked(pacer, swapchain);
}

// The new swapchain goes to the pacer with the low-latency mode switched on for it, in one hold
// of the lock, so the game's latency sleep sees the swapchain only with its mode decided.
void InstallSwapchain(Pacer& pacer, VkSwapchainKHR swapchain) {
    bool tried = false;
    bool on = false;
    {
        std::scoped_lock lock{pacer.pacingMutex};
        ResetPacingLocked(pacer, swapchain);
        // A null semaphore means that the low-latency path was not set up. The reset above has
        // already left reflexActive false, which is then the final answer.
        if (pacer.latencySemaphore != VK_NULL_HANDLE) {
            // Low latency and boost are both on; the last 0 is the minimum frame interval, so no
            // frame-rate limit is imposed.
            const VkLatencySleepModeInfoNV mode{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_TRUE, VK_TRUE,
                                                0};
            tried = true;
            on = pacer.vkSetLatencySleepModeNV(pacer.device, swapchain, &mode) == VK_SUCCESS;
            pacer.reflexActive = on;
        }
    }
    // The log line is written after the lock is released, so threads waiting for pacingMutex are
    // not held up by it. A refusal is not an error: pacing goes on without the mode.
    if (tried) {
        Common::Log::WriteLine(on ? "NVIDIA Reflex enabled"
                                  : "NVIDIA Reflex unavailable on swapchain; using normal presentation pacing");
    }
}

// The GPU must be done with these objects, so CreateSwapchain calls this only after IdleQueues.
// Clearing both lists means that a creation that fails later leaves no stale handles for the next
// attempt to destroy again.
void DestroyViews(State& state) {
    for (VkImageView view : state.swapchainViews) {
        vkDestroyImageView(state.device, view, nullptr);
    }
    for (VkSemaphore semaphore : state.renderDoneSemaphores) {
        vkDestroySemaphore(state.device, semaphore, nullptr);
    }
    state.swapchainViews.clear();
    state.renderDoneSemaphores.clear();
}

// A destroyed swapchain is forgotten at once, so nothing acquires from it or names it as the
// old swapchain of the next creation.
void DestroySwapchain(State& state) {
    if (state.swapchain != VK_NULL_HANDLE) {
        state.api.destroySwapchain(state.device, state.swapchain, nullptr);
    }
    state.swapchain = VK_NULL_HANDLE;
    // The images belong to the swapchain and went with it, so they are only dropped from the list,
    // not destroyed.
    state.swapchainImages.clear();
}

void IdleQueues(State& state) {
    VkResult result;
    {
        // Vulkan requires that a queue is used by one thread at a time, and submissions take this
        // same mutex. The lock ends with the wait, so the renderer's callback below runs without
        // it.
        std::scoped_lock lock{state.context->queueMutex};
        result = vkQueueWaitIdle(state.queue);
    }
    CheckVk(result, "Idle queue before recreating the swapchain");
    if (state.idleRendererQueues != nullptr) {
        CheckVk(state.idleRendererQueues(), "Idle renderer queues before recreating the swapchain");
    }
}

// Expects idle queues and an SDR format already stored in surfaceFormat, because the new pipelines
// are made for that format. hdrActive is cleared first since it selects the fragment text.
void SwitchToSdr(State& state) {
    state.hdrActive = false;
    if (state.presentationPipeline != VK_NULL_HANDLE) {
        vkDestroyPipeline(state.device, state.presentationPipeline, nullptr);
    }
    if (state.splashProbePipeline != VK_NULL_HANDLE) {
        vkDestroyPipeline(state.device, state.splashProbePipeline, nullptr);
    }
    // Cleared before the rebuild, so a throw from it leaves null handles behind and not destroyed
    // ones.
    state.presentationPipeline = VK_NULL_HANDLE;
    state.splashProbePipeline = VK_NULL_HANDLE;
    BuildPresentationPipelines(state);
    Overlay::OnSwapchainRecreated(state.surfaceFormat.format);
    Common::Log::WriteLine("Presentation: HDR10 unavailable, switched to SDR");
}

void LogCommandFailure(State& state, const char* call, VkResult result) {
    // One flag covers all the commands: once any of them has failed, later failures of the others
    // are silent too.
    if (!state.commandFailureLogged) {
        state.commandFailureLogged = true;
        Common::Log::WriteLine(fmt::format("Presentation: {} failed ({}); the frame is dropped", call,
                                           static_cast<int>(result)));
    }
}

} // namespace

// The surface queries take a physical device, so they are looked up through the instance; the rest
// are device functions.
PresentApi LoadPresentApi(VkInstance instance, VkDevice device, bool presentWait, bool lowLatency) {
    const auto device_fn = [device](const char* name) { return vkGetDeviceProcAddr(device, name); };
    const auto instance_fn = [instance](const char* name) { return vkGetInstanceProcAddr(instance, name); };
    PresentApi api;
    api.getSurfaceCapabilities = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
        instance_fn("vkGetPhysicalDeviceSurfaceCapabilitiesKHR"));
    api.getSurfaceFormats =
        reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>(instance_fn("vkGetPhysicalDeviceSurfaceFormatsKHR"));
    api.getPresentModes = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR>(
        instance_fn("vkGetPhysicalDeviceSurfacePresentModesKHR"));
    api.createSwapchain = reinterpret_cast<PFN_vkCreateSwapchainKHR>(device_fn("vkCreateSwapchainKHR"));
    api.destroySwapchain = reinterpret_cast<PFN_vkDestroySwapchainKHR>(device_fn("vkDestroySwapchainKHR"));
    api.getSwapchainImages = reinterpret_cast<PFN_vkGetSwapchainImagesKHR>(device_fn("vkGetSwapchainImagesKHR"));
    api.acquireNextImage = reinterpret_cast<PFN_vkAcquireNextImageKHR>(device_fn("vkAcquireNextImageKHR"));
    api.queuePresent = reinterpret_cast<PFN_vkQueuePresentKHR>(device_fn("vkQueuePresentKHR"));
    // Without the matching flag these pointers are not looked up and keep the default of
    // PresentApi, so callers have to know whether the feature is on.
    if (presentWait) {
        api.waitForPresent = reinterpret_cast<PFN_vkWaitForPresentKHR>(device_fn("vkWaitForPresentKHR"));
    }
    if (lowLatency) {
        api.setLatencySleepMode = reinterpret_cast<PFN_vkSetLatencySleepModeNV>(device_fn("vkSetLatencySleepModeNV"));
        api.latencySleep = reinterpret_cast<PFN_vkLatencySleepNV>(device_fn("vkLatencySleepNV"));
        api.setLatencyMarker = reinterpret_cast<PFN_vkSetLatencyMarkerNV>(device_fn("vkSetLatencyMarkerNV"));
    }
    api.resetFences = reinterpret_cast<PFN_vkResetFences>(device_fn("vkResetFences"));
    api.resetCommandBuffer = reinterpret_cast<PFN_vkResetCommandBuffer>(device_fn("vkResetCommandBuffer"));
    api.beginCommandBuffer = reinterpret_cast<PFN_vkBeginCommandBuffer>(device_fn("vkBeginCommandBuffer"));
    api.endCommandBuffer = reinterpret_cast<PFN_vkEndCommandBuffer>(device_fn("vkEndCommandBuffer"));
    api.queueSubmit = reinterpret_cast<PFN_vkQueueSubmit>(device_fn("vkQueueSubmit"));
    return api;
}

// A lost surface gets its own exception type, so a caller can tell it from other failures; a new
// swapchain alone cannot cure it.
void CheckSurface(VkResult result, const char* operation) {
    if (result == VK_ERROR_SURFACE_LOST_KHR) {
        throw SurfaceLost(Gpu::FormatVkFailure(operation, result));
    }
    CheckVk(result, operation);
}

u32 SwapchainImageCount(u32 surfaceMin, u32 surfaceMax) {
    const u32 wanted = std::max(surfaceMin, 3u);
    // A maximum of 0 means that the surface sets no limit. Minimum 2 without a limit gives 3,
    // minimum 2 with maximum 2 gives 2, and minimum 4 with maximum 8 gives 4.
    return surfaceMax != 0 ? std::min(wanted, surfaceMax) : wanted;
}

// Results without a wording of their own are shown as numbers: step "present" with
// VK_ERROR_DEVICE_LOST gives "present -4".
std::string FormatSwapchainReason(std::string_view step, VkResult result) {
    switch (result) {
    case VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT:
        return fmt::format("{} lost exclusive full screen", step);
    case VK_ERROR_OUT_OF_DATE_KHR:
        return fmt::format("{} out of date", step);
    case VK_SUBOPTIMAL_KHR:
        return fmt::format("{} suboptimal", step);
    default:
        return fmt::format("{} {}", step, static_cast<int>(result));
    }
}

void LogSwapchain(std::string_view text) {
    const State& state = Get();
    // Attempts 1 to 200 are logged, and from 201 on both the line and its surface query are
    // skipped. This keeps a window that forces endless recreation from filling the log.
    if (state.swapchainCount > kLoggedSwapchains) {
        return;
    }
    int w = 0;
    int h = 0;
    SDL_Vulkan_GetDrawableSize(state.window, &w, &h);
    VkSurfaceCapabilitiesKHR caps{};
    // Queried afresh, so the logged surface size is that of this moment and may differ from the
    // extent the swapchain was created with.
    state.api.getSurfaceCapabilities(state.context->physicalDevice, state.context->surface, &caps);
    Common::Log::WriteLine(fmt::format("Presentation: swapchain #{} ({}): window {}x{}, surface {}x{}, flags {:#x}: {}",
                                       state.swapchainCount, state.reasonForLog, w, h, caps.currentExtent.width,
                                       caps.currentExtent.height, SDL_GetWindowFlags(state.window), text));
}

// Returns false when no swapchain could be made for now. If the surface has no area, the old
// swapchain and its views stay; if it went out of date during creation, they are already gone and
// the state holds a null swapchain. Other failures are thrown.
bool CreateSwapchain(std::string_view reason) {
    State& state = Get();
    const Gpu::VulkanContext& context = *state.context;
    // Copied because LogSwapchain reads it later from the state, while the argument is only a
    // view.
    state.reasonForLog = std::string(reason);
    VkSurfaceCapabilitiesKHR caps{};
    CheckSurface(state.api.getSurfaceCapabilities(context.physicalDevice, context.surface, &caps), "Query surface");
    int w = 0;
    int h = 0;
    SDL_Vulkan_GetDrawableSize(state.window, &w, &h);
    VkExtent2D extent = caps.currentExtent;
    // This special width means that the surface takes its size from the swapchain, so the window's
    // drawable size is used within the surface's limits. Negative sizes are raised to 0 before the
    // cast; -1 would otherwise turn into 4294967295 and be clamped to the maximum.
    if (extent.width == 0xFFFFFFFFu) {
        extent.width = std::clamp(static_cast<u32>(std::max(w, 0)), caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height =
            std::clamp(static_cast<u32>(std::max(h, 0)), caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // Counted before the area test, so skipped attempts also get a number and use up the log
    // limit.
    ++state.swapchainCount;
    if (extent.width == 0 || extent.height == 0) {
        LogSwapchain("skipped, no area");
        return false;
    }
    // A local copy: the state keeps the old format until a swapchain with the new one really
    // exists.
    VkSurfaceFormatKHR format = state.surfaceFormat;
    // The surface may have stopped offering the HDR format, or the output may have been switched
    // off, so both are checked on every recreation. The check goes one way: a state already in SDR
    // is not raised to HDR here.
    if (state.hdrActive) {
        const std::vector<VkSurfaceFormatKHR> formats = QuerySurfaceFormats();
        const bool listed = std::any_of(formats.begin(), formats.end(), [&](const VkSurfaceFormatKHR& f) {
            return f.format == format.format && f.colorSpace == format.colorSpace;
        });
        if (!state.hdrOutputOn || !listed) {
            format = ChooseSdrFormat(formats);
        }
    }
    // The order matters. The GPU has to finish before views and semaphores are destroyed, and the
    // pacer has to forget the old swapchain before the creation below retires it.
    IdleQueues(state);
    ResetPacing(*state.pacer, VK_NULL_HANDLE);
    DestroyViews(state);
    // Has to come while state.swapchain still names the old swapchain. The release function is
    // optional, hence the null test.
    if (state.exclusiveAcquired) {
        state.exclusiveAcquired = false;
        if (state.api.releaseExclusive != nullptr) {
            state.api.releaseExclusive(state.device, state.swapchain);
        }
    }
    // The exclusive-mode chain needs a window handle of another platform; here only the mode
    // decision is kept, and the driver sees no exclusive-mode chain.
    state.captureAllowed = Common::DebugLevel() > 0 && (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);

    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = context.surface;
    info.minImageCount = SwapchainImageCount(caps.minImageCount, caps.maxImageCount);
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (state.captureAllowed ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
    // A picture shown as it is reaches the image by a copy or a blit.
    VkFormatProperties transferTarget{};
    vkGetPhysicalDeviceFormatProperties(context.physicalDevice, format.format, &transferTarget);
    // Both the surface and the format have to allow writes by transfer. A blit needs one more
    // format feature, so swapchainBlit implies swapchainCopy, but a format may permit copies
    // alone.
    state.swapchainCopy = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0 &&
                          (transferTarget.optimalTilingFeatures & VK_FORMAT_FEATURE_TRANSFER_DST_BIT) != 0;
    state.swapchainBlit =
        state.swapchainCopy && (transferTarget.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT) != 0;
    if (state.swapchainCopy) {
        info.imageUsage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    }
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = state.presentMode;
    info.clipped = VK_TRUE;
    // The low-latency mode can be switched on only for a swapchain made with latency mode enabled.
    VkSwapchainLatencyCreateInfoNV latency{VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV, nullptr, VK_TRUE};
    // The structure lives outside the loop below, so the chained pointer stays valid through all
    // retries.
    if (state.reflexRequested && context.lowLatency2) {
        info.pNext = &latency;
    }
    VkSwapchainKHR created = VK_NULL_HANDLE;
    // Each pass refills the format and the old swapchain, as a failed pass changes them. If
    // exclusive mode and HDR10 are both in play, a first -3 gives up exclusive mode and keeps
    // HDR10, and a second -3 then gives up HDR10.
    for (;;) {
        info.imageFormat = format.format;
        info.imageColorSpace = format.colorSpace;
        info.oldSwapchain = state.swapchain;
        const VkResult result = state.api.createSwapchain(state.device, &info, nullptr, &created);
        // Vulkan's error codes are negative, so a success with extra information is accepted as
        // well.
        if (result >= 0) {
            break;
        }
        // The old swapchain is retired by the attempt even when it fails, so it cannot be offered
        // again. Destroying it also clears the handle, and the next pass names no old swapchain.
        DestroySwapchain(state);
        if (result == VK_ERROR_INITIALIZATION_FAILED && state.exclusiveUsable) {
            Common::Log::WriteLine(
                "Presentation: exclusive swapchain creation refused (-3), retrying with composed presentation");
            // With the flag cleared, this branch cannot be taken a second time, so the retry
            // happens once.
            state.exclusiveLost = false;
            state.exclusiveUsable = false;
            continue;
        }
        if (format.colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT &&
            (result == VK_ERROR_INITIALIZATION_FAILED || result == VK_ERROR_FORMAT_NOT_SUPPORTED)) {
            format = ChooseSdrFormat(QuerySurfaceFormats());
            continue;
        }
        // The surface changed in the middle of creation. That is no hard failure: a later call can
        // query the new size and try again.
        if (result == VK_ERROR_OUT_OF_DATE_KHR) {
            LogSwapchain("out of date during creation");
            return false;
        }
        LogSwapchain(fmt::format("failed ({})", static_cast<int>(result)));
        // Only errors get here, so the loop is left by an exception: SurfaceLost for a lost
        // surface, the general one otherwise.
        CheckSurface(result, "Create swapchain");
    }
    // On success the old swapchain is destroyed only now, since the creation took it as its
    // predecessor. This must come before the assignment below, which would lose its handle.
    DestroySwapchain(state);
    state.swapchain = created;
    state.swapchainExtent = extent;
    state.lastGoodExtent = extent;
    state.surfaceFormat = format;
    // Catches both ways out of HDR10: the format chosen before creation and the fallback inside
    // the loop. surfaceFormat is stored by then, as the pipeline rebuild needs.
    if (state.hdrActive && format.colorSpace != VK_COLOR_SPACE_HDR10_ST2084_EXT) {
        SwitchToSdr(state);
    }
    u32 count = 0;
    CheckVk(state.api.getSwapchainImages(state.device, created, &count, nullptr), "Query swapchain images");
    state.swapchainImages.resize(count);
    CheckVk(state.api.getSwapchainImages(state.device, created, &count, state.swapchainImages.data()),
            "Query swapchain images");
    // The second query may report fewer images than the first, so the list is cut to what was
    // really filled.
    state.swapchainImages.resize(count);
    // View and semaphore n belong to image n. The semaphores are per image and not per frame slot,
    // because a present may hold on to its semaphore until that image is acquired again. Each
    // handle is stored as soon as it is made, so a throw midway leaves everything reachable for
    // DestroyViews.
    for (VkImage image : state.swapchainImages) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView made = VK_NULL_HANDLE;
        CheckVk(vkCreateImageView(state.device, &view, nullptr, &made), "Create swapchain view");
        state.swapchainViews.push_back(made);
        VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkSemaphore done = VK_NULL_HANDLE;
        CheckVk(vkCreateSemaphore(state.device, &semaphore, nullptr, &done), "Create semaphore");
        state.renderDoneSemaphores.push_back(done);
    }
    // Present ids start over with each swapchain; the pacer's markedPresentId is reset with it in
    // the next step.
    state.lastPresentId = 0;
    // Comes after the images, views and semaphores are ready, so the pacer never sees a half-built
    // swapchain.
    InstallSwapchain(*state.pacer, created);
    LogSwapchain(fmt::format("{}x{}, format {} space {}, mode {}, {} images", extent.width, extent.height,
                             static_cast<int>(format.format), static_cast<int>(format.colorSpace),
                             static_cast<int>(state.presentMode), state.swapchainImages.size()));
    return true;
}

// The slot's fence must have been waited for, because a command buffer the GPU is still running
// may not be reset. On failure the fence is untouched, so the slot can be tried again with the
// next frame.
bool BeginSlot(FrameSlot& slot) {
    State& state = Get();
    VkResult result = state.api.resetCommandBuffer(slot.commandBuffer, 0);
    if (result != VK_SUCCESS) {
        LogCommandFailure(state, "vkResetCommandBuffer", result);
        return false;
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    result = state.api.beginCommandBuffer(slot.commandBuffer, &begin);
    if (result != VK_SUCCESS) {
        LogCommandFailure(state, "vkBeginCommandBuffer", result);
        return false;
    }
    return true;
}

// Either semaphore may be null; its count is then 0 and Vulkan ignores the pointer. A false return
// means that nothing was submitted, so the signal semaphore will not be signalled and must not be
// waited on.
bool EndAndSubmitSlot(FrameSlot& slot, VkSemaphore wait, VkSemaphore signal) {
    State& state = Get();
    VkResult result = state.api.endCommandBuffer(slot.commandBuffer);
    if (result != VK_SUCCESS) {
        LogCommandFailure(state, "vkEndCommandBuffer", result);
        return false;
    }
    // The fence is reset only right before the submission, so a frame that fails earlier leaves
    // it signalled and the slot's next wait returns.
    result = state.api.resetFences(state.device, 1, &slot.fence);
    if (result != VK_SUCCESS) {
        LogCommandFailure(state, "vkResetFences", result);
        return false;
    }
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = wait != VK_NULL_HANDLE ? 1 : 0;
    submit.pWaitSemaphores = &wait;
    submit.pWaitDstStageMask = &stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.commandBuffer;
    submit.signalSemaphoreCount = signal != VK_NULL_HANDLE ? 1 : 0;
    submit.pSignalSemaphores = &signal;
    {
        // Held for the submission alone; failure handling below does not need the queue.
        std::scoped_lock lock{state.context->queueMutex};
        result = state.api.queueSubmit(state.queue, 1, &submit, slot.fence);
    }
    if (result != VK_SUCCESS) {
        LogCommandFailure(state, "vkQueueSubmit", result);
        // Nothing will signal the reset fence; a fresh signalled one keeps the slot usable.
        vkDestroyFence(state.device, slot.fence, nullptr);
        // Cleared before the new fence is made, so a failed creation does not leave the destroyed
        // handle in the slot.
        slot.fence = VK_NULL_HANDLE;
        VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        CheckVk(vkCreateFence(state.device, &fence, nullptr, &slot.fence), "Create fence");
        return false;
    }
    return true;
}

// Undoes everything in dependency order: threads first, then the GPU's work, then the Vulkan
// objects, the pacer's handles and at last the state itself.
void TeardownForTest() {
    StopPresentationThread();
    State& stopping = Get();
    // The thread has to be gone before the objects below are destroyed; asking it to stop first
    // keeps the join from waiting on a thread that was never told to end.
    if (stopping.timingThread.joinable()) {
        stopping.timingThread.request_stop();
        stopping.timingThread.join();
    }
    Shutdown();
    State& state = Get();
    // Without a device no Vulkan object was made, and only the pacer and the state are left to
    // reset.
    if (state.device != VK_NULL_HANDLE) {
        {
            std::scoped_lock lock{state.context->queueMutex};
            vkQueueWaitIdle(state.queue);
        }
        const VkDevice device = state.device;
        ShutdownOverlayRenderer();
        // The views were made from the swapchain's images, so they go before the swapchain.
        DestroyViews(state);
        DestroySwapchain(state);
        DestroyFilterImage(state.offscreenImage);
        DestroyMappedBuffer(device, state.captureBuffer);
        // Vulkan's destroy functions ignore null handles, so slots that were only partly set up
        // need no tests here.
        for (FrameSlot& slot : state.slots) {
            vkDestroyImageView(device, slot.displayView, nullptr);
            vkDestroyImageView(device, slot.displaySrgbView, nullptr);
            ReleaseFilterResources(slot);
            vkDestroyFence(device, slot.fence, nullptr);
            vkDestroySemaphore(device, slot.acquireSemaphore, nullptr);
        }
        // Destroying the pool also frees the command buffers allocated from it, so they are not
        // released one by one.
        vkDestroyCommandPool(device, state.commandPool, nullptr);
        vkDestroyFence(device, state.fifoImageFence, nullptr);
        DestroyFilterPipelines(state);
        vkDestroyPipeline(device, state.presentationPipeline, nullptr);
        vkDestroyPipeline(device, state.splashProbePipeline, nullptr);
        vkDestroyQueryPool(device, state.splashQueryPool, nullptr);
        vkDestroyPipelineLayout(device, state.presentationPipelineLayout, nullptr);
        vkDestroyDescriptorSetLayout(device, state.presentationSetLayout, nullptr);
        vkDestroySampler(device, state.presentationSampler, nullptr);
    }
    if (state.pacer != nullptr) {
        Pacer& pacer = *state.pacer;
        // Takes and releases pacingMutex itself, so it has to run before the lock below; calling
        // it with the mutex held would lock it twice.
        ResetPacing(pacer, VK_NULL_HANDLE);
        // Takes both mutexes in one step, which avoids a deadlock with a thread that locks them in
        // another order. Holding them keeps users of either lock away while the semaphore is
        // destroyed.
        std::scoped_lock lock{pacer.sleepMutex, pacer.pacingMutex};
        if (pacer.latencySemaphore != VK_NULL_HANDLE && state.device != VK_NULL_HANDLE) {
            vkDestroySemaphore(state.device, pacer.latencySemaphore, nullptr);
        }
        // Cleared even without a device. InstallSwapchain takes the null semaphore as low latency
        // being unavailable.
        pacer.latencySemaphore = VK_NULL_HANDLE;
        pacer.vkLatencySleepNV = nullptr;
    }
    // Rebuilt in place, so the address stays the same and Get() can serve a fresh state to the
    // next test. It has to be last, because the steps above read the device and the pacer from it.
    state.~State();
    new (&state) State();
}

} // namespace Zeph::Presenter
