// Arbitrary draw and dispatch bodies, index ranges, V#s, copy descriptors and light constants:
// every decision is a plan or a skip, never a fault, and what is planned stays inside the mirror
// and inside the scissor it was given.
#include <array>
#include <cstdlib>
#include <cstring>

#include "gpu/vulkan/frame/dispatch.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/linear_copy.h"

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
constexpr u64 kBase = 0x200000000ull;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    std::array<u32, 64> w{};
    std::memcpy(w.data(), data, std::min(size, sizeof(w)));
    const u64 mirrorSize = (u64(w[0] & 0xFFFF) + 1) << 16;
    const u32 opcode = std::array<u32, 3>{Gpu::kDrawIndexAuto, Gpu::kDrawIndex2, Gpu::kDrawIndexOffset2}[w[1] % 3];
    const u64 indexBase = kBase + (u64(w[2]) << 8) - (w[3] & 0xFFFF);
    const u32 indexSize = w[3] >> 31 ? 4 : 2;

    const Gpu::IndexPlan p = Gpu::PlanIndices(opcode, &w[4], indexBase, indexSize, kBase, mirrorSize, w[1] & 8);
    if (p.skip == nullptr) {
        Check(p.guest >= kBase && p.end - kBase <= mirrorSize && p.offset <= p.guest - kBase);
        Check((p.guest - kBase - p.offset) / indexSize == p.firstIndex);
    }
    const Gpu::DrawCall d = Gpu::PlanDrawCall(opcode, &w[4], w[1] & 16, w[8], p.firstIndex, w[9]);
    Check(d.instances >= 1);

    if (const auto r = Gpu::StoredRange(&w[10], kBase, mirrorSize))
        Check(r->begin >= kBase && r->end > r->begin && r->end - kBase <= mirrorSize && r->end - r->begin <= 1u << 30);

    const auto src = Gpu::LinearImageDesc(&w[16]);
    const auto dst = Gpu::LinearImageDesc(&w[24]);
    if (src && dst) {
        const Gpu::CopyParams params{w[32] & 0x3FFF, w[33] & 0x3FFF, w[34] & 0x3FFF,
                                     w[35] & 0x3FFF, w[36] & 0x3FFF, w[37] & 0x3FFF};
        const std::array<u32, 3> groups{w[38], w[39], w[40]};
        if (const auto r = Gpu::PlanLinearCopy(*src, *dst, params, groups, kBase, mirrorSize)) {
            Check(r->srcStart < r->srcEnd && r->dstStart < r->dstEnd);
            Check(r->srcEnd <= r->dstStart || r->dstEnd <= r->srcStart);
            Check(r->dstEnd - kBase <= mirrorSize && r->srcEnd - kBase <= mirrorSize);
        }
    }

    std::array<u32, 44> table{};
    std::memcpy(table.data(), data, std::min(size, sizeof(table)));
    const VkRect2D scissor{{s32(w[41] & 0x1FFF), s32(w[42] & 0x1FFF)}, {w[43] & 0x1FFF, w[44] & 0x1FFF}};
    VkViewport viewport{};
    std::memcpy(&viewport, &w[45], sizeof(viewport));
    const VkRect2D out = Gpu::LightScissor(scissor, viewport, table.data());
    Check(out.offset.x >= scissor.offset.x && out.offset.y >= scissor.offset.y);
    Check(u64(out.offset.x) + out.extent.width <= u64(scissor.offset.x) + scissor.extent.width);
    Check(u64(out.offset.y) + out.extent.height <= u64(scissor.offset.y) + scissor.extent.height);
    return 0;
}
