/*
 * Checks that textures described by T# words arrive in Vulkan images with the right bytes, or stay
 * marked for another try when they cannot. In the main path Describe turns words into a GuestTex,
 * WriteGuest tiles known bytes into the mirror, UploadList records and runs Gpu::Upload, and
 * ImageMismatch copies the image back and compares it. The tiled placement comes from
 * TilingReference on the CPU, so the upload is compared with a separate calculation. The fixture's
 * `upload` services are shared by these steps, and tests change them before uploading to force a
 * path or a failure. The outcome is then read from `fresh`, `reload`, the barrier count and the
 * reported issues.
 */
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/tiling_device.h"
#include "gpu/vulkan/textures/tiling_reference.h"
#include "gpu/vulkan/textures/tsharp_words.h"
#include "gpu/vulkan/textures/upload.h"

namespace {

using TestSupport::TSharpFields;
using TestSupport::TSharpWords;

// The texel bytes of a texture's linear source, made up from their coordinates.
u8 SourceByte(u32 level, u64 z, u64 y, u64 x, u64 byte) {
    // Each coordinate has its own large odd multiplier, so swapped axes or a wrong level give
    // different bytes almost everywhere. With only 256 values a single byte can still match by
    // chance. The very first element of level 0 begins with 0x00, then 0xDE for byte 1: 0x2C1B3C6D
    // ^ 0x2C1B3 ends in 0xDE.
    u64 h = (level * 0x9E3779B1ull) ^ (z * 0x85EBCA77ull) ^ (y * 0xC2B2AE3Dull) ^ (x * 0x27D4EB2Full) ^ byte;
    h ^= h >> 15;
    h *= 0x2C1B3C6Dull;
    h ^= h >> 12;
    return static_cast<u8>(h);
}

// Fixture that adds the texture and upload services to the device set up by TilingDevice. The
// device, harness, pipelines, command buffer, Run and HostBuffer are inherited. GoogleTest builds
// a new fixture for each test, so changes to `upload` or `pipelines` do not reach the next one.
class Uploads : public TestSupport::TilingDevice {
protected:
    void SetUp() override {
        TilingDevice::SetUp();
        // A skip or an early exit in the base SetUp returns only from that function, so it has to
        // be checked again here before the harness is used.
        if (harness == nullptr || IsSkipped()) {
            return;
        }
        Gpu::Renderer::Impl& state = harness->renderer().State();
        images = std::make_unique<Gpu::RendererTextureImages>(state);
        textureServices.physicalDevice = context->physicalDevice;
        textureServices.reports = &harness->reports();
        // The start and end addresses of the mirror, not a start and a size.
        textureServices.mirror = {state.mirror.mirrorBase, state.mirror.mirrorBase + state.mirror.mirrorSize};
        textureServices.images = images.get();
        infoBuffer = &HostBuffer(1 << 20, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        infoSpace = std::make_unique<Gpu::BufferTilingInfoSpace>(*infoBuffer);
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(context->physicalDevice, &props);
        upload.device = device;
        upload.physicalDevice = context->physicalDevice;
        upload.reports = &harness->reports();
        upload.mirror = &state.mirror;
        upload.buffers = &state.buffers;
        upload.temp = &state.temp;
        upload.memory = &state.memory;
        upload.frame = &state.frame;
        upload.images = images.get();
        upload.pipelines = pipelines.get();
        upload.pushDescriptors = push;
        upload.tilingInfos = infoSpace.get();
        // Counts its calls, which lets tests tell whether an upload recorded anything. The barrier
        // itself covers every stage and ignores the flag it is given, so the image comparisons do
        // not depend on a narrower choice of stages.
        upload.barrier = [this](VkCommandBuffer c, bool) {
            ++barriers;
            VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            vkCmdPipelineBarrier(c, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0,
                                 nullptr, 0, nullptr);
        };
        // The frame's queue, passed by address. Tests of the frame's upload hand this same vector
        // to Gpu::Upload, while inline uploads use a list of their own.
        upload.pendingUploads = &pending;
        upload.stageLinearTextures = true; // the software driver's largest buffer is below 32 GiB
        // Both values are powers of two, so the larger is a multiple of the other: a device limit
        // of 64 still gives 256.
        upload.uploadAlignment = std::max<u64>(256, props.limits.minStorageBufferOffsetAlignment);
        upload.maxStorageRange = props.limits.maxStorageBufferRange;
    }

    // Vulkan objects must not be destroyed while submitted work may use them, so the device is
    // idled first. The textures are released before the base TearDown because that step still
    // needs `images` and a live device.
    void TearDown() override {
        if (harness != nullptr) {
            vkDeviceWaitIdle(device);
            // Entries whose Describe failed are visited too, since the map entry is made before
            // Describe runs.
            for (auto& [hash, t] : textures.guestTextures) {
                Gpu::ReleaseGuestTex(textures, *images, t);
            }
            textures.guestTextures.clear();
            textures.imageShares.clear();
        }
        TilingDevice::TearDown();
    }

    // The entry is keyed by the hash of the words, so two descriptors that differ only in number
    // format get two entries, while equal fields lead back to the same one. Tests hold the
    // returned reference across later calls, so the map must not move its entries. A failed
    // Describe marks the test as failed but still returns the entry.
    Gpu::GuestTex& Describe(const TSharpFields& f) {
        const auto words = TSharpWords(f);
        Gpu::GuestTex& t = textures.guestTextures[Gpu::TSharpHash(words.data())];
        EXPECT_TRUE(Gpu::Describe(textures, textureServices, t, words.data())) << harness->reports().issues.size();
        return t;
    }

    // Elements (texels, or 4x4 blocks) of a level's extent.
    static Gpu::Extent2 LevelElements(const Gpu::GuestTex& t, u32 l) {
        // Levels never shrink below one texel, and blocks round up. A 64x64 block-compressed
        // texture has 4x4 blocks at level 2 (16x16 texels) and one block at level 5 (2x2 texels).
        u32 w = std::max(t.width >> l, 1u), h = std::max(t.height >> l, 1u);
        if (t.blockCompressed) {
            w = (w + 3) / 4;
            h = (h + 3) / 4;
        }
        return {w, h};
    }

    // The guest bytes of the texture: the source texels placed where the tiling puts them, the
    // padding left as 0x5A. Written into the mirror.
    void WriteGuest(const Gpu::GuestTex& t) {
        // The filler is not zero, so an upload that takes padding for texels shows up as a
        // mismatch instead of blending in with cleared memory.
        std::vector<u8> guest(t.size, 0x5A);
        const u64 bpp = t.bitsPerElement / 8;
        for (u32 l = 0; l < t.levelCount; ++l) {
            const Gpu::Extent2 e = LevelElements(t, l);
            // The level's pitch and height include padding and are counted in texels, while the
            // reference addressing works in elements. For block-compressed data a pitch of 64
            // therefore becomes 16. The loops below run over the visible extent only.
            const u64 pitch = t.blockCompressed ? t.mips[l].pitch / 4 : t.mips[l].pitch;
            const u64 height = t.blockCompressed ? t.mips[l].height / 4 : t.mips[l].height;
            // Walks layers, not depth, so this suits flat and array textures. The random test,
            // which also draws volumes, fills guest memory directly instead. Padding slices beyond
            // the layers keep the filler.
            for (u64 z = 0; z < t.layers; ++z) {
                for (u64 y = 0; y < e.height; ++y) {
                    for (u64 x = 0; x < e.width; ++x) {
                        const u64 at =
                            t.mips[l].offset + TilingReference::Address(t.tileIndex, t.bitsPerElement, x, y, z, pitch, height);
                        for (u64 b = 0; b < bpp; ++b) {
                            guest[at + b] = SourceByte(l, z, y, x, b);
                        }
                    }
                }
            }
        }
        // The bytes have to be in the mirror before an upload reads them, so the staged copies are
        // sent here and not left to the caller.
        Gpu::Renderer::WriteRange range{t.address, guest.data(), guest.size(), 0, 0, nullptr};
        harness->renderer().Write({&range, 1});
        harness->SendStagedCopies();
    }

    // The first element of the image that differs from `expected` (by level, slice or layer, row,
    // column and byte; the source texels by default), or an empty text.
    using Expected = std::function<u8(u32 level, u64 z, u64 y, u64 x, u64 byte)>;
    // Reads the image one level at a time and stops at the first difference. The image must
    // already be in the general layout, so call this only for a texture whose upload went through.
    // Tests compare the result with an empty string, which makes a failure print the position.
    std::string ImageMismatch(const Gpu::GuestTex& t, const Expected& expected = SourceByte) {
        const u64 bpp = t.bitsPerElement / 8;
        for (u32 l = 0; l < t.levelCount; ++l) {
            const Gpu::Extent2 e = LevelElements(t, l);
            // A volume's depth halves with each level, so 5 slices become 2 and then 1. An array
            // keeps its layer count at every level.
            const u32 slices = t.volume ? std::max(t.depth >> l, 1u) : t.layers;
            const u64 bytes = static_cast<u64>(e.width) * e.height * slices * bpp;
            Gpu::Buffer& readback = HostBuffer(bytes);
            std::memset(readback.mapped, 0, bytes);
            Run([&](VkCommandBuffer c) {
                VkBufferImageCopy r{};
                // Vulkan wants a volume's slices in the extent's depth and an array's in the layer
                // count, with the other set to 1. Row length and image height stay zero, meaning
                // tightly packed, so both kinds lie in the buffer slice after slice and one index
                // formula serves them. The extent is in texels even for block-compressed formats.
                r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, t.volume ? 1 : t.layers};
                r.imageExtent = {std::max(t.width >> l, 1u), std::max(t.height >> l, 1u), t.volume ? slices : 1};
                vkCmdCopyImageToBuffer(c, t.tex.image, VK_IMAGE_LAYOUT_GENERAL, readback.buffer, 1, &r);
            });
            const u8* p = static_cast<const u8*>(readback.mapped);
            for (u64 z = 0; z < slices; ++z) {
                for (u64 y = 0; y < e.height; ++y) {
                    for (u64 x = 0; x < e.width; ++x) {
                        for (u64 b = 0; b < bpp; ++b) {
                            // With 4-byte elements in a 128x64 level, z 0, y 1, x 2 gives element
                            // 130 and byte 520.
                            if (p[((z * e.height + y) * e.width + x) * bpp + b] != expected(l, z, y, x, b)) {
                                return fmt::format("level {} element {},{},{}", l, x, y, z);
                            }
                        }
                    }
                }
            }
            harness->buffers().DestroyBuffer(readback);
        }
        return {};
    }

