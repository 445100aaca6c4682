/*
 * Drives FlushOverlappingStores and SyncTexture with made-up textures and handles, so these tests
 * need no Vulkan device. The fixture links one recording, one store state and one set of change
 * services by pointer, and the code under test reports back through them: a barrier count, a flush
 * count and the lists it fills. Tests set that shared state first, make one or more calls, then
 * read it again. Textures are locals whose addresses go into the lists, so they have to outlive
 * the calls that use them.
 */
#include <gtest/gtest.h>

#include "gpu/vulkan/textures/texture_sync.h"

namespace {

using Gpu::GuestTex;

// The guest address doubles as the image handle, which gives textures at different addresses
// different, non-null handles without creating an image.
GuestTex Texture(u64 address, u64 size) {
    GuestTex t;
    t.address = address;
    t.size = size;
    t.fresh = false;
    t.levelCount = 3;
    t.tex.image = reinterpret_cast<VkImage>(address);
    return t;
}

class TextureSync : public ::testing::Test {
protected:
    void SetUp() override {
        // Counting in place of recording means the command buffer handle 1 set below never reaches
        // a driver through this call.
        env.calls.pipelineBarrier = [this](VkCommandBuffer, const VkDependencyInfo&) { ++barriers; };
        recording.env = &env;
        recording.cmd = reinterpret_cast<VkCommandBuffer>(1);
        use.recording = &recording;
        use.stores = &stores;
        // Adds up the entries handed over, not the calls, so two stores written back together
        // would count as 2.
        use.writeBack = [this](std::vector<Gpu::PendingStore>& list) { flushed += list.size(); };
        change.lists = &lists;
        change.pendingUploads = &pending;
        change.textureLock = &lock;
        change.frameNumber = 5;
    }
    // A dispatch wrote the texture as a storage image; its store waits.
    void DispatchWrote(GuestTex& t) {
        stores.pendingStores.push_back({&t, t.address, t.address + t.size});
        stores.pending = true;
        // The begin and end pair spans the listed stores, gaps included. It must be widened with
        // each entry, or a quick test against the span could miss a store that is in the list.
        stores.begin = std::min(stores.begin, t.address);
        stores.end = std::max(stores.end, t.address + t.size);
    }

