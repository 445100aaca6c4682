// Arena slots, the ranges the capture writes, the gathering of the threads' read bitmaps, and the
// read-back plan of a frame's GPU writes.
#include <thread>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/arena.h"
#include "gpu/vulkan/frame/frame_record.h"

namespace {

using Gpu::ArenaSlot;
using Gpu::GuestRange;
// Unit in which slots use up the bitmap. The cases below fit 1,059 blocks, not 1,060.
constexpr u64 kBlock = Gpu::kCaptureBlock;

TEST(ArenaSlots, FirstRangesInAddressOrderGetSlotsWhileTheyFit) {
    struct Case {
        const char* name;
        std::vector<GuestRange> arenas;
        std::vector<ArenaSlot> slots;
        // Ranges that got no slot and are captured without a bitmap.
        size_t wholeCaptures;
    };
    // Ranges are sorted, rounded out to pages and merged before slots are given: 0x10000 to
    // 0x10100 becomes 0x10000 to 0x11000. In the overflow case 1,000 + 60 blocks is one more than
    // fits, so the second range goes whole. Rounding up the end of a range in the last page would
    // wrap to 0.
    const Case cases[] = {
        {"four disjoint ranges: three slots, the fourth whole",
         {{0x40000, 0x41000}, {0x10000, 0x10100}, {0x30000, 0x30800}, {0x20000, 0x22000}},
         {{0x10000, 0x11000, 0}, {0x20000, 0x22000, 1}, {0x30000, 0x31000, 2}},
         1},
        {"ranges that touch after rounding to pages merge", {{0x10010, 0x10FF0}, {0x11000, 0x11004}},
         {{0x10000, 0x12000, 0}},
         0},
        {"1,059 blocks get a slot", {{0x100000, 0x100000 + 1059 * kBlock}}, {{0x100000, 0x100000 + 1059 * kBlock, 0}}, 0},
        {"1,060 blocks do not", {{0x100000, 0x100000 + 1060 * kBlock}}, {}, 1},
        {"a later range that overflows the blocks is captured whole",
         {{0x100000, 0x100000 + 1000 * kBlock}, {0x8000000, 0x8000000 + 60 * kBlock}},
         {{0x100000, 0x100000 + 1000 * kBlock, 0}},
         1},
        {"empty and inverted ranges are no arenas", {{0x5000, 0x5000}, {0x9000, 0x8000}}, {}, 0},
        {"a range in the address space's last page is no arena", {{~0ull - 0x100, ~0ull}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Gpu::ArenaPlan plan = Gpu::PlanArenaSlots(c.arenas);
        // Stops the test on a mismatch, since the loop below indexes both lists by the expected
        // count.
        ASSERT_EQ(plan.count, c.slots.size());
        for (size_t i = 0; i < c.slots.size(); ++i) {
            EXPECT_EQ(plan.slots[i], c.slots[i]);
        }
        Gpu::CaptureBitmaps::Bitmap bitmap{};
        const auto ranges = Gpu::CaptureRanges(plan, bitmap.data());
        size_t whole = 0;
        for (const auto& r : ranges) {
            // A null changedBlocks marks a range that is captured whole.
            whole += r.changedBlocks == nullptr ? 1 : 0;
        }
        EXPECT_EQ(whole, c.wholeCaptures);
        // Slots and whole captures must account for the full list, so an empty or inverted range
        // may not leave an entry behind.
        EXPECT_EQ(ranges.size(), plan.count + c.wholeCaptures);
    }
}

TEST(ArenaSlots, ArenasTheGuestMayNotReadAreLeftOut) {
    const std::vector<GuestRange> arenas = {{0x10000, 0x10800}, {0x20000, 0x21000}, {0x30010, 0x31000}};
    // Only whole pages of [0x20000, 0x40000) are readable.
    const Gpu::ArenaPlan plan =
        Gpu::PlanArenaSlots(arenas, [](u64 begin, u64 end) { return begin >= 0x20000 && end <= 0x40000; });
    ASSERT_EQ(plan.count, 2u);
    // The refused arena uses up no slot: numbering starts at 0 with the first readable one.
    EXPECT_EQ(plan.slots[0], (ArenaSlot{0x20000, 0x21000, 0}));
    EXPECT_EQ(plan.slots[1], (ArenaSlot{0x30000, 0x31000, 1}));
    // Refused arenas are reported as they were given, with the end still 0x10800 and not rounded
    // to 0x11000.
    EXPECT_EQ(plan.unreadable, (std::vector<GuestRange>{{0x10000, 0x10800}}));
}

TEST(ArenaSlots, SlotsCaptureByTheirBitmapWordsAndTheRestWhole) {
    const std::vector<GuestRange> arenas = {{0x10000, 0x20000}, {0x40000, 0x41000}, {0x50000, 0x51000},
                                            {0x60000, 0x61000}};
    const Gpu::ArenaPlan plan = Gpu::PlanArenaSlots(arenas);
    Gpu::CaptureBitmaps::Bitmap bitmap{};
    const auto ranges = Gpu::CaptureRanges(plan, bitmap.data());
    ASSERT_EQ(ranges.size(), 4u);
    EXPECT_EQ(ranges[0].changedBlocks, bitmap.data());
    EXPECT_EQ(ranges[1].changedBlocks, bitmap.data() + 2); // 64 KiB: two blocks before it
    // The 4 KiB arena before it still takes a whole block, so this slot starts one word later.
    EXPECT_EQ(ranges[2].changedBlocks, bitmap.data() + 3);
    EXPECT_EQ(ranges[3].guest, 0x60000u);
    // Three slots are taken by now, so the fourth range has no bitmap words.
    EXPECT_EQ(ranges[3].changedBlocks, nullptr);
    for (const auto& r : ranges) {
        EXPECT_EQ(r.capture, 1);
        // The source is the guest address itself used as a pointer. The test compares it and does
        // not read through it.
        EXPECT_EQ(r.source, reinterpret_cast<const u8*>(r.guest));
    }
}

TEST(CaptureBitmaps, EveryThreadsMarksAreGatheredAndCleared) {
    Gpu::CaptureBitmaps::ThreadBitmap()[3] = 0x10;
    // Marks word 3 as well, with another bit, so a leftover from this thread would make the
    // gathered word 0x11 and not 0x10.
    std::thread other([] { Gpu::CaptureBitmaps::ThreadBitmap()[3] = 0x1; Gpu::CaptureBitmaps::ThreadBitmap()[9] = 2; });
    other.join(); // a thread that ended leaves the list, its marks with it
    std::thread kept;
    // Hand-over between the threads: 1 means the mark is set, 2 means the gathering is done. The
    // thread has to stay alive until then, or its marks would go with it.
    std::atomic<int> step{0};
    kept = std::thread([&] {
        Gpu::CaptureBitmaps::ThreadBitmap()[5] = 0x100;
        step = 1;
        while (step != 2) {
            std::this_thread::yield();
        }
        // Gather runs on the main thread, yet it must clear this thread's own bitmap.
        EXPECT_EQ(Gpu::CaptureBitmaps::ThreadBitmap()[5], 0u);
    });
    while (step != 1) {
        std::this_thread::yield();
    }
    Gpu::CaptureBitmaps::Bitmap all{};
    Gpu::CaptureBitmaps::Gather(all);
    step = 2;
    kept.join();
    EXPECT_EQ(all[3], 0x10u);
    EXPECT_EQ(all[5], 0x100u);
    EXPECT_EQ(all[9], 0u);
    // The gathering thread's bitmap is cleared like the others.
    EXPECT_EQ(Gpu::CaptureBitmaps::ThreadBitmap()[3], 0u);
}

TEST(ReadbackPlan, OnlyPlainWritesInsideTheMirrorWindowAreReadBack) {
    // The window is 2 GiB, from 0x200000000 up to but not including 0x280000000.
    constexpr u64 kBase = 0x200000000;
    constexpr u64 kSize = 0x80000000;
    struct Case {
        const char* name;
        Gpu::GpuWrite write;
        bool readBack;
    };
    // Ends are exclusive: a write ending exactly at the window's end counts, one byte more does
    // not. A write that is partly outside is dropped whole, not clipped. The last two numbers of a
    // write mark it as lazy and as written by the CPU.
    const Case cases[] = {
        {"inside", {kBase + 0x1000, kBase + 0x2000, 1, nullptr, 0, 0}, true},
        {"ending at the window's end", {kBase + kSize - 0x100, kBase + kSize, 1, nullptr, 0, 0}, true},
        {"crossing the window's end", {kBase + kSize - 0x100, kBase + kSize + 1, 1, nullptr, 0, 0}, false},
        {"below the window", {kBase - 0x1000, kBase + 0x1000, 1, nullptr, 0, 0}, false},
        {"far beyond, wrapping", {~0ull - 0x10, ~0ull, 1, nullptr, 0, 0}, false},
        {"lazy: still only in its image", {kBase, kBase + 0x100, 1, nullptr, 1, 0}, false},
        {"written by the CPU itself", {kBase, kBase + 0x100, 1, nullptr, 0, 1}, false},
        {"empty", {kBase + 0x100, kBase + 0x100, 1, nullptr, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Gpu::ReadbackPlan plan = Gpu::PlanReadback({&c.write, 1}, kBase, kSize);
        EXPECT_EQ(plan.regions.size(), c.readBack ? 1u : 0u);
        EXPECT_EQ(plan.total, c.readBack ? c.write.end - c.write.begin : 0);
    }
    // A clear and a draw over the same bytes are read back once; touching writes become one range.
    const Gpu::GpuWrite writes[] = {{kBase + 0x3000, kBase + 0x4000, 1, nullptr, 0, 0},
                                    {kBase + 0x1000, kBase + 0x3000, 2, nullptr, 0, 0},
                                    {kBase + 0x8000, kBase + 0x8100, 3, nullptr, 0, 0},
                                    {kBase + 0x1000, kBase + 0x3800, 4, nullptr, 0, 0}};
    // In address order the writes at 0x1000, 0x1000 and 0x3000 join into 0x1000 to 0x4000, while
    // the one at 0x8000 stays apart.
    const Gpu::ReadbackPlan plan = Gpu::PlanReadback(writes, kBase, kSize);
    EXPECT_EQ(plan.ranges, (std::vector<GuestRange>{{kBase + 0x1000, kBase + 0x4000}, {kBase + 0x8000, kBase + 0x8100}}));
    ASSERT_EQ(plan.regions.size(), 2u);
    EXPECT_EQ(plan.regions[0].guest, kBase + 0x1000);
    EXPECT_EQ(plan.regions[0].size, 0x3000u);
    EXPECT_EQ(plan.regions[1].offset, 0x3000u); // packed in address order
    // 0x3000 + 0x100 bytes; the four writes added up singly would be 0x5900.
    EXPECT_EQ(plan.total, 0x3100u);
}

} // namespace