    // Gpu::Upload takes the textures out of the list it is given, so a caller that needs the list
    // afterwards must copy it first. Without `persistent` the upload has to find its own staging
    // memory; with it, 32 MiB is the preferred size.
    void UploadList(std::vector<Gpu::GuestTex*>& list, Gpu::Buffer* persistent = nullptr) {
        Run([&](VkCommandBuffer c) { Gpu::Upload(upload, c, list, persistent, 32 << 20, false); });
    }

    // Both service structs keep a raw pointer to this object, and TearDown needs it to release the
    // textures.
    std::unique_ptr<Gpu::RendererTextureImages> images;
    Gpu::GuestTextures textures;
    Gpu::TextureServices textureServices;
    Gpu::Buffer* infoBuffer = nullptr;
    std::unique_ptr<Gpu::BufferTilingInfoSpace> infoSpace;
    Gpu::UploadServices upload;
    std::vector<Gpu::GuestTex*> pending;
    // Barrier calls since the test began, or since the test last set it to zero.
    int barriers = 0;
};

// A T# stores the address without its low 8 bits, so test addresses must be multiples of 256. This
// one is 0x201000000, which gives 0x2010000 in word 0.
constexpr u64 kAt = 0x200000000 + (16 << 20);

TEST_F(Uploads, ImagesReadBackEqualToTheirSource) {
    // `forceStaged` takes away the pipeline that detiles into the image, leaving the route through
    // a buffer. `stageLinear` chooses whether linear textures go through staging or are copied
    // straight from the mirror.
    struct Case {
        const char* name;
        TSharpFields f;
        bool forceStaged;
        bool stageLinear;
        bool direct; // detiled straight into the image
    } cases[] = {
        {"rgba8 tile 14 direct", {.width = 128, .height = 64, .pitch = 128, .lastLevel = 2, .tileIndex = 14}, false,
         true, true},
        {"rgba8 tile 14 staged", {.width = 128, .height = 64, .pitch = 128, .lastLevel = 2, .tileIndex = 14}, true,
         true, false},
        {"bc1 tile 13", {.dataFormat = 35, .width = 64, .height = 64, .pitch = 64, .lastLevel = 2, .tileIndex = 13},
         false, true, false},
        {"rgba8 tile 10 two layers",
         {.width = 256, .height = 128, .pitch = 256, .depth = 2, .tileIndex = 10, .type = 13}, false, true, true},
        {"rgba8 linear staged", {.width = 100, .height = 10, .pitch = 100, .lastLevel = 1, .tileIndex = 8}, false,
         true, false},
        {"rgba8 linear from the mirror", {.width = 100, .height = 10, .pitch = 100, .lastLevel = 1, .tileIndex = 31},
         false, false, false},
    };
    // Each case gets its own 4 MiB. The first two cases have the same fields otherwise, so at one
    // address they would hash to the same entry, and the second would reuse a texture that is
    // already uploaded.
    u64 address = kAt;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.f.address = address;
        address += 4 << 20;
        // Drops the pipelines of the previous case, including a null one put there to force
        // staging. Otherwise that null entry would still apply to later cases with the same tile
        // index and element size.
        pipelines->Destroy();
        if (c.forceStaged) {
            pipelines->Put(c.f.tileIndex, 32, Gpu::TilingDirection::DetileToImage, VK_NULL_HANDLE);
        }
        upload.stageLinearTextures = c.stageLinear;
        Gpu::GuestTex& t = Describe(c.f);
        ASSERT_NE(t.tex.image, VK_NULL_HANDLE);
        WriteGuest(t);
        std::vector<Gpu::GuestTex*> list{&t};
        UploadList(list);
        EXPECT_TRUE(list.empty());
        EXPECT_FALSE(t.fresh);
        EXPECT_FALSE(t.reload);
        // Both routes should give the same image, so the pixels cannot tell which one ran. The
        // storage view, expected only for a direct detile, can.
        EXPECT_EQ(t.tilingViews[0] != VK_NULL_HANDLE, c.direct);
        EXPECT_EQ(ImageMismatch(t), "");
    }
    EXPECT_EQ(harness->reports().issues, std::vector<std::string>{});
}

