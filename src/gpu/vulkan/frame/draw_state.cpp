// The first half of a draw: targets, depth/stencil needs, viewport, scissor and clears.
#include "gpu/vulkan/frame/draw_state.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "gpu/vulkan/textures/formats.h"

namespace Gpu {

namespace {

// Register numbers from 0xA000 up index the context array after that base is taken off, which Ctx
// does; VGT_PRIMITIVE_TYPE lies in the uconfig array with base 0xC000 and must not go through Ctx.
enum : u32 {
    DB_RENDER_CONTROL = 0xA000,
    DB_STENCIL_CLEAR = 0xA00A,
    DB_DEPTH_CLEAR = 0xA00B,
    PA_SC_SCREEN_SCISSOR_TL = 0xA00C,
    PA_SC_SCREEN_SCISSOR_BR = 0xA00D,
    DB_Z_INFO = 0xA010,
    DB_STENCIL_INFO = 0xA011,
    DB_Z_WRITE_BASE = 0xA014,
    DB_DEPTH_SIZE = 0xA016,
    PA_SC_WINDOW_SCISSOR_TL = 0xA081,
    CB_TARGET_MASK = 0xA08E,
    PA_SC_GENERIC_SCISSOR_TL = 0xA090,
    PA_SC_VPORT_SCISSOR_0_TL = 0xA094,
    DB_STENCIL_CONTROL = 0xA10B,
    DB_STENCILREFMASK = 0xA10C,
    DB_STENCILREFMASK_BF = 0xA10D,
    PA_CL_VPORT_XSCALE = 0xA10F,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    DB_DEPTH_CONTROL = 0xA200,
    CB_COLOR_CONTROL = 0xA202,
    PA_CL_CLIP_CNTL = 0xA204,
    PA_CL_VTE_CNTL = 0xA206,
    CB_COLOR0_BASE = 0xA318,
    VGT_PRIMITIVE_TYPE = 0xC242,
};
// Registers per colour slot: slot 2 starts at 0xA318 + 2 * 15 = 0xA336.
constexpr u32 kColorStride = 15;
// Values of the 3-bit compare functions, shared by depth and stencil: 7 passes every test, 0
// passes none.
constexpr u32 kAlways = 7;
constexpr u32 kNever = 0;

u32 Ctx(const Registers& r, u32 reg) { return r.context[reg - 0xA000]; }

// Returns false so that a caller can record its reason and leave in one statement. Text too long
// for the buffer is cut, and the last byte is kept back for the terminator that format_to_n does
// not write.
template <typename... Args>
bool Skip(DrawSkip& skip, fmt::format_string<Args...> text, Args&&... args) {
    skip.skipped = true;
    const auto end = fmt::format_to_n(skip.text, sizeof(skip.text) - 1, text, std::forward<Args>(args)...);
    *end.out = '\0';
    return false;
}

// Leaves `out` untouched when it returns false. Type 0x11 is the rectangle list, which has no
// Vulkan topology of its own, so `stripRect` picks what stands in for it.
bool Topology(u32 primitive, VkPrimitiveTopology& out, bool stripRect) {
    switch (primitive) {
    case 1: out = VK_PRIMITIVE_TOPOLOGY_POINT_LIST; return true;
    case 2: out = VK_PRIMITIVE_TOPOLOGY_LINE_LIST; return true;
    case 3: out = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP; return true;
    case 4: out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST; return true;
    case 5: out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN; return true;
    case 6: out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP; return true;
    case 0x11:
        out = stripRect ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        return true;
    default: return false;
    }
}

// Whether one face's stencil operations can change the stencil buffer.
bool FaceWrites(u32 mask, u32 func, u32 failOp, u32 passOp, u32 zFailOp) {
    // An operation counts only if the test can reach it: the fail operation needs a function that
    // can fail, the other two need one that can pass, and operation 0 keeps the value. So function
    // 7 with only a fail operation set writes nothing.
    return mask != 0 && ((func != kAlways && failOp != 0) || (func != kNever && (passOp != 0 || zFailOp != 0)));
}

f32 Float(u32 bits) { return std::bit_cast<f32>(bits); }

f32 Clamp01(f32 v) { return v >= 0.0f ? std::min(v, 1.0f) : 0.0f; } // NaN becomes 0

} // namespace

bool BlueFirst(u32 colorInfo) {
    const u32 format = (colorInfo >> 2) & 0x1F;
    const u32 swap = (colorInfo >> 11) & 3;
    return (ColorComponentOrder(swap, format) & 0xFF) == 6;
}

// The six registers alternate scale and offset for x, y and z, each with its own enable bit; a
// disabled scale reads as 1 and a disabled offset as 0. With x scale 960 and offset 960 the result
// is x 0, width 1920; with y scale -540 and offset 540 it is y 1080, height -1080.
bool DecodeViewport(const Registers& r, VkViewport& out) {
    const u32 vte = Ctx(r, PA_CL_VTE_CNTL);
    f32 v[6];
    for (u32 k = 0; k < 6; ++k) {
        const bool offset = (k & 1) != 0;
        v[k] = (vte >> k & 1) != 0 ? Float(Ctx(r, PA_CL_VPORT_XSCALE + k)) : offset ? 0.0f : 1.0f;
    }
    out.x = v[1] - v[0];
    out.y = v[3] - v[2];
    out.width = 2.0f * v[0];
    out.height = 2.0f * v[2];
    const bool dxClip = (Ctx(r, PA_CL_CLIP_CNTL) >> 19 & 1) != 0;
    // The near plane is at clip z 0 when the DX clip bit is set, which gives the offset itself,
    // and at -1 otherwise, which gives offset minus scale. Scale 0.5 and offset 0.5 without the
    // bit give 0 to 1.
    out.minDepth = Clamp01(dxClip ? v[5] : v[5] - v[4]);
    out.maxDepth = Clamp01(v[5] + v[4]);
    // Not finite is as degenerate as empty: the device cannot take it.
    const bool finite = std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.width) &&
                        std::isfinite(out.height);
    // A negative height passes because Vulkan takes it as a vertical flip; width has no such form
    // and must be positive.
    return finite && out.width > 0.0f && out.height != 0.0f;
}

