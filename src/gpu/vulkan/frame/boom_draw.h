#pragma once
// The renderer's glitch lines for one recorded draw, while the glitch switch is on: vertex-shader
// constants the game changed after the renderer copied the frame's arenas ("BOOM user"), and bone
// palettes with impossible bones or two palettes far apart ("BOOM bones"). Fixed limits; no
// incident is raised, the lines are renderer issues.
#include <span>
#include <vector>

#include "gpu/gpu_thread/frame_backend.h"
#include "orbis/common/types.h"

namespace Gpu {

struct Reports;
struct GuestRange;

// The renderer's copy of a frame arena's bytes, taken before the frame's draws were recorded.
struct ArenaCopy {
    u64 begin;
    u64 end;
    const u8* host;
};

// The copies of `arenas` (ranges `read` refuses are left out) into `bytes`, sorted by begin.
std::vector<ArenaCopy> CopyArenas(std::span<const GuestRange> arenas, const CpuRead& read, std::vector<u8>& bytes);

struct BoomDraw {
    std::span<const ArenaCopy> copies; // sorted by begin
    u32 frameNumber;
    u64 vsAddress;
};

// `userData` are the vertex stage's 16 user-data registers of the draw; guest memory is read only
// through `read`.
void BoomCheckDraw(Reports& reports, const BoomDraw& draw, const u32* userData, const CpuRead& read);

namespace Testing {
// The process-wide report state as at start.
void ResetBoomReportsForTest();
} // namespace Testing

} // namespace Gpu
