// Draw-table space: chunks of 64 KiB per thread, aligned offsets, a full frame, and threads that
// never share bytes.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/draw_tables.h"

namespace {

// Tables are allocated from a byte vector that plays the frame's memory, and the offsets, the
// shared cursor and the copied bytes are checked. Tables owns the vector and starts frame 1 on it;
// AllocateDrawTable copies into the caller's chunk and advances the shared cursor only when that
// chunk cannot take the table. The thread test lets several threads compete for one cursor.
// PlaceDrawTables, tested last, copies nothing: it decides when the two bound windows have to
// move.
struct Tables {
    explicit Tables(u64 alignment, u64 capacity = Gpu::kDrawTableCapacity) : memory(capacity + 0x10000) {
        // Alignment and capacity are set before StartFrame, which also receives the vector's
        // address; the vector must not be resized after that.
        t.alignment = alignment;
        t.capacity = capacity;
        t.StartFrame(1, memory.data());
    }
    std::vector<u8> memory;
    Gpu::DrawTables t;
};

TEST(DrawTables, OffsetsChunksAndExhaustion) {
    struct Case {
        const char* name;
        u64 alignment;
        u64 cursor;      // the shared cursor before the allocation
        u64 size;
        u32 offset;      // expected
        u64 cursorAfter; // expected
    };
    // 65,600 lies between 256 * 256 and 256 * 257 = 65,792, so the table starts at the latter
    // while the cursor moves by a whole chunk. The large table takes 70,000 + 256 bytes, which
    // leaves room to round its start up from any cursor.
    const Case cases[] = {
        {"an empty first table takes no chunk", 256, 0, 0, 0, 0},
        {"a chunk starting at 65,600 aligns its first table to 65,792", 256, 65600, 100, 65792, 65600 + 65536},
        {"a table above a chunk gets size plus alignment", 256, 0, 70000, 0, 70256},
        {"past the capacity: refused, the cursor advanced", 16, Gpu::kDrawTableCapacity - 100, 64,
         Gpu::kNoDrawTable, Gpu::kDrawTableCapacity - 100 + 65536},
        {"ending exactly at the capacity fits", 16, Gpu::kDrawTableCapacity - 65536, 64,
         static_cast<u32>(Gpu::kDrawTableCapacity - 65536), Gpu::kDrawTableCapacity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables tables(c.alignment);
        // Stands for space already taken by others; the chunk below is new, so a table with bytes
        // in it has to go to the cursor.
        tables.t.cursor = c.cursor;
        Gpu::DrawTableChunk chunk;
        const std::vector<u8> bytes(c.size, 0x5A);
        EXPECT_EQ(Gpu::AllocateDrawTable(tables.t, chunk, bytes), c.offset);
        EXPECT_EQ(tables.t.cursor.load(), c.cursorAfter);
        // Refused and empty tables have no bytes to look at; for size 0 the last index would fall
        // before the table.
        if (c.offset != Gpu::kNoDrawTable && c.size != 0) {
            EXPECT_EQ(tables.memory[c.offset], 0x5A);
            EXPECT_EQ(tables.memory[c.offset + c.size - 1], 0x5A);
        }
    }
}

TEST(DrawTables, AFullFrameKeepsTheChunkAndANewFrameTakesANewOne) {
    Tables tables(256);
    Gpu::DrawTableChunk chunk;
    const std::vector<u8> small(64, 1);
    EXPECT_EQ(Gpu::AllocateDrawTable(tables.t, chunk, small), 0u);
    EXPECT_EQ(Gpu::AllocateDrawTable(tables.t, chunk, small), 256u); // same chunk
    // The small tables are 64 bytes but start 256 apart because of the alignment, so this chunk
    // still has plenty of room.
    tables.t.cursor = Gpu::kDrawTableCapacity;                          // other threads spent the rest
    EXPECT_EQ(Gpu::AllocateDrawTable(tables.t, chunk, small), 512u);   // still fits this chunk
    const std::vector<u8> big(70000, 2);
    EXPECT_EQ(Gpu::AllocateDrawTable(tables.t, chunk, big), Gpu::kNoDrawTable);
    EXPECT_EQ(Gpu::AllocateDrawTable(tables.t, chunk, small), 768u); // the chunk was left as it was
    // The new frame number makes the old chunk stale although it is not full, and the cursor
    // restarts: offset 0 again, and 65,536 after one chunk.
    tables.t.StartFrame(2, tables.memory.data());
    EXPECT_EQ(Gpu::AllocateDrawTable(tables.t, chunk, small), 0u);
    EXPECT_EQ(tables.t.cursor.load(), 65536u);
}

TEST(DrawTables, ThreadsNeverOverlap) {
    Tables tables(256, 8 << 20);
    constexpr int kThreads = 8;
    // Sized before the threads start, and thread i touches only taken[i], so no lock is needed.
    std::vector<std::vector<std::pair<u32, u32>>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::vector<u8> bytes;
            for (u32 k = 0;; ++k) {
                // Sizes run from 16 to 3,015 bytes. The fill is i + 1, never the 0 the memory
                // starts with, so a missing copy shows as well as an overlap.
                bytes.assign(16 + (k * 37 + i * 11) % 3000, static_cast<u8>(i + 1));
                const u32 at = Gpu::AllocateDrawTable(tables.t, bytes);
                if (at == Gpu::kNoDrawTable) {
                    return;
                }
                taken[i].push_back({at, static_cast<u32>(bytes.size())});
            }
        });
    }
    // All threads must have ended before their lists and the memory are read.
    for (std::thread& t : threads) {
        t.join();
    }
    size_t tablesSeen = 0;
    for (int i = 0; i < kThreads; ++i) {
        for (const auto& [at, size] : taken[i]) {
            ++tablesSeen;
            EXPECT_EQ(at % 256, 0u);
            for (u32 b = 0; b < size; ++b) {
                ASSERT_EQ(tables.memory[at + b], i + 1) << "table of thread " << i << " at " << at;
            }
        }
    }
    // Guards against passing with hardly any tables. The largest takes 3,072 bytes aligned, so
    // each of the 128 chunks in 8 MiB holds at least 21.
    EXPECT_GT(tablesSeen, 1000u);
}

} // namespace

