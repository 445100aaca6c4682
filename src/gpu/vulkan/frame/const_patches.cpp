// Constant patches of a draw or dispatch.
#include "gpu/vulkan/frame/const_patches.h"

namespace Gpu {

void DriverPatchCopy(PatchBuffers& b) {
    b.copy = [](VkCommandBuffer cmd, VkBuffer from, VkBuffer to, std::span<const VkBufferCopy> regions) {
        vkCmdCopyBuffer(cmd, from, to, static_cast<u32>(regions.size()), regions.data());
    };
}

void ApplyConstPatches(RecordingThread& t, const PatchBuffers& b, std::span<const ConstPatch> first, u64 firstTable,
                       std::span<const ConstPatch> second, u64 secondTable) {
    if (first.empty() && second.empty()) {
        return;
    }
    // Copies cannot run inside a rendering pass.
    EndRendering(t, true);
    static thread_local std::vector<VkBufferCopy> regions;
    // The vector keeps its contents between calls on a thread; without this, old patches would be
    // copied again.
    regions.clear();
    auto add = [&](std::span<const ConstPatch> patches, u64 table) {
        for (const ConstPatch& p : patches) {
            if (b.ensureResident) {
                b.ensureResident(p.source, p.source + p.size);
            }
            // With mirrorBase 0x5000 and table 0x200, source 0x5100 and destination 0x10 copy from
            // offset 0x100 to 0x210.
            regions.push_back({p.source - b.mirrorBase, table + p.destination, p.size});
        }
    };
    add(first, firstTable);
    add(second, secondTable);
    b.copy(t.cmd, b.mirror, b.drawTable, regions);
    Barrier(t, t.cmd, false);
}

} // namespace Gpu
