#include <gtest/gtest.h>

#include "fake_memory.h"

namespace {

using namespace RendererTest;

constexpr u64 kPage = 64 * 1024;
constexpr u64 kBase = Gpu::kDefaultMappingBase;

// A mirror window of 2 GiB at the default mapping area with chunks of four pages, on fake memory.
struct Mirror {
    Mirror() {
        driver.Attach(s);
        s.memoryProperties = MakeMemory({8 * kGiB}, {{kDL, 0}});
        s.mirrorBase = kBase;
        s.mirrorSize = 2 * kGiB;
        s.mirrorPageSize = kPage;
        s.mirrorTypeBits = 1;
        s.residentPages.assign((s.mirrorSize / kPage) / 64 + 1, 0);
        s.mirrorChunkSize = 4 * kPage;
        s.mirrorChunkFill = 4 * kPage;
    }
    VkDeviceMemory Chunk(size_t i) { return s.mirrorChunks.at(i); }
    Gpu::Renderer::Impl s;
    FakeDriver driver;
};

bool SameBind(const VkSparseMemoryBind& a, const VkSparseMemoryBind& b) {
    return a.resourceOffset == b.resourceOffset && a.size == b.size && a.memory == b.memory &&
           a.memoryOffset == b.memoryOffset && a.flags == b.flags;
}

TEST(MirrorResidency, FirstRequestAllocatesAndBindsFromOffsetZero) {
    Mirror m;
    m.s.EnsureMirrorResident(kBase + 100, kBase + 2 * kPage + 1);
    ASSERT_EQ(m.s.mirrorChunks.size(), 1u);
    ASSERT_EQ(m.s.pendingBinds.size(), 1u);
    EXPECT_TRUE(SameBind(m.s.pendingBinds[0], {0, 3 * kPage, m.Chunk(0), 0, 0}));
    EXPECT_EQ(m.s.heldMirrorBytes.load(), 4 * kPage);
    EXPECT_EQ(m.s.mirrorChunkFill, 3 * kPage);
    // Resident pages add nothing.
    m.s.EnsureMirrorResident(kBase, kBase + 3 * kPage);
    EXPECT_EQ(m.s.pendingBinds.size(), 1u);
    EXPECT_EQ(m.driver.tried.size(), 1u);
}

TEST(MirrorResidency, ARequestOverTheChunkEndBindsIntoTwoChunks) {
    Mirror m;
    m.s.EnsureMirrorResident(kBase, kBase + 3 * kPage);
    m.s.EnsureMirrorResident(kBase + 3 * kPage, kBase + 6 * kPage);
    ASSERT_EQ(m.s.mirrorChunks.size(), 2u);
    ASSERT_EQ(m.s.pendingBinds.size(), 2u);
    // The fourth page extends the first bind; the rest starts the new chunk.
    EXPECT_TRUE(SameBind(m.s.pendingBinds[0], {0, 4 * kPage, m.Chunk(0), 0, 0}));
    EXPECT_TRUE(SameBind(m.s.pendingBinds[1], {4 * kPage, 2 * kPage, m.Chunk(1), 0, 0}));
}

TEST(MirrorResidency, RangesOutsideTheWindowAreIgnored) {
    Mirror m;
    m.s.EnsureMirrorResident(kBase - 4 * kPage, kBase);
    m.s.EnsureMirrorResident(kBase + m.s.mirrorSize, kBase + m.s.mirrorSize + kPage);
    EXPECT_TRUE(m.s.pendingBinds.empty());
    EXPECT_TRUE(m.driver.tried.empty());
    // A range straddling the window's end binds only its inside.
    m.s.EnsureMirrorResident(kBase + m.s.mirrorSize - kPage, kBase + m.s.mirrorSize + kPage);
    ASSERT_EQ(m.s.pendingBinds.size(), 1u);
    EXPECT_EQ(m.s.pendingBinds[0].resourceOffset, m.s.mirrorSize - kPage);
    EXPECT_EQ(m.s.pendingBinds[0].size, kPage);
}

TEST(MirrorResidency, FailedChunksBackOffAndTheirPagesWaitUnbacked) {
    Mirror m;
    m.driver.failAll = true;
    std::vector<u32> attempts;
    for (u32 frame = 0; frame < 200; ++frame) {
        m.s.frameNumber = frame;
        const size_t before = m.driver.tried.size();
        m.s.EnsureMirrorResident(kBase, kBase + kPage);
        if (m.driver.tried.size() != before) {
            attempts.push_back(frame);
        }
    }
    // Waits of 1, 2, 4, ..., 64 frames, then 64 again.
    EXPECT_EQ(attempts, (std::vector<u32>{0, 1, 3, 7, 15, 31, 63, 127, 191}));
    EXPECT_TRUE(m.s.pendingBinds.empty());

    // A success resets the wait to one frame.
    m.driver.failAll = false;
    m.s.frameNumber = 255;
    m.s.EnsureMirrorResident(kBase, kBase + kPage);
    EXPECT_EQ(m.s.mirrorBackoff, 1u);
    m.s.mirrorChunkFill = m.s.mirrorChunkSize;
    m.driver.failAll = true;
    m.s.EnsureMirrorResident(kBase + kPage, kBase + 2 * kPage);
    EXPECT_EQ(m.s.mirrorRetryFrame, 256u);
}

TEST(MirrorResidency, AdjacentUnbackedPagesFormOneRange) {
    Mirror m;
    m.driver.failAll = true;
    m.s.EnsureMirrorResident(kBase, kBase + kPage);
    m.s.mirrorRetryFrame = 100; // no further attempts in this test
    m.s.EnsureMirrorResident(kBase + kPage, kBase + 3 * kPage);
    m.s.EnsureMirrorResident(kBase + 5 * kPage, kBase + 6 * kPage);
    EXPECT_EQ(m.s.unbackedRanges,
              (std::vector<Gpu::GuestRange>{{kBase, kBase + 3 * kPage}, {kBase + 5 * kPage, kBase + 6 * kPage}}));
}

TEST(MirrorResidency, RetryTakesWhatFitsAndClearsTheStoredHashes) {
    Mirror m;
    m.s.unbackedRanges = {{kBase + 8 * kPage, kBase + 11 * kPage}, {kBase, kBase + kPage}, {kBase + kPage, kBase + 2 * kPage}};
    const u64 page = (kBase + kPage) >> 12;
    m.s.pageHashes[page] = 77;
    m.s.pieceHashes[((kBase + 16) << 12) | 32] = 5;
    m.s.pieceHashes[((kBase + 20 * kPage) << 12) | 32] = 6;
    const std::vector<Gpu::GuestRange> taken = m.s.RetryUnbackedRanges();
    // Four pages of room: the merged first range whole, then two pages of the next.
    EXPECT_EQ(taken, (std::vector<Gpu::GuestRange>{{kBase, kBase + 2 * kPage}, {kBase + 8 * kPage, kBase + 10 * kPage}}));
    EXPECT_EQ(m.s.unbackedRanges, (std::vector<Gpu::GuestRange>{{kBase + 10 * kPage, kBase + 11 * kPage}}));
    EXPECT_EQ(m.s.pageHashes[page], 0u);
    EXPECT_FALSE(m.s.pieceHashes.contains(((kBase + 16) << 12) | 32));
    EXPECT_TRUE(m.s.pieceHashes.contains(((kBase + 20 * kPage) << 12) | 32));
}

} // namespace