// A single-level array padded to more slices than it has layers stages only its layers; the
// bytes after them in the staging buffer stay as they were.
TEST_F(Uploads, PaddedSlicesAreNeitherStagedNorWritten) {
    // Without a pipeline that writes into the image, the texture has to pass through the staging
    // buffer that this test inspects.
    pipelines->Put(13, 32, Gpu::TilingDirection::DetileToImage, VK_NULL_HANDLE);
    Gpu::GuestTex& t =
        Describe({.address = kAt, .width = 16, .height = 16, .pitch = 16, .depth = 3, .tileIndex = 13, .type = 13,
                  .pow2Pad = true});
    // Padding to a power of two turns the 3 layers into 4 slices, which leaves one slice with no
    // layer behind it.
    ASSERT_EQ(t.layers, 3u);
    ASSERT_EQ(t.slices, 4u);
    WriteGuest(t);
    // Twice the texture's size and filled with a marker, so writes into the fourth slice or past
    // the end of the texture can be seen.
    Gpu::Buffer& persistent = HostBuffer(2 * t.size);
    std::memset(persistent.mapped, 0xEE, 2 * t.size);
    std::vector<Gpu::GuestTex*> list{&t};
    UploadList(list, &persistent);
    // The level's size covers the four padded slices, so one slice is a quarter of it and the
    // staged layers end at three quarters.
    const u64 staged = 3 * (t.mips[0].size / 4);
    const u8* p = static_cast<const u8*>(persistent.mapped);
    EXPECT_TRUE(std::all_of(p + staged, p + 2 * t.size, [](u8 v) { return v == 0xEE; }));
    EXPECT_EQ(ImageMismatch(t), "");
}

