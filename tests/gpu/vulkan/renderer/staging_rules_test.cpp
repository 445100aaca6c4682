/*
 * Checks renderer bookkeeping without creating a Vulkan device: merging staged copies, finding
 * room in a list of blocks, limiting issue reports and growing the page record table. Tests that
 * need renderer state build a new Impl on the stack and call its parts directly, so nothing
 * carries over between them. The expected results are exact counts and offsets, so a changed rule
 * shows up as a different number.
 */
#include <gtest/gtest.h>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

using Impl = Gpu::Renderer::Impl;
using Copy = Gpu::Staging::StagedCopy;

bool Same(const Copy& a, const Copy& b) {
    return a.guest == b.guest && a.size == b.size && a.stagingOffset == b.stagingOffset && a.block == b.block;
}

TEST(StagedCopies, MergeOnlyWhenContiguousInGuestAndBlock) {
    struct Case {
        const char* name;
        Copy second;
        size_t count;
    };
    // Ends at guest address 0x1100 and block offset 0x140. A second copy merges if it starts at
    // both, in block 2, giving the size 0x100 + 0x80 = 0x180.
    const Copy first{0x1000, 0x100, 0x40, 2};
    const Case cases[] = {
        {"contiguous in both", {0x1100, 0x80, 0x140, 2}, 1},
        {"contiguous in guest memory only", {0x1100, 0x80, 0x200, 2}, 2},
        {"contiguous in the block only", {0x3000, 0x80, 0x140, 2}, 2},
        {"another block", {0x1100, 0x80, 0x140, 3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Impl s;
        s.staging.AppendStagedCopy(first);
        s.staging.AppendStagedCopy(c.second);
        ASSERT_EQ(s.staging.stagedCopies.size(), c.count);
        if (c.count == 1) {
            EXPECT_TRUE(Same(s.staging.stagedCopies[0], {0x1000, 0x180, 0x40, 2}));
        }
    }
}

TEST(StagedCopies, EntriesAlreadySentAreNeverExtended) {
    Impl s;
    s.staging.AppendStagedCopy({0x1000, 0x100, 0, 0});
    s.staging.stagedCopiesSent = 1;
    // Contiguous in guest memory and in the block, so it would merge if the first entry were not
    // marked as sent.
    s.staging.AppendStagedCopy({0x1100, 0x100, 0x100, 0});
    EXPECT_EQ(s.staging.stagedCopies.size(), 2u);
}

// Staging and temporary space move through their blocks alike: the current block while it has
// room, else the next block large enough, the ones between left idle for the frame.
TEST(BlockCursor, FindsTheFirstBlockWithRoomFromTheCurrentOne) {
    struct Case {
        const char* name;
        std::vector<u64> blocks;
        Gpu::BlockCursor from;
        u64 size;
        bool found;
        Gpu::BlockCursor to;
    } cases[] = {
        {"room left in the current block", {100, 16, 64}, {0, 10}, 50, true, {0, 10}},
        {"the request fills it exactly", {100, 16, 64}, {0, 36}, 64, true, {0, 36}},
        {"one byte over skips a small block", {100, 16, 64}, {0, 37}, 64, true, {2, 0}},
        {"the next block is large enough", {100, 16, 64}, {0, 90}, 16, true, {1, 0}},
        {"no block is large enough", {100, 16, 64}, {1, 4}, 200, false, {3, 0}},
        {"no blocks yet", {}, {0, 0}, 1, false, {0, 0}},
        {"past the last block", {100}, {1, 0}, 1, false, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Gpu::Buffer> blocks;
        for (u64 size : c.blocks) {
            Gpu::Buffer b;
            b.size = size;
            blocks.push_back(b);
        }
        // Success does not add the request to `used`: {0, 10} stays as it is. From {0, 37}, 37 +
        // 64 exceeds 100 and block 1 holds 16, so the cursor lands on {2, 0}. Failure leaves it
        // one past the last block.
        Gpu::BlockCursor cursor = c.from;
        EXPECT_EQ(cursor.FindRoom(blocks, c.size), c.found);
        EXPECT_EQ(cursor.index, c.to.index);
        EXPECT_EQ(cursor.used, c.to.used);
    }
}

TEST(NoteIssue, SixtyFourDistinctIssuesAndTheDrawLineSuffix) {
    Impl s;
    for (int i = 0; i < 70; ++i) {
        s.reports.NoteIssue("issue " + std::to_string(i));
        s.reports.NoteIssue("issue 0");
    }
    // Repeats take no place and texts after the 64th are dropped, so the oldest ones stay.
    ASSERT_EQ(s.reports.issues.size(), 64u);
    EXPECT_EQ(s.reports.issues.back(), "issue 63");

    s.reports.collectDrawLines = true;
    s.reports.NoteIssue("no lines yet");
    s.reports.drawLines = {"draw 1", "draw 2"};
    // The issue list is already full, yet the last draw line still gets the text, cut to 80
    // characters.
    s.reports.NoteIssue(std::string(100, 'x'));
    EXPECT_EQ(s.reports.drawLines[0], "draw 1");
    EXPECT_EQ(s.reports.drawLines[1], "draw 2 !" + std::string(80, 'x'));
}

TEST(Buffers, DestroyingAnEmptyRecordDoesNothing) {
    Impl s;
    Gpu::Buffer b;
    s.buffers.DestroyBuffer(b);
    EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(s.memory.heldDeviceBufferBytes.load(), 0u);
}

TEST(PageRecordTable, GrowsAndKeepsEveryChunk) {
    Gpu::PageHashes::PageRecordTable t;
    for (u64 k = 0; k < 1000; ++k) {
        auto* slot = t.FindOrInsert(k * 7919);
        ASSERT_EQ(*slot, nullptr);
        *slot = std::make_unique<Gpu::PageHashes::PageRecord[]>(256);
        (*slot)[k % 256].pageHash = k + 1;
    }
    EXPECT_EQ(t.Count(), 1000u);
    EXPECT_GE(t.Slots(), 2 * t.Count());
    for (u64 k = 0; k < 1000; ++k) {
        Gpu::PageHashes::PageRecord* r = t.Find(k * 7919);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r[k % 256].pageHash, k + 1);
        // Looking up a present key for insertion must give back its chunk, even after the table
        // has grown.
        EXPECT_EQ(t.FindOrInsert(k * 7919)->get(), r);
    }
    EXPECT_EQ(t.Find(3), nullptr);
}

} // namespace
