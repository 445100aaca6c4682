// Lock-free sub-allocation of the frame's draw-table buffer.
#include "gpu/vulkan/frame/draw_tables.h"

#include <cstring>

namespace Gpu {

namespace {
// Gives each table a place in the shared buffer, then decides how the draw reaches it.
// `AllocateDrawTable` advances the thread's own chunk and touches the shared cursor only when the
// table doesn't fit; a chunk from another frame is discarded first. `PlaceDrawTables` keeps the
// bound windows while both tables lie inside them.
u64 AlignUp(u64 v, u64 a) { return (v + a - 1) / a * a; }
} // namespace

u32 AllocateDrawTable(DrawTables& tables, DrawTableChunk& chunk, std::span<const u8> bytes) {
    const u64 size = bytes.size();
    const u64 a = tables.alignment;
    if (chunk.frame != tables.frameNumber) {
        chunk = {tables.frameNumber, 0, 0};
    }
    u64 offset = AlignUp(chunk.next, a);
    u64 end = offset + size;
    if (end > chunk.end) {
        // The extra `a` covers rounding `old` up, which loses at most `a - 1` bytes: 65530 bytes
        // at alignment 256 take 65786.
        const u64 n = size + a > kDrawTableChunk ? size + a : kDrawTableChunk;
        const u64 old = tables.cursor.fetch_add(n, std::memory_order_relaxed);
        // The cursor stays advanced: a later, smaller request cannot take the space behind a
        // failed one, and the table copy is bounded by the capacity anyway.
        if (old + n > tables.capacity) {
            return kNoDrawTable;
        }
        chunk.end = old + n;
        offset = AlignUp(old, a);
        end = offset + size;
    }
    chunk.next = end;
    if (size != 0) {
        std::memcpy(tables.mapped + offset, bytes.data(), size);
    }
    return static_cast<u32>(offset);
}

TablePlacement PlaceDrawTables(TableWindows& windows, const u32 (&offset)[2], const u32 (&bytes)[2]) {
    TablePlacement p;
    auto inside = [&](u32 i) {
        return bytes[i] == 0 || (offset[i] >= windows.base[i] &&
                                 u64{offset[i]} + bytes[i] <= u64{windows.base[i]} + kDrawTableWindow);
    };
    if (!windows.valid || !inside(0) || !inside(1)) {
        // When one table leaves its window, both windows move; an empty table keeps its base
        // unless nothing was bound yet.
        for (u32 i = 0; i < 2; ++i) {
            if (bytes[i] != 0 || !windows.valid) {
                windows.base[i] = bytes[i] != 0 ? offset[i] : 0;
            }
        }
        windows.valid = true;
        p.rebind = true;
    }
    for (u32 i = 0; i < 2; ++i) {
        // Counts 16-byte units: offset 4096 in a window at 1024 gives 192.
        p.index[i] = bytes[i] != 0 ? (offset[i] - windows.base[i]) / 16 : 0;
    }
    return p;
}

u32 AllocateDrawTable(DrawTables& tables, std::span<const u8> bytes) {
    static thread_local DrawTableChunk chunk;
    return AllocateDrawTable(tables, chunk, bytes);
}

} // namespace Gpu