TEST_F(Uploads, TiledTextureWithoutPipelineStaysForReload) {
    // Both directions are made null. With only the first missing, the texture would still upload
    // through a buffer. The guest bytes are not written because nothing should read them.
    pipelines->Put(14, 32, Gpu::TilingDirection::DetileToImage, VK_NULL_HANDLE);
    pipelines->Put(14, 32, Gpu::TilingDirection::DetileToBuffer, VK_NULL_HANDLE);
    Gpu::GuestTex& t = Describe({.address = kAt, .width = 128, .height = 64, .pitch = 128, .tileIndex = 14});
    std::vector<Gpu::GuestTex*> list{&t};
    UploadList(list);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(t.reload);
    EXPECT_TRUE(t.fresh); // nothing reached the image, not even its first transition
    EXPECT_EQ(barriers, 0);
    EXPECT_EQ(harness->reports().issues,
              std::vector<std::string>{"tiled texture without a tiling pipeline (tile 14 bits 32)"});
    ASSERT_NE(t.share, nullptr);
    EXPECT_EQ(t.share->checkFrame, Gpu::kNeverFrame);
}

// Two formats over the same bytes: the image is moved to its layout once, by its first upload.
TEST_F(Uploads, SharedImageIsMovedToItsLayoutOnce) {
    const TSharpFields f{.address = kAt, .width = 64, .height = 64, .pitch = 64, .tileIndex = 13};
    Gpu::GuestTex& unorm = Describe(f);
    Gpu::GuestTex& srgb = Describe({.address = kAt, .numberFormat = 9, .width = 64, .height = 64, .pitch = 64,
                                    .tileIndex = 13});
    // The number format takes no part in choosing the image, so both entries point to one image
    // while each keeps its own `fresh` flag.
    ASSERT_EQ(unorm.tex.image, srgb.tex.image);
    EXPECT_TRUE(srgb.fresh);
    WriteGuest(unorm);
    std::vector<Gpu::GuestTex*> list{&unorm};
    UploadList(list);
    // The share records that the image has its layout. A second move from the undefined layout
    // would let the driver discard what the image holds, even though another texture is using it.
    EXPECT_FALSE(unorm.share->imageFresh);
    // Described after the first upload, so it starts out not fresh, unlike `srgb`, which was
    // described before it.
    Gpu::GuestTex& sint = Describe({.address = kAt, .numberFormat = 5, .width = 64, .height = 64, .pitch = 64,
                                    .tileIndex = 13});
    EXPECT_FALSE(sint.fresh);
    list = {&srgb};
    UploadList(list);
    EXPECT_FALSE(srgb.fresh);
    EXPECT_EQ(ImageMismatch(srgb), "");
}