// Intersects four scissors with the area 0,0 to `minWidth`,`minHeight`; each bottom-right register
// directly follows its top-left one. With a width of 1920 and a scissor from 100 to 3000, the
// result starts at 100 and is 1820 wide.
VkRect2D DecodeScissor(const Registers& r, u32 minWidth, u32 minHeight) {
    s64 left = 0, top = 0;
    s64 right = minWidth, bottom = minHeight;
    for (u32 tl : {PA_SC_SCREEN_SCISSOR_TL, PA_SC_WINDOW_SCISSOR_TL, PA_SC_GENERIC_SCISSOR_TL,
                   PA_SC_VPORT_SCISSOR_0_TL}) {
        const u32 a = Ctx(r, tl);
        const u32 b = Ctx(r, tl + 1);
        left = std::max<s64>(left, a & 0x7FFF);
        top = std::max<s64>(top, a >> 16 & 0x7FFF);
        right = std::min<s64>(right, b & 0x7FFF);
        bottom = std::min<s64>(bottom, b >> 16 & 0x7FFF);
    }
    VkRect2D s;
    s.offset = {static_cast<s32>(left), static_cast<s32>(top)};
    // Scissors that don't overlap make the difference negative; without the clamp the unsigned
    // cast would turn it into a huge extent instead of an empty one.
    s.extent = {static_cast<u32>(std::max<s64>(right - left, 0)), static_cast<u32>(std::max<s64>(bottom - top, 0))};
    return s;
}

VkRect2D DrawRectangle(const VkViewport& viewport, const VkRect2D& scissor) {
    // Pixel k is drawn when its centre k + 0.5 lies in [a, b): k from ceil(a - 0.5) to ceil(b - 0.5).
    const auto axis = [](f32 at, f32 extent, s32 offset, u32 length, s32& first, u32& count) {
        // Ordering the two ends lets a flipped viewport work: y 1080 with height -1080 covers 0 to
        // 1080. For x 10.5 and width 4, the pixels are 10 to 13.
        const f64 a = std::min<f64>(at, f64{at} + extent), b = std::max<f64>(at, f64{at} + extent);
        const f64 lo = std::max(std::ceil(a - 0.5), static_cast<f64>(offset));
        const f64 hi = std::min(std::ceil(b - 0.5), static_cast<f64>(offset) + length);
        // Written as a negation so that a NaN bound also ends here, before the integer casts.
        if (!(hi > lo)) return false;
        first = static_cast<s32>(lo);
        count = static_cast<u32>(hi - lo);
        return true;
    };
    VkRect2D r{};
    if (!axis(viewport.x, viewport.width, scissor.offset.x, scissor.extent.width, r.offset.x, r.extent.width) ||
        !axis(viewport.y, viewport.height, scissor.offset.y, scissor.extent.height, r.offset.y, r.extent.height)) {
        // When either axis is empty the whole scissor is returned, so callers get an area that is
        // too large rather than none.
        return scissor;
    }
    return r;
}

