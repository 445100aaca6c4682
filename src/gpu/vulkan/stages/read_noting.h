#pragma once
// GPU read noting: every guest range a draw, dispatch or program reads reaches the renderer's
// read callback about once per aligned range, thread and frame (so its bytes are mirrored and its
// pages watched), and reads of the submission arenas are marked in the thread's capture bitmap.
// Also the store flush: a thread's deferred storage stores written back before anything reads.
#include <array>
#include <functional>
#include <mutex>
#include <vector>

#include "gpu/vulkan/frame/arena.h"
#include "gpu/vulkan/hazards/hazards.h"
#include "orbis/common/types.h"

namespace Gpu {

// The glitch switch's lists of a submission, filled by every recording thread: each range the GPU
// reads, and each resource range a draw reads with the draw's vertex program.
struct BoomReads {
    struct DrawRead {
        u64 begin;
        u64 end;
        u64 draw;
    };
    std::mutex mutex; // guards the lists
    std::vector<GuestRange> ranges;
    std::vector<DrawRead> draws;
};

// What one submission gives the noting, shared by its recording threads.
struct ReadNotingFrame {
    std::function<bool(u64 begin, u64 end)> read;     // the read callback; empty: none
    std::function<void(u64 begin, u64 end)> observer; // debug level above 0 only
    u32 frameNumber = 0;
    const ArenaPlan* arenas = nullptr; // the window is its lowest to highest address
    bool boom = false;
    BoomReads* boomReads = nullptr; // where the glitch switch's lists go; null: nowhere
};

// A thread's noting state; one per recording thread.
struct ReadNoter {
    struct Recent {
        std::array<GuestRange, 4> pairs{};
        u32 frame = ~0u;
        u32 next = 0;
        // True when the pair was already there; else it takes the next place.
        bool Seen(u32 frameNumber, GuestRange r);
    };
    Recent observed;
    Recent aligned;
    std::vector<u64> table = std::vector<u64>(4096, 0);
    // The thread's last entries of the glitch lists, so that repeats in a row are listed once.
    u32 boomFrame = ~0u;
    GuestRange lastBoomRange{};
    BoomReads::DrawRead lastBoomDraw{};
    u64 currentDraw = 0; // the vertex program of the draw being recorded
    CaptureBitmaps::Bitmap* bitmap = nullptr; // null: the thread's own capture bitmap
};

// Returns the read callback's answer, or false when the range was empty, already reported, or
// there is no callback.
bool NoteGpuRead(const ReadNotingFrame& frame, ReadNoter& noter, u64 begin, u64 end);
// Sets the bitmap bits of the 512-byte pieces of [b, e) inside the arena slots.
void MarkArenaReads(const ArenaPlan& arenas, CaptureBitmaps::Bitmap& bitmap, u64 b, u64 e);
// The draw's read log of the glitch collector.
void NoteBoomRead(const ReadNotingFrame& frame, ReadNoter& noter, u64 begin, u64 end);

// A storage-image write whose write-back waits until something reads its memory.
struct PendingStore {
    void* texture = nullptr;
    u64 begin = 0; // guest range of the texture
    u64 end = 0;
};

// The deferred stores of one recording thread, filled by its dispatches.
struct StoreState {
    bool pending = false;
    u64 begin = ~0ull; // bounds of the pending stores
    u64 end = 0;
    std::vector<PendingStore> pendingStores;
    std::vector<void*> dispatchReads;
    std::vector<PendingStore> storageWrites; // the list the write-back reads
};

// Writes back and empties the list it is given.
using StoreWriteBack = std::function<void(std::vector<PendingStore>&)>;

// With stores pending: one complete barrier on the thread's command buffer, then their
// write-back; `storageWrites` keeps the entries of the work being recorded.
void FlushStores(StoreState& stores, RecordingThread& thread, const StoreWriteBack& writeBack);

} // namespace Gpu
