// The look-ahead over an arbitrary submission of two command buffers, from an arbitrary walk
// position and block end: it reads nothing outside the buffers, derives a fixed state from
// whatever the registers hold, and leaves the register files exactly as it found them. No device
// is needed: on a recorder thread with no shader cache nothing is compiled.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/vulkan/pipelines/lookahead.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Every stage is prepared under a key of its address, as the draw path would.
class AnyPreparer : public Gpu::StagePreparer {
public:
    bool Prepare(u8 stage, u64 address, const void*, u64, u32, u32, u8 variant, Gpu::Prepared& out) override {
        out.key = address | stage;
        out.variant = variant;
        out.code.assign(16, 0xBF810000);
        return true;
    }
};

Gpu::Renderer::Impl& Renderer() {
    static AnyPreparer preparer;
    static std::unique_ptr<Gpu::Renderer::Impl> r = [] {
        auto impl = std::make_unique<Gpu::Renderer::Impl>();
        impl->pipelineCaps.path = Gpu::ShaderPath::Monolithic;
        impl->sampleCounts = 1 | 4;
        impl->preparer = &preparer;
        return impl;
    }();
    return *r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 8) {
        return 0;
    }
    u32 control[2];
    std::memcpy(control, data, 8);
    data += 8;
    size -= 8;
    const size_t words = size / 4;
    const size_t split = words == 0 ? 0 : (control[0] & 0xFFFF) % (words + 1);
    // Heap copies of exactly the buffers' lengths, so that a read past either end is caught.
    std::vector<u32> first(split), second(words - split);
    std::memcpy(first.data(), data, split * 4);
    std::memcpy(second.data(), data + split * 4, (words - split) * 4);
    const Gpu::Segment segments[2] = {{first.data(), first.size()}, {second.data(), second.size()}};

    Gpu::RegisterFiles regs;
    regs.segmentIndex = control[0] >> 16 & 3;
    regs.dwordOffset = control[1] & 0xFF;
    for (u32 i = 0; i < 1024; ++i) {
        regs.context[i] = control[1] * (i + 1);
    }
    const Gpu::RegisterFiles before = regs;
    Gpu::LookaheadSettings settings;
    settings.colorFormat = [](u32 info) -> u32 { return (info >> 2 & 0x1F) != 0 ? 37 : 0; };
    const Gpu::CpuRead read{nullptr, [](void*, const void*, u64) -> const void* { return nullptr; }};
    const u64 endSegment = control[1] >> 8 & 3;
    const u64 endDwords = control[1] >> 10 & 0x3FF;
    Gpu::RequestStages(Renderer(), settings, regs, segments, read, endSegment, endDwords, true);
    Check(regs == before);
    return 0;
}
