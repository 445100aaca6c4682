#pragma once
// What frame drawing reaches outside the presenter, each through a small replaceable entry: the
// renderer's render targets, the diagnostics' screen capture, the overlay's Vulkan recording, the
// splash and the fatal-error path. Entries left empty do the least: no targets (the cleared frame
// is shown), no capture requests, no overlay pass, no splash, an error line only.
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/presenter/draw_maths.h"
#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Zeph::Presenter {

struct HdrOutput;

// Where the overlay pass draws: the frame's image (COLOR_ATTACHMENT_OPTIMAL, outside any
// rendering, kept so afterwards), its size and the frame slot recording it.
struct OverlayTarget {
    VkImageView view = VK_NULL_HANDLE;
    VkExtent2D extent{};
    u32 slot = 0;
};

// The renderer's target map as Draw reads it. Lock() is held while the targets found are used.
class RenderTargetLookup {
public:
    virtual ~RenderTargetLookup() = default;
    virtual std::unique_lock<std::mutex> Lock() = 0;
    // Every target registered at `address`, in map order (lock held).
    virtual void TargetsAt(u64 address, std::vector<PresentableTarget>& out) = 0;
    // The chosen one of them (its index in TargetsAt's list) was presented (lock held).
    virtual void MarkPresented(u64 address, std::size_t index) = 0;
};

struct PresentationHooks {
    // Null until the renderer's target map exists.
    RenderTargetLookup* targets = nullptr;
    // A screen capture waits to be answered.
    std::function<bool()> capturePending;
    // Answers the pending capture: W x H pixels of `format`, tightly packed, or all zero and null
    // when no image can be given.
    std::function<void(u32 width, u32 height, VkFormat format, u32 bytesPerPixel, const void* pixels,
                       const HdrOutput* hdr)>
        captureScreen;
    // The drawn rectangle changed: {W, H, x, y, width, height}.
    std::function<void(const u32 (&rect)[6])> captureRect;
    // Records the overlay UI over the drawn frame, after its rendering ended (the shared queue
    // mutex and the UI draw mutex held by the caller).
    std::function<void(VkCommandBuffer, const OverlayTarget&)> recordOverlay;
    // 1 while the start-up splash shows, 2 once it finished or when none shows.
    std::function<s32()> splashState;
    // Raises the calling thread's priority while the splash shows, returning what restores it;
    // a best-effort host call when empty.
    std::function<int()> raisePriorityForTest;
    std::function<void(int saved)> restorePriorityForTest;
    // The splash wants to know when the first visible game frame is shown.
    std::function<bool()> splashWantsProbe;
    // The window's SDL flags (full screen, minimised, input focus); SDL's own when empty.
    std::function<u32()> windowFlagsForTest;
    // The process cannot present any more.
    std::function<void(std::string_view reason, std::string_view detail)> fatalError;
    // The window's surface is gone (its display went away); the presentation thread ends after
    // the call.
    std::function<void()> surfaceLost;
};

// The process's hooks; set before the presentation thread starts.
PresentationHooks& Hooks();
u32 WindowFlags();

} // namespace Zeph::Presenter
