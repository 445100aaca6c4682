/*
 * Puts one frame on the window: Draw waits for one of two frame slots, acquires a swapchain image,
 * records the picture, the overlay and a requested screen capture, then submits, paces and
 * presents. The other functions supply it with views, memory, barriers and clean-up. When no
 * swapchain image can be had but a capture is wanted, the same recording goes to an offscreen
 * image that is read back and not presented. pacingMutex guards acquire and present against the
 * display timing thread, and it is taken before queueMutex where both are held. The frame's
 * completion normally runs right after submission, with a guard covering the early exits.
 */
#include <SDL.h>
#include <fmt/format.h>
#include <atomic>
#include <immintrin.h>
#include <mutex>
#include <stdexcept>

#include "app/presenter/draw_maths.h"
#include "app/presenter/frame_queue.h"
#include "app/presenter/pacer.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "diagnostics/frame_recorder.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/clock.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/common/startup_timeline.h"
#include "orbis/common/util.h"
#include "orbis/internals/videoout/video_out.h"
#include "ui/overlay.h"
#include "orbis/common/splash_board.h"

namespace Zeph::Presenter {

namespace {

using Gpu::CheckVk;

// Limits the redraws requested after swapchain rebuilds. The count returns to 0 only when a
// present succeeds outright, so a surface that keeps failing cannot cause an endless loop of
// rebuilding and redrawing.
constexpr u32 kRedrawRetries = 4;

// Runs the frame's completion when Draw leaves, however it leaves.
struct CompletionGuard {
    // A reference, so a completion that CatchUp swaps in is the one run here. Draw also calls
    // RunCompletion itself after submission, so that function has to cope with a second call on
    // the same object.
    Completion& completion;
    ~CompletionGuard() { RunCompletion(completion); }
};

// False when no buffer can be made; the capture is then answered as impossible.
bool EnsureCaptureBuffer(State& state, VkDeviceSize size) {
    // The buffer is kept between captures and replaced only by a larger one. Draw waits for the
    // slot's fence before it answers a capture, so an answered capture no longer uses the buffer
    // when it is replaced.
    MappedBuffer& c = state.captureBuffer;
    if (c.mapped != nullptr && c.capacity >= size) {
        return true;
    }
    return MakeMappedBuffer(state, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, c);
}

// Answers the request with a zero size and null pixels, so the hook still gets a reply when no
// picture can be delivered.
void CaptureImpossible() {
    PresentationHooks& hooks = Hooks();
    if (hooks.captureScreen) {
        hooks.captureScreen(0, 0, VK_FORMAT_UNDEFINED, 0, nullptr, nullptr);
    }
}

// Call it only after the slot's fence has been waited for, as the copy fills the buffer on the
// GPU. Rows are tightly packed: 1920 pixels of 4 bytes take 7,680 bytes with no padding. The HDR
// data is passed only while HDR is active.
void AnswerCapture(State& state, u32 bpp) {
    PresentationHooks& hooks = Hooks();
    if (hooks.captureScreen) {
        hooks.captureScreen(state.swapchainExtent.width, state.swapchainExtent.height, state.surfaceFormat.format, bpp,
                            state.captureBuffer.mapped, state.hdrActive ? &state.hdrOutput : nullptr);
    }
}

// Waits without a time limit. Once it returns, the GPU has finished the slot's last submission,
// which is what lets Draw reuse or destroy the objects that belong to the slot.
void WaitSlot(State& state, FrameSlot& slot, const char* operation) {
    CheckVk(vkWaitForFences(state.device, 1, &slot.fence, VK_TRUE, UINT64_MAX), operation);
}


void EnsureDisplayViews(State& state, FrameSlot& slot, VkImage image, VkFormat imageFormat, bool srgb) {
    const DisplayViewFormats formats = ViewFormatsFor(imageFormat, srgb);
    if (slot.displayView != VK_NULL_HANDLE && slot.viewImage == image && slot.viewFormat == formats.view) {
        return;
    }
    // The old views may be destroyed here because Draw has already waited for this slot's fence.
    // Vulkan ignores null handles, so a slot's first use needs no special case.
    vkDestroyImageView(state.device, slot.displayView, nullptr);
    vkDestroyImageView(state.device, slot.displaySrgbView, nullptr);
    // Cleared before anything is created, so a failed creation leaves null handles instead of
    // destroyed ones that the next call would destroy again.
    slot.displayView = VK_NULL_HANDLE;
    slot.displaySrgbView = VK_NULL_HANDLE;
    slot.viewImage = VK_NULL_HANDLE;
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = formats.view;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    CheckVk(vkCreateImageView(state.device, &view, nullptr, &slot.displayView), "Create display buffer view");
    slot.viewImage = image;
    slot.viewFormat = formats.view;
    constexpr s32 kCmaa2 = 1;
    if (state.antiAliasing == kCmaa2 && formats.srgbView != VK_FORMAT_UNDEFINED) {
        // An sRGB format allows no storage; the CMAA2 pass only samples through this view.
        VkImageViewUsageCreateInfo usage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
        usage.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        view.pNext = &usage;
        view.format = formats.srgbView;
        CheckVk(vkCreateImageView(state.device, &view, nullptr, &slot.displaySrgbView),
                "Create display buffer sRGB view");
    }
}

// A frame that fails between acquire and submit leaves an acquired image and a pending acquire
// semaphore behind; an empty submission takes the semaphore's signal and a new swapchain gives
// the image back.
void AbandonAcquiredImage(State& state, FrameSlot& slot) {
    // The submission carries no command buffer; its whole effect is to wait on the semaphore,
    // which must not be given to another acquire while its signal is still pending.
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &slot.acquireSemaphore;
    submit.pWaitDstStageMask = &stage;
    {
        std::scoped_lock lock{state.context->queueMutex};
        state.api.queueSubmit(state.queue, 1, &submit, VK_NULL_HANDLE);
    }
    CreateSwapchain("frame failed");
}

// Under the presentation mutex: a display slower than the game shows only the newest queued
// frame, and the flips of the frames it skips complete now.
void CatchUp(u64& address, bool& srgb, u64& presentId, bool& paced, s64& enqueueTime, Completion& completion) {
    FrontState& front = Front();
    std::vector<Completion> done;
    {
        std::scoped_lock lock{front.presentationMutex};
        if (!front.frameQueue.empty()) {
            // The frame being drawn is given up too, not only the queued ones. If X is being drawn
            // and A, B and C are queued, the completions of X, A and B are collected in that order
            // and C takes over all of the caller's values. With an empty queue nothing changes.
            done.push_back(std::move(completion));
            // A moved-from completion has an unspecified value, so it is set to empty explicitly.
            completion = nullptr;
            while (front.frameQueue.size() > 1) {
                done.push_back(std::move(front.frameQueue.front().completion));
                front.frameQueue.pop_front();
            }
            QueuedFrame& newest = front.frameQueue.front();
            address = newest.address;
            srgb = newest.srgb;
            paced = newest.paced;
            presentId = newest.presentId;
            enqueueTime = newest.enqueueTime;
            completion = std::move(newest.completion);
            front.lastFrame = {address, srgb, paced};
            front.frameQueue.pop_front();
        }
    }
    // Run after presentationMutex is released, so a completion may itself take that mutex without
    // a deadlock.
    for (Completion& c : done) {
        RunCompletion(c);
    }
}

void PushTimingRecord(Pacer& pacer, u64 presentId, s64 enqueueTime, s64 gpuDone) {
    {
        // pacingMutex comes first and covers the read of swapchainGeneration. The timing thread
        // must therefore never wait for pacingMutex while it holds timingMutex; it takes its
        // record out and unlocks before it polls.
        std::scoped_lock pacing{pacer.pacingMutex};
        std::scoped_lock timing{pacer.timingMutex};
        // A full queue loses its oldest record, so presenting never waits for the timing thread
        // and the newest measurements are kept.
        if (pacer.timingQueue.size() >= kTimingQueueLimit) {
            pacer.timingQueue.pop_front();
        }
        pacer.timingQueue.push_back({pacer.swapchainGeneration, presentId, enqueueTime, gpuDone});
    }
    pacer.timingWake.notify_one();
}

} // namespace

// Covers the first mip level and layer of a colour image. With a null image the image part is left
// out and only the optional memory barrier is recorded, so the layouts and stages passed then have
// no effect.
void ImageBarrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess, VkPipelineStageFlags2 dstStage,
                  VkAccessFlags2 dstAccess, const VkMemoryBarrier2* memory) {
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = srcStage;
    barrier.srcAccessMask = srcAccess;
    barrier.dstStageMask = dstStage;
    barrier.dstAccessMask = dstAccess;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = memory != nullptr ? 1 : 0;
    dependency.pMemoryBarriers = memory;
    dependency.imageMemoryBarrierCount = image != VK_NULL_HANDLE ? 1 : 0;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cb, &dependency);
}