TEST_F(Uploads, TiledTextureLeftOutWhenTheDrawTablesAreFull) {
    // 200 bytes cannot hold even one texture's tiling info, as the report checked below shows. The
    // linear texture needs no such info and comes second in the list, which shows that the upload
    // carries on after leaving one out.
    Gpu::Buffer& small = HostBuffer(200, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    Gpu::BufferTilingInfoSpace full(small);
    upload.tilingInfos = &full;
    Gpu::GuestTex& tiled = Describe({.address = kAt, .width = 64, .height = 64, .pitch = 64, .tileIndex = 13});
    Gpu::GuestTex& linear =
        Describe({.address = kAt + (1 << 20), .width = 64, .height = 64, .pitch = 64, .tileIndex = 8});
    WriteGuest(linear);
    std::vector<Gpu::GuestTex*> list{&tiled, &linear};
    UploadList(list);
    EXPECT_TRUE(tiled.reload);
    EXPECT_TRUE(tiled.fresh);
    EXPECT_FALSE(linear.reload);
    EXPECT_EQ(ImageMismatch(linear), "");
    EXPECT_EQ(harness->reports().issues, std::vector<std::string>{"draw tables full (tiling info)"});
}

// Without a staging buffer only the textures that need one wait; copies straight from the mirror
// and detiles straight into images are still recorded.
TEST_F(Uploads, NoStagingBufferLeavesOnlyTheStagedTexturesOut) {
    // Linear textures now copy straight from the mirror, so the block-compressed one is the only
    // texture here that needs staging.
    upload.stageLinearTextures = false;
    Gpu::GuestTex& direct = Describe({.address = kAt, .width = 64, .height = 64, .pitch = 64, .tileIndex = 14});
    Gpu::GuestTex& staged = Describe(
        {.address = kAt + (1 << 20), .dataFormat = 35, .width = 64, .height = 64, .pitch = 64, .tileIndex = 13});
    Gpu::GuestTex& linear =
        Describe({.address = kAt + (2 << 20), .width = 64, .height = 64, .pitch = 64, .tileIndex = 31});
    for (Gpu::GuestTex* t : {&direct, &staged, &linear}) {
        WriteGuest(*t);
    }
    // Pipelines and views first, so that only the staging allocation meets the failure.
    pipelines->Get(14, 32, Gpu::TilingDirection::DetileToImage);
    // Asked for with 64 bits because an element of this format is a whole 8-byte block, not a
    // texel.
    pipelines->Get(13, 64, Gpu::TilingDirection::DetileToBuffer);
    Gpu::DeviceMemory& memory = harness->memory();
    const auto allocate = memory.calls.allocate;
    // Each device memory allocation made through these calls fails from here on. The descriptions
    // and guest writes come earlier so that they do not meet the failure, and the real function is
    // put back before ImageMismatch, which needs new host buffers.
    memory.calls.allocate = [](VkDevice, const VkMemoryAllocateInfo&, VkDeviceMemory*) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    };
    std::vector<Gpu::GuestTex*> list{&direct, &staged, &linear};
    UploadList(list);
    memory.calls.allocate = allocate;
    EXPECT_FALSE(direct.reload);
    EXPECT_TRUE(staged.reload);
    EXPECT_FALSE(linear.reload);
    EXPECT_EQ(ImageMismatch(direct), "");
    EXPECT_EQ(ImageMismatch(linear), "");
    const auto& issues = harness->reports().issues;
    // Searches for the message instead of comparing the whole list, so further reports from the
    // same failure are allowed.
    EXPECT_NE(std::find(issues.begin(), issues.end(), "texture upload buffer allocation failed"), issues.end());
}

