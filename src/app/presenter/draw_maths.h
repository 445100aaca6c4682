#pragma once
// The pure parts of frame drawing: which render target a flip shows, how it fits the window,
// which views sample it, and the pacing of unpaced presents against a predicted display refresh.
#include <functional>
#include <span>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Zeph::Presenter {

struct Pacer;

// One render target registered at a flipped guest address, as the renderer's target map gives it.
struct PresentableTarget {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    u32 width = 0;
    u32 height = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u32 samples = 1;
    bool excluded = false; // never presented (the renderer's own intermediate targets)
};

// Among the single-sampled targets not excluded and not empty, the largest by area, the first on
// a tie; -1 when none qualifies.
int ChooseTarget(std::span<const PresentableTarget> targets);

// The drawn rectangle inside the swapchain image, in the capture's order of its own.
struct PresentationRect {
    u32 swapWidth = 0;
    u32 swapHeight = 0;
    u32 width = 0;
    u32 height = 0;
    s32 x = 0;
    s32 y = 0;
    bool operator==(const PresentationRect&) const = default;
};

// The image scaled by one factor to fit W x H, centred; without an image the whole window.
PresentationRect FitImage(u32 W, u32 H, u32 w, u32 h);
PresentationRect WholeWindow(u32 W, u32 H);

struct Scissor {
    s32 x = 0;
    s32 y = 0;
    u32 width = 0;
    u32 height = 0;
    bool operator==(const Scissor&) const = default;
};

// The fitted rectangle; a paced frame whose image is not 16:9 keeps only a centred 16:9 part of
// it (such games draw their 16:9 picture into a larger buffer).
Scissor ScissorFor(const PresentationRect& rect, u32 w, u32 h, bool paced);

// Views of the game image: always without sRGB decoding; `srgb` swaps red and blue of an RGBA
// buffer. `srgbView` is the twin CMAA2 reads linear colour through, UNDEFINED when none exists.
struct DisplayViewFormats {
    VkFormat view;
    VkFormat srgbView;
};
DisplayViewFormats ViewFormatsFor(VkFormat image, bool srgb);

// What the pacing waits on; tests give a fake clock.
struct PacingIo {
    std::function<s64()> now;
    // Waits for the frame's GPU work at most `timeoutNs`; true when it completed.
    std::function<bool(s64 timeoutNs)> waitGpu;
    std::function<void(s64 ns)> sleep;
    // One turn of the final spin.
    std::function<void()> pause;
};

// The 95th percentile of the first `count` GPU delay samples (index count * 95 / 100 in
// ascending order).
s64 GpuDelayPercentile(const s64* ring, u32 count);

// Paces the present of one frame: returns the time its GPU work was seen complete, 0 when that
// was not observed (no pacing, a time-out, a redraw). `enqueueTime` is 0 for paced frames and
// redraws, which reset the pacing.
s64 PacePresent(Pacer& pacer, s64 enqueueTime, const PacingIo& io);

// Resets what the pacing learnt about the display.
void ResetPresentPacing(Pacer& pacer);

} // namespace Zeph::Presenter
