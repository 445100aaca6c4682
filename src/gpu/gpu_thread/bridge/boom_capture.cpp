/*
 * Claims a record for an instrumented draw by growing the frame's probe list, fills the new entry
 * with the draw's facts, and splices the record's device address into the stage's table words. An
 * entry's index in that list is also its record's index within the slot's part of the capture
 * buffer. Claim, growth and fill happen under one mutex, since the recording threads share the
 * list.
 */
#include "gpu/gpu_thread/bridge/boom_capture.h"

#include <cstring>
#include <mutex>

#include "gpu/vulkan/frame/exploded.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/stages/stage_keys.h"

namespace Zeph::GpuThread {

namespace {
// The recording threads of a frame claim records at once.
std::mutex g_claims;
} // namespace

// Counted in 32-bit words from byte ranges: a range from 0x10 to 0x30 adds 8, an empty or inverted
// one nothing.
size_t BoomRecordWord(const Gpu::StageRequest& request) {
    size_t words = request.slotDescriptors.size();
    if (request.scan != nullptr) {
        for (const Gcn::ConstantRange& c : request.scan->constants) {
            words += c.end > c.begin ? (c.end - c.begin) / 4 : 0;
        }
    }
    return words;
}

void WriteBoomEntry(std::span<u8> entry, const BoomDraw& draw) {
    std::memset(entry.data(), 0, entry.size());
    if (entry.size() < Gpu::kProbeEntryBytes) {
        return;
    }
    std::memcpy(entry.data(), &draw.vs, 8);
    std::memcpy(entry.data() + 8, &draw.ps, 8);
    std::memcpy(entry.data() + 16, &draw.vertices, 4);
    std::memcpy(entry.data() + 20, draw.userData.data(), 64);
}

void AttachBoomRecord(Gpu::Renderer::Impl& r, const Gpu::StageRequest& request, const BoomDraw& draw,
                      std::vector<u32>& words) {
    Gpu::FrameRecord& f = Gpu::FrameOf(r);
    Gpu::FrameSetExtras& set = f.sets[0];
    const u64 slotBytes = u64{Gpu::kCaptureRecords} * Gpu::kCaptureRecordBytes;
    u64 index = Gpu::kCaptureRecords - 1;
    {
        std::lock_guard lock(g_claims);
        // The list's length is the counter, so the resize below is the claim itself.
        const u64 used = set.boomProbes.size() / Gpu::kProbeEntryBytes;
        if (used < Gpu::kCaptureRecords - 1) {
            index = used;
            set.boomProbes.resize((used + 1) * Gpu::kProbeEntryBytes);
            WriteBoomEntry(std::span(set.boomProbes).subspan(used * Gpu::kProbeEntryBytes), draw);
        }
    }
    const u64 address = r.boomCaptures.address + set.slotIndex * slotBytes + index * Gpu::kCaptureRecordBytes;
    const size_t at = BoomRecordWord(request);
    if (words.size() < at) {
        words.resize(at, 0);
    }
    // The low half goes first; inserting moves words already behind this position up by two.
    const u32 pair[2] = {static_cast<u32>(address), static_cast<u32>(address >> 32)};
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), pair, pair + 2);
}

} // namespace Zeph::GpuThread
