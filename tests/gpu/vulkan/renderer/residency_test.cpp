/*
 * Exercises the mirror's residency code on a fake memory driver and checks the sparse binds it
 * queues, the chunks it allocates and its behaviour when allocation fails. A test builds a Mirror,
 * passes guest address ranges to EnsureMirrorResident (or sets unbacked ranges by hand for
 * RetryUnbackedRanges), then reads the result from the renderer's own fields. driver.tried tells a
 * skipped allocation attempt from a failed one. Ranges are half open and widen outwards to 64 KiB
 * pages.
 */
#include <gtest/gtest.h>

#include "fake_memory.h"

namespace {

using namespace RendererTest;

constexpr u64 kPage = 64 * 1024;
constexpr u64 kBase = Gpu::kDefaultMappingBase;

// A mirror window of 2 GiB at the default mapping area with chunks of four pages, on fake memory.
struct Mirror {
    Mirror() {
        driver.Attach(s.memory);
        s.memory.memoryProperties = MakeMemory({8 * kGiB}, {{kDL, 0}});
        s.mirror.mirrorBase = kBase;
        s.mirror.mirrorSize = 2 * kGiB;
        s.mirror.mirrorPageSize = kPage;
        s.mirror.mirrorTypeBits = 1;
        // One bit per page: 2 GiB / 64 KiB = 32768 pages, so 512 words of 64 bits, plus one spare.
        s.mirror.residentPages.assign((s.mirror.mirrorSize / kPage) / 64 + 1, 0);
        s.mirror.mirrorChunkSize = 4 * kPage;
        // A fill equal to the chunk size means no room is left, so the first request has to
        // allocate a chunk.
        s.mirror.mirrorChunkFill = 4 * kPage;
    }
    VkDeviceMemory Chunk(size_t i) { return s.mirror.mirrorChunks.at(i); }
    Gpu::Renderer::Impl s;
    FakeDriver driver;
};

bool SameBind(const VkSparseMemoryBind& a, const VkSparseMemoryBind& b) {
    return a.resourceOffset == b.resourceOffset && a.size == b.size && a.memory == b.memory &&
           a.memoryOffset == b.memoryOffset && a.flags == b.flags;
}

TEST(MirrorResidency, FirstRequestAllocatesAndBindsFromOffsetZero) {
    Mirror m;
    // From byte 100 to one byte into the third page: pages 0, 1 and 2 are touched, hence a bind of
    // three whole pages.
    m.s.mirror.EnsureMirrorResident(kBase + 100, kBase + 2 * kPage + 1);
    ASSERT_EQ(m.s.mirror.mirrorChunks.size(), 1u);
    ASSERT_EQ(m.s.mirror.pendingBinds.size(), 1u);
    EXPECT_TRUE(SameBind(m.s.mirror.pendingBinds[0], {0, 3 * kPage, m.Chunk(0), 0, 0}));
    // The whole four-page chunk counts as held, although three pages of it are bound.
    EXPECT_EQ(m.s.memory.heldMirrorBytes.load(), 4 * kPage);
    EXPECT_EQ(m.s.mirror.mirrorChunkFill, 3 * kPage);
    // Resident pages add nothing.
    m.s.mirror.EnsureMirrorResident(kBase, kBase + 3 * kPage);
    EXPECT_EQ(m.s.mirror.pendingBinds.size(), 1u);
    EXPECT_EQ(m.driver.tried.size(), 1u);
}

TEST(MirrorResidency, ARequestOverTheChunkEndBindsIntoTwoChunks) {
    Mirror m;
    m.s.mirror.EnsureMirrorResident(kBase, kBase + 3 * kPage);
    // Chunk 0 has one page left. Page 3 takes it; pages 4 and 5 go to a second chunk at memory
    // offset 0.
    m.s.mirror.EnsureMirrorResident(kBase + 3 * kPage, kBase + 6 * kPage);
    ASSERT_EQ(m.s.mirror.mirrorChunks.size(), 2u);
    ASSERT_EQ(m.s.mirror.pendingBinds.size(), 2u);
    // The fourth page extends the first bind; the rest starts the new chunk.
    EXPECT_TRUE(SameBind(m.s.mirror.pendingBinds[0], {0, 4 * kPage, m.Chunk(0), 0, 0}));
    EXPECT_TRUE(SameBind(m.s.mirror.pendingBinds[1], {4 * kPage, 2 * kPage, m.Chunk(1), 0, 0}));
}

TEST(MirrorResidency, RangesOutsideTheWindowAreIgnored) {
    Mirror m;
    // Ends exactly at the window's base. As the end is exclusive, no page inside is touched.
    m.s.mirror.EnsureMirrorResident(kBase - 4 * kPage, kBase);
    m.s.mirror.EnsureMirrorResident(kBase + m.s.mirror.mirrorSize, kBase + m.s.mirror.mirrorSize + kPage);
    EXPECT_TRUE(m.s.mirror.pendingBinds.empty());
    EXPECT_TRUE(m.driver.tried.empty());
    // A range straddling the window's end binds only its inside.
    m.s.mirror.EnsureMirrorResident(kBase + m.s.mirror.mirrorSize - kPage, kBase + m.s.mirror.mirrorSize + kPage);
    ASSERT_EQ(m.s.mirror.pendingBinds.size(), 1u);
    EXPECT_EQ(m.s.mirror.pendingBinds[0].resourceOffset, m.s.mirror.mirrorSize - kPage);
    EXPECT_EQ(m.s.mirror.pendingBinds[0].size, kPage);
}

TEST(MirrorResidency, FailedChunksBackOffAndTheirPagesWaitUnbacked) {
    Mirror m;
    m.driver.failAll = true;
    std::vector<u32> attempts;
    for (u32 frame = 0; frame < 200; ++frame) {
        m.s.frame.frameNumber = frame;
        const size_t before = m.driver.tried.size();
        m.s.mirror.EnsureMirrorResident(kBase, kBase + kPage);
        if (m.driver.tried.size() != before) {
            attempts.push_back(frame);
        }
    }
    // Waits of 1, 2, 4, ..., 64 frames, then 64 again.
    EXPECT_EQ(attempts, (std::vector<u32>{0, 1, 3, 7, 15, 31, 63, 127, 191}));
    EXPECT_TRUE(m.s.mirror.pendingBinds.empty());

    // A success resets the wait to one frame.
    m.driver.failAll = false;
    // The last failure at 191 set a wait of 64, so 255 is the first frame that may try again.
    m.s.frame.frameNumber = 255;
    m.s.mirror.EnsureMirrorResident(kBase, kBase + kPage);
    EXPECT_EQ(m.s.mirror.mirrorBackoff, 1u);
    // Declares the fresh chunk full, so that the next page needs another allocation, which then
    // fails.
    m.s.mirror.mirrorChunkFill = m.s.mirror.mirrorChunkSize;
    m.driver.failAll = true;
    m.s.mirror.EnsureMirrorResident(kBase + kPage, kBase + 2 * kPage);
    // Failure at frame 255 with the wait back at one frame: 255 + 1.
    EXPECT_EQ(m.s.mirror.mirrorRetryFrame, 256u);
}

TEST(MirrorResidency, AdjacentUnbackedPagesFormOneRange) {
    Mirror m;
    m.driver.failAll = true;
    m.s.mirror.EnsureMirrorResident(kBase, kBase + kPage);
    m.s.mirror.mirrorRetryFrame = 100; // no further attempts in this test
    m.s.mirror.EnsureMirrorResident(kBase + kPage, kBase + 3 * kPage);
    // Pages 3 and 4 were never requested, so this range must stay apart from the first.
    m.s.mirror.EnsureMirrorResident(kBase + 5 * kPage, kBase + 6 * kPage);
    EXPECT_EQ(m.s.mirror.unbackedRanges,
              (std::vector<Gpu::GuestRange>{{kBase, kBase + 3 * kPage}, {kBase + 5 * kPage, kBase + 6 * kPage}}));
}

TEST(MirrorResidency, RetryTakesWhatFitsAndClearsTheStoredHashes) {
    Mirror m;
    // Out of order on purpose, with the last two touching: the retry has to sort and merge before
    // it shares out the room.
    m.s.mirror.unbackedRanges = {{kBase + 8 * kPage, kBase + 11 * kPage}, {kBase, kBase + kPage}, {kBase + kPage, kBase + 2 * kPage}};
    const u64 page = (kBase + kPage) >> 12;
    m.s.hashes.pageHashes[page] = 77;
    // A piece's key holds its address above the low twelve bits. This piece starts inside a range
    // that gets taken; the next one, at page 20, lies outside and must keep its hash.
    m.s.hashes.pieceHashes[((kBase + 16) << 12) | 32] = 5;
    m.s.hashes.pieceHashes[((kBase + 20 * kPage) << 12) | 32] = 6;
    const std::vector<Gpu::GuestRange> taken = Gpu::RetryUnbackedRanges(m.s.mirror, m.s.hashes);
    // Four pages of room: the merged first range whole, then two pages of the next.
    EXPECT_EQ(taken, (std::vector<Gpu::GuestRange>{{kBase, kBase + 2 * kPage}, {kBase + 8 * kPage, kBase + 10 * kPage}}));
    EXPECT_EQ(m.s.mirror.unbackedRanges, (std::vector<Gpu::GuestRange>{{kBase + 10 * kPage, kBase + 11 * kPage}}));
    EXPECT_EQ(m.s.hashes.pageHashes[page], 0u);
    EXPECT_FALSE(m.s.hashes.pieceHashes.contains(((kBase + 16) << 12) | 32));
    EXPECT_TRUE(m.s.hashes.pieceHashes.contains(((kBase + 20 * kPage) << 12) | 32));
}

} // namespace
