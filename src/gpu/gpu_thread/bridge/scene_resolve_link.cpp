// The scene resolve's call site and its life beside the renderer.
#include "gpu/gpu_thread/bridge/scene_resolve_link.h"

#include <mutex>
#include <vector>

#include "gpu/vulkan/textures/eviction.h"

namespace Zeph::GpuThread {

SceneResolveLink::SceneResolveLink(Gpu::Renderer::Impl& r, bool wanted, const Gpu::SmaaData& data) : r_(r) {
    findDepth = [&r](std::span<const u64> uses, u64 firstPixelUse, const Gpu::Target& colour) {
        return Gpu::FindSceneDepth(r.textureState, uses, firstPixelUse, colour);
    };
    if (wanted) {
        Gpu::SetupSmaa(r, smaa_, data);
    }
}

SceneResolveLink::~SceneResolveLink() {
    if (smaa_.ready || !smaa_.seats.empty()) {
        // A frame in flight may still run the passes.
        std::lock_guard lock(*r_.queues.queueMutex);
        vkQueueWaitIdle(r_.queues.queue);
    }
    Gpu::DestroySmaa(r_, smaa_);
}

void SceneResolveLink::FrameStarts(Gpu::RetiredSet& retired) { Gpu::PrepareSmaaImages(r_, smaa_, retired); }

const Gpu::Target* SceneResolveLink::SceneDepth(const Gpu::Target& colour, std::span<const Gpu::ResourceUse> uses,
                                                u64 vertexUses) {
    // Seats look for their draws' depth at once.
    static thread_local std::vector<u64> handles;
    handles.clear();
    for (const Gpu::ResourceUse& u : uses) {
        handles.push_back(u.handle);
    }
    return findDepth ? findDepth(handles, vertexUses, colour) : nullptr;
}

void SceneResolveLink::Resolved(Gpu::RecordingThread& t, u32 seat, Gpu::Target& colour, const Gpu::Target* depth) {
    Gpu::SceneResolved(r_, smaa_, t, seat, colour, depth);
}

} // namespace Zeph::GpuThread
