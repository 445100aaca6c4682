// Blend translation and the squaring of scaled MIN/MAX.
#include "gpu/vulkan/frame/blend.h"

#include "gpu/vulkan/textures/formats.h"

namespace Gpu {

namespace {

// Register numbers; the context registers start at 0xA000, which Ctx subtracts. The registers of a
// colour target repeat every 15, so the info register of target 1 is 0xA318 + 15 + 4 = 0xA32B.
enum : u32 {
    CB_TARGET_MASK = 0xA08E,
    SPI_PS_INPUT_ENA = 0xA1B3,
    SPI_PS_INPUT_ADDR = 0xA1B4,
    CB_BLEND0_CONTROL = 0xA1E0,
    DB_RENDER_CONTROL = 0xA000,
    DB_DEPTH_CONTROL = 0xA200,
    CB_COLOR_CONTROL = 0xA202,
    DB_SHADER_CONTROL = 0xA203,
    DB_ALPHA_TO_MASK = 0xA2DC,
    CB_COLOR0_BASE = 0xA318,
};
constexpr u32 kColorStride = 15;
constexpr u32 kInfo = 4;

enum : u32 { ZERO = 0, ONE = 1, SRC_COLOR = 2, SRC_ALPHA = 4, DST_ALPHA = 6, DST_COLOR = 8 };
enum : u32 { ADD = 0, MIN = 2, MAX = 3 };

// Indexed by the register's factor, giving the VkBlendFactor value: SRC_ALPHA, 4 here, gives 6,
// which is VK_BLEND_FACTOR_SRC_ALPHA. Values beyond the table become ONE.
constexpr u8 kFactors[21] = {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 14, 1, 1, 10, 11, 15, 16, 17, 18, 12, 13};
u32 VkFactor(u32 gcn) { return gcn < std::size(kFactors) ? kFactors[gcn] : 1; }
constexpr u8 kOps[5] = {0, 1, 3, 4, 2};
u32 VkOp(u32 gcn) { return gcn < std::size(kOps) ? kOps[gcn] : 0; }

u32 Ctx(const Registers& r, u32 reg) { return r.context[reg - 0xA000]; }

// One combine's class: 0 as is, 1 rewritten to ADD, 2 squared, 3 not representable.
u32 Classify(u32& fn, u32& src, u32& dst, bool normalized, bool alpha) {
    if (fn != MIN && fn != MAX) {
        return 0;
    }
    // Vulkan's MIN and MAX ignore the blend factors, so they carry over unchanged when both
    // factors are ONE.
    if (src == ONE && dst == ONE) {
        return 0;
    }
    // The cases below need values that are not negative: max(0, x) = x and min(x*x, y*y) = min(x,
    // y) * min(x, y) fail otherwise.
    if (!normalized) {
        return 3;
    }
    // In the alpha combine a colour factor means alpha too, so either name gives a square. In the
    // colour combine SRC_ALPHA would scale by another channel, which is no square.
    const bool squareSrc = src == SRC_COLOR || (alpha && src == SRC_ALPHA);
    const bool squareDst = dst == DST_COLOR || (alpha && dst == DST_ALPHA);
    if (squareSrc && squareDst) {
        return 2;
    }
    // With one side at 0, MIN yields 0 and MAX yields the other side, so an ADD gives the same
    // result.
    if (src == ZERO || dst == ZERO) {
        if (fn == MIN) {
            src = ZERO;
            dst = ZERO;
        }
        fn = ADD;
        return 1;
    }
    return 3;
}

} // namespace

// Word 0 packs pixelStage in bit 0, present in bits 1-8 and the count from bit 9; words 2-9 hold
// the blend controls and 10-17 the colour infos. A pixel stage with targets 0 and 1 gives 1 | 6 |
// 1024 = 1031. A register that TranslateBlend comes to depend on must be added here, or BlendCache
// would return an old result.
BlendKey MakeBlendKey(const Registers& r, bool pixelStage, u32 present, u32 colourCount) {
    BlendKey k;
    k.words[0] = (pixelStage ? 1u : 0u) | (present & 0xFF) << 1 | colourCount << 9;
    k.words[1] = Ctx(r, CB_TARGET_MASK);
    for (u32 n = 0; n < colourCount && n < 8; ++n) {
        k.words[2 + n] = Ctx(r, CB_BLEND0_CONTROL + n);
        k.words[10 + n] = r.context[CB_COLOR0_BASE - 0xA000 + n * kColorStride + kInfo];
    }
    return k;
}

u32 BlendWriteMask(u32 targetMask, u32 colorInfo, u32 slot) {
    const u32 nib = targetMask >> (4 * (slot & 7)) & 0xF;
    const u32 order = ColorComponentOrder(colorInfo >> 11 & 3, colorInfo >> 2 & 0x1F);
    u32 mask = 0;
    for (u32 c = 0; c < 4; ++c) {
        if ((nib >> c & 1) != 0) {
            // A byte of 4 or more names the channel to write, counted from 4: component 0 with
            // byte 6 sets bit 2. A lower byte leaves the component in its place.
            const u32 b = order >> (8 * c) & 0xFF;
            mask |= 1u << (b >= 4 ? b - 4 : c);
        }
    }
    return mask;
}

void TranslateBlend(const BlendKey& key, BlendResult& out) {
    out = BlendResult{};
    const u32 w0 = key.words[0];
    const bool pixelStage = (w0 & 1) != 0;
    out.colourCount = std::min<u32>(w0 >> 9 & 0xF, 8);
    for (u32 n = 0; n < out.colourCount; ++n) {
        const bool present = (w0 >> (n + 1) & 1) != 0;
        const u32 control = key.words[2 + n];
        const u32 info = key.words[10 + n];
        out.enable[n] = present && (control >> 30 & 1) != 0 ? 1 : 0;
        out.writeMask[n] = present && pixelStage ? BlendWriteMask(key.words[1], info, n) : 0;
        u32 cSrc = control & 0x1F, cFn = control >> 5 & 7, cDst = control >> 8 & 0x1F;
        u32 aSrc = cSrc, aFn = cFn, aDst = cDst;
        if ((control >> 29 & 1) != 0) {
            aSrc = control >> 16 & 0x1F;
            aFn = control >> 21 & 7;
            aDst = control >> 24 & 0x1F;
        }
        const u32 numberType = info >> 8 & 7;
        const bool normalized = numberType == 0 || numberType == 6;
        // Classify may rewrite the function and factors in place, and the equation below is built
        // from the rewritten ones.
        const u32 colourClass = Classify(cFn, cSrc, cDst, normalized, false);
        const u32 alphaClass = Classify(aFn, aSrc, aDst, normalized, true);
        const bool rgbWritten = out.enable[n] != 0 && (out.writeMask[n] & 7) != 0;
        const bool alphaWritten = out.enable[n] != 0 && (out.writeMask[n] & 8) != 0;
        // Counted once per target, even when colour and alpha both fail, and just for channels
        // that blending really writes.
        if ((rgbWritten && colourClass == 3) || (alphaWritten && alphaClass == 3)) {
            ++out.notRepresentable;
        }
        if (rgbWritten && colourClass == 2) {
            out.colourSquareMask |= static_cast<u8>(1u << n);
        }
        if (alphaWritten && alphaClass == 2) {
            out.alphaSquareMask |= static_cast<u8>(1u << n);
        }
        out.equation[n] = {VkFactor(cSrc), VkFactor(cDst), VkOp(cFn), VkFactor(aSrc), VkFactor(aDst), VkOp(aFn)};
    }
    out.needsSquaring = (out.colourSquareMask | out.alphaSquareMask) != 0;
    // The squaring equation multiplies the target by itself: after a MIN of 0.5 and 0.8 it turns
    // 0.5 into 0.25, the same as min(0.25, 0.64). Written targets that need no squaring are
    // enabled too, with ZERO and ONE, because without blending a draw would overwrite them.
    for (u32 n = 0; n < out.colourCount; ++n) {
        out.squareEnable[n] = out.writeMask[n] != 0 ? 1 : 0;
        out.squareEquation[n] = {VK_BLEND_FACTOR_ZERO,
                                 (out.colourSquareMask >> n & 1) != 0 ? VK_BLEND_FACTOR_DST_COLOR : VK_BLEND_FACTOR_ONE,
                                 VK_BLEND_OP_ADD,
                                 VK_BLEND_FACTOR_ZERO,
                                 (out.alphaSquareMask >> n & 1) != 0 ? VK_BLEND_FACTOR_DST_ALPHA : VK_BLEND_FACTOR_ONE,
                                 VK_BLEND_OP_ADD};
    }
}

// Remembers a single key. The returned reference is the cache's own result, which the next call
// with another key overwrites.
const BlendResult& BlendCache::Get(const BlendKey& key, bool& translated) {
    translated = !valid_ || !(key == key_);
    if (translated) {
        key_ = key;
        TranslateBlend(key, result_);
        valid_ = true;
    }
    return result_;
}

SquarePlan PlanSquareDraw(const BlendResult& b, const SquareContext& c) {
    if (c.interlock || b.colourCount == 0 || !b.needsSquaring) {
        return {};
    }
    // Tested before the two ways of squaring, so a draw with depth writes or active stencil is not
    // squared even if a pipeline for it exists.
    if (c.zWrite || c.stencilActive) {
        return {SquareDraw::NotSquared, kBlendNotSquared};
    }
    if (c.dynamicBlend) {
        return {SquareDraw::DynamicBlend, kBlendSquared};
    }
    if (c.squarePipeline) {
        return {SquareDraw::SquarePipeline, kBlendSquared};
    }
    return {SquareDraw::Missing, kBlendSquarePipelineMissing};
}

bool InterlockRegistersAllow(const Registers& r, const InterlockFacts& f) {
    const u32 info = r.context[CB_COLOR0_BASE - 0xA000 + kInfo];
    if ((f.present & 1) == 0 || (f.present & 0xFE) != 0 || r.psAddress == 0 || !f.interlockUsable ||
        !f.storageView || !f.queriesIdle || (Ctx(r, CB_COLOR_CONTROL) >> 4 & 7) != 1) {
        return false;
    }
    // Mask 8 means that alpha alone is written; sRGB formats store alpha without the colour curve.
    if (ColorFormatToVk(info & 0xFFFF) != VK_FORMAT_R8G8B8A8_SRGB ||
        BlendWriteMask(Ctx(r, CB_TARGET_MASK), info, 0) != 8) {
        return false;
    }
    // The alpha combine is picked as in TranslateBlend, and the colour factors are accepted beside
    // the alpha ones because in this combine they mean alpha.
    const u32 control = Ctx(r, CB_BLEND0_CONTROL);
    const bool separate = (control >> 29 & 1) != 0;
    const u32 fn = separate ? control >> 21 & 7 : control >> 5 & 7;
    const u32 src = separate ? control >> 16 & 0x1F : control & 0x1F;
    const u32 dst = separate ? control >> 24 & 0x1F : control >> 8 & 0x1F;
    if ((control >> 30 & 1) == 0 || (fn != MIN && fn != MAX) || (src != SRC_ALPHA && src != SRC_COLOR) ||
        (dst != DST_ALPHA && dst != DST_COLOR)) {
        return false;
    }
    const u32 dc = Ctx(r, DB_DEPTH_CONTROL);
    const u32 shader = Ctx(r, DB_SHADER_CONTROL);
    if ((dc & 1) != 0 || (dc >> 2 & 1) != 0 || (Ctx(r, DB_RENDER_CONTROL) & 3) != 0 ||
        (Ctx(r, DB_ALPHA_TO_MASK) & 1) != 0 || (shader & 1) != 0 || (shader >> 6 & 1) != 0) {
        return false;
    }
    const u32 inputAddr = Ctx(r, SPI_PS_INPUT_ADDR);
    // An SPI_PS_INPUT_ADDR of 0 counts as not set, and SPI_PS_INPUT_ENA decides instead.
    const u32 input = inputAddr != 0 ? inputAddr : Ctx(r, SPI_PS_INPUT_ENA);
    return (input >> 14 & 1) == 0;
}

} // namespace Gpu