// Returns the first type that the resource allows and that has all the wanted properties; other
// properties it has do not matter. UINT32_MAX means there is none, and callers must check for it
// before allocating.
u32 FindMemoryType(VkPhysicalDevice gpu, u32 allowed, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(gpu, &memory);
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return UINT32_MAX;
}

// Also copes with a partly built buffer, since Vulkan ignores null handles. Only the unmapping
// needs a check. Clearing the struct at the end makes a second call harmless.
void DestroyMappedBuffer(VkDevice device, MappedBuffer& buffer) {
    if (buffer.mapped != nullptr) {
        vkUnmapMemory(device, buffer.memory);
    }
    vkDestroyBuffer(device, buffer.buffer, nullptr);
    vkFreeMemory(device, buffer.memory, nullptr);
    buffer = {};
}

// Replaces whatever the buffer held, so the GPU must have finished with the old contents. On
// failure the struct is left empty, and its null mapped pointer makes EnsureCaptureBuffer try
// again next time.
bool MakeMappedBuffer(State& state, VkDeviceSize size, VkBufferUsageFlags usage, MappedBuffer& buffer) {
    DestroyMappedBuffer(state.device, buffer);
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(state.device, &info, nullptr, &buffer.buffer) != VK_SUCCESS) {
        buffer = {};
        return false;
    }
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(state.device, buffer.buffer, &needs);
    const VkPhysicalDevice gpu = state.context->physicalDevice;
    constexpr VkMemoryPropertyFlags coherent =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Cached memory is preferred because the CPU reads the captured pixels back, and reading
    // uncached memory is slow. Plain coherent memory is the fallback.
    u32 type = FindMemoryType(gpu, needs.memoryTypeBits, coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    if (type == UINT32_MAX) {
        type = FindMemoryType(gpu, needs.memoryTypeBits, coherent);
    }
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    if (type == UINT32_MAX || vkAllocateMemory(state.device, &allocate, nullptr, &buffer.memory) != VK_SUCCESS ||
        vkBindBufferMemory(state.device, buffer.buffer, buffer.memory, 0) != VK_SUCCESS ||
        vkMapMemory(state.device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &buffer.mapped) != VK_SUCCESS) {
        // Reaching this point means nothing is mapped, so the pointer is cleared first to keep
        // DestroyMappedBuffer from unmapping memory that was never mapped.
        buffer.mapped = nullptr;
        DestroyMappedBuffer(state.device, buffer);
        return false;
    }
    // Records the requested size, not the possibly larger allocation, because the buffer object
    // itself is only that long.
    buffer.capacity = size;
    return true;
}

