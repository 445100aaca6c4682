// GPU read noting and the store flush.
#include "gpu/vulkan/stages/read_noting.h"

#include <algorithm>

#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace Gpu {

namespace {
// Reduces the ranges the GPU reads to few callback calls, and flushes deferred storage stores.
// NoteGpuRead logs the raw range, rounds it outwards, drops repeats through a small ring and then
// a hash table, and marks arena pieces before it calls the callback. The filters belong to one
// thread and take no lock; the glitch lists are shared and are appended to under their mutex.
constexpr u64 kFibonacci = 0x9E3779B97F4A7C15ull;
constexpr u64 kArenaGrain = kCapturePiece;
constexpr u64 kPageGrain = 4096;

// The window also spans gaps between slots, so a hit here need not touch a slot; MarkArenaReads
// tests each one.
bool MeetsWindow(const ArenaPlan* arenas, u64 begin, u64 end) {
    return arenas != nullptr && arenas->count != 0 && begin < arenas->highest && arenas->lowest < end;
}
} // namespace

bool ReadNoter::Recent::Seen(u32 frameNumber, GuestRange r) {
    if (frame != frameNumber) {
        pairs.fill({});
        frame = frameNumber;
        next = 0;
    }
    if (std::find(pairs.begin(), pairs.end(), r) != pairs.end()) {
        return true;
    }
    // The fifth new range of a frame replaces the first, so an evicted range can be reported
    // again.
    pairs[next] = r;
    next = (next + 1) % pairs.size();
    return false;
}

bool NoteGpuRead(const ReadNotingFrame& frame, ReadNoter& noter, u64 begin, u64 end) {
    if (begin >= end || !frame.read) {
        return false;
    }
    if (frame.boom && frame.boomReads != nullptr) {
        if (noter.boomFrame != frame.frameNumber) {
            noter.boomFrame = frame.frameNumber;
            noter.lastBoomRange = {};
            noter.lastBoomDraw = {};
        }
        if (!(noter.lastBoomRange == GuestRange{begin, end})) {
            noter.lastBoomRange = {begin, end};
            std::lock_guard lock(frame.boomReads->mutex);
            frame.boomReads->ranges.push_back({begin, end});
        }
    }
    if (frame.observer && !noter.observed.Seen(frame.frameNumber, {begin, end})) {
        frame.observer(begin, end);
    }
    const bool arena = MeetsWindow(frame.arenas, begin, end);
    const u64 grain = arena ? kArenaGrain : kPageGrain;
    const u64 b = begin & ~(grain - 1);
    // With the page grain, 0x1234 to 0x2001 becomes 0x1000 to 0x3000. An end too near the top is
    // rounded down instead, as rounding up would wrap to 0.
    const u64 e = end > ~0ull - (grain - 1) ? ~0ull & ~(grain - 1) : (end + grain - 1) & ~(grain - 1);
    if (noter.aligned.Seen(frame.frameNumber, {b, e})) {
        return false;
    }
    const u64 h = Zeph::PieceHash::RapidHash(&b, 8, e);
    // Mixing in the frame number makes last frame's entry for the same range differ, so the table
    // is never cleared.
    const u64 v = h ^ (u64{frame.frameNumber} * kFibonacci);
    // The mask works as a modulo only while the table size is a power of two. A range landing on a
    // used entry overwrites it, at the cost of a repeated call later.
    u64& entry = noter.table[h & (noter.table.size() - 1)];
    if (entry == v) {
        return false;
    }
    entry = v;
    if (arena) {
        MarkArenaReads(*frame.arenas, noter.bitmap != nullptr ? *noter.bitmap : CaptureBitmaps::ThreadBitmap(), b, e);
    }
    return frame.read(b, e);
}

void MarkArenaReads(const ArenaPlan& arenas, CaptureBitmaps::Bitmap& bitmap, u64 b, u64 e) {
    for (u32 i = 0; i < arenas.count && i < kArenaSlots; ++i) {
        const ArenaSlot& slot = arenas.slots[i];
        if (b >= slot.end || slot.begin >= e) {
            continue;
        }
        // Bits count pieces, 64 to a block. With firstBlock 2, bytes 1024 to 1537 of the slot set
        // bits 130 and 131, since a partly read piece counts.
        const u64 first = slot.firstBlock * 64 + (std::max(b, slot.begin) - slot.begin) / kCapturePiece;
        const u64 last = std::min<u64>(slot.firstBlock * 64 + (std::min(e, slot.end) - slot.begin + kCapturePiece - 1) /
                                                                   kCapturePiece,
                                       kCaptureBlocks * 64);
        for (u64 bit = first; bit < last;) {
            if (bit % 64 == 0 && last - bit >= 64) {
                bitmap[bit / 64] = ~0ull;
                bit += 64;
            } else {
                bitmap[bit / 64] |= 1ull << (bit % 64);
                ++bit;
            }
        }
    }
}

void NoteBoomRead(const ReadNotingFrame& frame, ReadNoter& noter, u64 begin, u64 end) {
    if (!frame.boom || frame.boomReads == nullptr || begin >= end || !frame.read) {
        return;
    }
    // NoteGpuRead does the same reset; whichever runs first in a frame clears both records.
    if (noter.boomFrame != frame.frameNumber) {
        noter.boomFrame = frame.frameNumber;
        noter.lastBoomRange = {};
        noter.lastBoomDraw = {};
    }
    const BoomReads::DrawRead& last = noter.lastBoomDraw;
    if (last.begin == begin && last.end == end && last.draw == noter.currentDraw) {
        return;
    }
    noter.lastBoomDraw = {begin, end, noter.currentDraw};
    std::lock_guard lock(frame.boomReads->mutex);
    frame.boomReads->draws.push_back(noter.lastBoomDraw);
}

void FlushStores(StoreState& stores, RecordingThread& thread, const StoreWriteBack& writeBack) {
    if (!stores.pending) {
        return;
    }
    // Cleared before the barrier and write-back, so a nested flush returns at once.
    stores.pending = false;
    stores.begin = ~0ull;
    stores.end = 0;
    stores.dispatchReads.clear();
    Barrier(thread, thread.cmd, false);
    // The swap parks the current work's entries in pendingStores while the write-back sees the
    // deferred ones; the second swap restores them and leaves pendingStores empty.
    std::swap(stores.pendingStores, stores.storageWrites);
    if (writeBack) {
        writeBack(stores.storageWrites);
    }
    stores.storageWrites.clear();
    std::swap(stores.pendingStores, stores.storageWrites);
}

} // namespace Gpu
