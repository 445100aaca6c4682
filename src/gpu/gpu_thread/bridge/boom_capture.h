#pragma once
// The capture record of a draw whose vertex stage is instrumented for exploded positions: the
// draw's entry in the frame's list (its programs, vertex count and user data), which the frame's
// retirement pairs with the record, and the record's device address, which the stage reads from
// the two table words behind its constants and slots.
#include <span>
#include <vector>

#include "gpu/vulkan/renderer/renderer.h"
#include "orbis/common/types.h"

namespace Gpu {
struct StageRequest;
}

namespace Zeph::GpuThread {

struct BoomDraw {
    u64 vs = 0;
    u64 ps = 0;
    u32 vertices = 0;
    std::span<const u32, 16> userData;
};

// Where in the stage's table words the record address goes: behind its constants and slots.
size_t BoomRecordWord(const Gpu::StageRequest& request);

// The draw's entry, 88 bytes: programs, vertex count, user data.
void WriteBoomEntry(std::span<u8> entry, const BoomDraw& draw);

// Claims the next record of the frame being recorded for `draw` and puts its device address into
// `words` at BoomRecordWord(request). The last record of a frame's slot takes every draw beyond
// the slot's records, unreported, so that the stage always stores into the record buffer.
void AttachBoomRecord(Gpu::Renderer::Impl& r, const Gpu::StageRequest& request, const BoomDraw& draw,
                      std::vector<u32>& words);

} // namespace Zeph::GpuThread