// Destroys the view before its image and the image before its memory. The caller must make sure
// that the GPU no longer uses them.
void DestroyFilterImage(FilterImage& image) {
    const VkDevice device = Get().device;
    vkDestroyImageView(device, image.view, nullptr);
    vkDestroyImage(device, image.image, nullptr);
    vkFreeMemory(device, image.memory, nullptr);
    image = {};
}

void EnsureFilterImage(FilterImage& image, u32 width, u32 height, VkFormat format, VkImageUsageFlags usage) {
    // Reuse depends on size and format. The usage is not compared, so a given FilterImage is to be
    // requested with the same usage each time.
    if (image.view != VK_NULL_HANDLE && image.width == width && image.height == height && image.format == format) {
        return;
    }
    DestroyFilterImage(image);
    State& state = Get();
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    CheckVk(vkCreateImage(state.device, &info, nullptr, &image.image), "Create presentation filter image");
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(state.device, image.image, &needs);
    const u32 type =
        FindMemoryType(state.context->physicalDevice, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type == UINT32_MAX) {
        throw std::runtime_error("No device-local memory type for presentation filter");
    }
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    CheckVk(vkAllocateMemory(state.device, &allocate, nullptr, &image.memory), "Allocate presentation filter image");
    CheckVk(vkBindImageMemory(state.device, image.image, image.memory, 0), "Bind presentation filter image");
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    CheckVk(vkCreateImageView(state.device, &view, nullptr, &image.view), "Create presentation filter image view");
    // Size and format are stored last. If a step above fails, the view is still null, so the next
    // call does not take the image for a usable one and first destroys what was made.
    image.width = width;
    image.height = height;
    image.format = format;
}