    Gpu::BarrierEnv env;
    Gpu::RecordingThread recording;
    Gpu::StoreState stores;
    Gpu::TextureUseThread use;
    std::vector<Gpu::GpuWrite> current, previous;
    Gpu::GpuWriteState lists{current, previous};
    std::vector<GuestTex*> pending;
    std::recursive_mutex lock;
    Gpu::ChangeServices change;
    int barriers = 0;
    size_t flushed = 0;
};

TEST_F(TextureSync, UsesOverADispatchesWritesOrReadsFlushItsStores) {
    struct Case {
        const char* name;
        bool dispatchWritesA, dispatchReadsA;
        u64 useAt; // the used texture's address; A is [0x10000, 0x20000)
        bool written;
        bool flushes;
    } cases[] = {
        {"sampling an overlapping B", true, false, 0x1F000, false, true},
        {"sampling a separate C", true, false, 0x20000, false, false},
        {"writing over A's bytes", true, false, 0x18000, true, true},
        {"writing over a dispatch's read", false, true, 0x18000, true, true},
        {"sampling over a dispatch's read", false, true, 0x18000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through the whole table, so each row starts from an empty state. This
        // also drops the pointers to the previous row's textures, which have gone out of scope.
        stores = {};
        barriers = 0;
        flushed = 0;
        GuestTex a = Texture(0x10000, 0x10000);
        GuestTex other = Texture(0x90000, 0x100);
        if (c.dispatchWritesA) {
            DispatchWrote(a);
        } else {
            // This store covers [0x90000, 0x90100), which no used texture in the table touches. A
            // flush in these rows can therefore come only from the list of dispatch reads.
            DispatchWrote(other); // something is pending, elsewhere
        }
        if (c.dispatchReadsA) {
            stores.dispatchReads.push_back(&a);
        }
        // Ranges are half open. At 0x1F000 the texture ends at 0x20000 and shares A's last 0x1000
        // bytes, while one at 0x20000 starts exactly where A ends and shares none.
        GuestTex b = Texture(c.useAt, 0x1000);
        Gpu::FlushOverlappingStores(use, b, c.written);
        EXPECT_EQ(barriers, c.flushes ? 1 : 0);
        EXPECT_EQ(stores.pending, !c.flushes) << "stores left pending";
        EXPECT_EQ(flushed, c.flushes ? 1u : 0u);
    }
}

TEST_F(TextureSync, ADispatchNotesWhatItSamples) {
    GuestTex a = Texture(0x10000, 0x1000);
    // While a dispatch is being gathered, a use that reads is noted, and the second call, a write,
    // must add nothing. Once the flag is cleared, a further read leaves the list at one entry.
    use.computeGathering = true;
    Gpu::FlushOverlappingStores(use, a, false);
    Gpu::FlushOverlappingStores(use, a, true);
    EXPECT_EQ(use.currentDispatchReads, std::vector<GuestTex*>{&a}) << "reads only";
    use.computeGathering = false;
    Gpu::FlushOverlappingStores(use, a, false);
    EXPECT_EQ(use.currentDispatchReads.size(), 1u);
}

TEST_F(TextureSync, CachedBindingsAreCheckedAndListedOnce) {
    GuestTex t = Texture(0x40000, 0x1000);
    // One frame behind the fixture's frame 5, so the first bind has a check to do and must bring
    // this up to 5.
    t.lastCheckedFrame = 4;
    Gpu::TextureBinding entry{&t, 17, 0, {}};
    u32 tsharp[8] = {};
    // The level is taken from the descriptor word: 2u << 12 is 0x2000, which gives level 2, the
    // last of 0 to 2.
    tsharp[3] = 2u << 12; // base level 2, of three
    EXPECT_EQ(Gpu::SyncTexture(change, use, entry, tsharp, true), 17u);
    EXPECT_EQ(Gpu::SyncTexture(change, use, entry, tsharp, true), 17u);
    EXPECT_EQ(t.lastCheckedFrame, 5u);
    ASSERT_EQ(use.storageWrites.size(), 1u) << "one entry for two binds in one dispatch";
    EXPECT_EQ(use.storageWrites[0].level, 2u);
}

TEST_F(TextureSync, ATargetsTwinIsWrittenOnlyByADispatch) {
    Gpu::Target target;
    target.storageTwin.image = reinterpret_cast<VkImage>(0x77);
    target.image.image = reinterpret_cast<VkImage>(0x66);
    // With no guest texture, the entry names the target by its image handle and its address, both
    // stored as integers. The view 9 is what a permitted bind returns.
    Gpu::TextureBinding entry{nullptr, 9, 0, {reinterpret_cast<u64>(target.image.image), reinterpret_cast<u64>(&target), 0}};
    const u32 tsharp[8] = {};
    // A draw gets 0 although the entry holds view 9, yet the target is still marked as used in
    // frame 5.
    EXPECT_EQ(Gpu::SyncTexture(change, use, entry, tsharp, true), 0u) << "in a draw";
    EXPECT_EQ(target.lastUsedFrame.load(), 5u);
    use.computeGathering = true;
    EXPECT_EQ(Gpu::SyncTexture(change, use, entry, tsharp, true), 9u);
    EXPECT_EQ(Gpu::SyncTexture(change, use, entry, tsharp, true), 9u);
    EXPECT_EQ(use.storageTargets.size(), 2u) << "once per bind";
    ASSERT_EQ(use.resourceUses.size(), 2u);
    // The use is recorded under the target's own image, 0x66, and not under the twin's 0x77.
    EXPECT_EQ(use.resourceUses[0].handle, 0x66u);
    EXPECT_EQ(use.resourceUses[0].written, 1);
}

} // namespace
