/*
 * Decides when a guest texture's image must be loaded again, and tests those decisions without a
 * device. The ChangeCheck fixture gives the code fake services that count calls, record arguments
 * and answer with flags set by the test. Its Check helper runs CheckGuestTex and reads the reason
 * for an upload from the copy log, while other tests call Resync inline or during a recorded
 * block. GPU writes carry rising sequence numbers, which are compared with what a texture has
 * already synced. The last tests build shares by hand and check how SwapReplacedTextures moves
 * their users to a newer image.
 */
#include <gtest/gtest.h>

#include "gpu/vulkan/textures/resync.h"

namespace {

using Gpu::GpuWrite;
using Gpu::GuestTex;

// The handles are there to be compared; the fake services pass none of them to Vulkan.
VkImage FakeImage(u64 n) { return reinterpret_cast<VkImage>(n); }

// The texture covers [address, address + size). Its extent, format and tile index come back in the
// log of another texture's write as "64x64 fmt 37 tile 13", so a change here changes that expected
// text. `fresh` keeps its default, and tests of older textures clear it.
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
        // The answer decides the " cpu" reason, and the count shows whether the check asked at
        // all.
        s.noteGpuRead = [this](u64, u64) {
            ++reads;
            return cpuWrote;
        };
        // A texture checked in the last frame must not get here, which the tests verify through
        // the count.
        s.pagesWrittenAfter = [this](u64, u64, u32) {
            ++pageTests;
            return pagesWritten;
        };
        s.stageVideo = [this](u64, u64) {
            ++videoStages;
            return true;
        };
        s.copyLog = [this](const std::string& line) { log.push_back(line); };
        // Keeps the sequence number, so a test can tell which write was stored.
        s.materialize = [this](VkCommandBuffer, const GpuWrite& w, bool) {
            materialized.push_back(w.sequence);
            return true;
        };
        s.upload = [this](VkCommandBuffer, GuestTex& t, bool) { uploaded.push_back(&t); };
        s.barrier = [this](VkCommandBuffer, bool) { ++barriers; };
    }

    // The reason the check's copy-log line gives, or "" when it queued nothing.
    std::string Check(GuestTex& t) {
        // `pending` is not emptied between checks, so its growth is the sign of a queued upload.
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
        // The reason follows the first " MB" and ends before the newline. In "0.0 MB dirty" plus
        // newline, 13 characters, the match is at 3, so the text starts at 6 and is 13 - 3 - 4 = 6
        // long: " dirty".
        const size_t mb = line.find(" MB");
        return line.substr(mb + 3, line.size() - mb - 4); // without the newline
    }

    // Declared before `lists`, which refers to them: a test that replaces their contents changes
    // what the check sees.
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
    // Has the same image handle as the tested texture, so what it writes is already in that
    // texture's image and needs no upload.
    GuestTex sameImage = Texture(0x100000, 0x1000, FakeImage(1));
    struct Case {
        const char* name;
        bool fresh, reload, cpu;
        // The ranges are half-open: the texture ends at 0x101000, so a range that begins there
        // does not touch it.
        std::vector<Gpu::GuestRange> transient;
        std::vector<GpuWrite> previous; // its writer from `by`
        int by;                         // 0 a target, 1 the texture, 2 another, 3 another through its image
        // Addresses are in hex, and sizes are rounded to one decimal: 0x400 bytes are about 0.001
        // MB and show as 0.0MB.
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
        // With a check one frame ago, the previous frame's writes close the gap and no page test
        // is due.
        t.lastCheckedFrame = s.frameNumber - 1;
        cpuWrote = c.cpu;
        lists.transientRanges = c.transient;
        previous = c.previous;
        if (!previous.empty()) {
            void* const writers[] = {nullptr, &t, &other, &sameImage};
            // The writer is filled in here because the table is built before `t` exists, and `t`
            // is new in each case.
            previous[0].writer = writers[c.by];
        }
        // The bounds are stored apart from the list. They must be rebuilt when a test replaces the
        // list, or they would still describe the last case's writes.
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
    // Last checked in frame 8, and it is now frame 10. Frame 9 went by without a check, so the
    // previous frame's list alone does not reach back to the last one, and the page stamps are
    // asked.
    t.lastCheckedFrame = s.frameNumber - 2;
    pagesWritten = true;
    EXPECT_EQ(Check(t), " dirty");
    EXPECT_EQ(pageTests, 1);
    // `pagesWritten` stays true, so the empty reason below shows that the pages were not asked
    // about.
    ++s.frameNumber;
    EXPECT_EQ(Check(t), "") << "checked last frame: the previous list covers the GPU's writes";
    EXPECT_EQ(pageTests, 1);
}

