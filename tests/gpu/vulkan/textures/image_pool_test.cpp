/*
 * Checks how image memory is carved out of shared blocks, given back and, where no block fits,
 * allocated on its own. FakeImages supplies the driver and records what is allocated and freed.
 * Place runs only the memory step, and DestroyTex returns the range. The pool keeps a free-byte
 * count per class, index 0 for textures and 1 for targets, which must match the free ranges of the
 * blocks that are not draining. A test that edits a block by hand therefore has to correct the
 * count too.
 */
#include <gtest/gtest.h>

#include "fake_images.h"

namespace {

using TexturesTest::FakeImages;
// Equals the size of the blocks that AddBlock makes; the expected ranges and counts rely on it.
constexpr u64 kBlock = 1 << 20;

// Asks for memory without creating an image. The mask 0xF admits memory types 0 to 3, so placement
// depends on size, alignment and class.
Gpu::Tex Place(FakeImages& f, u64 size, u64 alignment, bool targetClass = false) {
    Gpu::Tex tex;
    Gpu::ImageMemory(*f.s, {size, alignment, 0xF}, tex, targetClass);
    return tex;
}

TEST(ImagePool, FirstFitAlignsByRemainderAndKeepsTheGapFree) {
    FakeImages f;
    const VkDeviceMemory memory = f.AddBlock(false);
    // An image at [0, 1000) leaves the block's one free range at 1,000.
    f.block(0).freeRanges = {{1000, kBlock - 1000}};
    f.pool().imageBlockFree[0] = kBlock - 1000;
    // 768 is not a power of two, so the offset must come from a remainder: 1000 % 768 is 232, and
    // 536 more gives 1536. Rounding with a bit mask would give 1024, which is no multiple of 768.
    const Gpu::Tex tex = Place(f, 4096, 768);
    EXPECT_EQ(tex.memory, memory);
    EXPECT_EQ(tex.offset, 1536u);
    EXPECT_EQ(tex.size, 4096u);
    EXPECT_EQ(tex.dedicatedSize, 0u);
    // Both the 536 bytes skipped for alignment and the tail after the image stay in the map, so a
    // later small image can use the gap.
    const std::map<u64, u64> expected{{1000, 536}, {1536 + 4096, kBlock - 1536 - 4096}};
    EXPECT_EQ(f.block(0).freeRanges, expected);
    // The gap stays counted as free.
    EXPECT_EQ(f.pool().imageBlockFree[0], kBlock - 1000 - 4096);
}

TEST(ImagePool, FreedNeighboursMergeIntoOneRange) {
    FakeImages f;
    f.AddBlock(false);
    f.AddBlock(false); // a second empty block, so the reserve rule keeps the first
    // Four quarter-block images fill the block; the last goes first, then B, A and C.
    Gpu::Tex a = Place(f, kBlock / 4, 1);
    Gpu::Tex b = Place(f, kBlock / 4, 1);
    Gpu::Tex c = Place(f, kBlock / 4, 1);
    Gpu::Tex d = Place(f, kBlock / 4, 1);
    ASSERT_EQ(b.offset, kBlock / 4);
    ASSERT_EQ(c.offset, kBlock / 2);
    ASSERT_EQ(d.memory, a.memory);
    // A range that is used up leaves the map; no entry of length zero may remain.
    ASSERT_TRUE(f.block(0).freeRanges.empty());
    Gpu::DestroyTex(*f.s, d);
    Gpu::DestroyTex(*f.s, b);
    // Neither D nor B has a free neighbour when it goes, so two separate ranges result. A then
    // merges with the range after it, and C closes the hole between two ranges and must merge on
    // both sides.
    EXPECT_EQ(f.block(0).freeRanges, (std::map<u64, u64>{{kBlock / 4, kBlock / 4}, {kBlock * 3 / 4, kBlock / 4}}));
    Gpu::DestroyTex(*f.s, a);
    EXPECT_EQ(f.block(0).freeRanges, (std::map<u64, u64>{{0, kBlock / 2}, {kBlock * 3 / 4, kBlock / 4}}));
    Gpu::DestroyTex(*f.s, c);
    EXPECT_EQ(f.block(0).freeRanges, (std::map<u64, u64>{{0, kBlock}}));
    // Two empty texture blocks: one block's worth free elsewhere is below the reserve of two, so
    // the block stays.
    EXPECT_EQ(f.pool().imageBlocks.size(), 2u);
    EXPECT_EQ(f.pool().imageBlockFree[0], 2 * kBlock);
    EXPECT_TRUE(f.freed.empty());
}

TEST(ImagePool, AQuarterBlockIsSubAllocatedAndOneByteMoreIsDedicated) {
    struct Case {
        u64 size;
        bool inBlock;
    } cases[] = {{kBlock / 4, true}, {kBlock / 4 + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        FakeImages f;
        const VkDeviceMemory block = f.AddBlock(false);
        Gpu::Tex tex = Place(f, c.size, 256);
        ASSERT_NE(tex.memory, VK_NULL_HANDLE);
        EXPECT_EQ(tex.memory == block, c.inBlock);
        // Exactly one of size and dedicatedSize is set, and it tells DestroyTex whether to return
        // a range to a block or free the memory itself.
        EXPECT_EQ(tex.size, c.inBlock ? c.size : 0);
        EXPECT_EQ(tex.dedicatedSize, c.inBlock ? 0 : c.size);
        EXPECT_EQ(f.pool().dedicatedImageBytes.load(), c.inBlock ? 0 : c.size);
        Gpu::DestroyTex(*f.s, tex);
        EXPECT_EQ(f.pool().dedicatedImageBytes.load(), 0u);
        // Dedicated memory goes back to the driver with its image. The block stays although it is
        // now empty, since nothing else is free in its class.
        EXPECT_EQ(!f.freed.empty() && f.freed.back() == tex.memory, !c.inBlock);
    }
}

TEST(ImagePool, RequestsWithoutADeviceLocalTypeOrRoomGoToTheirOwnMemory) {
    FakeImages f;
    f.AddBlock(false);
    const Gpu::Tex held = Place(f, 4096, 256);
    Gpu::Tex tex;
    Gpu::ImageMemory(*f.s, {4096, 256, 0x6}, tex, false); // host types only
    EXPECT_EQ(tex.dedicatedSize, 4096u);
    // The mask 0x6 admits types 1 and 2. The block has room but is of no admitted type, and the
    // lowest admitted type is tried first and succeeds.
    EXPECT_EQ(f.driver.tried, std::vector<u32>{1});
    EXPECT_EQ(f.block(0).memory, held.memory);
    // A target-class request never takes a texture block.
    Gpu::Tex target = Place(f, 4096, 256, true);
    EXPECT_EQ(target.dedicatedSize, 4096u);
    // Only the held texture is missing from the count; the target took nothing, although the block
    // had room for it.
    EXPECT_EQ(f.pool().imageBlockFree[0], kBlock - 4096);
}

TEST(ImagePool, AnEmptyTextureBlockIsKeptAsTheReserveRuleSays) {
    // An emptied block is kept while less than two blocks' worth is free elsewhere in its class.
    // Memory pressure overrides this, even when it is the last block.
    struct Case {
        const char* name;
        u32 otherEmptyBlocks; // free bytes elsewhere, in blocks
        bool pressure;
        bool kept;
    } cases[] = {
        {"less than the reserve elsewhere", 1, false, true},
        {"the reserve elsewhere", 2, false, false},
        {"memory pressure gives it up", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImages f;
        const VkDeviceMemory memory = f.AddBlock(false);
        for (u32 i = 0; i < c.otherEmptyBlocks; ++i) {
            f.AddBlock(false);
        }
        f.s->frame.memoryPressure = c.pressure;
        Gpu::Tex tex = Place(f, 4096, 256);
        // Placement takes the first block that fits, so the other blocks stay empty and count in
        // full as the reserve.
        ASSERT_EQ(tex.memory, memory);
        Gpu::DestroyTex(*f.s, tex);
        EXPECT_EQ(f.pool().imageBlocks.size(), c.otherEmptyBlocks + (c.kept ? 1u : 0u));
        EXPECT_EQ(f.freed, c.kept ? std::vector<VkDeviceMemory>{} : std::vector<VkDeviceMemory>{memory});
        // A freed block must take its bytes out of the count: with two others and the first one
        // freed, exactly two blocks' worth remains.
        EXPECT_EQ(f.pool().imageBlockFree[0], (c.otherEmptyBlocks + (c.kept ? 1 : 0)) * kBlock);
    }
}

TEST(ImagePool, TargetAndDrainingBlocksAreFreedWhenTheirLastImageGoes) {
    FakeImages f;
    const VkDeviceMemory target = f.AddBlock(true);
    const VkDeviceMemory draining = f.AddBlock(false);
    f.AddBlock(false);
    f.AddBlock(false);
    Gpu::Tex t = Place(f, 4096, 256, true);
    Gpu::Tex d = Place(f, 4096, 256);
    ASSERT_EQ(t.memory, target);
    ASSERT_EQ(d.memory, draining);
    // Compaction marks the block: its free bytes leave the count.
    f.block(1).draining = 1;
    f.pool().imageBlockFree[0] -= kBlock - 4096;
    const u64 freeBefore = f.pool().imageBlockFree[0];
    Gpu::DestroyTex(*f.s, d);
    // Bytes freed in a draining block must not be counted, or the pool would promise room in a
    // block that is going away.
    EXPECT_EQ(f.pool().imageBlockFree[0], freeBefore);
    Gpu::DestroyTex(*f.s, t);
    // Target blocks have no reserve: the only one goes as soon as it is empty, and its bytes leave
    // the count with it.
    EXPECT_EQ(f.pool().imageBlockFree[1], 0u);
    EXPECT_EQ(f.freed, (std::vector<VkDeviceMemory>{draining, target}));
    EXPECT_EQ(f.pool().imageBlocks.size(), 2u);
}

TEST(ImagePool, BackgroundBlockStartsBelowHalfABlockAndNotUnderPressure) {
    // A task starts when less than half a block is free in the class. One block with 4,096 bytes
    // taken is well above that. Under memory pressure, or after a failed allocation, none starts
    // even with nothing free.
    struct Case {
        const char* name;
        bool pressure;
        bool failed;
        u32 blocks;
        int started;
    } cases[] = {
        {"no blocks", false, false, 0, 1},
        {"a free block", false, false, 1, 0},
        {"memory pressure", true, false, 0, 0},
        {"allocation failed", false, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImages f;
        for (u32 i = 0; i < c.blocks; ++i) {
            f.AddBlock(false);
        }
        f.s->frame.memoryPressure = c.pressure;
        f.s->memory.allocationFailed = c.failed;
        // The result is not needed; the request is made for its side effect of starting the task.
        Place(f, 4096, 256);
        EXPECT_EQ(f.tasksStarted, c.started);
    }
    // The task's own work: one block of the class, counted free.
    FakeImages f;
    Gpu::AllocateImageBlock(*f.s, 0xF, true);
    ASSERT_EQ(f.pool().imageBlocks.size(), 1u);
    EXPECT_EQ(f.block(0).imageClass, 1);
    EXPECT_EQ(f.pool().imageBlockFree[1], kBlock);
    f.driver.failAll = true;
    Gpu::AllocateImageBlock(*f.s, 0xF, true);
    // The failure is remembered, and as the last case above shows, that keeps further tasks from
    // starting.
    EXPECT_TRUE(f.s->memory.allocationFailed.load());
    EXPECT_EQ(f.pool().imageBlocks.size(), 1u);
}

TEST(ImagePool, FreeEmptyBlocksGivesUpTheReserve) {
    FakeImages f;
    const VkDeviceMemory a = f.AddBlock(false);
    f.AddBlock(true);
    f.AddBlock(false);
    Gpu::Tex held = Place(f, 4096, 256, true);
    // Both empty texture blocks go, with no reserve kept, while the target block stays because an
    // image lives in it. The result says whether anything was freed, so the second call returns
    // false.
    EXPECT_TRUE(Gpu::FreeEmptyBlocks(*f.s));
    ASSERT_EQ(f.pool().imageBlocks.size(), 1u);
    EXPECT_EQ(f.block(0).memory, held.memory);
    EXPECT_EQ(f.freed.front(), a);
    EXPECT_EQ(f.pool().imageBlockFree[0], 0u);
    EXPECT_FALSE(Gpu::FreeEmptyBlocks(*f.s));
    // The memory side's failed allocation reaches it through its hook.
    EXPECT_EQ(f.s->memory.textures, f.s->textureState.side.get());
}

TEST(ImagePool, CreateImageViewsAndFailures) {
    FakeImages f;
    f.AddBlock(false);
    // With no storage support reported, the views must lose the storage usage, although the image
    // itself was asked for with it.
    f.features = 0; // no format has storage support
    Gpu::Tex cube;
    Gpu::CreateImage(*f.s, cube, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 6,
                     VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 3, 0, false);
    ASSERT_NE(cube.image, VK_NULL_HANDLE);
    EXPECT_NE(f.images.back().flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, 0u);
    EXPECT_EQ(f.views.back().subresourceRange.layerCount, 6u);
    EXPECT_EQ(f.views.back().subresourceRange.levelCount, 3u);
    // The mask 0x37 has neither the storage bit, 0x8, nor the input attachment bit, 0x80, so it is
    // narrower than what a further view keeps.
    EXPECT_EQ(f.viewUsages.back().usage, VK_IMAGE_USAGE_SAMPLED_BIT); // usage & 0x37
    // The texture remembers the usage that was asked for, not the narrowed usage of its view.
    EXPECT_EQ(cube.usage, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
    // A further view drops only the storage bit.
    const u32 usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
    Gpu::CreateView(*f.s, cube.image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM,
                    {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}, {}, usage);
    EXPECT_EQ(f.viewUsages.back().usage, usage & ~VK_IMAGE_USAGE_STORAGE_BIT);

    struct Bad {
        const char* name;
        u32 width, height, layers;
        bool noMemory;
    } bad[] = {
        {"zero width", 0, 16, 1, false},
        {"beyond the device's largest 2D image", 16385, 16, 1, false},
        {"no memory", 16, 16, 1, true},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        const size_t made = f.images.size();
        f.driver.failAll = c.noMemory;
        Gpu::Tex tex;
        tex.image = reinterpret_cast<VkImage>(1); // cleared on failure
        Gpu::CreateImage(*f.s, tex, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, c.width,
                         c.height, 1, c.layers, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, true);
        EXPECT_EQ(tex.image, VK_NULL_HANDLE);
        EXPECT_EQ(tex.memory, VK_NULL_HANDLE);
        EXPECT_EQ(f.images.size(), made + (c.noMemory ? 1 : 0)); // limits are checked before the driver
        if (c.noMemory) {
            // The image already exists when its memory fails, so CreateImage has to destroy it
            // again; the last image destroyed must be the one just made.
            EXPECT_EQ(f.destroyedImages.back(), reinterpret_cast<VkImage>(f.nextHandle));
        }
    }
}

} // namespace

namespace {

// A thread that cannot be started throws std::system_error out of startTask. The error must not
// reach the caller: the image gets dedicated memory, as it does whenever no block has room.
TEST(ImagePool, NoThreadForTheBackgroundBlockIsNoFailure) {
    TexturesTest::FakeImages f;
    int tries = 0;
    f.s->textureState.calls.startTask = [&](std::function<void()>) -> std::future<void> {
        ++tries;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    Gpu::Tex first = Place(f, 4096, 256);
    EXPECT_EQ(first.dedicatedSize, 4096u);
    Gpu::Tex second = Place(f, 4096, 256);
    EXPECT_EQ(second.dedicatedSize, 4096u);
    EXPECT_EQ(tries, 2); // tried again, not stuck on a dead future
}

} // namespace
