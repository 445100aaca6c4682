/*
 * Checks that render targets and guest textures come out as the right 8-bit RGBA pictures.
 * ConvertTarget is tested on plain byte vectors and needs no device. The Readback fixture works on
 * real images: Image creates one and keeps a copy for teardown, Fill moves it to the general
 * layout and writes it, and AddTarget enters it in the device's target map. That order matters,
 * because ReadTargets and ReadTextures read what the images already hold. The fixture's tests skip
 * themselves when the device gives a reason to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "device_fixture.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/readback.h"
#include "orbis/common/false_positives.h"

namespace {

using TexturesTest::TextureDevice;

// Keeps the host's byte order. The R16 case relies on a little-endian host, where 0x1234 becomes
// 0x34, 0x12.
template <typename T>
std::vector<u8> Bytes(std::initializer_list<T> values) {
    std::vector<u8> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// g++ 12 takes the inserts into a vector it cannot prove non-empty for writes past its end.
ZEPH_GCC_FALSE_POSITIVE("-Wstringop-overflow")
std::vector<u8> Rgb(std::initializer_list<u32> rgb) {
    std::vector<u8> out;
    for (u32 v : rgb) {
        // Alpha is 255 for each pixel, so the expected pictures are opaque: 0x1E140A gives 30, 20,
        // 10, 255.
        out.insert(out.end(), {static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v), 255});
    }
    return out;
}
ZEPH_GCC_FALSE_POSITIVE_END

TEST(ConvertTarget, DecodesEachFormatClassIntoRgb) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In the depth cases, 1.0 stays out of the range that is stretched: 0.625 lies halfway from
    // 0.5 to 0.75, and 127.5 rounds up to 0x80. When all texels are 1.0 there is no range left,
    // and the picture is plain white.
    struct Case {
        const char* name;
        VkFormat format;
        bool depth;
        // Set in one case: the bytes 10, 20, 30 are then blue, green, red, and come out as 30, 20,
        // 10.
        bool blueFirst;
        // Wide channels are scaled to 8 bits: 512 of 1023 is 127.6, so 0x80. Floats are held to
        // 0..1, so the half float 0xBC00, which is -1.0, gives 0 and 2.0 gives 255, while NaN
        // gives 0. R16 is not scaled: its low byte becomes red and its high byte green.
        std::vector<u8> texels;
        // Channels the format lacks are 0, and the source's alpha is dropped: the R16G16B16A16
        // unorm case has alpha 0 and still expects 255.
        std::vector<u8> rgba;
    } cases[] = {
        // The background at 1.0 is white; the geometry from 0.5 to 0.75 is stretched black to white.
        {"D32", VK_FORMAT_D32_SFLOAT, true, false, Bytes<float>({1.0f, 0.5f, 0.625f, 0.75f}),
         Rgb({0xFFFFFF, 0x000000, 0x808080, 0xFFFFFF})},
        {"D16", VK_FORMAT_D16_UNORM, true, false, Bytes<u16>({65535, 32768, 40960, 49152}),
         Rgb({0xFFFFFF, 0x000000, 0x808080, 0xFFFFFF})},
        {"depth all at 1.0", VK_FORMAT_D32_SFLOAT, true, false, Bytes<float>({1.0f, 1.0f}), Rgb({0xFFFFFF, 0xFFFFFF})},
        {"B8G8R8A8 blue first", VK_FORMAT_B8G8R8A8_UNORM, false, true, {10, 20, 30, 40}, Rgb({0x1E140A})},
        {"R8G8B8A8", VK_FORMAT_R8G8B8A8_UNORM, false, false, {10, 20, 30, 40}, Rgb({0x0A141E})},
        {"R8", VK_FORMAT_R8_UNORM, false, false, {200, 7}, Rgb({0xC80000, 0x070000})},
        {"R8G8", VK_FORMAT_R8G8_UNORM, false, false, {255, 128}, Rgb({0xFF8000})},
        {"R16 as its raw bytes", VK_FORMAT_R16_UNORM, false, false, Bytes<u16>({0x1234}), Rgb({0x341200})},
        {"half floats", VK_FORMAT_R16G16B16A16_SFLOAT, false, false, Bytes<u16>({0x3C00, 0x3800, 0xBC00, 0x3C00}),
         Rgb({0xFF8000})},
        {"floats with NaN", VK_FORMAT_R32G32_SFLOAT, false, false, Bytes<float>({nan, 2.0f}), Rgb({0x00FF00})},
        {"A2B10G10R10", VK_FORMAT_A2B10G10R10_UNORM_PACK32, false, false, Bytes<u32>({1023u | 0u << 10 | 512u << 20}),
         Rgb({0xFF0080})},
        // 1.0 in each of the three small floats (exponent 15, mantissa 0), then 0.5 in the green.
        {"B10G11R11", VK_FORMAT_B10G11R11_UFLOAT_PACK32, false, false,
         Bytes<u32>({15u << 6 | 14u << 17 | 15u << 27}), Rgb({0xFF80FF})},
        {"R16G16B16A16 unorm", VK_FORMAT_R16G16B16A16_UNORM, false, false, Bytes<u16>({65535, 0, 32768, 0}),
         Rgb({0xFF0080})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The texels form a single row, whose length follows from the bytes: the D16 case has 8
        // bytes at 2 per texel, so it is 4 x 1.
        const u32 count = static_cast<u32>(c.texels.size() / Gpu::DumpTexelBytes(c.format));
        EXPECT_EQ(Gpu::ConvertTarget(c.texels, count, 1, c.format, c.depth, c.blueFirst), c.rgba);
    }
    // Too few bytes for the extent: nothing rather than a read past the end.
    EXPECT_TRUE(Gpu::ConvertTarget(std::vector<u8>(12), 2, 2, VK_FORMAT_R8G8B8A8_UNORM, false, false).empty());
}

// Owns the images through `made`; targets and guest textures hold plain copies of the handles.
class Readback : public ::testing::Test {
protected:
    ~Readback() override {
        // Without a device the tests return before they make anything, so there is nothing to take
        // down.
        if (d.skip.empty()) {
            for (Gpu::Tex& t : made) {
                Gpu::DestroyTex(d.s(), t);
            }
            // The targets still hold the handles destroyed above, and one test adds a made-up
            // handle. The map is emptied here because d is destroyed right after this body.
            std::lock_guard lock(d.t().targetMapLock);
            d.t().targets.clear();
        }
    }
    // Transfer source lets the image be read back, and transfer destination lets Fill write it.
    Gpu::Tex Image(VkFormat format, u32 w, u32 h, VkSampleCountFlagBits samples, VkImageAspectFlags aspect) {
        Gpu::Tex t;
        Gpu::CreateImage(d.s(), t, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, format, w, h, 1, 1, samples,
                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                         aspect, 1, 0, true);
        EXPECT_NE(t.image, VK_NULL_HANDLE);
        // The copy in `made` is the one teardown destroys, so callers must not destroy theirs.
        made.push_back(t);
        return t;
    }
    // Moves the image to the general layout and fills it: with `bytes` when given, else cleared.
    void Fill(VkImage image, VkImageAspectFlags aspect, u32 w, u32 h, const std::vector<u8>* bytes,
              VkClearColorValue clear = {}) {
        Gpu::Buffer buffer;
        // `bytes` must hold w x h tightly packed texels, since the copy below gives no row length.
        if (bytes != nullptr) {
            d.s().buffers.CreateBuffer(buffer, bytes->size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "test", false);
            ASSERT_NE(buffer.mapped, nullptr);
            std::memcpy(buffer.mapped, bytes->data(), bytes->size());
        }
        ASSERT_TRUE(Gpu::RunOnce(d.s(), [&](VkCommandBuffer cmd) {
            // The old layout keeps its zero value, undefined, so earlier contents may be
            // discarded. That costs nothing, as the copy or clear that follows writes the whole
            // image.
            VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = {aspect, 0, 1, 0, 1};
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &b);
            if (bytes != nullptr) {
                VkBufferImageCopy copy{};
                copy.imageSubresource = {aspect, 0, 0, 1};
                copy.imageExtent = {w, h, 1};
                vkCmdCopyBufferToImage(cmd, buffer.buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
            } else {
                // Vulkan copies buffers into single-sample images only, so a multisampled one has
                // to be filled by a clear. This clear works on colour images, so a depth image
                // must come with bytes.
                vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_GENERAL, &clear, 1, &b.subresourceRange);
            }
            // Without this barrier, later commands that read the image might not see what was just
            // written.
            VkMemoryBarrier m{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            m.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
            m.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &m,
                                 0, nullptr, 0, nullptr);
        }));
        d.s().buffers.DestroyBuffer(buffer);
    }
    // The key repeats the address, extent, format and samples stored in the target, so both are
    // filled from the same arguments. The reference lets the caller set further fields, such as
    // blueFirst.
    Gpu::Target& AddTarget(u64 address, VkFormat format, u32 w, u32 h, u32 samples, bool depth, Gpu::Tex image) {
        Gpu::Target& t = d.t().targets[Gpu::TargetKey{address, w, h, static_cast<u32>(format), samples}];
        t.address = address;
        t.format = format;
        t.width = t.imageWidth = w;
        t.height = t.imageHeight = h;
        t.samples = samples;
        t.depth = depth ? 1 : 0;
        t.image = image;
        return t;
    }

    TextureDevice d;
    std::deque<Gpu::Tex> made;
};

// A macro because GTEST_SKIP returns from the function it stands in: in a helper it would leave
// the helper and let the test run on.
#define SKIP_WITHOUT_DEVICE()      \
    if (!d.skip.empty()) {         \
        GTEST_SKIP() << d.skip;    \
    }

TEST_F(Readback, TargetsAreReadWithDepthStretchedAndMultisampledColourResolved) {
    SKIP_WITHOUT_DEVICE();
    // A 4 x 2 depth target: background 1.0, geometry from 0.5 to 0.75.
    const Gpu::Tex depth = Image(VK_FORMAT_D32_SFLOAT, 4, 2, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    const std::vector<u8> depths = Bytes<float>({1.0f, 0.5f, 0.625f, 0.75f, 1.0f, 1.0f, 0.5f, 1.0f});
    Fill(depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, 4, 2, &depths);
    AddTarget(0x10000, VK_FORMAT_D32_SFLOAT, 4, 2, 1, true, depth);
    const Gpu::Tex bgra = Image(VK_FORMAT_B8G8R8A8_UNORM, 2, 1, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    const std::vector<u8> texels = {10, 20, 30, 0, 1, 2, 3, 0};
    Fill(bgra.image, VK_IMAGE_ASPECT_COLOR_BIT, 2, 1, &texels);
    AddTarget(0x20000, VK_FORMAT_B8G8R8A8_UNORM, 2, 1, 1, false, bgra).blueFirst = 1;
    const Gpu::Tex ms = Image(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, VK_SAMPLE_COUNT_4_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    // All samples get the same colour, so the resolved texels are FF00FF however the samples are
    // weighted.
    Fill(ms.image, VK_IMAGE_ASPECT_COLOR_BIT, 4, 4, nullptr, {{1.0f, 0.0f, 1.0f, 1.0f}});
    AddTarget(0x30000, VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 4, false, ms);
    // Multisampled depth is left out; its image is never touched.
    Gpu::Tex fake;
    // The handle is not in `made`, so teardown does not try to destroy it.
    fake.image = reinterpret_cast<VkImage>(0xDEAD0);
    AddTarget(0x40000, VK_FORMAT_D32_SFLOAT, 4, 4, 4, true, fake);

    const std::vector<Gpu::DumpImage> images = Gpu::ReadTargets(d.s());
    // The pictures are expected by rising address, which is also the order in which the targets
    // were added. A wrong count ends the test, since the indices below could run past the end.
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].address, 0x10000u);
    EXPECT_TRUE(images[0].depth);
    EXPECT_EQ(images[0].rgba, Rgb({0xFFFFFF, 0x000000, 0x808080, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0x000000, 0xFFFFFF}));
    EXPECT_EQ(images[1].address, 0x20000u);
    EXPECT_EQ(images[1].rgba, Rgb({0x1E140A, 0x030201}));
    EXPECT_EQ(images[2].address, 0x30000u);
    EXPECT_EQ(images[2].width, 4u);
    EXPECT_EQ(images[2].rgba, Rgb(std::initializer_list<u32>(
                                  {0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF,
                                   0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF, 0xFF00FF})));
}

TEST_F(Readback, TexturesAreBlittedIntoPicturesOfAtMost2048ASide) {
    SKIP_WITHOUT_DEVICE();
    Gpu::GuestTextures textures;
    const Gpu::Tex wide = Image(VK_FORMAT_R8G8B8A8_UNORM, 4096, 1024, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    Fill(wide.image, VK_IMAGE_ASPECT_COLOR_BIT, 4096, 1024, nullptr, {{0.0f, 1.0f, 0.0f, 1.0f}});
    // The entries share one image and differ in how they are dumped. The limit applies to each
    // side by itself: 4096 x 1024 becomes 2048 x 1024, not 2048 x 512. A volume is listed at its
    // full size without bytes, and a hash outside the dumped set is not listed.
    struct Case {
        u64 hash;
        bool dumped;
        bool volume;
        u32 width, height;       // of the picture; 0: not listed
        bool picture;            // bytes read
    } cases[] = {{1, true, false, 2048, 1024, true}, {2, true, true, 4096, 1024, false}, {3, false, false, 0, 0, false}};
    std::unordered_set<u64> dumped;
    for (const Case& c : cases) {
        Gpu::GuestTex& t = textures.guestTextures[c.hash];
        // Gives 0x100000, 0x200000 and 0x300000, by which the entries are found again without
        // relying on the order of the result.
        t.address = c.hash << 20;
        t.width = 4096;
        t.height = 1024;
        t.format = VK_FORMAT_R8G8B8A8_UNORM;
        t.tex = wide;
        t.volume = c.volume;
        if (c.dumped) {
            dumped.insert(c.hash);
        }
    }
    const std::vector<Gpu::DumpImage> images = Gpu::ReadTextures(d.s(), textures, dumped);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hash);
        auto it = std::find_if(images.begin(), images.end(),
                               [&](const Gpu::DumpImage& i) { return i.address == c.hash << 20; });
        ASSERT_EQ(it != images.end(), c.width != 0);
        if (it == images.end()) {
            continue;
        }
        EXPECT_EQ(it->width, c.width);
        EXPECT_EQ(it->height, c.height);
        // The first case needs 2048 x 1024 x 4 = 8388608 bytes and the volume 0. This is an assert
        // because the pixels below are taken from both ends of the vector.
        ASSERT_EQ(it->rgba.size(), c.picture ? u64{c.width} * c.height * 4 : 0);
        if (c.picture) {
            EXPECT_EQ(std::vector<u8>(it->rgba.begin(), it->rgba.begin() + 4), (std::vector<u8>{0, 255, 0, 255}));
            // The last pixel shows that the picture is filled to its far corner and not just at
            // the start.
            EXPECT_EQ(std::vector<u8>(it->rgba.end() - 4, it->rgba.end()), (std::vector<u8>{0, 255, 0, 255}));
        }
    }
}

} // namespace
