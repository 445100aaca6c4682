// Arbitrary frame arenas (the game's own description of its frame memory): the slots stay in
// address order, apart from each other, inside the capture bitmap, and every arena is either in
// a slot or captured whole.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/vulkan/frame/arena.h"

namespace {
void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    std::vector<Gpu::GuestRange> arenas(size / 16);
    for (std::size_t i = 0; i < arenas.size(); ++i) {
        std::memcpy(&arenas[i].begin, data + 16 * i, 8);
        std::memcpy(&arenas[i].end, data + 16 * i + 8, 8);
        // Mostly small, nearby ranges, so that slots merge and fill; some left as they came.
        if ((arenas[i].begin & 1) == 0) {
            arenas[i].begin &= 0xFFFFFFF;
            arenas[i].end = arenas[i].begin + (arenas[i].end & 0x3FFFFFF);
        }
    }
    const Gpu::ArenaPlan plan = Gpu::PlanArenaSlots(arenas);
    Check(plan.count <= Gpu::kArenaSlots);
    u64 blocks = 0;
    for (u32 i = 0; i < plan.count; ++i) {
        const Gpu::ArenaSlot& s = plan.slots[i];
        Check(s.begin < s.end && s.begin % 4096 == 0 && s.end % 4096 == 0);
        Check(s.firstBlock >= blocks);
        blocks = s.firstBlock + (s.end - s.begin + Gpu::kCaptureBlock - 1) / Gpu::kCaptureBlock;
        Check(blocks <= Gpu::kCaptureBlocks);
        Check(i == 0 || plan.slots[i - 1].end < s.begin);
    }
    Gpu::CaptureBitmaps::Bitmap bitmap{};
    const auto ranges = Gpu::CaptureRanges(plan, bitmap.data());
    for (const Gpu::GuestRange& p : plan.pages) {
        bool covered = false;
        for (const auto& r : ranges) {
            covered = covered || (p.begin >= r.guest && p.end - p.begin <= r.length && p.begin - r.guest <= r.length - (p.end - p.begin));
        }
        Check(covered);
    }
    for (const auto& r : ranges) {
        Check(r.changedBlocks == nullptr ||
              (r.changedBlocks >= bitmap.data() && r.changedBlocks < bitmap.data() + Gpu::kCaptureBlocks));
    }
    return 0;
}
