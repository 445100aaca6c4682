/*
 * Expands one vertex key and one pixel variant into candidate pipelines, appended to the caller's
 * list. WalkPair counts the targets of the export format and picks the render-target situations by
 * mode, material states and kind of source. AddBlendedPair and AddDepthOnlyPairs both build
 * through Candidate, which fills in the keys and the fixed state. Duplicates are left for the
 * caller to fold, and the walk counter in the context is carried from call to call.
 */
#include "gpu/aot/pair_walk.h"

#include <bit>

namespace Gpu::Aot {

namespace {

constexpr std::uint8_t kBlendFactors[] = {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 14, 1, 1, 10, 11, 15, 16, 17, 18, 12, 13};
constexpr std::uint8_t kBlendOps[] = {0, 1, 3, 4, 2};
constexpr std::uint8_t kVkBlendFactorOne = 1;
constexpr std::uint8_t kNoBlending = 255;
// These are game codes: BlendOpOf turns minimum from 2 into 3 and maximum from 3 into 4. Add is 0
// on both sides, so it can also serve as a result there.
constexpr std::uint8_t kAdd = 0, kMinimum = 2, kMaximum = 3;

constexpr std::uint32_t kDepthStencil = FixedPipelineState::kD32SfloatS8Uint;
// Not a real sample count: WithSamples in the pipeline stage replaces 0 with the configured one.
constexpr std::uint8_t kMsaaSetting = 0;

struct Walk {
    WalkContext& context;
    std::uint64_t vertexKey;
    const PixelEntry& pixel;
    std::uint32_t targets;
};

struct BlendFunction {
    std::uint8_t function, source, destination;
};

// Minimum and maximum ignore their factors; a zero factor marks a blend the game means as add.
BlendFunction Normalised(BlendFunction f) {
    // For example {2, 1, 0} becomes add with factors 0 and 0, {3, 1, 0} becomes add with 1 and 0,
    // and {3, 1, 1} stays maximum.
    if ((f.function == kMinimum || f.function == kMaximum) && (f.source == 0 || f.destination == 0)) {
        if (f.function == kMinimum) {
            f.source = 0;
            f.destination = 0;
        }
        f.function = kAdd;
    }
    return f;
}

PipelinePair& Candidate(const Walk& w, std::uint32_t first, std::uint32_t other, bool depth, std::uint8_t samples) {
    PipelinePair& p = w.context.candidates->emplace_back();
    p.vertexKey = w.vertexKey;
    p.pixelKey = w.pixel.key;
    p.pixelCodeHash = w.context.source->pixelCodeHash;
    p.source = w.context.source->source;
    FixedPipelineState& s = p.state;
    for (std::uint32_t i = 0; i < w.targets; ++i) {
        // A target that is not exported keeps its slot: 0x404 counts three targets, and slot 1 is
        // given no format here.
        if ((w.pixel.colourFormat >> (4 * i) & 0xF) != 0) {
            s.colorFormats[i] = i == 0 ? first : other;
        }
    }
    s.depthFormat = depth ? kDepthStencil : 0;
    s.stencilFormat = depth ? kDepthStencil : 0;
    s.colorCount = static_cast<std::uint8_t>(w.targets);
    s.samples = samples;
    s.topologyClass = FixedPipelineState::Triangles;
    s.flags = FixedPipelineState::HasPixelShader | FixedPipelineState::NegativeOneToOne;
    return p;
}

PipelinePair& AddBlendedPair(const Walk& w, std::uint32_t first, std::uint32_t other, bool depth, std::uint8_t samples,
                             const MaterialStates* states) {
    PipelinePair& p = Candidate(w, first, other, depth, samples);
    if (states == nullptr || states->extension[0] == kNoBlending) {
        return p;
    }
    const auto& e = states->extension;
    const BlendFunction colour = Normalised({e[0], e[2], e[4]});
    // With {0, 255, 4, 9, 5, 9} alpha takes the colour triple 0, 4, 5 and the two 9s are ignored.
    const BlendFunction alpha = Normalised(e[1] == kNoBlending ? BlendFunction{e[0], e[2], e[4]} : BlendFunction{e[1], e[3], e[5]});
    for (std::uint32_t i = 0; i < w.targets; ++i) {
        BlendAttachment& b = p.state.blend[i];
        b.enable = 1;
        b.writeMask = 0xF;
        b.srcColor = BlendFactorOf(colour.source);
        b.dstColor = BlendFactorOf(colour.destination);
        b.colorOp = BlendOpOf(colour.function);
        b.srcAlpha = BlendFactorOf(alpha.source);
        b.dstAlpha = BlendFactorOf(alpha.destination);
        b.alphaOp = BlendOpOf(alpha.function);
    }
    return p;
}

void AddDepthOnlyPairs(const Walk& w) {
    const Walk none{w.context, w.vertexKey, w.pixel, 0};
    Candidate(none, 0, 0, true, kMsaaSetting);
    Candidate(none, 0, 0, true, 1);
}

} // namespace

std::uint32_t ColourTargetCount(std::uint32_t x) {
    if (x >= 0x10000000) {
        return 8;
    }
    // Zero is handled apart because 31 minus its 32 leading zeros would wrap. For 0x404 the
    // highest set bit is 10, and 10 / 4 + 1 gives 3.
    return x == 0 ? 0 : (31 - static_cast<std::uint32_t>(std::countl_zero(x))) / 4 + 1;
}

std::uint8_t BlendFactorOf(std::uint8_t code) {
    return code < std::size(kBlendFactors) ? kBlendFactors[code] : kVkBlendFactorOne;
}

std::uint8_t BlendOpOf(std::uint8_t code) {
    return code < std::size(kBlendOps) ? kBlendOps[code] : kAdd;
}

void WalkPair(WalkContext& context, std::uint64_t vertexKey, const PixelEntry& pixel, std::uint8_t mode) {
    // The limit counts walks, not candidates: one walk may append several, or none.
    if (context.walks++ >= kMaxWalksPerSource) {
        return;
    }
    const Walk w{context, vertexKey, pixel, ColourTargetCount(pixel.colourFormat)};
    const PairSource& source = *context.source;
    if (mode == 2) {
        AddBlendedPair(w, context.srgbTarget, context.srgbTarget, false, 1, nullptr);
        return;
    }
    if (!source.states.empty()) {
        for (const MaterialStates& s : source.states) {
            if (w.targets < 2) {
                const std::uint32_t first = s.special == 1 ? kFormatR8G8B8A8Unorm : context.srgbTarget;
                // special doubles as the sample count: 1 is single-sampled, 0 the configured MSAA
                // level.
                AddBlendedPair(w, first, kFormatR8G8B8A8Unorm, true, s.special, &s);
            } else if (s.special == 1) {
                AddBlendedPair(w, kFormatR8G8B8A8Unorm, kFormatR8G8B8A8Unorm, true, 1, &s);
            } else if (source.codeHash != 0) {
                // This pair waits for its pixel program even when the source's own pixelCodeHash
                // is 0; without a code hash nothing is added.
                AddBlendedPair(w, kFormatR8G8B8A8Unorm, kFormatR8G8B8A8Unorm, true, 1, &s).pixelCodeHash = source.codeHash;
            }
        }
        return;
    }
    if (w.targets == 0) {
        AddDepthOnlyPairs(w);
        return;
    }
    if (context.unnamed) {
        AddDepthOnlyPairs(w);
        AddBlendedPair(w, context.target, kFormatR8G8B8A8Unorm, true, 1, nullptr);
        if (mode == 1) {
            return;
        }
        AddBlendedPair(w, context.target, kFormatR8G8B8A8Unorm, false, 1, nullptr);
        AddBlendedPair(w, context.srgbTarget, context.srgbTarget, false, 1, nullptr);
        return;
    }
    // What is left is a source with neither states nor the unnamed mark, as an embedded one is.
    AddBlendedPair(w, context.target, kFormatR8G8B8A8Unorm, false, 1, nullptr);
    AddBlendedPair(w, context.srgbTarget, context.srgbTarget, false, 1, nullptr);
    AddBlendedPair(w, context.target, kFormatR8G8B8A8Unorm, true, kMsaaSetting, nullptr);
}

} // namespace Gpu::Aot
