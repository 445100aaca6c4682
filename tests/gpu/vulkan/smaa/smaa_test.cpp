/*
 * Runs the SMAA resolve on a Vulkan device and compares the bytes read back from its images. The
 * fixture's helpers build on one another: Run submits one command buffer, Transfer uses it to move
 * bytes in or out, PrepareImages uses it to ready the images of the seats, and Resolve joins these
 * around SceneResolved. The fixture's tests are skipped without a usable device, and three of them
 * also without the SMAA data. The final test checks the choice of scene depth on plain structs and
 * needs no device.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <set>

#include "gpu/vulkan/hazards/hazards.h"
#include "gpu/vulkan/smaa/scene_resolve.h"
#include "gpu/vulkan/textures/eviction.h"
#include "gpu/vulkan/textures/images.h"
#include "support/log_capture.h"
#include "support/vulkan/renderer_harness.h"

// The session-bus client that SDL's X11 video start-up loads keeps one buffer to the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

constexpr u32 kSize = 64;
constexpr u32 kSeats = 3;

// Holds the renderer, the SMAA state and the targets for one test. A non-empty `skip` means there
// is no usable renderer, and tests must check it before calling r(), which dereferences `harness`.
class Smaa : public ::testing::Test {
protected:
    void SetUp() override {
        Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&skip);
        if (context == nullptr) {
            // Returning from SetUp does not stop the test body from running, so the test itself
            // has to look at `skip`.
            return;
        }
        harness = std::make_unique<TestSupport::RendererHarness>(*context);
        if (!harness->ok()) {
            skip = harness->error;
            return;
        }
        Gpu::AttachTextures(r());
        // Three recording seats, each with its own set of the size-dependent images.
        r().recordingSeats.resize(kSeats);
        thread.env = &env;
    }
    void TearDown() override {
        // TearDown also runs for skipped tests, where `harness` can still be null. The Vulkan
        // objects go here because the device handle is reached through the harness, which is
        // destroyed with the fixture afterwards.
        if (harness) {
            Gpu::DestroySmaa(r(), smaa);
            for (Gpu::Target& t : targets) {
                for (auto& [format, view] : t.formatViews) {
                    // The map may also hold the image's own view. That one is left to DestroyTex,
                    // so that it is not destroyed twice.
                    if (view != t.image.view) {
                        vkDestroyImageView(device(), view, nullptr);
                    }
                }
                Gpu::DestroyTex(r(), t.image);
            }
        }
    }
    Gpu::Renderer::Impl& r() { return harness->renderer().State(); }
    VkDevice device() { return r().queues.device; }

    Gpu::Target& MakeTarget(u64 address, VkFormat format, VkImageUsageFlags usage) {
        // A deque keeps references to its elements valid when more are appended, so a test can
        // hold on to its colour target while it makes a depth target.
        Gpu::Target& t = targets.emplace_back();
        t.address = address;
        t.width = t.height = t.imageWidth = t.imageHeight = kSize;
        t.format = format;
        Gpu::CreateImage(r(), t.image, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, format, kSize, kSize, 1, 1,
                         VK_SAMPLE_COUNT_1_BIT, usage, VK_IMAGE_ASPECT_COLOR_BIT, 1,
                         VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, true);
        t.image.usage = usage;
        EXPECT_NE(t.image.view, VK_NULL_HANDLE);
        return t;
    }

    // Records `body`, submits it and waits.
    void Run(const std::function<void(VkCommandBuffer)>& body) {
        // The pool lives for this one submission. Destroying it at the end frees the command
        // buffer too, which Vulkan allows once the buffer is no longer pending.
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        poolInfo.queueFamilyIndex = r().queues.queueFamily;
        VkCommandPool pool = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateCommandPool(device(), &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        ASSERT_EQ(vkAllocateCommandBuffers(device(), &alloc, &cmd), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(cmd, &begin);
        body(cmd);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        {
            // Vulkan requires access to a queue to be synchronised by the caller, and this covers
            // waiting for idle as well as submitting, so both happen under the renderer's own
            // queue mutex.
            std::lock_guard lock(*r().queues.queueMutex);
            ASSERT_EQ(vkQueueSubmit(r().queues.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
            // After this wait the results of a copy can be read from mapped memory, and the
            // objects used by the commands can be destroyed.
            ASSERT_EQ(vkQueueWaitIdle(r().queues.queue), VK_SUCCESS);
        }
        vkDestroyCommandPool(device(), pool, nullptr);
    }

    // The old layout is given as undefined, which lets the driver discard the contents. Use it on
    // an image before it is filled, not between writing and reading back. It covers the first mip
    // level and the first layer.
    static void ToGeneral(VkCommandBuffer cmd, VkImage image) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &b);
    }

    // Copies `bytes` into the image (moved to the general layout first), or the image out.
    std::vector<u8> Transfer(VkImage image, u32 width, u32 height, u32 texel, const std::vector<u8>* bytes) {
        Gpu::Buffer buffer;
        // Widened before multiplying, so the product is computed in 64 bits. An upload must supply
        // at least this many bytes, since the memcpy below reads exactly `size` of them.
        const u64 size = u64{width} * height * texel;
        r().buffers.CreateBuffer(buffer, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 true, "smaa test", false);
        EXPECT_NE(buffer.mapped, nullptr);
        if (buffer.mapped == nullptr) {
            // The failure is already noted by the EXPECT above. Callers that compare whole images
            // see an empty vector, so they should check the size before indexing.
            return {};
        }
        if (bytes != nullptr) {
            std::memcpy(buffer.mapped, bytes->data(), size);
        }
        Run([&](VkCommandBuffer cmd) {
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {width, height, 1};
            if (bytes != nullptr) {
                ToGeneral(cmd, image);
                vkCmdCopyBufferToImage(cmd, buffer.buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
            } else {
                // A readback does no layout change: the image must already be in the general
                // layout, and going through ToGeneral here could lose the pixels to be read.
                vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_GENERAL, buffer.buffer, 1, &copy);
            }
        });
        std::vector<u8> out(static_cast<const u8*>(buffer.mapped), static_cast<const u8*>(buffer.mapped) + size);
        r().buffers.DestroyBuffer(buffer);
        return out;
    }

    // Tells missing data apart from a failed setup. Without data it returns false and the caller
    // skips; with data, a setup that fails is reported as a test failure together with the
    // captured log.
    bool Ready() {
        if (!Gpu::SmaaOutsideData().Present()) {
            return false;
        }
        const std::string log = TestSupport::CaptureLog(
            [&] { EXPECT_TRUE(Gpu::SetupSmaa(r(), smaa, Gpu::SmaaOutsideData())); }, Common::Log::Level::Warning);
        EXPECT_TRUE(smaa.ready) << log;
        return smaa.ready;
    }

    // A frame of white above a hard diagonal line and black below it.
    static std::vector<u8> Diagonal() {
        std::vector<u8> bytes(kSize * kSize * 4);
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                // Pixel (1, 0) is white, while (0, 0) and (0, 1) are black, so the edge runs from
                // corner to corner.
                const u8 v = x > y ? 255 : 0;
                u8* p = &bytes[(y * kSize + x) * 4];
                p[0] = p[1] = p[2] = v;
                p[3] = 255;
            }
        }
        return bytes;
    }

    // Every seat's images of the test's size, in the general layout.
    void PrepareImages() {
        Gpu::RetiredSet retired;
        // The shift binds tighter than the bitwise or, so the two sides are packed into 16 bits
        // each: 64 by 64 gives 0x400040. The request has to be set before PrepareSmaaImages, which
        // makes the images for it.
        smaa.requestedSize = kSize << 16 | kSize;
        Gpu::PrepareSmaaImages(r(), smaa, retired);
        EXPECT_EQ(smaa.size, kSize << 16 | kSize);
        ASSERT_EQ(smaa.seats.size(), kSeats);
        // Collects the handles of three images from each of three seats. Nine distinct ones show
        // that seats can record at the same time without writing to a common image.
        std::set<VkImage> distinct;
        Run([&](VkCommandBuffer cmd) {
            for (const Gpu::SmaaImages& set : smaa.seats) {
                for (const Gpu::Tex* t : {&set.edges, &set.weights, &set.scratch}) {
                    ToGeneral(cmd, t->image);
                    distinct.insert(t->image);
                }
            }
        });
        EXPECT_EQ(distinct.size(), 3 * kSeats); // no seat shares an image with another
        r().textureState.newImages.clear();
    }

    // Resolves into `colour` on `seat` (with the images for its size made first) and reads it back.
    std::vector<u8> Resolve(Gpu::Target& colour, Gpu::Target& depth, u32 seat) {
        PrepareImages();
        Run([&](VkCommandBuffer cmd) {
            // The command buffer is gone once Run returns, so this pointer has to be set anew for
            // each recording.
            thread.cmd = cmd;
            Gpu::SceneResolved(r(), smaa, thread, seat, colour, &depth);
        });
        // Relies on the resolve leaving the colour image in the general layout, since the readback
        // names that layout.
        return Transfer(colour.image.image, kSize, kSize, 4, nullptr);
    }

    std::string skip;
    std::unique_ptr<TestSupport::RendererHarness> harness;
    Gpu::SmaaState smaa;
    Gpu::BarrierEnv env;
    Gpu::RecordingThread thread;
    std::deque<Gpu::Target> targets;
};

// A macro and not a helper function, because GTEST_SKIP returns from the function it stands in; in
// a helper the test body would carry on.
#define SKIP_WITHOUT_DEVICE()   \
    if (!skip.empty()) {        \
        GTEST_SKIP() << skip;   \
    }

TEST_F(Smaa, LookupTexturesHoldTheFetchedBytes) {
    SKIP_WITHOUT_DEVICE();
    if (!Ready()) {
        GTEST_SKIP() << "built without the SMAA data";
    }
    const Gpu::SmaaData data = Gpu::SmaaOutsideData();
    ASSERT_EQ(data.area.size(), 179200u);
    ASSERT_EQ(data.search.size(), 1024u);
    const std::vector<u8> area = Transfer(smaa.area.image, Gpu::kSmaaAreaWidth, Gpu::kSmaaAreaHeight, 2, nullptr);
    const std::vector<u8> search =
        Transfer(smaa.search.image, Gpu::kSmaaSearchWidth, Gpu::kSmaaSearchHeight, 1, nullptr);
    // Given both ends of both ranges, std::equal also fails on different lengths. The texture
    // extents, at two bytes a texel for the area and one for the search, must therefore match the
    // sizes asserted above.
    EXPECT_TRUE(std::equal(area.begin(), area.end(), data.area.begin(), data.area.end()));
    EXPECT_TRUE(std::equal(search.begin(), search.end(), data.search.begin(), data.search.end()));
}

TEST_F(Smaa, ResolveSoftensAHardEdgeAndLeavesFlatAreas) {
    SKIP_WITHOUT_DEVICE();
    if (!Ready()) {
        GTEST_SKIP() << "built without the SMAA data";
    }
    struct Case {
        const char* name;
        VkImageUsageFlags extra; // storage: blended in place; otherwise through the scratch copy
        u32 seat;
    } cases[] = {{"in place", VK_IMAGE_USAGE_STORAGE_BIT, 0},
                 {"through the scratch image", 0, 0},
                 {"through the last seat's scratch image", 0, kSeats - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the state left by Ready or by the previous case, so that each way of blending
        // starts from a fresh setup.
        Gpu::DestroySmaa(r(), smaa);
        Gpu::Target& colour = MakeTarget(0x100000, VK_FORMAT_R8G8B8A8_UNORM,
                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                       c.extra);
        Gpu::Target& depth = MakeTarget(0x200000, VK_FORMAT_R32_SFLOAT, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        ASSERT_TRUE(Gpu::SetupSmaa(r(), smaa, Gpu::SmaaOutsideData()));
        const std::vector<u8> before = Diagonal();
        Transfer(colour.image.image, kSize, kSize, 4, &before);
        // Four zero bytes read as 0.0 in the 32-bit float format. The depth is thus the same
        // everywhere, and any softening has to come from the edge in the colour image.
        const std::vector<u8> far(kSize * kSize * 4, 0);
        Transfer(depth.image.image, kSize, kSize, 4, &far);
        const std::vector<u8> after = Resolve(colour, depth, c.seat);
        ASSERT_EQ(after.size(), before.size());
        u32 softened = 0;
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                // The source is grey, so the red channel stands for all three colours.
                const u8 v = after[(y * kSize + x) * 4];
                // The coordinates are unsigned; taking the smaller from the larger keeps the
                // difference from wrapping.
                const u32 distance = x > y ? x - y : y - x;
                // Pixel (10, 5) is 5 from the diagonal and must keep its exact value of 255.
                // Nearer pixels may change, and count as softened when clearly neither black nor
                // white.
                if (distance > 3) {
                    ASSERT_EQ(v, before[(y * kSize + x) * 4]) << x << ", " << y;
                } else if (v > 8 && v < 247) {
                    ++softened;
                }
            }
        }
        // The band within 3 of the diagonal holds 64 + 2 * (63 + 62 + 61) = 436 pixels, and more
        // than 32 of them must have become grey.
        EXPECT_GT(softened, kSize / 2);
    }
}

TEST_F(Smaa, WithoutDataOrDepthAResolveOnlyLogsOnce) {
    SKIP_WITHOUT_DEVICE();
    Gpu::Target& colour = MakeTarget(0x300000, VK_FORMAT_R8G8B8A8_UNORM,
               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // Setup with empty data must return false and log a warning, and leaves the state in which the
    // resolves below are made.
    std::string log = TestSupport::CaptureLog([&] { EXPECT_FALSE(Gpu::SetupSmaa(r(), smaa, Gpu::SmaaData{})); },
                                              Common::Log::Level::Warning);
    EXPECT_NE(log.find("SMAA unavailable: "), std::string::npos) << log;
    struct Case {
        const Gpu::Target* depth;
        const char* line; // empty: nothing logged
    } cases[] = {{nullptr, "Renderer: scene resolve into 0x300000 (64x64, format 37), depth not found"},
                 {&colour, ""}};
    for (const Case& c : cases) {
        Run([&](VkCommandBuffer cmd) {
            thread.cmd = cmd;
            // The capture sits inside the recording because SceneResolved takes the command buffer
            // from `thread`.
            log = TestSupport::CaptureLog([&] { Gpu::SceneResolved(r(), smaa, thread, 0, colour, c.depth); });
        });
        if (*c.line != 0) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("scene resolve"), std::string::npos) << log;
        }
        // Nothing was recorded: no barrier, no pending write.
        EXPECT_TRUE(thread.hazards.pendingWrites.Empty());
        EXPECT_FALSE(thread.hazards.barrierSeen);
    }
}

TEST_F(Smaa, OnlyRgba8TargetsOfTheCurrentSizeAreResolved) {
    SKIP_WITHOUT_DEVICE();
    if (!Ready()) {
        GTEST_SKIP() << "built without the SMAA data";
    }
    // The state carries over between cases, so their order matters: the images are first made in
    // the last case. Before that, a resolve at a new size notes 0x400040 as the request and
    // records nothing, while an unsupported format does not even ask for images.
    struct Case {
        const char* name;
        VkFormat format;
        u32 currentSize; // of the size-dependent images
        u32 requested;   // afterwards
        bool recorded;
    } cases[] = {
        {"B8G8R8A8", VK_FORMAT_B8G8R8A8_UNORM, 0, 0, false},
        {"float", VK_FORMAT_R16G16B16A16_SFLOAT, 0, 0, false},
        {"first at a new size", VK_FORMAT_R8G8B8A8_UNORM, 0, kSize << 16 | kSize, false},
        {"at the current size", VK_FORMAT_R8G8B8A8_SRGB, kSize << 16 | kSize, 0, true},
    };
    Gpu::Target& depth = MakeTarget(0x200000, VK_FORMAT_R32_SFLOAT, VK_IMAGE_USAGE_SAMPLED_BIT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::Target& colour = MakeTarget(0x100000, c.format,
                                         VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                             VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        if (c.currentSize != 0) {
            PrepareImages();
        }
        // PrepareImages sets this itself, so it is cleared afterwards; what is read below then
        // comes from SceneResolved alone.
        smaa.requestedSize = 0;
        // Clears `barrierSeen` from the case before, which would otherwise count for this one.
        thread.hazards.Reset();
        Run([&](VkCommandBuffer cmd) {
            thread.cmd = cmd;
            if (c.recorded) {
                // Just the case that is to record work uses these images on the device, so it
                // alone needs them in the general layout.
                for (const Gpu::Tex* t : {&colour.image, &depth.image}) {
                    ToGeneral(cmd, t->image);
                }
            }
            Gpu::SceneResolved(r(), smaa, thread, 1, colour, &depth);
        });
        EXPECT_EQ(smaa.requestedSize, c.requested);
        EXPECT_EQ(thread.hazards.barrierSeen, c.recorded);
    }
}

TEST(SceneDepth, TheFirstR32FloatTargetOfTheSizeAmongThePixelStagesUses) {
    Gpu::TextureState textures;
    auto add = [&](u64 address, VkFormat format, u32 width, u64 image) {
        Gpu::Target& t = textures.targets[Gpu::TargetKey{address, width, 64, static_cast<u32>(format), 1}];
        t.address = address;
        t.format = format;
        t.width = width;
        t.height = 64;
        // The handles are made-up numbers that serve as identities to match against `uses`; they
        // are not passed to Vulkan here.
        t.image.image = reinterpret_cast<VkImage>(image);
        return &t;
    };
    Gpu::Target colour;
    colour.width = colour.height = 64;
    Gpu::Target* wrongSize = add(0x1000, VK_FORMAT_R32_SFLOAT, 128, 0x10);
    Gpu::Target* wrongFormat = add(0x2000, VK_FORMAT_R16_SFLOAT, 64, 0x20);
    Gpu::Target* early = add(0x3000, VK_FORMAT_R32_SFLOAT, 64, 0x30);
    Gpu::Target* late = add(0x4000, VK_FORMAT_R32_SFLOAT, 64, 0x40);
    (void)wrongSize;
    (void)wrongFormat;
    // Lists image handles in order of use, and the search starts at `firstPixelUse`. From 0 it
    // finds 0x30 at once. From 1 it passes 0x10, which is 128 wide, and 0x20, which is a 16-bit
    // format, and reaches 0x40. A start of 4 or 99 lies past the end and must give null, not read
    // beyond the list.
    const std::vector<u64> uses = {0x30, 0x10, 0x20, 0x40};
    struct Case {
        u64 firstPixelUse;
        const Gpu::Target* found;
    } cases[] = {{0, early}, {1, late}, {3, late}, {4, nullptr}, {99, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstPixelUse);
        EXPECT_EQ(Gpu::FindSceneDepth(textures, uses, c.firstPixelUse, colour), c.found);
    }
}

} // namespace