// Colour targets come first because the depth target is judged against their sample count and
// size, and the scissor needs the smallest size of both. On false, `skip` holds the reason and `d`
// may be partly filled.
bool DecodeDrawTargets(const Registers& r, TargetSource& targets, const DrawDevice& device, DrawTargets& d,
                       DrawSkip& skip) {
    d = DrawTargets{};
    skip = DrawSkip{};
    d.mode = Ctx(r, CB_COLOR_CONTROL) >> 4 & 7;
    // Mode 0 goes on but skips the colour loop below, so such a draw can only bind a depth target.
    if (d.mode >= 2) {
        return Skip(skip, "CB_COLOR_CONTROL mode {} skipped", d.mode);
    }
    const u32 primitive = r.uconfig[VGT_PRIMITIVE_TYPE - 0xC000];
    if (!Topology(primitive, d.topology, d.stripRect)) {
        return Skip(skip, "primitive type {:#x} skipped", primitive);
    }
    const u32 screenBr = Ctx(r, PA_SC_SCREEN_SCISSOR_BR);

    // Colour targets.
    const u32 exportFormats = Ctx(r, SPI_SHADER_COL_FORMAT);
    const u32 targetMask = Ctx(r, CB_TARGET_MASK);
    bool samplesSet = false;
    for (u32 n = 0; n < 8 && d.mode == 1; ++n) {
        const u32* cb = &r.context[CB_COLOR0_BASE - 0xA000 + n * kColorStride];
        const u32 info = cb[4];
        const VkFormat format = ColorFormatToVk(info & 0xFFFF);
        // A slot is bound only if its format is known, its base is set, and both the shader's
        // export format and the target mask are nonzero for it. Both registers hold four bits per
        // slot, so slot 2 reads bits 8 to 11.
        if (format == VK_FORMAT_UNDEFINED || cb[0] == 0 || (exportFormats >> 4 * n & 0xF) == 0 ||
            (targetMask >> 4 * n & 0xF) == 0) {
            continue;
        }
        TargetRequest q = ColorTargetRequest(cb, r.colourTags[n], screenBr);
        q.format = format;
        q.order = StreamOrder(r.packetPosition);
        Target* t = targets.Find(q);
        if (t == nullptr) {
            return Skip(skip, "render target allocation failed");
        }
        if (!samplesSet) {
            d.samples = t->samples;
            samplesSet = true;
        } else if (t->samples != d.samples) {
            return Skip(skip, "color targets with mixed sample counts skipped");
        }
        // Seats drawing to the same target at once all store the same byte.
        std::atomic_ref<u8>(t->blueFirst).store(BlueFirst(info) ? 1 : 0, std::memory_order_relaxed);
        d.colour[n] = t;
        d.colourView[n] = format == t->format ? t->image.view : targets.View(t, format);
        d.minWidth = std::min(d.minWidth, t->imageWidth);
        d.minHeight = std::min(d.minHeight, t->imageHeight);
        // The last bound slot plus one, not the number of targets: with slots 0 and 3 bound it is
        // 4, so loops over it must check for null.
        d.colourCount = n + 1;
    }

    // Depth/stencil needs.
    const u32 dc = Ctx(r, DB_DEPTH_CONTROL);
    const u32 sc = Ctx(r, DB_STENCIL_CONTROL);
    const bool stencilPresent = (Ctx(r, DB_STENCIL_INFO) & 1) != 0;
    const bool stencilEnable = (dc & 1) != 0;
    const bool zEnable = (dc >> 1 & 1) != 0;
    const bool zWrite = (dc >> 2 & 1) != 0;
    const u32 zFunc = dc >> 4 & 7;
    const bool backface = (dc >> 7 & 1) != 0;
    const u32 func = dc >> 8 & 7;
    const u32 funcBack = dc >> 20 & 7;
    d.boundsActive = (dc >> 3 & 1) != 0 && device.depthBounds;
    // The test matters only if some face can fail it: the front function isn't always-pass, or
    // separate back-face state is on and its function isn't.
    const bool stencilTest = stencilEnable && stencilPresent && !(func == kAlways && !(backface && funcBack != kAlways));
    bool stencilWrite = false;
    if (stencilEnable && stencilPresent) {
        const bool front = FaceWrites(Ctx(r, DB_STENCILREFMASK) >> 16 & 0xFF, func, sc & 0xF, sc >> 4 & 0xF,
                                      sc >> 8 & 0xF);
        const bool back = backface && FaceWrites(Ctx(r, DB_STENCILREFMASK_BF) >> 16 & 0xFF, funcBack,
                                                 sc >> 12 & 0xF, sc >> 16 & 0xF, sc >> 20 & 0xF);
        stencilWrite = front || back;
    }
    // With shader objects the enable bit alone decides, even when there is no stencil surface or
    // the state has no effect.
    d.stencilActive = device.shaderObjects ? stencilEnable : stencilTest || stencilWrite;
    d.depthNeeded = zWrite || (zEnable && zFunc != kAlways) || d.stencilActive || d.boundsActive;

    // Depth target.
    const u32 zInfo = Ctx(r, DB_Z_INFO);
    const u32 renderControl = Ctx(r, DB_RENDER_CONTROL) & 3;
    // A depth surface is looked up for a clear even when the draw itself neither tests nor writes
    // it.
    if ((zInfo & 3) != 0 && (renderControl != 0 || d.depthNeeded)) {
        const u32 size = Ctx(r, DB_DEPTH_SIZE);
        TargetRequest q;
        // Sizes are stored in units of 8 pixels, less one: 239 gives 1920 and 134 gives 1080. The
        // base address is in units of 256 bytes.
        q.width = (size & 0x7FF) * 8 + 8;
        q.height = (size >> 11 & 0x7FF) * 8 + 8;
        q.address = u64{Ctx(r, DB_Z_WRITE_BASE)} << 8;
        q.format = (zInfo & 3) == 1 ? VK_FORMAT_D16_UNORM
                   : stencilPresent ? VK_FORMAT_D32_SFLOAT_S8_UINT
                                    : VK_FORMAT_D32_SFLOAT;
        q.depth = true;
        // A 16-bit depth format has no stencil to make, whatever DB_STENCIL_INFO says.
        q.stencil = stencilPresent && q.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
        q.tag = r.depthTag;
        q.samples = 1u << (zInfo >> 2 & 3);
        q.tileIndex = zInfo >> 20 & 7;
        q.screenScissorBr = screenBr;
        q.order = StreamOrder(r.packetPosition);
        Target* t = targets.Find(q);
        if (t == nullptr) {
            return Skip(skip, "depth target allocation failed");
        }
        const bool clearOnly = renderControl != 0 && !d.depthNeeded;
        if (d.colourCount == 0) {
            d.depth = t;
            d.samples = t->samples;
        } else if (t->samples == d.samples) {
            // A surface that is only cleared and is smaller than the colour targets is kept aside,
            // because binding it would shrink the render area: a 960x540 clear beside 1920x1080
            // colour leaves the minimum at 1920x1080. If the draw needs depth, it is bound and the
            // area shrinks.
            const bool smaller = t->imageWidth < d.minWidth || t->imageHeight < d.minHeight;
            (clearOnly && smaller ? d.asideDepth : d.depth) = t;
        } else if (d.depthNeeded) {
            return Skip(skip, "color/depth sample counts differ, skipped");
        } else {
            d.asideDepth = t;
        }
        if (d.depth != nullptr) {
            d.minWidth = std::min(d.minWidth, t->imageWidth);
            d.minHeight = std::min(d.minHeight, t->imageHeight);
        }
    }
    // No target has lowered the starting value, so nothing was bound.
    if (d.minWidth == kNoExtent) {
        return Skip(skip, "draw without attachments skipped");
    }

    if (!DecodeViewport(r, d.viewport)) {
        return Skip(skip, "degenerate viewport skipped");
    }
    d.scissor = DecodeScissor(r, d.minWidth, d.minHeight);

    if (renderControl != 0) {
        const Target* z = d.depth != nullptr ? d.depth : d.asideDepth;
        if (z != nullptr) {
            d.clearAspects = (renderControl & 1) != 0 ? VK_IMAGE_ASPECT_DEPTH_BIT : 0;
            // Asks the target found, not the register, whether there is a stencil to clear.
            if ((renderControl & 2) != 0 && z->stencil != 0) {
                d.clearAspects |= VK_IMAGE_ASPECT_STENCIL_BIT;
            }
            // The scissor is already clipped to the smallest bound target, so a depth surface
            // larger than a colour target is never fully covered.
            d.fullCover = d.scissor.offset.x == 0 && d.scissor.offset.y == 0 &&
                          d.scissor.extent.width >= z->imageWidth && d.scissor.extent.height >= z->imageHeight;
        }
        d.depthClear = Float(Ctx(r, DB_DEPTH_CLEAR));
        d.stencilClear = Ctx(r, DB_STENCIL_CLEAR) & 0xFF;
    }
    return true;
}

// Looks at colour alone: true when no bound slot is written, the mode isn't 1 or there is no pixel
// shader. A draw that only writes depth therefore also gives true.
bool ClearOnlyDraw(const Registers& r, const DrawTargets& d) {
    bool writes = false;
    const u32 mask = Ctx(r, CB_TARGET_MASK);
    for (u32 n = 0; n < d.colourCount; ++n) {
        writes = writes || (d.colour[n] != nullptr && (mask >> 4 * n & 0xF) != 0);
    }
    return !writes || d.mode != 1 || r.psAddress == 0;
}

} // namespace Gpu
