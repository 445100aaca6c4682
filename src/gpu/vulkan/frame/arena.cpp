// Arena slots and the capture of the pieces a frame read.
#include "gpu/vulkan/frame/arena.h"

#include <algorithm>
#include <memory>

namespace Gpu {

namespace {
constexpr u64 kPage = 4096;
// Rounds up: 40960 bytes take 2 blocks, that is 2 bitmap words.
u64 Blocks(u64 bytes) { return (bytes + kCaptureBlock - 1) / kCaptureBlock; }

struct BitmapList {
    std::mutex mutex;
    std::vector<CaptureBitmaps::Bitmap*> bitmaps;
};
BitmapList& Bitmaps() {
    static BitmapList list;
    return list;
}
// Leaves the list when its thread ends.
struct ListedBitmap {
    ListedBitmap() {
        BitmapList& list = Bitmaps();
        std::lock_guard lock(list.mutex);
        list.bitmaps.push_back(&bits);
    }
    ~ListedBitmap() {
        BitmapList& list = Bitmaps();
        std::lock_guard lock(list.mutex);
        std::erase(list.bitmaps, &bits);
    }
    CaptureBitmaps::Bitmap bits{};
};
} // namespace

ArenaPlan PlanArenaSlots(std::span<const GuestRange> arenas, const std::function<bool(u64, u64)>& readable) {
    ArenaPlan plan;
    for (const GuestRange& a : arenas) {
        if (a.end <= a.begin) {
            continue;
        }
        // The last page of the address space cannot be rounded up to; no guest memory lies there.
        const u64 end = a.end > ~0ull - (kPage - 1) ? ~0ull & ~(kPage - 1) : (a.end + kPage - 1) & ~(kPage - 1);
        // Both ends are rounded outwards, so 0x1800-0x2100 becomes 0x1000-0x3000.
        const u64 begin = a.begin & ~(kPage - 1);
        if (begin >= end) {
            continue;
        }
        if (readable && !readable(begin, end)) {
            plan.unreadable.push_back(a);
            continue;
        }
        plan.pages.push_back({begin, end});
    }
    // The merge below compares a range with the last slot alone, which needs ascending begins.
    std::sort(plan.pages.begin(), plan.pages.end(),
              [](const GuestRange& x, const GuestRange& y) { return x.begin != y.begin ? x.begin < y.begin : x.end < y.end; });
    u64 total = 0;
    for (const GuestRange& p : plan.pages) {
        if (plan.count > 0) {
            ArenaSlot& last = plan.slots[plan.count - 1];
            // A range that overlaps or touches the last slot extends it if the blocks suffice.
            // Otherwise it gets no slot, not even one of its own, and CaptureRanges writes it
            // whole.
            if (p.begin <= last.end) {
                const u64 end = std::max(last.end, p.end);
                if (last.firstBlock + Blocks(end - last.begin) <= kCaptureBlocks) {
                    last.end = end;
                    total = last.firstBlock + Blocks(last.end - last.begin);
                }
                continue;
            }
        }
        // total is the first free bitmap word. A range too large for the words left is passed
        // over, and a smaller one after it can still take a slot.
        if (plan.count < kArenaSlots && total + Blocks(p.end - p.begin) <= kCaptureBlocks) {
            plan.slots[plan.count++] = {p.begin, p.end, total};
            total += Blocks(p.end - p.begin);
        }
    }
    // Slots ascend and do not overlap, so the first and the last give the bounds.
    if (plan.count > 0) {
        plan.lowest = plan.slots[0].begin;
        plan.highest = plan.slots[plan.count - 1].end;
    }
    return plan;
}

// The ranges point into bitmap and at guest memory itself, with guest addresses serving as host
// pointers, so both must stay in place while the result is used.
std::vector<Renderer::WriteRange> CaptureRanges(const ArenaPlan& plan, const u64* bitmap) {
    std::vector<Renderer::WriteRange> out;
    for (u32 i = 0; i < plan.count; ++i) {
        const ArenaSlot& s = plan.slots[i];
        out.push_back({.guest = s.begin,
                       .source = reinterpret_cast<const u8*>(s.begin),
                       .length = s.end - s.begin,
                       .uploaded = 0,
                       .capture = 1,
                       .changedBlocks = bitmap + s.firstBlock});
    }
    for (const GuestRange& p : plan.pages) {
        // Lying partly inside a slot is not enough: such a range is written whole.
        const bool held = std::any_of(plan.slots.begin(), plan.slots.begin() + plan.count,
                                      [&](const ArenaSlot& s) { return p.begin >= s.begin && p.end <= s.end; });
        if (!held) {
            out.push_back({p.begin, reinterpret_cast<const u8*>(p.begin), p.end - p.begin, 0, 1, nullptr});
        }
    }
    return out;
}

CaptureBitmaps::Bitmap& CaptureBitmaps::ThreadBitmap() {
    // The returned reference is valid until the calling thread ends.
    static thread_local ListedBitmap bitmap;
    return bitmap.bits;
}

void CaptureBitmaps::Gather(Bitmap& into) {
    BitmapList& list = Bitmaps();
    // The lock also holds back the destructor of ListedBitmap, so a listed bitmap cannot disappear
    // while it is read. Bits already set in into stay set.
    std::lock_guard lock(list.mutex);
    for (Bitmap* b : list.bitmaps) {
        for (u64 i = 0; i < kCaptureBlocks; ++i) {
            into[i] |= (*b)[i];
        }
        b->fill(0);
    }
}

} // namespace Gpu
