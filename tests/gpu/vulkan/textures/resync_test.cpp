#include <gtest/gtest.h>

#include "gpu/vulkan/textures/resync.h"

namespace {

using Gpu::GpuWrite;
using Gpu::GuestTex;

VkImage FakeImage(u64 n) { return reinterpret_cast<VkImage>(n); }

GuestTex Texture(u64 address, u64 size, VkImage image) {
    GuestTex t;
    t.address = address;
    t.size = size;
    t.width = 64;
    t.height = 64;
    t.format = VK_FORMAT_R8G8B8A8_UNORM;
    t.tileIndex = 13;
    t.tex.image = image;
    return t;
}

class ChangeCheck : public ::testing::Test {
protected:
    void SetUp() override {
        s.frameNumber = 10;
        s.lists = &lists;
        s.video = &video;
        s.pendingUploads = &pending;
        s.textureLock = &lock;
        s.noteGpuRead = [this](u64, u64) {
            ++reads;
            return cpuWrote;
        };
        s.pagesWrittenAfter = [this](u64, u64, u32) {
            ++pageTests;
            return pagesWritten;
        };
        s.stageVideo = [this](u64, u64) {
            ++videoStages;
            return true;
        };
        s.copyLog = [this](const std::string& line) { log.push_back(line); };
        s.materialize = [this](VkCommandBuffer, const GpuWrite& w, bool) {
            materialized.push_back(w.sequence);
            return true;
        };
        s.upload = [this](VkCommandBuffer, GuestTex& t, bool) { uploaded.push_back(&t); };
        s.barrier = [this](VkCommandBuffer, bool) { ++barriers; };
    }

    // The reason the check's copy-log line gives, or "" when it queued nothing.
    std::string Check(GuestTex& t) {
        const size_t before = pending.size();
        log.clear();
        Gpu::CheckGuestTex(s, t);
        if (pending.size() == before) {
            EXPECT_TRUE(log.empty());
            return "";
        }
        EXPECT_EQ(pending.back(), &t);
        EXPECT_EQ(log.size(), 1u);
        const std::string& line = log.back();
        const size_t mb = line.find(" MB");
        return line.substr(mb + 3, line.size() - mb - 4); // without the newline
    }