void Draw(s64 enqueueTime, u64 address, bool srgb, u64 presentId, bool paced, Completion completion) {
    CompletionGuard guard{completion};
    State& state = Get();
    PresentationHooks& hooks = Hooks();
    Pacer& pacer = *state.pacer;

    const u32 flags = WindowFlags();
    // Hooks are optional, so each is tested before it is called. A pending capture keeps Draw
    // going where it would otherwise return, for example with a minimised window.
    const bool capture = hooks.capturePending && hooks.capturePending();
    bool skip = true;
    if (!(flags & SDL_WINDOW_MINIMIZED)) {
        if (state.swapchain != VK_NULL_HANDLE) {
            // Starts from skip = true, which a minimised window keeps. An existing swapchain is
            // used as it is, unless it is an HDR one whose display output has been turned off;
            // then it is rebuilt first. A failed rebuild skips the frame.
            skip = state.hdrActive && !state.hdrOutputOn ? !CreateSwapchain("HDR display off") : false;
        } else {
            skip = !CreateSwapchain("none yet");
        }
    }
    skip = skip || state.exclusiveLost;
    if (skip && !capture) {
        return;
    }
    // Remembers the last size that was not empty, because a capture without a usable swapchain
    // still needs dimensions for its offscreen image.
    if (state.swapchainExtent.width != 0 && state.swapchainExtent.height != 0) {
        state.lastGoodExtent = state.swapchainExtent;
    }
    if (skip) {
        // No swapchain has had a size so far, so there is nothing to base a capture on.
        if (state.lastGoodExtent.width == 0) {
            CaptureImpossible();
            return;
        }
        state.swapchainExtent = state.lastGoodExtent;
    }

    FrameSlot& slot = state.slots[state.nextSlot];
    const u32 slotIndex = state.nextSlot;
    // Alternates between slots 0 and 1, so at most two frames are in flight and the CPU can record
    // one while the GPU works on the other.
    state.nextSlot ^= 1;
    const s64 t0 = Host::SteadyNanos();
    WaitSlot(state, slot, "Wait for presentation frame");
    // The probe's result belongs to the slot's previous frame and is read only after its fence, so
    // the query does not stall. A count other than 0 marks the time of the first content.
    if (slot.probePending) {
        u64 samples = 0;
        const VkResult r = vkGetQueryPoolResults(state.device, state.splashQueryPool, slotIndex, 1, sizeof(samples),
                                                 &samples, sizeof(samples), VK_QUERY_RESULT_64_BIT);
        if (r == VK_SUCCESS && samples != 0) {
            Splash::NoteFirstContent(Host::SteadyNanos());
        }
        CheckVk(r, "Query splash frame probe");
        slot.probePending = false;
    }

    const s64 period = pacer.vblankPeriodNs;
    // Waits for the image itself only when the display is more than 0.5 % slower than the vblank
    // period. For 16,666,667 ns the limit is 16,750,000: a 50 Hz display at 20,000,000 qualifies,
    // a 59.94 Hz one at about 16,683,350 does not.
    const bool fifoWait = enqueueTime != 0 && !paced && !skip && state.fifoImageFence != VK_NULL_HANDLE &&
                          pacer.displayRefreshNs.load() > period + period / 200;

    bool offscreen = skip;
    VkImage target = VK_NULL_HANDLE;
    VkImageView targetView = VK_NULL_HANDLE;
    u32 imageIndex = 0;
    if (!offscreen) {
        VkResult r;
        {
            // The timing thread polls the same swapchain under this mutex, and Vulkan does not
            // allow both calls to use it at once.
            std::scoped_lock lock{pacer.pacingMutex};
            r = state.api.acquireNextImage(state.device, state.swapchain, UINT64_MAX, slot.acquireSemaphore,
                                           fifoWait ? state.fifoImageFence : VK_NULL_HANDLE, &imageIndex);
        }
        if (r == VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT) {
            // The flag limits the log line to the first loss, and while it is set the skip test at
            // the top keeps later frames from being presented.
            if (state.exclusiveUsable && !state.exclusiveLost) {
                state.exclusiveLost = true;
                Common::Log::WriteLine("Presentation: exclusive full screen lost");
            }
            state.exclusiveAcquired = false;
        }
        if (r == VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT || r == VK_ERROR_OUT_OF_DATE_KHR) {
            const bool ok = CreateSwapchain(FormatSwapchainReason("acquire", r));
            if (!capture) {
                // The frame is lost with the old swapchain, so a redraw is requested to fill the
                // new one, within the limit on retries.
                if (ok && !state.exclusiveLost && state.redrawRetries < kRedrawRetries) {
                    ++state.redrawRetries;
                    RequestRedraw();
                }
                return;
            }
            // The capture goes on without the swapchain, at the last size that was not empty.
            state.swapchainExtent = state.lastGoodExtent;
            offscreen = true;
        } else {
            CheckSurface(r, "Acquire swapchain image");
            target = state.swapchainImages[imageIndex];
            targetView = state.swapchainViews[imageIndex];
            if (fifoWait) {
                // Reached only after a successful acquire; a failed one would never signal the
                // fence and this wait would not end. The fence is reset at once so that the next
                // acquire can use it.
                CheckVk(vkWaitForFences(state.device, 1, &state.fifoImageFence, VK_TRUE, UINT64_MAX),
                        "Wait for FIFO image");
                CheckVk(vkResetFences(state.device, 1, &state.fifoImageFence), "Reset FIFO image fence");
                // Done only now that the image is really free: frames queued during the wait are
                // taken into account, and the newest one available is shown.
                CatchUp(address, srgb, presentId, paced, enqueueTime, completion);
            }
        }
    }
    // Read only here, because a failed acquire above can change the extent.
    const u32 W = state.swapchainExtent.width;
    const u32 H = state.swapchainExtent.height;
    if (offscreen) {
        // One image is enough for both slots, because the offscreen path waits for its submission
        // before it returns.
        EnsureFilterImage(state.offscreenImage, W, H, state.surfaceFormat.format,
                          VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        target = state.offscreenImage.image;
        targetView = state.offscreenImage.view;
    }

    const s64 t1 = Host::SteadyNanos();
    // The acquired image and its semaphore have to be given back by hand on this path, as nothing
    // will present them. The guard runs the completion.
    if (!BeginSlot(slot)) {
        if (!offscreen) {
            AbandonAcquiredImage(state, slot);
        }
        if (capture) {
            CaptureImpossible();
        }
        return;
    }
    const VkCommandBuffer cb = slot.commandBuffer;

    PresentableTarget image;
    bool haveImage = false;
    if (hooks.targets != nullptr && address != 0) {
        std::vector<PresentableTarget> found;
        // Held from the lookup to MarkPresented, because the chosen index only has meaning for the
        // list as it was found. A negative index means that no target suits, and the window is
        // then drawn without a picture.
        auto lock = hooks.targets->Lock();
        hooks.targets->TargetsAt(address, found);
        const int chosen = ChooseTarget(found);
        if (chosen >= 0) {
            image = found[static_cast<std::size_t>(chosen)];
            haveImage = true;
            hooks.targets->MarkPresented(address, static_cast<std::size_t>(chosen));
        }
    }
    if (haveImage) {
        EnsureDisplayViews(state, slot, image.image, image.format, srgb);
    }

    const PresentationRect rect = haveImage ? FitImage(W, H, image.width, image.height) : WholeWindow(W, H);
    // The hook hears of the rectangle only when it changes, not on each frame.
    if (!(rect == state.presentationRect)) {
        state.presentationRect = rect;
        if (hooks.captureRect) {
            const u32 values[6] = {rect.swapWidth,          rect.swapHeight,   static_cast<u32>(rect.x),
                                   static_cast<u32>(rect.y), rect.width,        rect.height};
            hooks.captureRect(values);
        }
    }
    // The probe ends for good once FirstContentTime is set, so later frames do not pay for the
    // extra draw.
    const bool probe = state.splashProbePipeline != VK_NULL_HANDLE && haveImage && hooks.splashWantsProbe &&
                       hooks.splashWantsProbe() && Splash::FirstContentTime.load() == 0;
    if (probe) {
        // A query must be reset before it is used again, and Vulkan allows the reset only outside
        // rendering.
        vkCmdResetQueryPool(cb, state.splashQueryPool, slotIndex, 1);
    }

    const Scissor scissor = haveImage ? ScissorFor(rect, image.width, image.height, paced)
                                      : Scissor{0, 0, W, H};
    // A picture shown as it is (the whole window, unscaled, no filter, the gamma of 1, SDR, nothing
    // probed or captured) is copied into the swapchain image: the same texels as the draw (whose
    // alpha of 1 an opaque swapchain does not show), for a copy's cost instead of a full-screen
    // pass, which a software rasteriser pays dearly. Where the display view has the swapchain's
    // format the bytes are copied as they are (the view may read the image's bytes in another
    // channel order); where the view is the image's own format a blit converts them.
    state.gamma = Libraries::VideoOut::PresentationGamma();
    // The format's features are asked for once and kept until a picture with another format
    // arrives.
    if (haveImage && image.format != state.transferCheckedFormat) {
        VkFormatProperties props{};
        vkGetPhysicalDeviceFormatProperties(state.context->physicalDevice, image.format, &props);
        state.transferCheckedFormat = image.format;
        state.copySourceOk = (props.optimalTilingFeatures & VK_FORMAT_FEATURE_TRANSFER_SRC_BIT) != 0;
        state.blitSourceOk = (props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) != 0;
    }
    const bool filtered = (slot.displaySrgbView != VK_NULL_HANDLE && state.cmaa2Pipelines[0] != VK_NULL_HANDLE) ||
                          state.faaaPipeline != VK_NULL_HANDLE;
    // A capture rules out the transfer path because its barrier expects the colour attachment
    // layout. The offscreen image is ruled out because it was not created as a transfer
    // destination, and the probe because it needs a render pass to draw in.
    const bool asItIs = haveImage && !probe && !capture && !offscreen && !state.hdrActive && !filtered &&
                        rect.x == 0 && rect.y == 0 && rect.width == W && rect.height == H && image.width == W &&
                        image.height == H && scissor.x == 0 && scissor.y == 0 && scissor.width == W &&
                        scissor.height == H && state.gamma == 1.0f;
    const bool copyBytes = asItIs && state.swapchainCopy && state.copySourceOk &&
                           slot.viewFormat == state.surfaceFormat.format;
    // The byte copy takes precedence, so at most one of the two is chosen. The sizes are equal by
    // then, and the blit converts the format without scaling.
    const bool blit = !copyBytes && asItIs && state.swapchainBlit && state.blitSourceOk &&
                      slot.viewFormat == image.format;
    const bool transfer = copyBytes || blit;
    const VkImageLayout drawnLayout =
        transfer ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkPipelineStageFlags2 transferStage = copyBytes ? VK_PIPELINE_STAGE_2_COPY_BIT : VK_PIPELINE_STAGE_2_BLIT_BIT;

    // Makes the game's finished writes to the picture visible to whatever reads it next: the copy
    // or blit, or else the shaders of the filters and the final draw.
    VkMemoryBarrier2 incoming{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    incoming.srcStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT |
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    incoming.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT |
                             VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    incoming.dstStageMask =
        transfer ? transferStage : VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    incoming.dstAccessMask = transfer ? VK_ACCESS_2_TRANSFER_READ_BIT
                                      : VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                                            VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    if (transfer) {
        // The old layout is undefined, which discards the image's contents. That is allowed here
        // because the transfer writes all W by H pixels.
        ImageBarrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED, drawnLayout, transferStage, 0, transferStage,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, &incoming);
    } else {
        ImageBarrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED, drawnLayout,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     haveImage ? &incoming : nullptr);
    }

    // Recorded after the barrier, so the picture's contents are visible, and before rendering
    // begins, since Vulkan allows no dispatch inside it. The view it returns is the one the final
    // draw samples.
    const VkImageView source = haveImage ? RecordFilters(slot, slot.displayView, image.width, image.height, rect)
                                         : VK_NULL_HANDLE;
    if (!haveImage) {
        ReleaseScalingChain(slot);
    }

    VkImageLayout layout = drawnLayout;
    constexpr VkImageSubresourceLayers kColour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    if (copyBytes) {
        const VkImageCopy2 region{
            .sType = VK_STRUCTURE_TYPE_IMAGE_COPY_2, .srcSubresource = kColour, .dstSubresource = kColour,
            .extent = {W, H, 1}};
        const VkCopyImageInfo2 copy{.sType = VK_STRUCTURE_TYPE_COPY_IMAGE_INFO_2, .srcImage = image.image,
                                    .srcImageLayout = VK_IMAGE_LAYOUT_GENERAL, .dstImage = target,
                                    .dstImageLayout = layout, .regionCount = 1, .pRegions = &region};
        vkCmdCopyImage2(cb, &copy);
    } else if (blit) {
        const VkOffset3D end{static_cast<s32>(W), static_cast<s32>(H), 1};
        const VkImageBlit2 region{.sType = VK_STRUCTURE_TYPE_IMAGE_BLIT_2, .srcSubresource = kColour,
                                  .srcOffsets = {{}, end}, .dstSubresource = kColour, .dstOffsets = {{}, end}};
        const VkBlitImageInfo2 copy{.sType = VK_STRUCTURE_TYPE_BLIT_IMAGE_INFO_2, .srcImage = image.image,
                                    .srcImageLayout = VK_IMAGE_LAYOUT_GENERAL, .dstImage = target,
                                    .dstImageLayout = layout, .regionCount = 1, .pRegions = &region,
                                    .filter = VK_FILTER_NEAREST};
        vkCmdBlitImage2(cb, &copy);
    } else {
        VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        attachment.imageView = targetView;
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The load is skipped only when the clip covers the whole target. Clearing ignores the
        // scissor, so a 1920x1080 clip in a 1920x1200 window leaves the other 120 lines black.
        // Without a picture the whole window is cleared.
        attachment.loadOp = haveImage && scissor.width == W && scissor.height == H ? VK_ATTACHMENT_LOAD_OP_DONT_CARE
                                                                                   : VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachment.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea = {{0, 0}, {W, H}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
        vkCmdBeginRendering(cb, &rendering);
        if (haveImage) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, state.presentationPipeline);
            VkDescriptorImageInfo sampled{state.presentationSampler, source, VK_IMAGE_LAYOUT_GENERAL};
            VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            write.dstBinding = 0;
            write.descriptorCount = 1;
            write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            write.pImageInfo = &sampled;
            state.pushDescriptorSet(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, state.presentationPipelineLayout, 0, 1,
                                    &write);
            vkCmdPushConstants(cb, state.presentationPipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(f32),
                               &state.gamma);
            const VkViewport viewport{static_cast<f32>(rect.x),      static_cast<f32>(rect.y),
                                      static_cast<f32>(rect.width),  static_cast<f32>(rect.height),
                                      0.0f,                          1.0f};
            vkCmdSetViewport(cb, 0, 1, &viewport);
            const VkRect2D clip{{scissor.x, scissor.y}, {scissor.width, scissor.height}};
            vkCmdSetScissor(cb, 0, 1, &clip);
            vkCmdDraw(cb, 3, 1, 0, 0);
        }
        // Uses the viewport and scissor set for the picture, so it must come after that draw;
        // probe implies haveImage. The result is read when this slot comes round again.
        if (probe) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, state.splashProbePipeline);
            vkCmdBeginQuery(cb, state.splashQueryPool, slotIndex, 0);
            vkCmdDraw(cb, 3, 1, 0, 0);
            vkCmdEndQuery(cb, state.splashQueryPool, slotIndex);
            slot.probePending = true;
        }
        vkCmdEndRendering(cb);
    }
    {
        // queueMutex is taken before UiDrawMutex. Code that needs both must keep this order, or
        // the two threads can block each other.
        std::scoped_lock queue{state.context->queueMutex};
        // A pending texture release calls the hook as well, even when there is nothing to draw.
        if (hooks.recordOverlay && (Overlay::HasDrawData.load() || Overlay::TextureReleasePending.load())) {
            // A copied or blitted image is still in the transfer layout, while the overlay draws
            // into it as a colour attachment. The layout variable follows the change, so the
            // barrier before the present starts from the right one.
            if (layout != VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL) {
                ImageBarrier(cb, target, layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, transferStage,
                             VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, nullptr);
                layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            }
            std::scoped_lock ui{Overlay::UiDrawMutex};
            hooks.recordOverlay(cb, OverlayTarget{targetView, {W, H}, slotIndex});
        }
    }

    VkMemoryBarrier2 outgoing{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    outgoing.srcStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    outgoing.dstStageMask = VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT |
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    const VkMemoryBarrier2* after = haveImage ? &outgoing : nullptr;
    const u32 bpp = state.surfaceFormat.format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
    // Widened before multiplying, so the product is computed in 64 bits. 1920x1080 at 4 bytes
    // gives 8,294,400; a half-float format takes 8 bytes a pixel and doubles that.
    const VkDeviceSize captureSize = static_cast<VkDeviceSize>(W) * H * bpp;
    bool captured = false;
    if (capture) {
        // The offscreen image was created as a transfer source and needs no permission. A
        // swapchain image does, through captureAllowed.
        if ((state.captureAllowed || offscreen) && captureSize != 0 && EnsureCaptureBuffer(state, captureSize)) {
            ImageBarrier(cb, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, after);
            // The memory barrier has gone out with the transition above and is not recorded a
            // second time.
            after = nullptr;
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {W, H, 1};
            vkCmdCopyImageToBuffer(cb, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, state.captureBuffer.buffer, 1,
                                   &copy);
            // The swapchain image goes straight from the copy to the present layout, which is why
            // the later transition is skipped for captured frames. An offscreen image is not
            // presented and stays as it is.
            if (!offscreen) {
                ImageBarrier(cb, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                             VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_NONE,
                             0, nullptr);
            }
            captured = true;
        } else {
            CaptureImpossible();
        }
    }

    if (offscreen) {
        if (!captured) {
            ImageBarrier(cb, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_UNDEFINED, 0, 0, 0, 0,
                         after != nullptr ? after : &outgoing);
        }
        // No image was acquired, so there is no semaphore to wait on and no present to signal.
        const bool submitted = EndAndSubmitSlot(slot, VK_NULL_HANDLE, VK_NULL_HANDLE);
        RunCompletion(completion);
        if (!submitted) {
            if (captured) {
                CaptureImpossible();
            }
            return;
        }
        // Besides making the pixels ready to read, this frees the shared offscreen image for the
        // next frame that needs it.
        WaitSlot(state, slot, "Wait for screen capture");
        if (captured) {
            AnswerCapture(state, bpp);
        }
        return;
    }

    if (!captured) {
        // The source stage and access must name the last writer: the transfer if neither overlay
        // nor draw followed it, otherwise the colour attachment output.
        const bool transferred = layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        ImageBarrier(cb, target, layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                     transferred ? transferStage : VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     transferred ? VK_ACCESS_2_TRANSFER_WRITE_BIT : VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_NONE, 0, after);
    }
    // Chosen by swapchain image and not by slot. The slot's fence does not show that a present has
    // finished waiting on its semaphore; acquiring the same image again does.
    const VkSemaphore renderDone = state.renderDoneSemaphores[imageIndex];
    if (!EndAndSubmitSlot(slot, slot.acquireSemaphore, renderDone)) {
        // The image was acquired and nothing will draw it.
        RunCompletion(completion);
        AbandonAcquiredImage(state, slot);
        if (captured) {
            CaptureImpossible();
        }
        return;
    }

    // Present ids must rise within a swapchain, and 0 stands for no id. With Reflex the caller's
    // number is used if it is higher: after 120, 125 is taken and 118 becomes 0. Otherwise the
    // counter simply moves on.
    u64 id;
    if (pacer.reflexActive.load()) {
        id = presentId > state.lastPresentId ? presentId : 0;
        if (id != 0) {
            state.lastPresentId = id;
        }
    } else {
        id = ++state.lastPresentId;
    }
    // Run once the work is submitted and before pacing, so the time spent waiting for the right
    // moment to present does not hold back the completion.
    RunCompletion(completion);
    // A frame that is already paced passes 0, which also keeps it out of the timing records below.
    const s64 paceFrom = paced ? 0 : enqueueTime;
    const PacingIo io{
        .now = &Host::SteadyNanos,
        .waitGpu =
            [&](s64 timeout) {
                // A negative timeout is raised to 0, since as an unsigned number it would become
                // an almost endless wait.
                return vkWaitForFences(state.device, 1, &slot.fence, VK_TRUE,
                                       static_cast<u64>(std::max<s64>(timeout, 0))) == VK_SUCCESS;
            },
        .sleep = [](s64 ns) { Common::PreciseSleep(ns); },
        .pause = [] { _mm_pause(); },
    };
    const s64 gpuDone = PacePresent(pacer, paceFrom, io);
    SetLatencyMarker(&pacer, id, VK_LATENCY_MARKER_PRESENT_START_NV);
    VkPresentIdKHR presentIds{VK_STRUCTURE_TYPE_PRESENT_ID_KHR};
    presentIds.swapchainCount = 1;
    presentIds.pPresentIds = &id;
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    // The id structure may be attached only where the device supports present ids.
    present.pNext = state.context->presentIdWait ? &presentIds : nullptr;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &renderDone;
    present.swapchainCount = 1;
    present.pSwapchains = &state.swapchain;
    present.pImageIndices = &imageIndex;
    VkResult result;
    {
        // Presenting uses both the swapchain and the queue, and each has its own mutex. The pacing
        // mutex comes first, and the wait in PacePresent is over before either is taken.
        std::scoped_lock pacing{pacer.pacingMutex};
        std::scoped_lock queue{state.context->queueMutex};
        result = state.api.queuePresent(state.queue, &present);
    }
    SetLatencyMarker(&pacer, id, VK_LATENCY_MARKER_PRESENT_END_NV);
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        // Suboptimal counts as shown, because the image was still handed to the display; the
        // swapchain is rebuilt further down.
        ++pacer.presentCount;
        // Once per process, with the steady clock, so a launcher can time start-up to the game's first picture.
        if (static std::atomic<bool> shown{false}; haveImage && !shown.exchange(true)) {
            Common::Log::WriteLine(fmt::format("Presentation: first game frame presented at {} ns", Host::SteadyNanos()));
            Common::StartupTimeline::Mark("first game frame presented");
            Common::StartupTimeline::Finish();
        }
        if (gpuDone != 0 && paceFrom != 0 && id != 0 && pacer.vkWaitForPresentKHR != nullptr &&
            !pacer.reflexActive.load()) {
            // Sent only for an unpaced frame with a known GPU completion time and a real id, on a
            // device that can wait for presents. The timing thread would drop records made while
            // Reflex is active.
            PushTimingRecord(pacer, id, paceFrom, gpuDone);
        }
    }
    // Answered after the present, so reading back the pixels does not delay the frame on the
    // screen.
    if (captured) {
        WaitSlot(state, slot, "Wait for screen capture");
        AnswerCapture(state, bpp);
    }
    if (auto* presents = Recorder::PresentRing()) {
        // Three times for each presented frame: before the wait for the slot, after the image was
        // acquired, and now, after presenting and any capture.
        presents->Add({static_cast<u64>(t0), static_cast<u64>(t1), static_cast<u64>(Host::SteadyNanos())});
    }

    if (result == VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT) {
        if (state.exclusiveUsable && !state.exclusiveLost) {
            state.exclusiveLost = true;
            Common::Log::WriteLine("Presentation: exclusive full screen lost");
        }
        state.exclusiveAcquired = false;
    }
    // The frame's work is already submitted and its completion has run, so only the swapchain is
    // rebuilt. A redraw then fills it, unless exclusive full screen is lost or the retries are
    // used up.
    if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR ||
        result == VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT) {
        const bool ok = CreateSwapchain(FormatSwapchainReason("present", result));
        if (ok && !state.exclusiveLost && state.redrawRetries < kRedrawRetries) {
            ++state.redrawRetries;
            RequestRedraw();
        }
        return;
    }
    CheckSurface(result, "Present");
    // Only a present that got past the checks above ends a series of retries.
    state.redrawRetries = 0;
}

} // namespace Zeph::Presenter
