// Constant patches as recorded: one copy from the mirror into the draw tables for both stages,
// then one complete barrier, and nothing at all without patches.
#include <gtest/gtest.h>

#include "gpu/vulkan/frame/const_patches.h"

namespace {

// What the replaced calls saw in one case. The outer vector of copies has one entry per copy call
// and the inner one its regions, which tells one copy of three regions from three copies.
struct Recorded {
    std::vector<std::vector<VkBufferCopy>> copies;
    std::vector<std::pair<u64, u64>> resident;
    u32 barriers = 0;
    u64 lastDstAccess = 0;
    u32 passEnds = 0;
};

TEST(ConstPatches, AllPatchesOfADrawAreOneCopyThenOneBarrier) {
    // The handles are made-up numbers that are only compared, so the calls that would use them
    // have to be replaced before the patches are applied.
    const auto cmd = reinterpret_cast<VkCommandBuffer>(0x10);
    const auto mirror = reinterpret_cast<VkBuffer>(0x20);
    const auto table = reinterpret_cast<VkBuffer>(0x30);
    // Patch sources are guest addresses; the copy's source offset is the address less this base,
    // so kBase + 0x800 becomes 0x800.
    constexpr u64 kBase = 0x1000;
    using Regions = std::vector<std::array<u64, 3>>;
    struct Case {
        const char* name;
        std::vector<Gpu::ConstPatch> vertex;
        std::vector<Gpu::ConstPatch> pixel;
        Regions regions; // source, destination, size of the one copy; none: no copy
    } cases[] = {
        {"no patches", {}, {}, {}},
        {"one pixel patch", {}, {{0x40, kBase + 0x800, 16}}, {{0x800, 0x2000 + 0x40, 16}}},
        {"both stages, vertex first",
         {{0x10, kBase + 0x100, 8}, {0x20, kBase + 0x200, 4}},
         {{0x0, kBase + 0x300, 32}},
         {{0x100, 0x400 + 0x10, 8}, {0x200, 0x400 + 0x20, 4}, {0x300, 0x2000, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded rec;
        Gpu::BarrierEnv env;
        env.calls.pipelineBarrier = [&rec](VkCommandBuffer, const VkDependencyInfo& info) {
            ++rec.barriers;
            // Overwritten by every barrier, so after the call it holds the last one's access.
            rec.lastDstAccess = info.pMemoryBarriers[0].dstAccessMask;
        };
        env.calls.endRendering = [&rec](VkCommandBuffer) { ++rec.passEnds; };
        Gpu::RecordingThread t;
        t.env = &env;
        t.cmd = cmd;
        // Buffer copies are not allowed inside a rendering pass, so a draw with patches has to end
        // this one first.
        t.pass.open = true;
        Gpu::PatchBuffers b;
        b.mirror = mirror;
        b.mirrorBase = kBase;
        b.drawTable = table;
        b.ensureResident = [&rec](u64 begin, u64 end) { rec.resident.push_back({begin, end}); };
        b.copy = [&](VkCommandBuffer on, VkBuffer from, VkBuffer to, std::span<const VkBufferCopy> regions) {
            EXPECT_EQ(on, cmd);
            EXPECT_EQ(from, mirror);
            EXPECT_EQ(to, table);
            // The regions are copied out, since the span need not outlive the call.
            rec.copies.emplace_back(regions.begin(), regions.end());
        };
        // Destinations are the stage's table offset plus the patch's own: 0x400 + 0x10 for the
        // first vertex patch, 0x2000 + 0x40 for the single pixel patch.
        Gpu::ApplyConstPatches(t, b, c.vertex, 0x400, c.pixel, 0x2000);
        if (c.regions.empty()) {
            EXPECT_TRUE(rec.copies.empty());
            EXPECT_EQ(rec.barriers, 0u);
            // Without patches the pass stays open, so such a draw does not split it.
            EXPECT_TRUE(t.pass.open);
            continue;
        }
        ASSERT_EQ(rec.copies.size(), 1u);
        Regions got;
        for (const VkBufferCopy& r : rec.copies[0]) {
            got.push_back({r.srcOffset, r.dstOffset, r.size});
        }
        EXPECT_EQ(got, c.regions);
        // One residency request is expected per patch, even though the copy is shared.
        EXPECT_EQ(rec.resident.size(), c.regions.size());
        EXPECT_FALSE(t.pass.open);
        EXPECT_EQ(rec.passEnds, 1u);
        // The pass's end and the patches' own: the last is the complete kind, reaching the
        // vertex stages' reads too.
        EXPECT_EQ(rec.lastDstAccess, Gpu::kCompleteBarrier.dstAccess);
    }
}

} // namespace
