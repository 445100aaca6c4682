#pragma once
// The draw path's second half as the renderer's frame path runs it: the stages prepared, gathered
// and resolved, the draw's pipeline, its descriptor sets, dynamic state and the draw call. Made
// here because the stage library sits above the frame library that calls it.
#include <memory>
#include <vector>

#include "gpu/gpu_thread/bridge/load_lists.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {
class DrawStatePath;
struct Upkeep;
struct DumpImage;
} // namespace Gpu

namespace Zeph::GpuThread {

class SceneResolveLink;

class DrawLink {
public:
    // Fills the renderer's draw-path hooks; a renderer without the draw-state path keeps its own.
    explicit DrawLink(Gpu::Renderer::Impl& renderer);
    ~DrawLink();
    DrawLink(const DrawLink&) = delete;
    DrawLink& operator=(const DrawLink&) = delete;

    // Where the game's scene-resolve draws are anti-aliased; none: they are drawn alone.
    void SetSceneResolve(SceneResolveLink* link);
    // The guest textures join the upkeep's eviction; `upkeep` outlives the link.
    void JoinUpkeep(Gpu::Upkeep& upkeep);
    // The textures the last dumped or captured frame bound, read back.
    std::vector<Gpu::DumpImage> ReadTextures();
    // Moves out the glitch switch's read lists of the submission recorded last.
    void TakeBoomReads(std::vector<GuestRange>& ranges, std::vector<LoadTrace::DrawRead>& draws);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Why a draw was dropped in the link, for its log line.
inline constexpr const char* kDrawWithoutVs = "draw without a usable vertex stage skipped";
inline constexpr const char* kDrawWithoutPs = "draw without a usable pixel stage skipped";
inline constexpr const char* kDrawWithoutRectGs = "draw without a rect-list geometry stage skipped";
inline constexpr const char* kDrawStateUndescribable = "draw state without a pipeline skipped";
inline constexpr const char* kDrawPipelineMissing = "draw without a pipeline skipped";

} // namespace Zeph::GpuThread
