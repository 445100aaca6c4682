// The CPU side of a retired frame (occlusion counts and read-back ranges into guest memory) and
// the memory figures of the statistics record.
#include <algorithm>
#include <cstring>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {
// Gathers what a retired frame leaves for the CPU and hands it on through the query callback.
// ReadOcclusionResults does its work once per pending frame: occlusion counts go out first, then
// the read-back ranges, and the frame's completion function is returned to the caller rather than
// run here. MemoryStats separately converts byte totals into the MB fields of the shared
// statistics record.
constexpr u64 kResultBlock = 128;
constexpr u64 kPage = 4096;
f32 Mb(u64 bytes) {
    return static_cast<f32>(static_cast<f64>(bytes) / static_cast<f64>(kMiB));
}
} // namespace

void Occlusion::ReadOcclusionResults(std::function<void()>& out) {
    out = nullptr;
    if (retirement.pendingFrame.readBack) {
        return;
    }
    retirement.pendingFrame.readBack = true;
    occlusionResults.assign(occlusionQueryCount, 0);
    // Even and odd slots use different pools. The wait flag blocks until the counts are available.
    if (occlusionQueryCount != 0) {
        memory.calls.queryResults(queues.device, occlusionPools[frame.slotIndex & 1], 0,
                                  occlusionQueryCount, sizeof(u64) * occlusionQueryCount,
                                  occlusionResults.data(), sizeof(u64),
                                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    }
    const bool deliver = !retirement.pendingFrame.noGuestWrites && queryCallback;
    if (deliver) {
        const size_t n = std::min(occlusionResults.size(), queryAddresses.size());
        for (size_t i = 0; i < n; ++i) {
            u8 block[kResultBlock] = {};
            const u64 one = 1;
            // The block holds 1 and the count plus 1, so subtracting them gives the count: 5
            // samples are stored as 1 and 6.
            const u64 value = occlusionResults[i] + 1;
            std::memcpy(block, &one, 8);
            std::memcpy(block + 8, &value, 8);
            queryCallback(queryAddresses[i], block, kResultBlock);
        }
    }
    writtenPieces.clear();
    if (deliver) {
        for (const Readback& r : readbacks) {
            for (u64 done = 0; done < r.size;) {
                const u64 address = r.guest + done;
                // A piece never crosses a page: 0x300 bytes at 0x1F00 go out as 0x100, then 0x200.
                const u64 chunk = std::min(r.size - done, kPage - address % kPage);
                const u64 value = queryCallback(address, readbackMapping + r.offset + done, chunk);
                writtenPieces.push_back({address, chunk, value});
                done += chunk;
            }
        }
    }
    out = std::move(retirement.pendingFrame.frameDone);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    retirement.pendingFrame.frameDone = nullptr;
}

RendererStats& Renderer::MemoryStats() {
    return impl_->MemoryStats();
}

RendererStats& Renderer::Impl::MemoryStats() {
    // At debug level 0 the memory fields keep their earlier values.
    if (switches.debugLevel == 0) {
        return stats;
    }
    const ImagePoolFigures pool = memory.textures->Figures();
    stats.imageBlocksMb = Mb(pool.blockCount * pool.blockSize);
    stats.imageFreeMb = Mb(pool.freeBytes);
    stats.targetBlocksMb = Mb(pool.targetBlocks * pool.blockSize);
    stats.drainingBlocksMb = Mb(pool.drainingBlocks * pool.blockSize);
    stats.mirrorMb = Mb(memory.heldMirrorBytes.load());
    stats.dedicatedImagesMb = Mb(pool.dedicatedBytes);
    stats.deviceBuffersMb = Mb(memory.heldDeviceBufferBytes.load());
    stats.hostBuffersMb = Mb(memory.heldHostBufferBytes.load());
    stats.guestTextures = static_cast<u32>(pool.guestTextures);
    return stats;
}

} // namespace Gpu
