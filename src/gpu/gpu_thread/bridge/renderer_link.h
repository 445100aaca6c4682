#pragma once
// The renderer of the GPU thread: made lazily by the first frame that needs it, on the device the
// main window created, and connected to guest memory (the guarded-write handler first in the
// fault chain, the page observer, the hooks the renderer calls back through). A set-up that fails
// is logged once and leaves the GPU null for good.
#include <functional>
#include <memory>

#include "gpu/aot/build_renderer.h"
#include "gpu/gpu_thread/bridge/frame_renderer.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/smaa/scene_resolve.h"
#include "orbis/common/types.h"

namespace Gpu {
struct VulkanContext;
class PipelineSide;
}

namespace Zeph::GpuThread {

// What the link needs from outside the GPU side, handed in at start-up.
struct RendererLinkConfig {
    // The device the main window made; null (or a null device) while there is none.
    std::function<Gpu::VulkanContext*()> context;
    Gpu::SetupInputs inputs;
    u32 antiAliasing = 0; // the setting: 3 and 4 ask for SMAA
    // SMAA's lookup textures and header; empty: what the build carries.
    std::function<Gpu::SmaaData()> smaaDataForTest;
    // Where a scene resolve finds the scene's depth; empty: among the draw's resource uses.
    std::function<Gpu::Target*(std::span<const u64> uses, u64 firstPixelUse, const Gpu::Target& colour)> sceneDepth;
    f32 anisotropy = 16.0f;
    // The game patches' live switch bytes, which the options menu changes while the game runs;
    // each submission reads motion blur and depth of field there. Null: both stay on.
    const u8* liveSwitches = nullptr;
    Gpu::SetupStep failAt = Gpu::SetupStep::None; // tests
    // What the ahead-of-time build reads of the run (used only when the cache asks for it).
    Gpu::Aot::BuildEnvironment aot;
    // Shows presentation the renderer's render targets once it is made (on the GPU thread), and
    // null before the renderer goes.
    std::function<void(Gpu::Renderer*)> showTargets;
};

// The raw log line of an SMAA that cannot be set up.
constexpr const char* kSmaaUnavailableLine = "SMAA unavailable: its setup failed";

class RendererLink {
public:
    explicit RendererLink(RendererLinkConfig config);
    ~RendererLink();
    RendererLink(const RendererLink&) = delete;
    RendererLink& operator=(const RendererLink&) = delete;

    // The renderer, made on first use; null while no device exists, and for good once set-up
    // failed. GPU thread only.
    FrameRenderer* Get();
    Gpu::Renderer* Renderer();
    bool Failed() const { return failed_; }
    // The pipeline side the renderer was given: the link's own unless the configuration named one.
    Gpu::PipelineSide* Pipelines() { return pipelines_.get(); }

private:
    void Connect(Gpu::Renderer& renderer);

    RendererLinkConfig config_;
    // Declared before the accessor: the renderer's teardown still reports through it.
    std::unique_ptr<Gpu::PipelineSide> pipelines_;
    Gpu::RendererAccessor accessor_;
    Gpu::Renderer* renderer_ = nullptr;
    std::unique_ptr<FrameRenderer> adapter_;
    bool failed_ = false;
};

// How the frame path's scene resolves are anti-aliased.
struct SceneResolveOptions {
    u32 antiAliasing = 0; // SMAA is set up from `data` when this asks for it
    Gpu::SmaaData data;
    std::function<Gpu::Target*(std::span<const u64> uses, u64 firstPixelUse, const Gpu::Target& colour)> sceneDepth;
};

// The frame path's view of a real renderer; an SMAA that is asked for and cannot be set up logs
// the line above once.
std::unique_ptr<FrameRenderer> MakeFrameRenderer(Gpu::Renderer& renderer, const SceneResolveOptions& smaa = {});

// The renderer's page-tracking hook: TrackPages with the renderer's mirror Write.
bool TrackRendererPages(Gpu::Renderer& renderer, u64 begin, u64 end);

} // namespace Zeph::GpuThread