// An inline upload leaves the first transition of a texture the frame's upload will make.
TEST_F(Uploads, InlineUploadLeavesTheTransitionToTheFrameQueue) {
    upload.stageLinearTextures = false;
    Gpu::GuestTex& t = Describe({.address = kAt, .width = 64, .height = 64, .pitch = 64, .tileIndex = 8});
    WriteGuest(t);
    pending.push_back(&t);
    std::vector<Gpu::GuestTex*> inlineList{&t};
    // Recorded only: the frame's upload runs before it in the real order.
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // The commands are recorded and then thrown away, so only the bookkeeping of the inline upload
    // takes effect. If it cleared `fresh`, the frame's upload, which runs first in the real order,
    // would skip the transition and copy into an image without its layout.
    vkBeginCommandBuffer(cmd, &begin);
    Gpu::Upload(upload, cmd, inlineList, nullptr, 0, false);
    vkEndCommandBuffer(cmd);
    vkResetCommandBuffer(cmd, 0);
    EXPECT_TRUE(t.fresh);
    Run([&](VkCommandBuffer c) { Gpu::Upload(upload, c, pending, nullptr, 0, false); });
    EXPECT_FALSE(t.fresh);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(ImageMismatch(t), "");
}

// Random descriptors the layout accepts, of every type, tile index and shape, uploaded in batches:
// the device keeps going, and each texture either reaches its image or waits with `reload`.
TEST_F(Uploads, RandomTexturesUploadOrWait) {
    // Textures start within the first 48 MiB. The 16 MiB of random bytes after that give those
    // near the end room to reach past it.
    constexpr u64 kSpan = 48 << 20;
    std::vector<u8> guest(kSpan + (16 << 20));
    std::mt19937 fill(11);
    for (u8& b : guest) {
        b = static_cast<u8>(fill());
    }
    Gpu::Renderer::WriteRange range{kAt, guest.data(), guest.size(), 0, 0, nullptr};
    harness->renderer().Write({&range, 1});
    harness->SendStagedCopies();
    // Fixed seeds and plain remainders, without the library's distributions, give the same
    // textures on every platform, so a failure can be repeated.
    std::mt19937_64 rng(23);
    constexpr u32 kFormats[][2] = {{1, 0}, {2, 7}, {3, 0}, {4, 7}, {5, 0}, {10, 0}, {10, 9}, {11, 7}, {12, 7},
                                   {13, 7}, {14, 7}, {35, 0}, {36, 0}, {37, 9}, {38, 1}, {39, 0}, {41, 0}, {16, 0}};
    constexpr u32 kTiles[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 13, 14, 19, 20, 31};
    u32 uploaded = 0;
    for (int batch = 0; batch < 12; ++batch) {
        std::vector<Gpu::GuestTex*> list;
        for (int i = 0; i < 12; ++i) {
            const u32* format = kFormats[rng() % std::size(kFormats)];
            TSharpFields f;
            // Picks one of 196608 steps of 256 bytes, since the T# drops the low 8 bits. A draw of
            // 3 gives kAt + 0x300.
            f.address = kAt + (rng() % (kSpan >> 8) << 8);
            f.dataFormat = format[0];
            f.numberFormat = format[1];
            f.width = 1 + static_cast<u32>(rng() % 160);
            f.height = 1 + static_cast<u32>(rng() % 160);
            f.pitch = f.width + static_cast<u32>(rng() % 3 == 0 ? rng() % 40 : 0);
            f.depth = 1 + static_cast<u32>(rng() % 6);
            // Can ask for more levels than the size allows: 160 texels reach 1 at level 7, but
            // values up to 9 are drawn.
            f.lastLevel = static_cast<u32>(rng() % 10);
            f.tileIndex = kTiles[rng() % std::size(kTiles)];
            f.type = 8 + static_cast<u32>(rng() % 6);
            f.pow2Pad = rng() % 4 == 0;
            const auto words = TSharpWords(f);
            // A descriptor drawn twice is queued only the first time. One that Describe rejects
            // stays in the map but is not uploaded.
            auto [it, added] = textures.guestTextures.try_emplace(Gpu::TSharpHash(words.data()));
            if (added && Gpu::Describe(textures, textureServices, it->second, words.data())) {
                list.push_back(&it->second);
            }
        }
        // The upload empties `list`, so the textures to check are kept here.
        const std::vector<Gpu::GuestTex*> sent = list;
        // Starts each batch with an unused tiling info table, so the table does not fill up over
        // the run.
        infoSpace->Reset();
        UploadList(list);
        ASSERT_TRUE(list.empty());
        for (const Gpu::GuestTex* t : sent) {
            if (t->reload) {
                continue;
            }
            EXPECT_FALSE(t->fresh);
            ++uploaded;
            const u64 base = t->address - kAt;
            if (base + t->size > guest.size()) {
                continue; // reaches past the bytes written
            }
            // The image holds the guest bytes where the reference addressing puts them.
            u64 element = ~0ull;
            // Kept outside the lambda and captured by reference so that the last address survives
            // between calls, including those made through the std::function copy.
            u64 at = 0;
            const auto expected = [&](u32 l, u64 z, u64 y, u64 x, u64 b) {
                // One address per element, for all of its bytes.
                const u64 key = static_cast<u64>(l) << 58 | z << 40 | y << 20 | x;
                // The key leaves out the byte index, so a 16-byte element costs one address
                // calculation instead of 16. Coordinates have 20 bits each for x and y, 18 for the
                // slice and 6 for the level. The starting value of all ones would need level 63,
                // so it matches no real element.
                if (key != element) {
                    element = key;
                    const u64 pitch = t->blockCompressed ? t->mips[l].pitch / 4 : t->mips[l].pitch;
                    const u64 height = t->blockCompressed ? t->mips[l].height / 4 : t->mips[l].height;
                    at = base + t->mips[l].offset +
                         TilingReference::Address(t->tileIndex, t->bitsPerElement, x, y, z, pitch, height);
                }
                return guest[at + b];
            };
            EXPECT_EQ(ImageMismatch(*t, expected), "")
                << "tile " << t->tileIndex << " bits " << t->bitsPerElement << " " << t->width << "x" << t->height
                << "x" << t->depth << " layers " << t->layers << " slices " << t->slices << " levels " << t->levelCount;
        }
    }
    // Guards against passing with nearly everything waiting. Of at most 144 textures more than 30
    // must upload; those reaching past the written bytes count here although their pixels are not
    // compared.
    EXPECT_GT(uploaded, 30u);
}

