/*
 * Checks, on a real Vulkan device, that pixels drawn into a render target reach the mirror buffer,
 * that a new linear target starts from the mirror's bytes, and that a stencil plane can be copied
 * into a texture. A shared device struct records one command buffer at a time, submits it and
 * waits for it, so each step has finished on the GPU before the next begins. A test makes a
 * target, zeroes it, fills it with a computed pattern, runs the code under test, then compares the
 * mirror's bytes and the list of recorded GPU writes with that pattern. The write-back calls reach
 * the command buffer and the write lists through one shared copy context.
 */
#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "gpu/vulkan/textures/targets.h"
#include "gpu/vulkan/textures/write_back.h"

namespace {

// A byte of a made-up picture, from where it is.
u8 Pattern(u64 at, u8 seed) { return static_cast<u8>((at * 2654435761u) >> 13) ^ seed; }

// Owns the command pool, the single command buffer, the fence and the host buffers a test uses. A
// reason in `skip` means the setup is not usable; the constructor cannot skip a test itself, so
// each test checks it straight after construction.
struct WriteBackDevice : TexturesTest::TextureDevice {
    WriteBackDevice() {
        // Returning here leaves `device` null, which is how the destructor knows that nothing was
        // made.
        if (!skip.empty()) {
            return;
        }
        device = s().queues.device;
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        poolInfo.queueFamilyIndex = s().queues.queueFamily;
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // The || chain runs left to right and stops at the first failure, so the comma expression
        // copies `pool` into `alloc` only once the pool exists. Handles not reached stay null,
        // which the Vulkan destroy calls accept.
        if (vkCreateCommandPool(device, &poolInfo, nullptr, &pool) != VK_SUCCESS ||
            (alloc.commandPool = pool, vkAllocateCommandBuffers(device, &alloc, &thread.cmd) != VK_SUCCESS) ||
            vkCreateFence(device, &fenceInfo, nullptr, &fence) != VK_SUCCESS) {
            skip = "no command buffer";
        }
        thread.env = &env;
    }
    ~WriteBackDevice() {
        if (device == VK_NULL_HANDLE) {
            return;
        }
        // The GPU must be finished with the buffers and the command buffer before they are
        // destroyed. Destroying the pool also frees the command buffer.
        vkDeviceWaitIdle(device);
        for (Gpu::Buffer& b : hostBuffers) {
            s().buffers.DestroyBuffer(b);
        }
        vkDestroyFence(device, fence, nullptr);
        vkDestroyCommandPool(device, pool, nullptr);
    }

