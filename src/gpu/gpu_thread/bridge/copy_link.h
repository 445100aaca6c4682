#pragma once
// The game's linear rectangle copy joined to the dispatch: the prepared compute stage recognised
// as the copy, the renderer's facts about both ranges gathered, and the copy done on the CPU or
// as a buffer copy in place of the compute program. Made here because the facts come from the
// stage, texture and guest-memory libraries above the frame library.
#include <span>
#include <vector>

#include "gpu/gpu_thread/bridge/texture_link.h"
#include "gpu/vulkan/frame/linear_copy.h"
#include "gpu/vulkan/frame/linear_copy_exec.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {
struct GpuWriteState;
struct RecordingThread;
struct StageGathering;
struct StageRequest;
} // namespace Gpu

namespace Zeph::GpuThread {

class CopyLink {
public:
    CopyLink(Gpu::Renderer::Impl& r, Gpu::StageGathering& gathering, Gpu::GpuWriteState& writes,
             TextureLink& textures);

    // True when the dispatch was the copy and is done (or dropped with its line); false when the
    // normal dispatch must run. `request` is the compute stage just prepared; `persistent` the
    // persistent register file from 0x2C00; `body` the packet's group counts.
    bool TryDispatch(Gpu::RecordingThread& t, const Gpu::StageRequest& request, std::span<const u32> persistent,
                     const u32* body, const Gpu::CpuRead& read);
    // The guest writes deferred while the frame had parallel blocks, once the walk is over.
    void ApplyDeferred();

    // The game executable's data; the GPU thread's reader of the loaded game by default.
    Gpu::GameDataRead gameData;

private:
    void WriteGuest(u64 destination, const void* source, u64 length);

    Gpu::Renderer::Impl& r_;
    Gpu::StageGathering& gathering_;
    Gpu::GpuWriteState& writes_;
    TextureLink& textures_;
    std::vector<Gpu::DeferredGuestWrite> deferred_;
};

} // namespace Zeph::GpuThread
