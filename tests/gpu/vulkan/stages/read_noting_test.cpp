// Read noting against a fake read callback, and the store flush against a fake barrier call.
#include <gtest/gtest.h>

#include "gpu/vulkan/stages/read_noting.h"

namespace Gpu {
namespace {

struct NotingFixture : ::testing::Test {
    std::vector<GuestRange> reported;
    ArenaPlan arenas;
    ReadNotingFrame frame;
    ReadNoter noter;
    CaptureBitmaps::Bitmap bitmap{};

    void SetUp() override {
        frame.read = [this](u64 b, u64 e) {
            reported.push_back({b, e});
            return true;
        };
        arenas.slots[0] = {0x800000, 0x810000, 2};
        arenas.count = 1;
        arenas.lowest = 0x800000;
        arenas.highest = 0x810000;
        frame.arenas = &arenas;
        noter.bitmap = &bitmap;
    }
};

TEST_F(NotingFixture, EachAlignedRangeOncePerFrame) {
    struct Step {
        u32 frame;
        u64 begin;
        u64 end;
        bool reported;
        GuestRange as;
    } steps[] = {
        {0, 0x5000, 0x5000, false, {}},
        {0, 0x1000, 0x1001, true, {0x1000, 0x2000}},
        {0, 0x1800, 0x1900, false, {}},
        {0, 0x3000, 0x3001, true, {0x3000, 0x4000}},
        {0, 0x5000, 0x5001, true, {0x5000, 0x6000}},
        {0, 0x7000, 0x7001, true, {0x7000, 0x8000}},
        {0, 0x9000, 0x9001, true, {0x9000, 0xA000}},
        {0, 0x1000, 0x1fff, false, {}}, // out of the recent four, still in the table
        {1, 0x1000, 0x1001, true, {0x1000, 0x2000}},
        {1, 0x7FFFF0, 0x800010, true, {0x7FFE00, 0x800200}}, // over the window's begin: 512 bytes
    };
    for (const Step& s : steps) {
        frame.frameNumber = s.frame;
        reported.clear();
        const bool answer = NoteGpuRead(frame, noter, s.begin, s.end);
        EXPECT_EQ(answer, s.reported) << std::hex << s.begin;
        ASSERT_EQ(reported.size(), s.reported ? 1u : 0u) << std::hex << s.begin;
        if (s.reported) {
            EXPECT_EQ(reported[0], s.as) << std::hex << s.begin;
        }
    }
}

TEST_F(NotingFixture, ArenaReadsMarkTheirPieces) {
    NoteGpuRead(frame, noter, 0x800100, 0x800101);
    NoteGpuRead(frame, noter, 0x808100, 0x810000);
    // Slot 0 starts at bitmap word 2: its piece 0 is bit 128, and pieces 64 to 127 (from
    // 0x808000 to the slot's end) fill word 3.
    EXPECT_EQ(bitmap[2], 1u);
    EXPECT_EQ(bitmap[3], ~0ull);
    EXPECT_EQ(bitmap[4], 0u);
}

// The glitch lists take every read range as it was asked for, and each draw's resource reads
// with its vertex program; a repeat in a row is listed once, also across the aligned dedup.
TEST_F(NotingFixture, GlitchListsTakeTheRangesAsRead) {
    BoomReads lists;
    frame.boom = true;
    frame.boomReads = &lists;
    NoteGpuRead(frame, noter, 0x1000, 0x1010);
    NoteGpuRead(frame, noter, 0x1000, 0x1010);
    NoteGpuRead(frame, noter, 0x1008, 0x1010);
    noter.currentDraw = 0xA00;
    NoteBoomRead(frame, noter, 0x2000, 0x2100);
    NoteBoomRead(frame, noter, 0x2000, 0x2100);
    noter.currentDraw = 0xB00;
    NoteBoomRead(frame, noter, 0x2000, 0x2100);
    // The next frame starts afresh.
    frame.frameNumber = 1;
    NoteGpuRead(frame, noter, 0x1008, 0x1010);
    NoteBoomRead(frame, noter, 0x2000, 0x2100);
    EXPECT_EQ(lists.ranges, (std::vector<GuestRange>{{0x1000, 0x1010}, {0x1008, 0x1010}, {0x1008, 0x1010}}));
    ASSERT_EQ(lists.draws.size(), 3u);
    EXPECT_EQ(lists.draws[0].draw, 0xA00u);
    EXPECT_EQ(lists.draws[1].draw, 0xB00u);
    EXPECT_EQ(lists.draws[2].draw, 0xB00u);
    EXPECT_EQ(lists.draws[2].begin, 0x2000u);
}

TEST(NotingWithoutCallback, NothingIsReported) {
    ReadNotingFrame frame;
    frame.boom = true;
    BoomReads lists;
    frame.boomReads = &lists;
    ReadNoter noter;
    EXPECT_FALSE(NoteGpuRead(frame, noter, 0x1000, 0x2000));
    NoteBoomRead(frame, noter, 0x1000, 0x2000);
    EXPECT_TRUE(lists.draws.empty());
}

TEST(FlushStores, OneBarrierAndOneWriteBackForPendingStores) {
    BarrierEnv env;
    int barriers = 0;
    env.calls.pipelineBarrier = [&](VkCommandBuffer, const VkDependencyInfo&) { ++barriers; };
    RecordingThread thread;
    thread.env = &env;
    thread.cmd = reinterpret_cast<VkCommandBuffer>(0x10);
    StoreState stores;
    stores.pending = true;
    stores.begin = 0x1000;
    stores.end = 0x2000;
    int texture = 0;
    stores.pendingStores.push_back({&texture, 0x1000, 0x2000});
    stores.storageWrites.push_back({nullptr, 0x9000, 0xA000}); // the dispatch being recorded
    int writeBacks = 0;
    std::vector<PendingStore> written;
    auto writeBack = [&](std::vector<PendingStore>& list) {
        ++writeBacks;
        written = list;
        list.clear();
    };
    FlushStores(stores, thread, writeBack);
    FlushStores(stores, thread, writeBack);
    EXPECT_EQ(barriers, 1);
    EXPECT_EQ(writeBacks, 1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].texture, &texture);
    EXPECT_TRUE(stores.pendingStores.empty());
    ASSERT_EQ(stores.storageWrites.size(), 1u);
    EXPECT_EQ(stores.storageWrites[0].begin, 0x9000u);
    EXPECT_FALSE(stores.pending);
    EXPECT_EQ(stores.begin, ~0ull);
}

} // namespace
} // namespace Gpu
