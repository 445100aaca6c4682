// Arbitrary colour-buffer and depth-buffer words either make no target (with its issue) or a
// request whose image extent lies inside the surface and the device's limits, with a sample count
// the device has; a renderer state without a device takes the depth path to its end.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/vulkan/textures/targets.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

constexpr Gpu::TargetLimits kLimits{16384, 0x200000000ull, 2ull << 30};

Gpu::Renderer::Impl& State() {
    static Gpu::Renderer::Impl* state = [] {
        auto* s = new Gpu::Renderer::Impl;
        s->mirror.mirrorBase = kLimits.windowBase;
        s->mirror.mirrorSize = kLimits.windowSize;
        s->sampleCounts = 0x5;
        return s;
    }();
    return *state;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    // Words 0-5: CB_COLORn_BASE to ATTRIB; 6: the tag; 7: the screen scissor; 8: the device's
    // sample counts; the rest: depth-buffer registers.
    u32 w[16] = {};
    std::memcpy(w, data, std::min(size, sizeof(w)));
    const Gpu::TargetRequest q = Gpu::ColorTargetRequest(w, w[6], w[7]);
    if (Gpu::TargetRequestValid(q, kLimits)) {
        const Gpu::Extent2 e = Gpu::TargetExtent(q);
        Check(e.width >= 1 && e.height >= 1 && e.width <= q.width && e.height <= q.height);
        Check(e.width <= kLimits.maxDimension && e.height <= kLimits.maxDimension);
        Check(q.address >= kLimits.windowBase && q.address < kLimits.windowBase + kLimits.windowSize);
        const u32 supported = w[8] | 1;
        const u32 s = Gpu::SupportedSamples(q.samples, supported);
        Check(s >= 1 && s <= q.samples && (s == 1 || (supported & s) != 0));
    }

    std::vector<u32> context(0x201, 0);
    const u32 slots[] = {0x000, 0x00D, 0x010, 0x011, 0x014, 0x015, 0x016, 0x200};
    for (u32 i = 0; i < 8; ++i) {
        context[slots[i]] = w[8 + i];
    }
    Gpu::Renderer::Impl& s = State();
    Gpu::PrepareDepthStencil(s, context, w[6]);
    // Without a device nothing is ever made.
    Check(s.textureState.targets.empty());
    return 0;
}