// The 77 is a marker: neither an empty frame queue nor another empty list may reset the byte count
// or record a barrier.
TEST_F(Uploads, EmptyListRecordsNothing) {
    std::vector<Gpu::GuestTex*> none;
    upload.uploadBytes = 77;
    std::vector<Gpu::GuestTex*>& frameQueue = pending;
    UploadList(frameQueue);
    UploadList(none);
    EXPECT_EQ(barriers, 0);
    EXPECT_EQ(upload.uploadBytes, 77u);
}

TEST_F(Uploads, FrameQueueCountsItsStagedBytes) {
    upload.stageLinearTextures = true;
    Gpu::GuestTex& t = Describe({.address = kAt, .width = 64, .height = 64, .pitch = 64, .tileIndex = 8});
    WriteGuest(t);
    pending.push_back(&t);
    // Starts without memory. The upload allocates it at the preferred 32 MiB, far more than this
    // texture needs, and the test must destroy it afterwards.
    Gpu::Buffer scratch;
    UploadList(pending, &scratch);
    EXPECT_EQ(upload.uploadBytes, t.size);
    EXPECT_GE(scratch.size, 32u << 20); // the persistent buffer takes its preferred size
    EXPECT_EQ(barriers, 1);
    EXPECT_EQ(ImageMismatch(t), "");
    harness->buffers().DestroyBuffer(scratch);
}

