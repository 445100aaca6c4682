// A draw's fixed pipeline state by its context registers: targets and their sample counts, depth
// and stencil use, the blend of each target with the rewrites of minimum and maximum, and the
// flags. Register values come from the game; every field is masked to its width and every table
// is looked up in range, so any value gives a state or "no pipeline", never a fault.
#include <algorithm>
#include <bit>
#include <cstring>

#include "gpu/vulkan/pipelines/lookahead.h"

namespace Gpu {

namespace {

using F = FixedPipelineState;

enum : u32 {
    DB_RENDER_CONTROL = 0xA000,
    DB_Z_INFO = 0xA010,
    DB_STENCIL_INFO = 0xA011,
    CB_TARGET_MASK = 0xA08E,
    DB_STENCIL_CONTROL = 0xA10B,
    DB_STENCILREFMASK = 0xA10C,
    DB_STENCILREFMASK_BF = 0xA10D,
    PA_CL_VPORT_XSCALE = 0xA10F,
    PA_CL_VPORT_YSCALE = 0xA111,
    SPI_PS_INPUT_ENA = 0xA1B3,
    SPI_PS_INPUT_ADDR = 0xA1B4,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    CB_BLEND0_CONTROL = 0xA1E0,
    DB_DEPTH_CONTROL = 0xA200,
    DB_EQAA = 0xA201,
    CB_COLOR_CONTROL = 0xA202,
    DB_SHADER_CONTROL = 0xA203,
    PA_CL_CLIP_CNTL = 0xA204,
    PA_CL_VTE_CNTL = 0xA206,
    DB_ALPHA_TO_MASK = 0xA2DC,
    CB_COLOR0_BASE = 0xA318,
    VGT_PRIMITIVE_TYPE = 0xC242,
};
// Registers of neighbouring colour targets lie this far apart: target 2 has its base at 0xA318 +
// 30 = 0xA336 and its info register 4 further on, at 0xA33A.
constexpr u32 kColorStride = 15;
constexpr u32 kInfo = 4, kAttrib = 5;
constexpr u32 kRectList = 17;

constexpr u8 kFactors[21] = {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 14, 1, 1, 10, 11, 15, 16, 17, 18, 12, 13};
// The register field has five bits and the table 21 entries, so codes 21 to 31 fall back to 1.
u8 Factor(u32 code) { return code < std::size(kFactors) ? kFactors[code] : 1; }
constexpr u8 kOps[5] = {0, 1, 3, 4, 2};
// Three bits reach the code, so 5 to 7 fall back to 0. The table reorders codes, for example 2 to
// 3, which is why RewriteMinMax must see the register's code before this translation.
u8 Op(u32 code) { return code < std::size(kOps) ? kOps[code] : 0; }

int TopologyClass(u32 primitive) {
    switch (primitive) {
    case 1:
        return F::Points;
    case 2:
    case 3:
        return F::Lines;
    case 4:
    case 5:
    case 6:
    case kRectList:
        return F::Triangles;
    default:
        // Makes DeriveFixedState refuse the draw.
        return -1;
    }
}

// Always 1 to 4, unknown formats giving 1, so the caller can use the result less one as a table
// index.
u32 ComponentCount(u32 format) {
    switch (format) {
    case 3: case 5: case 11: case 20: case 21: case 22:
        return 2;
    case 6: case 7: case 13: case 16:
        return 3;
    case 8: case 9: case 10: case 12: case 14: case 17: case 18: case 19:
        return 4;
    default:
        return 1;
    }
}

// The Vulkan component each of the game's four output channels lands on.
std::array<u32, 4> ChannelComponents(u32 info) {
    // Picked by swap, then by component count less one. An entry of 4 or more names component
    // entry - 4; a smaller one leaves the channel in its own place. Swap 1 with four components
    // reads 6, 5, 4, 7 and gives 2, 1, 0, 3: the first and third channels change places.
    static constexpr u8 kSwaps[4][4][4] = {
        {{4, 0, 0, 0}, {4, 5, 0, 0}, {4, 5, 6, 0}, {4, 5, 6, 7}},
        {{5, 0, 0, 0}, {4, 7, 0, 0}, {4, 5, 7, 0}, {6, 5, 4, 7}},
        {{6, 0, 0, 0}, {5, 4, 0, 0}, {6, 5, 4, 0}, {7, 6, 5, 4}},
        {{7, 0, 0, 0}, {7, 4, 0, 0}, {7, 5, 4, 0}, {7, 4, 5, 6}},
    };
    const u32 format = info >> 2 & 0x1F;
    const u32 swap = info >> 11 & 3;
    std::array<u8, 4> b;
    std::memcpy(b.data(), kSwaps[swap][ComponentCount(format) - 1], 4);
    // These formats have one component. Swap 3 would send the first channel to component 3, which
    // they lack, so it is brought back to component 0.
    if (format == 1 || format == 2 || format == 4) {
        std::replace(b.begin(), b.end(), u8{7}, u8{4});
    } else if (format == 7 || format == 16 || format == 17) {
        std::swap(b[0], b[2]);
    } else if (format == 8) {
        std::reverse(b.begin(), b.end());
    } else if (format == 19) {
        // With swap 0 the row 4, 5, 6, 7 becomes 5, 6, 7, 4, so the channels land on components 1,
        // 2, 3, 0.
        std::rotate(b.begin(), b.begin() + 1, b.end());
    }
    std::array<u32, 4> out;
    for (u32 k = 0; k < 4; ++k) {
        out[k] = b[k] >= 4 ? b[k] - 4u : k;
    }
    return out;
}

// 1 << log2, halved until the device has it (1 always is).
u32 ReducedSamples(u32 log2, u32 supported) {
    u32 s = 1u << (log2 & 7);
    // With counts 1 and 4 supported (mask 5) and log2 3, the loop drops 8 and stops at 4. It ends
    // at 1 at the latest.
    while (s > 1 && (supported & s) == 0) {
        s >>= 1;
    }
    return s;
}

float AsFloat(u32 bits) { return std::bit_cast<float>(bits); }

// The min/max rewrite of one combine: squaring marked, or kept, or made an add.
void RewriteMinMax(u32& combine, u32& src, u32& dst, bool blendable, bool& squares, bool squareSrc, bool squareDst) {
    squares = false;
    // Works on the register's codes, where 2 is the minimum and 3 the maximum. Vulkan ignores the
    // factors for both, so with two factors of one there is nothing to put right.
    if ((combine != 2 && combine != 3) || !blendable || (src == 1 && dst == 1)) {
        return;
    }
    if (squareSrc && squareDst) {
        squares = true;
        return;
    }
    // With one factor zero and no negative values, the minimum is 0 and the maximum is the other
    // term. An add expresses both: the minimum gets two zero factors, the maximum keeps its own.
    // Where neither factor is zero the combine stays as it is.
    if (src != 0 && dst != 0) {
        return;
    }
    if (combine == 2) {
        src = dst = 0;
    }
    combine = 0;
}

} // namespace

// Zeroes the whole context file and then sets the registers whose start value is not zero. The
// target mask at 0xA08E is among them, so colour writes are enabled for all targets until it is
// changed.
void LoadClearState(std::array<u32, RegisterFiles::kFileDwords>& c) {
    c.fill(0);
    // Takes full register numbers, while the array is indexed from the start of the context range.
    auto set = [&](u32 reg, u32 value) { c[reg - RegisterFiles::kContextBase] = value; };
    set(0xA00D, 0x40004000);
    set(0xA081, 0x80000000);
    set(0xA082, 0x40004000);
    set(0xA083, 0xFFFF);
    set(0xA08E, 0xFFFFFFFF);
    set(0xA08F, 0xFFFFFFFF);
    set(0xA090, 0x80000000);
    set(0xA091, 0x40004000);
    // Sixteen pairs: the even register of each gets the first value, the odd one the second.
    for (u32 reg = 0xA094; reg <= 0xA0B3; ++reg) {
        set(reg, (reg & 1) == 0 ? 0x80000000 : 0x40004000);
    }
    // Steps by two, so sixteen registers get 1.0 and those between them stay 0.
    for (u32 reg = 0xA0B5; reg <= 0xA0D3; reg += 2) {
        set(reg, std::bit_cast<u32>(1.0f));
    }
    set(0xA205, 4);
    set(0xA30E, 0xFFFFFFFF);
    set(0xA30F, 0xFFFFFFFF);
}

// Returns false when the draw can have no pipeline. The output is reset first and filled along the
// way, so after false it may be half done and must not be used. Samples and target use are settled
// before the blend, which depends on them.
bool DeriveFixedState(const RegisterFiles& regs, const DeriveOptions& o, F& out) {
    out = F{};
    const u32 mode = regs.Context(CB_COLOR_CONTROL) >> 4 & 7;
    const u32 primitive = regs.Uconfig(VGT_PRIMITIVE_TYPE);
    const int topology = TopologyClass(primitive);
    // Mode 0 goes on without colour targets and can still give a depth draw; modes above 1 are
    // refused.
    if (mode > 1 || topology < 0) {
        return false;
    }
    out.topologyClass = static_cast<u8>(topology);
    const u32 vte = regs.Context(PA_CL_VTE_CNTL);
    // A scale is tested only when its enable bit is set. The horizontal one must be positive,
    // while the vertical one may be negative and is refused only at zero.
    if (((vte & 1) != 0 && 2 * AsFloat(regs.Context(PA_CL_VPORT_XSCALE)) <= 0.0f) ||
        ((vte & 4) != 0 && 2 * AsFloat(regs.Context(PA_CL_VPORT_YSCALE)) == 0.0f)) {
        return false;
    }

    // Colour targets.
    const u32 supported = o.sampleCounts | 1;
    const u32 colFormat = regs.Context(SPI_SHADER_COL_FORMAT);
    const u32 targetMask = regs.Context(CB_TARGET_MASK);
    // 0 means that no target has set the count yet; the first one used sets it, and the depth
    // target is compared with it later.
    u32 samples = 0;
    std::array<bool, 8> used{};
    if (mode == 1) {
        for (u32 n = 0; n < 8; ++n) {
            const u32 base = CB_COLOR0_BASE + kColorStride * n;
            const u32 info = regs.Context(base + kInfo);
            const u32 format = o.colorFormat ? o.colorFormat(info) : 0;
            // A target counts as used only with a known format, a base address, an exported colour
            // and at least one enabled channel. The last two have four bits per target.
            if (format == 0 || regs.Context(base) == 0 || (colFormat >> 4 * n & 0xF) == 0 ||
                (targetMask >> 4 * n & 0xF) == 0) {
                continue;
            }
            const u32 s = ReducedSamples(regs.Context(base + kAttrib) >> 12 & 7, supported);
            // Counts are compared after the reduction, so targets of 8 and 4 samples go together
            // on a device that stops at 4.
            if (samples != 0 && s != samples) {
                return false;
            }
            samples = s;
            used[n] = true;
            out.colorFormats[n] = format;
            // The highest used slot plus one, so gaps are included: with targets 0 and 2 in use
            // the count is 3 and slot 1 keeps format 0.
            out.colorCount = static_cast<u8>(n + 1);
        }
    }

    // Depth and stencil use.
    const u32 d = regs.Context(DB_DEPTH_CONTROL);
    const u32 c = regs.Context(DB_STENCIL_CONTROL);
    const u32 stencilInfo = regs.Context(DB_STENCIL_INFO);
    const bool stencilOn = (stencilInfo & 1) != 0 && (d & 1) != 0;
    const u32 frontFunc = d >> 8 & 7, backFunc = d >> 20 & 7;
    const bool backFaces = (d >> 7 & 1) != 0;
    // Function 7 passes always, so such a test has no effect. The back function matters only when
    // back faces have their own state.
    const bool stencilTest = stencilOn && (frontFunc != 7 || (backFaces && backFunc != 7));
    bool stencilWrite = false;
    if (stencilOn) {
        // Stencil is written only if the write mask is not empty and an operation that can be
        // reached does something. The fail operation needs a test that can fail (not 7), the two
        // others one that can pass (not 0).
        const bool front = (regs.Context(DB_STENCILREFMASK) >> 16 & 0xFF) != 0 &&
                           ((frontFunc != 7 && (c & 0xF) != 0) || (frontFunc != 0 && (c >> 4 & 0xFF) != 0));
        const bool back = !front && backFaces && (regs.Context(DB_STENCILREFMASK_BF) >> 16 & 0xFF) != 0 &&
                          ((backFunc != 7 && (c >> 12 & 0xF) != 0) || (backFunc != 0 && (c >> 16 & 0xFF) != 0));
        stencilWrite = front || back;
    }
    const bool depthTest = (d >> 1 & 1) != 0, depthWrite = (d >> 2 & 1) != 0;
    // A test that always passes and writes nothing does not call for a depth target. The bounds
    // test does so only where the device option is set.
    const bool depthNeeded = (depthTest && !(!depthWrite && (d >> 4 & 7) == 7)) || (!depthTest && depthWrite) ||
                             stencilTest || stencilWrite || ((d >> 3 & 1) != 0 && o.depthBounds);

    // Depth target.
    const u32 zInfo = regs.Context(DB_Z_INFO);
    const u32 renderControl = regs.Context(DB_RENDER_CONTROL);
    const bool clears = (renderControl & 3) != 0;
    bool depthOnly = false;
    if ((zInfo & 3) != 0 && (clears || depthNeeded)) {
        const u32 s = ReducedSamples(zInfo >> 2 & 3, supported);
        if (samples != 0 && s != samples) {
            // The depth target's sample count differs from the colour targets'. If only the clear
            // bits asked for depth, the draw goes on without it; if depth is really used, it is
            // refused.
            if (depthNeeded || out.colorCount == 0) {
                return false;
            }
        } else {
            out.depthFormat = (zInfo & 3) == 1 ? F::kD16Unorm : (stencilInfo & 1) != 0 ? F::kD32SfloatS8Uint : F::kD32Sfloat;
            out.stencilFormat = (stencilInfo & 1) != 0 ? out.depthFormat : 0;
            samples = samples == 0 ? s : samples;
            depthOnly = out.colorCount == 0;
        }
    }
    if (out.depthFormat == 0 && out.colorCount == 0) {
        return false;
    }
    const u64 pixelAddress = static_cast<u64>(regs.Sh(0x2C08)) | static_cast<u64>(regs.Sh(0x2C09)) << 32;
    // With a clear bit set, a draw gets a pipeline only if it also has a colour target and a pixel
    // program.
    if (clears && (mode != 1 || depthOnly || pixelAddress == 0)) {
        return false;
    }

    // Blend. An interlocked draw blends colour slot 0 in its pixel program, through a storage view.
    const u32 alphaToMask = regs.Context(DB_ALPHA_TO_MASK);
    // Runs over gaps as well; an unused slot ends up with an empty write mask and blending off.
    for (u32 n = 0; n < out.colorCount; ++n) {
        const u32 k = regs.Context(CB_BLEND0_CONTROL + n);
        const u32 info = regs.Context(CB_COLOR0_BASE + kColorStride * n + kInfo);
        BlendAttachment& b = out.blend[n];
        b = BlendAttachment{};
        b.writeMask = 0;
        if (n == 0 && o.fragmentInterlock && o.interlockDraw) {
            // The slot loses its format but colorCount stays, so the targets above keep their
            // indices.
            out.colorFormats[0] = 0;
            continue;
        }
        if (used[n] && o.hasPixelShader) {
            const std::array<u32, 4> lands = ChannelComponents(info);
            for (u32 ch = 0; ch < 4; ++ch) {
                if ((targetMask >> (4 * n + ch) & 1) != 0) {
                    // The mask bit moves with its channel: with the 2, 1, 0, 3 order, enabling
                    // just the first channel gives write mask 4.
                    b.writeMask |= static_cast<u8>(1u << lands[ch]);
                }
            }
        }
        const u32 numberType = info >> 8 & 7;
        const bool blendable = numberType == 0 || numberType == 6;
        u32 colorSrc = k & 0x1F, colorOp = k >> 5 & 7, colorDst = k >> 8 & 0x1F;
        u32 alphaSrc = colorSrc, alphaOp = colorOp, alphaDst = colorDst;
        // Without this bit alpha takes over the colour factors and operation set above.
        if ((k >> 29 & 1) != 0) {
            alphaSrc = k >> 16 & 0x1F;
            alphaOp = k >> 21 & 7;
            alphaDst = k >> 24 & 0x1F;
        }
        const bool enable = used[n] && (k >> 30 & 1) != 0;
        bool colorSquares = false, alphaSquares = false;
        // Squaring means that the source is multiplied by itself and the destination by itself. In
        // the alpha channel the colour factors amount to the alpha ones, so either code counts
        // there.
        RewriteMinMax(colorOp, colorSrc, colorDst, blendable, colorSquares, colorSrc == 2, colorDst == 8);
        RewriteMinMax(alphaOp, alphaSrc, alphaDst, blendable, alphaSquares, alphaSrc == 4 || alphaSrc == 2,
                      alphaDst == 6 || alphaDst == 8);
        b.enable = enable ? 1 : 0;
        if (!depthOnly && !stencilTest && !stencilWrite && !depthWrite) {
            // Squaring is marked per target, and separately for colour and alpha, only if the
            // write mask reaches those components. Target 2 writing the three colour components
            // sets squareColorMask to 4.
            if (enable && colorSquares && (b.writeMask & 7) != 0) {
                out.squareColorMask |= static_cast<u8>(1u << n);
            }
            if (enable && alphaSquares && (b.writeMask & 8) != 0) {
                out.squareAlphaMask |= static_cast<u8>(1u << n);
            }
        }
        // Translated after the rewrites, which compare and change the register's own codes.
        b.srcColor = Factor(colorSrc);
        b.dstColor = Factor(colorDst);
        b.colorOp = Op(colorOp);
        b.srcAlpha = Factor(alphaSrc);
        b.dstAlpha = Factor(alphaDst);
        b.alphaOp = Op(alphaOp);
    }

    out.samples = static_cast<u8>(std::max<u32>(samples, 1));
    const u32 clip = regs.Context(PA_CL_CLIP_CNTL);
    out.flags = 0;
    if ((clip >> 19 & 1) == 0) {
        out.flags |= F::NegativeOneToOne;
    }
    if ((clip >> 26 & 3) != 0) {
        out.flags |= F::DepthClamp;
    }
    if ((alphaToMask & 1) != 0) {
        out.flags |= F::AlphaToCoverage;
    }
    if (o.hasPixelShader) {
        out.flags |= F::HasPixelShader;
    }
    // A clear candidate keeps the triangle class but goes without the rectangle-list stage.
    if (primitive == kRectList && !o.clearCandidate) {
        out.flags |= F::RectList;
    }
    // The pixel program iterates over more than one sample of each pixel (PS_ITER_SAMPLES):
    // shaded per sample, which covers any partial rate the state asks for.
    if (o.sampleShading && o.hasPixelShader && out.samples >= 2 && (regs.Context(DB_EQAA) >> 4 & 7) != 0) {
        out.flags |= F::SampleShading;
    }
    return true;
}

} // namespace Gpu