TEST_F(ChangeCheck, VideoPicturesGoByTheirSerial) {
    GuestTex t = Texture(0x200000, 0x4000, FakeImage(1));
    t.fresh = false;
    t.lastCheckedFrame = s.frameNumber - 1;
    // The texture starts at the second plane of slot 3, which is enough to tie it to that picture.
    video[3].plane0 = 0x180000;
    video[3].plane1 = 0x200000;

    // Serial 0: the slot is not a picture yet, and the texture is ordinary memory.
    cpuWrote = true;
    EXPECT_EQ(Check(t), " cpu");
    EXPECT_EQ(videoStages, 0);

    // `cpuWrote` is still true, yet the reason turns from " cpu" to " dirty": once the slot has a
    // serial, a new serial is what counts, and the data comes through stageVideo.
    video[3].serial = 7;
    // Each check needs a new frame, as a second one in the same frame returns at once.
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
    // The tested texture is the upper half of this writer's range. The writer has a share and the
    // texture has none, which is why the request below is marked differentShare.
    GuestTex writer = Texture(0x300000, 0x2000, FakeImage(2));
    writer.share = &share;
    GuestTex t = Texture(0x301000, 0x1000, FakeImage(1));
    t.fresh = false;
    t.lastCheckedFrame = s.frameNumber - 1;
    lists.outstanding = {{0x300000, 0x302000, 4, &writer, 1, 0}};
    // A write put into the list by hand must widen the bounds as well.
    lists.outstandingBounds.Widen(lists.outstanding[0]);
    EXPECT_EQ(Check(t), " dirty");
    ASSERT_EQ(lists.materializeRequests.size(), 1u);
    EXPECT_TRUE(lists.materializeRequests[0].differentShare);
}

