#pragma once
// Draw tables: each stage's constant block, packed into the frame's table buffer and reached
// through a window bound with a dynamic offset and the table's index in the push constants.
// Threads take 64 KiB chunks of the buffer with one atomic add and fill them without a lock.
#include <atomic>
#include <span>

#include "orbis/common/types.h"

namespace Gpu {

inline constexpr u32 kNoDrawTable = 0xFFFFFFFF;
inline constexpr u64 kDrawTableCapacity = 32ull << 20;
inline constexpr u64 kDrawTableChunk = 65536;
// What one binding of a stage's table shows from its offset: the uniform-buffer range every
// device allows.
inline constexpr u32 kDrawTableWindow = 16384;
inline constexpr const char* kDrawTablesFull = "draw tables full";

// The frame's table space, shared by the recording threads.
struct DrawTables {
    u64 alignment = 16; // max(16, minUniformBufferOffsetAlignment)
    u64 capacity = kDrawTableCapacity;
    std::atomic<u64> cursor{0}; // bytes handed out this frame
    u32 frameNumber = 0;        // the frame the chunks belong to
    u8* mapped = nullptr;       // where the tables are written

    // A new frame: every thread's chunk lapses.
    void StartFrame(u32 frame, u8* memory) {
        frameNumber = frame;
        mapped = memory;
        cursor.store(0, std::memory_order_relaxed);
    }
};

// One thread's chunk of the table space.
struct DrawTableChunk {
    u32 frame = ~0u;
    u64 end = 0;
    u64 next = 0;
};

// The windows a command buffer has bound over the vertex and pixel tables. A draw whose tables lie
// inside them reaches them by index; a bind with dynamic offsets costs some drivers far more than
// a push (a new descriptor set each time).
struct TableWindows {
    bool valid = false;
    u32 base[2] = {};
};
struct TablePlacement {
    bool rebind = false;  // bind the sets again at `windows.base`
    u32 index[2] = {};    // each table's first uvec4 in its window
};
// Places the tables at `offset` of `bytes` (a table of 0 bytes is not read) and moves the windows
// to them when one would leave its window.
TablePlacement PlaceDrawTables(TableWindows& windows, const u32 (&offset)[2], const u32 (&bytes)[2]);

// Copies `bytes` into the table space and returns their offset, or kNoDrawTable when the frame's
// space is spent.
u32 AllocateDrawTable(DrawTables& tables, DrawTableChunk& chunk, std::span<const u8> bytes);
// The same with the calling thread's chunk.
u32 AllocateDrawTable(DrawTables& tables, std::span<const u8> bytes);

} // namespace Gpu
