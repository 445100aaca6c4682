#pragma once
// The scene resolve into SMAA as the draw path calls it: set up with the renderer when the
// settings ask for SMAA, its size-dependent images made at a frame's start, and, right after the
// game's scene-resolve draw, the resolved colour target anti-aliased in place.
#include <functional>
#include <span>

#include "gpu/vulkan/hazards/hazards.h"
#include "gpu/vulkan/smaa/scene_resolve.h"

namespace Gpu {
struct RetiredSet;
}

namespace Zeph::GpuThread {

// The settings values that ask for SMAA.
constexpr bool SmaaWanted(u32 antiAliasing) { return antiAliasing == 3 || antiAliasing == 4; }

class SceneResolveLink {
public:
    // Sets SMAA up from `data` when `wanted`; a set-up that fails leaves it unavailable.
    SceneResolveLink(Gpu::Renderer::Impl& r, bool wanted, const Gpu::SmaaData& data);
    ~SceneResolveLink();
    SceneResolveLink(const SceneResolveLink&) = delete;
    SceneResolveLink& operator=(const SceneResolveLink&) = delete;

    bool Ready() const { return smaa_.ready; }

    // At a frame's start, while nothing records: images for the size the last resolve asked for.
    void FrameStarts(Gpu::RetiredSet& retired);

    // For a draw whose pixel stage is the scene resolve, before it is recorded: the scene's depth
    // among its resource uses (the vertex stage's first `vertexUses`), or null.
    const Gpu::Target* SceneDepth(const Gpu::Target& colour, std::span<const Gpu::ResourceUse> uses, u64 vertexUses);
    // After it was recorded: anti-aliases its first colour target on the thread's command buffer,
    // with the images of the recording seat `seat`.
    void Resolved(Gpu::RecordingThread& t, u32 seat, Gpu::Target& colour, const Gpu::Target* depth);

    // Where the scene's depth is looked for; the render targets unless a test says otherwise.
    std::function<Gpu::Target*(std::span<const u64> uses, u64 firstPixelUse, const Gpu::Target& colour)> findDepth;

    Gpu::SmaaState& State() { return smaa_; }

private:
    Gpu::Renderer::Impl& r_;
    Gpu::SmaaState smaa_;
};

} // namespace Zeph::GpuThread
