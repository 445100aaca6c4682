/*
 * Exercises eviction, compaction and reaping of textures on a renderer state with no device, so
 * that handles are plain numbers and can be compared. Most tests fill the maps of textures and
 * targets, run one upkeep call for a chosen frame, and look at what left the maps and what arrived
 * in the retired set. Evict and Compact take entries out of the maps; Evict puts their handles in
 * `retired`. Reap later moves those to `reapPending`, and a following Reap hands them to a task
 * that destroys them. The frame number in the state is the clock for every age, so a test that
 * moves it has to do so before the upkeep call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <system_error>

#include "fake_images.h"
#include "gpu/vulkan/textures/eviction.h"
#include "gpu/vulkan/textures/guest_texture.h"

namespace {

using TexturesTest::FakeImages;
// Being a multiple of 64 as well, this frame is one on which FrameMaintenance runs its regular
// eviction, while kFrame + 5 or kFrame + 16 is not. It is also large enough that ages such as
// 100000 can be subtracted without wrapping.
constexpr u32 kFrame = 102400; // a multiple of 128

// The upkeep holds plain pointers to the texture map and the three write lists beside it, so a
// Fixture must stay where it was built; a copy would still point into the first one.
struct Fixture {
    Fixture() {
        f.s->frame.frameNumber = kFrame;
        u.guest = &guest;
        u.writes = {&current, &previous, &outstanding};
    }
    // A texture with an image of its own (no share), last checked `age` frames ago.
    Gpu::GuestTex& Texture(u64 hash, u32 lastChecked, bool systemMemory = false) {
        // Creates the entry when the hash is new. Tests keep the returned reference while they add
        // further textures, so the map has to leave its elements in place. The image handle
        // follows from the hash, 0x1007 for hash 7, which lets a test recognise it later among the
        // retired images.
        Gpu::GuestTex& t = guest.guestTextures[hash];
        t.address = hash << 16;
        t.lastCheckedFrame = lastChecked;
        t.tex.image = reinterpret_cast<VkImage>(0x1000 + hash);
        t.tex.inSystemMemory = systemMemory;
        return t;
    }
    // The width is part of the key, so two calls with one address and different widths give two
    // targets at that address. The height and the remaining key values are fixed, which means a
    // second call with the same address and width returns the first target again.
    Gpu::Target& AddTarget(u64 address, u32 width, u32 lastUsed) {
        Gpu::TextureState& ts = f.s->textureState;
        Gpu::Target& t = ts.targets[Gpu::TargetKey{address, width, 64, 4, 1}];
        t.address = address;
        t.lastUsedFrame = lastUsed;
        ts.targetAddresses.insert(address);
        return t;
    }
    // Looks for images retired by handle. An image held through a share is retired as a reference
    // in `retired.textures` instead, and is not found here.
    bool Retired(VkImage image) const {
        return std::any_of(u.retired.images.begin(), u.retired.images.end(),
                           [&](const Gpu::Tex& t) { return t.image == image; });
    }

    FakeImages f;
    Gpu::GuestTextures guest;
    std::vector<Gpu::GpuWrite> current, previous;
    Gpu::OutstandingWrites outstanding;
    Gpu::Upkeep u;
};

// A texture goes when its age is greater than the limit, not equal to it: with a limit of 64, 64
// frames back stays and 65 goes. No 32-bit age exceeds 0xFFFFFFFF, so the never-checked case can
// pass by its own rule alone. With `early` set, a texture in system memory outlives the given
// limit: 40 frames back stays although the limit is 16, and without `early` it goes.
TEST(Evict, TexturesGoByAgeAndNeverCheckedOnesAlways) {
    struct Case {
        const char* name;
        u32 lastChecked;
        u32 age;
        bool early;
        bool systemMemory;
        bool dropped;
    } cases[] = {
        {"checked 64 frames ago, age 64", kFrame - 64, 64, false, false, false},
        {"checked 65 frames ago, age 64", kFrame - 65, 64, false, false, true},
        {"never checked, age all ones", Gpu::kNeverFrame, 0xFFFFFFFF, false, false, true},
        {"system memory, 40 back, early 16", kFrame - 40, 16, true, true, false},
        {"device local, 40 back, early 16", kFrame - 40, 16, true, false, true},
        {"system memory, 40 back, 16 not early", kFrame - 40, 16, false, true, true},
        {"this frame, age 0", kFrame, 0, false, false, false},
        {"last frame, age 0", kFrame - 1, 0, false, false, true},
        // Frame numbers wrap; ages are taken in 32-bit arithmetic.
        {"across the wrap", 0xFFFFFFF0u, 64, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture x;
        // The wrap case needs a small current frame: 0x10 - 0xFFFFFFF0 is 0x20 in 32 bits, an age
        // of 32, which is within the limit of 64. A signed or 64-bit difference would give another
        // answer.
        if (c.lastChecked == 0xFFFFFFF0u) {
            x.f.s->frame.frameNumber = 0x10;
        }
        // The handle is copied before the eviction, because the texture it is read from may be
        // erased by it.
        const VkImage image = x.Texture(7, c.lastChecked, c.systemMemory).tex.image;
        const u64 generation = x.f.s->textureState.textureGeneration.load();
        Gpu::Evict(*x.f.s, x.u, c.age, false, c.early);
        EXPECT_EQ(x.guest.guestTextures.empty(), c.dropped);
        EXPECT_EQ(x.Retired(image), c.dropped);
        // The generation tells holders of texture pointers that some may be gone, so it has to
        // stand still when nothing was dropped.
        EXPECT_EQ(x.f.s->textureState.textureGeneration.load(), generation + (c.dropped ? 1 : 0));
    }
}

// Both textures were checked this frame and the age limit is the largest possible, so age can
// choose neither. The list holds raw pointers, and one left in it after the drop would point at an
// erased texture on the next eviction.
TEST(Evict, ForcedTexturesGoWhateverTheirAgeAndTheListIsCleared) {
    Fixture x;
    Gpu::GuestTex& forced = x.Texture(1, kFrame);
    x.Texture(2, kFrame);
    x.u.forcedEvictions = {&forced};
    Gpu::Evict(*x.f.s, x.u, 0xFFFFFFFF, true, false);
    EXPECT_EQ(x.guest.guestTextures.size(), 1u);
    EXPECT_TRUE(x.guest.guestTextures.contains(2));
    EXPECT_TRUE(x.u.forcedEvictions.empty());
}

// Records in the current and previous lists keep their place and range and lose just the writer
// pointer, while an outstanding record of the dropped texture is removed altogether. Either way no
// record may point at an erased texture.
TEST(Evict, WritesOfADroppedTextureLoseTheirWriterOrLeaveTheOutstandingList) {
    Fixture x;
    Gpu::GuestTex& gone = x.Texture(1, Gpu::kNeverFrame);
    Gpu::GuestTex& kept = x.Texture(2, kFrame);
    x.current = {{0x1000, 0x2000, 1, &gone, 1, 0}, {0x5000, 0x6000, 2, &kept, 1, 0}};
    x.previous = {{0x1000, 0x2000, 0, &gone, 0, 0}};
    // After record 3 is removed, the bounds come from records 4 and 6: lowest 0x3000, highest
    // 0x5800. Record 5 has no writer and stays in the list, but its range of 0x10 to 0xF0000 must
    // not widen them.
    x.outstanding.writes = {{0x100, 0x9000, 3, &gone, 1, 0},
                            {0x3000, 0x4000, 4, &kept, 1, 0},
                            {0x10, 0xF0000, 5, nullptr, 0, 0},
                            {0x5000, 0x5800, 6, &kept, 1, 0}};
    Gpu::Evict(*x.f.s, x.u, 64, false, false);
    ASSERT_EQ(x.current.size(), 2u);
    EXPECT_EQ(x.current[0].writer, nullptr);
    EXPECT_EQ(x.current[0].begin, 0x1000u);
    EXPECT_EQ(x.current[1].writer, &kept);
    EXPECT_EQ(x.previous[0].writer, nullptr);
    // Three records remain and their order is kept, so sequence 4 moves to the front and 5 follows
    // it.
    ASSERT_EQ(x.outstanding.writes.size(), 3u);
    EXPECT_EQ(x.outstanding.writes[0].sequence, 4u);
    EXPECT_EQ(x.outstanding.writes[1].sequence, 5u);
    // The bounds cover only records with a writer.
    EXPECT_EQ(x.outstanding.lowest, 0x3000u);
    EXPECT_EQ(x.outstanding.highest, 0x5800u);
}

// A dropped texture's bindless slots come back: at once, or held back until the frame wait when
// the eviction defers and a frame is in flight; its views go to the reaping either way.
TEST(Evict, ADroppedTexturesSlotsComeBackAtOnceOrAfterTheFrameInFlight) {
    // Deferring matters just when a frame is in flight, since that frame may still read the slot.
    // With either condition missing, the slot goes straight to the free list of its binding.
    struct Case {
        const char* name;
        bool defer;
        bool inFlight;
        bool direct;
    } cases[] = {
        {"not deferred", false, true, true},
        {"deferred, nothing in flight", true, false, true},
        {"deferred while a frame is in flight", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture x;
        x.f.s->frame.frameInFlight = c.inFlight;
        Gpu::TextureState& ts = x.f.s->textureState;
        ts.frameLink.frameInFlight = nullptr;
        Gpu::GuestTex& t = x.Texture(1, Gpu::kNeverFrame);
        const VkImageView view = reinterpret_cast<VkImageView>(0x77);
        t.views = {view};
        // The third value of the key is the binding whose free list gets the slot back: slot 5
        // returns to binding 2 and slot 9 to binding 20.
        t.viewSlots[{0, VK_FORMAT_R8G8B8A8_UNORM, 2, t.tex.image}] = 5;
        t.viewSlots[{1, VK_FORMAT_R8G8B8A8_UNORM, 20, t.tex.image}] = 9;
        Gpu::Evict(*x.f.s, x.u, 64, c.defer, false);
        const std::vector<u32> two = c.direct ? std::vector<u32>{5} : std::vector<u32>{};
        const std::vector<u32> twenty = c.direct ? std::vector<u32>{9} : std::vector<u32>{};
        EXPECT_EQ(ts.bindless.free[2], two);
        EXPECT_EQ(ts.bindless.free[20], twenty);
        // A held-back slot is one entry in the deferred list, so the two slots give two entries
        // and both free lists stay empty.
        EXPECT_EQ(ts.bindless.deferred.size(), c.direct ? 0u : 2u);
        EXPECT_EQ(x.u.retired.views, std::vector<VkImageView>{view});
    }
}

// The owner of the textures takes out of the chosen set what must stay; the rest goes, and only
// a drop raises the generation.
TEST(Evict, TexturesTheOwnerKeepsStayWithTheirSlots) {
    // Never-checked textures are used because any age limit selects them, which leaves the owner's
    // callback as the one reason for a texture to stay.
    Fixture x;
    Gpu::GuestTex& kept = x.Texture(1, Gpu::kNeverFrame);
    kept.viewSlots[{0, VK_FORMAT_R8G8B8A8_UNORM, 2, kept.tex.image}] = 5;
    std::vector<const void*> told;
    // The callback gets the chosen set by reference and edits it in place. `told` is copied before
    // the erase, so it shows what was chosen and not what was finally dropped.
    x.u.dropping = [&](std::vector<const void*>& dropped) {
        told = dropped;
        std::erase(dropped, &kept);
    };
    const u64 generation = x.f.s->textureState.textureGeneration.load();
    Gpu::Evict(*x.f.s, x.u, 64, false, false);
    EXPECT_EQ(told, std::vector<const void*>{&kept});
    EXPECT_TRUE(x.guest.guestTextures.contains(1));
    EXPECT_TRUE(x.f.s->textureState.bindless.free[2].empty());
    // The set was not empty when chosen but is empty after the callback, and that counts as no
    // drop: pointers to textures are all still good, so the generation must not move.
    EXPECT_EQ(x.f.s->textureState.textureGeneration.load(), generation);

    // Now both textures are chosen and one is taken back out. The generation rises by one for the
    // eviction that dropped something, and texture 1 survives a second time.
    x.Texture(2, Gpu::kNeverFrame);
    Gpu::Evict(*x.f.s, x.u, 64, false, false);
    EXPECT_TRUE(x.guest.guestTextures.contains(1));
    EXPECT_FALSE(x.guest.guestTextures.contains(2));
    EXPECT_EQ(x.f.s->textureState.textureGeneration.load(), generation + 1);
}

// Each texture of a share counts as one user and holds one reference to the image. Dropping a
// texture lowers the count and moves its reference to the retired set; the share's entry is erased
// when the count reaches zero.
TEST(Evict, ASharedImageGoesWithItsLastUser) {
    Fixture x;
    Gpu::ImageShare& share = x.guest.imageShares[Gpu::ShareKey{0x10000}];
    share.users = 2;
    int destroyed = 0;
    // The deleter counts, so the test can tell the moment the last reference goes from the moment
    // a texture leaves the map.
    auto image = std::shared_ptr<Gpu::Tex>(new Gpu::Tex{}, [&](Gpu::Tex* t) {
        ++destroyed;
        delete t;
    });
    for (u64 hash : {1, 2}) {
        Gpu::GuestTex& t = x.Texture(hash, kFrame);
        t.share = &share;
        t.texRef = image;
    }
    // The test gives up its own reference. From here the image lives by the textures' references
    // and, after eviction, by those in the retired set.
    image.reset();
    // An age of 100 is over the limit of 64, while texture 2 was checked this frame and stays.
    x.guest.guestTextures.at(1).lastCheckedFrame = kFrame - 100;
    Gpu::Evict(*x.f.s, x.u, 64, false, false);
    ASSERT_EQ(x.guest.imageShares.size(), 1u);
    EXPECT_EQ(share.users, 1u);
    EXPECT_EQ(x.u.retired.textures.size(), 1u);
    EXPECT_TRUE(x.u.retired.images.empty()); // a shared image is dropped by reference only
    x.guest.guestTextures.at(2).lastCheckedFrame = kFrame - 100;
    // This erases the share's entry, so the reference `share` must not be read after this line.
    Gpu::Evict(*x.f.s, x.u, 64, false, false);
    EXPECT_TRUE(x.guest.imageShares.empty());
    EXPECT_EQ(x.u.retired.textures.size(), 2u);
    EXPECT_EQ(destroyed, 0); // still held by the retired set until reaped
    // Both retired references go here, the second one being the last, and the deleter runs once.
    x.u.retired.textures.clear();
    EXPECT_EQ(destroyed, 1);
}

// Targets have a limit of their own, 512 frames, which the age passed in does not shorten: 512
// unused frames stay and 513 go with the same age of 64. An age of 0 leaves targets alone however
// long they were unused, as the case of 100000 frames shows.
TEST(Evict, TargetsUnusedForMoreThan512FramesGoWithSlotsViewsAndImages) {
    struct Case {
        u32 unused;
        u32 age;
        bool dropped;
    } cases[] = {{512, 64, false}, {513, 64, true}, {100000, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unused << " frames, age " << c.age);
        Fixture x;
        Gpu::TextureState& ts = x.f.s->textureState;
        Gpu::Target& t = x.AddTarget(0x400000, 256, kFrame - c.unused);
        auto handle = [](u64 v) { return reinterpret_cast<VkImageView>(v); };
        t.image.image = reinterpret_cast<VkImage>(0x10);
        t.image.view = handle(0x11);
        t.stencilTexture.image = reinterpret_cast<VkImage>(0x20);
        t.storageTwin.image = reinterpret_cast<VkImage>(0x30);
        // The view 0x11 is both the image's default view and an entry here. It must not be retired
        // as a separate view too, or it would be destroyed twice.
        t.formatViews = {{VK_FORMAT_R8G8B8A8_UNORM, handle(0x11)}, {VK_FORMAT_R8G8B8A8_SRGB, handle(0x12)}};
        t.slotViews = {handle(0x13)};
        // The key packs the binding from bit 44 upwards over a view handle, so the first entry is
        // slot 9 of binding 5 and the second is slot 3 of binding 21.
        t.viewSlots = {{u64{5} << 44 | 0x13, 9}, {u64{21} << 44 | 0x14, 3}};
        // The depth entry was used this frame but points at the target, so it has to go along with
        // it whatever its own frame says.
        ts.depthTargets[0x400000] = {&t, kFrame};
        Gpu::Evict(*x.f.s, x.u, c.age, false, false);
        EXPECT_EQ(ts.targets.empty(), c.dropped);
        EXPECT_EQ(ts.depthTargets.empty(), c.dropped);
        EXPECT_EQ(ts.targetAddresses.empty(), c.dropped);
        if (!c.dropped) {
            EXPECT_TRUE(x.u.retired.Empty());
            continue;
        }
        EXPECT_EQ(ts.bindless.free[5], std::vector<u32>{9});
        EXPECT_EQ(ts.bindless.free[21], std::vector<u32>{3});
        // The default view goes with its image; the other views are retired on their own.
        std::vector<VkImageView> views = x.u.retired.views;
        // Sorting makes the comparison independent of the order in which the views were retired.
        std::sort(views.begin(), views.end());
        EXPECT_EQ(views, (std::vector<VkImageView>{handle(0x12), handle(0x13)}));
        // The target's own image, its stencil texture and its storage twin are three separate
        // images, and each is retired.
        EXPECT_EQ(x.u.retired.images.size(), 3u);
        for (u64 image : {0x10, 0x20, 0x30}) {
            EXPECT_TRUE(x.Retired(reinterpret_cast<VkImage>(image)));
        }
    }
}

// The target unused for 600 frames goes in both cases and the other one stays in the map in both.
// What decides on the address is whether the remaining target was ever bound: mere presence in the
// map does not keep it.
TEST(Evict, AnAddressStaysWhileAnotherTargetThereIsBound) {
    struct Case {
        u32 otherBound;
        bool addressKept;
    } cases[] = {{kFrame - 3, true}, {Gpu::kUnboundFrame, false}};
    for (const Case& c : cases) {
        Fixture x;
        x.AddTarget(0x800000, 128, kFrame - 600);
        x.AddTarget(0x800000, 256, kFrame).boundFrame = c.otherBound;
        Gpu::Evict(*x.f.s, x.u, 64, false, false);
        EXPECT_EQ(x.f.s->textureState.targets.size(), 1u);
        EXPECT_EQ(x.f.s->textureState.targetAddresses.contains(0x800000), c.addressKept);
    }
}

// Texture blocks of `used` bytes each, every byte in one image of a texture checked `checked`
// frames back.
struct CompactFixture : Fixture {
    // Compaction runs without pressure on a machine with a single heap, so setting that flag lets
    // each test decide the outcome by sizes and ages alone.
    CompactFixture(u64 blockSize, u64 freeBytes, bool pressure) {
        f.pool().imageBlockSize = blockSize;
        f.s->frame.memoryPressure = pressure;
        f.s->singleHeapMemory = true;
        free = freeBytes;
    }
    // Gives the block one free range behind the used bytes and one texture whose image lies in
    // that memory. Compact can link block and texture through the memory handle.
    VkDeviceMemory Block(u64 used, u32 checkedAgo = 1000) {
        const VkDeviceMemory memory = f.AddBlock(false);
        Gpu::ImageBlock& b = f.pool().imageBlocks.back();
        b.freeRanges = {{used, f.pool().imageBlockSize - used}};
        Gpu::GuestTex& t = Texture(++hashes, kFrame - checkedAgo);
        t.tex.memory = memory;
        t.tex.size = used;
        // AddBlock has just added a whole block to this count. It is overwritten with the figure
        // the test asked for, which need not match the blocks really present; setting it on each
        // call keeps it exact after several blocks.
        f.pool().imageBlockFree[0] = free;
        return memory;
    }
    // Returns the blocks in pool order, so tests can compare with a list in the order they were
    // added.
    std::vector<VkDeviceMemory> Draining() {
        std::vector<VkDeviceMemory> out;
        for (const Gpu::ImageBlock& b : f.pool().imageBlocks) {
            if (b.draining != 0) {
                out.push_back(b.memory);
            }
        }
        return out;
    }
    u64 free = 0;
    u64 hashes = 0;
};

// The limits are inclusive: 4 MiB free is enough for blocks of 1 MiB, 3 MiB is not, and under
// pressure 2 MiB is enough but one byte less is not. The block is just a sixteenth used, so its
// fill does not stand in the way.
TEST(Compact, FreeBytesNeededAreFourBlocksOrTwoUnderPressure) {
    constexpr u64 kBlock = 1 << 20;
    struct Case {
        u64 free;
        bool pressure;
        bool taken;
    } cases[] = {{3 * kBlock, false, false}, {4 * kBlock, false, true}, {2 * kBlock, true, true},
                 {2 * kBlock - 1, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.free << (c.pressure ? " under pressure" : ""));
        CompactFixture x(kBlock, c.free, c.pressure);
        const VkDeviceMemory block = x.Block(kBlock / 16);
        Gpu::Compact(*x.f.s, x.u);
        // Taking a block means two things at once: it is marked as draining, and the textures in
        // it are evicted so that it can become empty.
        EXPECT_EQ(x.Draining(), c.taken ? std::vector<VkDeviceMemory>{block} : std::vector<VkDeviceMemory>{});
        EXPECT_EQ(x.guest.guestTextures.empty(), c.taken);
    }
}

// Any one of the three conditions is enough. Eight blocks' worth of free bytes is above both
// limits, so a block that stays shows that compaction did not run at all.
TEST(Compact, RunsOnlyWhereMemoryIsShort) {
    constexpr u64 kBlock = 1 << 20;
    struct Case {
        bool singleHeap;
        bool integratedBudget;
        bool pressure;
        bool runs;
    } cases[] = {{false, false, false, false}, {true, false, false, true}, {false, true, false, true},
                 {false, false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.singleHeap << c.integratedBudget << c.pressure);
        CompactFixture x(kBlock, 8 * kBlock, c.pressure);
        // Replaces the single-heap flag that the fixture's constructor set.
        x.f.s->singleHeapMemory = c.singleHeap;
        x.f.s->memory.budgetAll = c.integratedBudget;
        x.Block(kBlock / 16);
        Gpu::Compact(*x.f.s, x.u);
        EXPECT_EQ(x.Draining().size(), c.runs ? 1u : 0u);
    }
}

// Three blocks hold 30 MiB of textures and a fourth would bring the sum to 40 MiB, over the 32 MiB
// that one run may evict. Each is well below an eighth full, so the sum is the limit that counts.
TEST(Compact, TakesBlocksUpTo32MiBOfTextures) {
    constexpr u64 kBlock = 128ull << 20;
    CompactFixture x(kBlock, 40 * kBlock, false);
    std::vector<VkDeviceMemory> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(x.Block(10ull << 20));
    }
    Gpu::Compact(*x.f.s, x.u);
    const std::vector<VkDeviceMemory> expected(blocks.begin(), blocks.begin() + 3);
    EXPECT_EQ(x.Draining(), expected);
    EXPECT_EQ(x.guest.guestTextures.size(), 1u); // the fourth block's texture stays
    // A draining block must not be counted on for new images, so its free bytes leave the total:
    // 118 MiB for each of three blocks, which takes 5120 MiB down to 4766 MiB.
    EXPECT_EQ(x.f.pool().imageBlockFree[0], 40 * kBlock - 3 * (kBlock - (10ull << 20)));
}

// A quarter of the block is the most that may be in use, even under pressure: 262144 bytes of 1
// MiB are taken and 262145 are not. A texture checked 3 frames ago lowers that to an eighth unless
// there is pressure. A texture that is the writer of a GPU write, or whose share wants a
// replacement, keeps its block whatever the fill.
TEST(Compact, LeavesBlocksWhoseTexturesMustStay) {
    constexpr u64 kBlock = 1 << 20;
    struct Case {
        const char* name;
        bool pressure;
        u32 checkedAgo;
        u64 used;
        bool pinned;
        bool replacement;
        bool taken;
    } cases[] = {
        {"cold", false, 1000, kBlock / 4, false, false, true},
        {"writer of a GPU write", false, 1000, kBlock / 16, true, false, false},
        {"share asks for replacement", false, 1000, kBlock / 16, false, true, false},
        {"hot and above an eighth", false, 3, kBlock / 4, false, false, false},
        {"hot, at most an eighth", false, 3, kBlock / 8, false, false, true},
        {"hot under pressure", true, 3, kBlock / 4, false, false, true},
        {"more than a quarter used", true, 1000, kBlock / 4 + 1, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompactFixture x(kBlock, 8 * kBlock, c.pressure);
        x.Block(c.used, c.checkedAgo);
        Gpu::GuestTex& t = x.guest.guestTextures.begin()->second;
        if (c.pinned) {
            // The record names the texture as its writer, and that alone holds the block: the
            // texture is old and the block nearly empty.
            x.outstanding.writes.push_back({0, 16, 1, &t, 1, 0});
        }
        if (c.replacement) {
            Gpu::ImageShare& share = x.guest.imageShares[Gpu::ShareKey{1}];
            share.users = 1;
            share.replacementRequested = true;
            t.share = &share;
        }
        Gpu::Compact(*x.f.s, x.u);
        EXPECT_EQ(x.Draining().size(), c.taken ? 1u : 0u);
    }
}

// Destruction tasks that run only when the test says so.
struct ManualTasks {
    // Pauses become empty, so paced destruction takes no time. Each job is stored with a promise
    // whose future stays unready until RunAll, which is how a test keeps a task running across
    // several Reap calls. The callback captures this object, so it must not move or go away while
    // the upkeep can still start tasks.
    explicit ManualTasks(Gpu::Upkeep& u) {
        u.pause = [](u64) {};
        u.startTask = [this](std::function<void()> job) {
            jobs.emplace_back();
            jobs.back().job = std::move(job);
            return jobs.back().done.get_future();
        };
    }
    // A job is cleared once it has run, so a second RunAll skips it and its promise is not set
    // twice, which would throw. Clearing comes before the promise, so whatever the job captured is
    // released by the time the future is ready.
    void RunAll() {
        for (Job& j : jobs) {
            if (j.job) {
                j.job();
                j.job = nullptr;
                j.done.set_value();
            }
        }
    }
    struct Job {
        std::function<void()> job;
        std::promise<void> done;
    };
    // Finished jobs stay in the list, so its size is the number of tasks started so far.
    std::deque<Job> jobs;
};

// Objects wait one Reap in `reapPending` because the frame that retired them may still be using
// them. At most one task runs at a time: while the first holds view 1, views 2 and 3 gather in the
// pending set, and the fourth Reap sends both in a single task.
TEST(Reap, RetiredObjectsLiveUntilTheReapOfTheNextFrame) {
    Fixture x;
    std::vector<VkImageView> destroyed;
    x.f.s->textureState.calls.destroyView = [&](VkImageView v) { destroyed.push_back(v); };
    ManualTasks tasks(x.u);
    auto view = [](u64 v) { return reinterpret_cast<VkImageView>(v); };

    x.u.retired.views = {view(1)}; // frame N
    Gpu::Reap(*x.f.s, x.u);
    tasks.RunAll();
    EXPECT_TRUE(destroyed.empty());
    EXPECT_TRUE(tasks.jobs.empty());

    x.u.retired.views = {view(2)}; // frame N + 1: its Reap hands frame N's objects to a task
    Gpu::Reap(*x.f.s, x.u);
    ASSERT_EQ(tasks.jobs.size(), 1u);
    // Frame N + 2 while that task still runs: frame N + 1's objects wait.
    x.u.retired.views = {view(3)};
    Gpu::Reap(*x.f.s, x.u);
    EXPECT_EQ(tasks.jobs.size(), 1u);
    tasks.RunAll();
    EXPECT_EQ(destroyed, std::vector<VkImageView>{view(1)});
    // Nothing new was retired for this Reap. The earlier task has finished, so what was left
    // pending is handed over.
    Gpu::Reap(*x.f.s, x.u);
    ASSERT_EQ(tasks.jobs.size(), 2u);
    tasks.RunAll();
    EXPECT_EQ(destroyed, (std::vector<VkImageView>{view(1), view(2), view(3)}));
}

// The first Reap has nothing pending and starts no task, so the second is the first to meet the
// failure. It must neither throw nor lose objects: both views are then pending together, and an
// issue is reported.
TEST(Reap, ATaskThatCannotStartLeavesTheObjectsForALaterReap) {
    Fixture x;
    ManualTasks tasks(x.u);
    // Keeps the working starter, so that it can be put back after the failing one has been used.
    auto working = x.u.startTask;
    x.u.startTask = [](std::function<void()>) -> std::future<void> {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    x.u.retired.views = {reinterpret_cast<VkImageView>(1)};
    Gpu::Reap(*x.f.s, x.u);
    x.u.retired.views = {reinterpret_cast<VkImageView>(2)};
    EXPECT_NO_THROW(Gpu::Reap(*x.f.s, x.u));
    EXPECT_EQ(x.u.reapPending.views.size(), 2u);
    EXPECT_FALSE(x.f.s->reports.issues.empty());
    x.u.startTask = working;
    Gpu::Reap(*x.f.s, x.u);
    ASSERT_EQ(tasks.jobs.size(), 1u);
    tasks.RunAll();
    EXPECT_TRUE(x.u.reapPending.Empty());
}

// The image takes its 4096 bytes from the first of two blocks. Its destruction has to return them
// and merge them with the free range behind, so that the block is one free range from 0 to its
// full size again.
TEST(Reap, DestructionGivesImagesBackAndDropsSharedReferences) {
    Fixture x;
    ManualTasks tasks(x.u);
    const VkDeviceMemory block = x.f.AddBlock(false);
    x.f.AddBlock(false);
    Gpu::Tex tex;
    Gpu::ImageMemory(*x.f.s, {4096, 256, 0xF}, tex, false);
    ASSERT_EQ(tex.memory, block);
    tex.image = reinterpret_cast<VkImage>(0x77);
    int dropped = 0;
    auto shared = std::shared_ptr<Gpu::Tex>(new Gpu::Tex{}, [&](Gpu::Tex* t) {
        ++dropped;
        delete t;
    });
    auto stillHeld = shared;
    // The retired set gets a copy of `tex`, including the memory it was given, which destruction
    // needs to find the block again.
    x.u.retired.images = {tex};
    x.u.retired.textures = {shared};
    shared.reset();
    // The first Reap moves the objects to the pending set and the second hands them to a task, so
    // one call would leave nothing for RunAll to do.
    Gpu::Reap(*x.f.s, x.u);
    Gpu::Reap(*x.f.s, x.u);
    tasks.RunAll();
    EXPECT_EQ(x.f.destroyedImages, std::vector<VkImage>{reinterpret_cast<VkImage>(0x77)});
    EXPECT_EQ(x.f.block(0).freeRanges, (std::map<u64, u64>{{0, x.f.pool().imageBlockSize}}));
    EXPECT_EQ(dropped, 0); // another holder remains
    EXPECT_EQ(stillHeld.use_count(), 1);
}

// Runs with the upkeep's own pause and task starter, so it really takes about a second. The fake
// destroys a view in no time, which leaves the pauses to account for the duration. ReapAll must
// return only when everything is destroyed. There is just a lower bound, so a slow machine does
// not fail it.
TEST(Reap, DestructionIsPacedAtOneObjectPerMillisecond) {
    Fixture x;
    x.u.retired.views.assign(1000, reinterpret_cast<VkImageView>(0x5));
    const auto start = std::chrono::steady_clock::now();
    Gpu::Reap(*x.f.s, x.u);
    Gpu::ReapAll(*x.f.s, x.u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Frame kFrame + 192 is a multiple of 64: the never-checked texture goes, the one checked 10
// frames back stays. One frame later a failed allocation forces an eviction strict enough to take
// both. At kFrame + 5 nothing calls for one and both stay.
TEST(FrameMaintenance, EvictsEvery64thFrameAndAfterAFailedAllocation) {
    struct Case {
        u32 frame;
        bool failed;
        bool dropped; // a texture last checked 10 frames back
    } cases[] = {{kFrame + 64 * 3, false, false}, {kFrame + 64 * 3 + 1, true, true}, {kFrame + 5, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        Fixture x;
        x.f.s->frame.frameNumber = c.frame;
        x.Texture(1, c.frame - 10);
        x.Texture(2, Gpu::kNeverFrame);
        x.f.s->memory.allocationFailed = c.failed;
        Gpu::FrameMaintenance(*x.f.s, x.u, c.frame);
        // The flag is consumed by the maintenance; left set, it would force an eviction on every
        // frame.
        EXPECT_FALSE(x.f.s->memory.allocationFailed.load());
        EXPECT_EQ(x.guest.guestTextures.contains(1), !c.dropped);
        // The never-checked one goes whenever eviction runs.
        EXPECT_EQ(x.guest.guestTextures.contains(2), c.frame % 64 != 0 && !c.failed);
    }
}

// Calls go through the installed hooks and not the functions themselves, so this fails if a hook
// is missing or bound to another state.
TEST(InstallUpkeep, TheFramePathsHooksReachEvictionAndReaping) {
    Fixture x;
    ManualTasks tasks(x.u);
    Gpu::InstallUpkeep(*x.f.s, x.u);
    Gpu::FrameHooks& hooks = Gpu::FrameOf(*x.f.s).hooks;
    ASSERT_TRUE(hooks.maintenance && hooks.reap && hooks.recycleBindless);
    x.Texture(1, Gpu::kNeverFrame);
    hooks.maintenance(kFrame);
    EXPECT_TRUE(x.guest.guestTextures.empty());
    ASSERT_EQ(x.u.retired.images.size(), 1u);
    hooks.reap();
    EXPECT_TRUE(x.u.retired.Empty());
    EXPECT_EQ(x.u.reapPending.images.size(), 1u);
    // The bindless allocator's eviction drops what the current frame has not checked.
    x.Texture(2, kFrame - 1);
    // With an age of 0, a texture checked one frame ago is already too old, while one checked in
    // the current frame would stay.
    x.f.s->textureState.frameLink.evict(0);
    EXPECT_TRUE(x.guest.guestTextures.empty());
    hooks.reap();
    tasks.RunAll();
}

// The textures hold no slots, so dropping them frees none. With 1024 elements handed out, the ages
// therefore shrink until even the texture checked 2 frames ago is gone; with a single one handed
// out, both stay. The flag is cleared in either case.
TEST(FrameMaintenance, AFullBindlessArrayEvictsByShrinkingAgesUntilEnoughSlotsAreFree) {
    struct Case {
        u32 used;        // elements of binding 3 ever handed out
        bool olderGoes;  // a texture checked 20 frames back
        bool recentGoes; // one checked 2 frames back
    } cases[] = {{1, false, false}, {1024, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.used);
        Fixture x;
        Gpu::BindlessSlots& b = x.f.s->textureState.bindless;
        b.full = true;
        b.fullBinding = 3;
        b.next[3] = c.used;
        x.Texture(1, kFrame - 20);
        x.Texture(2, kFrame - 2);
        Gpu::FrameMaintenance(*x.f.s, x.u, kFrame); // a multiple of 64, whose regular eviction is skipped
        EXPECT_FALSE(b.full);
        EXPECT_EQ(x.guest.guestTextures.contains(1), !c.olderGoes);
        EXPECT_EQ(x.guest.guestTextures.contains(2), !c.recentGoes);
    }
}

// Pressure needs every tracked heap above seven eighths of its budget: one byte over 7 of 8 GiB
// together with one over 14 of 16 GiB. Exactly 7 GiB is not enough, nor is one heap that is
// completely full beside an empty one.
TEST(FrameMaintenance, PressureNearEveryTrackedHeapsBudgetEvictsEarlyAndFreesEmptyBlocks) {
    constexpr u64 kGiB = RendererTest::kGiB;
    struct Case {
        u64 usage0, usage1; // of the 8 GiB and 16 GiB heaps, each with a budget of its size
        bool pressure;
    } cases[] = {{7 * kGiB + 1, 14 * kGiB + 1, true}, {7 * kGiB, 14 * kGiB + 1, false}, {8 * kGiB, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.usage0 << ", " << c.usage1);
        Fixture x;
        const u32 frame = kFrame + 16; // not a multiple of 64: only pressure evicts
        x.f.s->frame.frameNumber = frame;
        // One bit for each tracked heap, here heaps 0 and 1; both take part in the decision.
        x.f.s->memory.budgetHeapMask = 0b11;
        x.f.driver.budget[0] = 8 * kGiB;
        x.f.driver.budget[1] = 16 * kGiB;
        x.f.driver.usage[0] = c.usage0;
        x.f.driver.usage[1] = c.usage1;
        // The block holds no image, so it can be freed without evicting anything.
        x.f.AddBlock(false);
        x.Texture(1, frame - 20);
        x.Texture(2, frame - 20, true); // in system memory: kept up to 64 frames under pressure
        Gpu::FrameMaintenance(*x.f.s, x.u, frame);
        EXPECT_EQ(x.f.s->frame.memoryPressure, c.pressure);
        EXPECT_EQ(x.f.pool().imageBlocks.empty(), c.pressure); // the empty block goes when pressure begins
        EXPECT_EQ(x.guest.guestTextures.contains(1), !c.pressure);
        EXPECT_TRUE(x.guest.guestTextures.contains(2));
    }
}

} // namespace
