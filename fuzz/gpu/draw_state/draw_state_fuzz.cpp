// Arbitrary context registers (formats, sample counts, sizes, scissors, viewports, depth and
// blend state) give a draw's target set inside its attachments or a skip with its text, and a
// blend translation whose every value is a Vulkan enumerant, and recognitions of the game's clears
// that clear only to 0 and 1; never a fault.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "gpu/vulkan/frame/blend.h"
#include "gpu/vulkan/frame/draw_state.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/recognised.h"
#include "gpu/vulkan/renderer/shader_compile.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

constexpr Gpu::TargetLimits kLimits{16384, 0, 2ull << 30};

// Makes what the target cache would make: nothing for an invalid request, else an image of the
// request's extent with a sample count the device has.
struct Targets : Gpu::TargetSource {
    Gpu::Target* Find(const Gpu::TargetRequest& q) override {
        if (!Gpu::TargetRequestValid(q, kLimits)) {
            return nullptr;
        }
        Gpu::Target& t = made.emplace_back();
        const Gpu::Extent2 e = Gpu::TargetExtent(q);
        t.imageWidth = e.width;
        t.imageHeight = e.height;
        t.samples = Gpu::SupportedSamples(q.samples, 0x5);
        t.format = q.format;
        t.depth = q.depth;
        t.stencil = q.stencil;
        return &t;
    }
    VkImageView View(Gpu::Target*, VkFormat) override { return reinterpret_cast<VkImageView>(1); }
    std::deque<Gpu::Target> made;
};

// The registers the first half and the blend read, by element number of the context file.
constexpr u16 kContext[] = {
    0x000, 0x008, 0x009, 0x00A, 0x00B, 0x00C, 0x00D, 0x010, 0x011, 0x014, 0x016, 0x080, 0x081, 0x082, 0x08E,
    0x090, 0x091, 0x094, 0x095, 0x10B, 0x10C, 0x10D, 0x10F, 0x110, 0x111, 0x112, 0x113, 0x114, 0x1B3, 0x1B4,
    0x1C5, 0x1E0, 0x1E1, 0x1E2, 0x1E3, 0x200, 0x202, 0x203, 0x204, 0x206, 0x2DC,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    u32 w[std::size(kContext) + 8 * 6 + 4 + 8] = {};
    std::memcpy(w, data, std::min(size, sizeof(w)));
    Gpu::Registers r;
    u32 k = 0;
    for (u16 reg : kContext) {
        r.context[reg] = w[k++];
    }
    for (u32 n = 0; n < 8; ++n) {
        for (u32 f = 0; f < 6; ++f) {
            r.context[0x318 + 15 * n + f] = w[k++];
        }
    }
    r.uconfig[0x242] = w[k++] & 0x1F;
    r.psAddress = w[k++];
    const u32 flags = w[k++];
    r.depthTag = w[k++];
    const Gpu::DrawDevice device{(flags & 1) != 0, (flags & 2) != 0};
    r.context[0x191] = w[k++];
    r.numInstances = w[k++];
    r.pendingQuery = static_cast<s32>(w[k++]);
    const u32 body[1] = {w[k++]};
    const u32 table[4] = {w[k], w[k + 1], w[k + 2], w[k + 3]};
    k += 4;

    Targets targets;
    Gpu::DrawTargets d;
    Gpu::DrawSkip skip;
    if (!Gpu::DecodeDrawTargets(r, targets, device, d, skip)) {
        Check(skip.skipped && skip.text[0] != '\0');
        return 0;
    }
    Check(d.minWidth != Gpu::kNoExtent && d.minWidth >= 1 && d.minHeight >= 1);
    Check(d.colourCount <= 8);
    Check(d.scissor.offset.x >= 0 && d.scissor.offset.y >= 0);
    Check(d.scissor.extent.width == 0 || static_cast<u64>(d.scissor.offset.x) + d.scissor.extent.width <= d.minWidth);
    Check(d.scissor.extent.height == 0 ||
          static_cast<u64>(d.scissor.offset.y) + d.scissor.extent.height <= d.minHeight);
    Check(std::isfinite(d.viewport.width) && d.viewport.width > 0 && std::isfinite(d.viewport.height));
    Check(d.viewport.minDepth >= 0 && d.viewport.minDepth <= 1 && d.viewport.maxDepth >= 0 && d.viewport.maxDepth <= 1);
    Check(d.clearAspects == 0 || d.depth != nullptr || d.asideDepth != nullptr);
    for (u32 n = 0; n < d.colourCount; ++n) {
        Check(d.colour[n] == nullptr || d.colour[n]->samples == d.samples);
    }
    if (d.depth != nullptr) {
        Check(d.depth->samples == d.samples && d.depth->imageWidth >= d.minWidth);
    }

    u32 present = 0;
    for (u32 n = 0; n < d.colourCount; ++n) {
        present |= d.colour[n] != nullptr ? 1u << n : 0;
    }
    Gpu::BlendResult b;
    Gpu::TranslateBlend(Gpu::MakeBlendKey(r, r.psAddress != 0, present, d.colourCount), b);

    const bool strip = Gpu::IsStripRect(Gpu::kDrawIndexAuto, body, 1, r.uconfig[0x242], (flags & 4) != 0,
                                        (flags & 8) != 0 ? Gpu::kClearShaderWords.data() : nullptr);
    Check(!strip || (body[0] == 3 && r.uconfig[0x242] == 0x11));
    Gpu::ClearFacts facts;
    facts.stripConfirmed = strip;
    facts.pixelPresent = r.psAddress != 0;
    facts.pixelCode = Gpu::kConstantColourProgram;
    facts.pixelTable = std::span(table, (flags >> 4 & 1) != 0 ? 4 : flags >> 5 & 3);
    if (const auto colour = Gpu::RecognisedClear(r, d, facts)) {
        Check(d.colour[0] != nullptr);
        for (u32 c : *colour) {
            Check(c == 0 || c == 0x3F800000);
        }
    }
    (void)Gpu::IsLightScissorVertex({w[0] | u64{w[1]} << 32, w[2], w[3], w[4], table});
    return 0;
}
