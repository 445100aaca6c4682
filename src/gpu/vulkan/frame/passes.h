#pragma once
// Rendering passes of draws: a pass stays open from draw to draw while the attachments are the
// same and no hazard asks for a barrier; a new one is begun with the draw's attachments, folding a
// whole-target depth/stencil clear into its load operations. Also the depth clears of a rectangle
// and of a depth target that is not attached, and the first layout move of new target images.
#include <array>
#include <functional>
#include <span>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/draw_state.h"
#include "gpu/vulkan/hazards/hazards.h"

namespace Gpu {

struct EmitCalls;
struct TimingPairs;

// The pass calls; tests replace them to see what was recorded.
struct PassCalls {
    std::function<void(VkCommandBuffer, const VkRenderingInfo&)> beginRendering;
    std::function<void(VkCommandBuffer)> endRendering;
    std::function<void(VkCommandBuffer, const VkClearAttachment&, const VkClearRect&)> clearAttachments;
};
PassCalls DriverPassCalls();

// What the recording thread keeps of its open pass beside its PassState.
struct OpenPass {
    std::array<VkImageView, 8> colourViews{};
    const Target* depth = nullptr;
    bool depthPassInSecondary = false; // a pass with depth was begun in the current secondary
};
// A pass's attachments as the join compares them: depth first, then the eight colour views.
std::array<u64, 9> PassAttachments(const OpenPass& p);

struct PassContext {
    RecordingThread& thread;
    OpenPass& pass;
    const PassCalls& calls;
    // One driver mis-renders a colour-only pass after a depth pass in the same secondary; with
    // this set such a pass starts a new secondary through `split`.
    bool splitAfterDepthPass = false;
    bool cpuQueryOpen = false;
    std::function<void()> split;
    // Diagnostics, each null when off: a label per pass (EndRendering closes it) and a device
    // checkpoint naming the pass's first target.
    PFN_vkCmdBeginDebugUtilsLabelEXT beginLabel = nullptr;
    PFN_vkCmdSetCheckpointNV checkpoint = nullptr;
    u32 frameNumber = 0;
    // The GPU profiler's pairs: a pass is a zone while the frame's mode is above 0.
    TimingPairs* timing = nullptr;
    const EmitCalls* emit = nullptr;
};

// Keeps the open pass or begins the draw's, with the barrier a new pass needs; removes the
// aspects it folded into load operations from `d.clearAspects`.
void BeginDrawPass(PassContext& c, DrawTargets& d, std::span<const ResourceUse> uses, u64 vertexUses);
// Clears `aspects` of the attached depth target over the scissor clipped to `target`; `aspects`
// is 0 after.
void ClearDepthRect(PassContext& c, const DrawTargets& d, const Target& target, u32& aspects);
// Clears a depth target that is not attached in a pass of its own.
void ClearAsideDepth(PassContext& c, DrawTargets& d);
// The depth/stencil clears of a draw: aside, or in the draw's pass.
void RecordDepthClears(PassContext& c, DrawTargets& d, std::span<const ResourceUse> uses, u64 vertexUses);


} // namespace Gpu