TEST_F(ChangeCheck, ResyncStoresNewerWritesOfOtherImages) {
    GuestTex writer = Texture(0x400000, 0x1000, FakeImage(2));
    GuestTex t = Texture(0x400000, 0x1000, FakeImage(1));
    t.syncedSequence = 3;
    // Each call takes the next sequence number, so the three writes below are 4, 5 and 6.
    auto note = [&](GuestTex* by, u64 begin, u8 lazy) {
        Gpu::NoteGpuWrite(lists, nullptr, {begin, begin + 0x100, ++lists.writeSequence, by, lazy, 0});
    };
    lists.writeSequence = 3;
    note(&t, 0x400000, 1); // its own: never a reason
    // Without a ThreadWrites, Resync works inline: it calls materialize, barrier and upload
    // itself.
    Gpu::Resync(s, nullptr, VK_NULL_HANDLE, t, true);
    EXPECT_TRUE(uploaded.empty());

    note(&writer, 0x400800, 1);
    note(nullptr, 0x500000, 0); // elsewhere
    Gpu::Resync(s, nullptr, VK_NULL_HANDLE, t, true);
    ASSERT_EQ(uploaded.size(), 1u);
    // Write 5 is the one that overlaps the texture and comes from another image. The synced
    // sequence still moves to 6, past the write elsewhere, so neither is considered again.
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
    // The write noted next gets 11. That is past the frame's start at 10, so it counts as one of
    // this frame's.
    lists.frameStartSequence = 10;
    Gpu::NoteGpuWrite(lists, nullptr, {0x600000, 0x601000, ++lists.writeSequence, &writer, 1, 0});
    Gpu::ThreadWrites thread;
    // While a block is recorded, Resync leaves requests in `thread` and uploads nothing for this
    // frame's writes. The count of 1 covers the write noted above.
    thread.recordingBlock = true;
    thread.visibleWriteCount = 1;
    struct Case {
        bool pixelStage;
        // Outside the pixel stage the texture is listed for a resync as well; the request and the
        // materialization are the same in both cases.
        size_t resyncTextures;
    } cases[] = {{true, 0}, {false, 1}};
    for (const Case& c : cases) {
        // Both cases expect exactly one request, so what the first one left behind is cleared and
        // the second starts like a new block.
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

namespace {

// Made with make_shared, so no function that destroys the image is attached and the made-up handle
// stays out of Vulkan.
std::shared_ptr<Gpu::Tex> FakeTex(u64 image) {
    auto tex = std::make_shared<Gpu::Tex>();
    tex->image = reinterpret_cast<VkImage>(image);
    return tex;
}

TEST(SwapReplacedTextures, UsersThatFitTheNewestImageSwitchToIt) {
    Gpu::GuestTextures textures;
    Gpu::ImageShare share;
    // The share refers to its image weakly, so this pointer has to live until the swap.
    auto newest = FakeTex(0x200);
    share.current = newest;
    share.shareImage = newest->image;
    share.shareWidth = 256;
    share.shareHeight = 256;
    share.replacementRequested = true;
    textures.replacementsPending = true;
    struct Case {
        u32 width, height;
        // Whether the texture may use an image larger than itself. The 256 x 256 user does not
        // need it, as its size stays the same.
        bool mayGrow;
        bool switches;
    } cases[] = {
        {128, 128, true, true},    // a smaller user that may grow
        {128, 128, false, false},  // a smaller one that may not
        {256, 256, false, true},   // the share's own extent
        {512, 256, true, false},   // does not fit
    };
    std::vector<std::shared_ptr<Gpu::Tex>> old;
    u64 key = 1;
    for (const Case& c : cases) {
        Gpu::GuestTex& t = textures.guestTextures[key++];
        // `key` has already moved on, so the texture with key 1 gets image 0x102, view 0x902 and
        // slot 42. What matters is that the values differ between textures.
        old.push_back(FakeTex(0x100 + key));
        t.texRef = old.back();
        t.tex = *t.texRef;
        t.share = &share;
        t.width = t.imageWidth = c.width;
        t.height = t.imageHeight = c.height;
        t.mayGrow = c.mayGrow;
        t.fresh = true;
        t.views = {reinterpret_cast<VkImageView>(0x900 + key)};
        t.viewSlots[{0, VK_FORMAT_R8G8B8A8_UNORM, 3, t.tex.image}] = 40 + static_cast<u32>(key);
    }
    std::vector<Gpu::GpuWrite> current, previous;
    Gpu::GpuWriteState lists{current, previous};
    // `lists` sees this assignment through its reference. The first writer switches and the second
    // does not, so both outcomes can be checked.
    current = {{0x1000, 0x2000, 1, &textures.guestTextures[1], 1, 0}, {0x3000, 0x4000, 2, &textures.guestTextures[2], 1, 0}};
    std::atomic<u64> generation{5};
    int viewsRetired = 0, texRetired = 0, slotsReleased = 0;
    Gpu::SwapServices s;
    s.lists = &lists;
    s.textureGeneration = &generation;
    s.retireView = [&](VkImageView) { ++viewsRetired; };
    s.retireTex = [&](std::shared_ptr<Gpu::Tex>) { ++texRetired; };
    // A release counts only under binding 3, the one the slots were stored with.
    s.releaseSlot = [&](u32 binding, u32) { slotsReleased += binding == 3; };
    Gpu::SwapReplacedTextures(textures, s);

    key = 1;
    for (const Case& c : cases) {
        const Gpu::GuestTex& t = textures.guestTextures[key++];
        EXPECT_EQ(t.tex.image == newest->image, c.switches) << c.width << "x" << c.height;
        // reload makes the next check queue an upload, which fills the new image.
        EXPECT_EQ(t.reload, c.switches);
        EXPECT_EQ(t.views.empty(), c.switches);
        if (c.switches) {
            EXPECT_EQ(t.imageWidth, 256u);
            EXPECT_FALSE(t.fresh);
        }
    }
    // Two of the four textures switch, and each gives up one view, one image and one slot.
    EXPECT_EQ(viewsRetired, 2);
    EXPECT_EQ(texRetired, 2);
    EXPECT_EQ(slotsReleased, 2);
    EXPECT_EQ(current[0].writer, nullptr) << "a switched texture's write has no image to come from";
    EXPECT_EQ(current[0].lazy, 0);
    EXPECT_NE(current[1].writer, nullptr);
    EXPECT_FALSE(share.replacementRequested);
    EXPECT_FALSE(textures.replacementsPending);
    // One step for the whole call, although two textures switched.
    EXPECT_EQ(generation.load(), 6u);
}

TEST(SwapReplacedTextures, AShareWhoseImageIsGoneAdoptsItsUsersImage) {
    Gpu::GuestTextures textures;
    Gpu::ImageShare share;
    share.current = FakeTex(0x300); // expired at once
    share.checkFrame = 4;
    Gpu::GuestTex& t = textures.guestTextures[7];
    t.texRef = FakeTex(0x400);
    t.tex = *t.texRef;
    t.share = &share;
    t.imageWidth = 64;
    t.imageHeight = 32;
    // Empty services are enough, since no texture switches and so nothing is retired or released.
    // No replacement was requested either: the adoption does not depend on a request.
    Gpu::SwapReplacedTextures(textures, {});
    EXPECT_EQ(share.shareImage, t.tex.image);
    EXPECT_EQ(share.current.lock(), t.texRef);
    EXPECT_EQ(share.shareWidth, 64u);
    EXPECT_EQ(share.shareHeight, 32u);
    // The frame noted for the lost image must not carry over to the adopted one.
    EXPECT_EQ(share.checkFrame, Gpu::kNeverFrame);
    EXPECT_FALSE(t.reload) << "the texture itself does not switch";
}

} // namespace
