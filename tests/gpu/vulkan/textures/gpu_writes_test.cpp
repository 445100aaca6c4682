/*
 * Checks how GPU writes to guest memory are recorded, written back and stored on demand, without a
 * device. The fixture's services are lambdas that only note their calls, so the tests pass
 * VK_NULL_HANDLE as the command buffer and read the notes afterwards. A write enters through
 * NoteGpuWrite or WriteBack and lands in the shared current list, or in a ThreadWrites while a
 * thread records a block. Lazy writes stay unstored until MaterializeBufferRange finds one under a
 * buffer read. Writes of earlier frames are only queued as requests.
 */
#include <gtest/gtest.h>

#include "gpu/vulkan/textures/gpu_writes.h"

namespace {

using Gpu::GpuWrite;
using Gpu::GuestRange;
using Gpu::GuestTex;

TEST(FindRange, OverlapWithSortedDisjointRanges) {
    // Ranges are half-open, so 200..300 touches both neighbours and overlaps neither, while
    // 199..200 still hits the first range through its last byte.
    const std::vector<GuestRange> ranges{{100, 200}, {300, 400}};
    struct Case {
        u64 begin, end;
        bool overlaps;
    } cases[] = {
        {150, 160, true}, {200, 300, false}, {399, 500, true}, {50, 100, false},
        {50, 101, true},  {0, 1000, true},   {400, 401, false}, {199, 200, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Gpu::FindRange(ranges, c.begin, c.end), c.overlaps) << c.begin << ".." << c.end;
    }
    // An empty list has to answer false even for a query over the whole address space.
    EXPECT_FALSE(Gpu::FindRange(std::vector<GuestRange>{}, 0, ~0ull));
}

// A texture with one level of `size` bytes at `address`.
GuestTex Texture(u64 address, u64 size, u32 tileIndex) {
    // Width and height keep their defaults here, which is why the copy log below prints 1x1x1
    // although the level is given as 64 by 64.
    GuestTex t;
    t.address = address;
    t.size = size;
    t.tileIndex = tileIndex;
    t.format = VK_FORMAT_R8G8B8A8_UNORM;
    t.bitsPerElement = 32;
    t.mips[0] = {static_cast<u32>(size), 64, 64, 0};
    return t;
}

class WriteLists : public ::testing::Test {
protected:
    void SetUp() override {
        services.reports = &reports;
        services.textureLock = &lock;
        services.barrier = [this](VkCommandBuffer, bool pixelAndComputeOnly) {
            barriers.push_back(pixelAndComputeOnly);
        };
        // The address is noted before the result is returned, so a store that fails still counts
        // as one attempt in stores.
        services.store = [this](VkCommandBuffer, GuestTex& t, u32 level) {
            stores.push_back(t.address + t.mips[level].offset);
            return storeWorks;
        };
        services.materialize = [this](VkCommandBuffer, const GpuWrite& w, bool) {
            materialized.push_back(w.begin);
            return storeWorks;
        };
    }

    // The list is taken by value because Gpu::WriteBack must leave it empty, which is checked on
    // each call.
    void WriteBack(std::vector<Gpu::StorageWrite> writes, Gpu::ThreadWrites* thread = nullptr) {
        Gpu::WriteBack(lists, thread, services, VK_NULL_HANDLE, writes);
        EXPECT_TRUE(writes.empty());
    }

