#pragma once
// The first half of a draw: the render targets it writes, its depth/stencil target and needs,
// topology, viewport, depth range and scissor, and the depth/stencil clear the registers ask for,
// decoded from the calling thread's register files. Every reason a draw is dropped before any
// shader is touched is decided here. Register values come from the game: every field is masked
// to its width, so any value gives a target set or a skip with its text, never a fault.
#include <array>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/textures/targets.h"

namespace Gpu {

inline constexpr u32 kNoExtent = 0xFFFFFFFF;

struct DrawTargets {
    std::array<Target*, 8> colour{};
    std::array<VkImageView, 8> colourView{};
    u32 colourCount = 0; // last present slot + 1
    u32 samples = 1;
    u32 minWidth = kNoExtent;
    u32 minHeight = kNoExtent;
    Target* depth = nullptr;      // attached to the pass
    Target* asideDepth = nullptr; // cleared in a pass of its own, not attached
    bool stencilActive = false;
    bool depthNeeded = false;
    bool boundsActive = false;
    u32 clearAspects = 0; // VkImageAspectFlags still to clear: depth 2, stencil 4
    bool fullCover = false;
    f32 depthClear = 0.0f;
    u32 stencilClear = 0;
    VkViewport viewport{};
    VkRect2D scissor{};
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    bool stripRect = false;
    bool colourClear = false; // slot 0 cleared to clearColour by the pass (recognised clears)
    std::array<u32, 4> clearColour{};
    u32 mode = 0; // CB_COLOR_CONTROL.MODE
};

// Where the decode finds targets; the renderer's target cache in the frame path, a fake in tests.
class TargetSource {
public:
    virtual ~TargetSource() = default;
    // Null when the target cannot be made.
    virtual Target* Find(const TargetRequest& q) = 0;
    // The view the slot renders through in `format` (the default view for the target's own).
    virtual VkImageView View(Target* target, VkFormat format) = 0;
};

// The device facts the decode depends on.
struct DrawDevice {
    bool depthBounds = false;
    bool shaderObjects = false; // stencil is active by its enable bit alone
};

// A skip's text, formatted only on the skip path.
struct DrawSkip {
    bool skipped = false;
    char text[64] = {};
};

// Decodes the draw's targets and fixed-function state into `out`. False with `skip` filled when
// the draw is dropped (`skip.text` empty: silently).
bool DecodeDrawTargets(const Registers& r, TargetSource& targets, const DrawDevice& device, DrawTargets& out,
                       DrawSkip& skip);

// The viewport and depth range of the registers; false when degenerate.
bool DecodeViewport(const Registers& r, VkViewport& out);
// The intersection of the four scissors and the attachments' extent.
VkRect2D DecodeScissor(const Registers& r, u32 minWidth, u32 minHeight);
// The pixels a draw can write: those whose centres lie in the viewport, within the scissor; the
// scissor itself when that is empty.
VkRect2D DrawRectangle(const VkViewport& viewport, const VkRect2D& scissor);
// Whether the target stores blue in its first component, by its CB_COLORn_INFO.
bool BlueFirst(u32 colorInfo);

// A depth clear draw that writes no colour ends after its clear.
bool ClearOnlyDraw(const Registers& r, const DrawTargets& d);

} // namespace Gpu
