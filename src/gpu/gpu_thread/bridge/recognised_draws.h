#pragma once
// The draw link's side of the recognised draws: what the gathered stages say about them, and the
// full-target colour clear recorded as an attachment clear in place of the draw.
#include <functional>
#include <span>

#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/recognised.h"
#include "gpu/vulkan/stages/stage_keys.h"
#include "gpu/vulkan/textures/gpu_writes.h"

namespace Zeph::GpuThread {

// What the recognitions keep of a draw's two gathered stages.
struct RecognisedStages {
    bool stripConfirmed = false; // the rectangle's strip program was gathered
    bool vertexWrites = false;
    Gpu::LightScissorVertex lightVertex;
    bool pixelPresent = false;
    bool pixelWrites = false;
    std::span<const u32> pixelCode;
    bool sceneResolve = false; // the pixel stage is the game's scene resolve
    // Either stage's constants lie where the frame's GPU work wrote: the table's words are the
    // guest's older bytes until the GPU copy patches them.
    bool patches = false;
};

// Right after the vertex stage is gathered; `words` its draw-table words.
RecognisedStages NoteVertexStage(const Gpu::DrawTargets& d, const Gpu::StageRequest& vertex,
                                 std::span<const u32> words);
void NotePixelStage(RecognisedStages& s, const Gpu::StageRequest& pixel);

// Records the draw as the clear of colour target 0 when it is a recognised clear: the pass takes
// the colour through its load operation, or a kept pass clears the attachment, and a linear
// target is written back at once. True when recorded so; nothing is recorded otherwise.
// `markSeeded` tells the caller the target's image no longer needs the guest's old bytes.
bool RecordRecognisedClear(Gpu::Renderer::Impl& r, Gpu::DrawStatePath& path, Gpu::DrawTargets& d,
                           const RecognisedStages& s, std::span<const u32> pixelWords, Gpu::GpuWriteState& writes,
                           const std::function<void(VkImage)>& markSeeded);

} // namespace Zeph::GpuThread