    // These two must be declared before lists, which refers to them; members are initialised in
    // declaration order. The tests read current directly to see what went through lists. The same
    // order holds for switches and reports.
    std::vector<GpuWrite> current, previous;
    Gpu::GpuWriteState lists{current, previous};
    Gpu::RendererSwitches switches;
    Gpu::Reports reports{switches};
    std::recursive_mutex lock;
    Gpu::WriteBackServices services;
    std::vector<bool> barriers;
    std::vector<u64> stores, materialized;
    // The lambdas read this at each call, so a test can make a store fail and then succeed without
    // setting up the services again.
    bool storeWorks = true;
};

TEST_F(WriteLists, FirstLazyWriteKeepsItsIndexAndBoundsWiden) {
    Gpu::NoteGpuWrite(lists, nullptr, {0x1000, 0x2000, 1, nullptr, 0, 0});
    Gpu::NoteGpuWrite(lists, nullptr, {0x8000, 0x9000, 2, nullptr, 1, 0});
    Gpu::NoteGpuWrite(lists, nullptr, {0x4000, 0x5000, 3, nullptr, 1, 0});
    // The first lazy write is the second one noted, at index 1; the third write is lazy too but
    // must not move the index.
    EXPECT_EQ(lists.firstLazyWrite, 1u);
    EXPECT_TRUE(lists.currentHasLazy);
    // The lazy bounds are one span from the lowest begin to the highest end. They also cover the
    // gap 0x5000..0x8000, which nobody wrote, so a hit in the bounds alone does not prove an
    // overlap. The eager write at 0x1000 widens only currentBounds.
    EXPECT_EQ(lists.currentLazy.begin, 0x4000u);
    EXPECT_EQ(lists.currentLazy.end, 0x9000u);
    EXPECT_EQ(lists.currentBounds.begin, 0x1000u);
    EXPECT_EQ(lists.currentBounds.end, 0x9000u);

    // A thread recording a block keeps its writes to itself.
    Gpu::ThreadWrites thread;
    thread.recordingBlock = true;
    Gpu::NoteGpuWrite(lists, &thread, {0x100, 0x200, 4, nullptr, 1, 0});
    EXPECT_EQ(current.size(), 3u);
    ASSERT_EQ(thread.writes.size(), 1u);
    EXPECT_TRUE(thread.hasLazy);
    EXPECT_EQ(thread.lazy.begin, 0x100u);
}

// Only a tiled texture with a share becomes a lazy record without a store. The linear ones are
// stored at once even when shared, and tiled ones without a share are stored too. A store that
// fails leaves neither a record nor a log line.
TEST_F(WriteLists, WriteBackByKindOfTexture) {
    Gpu::ImageShare share;
    struct Case {
        const char* name;
        u32 tileIndex;
        bool shared, blockCompressed, volume, storeWorks;
        size_t records; // GpuWrites made
        bool stored, lazy, issue;
        const char* logged; // the copy log's kind
    } cases[] = {
        {"linear, eager", 8, false, false, false, true, 1, true, false, false, "WB-linear"},
        {"linear shared, still eager", 8, true, false, false, true, 1, true, false, false, "WB-linear"},
        {"tiled unshared, through the tiler", 13, false, false, false, true, 1, true, false, false, "WB-tiled"},
        {"tiled shared, lazy without a copy", 13, true, false, false, true, 1, false, true, false, "WB-lazy"},
        {"store that fails leaves no record", 13, false, false, false, false, 0, true, false, false, nullptr},
        {"block-compressed, through the tiler", 13, false, true, false, true, 1, true, false, false, "WB-tiled"},
        {"tiled volume, through the tiler", 13, false, false, true, true, 1, true, false, false, "WB-tiled"},
        {"linear volume is stored", 8, false, false, true, true, 1, true, false, false, "WB-linear"},
    };
    std::vector<std::string> log;
    services.copyLog = [&](const std::string& line) { log.push_back(line); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so each starts from empty notes; otherwise the counts below
        // would add up across rows.
        current.clear();
        stores.clear();
        reports.issues.clear();
        storeWorks = c.storeWorks;
        log.clear();
        GuestTex t = Texture(0x40000, 0x4000, c.tileIndex);
        t.share = c.shared ? &share : nullptr;
        t.blockCompressed = c.blockCompressed;
        t.volume = c.volume;
        WriteBack({{&t, 0}});
        ASSERT_EQ(current.size(), c.records);
        EXPECT_EQ(stores.size(), c.stored ? 1u : 0u);
        if (c.records == 1) {
            EXPECT_EQ(current[0].begin, 0x40000u);
            EXPECT_EQ(current[0].end, 0x44000u);
            EXPECT_EQ(current[0].writer, &t);
            EXPECT_EQ(current[0].lazy, c.lazy ? 1 : 0);
            // The texture takes over the sequence of its own write, so the two must be equal after
            // the write-back.
            EXPECT_EQ(t.syncedSequence, current[0].sequence);
        }
        // Every row has issue false, so this holds that block-compressed textures and volumes are
        // written back without this note.
        const bool noted = !reports.issues.empty() &&
                           reports.issues[0] == "block or tiled volume storage image not written back";
        EXPECT_EQ(noted, c.issue);
        if (c.logged == nullptr) {
            EXPECT_TRUE(log.empty());
        } else {
            ASSERT_EQ(log.size(), 1u);
            // The address is printed in hex and the format as its Vulkan number, 37 for
            // VK_FORMAT_R8G8B8A8_UNORM. The size 0x4000 is 16,384 bytes, or 0.0156 MB, which
            // rounds to 0.02.
            EXPECT_EQ(log[0], std::string("COPY ") + c.logged + " 40000 1x1x1 lv1 fmt 37 tile " +
                                  std::to_string(c.tileIndex) + " 0.02 MB | mip 0 0.02 MB\n");
        }
    }
}

TEST_F(WriteLists, WriteBackBarrierAndSequences) {
    WriteBack({});
    EXPECT_TRUE(barriers.empty()) << "nothing to write back records no barrier";

    Gpu::ImageShare share;
    GuestTex a = Texture(0x10000, 0x1000, 8);
    GuestTex b = Texture(0x20000, 0x1000, 13);
    WriteBack({{&a, 0}});
    b.share = &share;
    WriteBack({{&a, 0}, {&b, 0}});
    // There is one barrier per WriteBack call that has work, not one per texture: the second call
    // wrote two textures. One shared texture among them is enough to make the barrier a complete
    // one.
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_TRUE(barriers[0]) << "no share: a pixel-and-compute barrier";
    EXPECT_FALSE(barriers[1]) << "a share: a complete barrier";
    ASSERT_EQ(current.size(), 3u);
    // Sequences rise strictly, both between calls and between the textures of one call.
    EXPECT_LT(current[0].sequence, current[1].sequence);
    EXPECT_LT(current[1].sequence, current[2].sequence);

    // On a recording thread the sequence goes to the block's map, not the texture.
    Gpu::ThreadWrites thread;
    thread.recordingBlock = true;
    int drawsNoted = 0;
    services.noteStorageWritingDraw = [&] { ++drawsNoted; };
    const u64 before = a.syncedSequence;
    WriteBack({{&a, 0}}, &thread);
    EXPECT_EQ(a.syncedSequence, before);
    ASSERT_EQ(thread.writes.size(), 1u);
    EXPECT_EQ(thread.blockSyncedSequences[&a], thread.writes[0].sequence);
    EXPECT_EQ(drawsNoted, 1);
}

TEST_F(WriteLists, BufferReadMaterialisesOverlappingLazyWrites) {
    Gpu::ImageShare share;
    GuestTex t = Texture(0x80000, 0x4000, 13);
    GuestTex u = Texture(0x90000, 0x4000, 13);
    t.share = &share;
    u.share = &share;
    WriteBack({{&t, 0}, {&u, 0}});
    ASSERT_EQ(current.size(), 2u);
    ASSERT_TRUE(current[0].lazy && current[1].lazy);
    EXPECT_TRUE(stores.empty());

    Gpu::MaterializeBufferRange(lists, nullptr, services, VK_NULL_HANDLE, 0x70000, 0x80000);
    EXPECT_TRUE(materialized.empty()) << "a read that ends where the write begins";

    // A failed store keeps the write lazy; the next read tries again.
    storeWorks = false;
    // The read covers only the last 0x1000 bytes of the write 0x80000..0x84000, yet the write is
    // handed over whole, so its begin is what gets noted.
    Gpu::MaterializeBufferRange(lists, nullptr, services, VK_NULL_HANDLE, 0x83000, 0x84000);
    EXPECT_EQ(materialized, std::vector<u64>{0x80000});
    EXPECT_EQ(current[0].lazy, 1);
    storeWorks = true;
    Gpu::MaterializeBufferRange(lists, nullptr, services, VK_NULL_HANDLE, 0x83000, 0x84000);
    EXPECT_EQ(current[0].lazy, 0);
    EXPECT_EQ(current[1].lazy, 1) << "the write the read does not reach stays lazy";
    Gpu::MaterializeBufferRange(lists, nullptr, services, VK_NULL_HANDLE, 0x83000, 0x84000);
    // The two entries are the failed attempt and the one that worked; the fourth read added none.
    EXPECT_EQ(materialized.size(), 2u) << "a stored write is not stored again";

    // Inside a parallel block the write is queued once for the join.
    Gpu::ThreadWrites thread;
    thread.recordingBlock = true;
    Gpu::MaterializeBufferRange(lists, &thread, services, VK_NULL_HANDLE, 0x90000, 0x90010);
    Gpu::MaterializeBufferRange(lists, &thread, services, VK_NULL_HANDLE, 0x90000, 0x90010);
    ASSERT_EQ(thread.materializations.size(), 1u);
    EXPECT_EQ(thread.materializations[0].write.begin, 0x90000u);
    // The recording thread must leave the shared list alone, so the write stays lazy there until
    // the join.
    EXPECT_EQ(current[1].lazy, 1);
}

TEST_F(WriteLists, EarlierFramesLazyWritesAreQueuedUnlessTheCpuRewroteThem) {
    Gpu::ImageShare shareA, shareB;
    GuestTex a = Texture(0x10000, 0x1000, 13);
    GuestTex b = Texture(0x20000, 0x1000, 13);
    a.share = &shareA;
    b.share = &shareB;
    lists.outstanding = {{0x10000, 0x11000, 5, &a, 1, 0}, {0x20000, 0x21000, 6, &b, 1, 0},
                         {0x30000, 0x31000, 7, nullptr, 1, 0}};
    // The outstanding list is filled by hand, so its bounds have to be widened by hand as well;
    // the entry without a writer is left out of them.
    for (const GpuWrite& w : lists.outstanding) {
        if (w.writer != nullptr) {
            lists.outstandingBounds.Widen(w);
        }
    }
    // These 256 bytes lie inside b's write and touch no other. That is enough to drop the whole
    // write and to mark b's share as rewritten.
    lists.transientRanges = {{0x20800, 0x20900}};
    Gpu::MaterializeBufferRange(lists, nullptr, services, VK_NULL_HANDLE, 0x0, 0x40000);
    // The second read reaches a's write again and must not queue it twice. The entry without a
    // writer is never queued, so one request is left.
    Gpu::MaterializeBufferRange(lists, nullptr, services, VK_NULL_HANDLE, 0x10000, 0x10004);
    ASSERT_EQ(lists.materializeRequests.size(), 1u);
    EXPECT_EQ(lists.materializeRequests[0].write.sequence, 5u);
    EXPECT_TRUE(lists.materializeRequests[0].differentShare);
    EXPECT_FALSE(shareA.rewritten);
    EXPECT_TRUE(shareB.rewritten);
}

TEST(DescribeGpuWrite, NamesTheWriter) {
    GuestTex self = Texture(0x1000, 0x100, 8);
    GuestTex other = Texture(0xABC000, 0x100, 13);
    other.width = 64;
    other.height = 32;
    // The size is end minus begin: 0x180000 bytes, printed as 1.5MB. A write without a writer
    // reads as a target, and one by the texture passed in reads as self.
    const GpuWrite w{0x200000, 0x380000, 1, nullptr, 0, 0};
    struct Case {
        void* writer;
        const char* text;
    } cases[] = {
        {nullptr, " | w 200000+1.5MB target"},
        {&self, " | w 200000+1.5MB self"},
        {&other, " | w 200000+1.5MB by abc000 64x32 fmt 37 tile 13"},
    };
    for (const Case& c : cases) {
        GpuWrite x = w;
        x.writer = c.writer;
        EXPECT_EQ(Gpu::DescribeGpuWrite(x, &self), c.text);
    }
}

} // namespace