    // Records with `record`, submits, and blocks until the fence signals. The buffer passed in is
    // `thread.cmd` itself, the one the code under test reaches through `copy`, so many callers
    // ignore the parameter. A failed ASSERT here leaves only Run; the calling test goes on.
    template <typename F>
    void Run(F&& record) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkResetCommandBuffer(thread.cmd, 0);
        vkBeginCommandBuffer(thread.cmd, &begin);
        record(thread.cmd);
        vkEndCommandBuffer(thread.cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &thread.cmd;
        {
            // Vulkan wants submissions to one queue serialised by the caller. The lock ends before
            // the wait, so it is not held for up to the 60 seconds the wait allows.
            std::lock_guard lock(*s().queues.queueMutex);
            ASSERT_EQ(vkQueueSubmit(s().queues.queue, 1, &submit, fence), VK_SUCCESS);
        }
        ASSERT_EQ(vkWaitForFences(device, 1, &fence, VK_TRUE, 60'000'000'000ull), VK_SUCCESS);
        // The one fence serves each Run, and a fence has to be unsignalled when it is submitted
        // again.
        vkResetFences(device, 1, &fence);
    }

    // Returned references stay good while further buffers are added, because a deque's
    // emplace_back does not move existing elements. A vector could reallocate and leave Fill or
    // Read with a dangling reference. The buffers live until the destructor.
    Gpu::Buffer& HostBuffer(u64 size) {
        hostBuffers.emplace_back();
        s().buffers.CreateBuffer(hostBuffers.back(), size,
                                 VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "test",
                                 false);
        EXPECT_NE(hostBuffers.back().buffer, VK_NULL_HANDLE);
        return hostBuffers.back();
    }

    // Moves the image to GENERAL the way a new image's first clear does, zeroed.
    void ToGeneralZeroed(VkImage image, VkImageAspectFlags aspect) {
        Run([&](VkCommandBuffer c) {
            // The zeroed oldLayout is VK_IMAGE_LAYOUT_UNDEFINED, so earlier contents may be
            // discarded; the clear that follows gives the image a known value.
            VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = {aspect, 0, 1, 0, 1};
            vkCmdPipelineBarrier(c, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                                 0, nullptr, 1, &b);
            if (aspect == VK_IMAGE_ASPECT_COLOR_BIT) {
                const VkClearColorValue zero{};
                vkCmdClearColorImage(c, image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &b.subresourceRange);
            } else {
                const VkClearDepthStencilValue zero{};
                vkCmdClearDepthStencilImage(c, image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &b.subresourceRange);
            }
            // Makes the clear visible to transfer reads and writes that come later. Old and new
            // layout are both GENERAL here, so this is a memory dependency without a layout
            // change.
            b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
            b.oldLayout = b.newLayout;
            vkCmdPipelineBarrier(c, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                                 nullptr, 1, &b);
        });
    }

    // Copies `bytes` (tightly packed) into one aspect of level 0 of the image.
    void Fill(VkImage image, VkImageAspectFlags aspect, u32 w, u32 h, const std::vector<u8>& bytes) {
        Gpu::Buffer& src = HostBuffer(bytes.size());
        std::memcpy(src.mapped, bytes.data(), bytes.size());
        Run([&](VkCommandBuffer c) {
            // Row length and image height stay 0, which tells Vulkan that the rows are packed by
            // the image extent, matching the layout of `bytes`.
            VkBufferImageCopy r{};
            r.imageSubresource = {aspect, 0, 0, 1};
            r.imageExtent = {w, h, 1};
            vkCmdCopyBufferToImage(c, src.buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        });
    }

    // Returns w * h * texel bytes without row padding, so `texel` must be the byte size of one
    // texel of the chosen aspect. The image must already be in GENERAL. The cast comes first so
    // that the product is computed in 64 bits.
    std::vector<u8> Read(VkImage image, VkImageAspectFlags aspect, u32 w, u32 h, u32 texel) {
        Gpu::Buffer& dst = HostBuffer(static_cast<u64>(w) * h * texel);
        Run([&](VkCommandBuffer c) {
            VkBufferImageCopy r{};
            r.imageSubresource = {aspect, 0, 0, 1};
            r.imageExtent = {w, h, 1};
            vkCmdCopyImageToBuffer(c, image, VK_IMAGE_LAYOUT_GENERAL, dst.buffer, 1, &r);
        });
        const u8* p = static_cast<const u8*>(dst.mapped);
        return {p, p + static_cast<u64>(w) * h * texel};
    }

    // Zeroes the image on every call, including when an existing target is found, so a picture has
    // to be filled in afterwards. May return null after recording a failure; callers assert on the
    // result before using it.
    Gpu::Target* ColourTarget(u64 offset, u32 w, u32 h, u32 samples = 1) {
        Gpu::TargetRequest q;
        q.address = s().mirror.mirrorBase + offset;
        q.width = w;
        q.height = h;
        q.format = VK_FORMAT_R8G8B8A8_UNORM;
        q.samples = samples;
        q.tileIndex = 8;
        Gpu::Target* t = Gpu::FindOrCreateTarget(s(), q);
        EXPECT_NE(t, nullptr);
        if (t != nullptr) {
            ToGeneralZeroed(t->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
        }
        return t;
    }

    // Writes `bytes` into the mirror at the guest address.
    void WriteGuest(u64 guest, const std::vector<u8>& bytes) {
        Gpu::Renderer::WriteRange range{guest, bytes.data(), bytes.size(), 0, 0, nullptr};
        harness->renderer().Write({&range, 1});
        harness->SendStagedCopies();
    }

    VkDevice device = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::deque<Gpu::Buffer> hostBuffers;
    Gpu::BarrierEnv env;
    Gpu::RecordingThread thread;
    // Members are initialised in declaration order, so these vectors must come before `lists`, and
    // `thread` and `lists` before `copy`. Write-backs through `copy` show up in `current`, which
    // the tests read and clear directly.
    std::vector<Gpu::GpuWrite> current, previous;
    Gpu::GpuWriteState lists{current, previous};
    Gpu::MirrorCopyContext copy{thread, lists};
};

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// here that has to be the test body.
#define SKIP_WITHOUT_DEVICE(d)    \
    if (!(d).skip.empty()) {      \
        GTEST_SKIP() << (d).skip; \
    }

TEST(TargetWriteBack, RectanglesLandInTheMirrorAsGpuWrites) {
    WriteBackDevice d;
    SKIP_WITHOUT_DEVICE(d);
    constexpr u32 W = 1280, H = 720;
    constexpr u64 kOffset = 0x1000000;
    Gpu::Target* t = d.ColourTarget(kOffset, W, H);
    ASSERT_NE(t, nullptr);
    std::vector<u8> picture(static_cast<u64>(W) * H * 4);
    for (u64 i = 0; i < picture.size(); ++i) {
        picture[i] = Pattern(i, 7);
    }
    d.Fill(t->image.image, VK_IMAGE_ASPECT_COLOR_BIT, W, H, picture);

    // `writes` is the expected number of ranges and `writeBytes` the size of each. Full rows touch
    // one another and merge: 1280 * 720 * 4 = 3,686,400 bytes in one range. A 32 by 4 part gives
    // four ranges of 32 * 4 = 128 bytes. The rectangle at 1270, 710 is cut to 10 by 10 texels, so
    // ten ranges of 40 bytes.
    struct Case {
        const char* name;
        bool staged;
        VkRect2D rect;
        size_t writes;
        u64 writeBytes;
    } cases[] = {
        {"whole, staged", true, {{0, 0}, {W, H}}, 1, 3'686'400},
        {"whole, straight into the mirror", false, {{0, 0}, {W, H}}, 1, 3'686'400},
        {"part, staged", true, {{16, 8}, {32, 4}}, 4, 128},
        {"part, straight", false, {{16, 8}, {32, 4}}, 4, 128},
        {"past the image is clipped", true, {{1270, 710}, {100, 100}}, 10, 40},
        {"beyond the image edge", true, {{W, 0}, {8, 8}}, 0, 0},
        {"empty", true, {{0, 0}, {0, 5}}, 0, 0},
    };
    const u64 base = t->address;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.current.clear();
        // The parameter `c` hides the Case `c` inside this lambda. The write-back lambda below
        // leaves its parameter unnamed so that `c.rect` still means the case. Zeroing the mirror
        // first keeps bytes from an earlier case from passing as this one's.
        d.Run([&](VkCommandBuffer c) {
            vkCmdFillBuffer(c, d.s().mirror.mirrorBuffer, base - d.s().mirror.mirrorBase, picture.size(), 0);
            Gpu::Barrier(d.thread, c, false);
        });
        d.copy.stageLinearTextures = c.staged;
        // The call must return true for the empty and outside rectangles too: having nothing to
        // copy counts as success.
        d.Run([&](VkCommandBuffer) { EXPECT_TRUE(Gpu::WriteBackTarget(d.s(), d.copy, *t, W, c.rect)); });
        ASSERT_EQ(d.current.size(), c.writes);
        // All ranges of one write-back share a sequence number. With no writes the loop body does
        // not run, so `current[0]` is not touched on an empty list.
        for (const Gpu::GpuWrite& w : d.current) {
            EXPECT_EQ(w.end - w.begin, c.writeBytes);
            EXPECT_EQ(w.sequence, d.current[0].sequence);
            EXPECT_EQ(w.writer, nullptr);
        }
        if (c.writes == 4) {
            // The rectangle starts at x 16, y 8, so its first byte is 4 * (1280 * 8 + 16) = 41,024
            // past the base, and each row starts 5,120 bytes after the one above.
            EXPECT_EQ(d.current[0].begin, base + 4 * (W * 8 + 16));
            EXPECT_EQ(d.current[1].begin - d.current[0].begin, W * 4u);
        }
        // The mirror equals the image inside the written ranges and stays zero outside them.
        const std::vector<u8> mirror = d.harness->ReadMirror(base, picture.size());
        u64 inside = 0;
        for (u64 i = 0; i < picture.size(); ++i) {
            bool written = false;
            for (const Gpu::GpuWrite& w : d.current) {
                written = written || (base + i >= w.begin && base + i < w.end);
            }
            inside += written;
            ASSERT_EQ(mirror[i], written ? picture[i] : 0) << "byte " << i;
        }
        // The byte count matches only if the ranges do not overlap and stay within the picture;
        // for the clipped case it is 10 * 40 = 400.
        EXPECT_EQ(inside, c.writes * c.writeBytes);
    }
}

TEST(TargetWriteBack, MultisampleTargetsAreNeverWrittenBack) {
    WriteBackDevice d;
    SKIP_WITHOUT_DEVICE(d);
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(d.harness->renderer().State().queues.physicalDevice, &props);
    // The device's real sample counts are put in place before the target is requested. The target
    // may still come back with fewer samples than the four asked for, hence the check of
    // `t->samples` below.
    d.s().sampleCounts = props.limits.framebufferColorSampleCounts;
    Gpu::Target* t = d.ColourTarget(0x2000000, 64, 64, 4);
    ASSERT_NE(t, nullptr);
    if (t->samples < 2) {
        GTEST_SKIP() << "the device makes no multisample colour targets";
    }
    // Declining a multisample target is reported as success, with no write recorded, so it differs
    // from a failed copy, which returns false.
    d.Run([&](VkCommandBuffer) { EXPECT_TRUE(Gpu::WriteBackTarget(d.s(), d.copy, *t, 64, {{0, 0}, {64, 64}})); });
    EXPECT_TRUE(d.current.empty());
}

TEST(TargetWriteBack, AFailedCopyRecordsNoWriteAndIsRetried) {
    WriteBackDevice d;
    SKIP_WITHOUT_DEVICE(d);
    Gpu::Target* t = d.ColourTarget(0x3000000, 64, 64);
    ASSERT_NE(t, nullptr);
    std::vector<u8> picture(64 * 64 * 4);
    for (u64 i = 0; i < picture.size(); ++i) {
        picture[i] = Pattern(i, 3);
    }
    d.Fill(t->image.image, VK_IMAGE_ASPECT_COLOR_BIT, 64, 64, picture);
    bool tempFails = true;
    // Stands in for the temporary allocator: a null buffer while `tempFails` is set, the real
    // allocation afterwards. The flag is captured by reference, so changing it later switches the
    // behaviour.
    d.copy.allocateTempForTest = [&](u64 size) {
        return tempFails ? Gpu::TempSpace::TempSlice{VK_NULL_HANDLE, 0} : d.s().temp.AllocateTempBuffer(size);
    };
    d.Run([&](VkCommandBuffer) { EXPECT_FALSE(Gpu::WriteBackTarget(d.s(), d.copy, *t, 64, {{0, 0}, {64, 8}})); });
    EXPECT_TRUE(d.current.empty()) << "bytes that never reached the mirror are not a GPU write";
    EXPECT_EQ(d.copy.retries.size(), 1u);
    const auto& issues = d.s().reports.issues;
    EXPECT_NE(std::find(issues.begin(), issues.end(), "image-to-mirror temp buffer allocation failed"), issues.end());

    // Eviction or a new target may have dropped the target since: a stale retry is forgotten.
    std::vector<Gpu::PendingTargetWriteBack> pendingRetries = d.copy.retries;
    // A generation one below the current one marks the retry as stale. The next write-back must
    // then record just its own row, one write, and still empty the retry list.
    d.copy.retries[0].generation = d.t().textureGeneration.load() - 1;
    tempFails = false;
    d.Run([&](VkCommandBuffer) { EXPECT_TRUE(Gpu::WriteBackTarget(d.s(), d.copy, *t, 64, {{0, 60}, {64, 1}})); });
    EXPECT_EQ(d.current.size(), 1u);
    EXPECT_TRUE(d.copy.retries.empty());
    d.current.clear();
    d.copy.retries = pendingRetries;
    // With the retry restored, rows 0 to 7 come first as one range of 64 * 8 * 4 = 2,048 bytes,
    // then rows 60 to 63 as a second.
    d.Run([&](VkCommandBuffer) { EXPECT_TRUE(Gpu::WriteBackTarget(d.s(), d.copy, *t, 64, {{0, 60}, {64, 4}})); });
    EXPECT_TRUE(d.copy.retries.empty());
    ASSERT_EQ(d.current.size(), 2u) << "the retried rows, then the new ones";
    EXPECT_EQ(d.current[0].begin, t->address);
    EXPECT_EQ(d.current[0].end, t->address + 64 * 8 * 4);
    const std::vector<u8> mirror = d.harness->ReadMirror(t->address, 64 * 8 * 4);
    EXPECT_TRUE(std::equal(mirror.begin(), mirror.end(), picture.begin()));
}

TEST(TargetWriteBack, ANewLinearTargetKeepsTheGuestBytesItWasNotDrawnOver) {
    WriteBackDevice d;
    SKIP_WITHOUT_DEVICE(d);
    constexpr u32 W = 128, H = 32;
    const u64 at = d.s().mirror.mirrorBase + 0x4000000;
    std::vector<u8> guest(W * H * 4);
    for (u64 i = 0; i < guest.size(); ++i) {
        guest[i] = Pattern(i, 11);
    }
    // The guest bytes must be in the mirror before the target is seeded from it.
    d.WriteGuest(at, guest);
    Gpu::Target* t = d.ColourTarget(0x4000000, W, H); // its first clear zeroes it
    ASSERT_NE(t, nullptr);
    d.Run([&](VkCommandBuffer) {
        // Seeding copies the mirror into the zeroed image. Without it, writing back the 40 by 20
        // rectangle would put 40 * 20 * 4 = 3,200 zero bytes over the guest's pattern. The barrier
        // lets the write-back read what the seed wrote in the same command buffer.
        EXPECT_TRUE(Gpu::SeedLinearTarget(d.s(), d.copy, *t, W));
        Gpu::Barrier(d.thread, d.thread.cmd, false);
        EXPECT_TRUE(Gpu::WriteBackTarget(d.s(), d.copy, *t, W, {{8, 4}, {40, 20}}));
    });
    EXPECT_EQ(d.harness->ReadMirror(at, guest.size()), guest);
}

TEST(StencilTexture, IsAnR8CopyOfTheStencilPlane) {
    WriteBackDevice d;
    SKIP_WITHOUT_DEVICE(d);
    constexpr u32 W = 96, H = 40;
    Gpu::TargetRequest q;
    q.address = d.s().mirror.mirrorBase + 0x5000000;
    q.width = W;
    q.height = H;
    q.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    q.depth = true;
    q.stencil = true;
    Gpu::Target* t = Gpu::FindOrCreateTarget(d.s(), q);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->format, VK_FORMAT_D32_SFLOAT_S8_UINT);
    d.ToGeneralZeroed(t->image.image, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    std::vector<u8> stencil(W * H);
    for (u64 i = 0; i < stencil.size(); ++i) {
        stencil[i] = Pattern(i, 5);
    }
    d.Fill(t->image.image, VK_IMAGE_ASPECT_STENCIL_BIT, W, H, stencil);

    // T# of an 8-bit unorm 2D texture with identity selects.
    const u32 tsharp[8] = {static_cast<u32>(q.address >> 8), 1u << 20, (W - 1) | (H - 1) << 14, 4 | 5 << 3 | 6 << 6 | 7 << 9,
                           0, 0, 0, 0};
    std::vector<Gpu::ResourceUse> uses;
    u32 first = 0, second = 0;
    // Declared after `d`, so the lock is released before the device struct is torn down.
    std::lock_guard lock(d.t().textureLock);
    // The companion image is new: move it to GENERAL before the copy lands in it.
    d.Run([&](VkCommandBuffer) { first = Gpu::StencilTexture(d.s(), d.copy, *t, tsharp, 0, &uses); });
    ASSERT_NE(first, 0u);
    ASSERT_NE(t->stencilTexture.image, VK_NULL_HANDLE);
    // Zeroing the companion here means the stencil bytes read at the end can only come from the
    // second call.
    d.ToGeneralZeroed(t->stencilTexture.image, VK_IMAGE_ASPECT_COLOR_BIT);
    d.Run([&](VkCommandBuffer) { second = Gpu::StencilTexture(d.s(), d.copy, *t, tsharp, 0, &uses); });
    EXPECT_EQ(second, first) << "one view and slot per binding";
    // Each call adds its own use of the image, even when the returned slot is the same.
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[0].handle, reinterpret_cast<u64>(t->stencilTexture.image));
    EXPECT_EQ(d.Read(t->stencilTexture.image, VK_IMAGE_ASPECT_COLOR_BIT, W, H, 1), stencil);

    // Only a depth-stencil target has a stencil plane to copy.
    Gpu::Target* colour = d.ColourTarget(0x6000000, 16, 16);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(Gpu::StencilTexture(d.s(), d.copy, *colour, tsharp, 0, nullptr), 0u);
}

} // namespace