// The store callback is a stub that writes no pixels, so this checks only which level is chosen,
// how a failure travels back and what is reported.
TEST_F(Uploads, MaterializeReportsAFailedStore) {
    Gpu::GuestTex& t = Describe({.address = kAt, .width = 64, .height = 64, .pitch = 64, .lastLevel = 2, .tileIndex = 13});
    struct Case {
        u32 level;      // where the write begins
        bool storeOk;
        bool result;
        int stores;
    } cases[] = {{1, true, true, 1}, {1, false, false, 1}, {9, true, true, 0}};
    for (const Case& c : cases) {
        int stores = 0;
        // A write beginning exactly at a level's offset selects that level. Level 9 does not exist
        // here, so the address is moved one byte into the texture, where no level begins and no
        // store should happen.
        const u64 begin = c.level < t.mipCount ? t.address + t.mips[c.level].offset : t.address + 1;
        barriers = 0;
        bool result = false;
        Run([&](VkCommandBuffer cmd) {
            result = Gpu::Materialize(upload, cmd, {&t, begin}, true,
                                      [&](VkCommandBuffer, Gpu::GuestTex&, u32 level) {
                                          ++stores;
                                          EXPECT_EQ(level, c.level);
                                          return c.storeOk;
                                      });
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(stores, c.stores);
        EXPECT_EQ(barriers, 1); // recorded even when nothing was stored
    }
    EXPECT_TRUE(t.share->rewritten);
    bool result = false;
    // With no texture there is nothing to store, so the call succeeds and the null callback is not
    // used. The single issue checked below is therefore the one from the failed store.
    Run([&](VkCommandBuffer cmd) { result = Gpu::Materialize(upload, cmd, {nullptr, kAt}, false, nullptr); });
    EXPECT_TRUE(result);
    EXPECT_EQ(harness->reports().issues, std::vector<std::string>{"write left in an evicted image lost"});
}

} // namespace