    std::vector<GpuWrite> current, previous;
    Gpu::GpuWriteState lists{current, previous};
    Gpu::VideoPictures video;
    std::vector<GuestTex*> pending;
    std::recursive_mutex lock;
    Gpu::ChangeServices s;
    std::vector<std::string> log;
    std::vector<u64> materialized;
    std::vector<GuestTex*> uploaded;
    int reads = 0, pageTests = 0, videoStages = 0, barriers = 0;
    bool cpuWrote = false, pagesWritten = false;
};

TEST_F(ChangeCheck, ReasonsForAnUpload) {
    GuestTex other = Texture(0x900000, 0x1000, FakeImage(2));
    GuestTex sameImage = Texture(0x100000, 0x1000, FakeImage(1));
    struct Case {
        const char* name;
        bool fresh, reload, cpu;
        std::vector<Gpu::GuestRange> transient;
        std::vector<GpuWrite> previous; // its writer from `by`
        int by;                         // 0 a target, 1 the texture, 2 another, 3 another through its image
        std::string reason;             // "" for no upload
    } cases[] = {
        {"made this frame", true, false, false, {}, {}, 0, " fresh"},
        {"failed upload before", false, true, false, {}, {}, 0, " reload"},
        {"the read callback copied pages", false, false, true, {}, {}, 0, " cpu"},
        {"in a CPU-written range", false, false, false, {{0x100800, 0x100900}}, {}, 0, " dirty"},
        {"beside a CPU-written range", false, false, false, {{0x101000, 0x102000}}, {}, 0, ""},
        {"unchanged", false, false, false, {}, {}, 0, ""},
        {"its own write", false, false, false, {}, {{0x100000, 0x101000, 1, nullptr, 0, 0}}, 1, ""},
        {"another texture through its image", false, false, false, {}, {{0x100000, 0x100100, 1, nullptr, 0, 0}}, 3, ""},
        {"a target's write", false, false, false, {}, {{0x100400, 0x100800, 1, nullptr, 0, 0}}, 0,
         " dirty | w 100400+0.0MB target"},
        {"another texture's write", false, false, false, {}, {{0x100000, 0x101000, 1, nullptr, 0, 0}}, 2,
         " dirty | w 100000+0.0MB by 900000 64x64 fmt 37 tile 13"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestTex t = Texture(0x100000, 0x1000, FakeImage(1));
        t.fresh = c.fresh;
        t.reload = c.reload;
        t.lastCheckedFrame = s.frameNumber - 1;
        cpuWrote = c.cpu;
        lists.transientRanges = c.transient;
        previous = c.previous;
        if (!previous.empty()) {
            void* const writers[] = {nullptr, &t, &other, &sameImage};
            previous[0].writer = writers[c.by];
        }
        lists.previousBounds = {};
        for (const GpuWrite& w : previous) {
            lists.previousBounds.Widen(w);
        }
        EXPECT_EQ(Check(t), c.reason);
        EXPECT_FALSE(t.reload) << "a check clears reload once it queues";
        EXPECT_EQ(t.lastCheckedFrame, s.frameNumber);
        // The second check in a frame does nothing.
        const int readsBefore = reads;
        EXPECT_EQ(Check(t), "");
        EXPECT_EQ(reads, readsBefore);
    }
    EXPECT_EQ(pageTests, 0) << "a texture checked last frame is not page-tested";
}

TEST_F(ChangeCheck, PagesAreTestedAfterAFrameWithoutCheck) {
    GuestTex t = Texture(0x100000, 0x1000, FakeImage(1));
    t.fresh = false;
    t.lastCheckedFrame = s.frameNumber - 2;
    pagesWritten = true;
    EXPECT_EQ(Check(t), " dirty");
    EXPECT_EQ(pageTests, 1);
    ++s.frameNumber;
    EXPECT_EQ(Check(t), "") << "checked last frame: the previous list covers the GPU's writes";
    EXPECT_EQ(pageTests, 1);
}

TEST_F(ChangeCheck, VideoPicturesGoByTheirSerial) {
    GuestTex t = Texture(0x200000, 0x4000, FakeImage(1));
    t.fresh = false;
    t.lastCheckedFrame = s.frameNumber - 1;
    video[3].plane0 = 0x180000;
    video[3].plane1 = 0x200000;

    // Serial 0: the slot is not a picture yet, and the texture is ordinary memory.
    cpuWrote = true;
    EXPECT_EQ(Check(t), " cpu");
    EXPECT_EQ(videoStages, 0);

    video[3].serial = 7;
    ++s.frameNumber;
    EXPECT_EQ(Check(t), " dirty");
    EXPECT_EQ(t.videoSerial, 7u);
    EXPECT_EQ(videoStages, 1);
    const int readsBefore = reads;
    ++s.frameNumber;
    EXPECT_EQ(Check(t), "") << "the same picture again";
    EXPECT_EQ(reads, readsBefore) << "a picture's pages are not asked about";
}

TEST_F(ChangeCheck, OutstandingLazyWritesOfOtherImagesAreQueued) {
    Gpu::ImageShare share;
    GuestTex writer = Texture(0x300000, 0x2000, FakeImage(2));
    writer.share = &share;
    GuestTex t = Texture(0x301000, 0x1000, FakeImage(1));
    t.fresh = false;
    t.lastCheckedFrame = s.frameNumber - 1;
    lists.outstanding = {{0x300000, 0x302000, 4, &writer, 1, 0}};
    lists.outstandingBounds.Widen(lists.outstanding[0]);
    EXPECT_EQ(Check(t), " dirty");
    ASSERT_EQ(lists.materializeRequests.size(), 1u);
    EXPECT_TRUE(lists.materializeRequests[0].differentShare);
}

TEST_F(ChangeCheck, ResyncStoresNewerWritesOfOtherImages) {
    GuestTex writer = Texture(0x400000, 0x1000, FakeImage(2));
    GuestTex t = Texture(0x400000, 0x1000, FakeImage(1));
    t.syncedSequence = 3;
    auto note = [&](GuestTex* by, u64 begin, u8 lazy) {
        Gpu::NoteGpuWrite(lists, nullptr, {begin, begin + 0x100, ++lists.writeSequence, by, lazy, 0});
    };
    lists.writeSequence = 3;
    note(&t, 0x400000, 1); // its own: never a reason
    Gpu::Resync(s, nullptr, VK_NULL_HANDLE, t, true);
    EXPECT_TRUE(uploaded.empty());

    note(&writer, 0x400800, 1);
    note(nullptr, 0x500000, 0); // elsewhere
    Gpu::Resync(s, nullptr, VK_NULL_HANDLE, t, true);
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(materialized, std::vector<u64>{5});
    EXPECT_EQ(barriers, 1);
    EXPECT_EQ(t.syncedSequence, 6u);
    Gpu::Resync(s, nullptr, VK_NULL_HANDLE, t, true);
    EXPECT_EQ(uploaded.size(), 1u) << "synced up to the newest write";
}

TEST_F(ChangeCheck, InABlockTheFramesWritesGoToTheOwner) {
    Gpu::ImageShare share;
    GuestTex writer = Texture(0x600000, 0x1000, FakeImage(2));
    GuestTex t = Texture(0x600000, 0x1000, FakeImage(1));
    writer.share = &share;
    t.share = &share;
    lists.writeSequence = 10;
    lists.frameStartSequence = 10;
    Gpu::NoteGpuWrite(lists, nullptr, {0x600000, 0x601000, ++lists.writeSequence, &writer, 1, 0});
    Gpu::ThreadWrites thread;
    thread.recordingBlock = true;
    thread.visibleWriteCount = 1;
    struct Case {
        bool pixelStage;
        size_t resyncTextures;
    } cases[] = {{true, 0}, {false, 1}};
    for (const Case& c : cases) {
        thread.blockSyncedSequences.clear();
        thread.resyncRequests.clear();
        thread.resyncTextures.clear();
        thread.materializations.clear();
        Gpu::Resync(s, &thread, VK_NULL_HANDLE, t, c.pixelStage);
        ASSERT_EQ(thread.resyncRequests.size(), 1u);
        EXPECT_EQ(thread.resyncRequests[0].second, 11u);
        ASSERT_EQ(thread.materializations.size(), 1u);
        EXPECT_FALSE(thread.materializations[0].differentShare) << "the writer shares the texture's share";
        EXPECT_EQ(thread.resyncTextures.size(), c.resyncTextures);
        EXPECT_TRUE(uploaded.empty()) << "nothing inline for the frame's writes";
    }
    EXPECT_EQ(t.syncedSequence, 0u) << "the block keeps its own view";
}

} // namespace
