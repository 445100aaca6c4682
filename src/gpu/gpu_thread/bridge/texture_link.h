#pragma once
// The texture side as the draw link's stage gathering reaches it: guest textures described from
// their T#s and kept current (the once-per-frame change check, resync, uploads in the frame's
// transfer work), render-target aliases, sampler slots, and the storage images a dispatch writes
// (guest textures written back through the tiler before anything reads them, render targets
// through their storage twins). Made here because the texture side sits below the stage library
// that calls it.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "gpu/vulkan/frame/dispatch.h"
#include "gpu/vulkan/hazards/hazards.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/gpu_writes.h"

namespace Gpu {
struct GuestTextures;
struct StageGathering;
struct Upkeep;
struct DumpImage;
class SamplerSlots;
} // namespace Gpu

namespace Zeph::GpuThread {

class TextureLink {
public:
    // `writes` are the frame's GPU-write lists the draw link records into.
    TextureLink(Gpu::Renderer::Impl& renderer, Gpu::GpuWriteState& writes);
    ~TextureLink();
    TextureLink(const TextureLink&) = delete;
    TextureLink& operator=(const TextureLink&) = delete;

    // Points the gathering's texture and sampler slots, and its store write-back, at the texture side.
    void Attach(Gpu::StageGathering& gathering);
    // At a frame's start, before its walk: the write lists of the frame (GPU thread).
    void StartFrame();
    // Before a packet's stages are gathered on the calling thread, which records on `thread`.
    void BeginPacket(Gpu::RecordingThread& thread, bool compute);
    // The images the gathered stages read or write, for the draw's hazards; emptied.
    void TakeUses(std::vector<Gpu::ResourceUse>& into);
    // The render targets the gathered dispatch writes as storage images; emptied.
    std::vector<Gpu::StorageTarget> TakeStorageTargets();
    // After the dispatch or draw: its storage-image writes wait for the store flush, which writes
    // them back before anything reads their bytes.
    void DeferStorageWrites();
    // Copies a linear render target a dispatch wrote back into guest memory, whole.
    void WriteBackStorageTarget(const Gpu::StorageTarget& target);
    // The frame's queued uploads on `cmd`, ahead of its draws.
    void RecordUploads(VkCommandBuffer cmd);
    // Hands the link's guest textures to the renderer's eviction and compaction, which must
    // outlive the link; the link leaves it again when it goes.
    void JoinUpkeep(Gpu::Upkeep& upkeep);
    // The textures the last frame that collected draw lines bound, read back (after that frame).
    std::vector<Gpu::DumpImage> ReadTextures();

    // While the calling thread records a parallel block, its GPU writes, resyncs and
    // materialisations go into the block's own lists (null: into the frame's).
    void RecordIntoBlock(Gpu::ThreadWrites* writes);
    Gpu::ThreadWrites* BlockWrites();
    // A block's deferred texture work, recorded by the join ahead of the block.
    struct JoinTextures {
        std::vector<Gpu::MaterializeRequest> writes; // lazy writes to store into the mirror
        std::vector<std::pair<Gpu::GuestTex*, u64>> textures; // to upload, with their stamps
        bool pixelAndComputeOnly = true; // none of them is read outside the pixel stage
    };
    void JoinTextureWork(VkCommandBuffer cmd, const JoinTextures& work);
    // A block's GPU writes join the frame's list (after the join, in stream order).
    void AppendBlockWrites(const Gpu::ThreadWrites& block);
    // The CPU wrote [begin, end) of guest memory in this frame outside the pages the GPU side
    // watches: textures over those bytes look at them again (GPU thread).
    void PagesWritten(u64 begin, u64 end);

    // Tests' window on the sampler slots the gathering is given.
    const Gpu::SamplerSlots& SamplersForTest() const;

    // Tells the draw path that an inline upload replaced its pushed constants.
    std::function<void()> constantsUnknown;
    // A draw recorded on a seat wrote storage images (its program pair's key).
    std::function<void(u64 programPair)> storageWritingDraw;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace Zeph::GpuThread