// A run of draws: the windows move only when a table would leave them, and each draw's index
// points at its own table inside the window bound.
TEST(DrawTables, DrawsReachTheirTablesInsideTheBoundWindows) {
    struct Step {
        const char* name;
        u32 offset[2];
        u32 bytes[2];
        bool rebind;
        u32 base[2];  // the windows after the draw
        u32 index[2]; // uvec4s from the window's start
    };
    // The steps build on one another. A window is 16,384 bytes, so the first, at 256, ends at
    // 16,640: a table at 16,576 with 64 bytes just fits, with index 16,320 / 16 = 1020, and one at
    // 16,592 does not. When either table falls outside, both windows move to the current tables.
    const Step steps[] = {
        {"the first draw binds", {256, 512}, {64, 128}, true, {256, 512}, {0, 0}},
        {"later tables in the window", {768, 1024}, {64, 128}, false, {256, 512}, {32, 32}},
        {"no pixel table: its window stays", {1280, 0}, {64, 0}, false, {256, 512}, {64, 0}},
        {"a table ending at the window's end", {256 + 16384 - 64, 1536}, {64, 128}, false, {256, 512}, {1020, 64}},
        {"one byte past it moves both", {256 + 16384 - 48, 16896}, {64, 128}, true, {16592, 16896}, {0, 0}},
        {"a table before the window moves it", {16592, 768}, {64, 64}, true, {16592, 768}, {0, 0}},
        {"a table larger than a window binds at it", {40000, 20000}, {64, 20000}, true, {40000, 20000}, {0, 0}},
    };
    // Kept across the steps on purpose, as each expects the windows the last one left.
    Gpu::TableWindows windows;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const Gpu::TablePlacement p = Gpu::PlaceDrawTables(windows, s.offset, s.bytes);
        EXPECT_EQ(p.rebind, s.rebind);
        EXPECT_EQ(windows.base[0], s.base[0]);
        EXPECT_EQ(windows.base[1], s.base[1]);
        EXPECT_EQ(p.index[0], s.index[0]);
        EXPECT_EQ(p.index[1], s.index[1]);
    }
}
