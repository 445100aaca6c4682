/*
 * Checks on a real device that what a shader writes to a storage image ends up in the mirror in
 * the guest's tiled or linear layout. A test describes a texture, fills its image with computed
 * texels and the mirror with a marker byte, then calls WriteBack and later MaterializeBufferRange.
 * The first may leave a write lazy, and the second must then store it. The fixture wires both to
 * the same lists, upload services and store counter, and MirrorMismatch compares the mirror with
 * an independent address calculation.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/tiled_store.h"
#include "gpu/vulkan/textures/tiling_device.h"
#include "gpu/vulkan/textures/tiling_reference.h"
#include "gpu/vulkan/textures/tsharp_words.h"

namespace {

using TestSupport::TSharpFields;
using TestSupport::TSharpWords;

// Gives neighbouring texels, rows, slices and bytes different values, so a misplaced element
// shows. Texel (1, 4, 0) byte 0 is 7 + 524 = 531, then 531 ^ 1 = 530, which is 18 as a byte.
u8 TexelByte(u64 x, u64 y, u64 z, u64 b) { return static_cast<u8>((x * 7 + y * 131 + z * 29 + b * 61) ^ (y >> 2)); }

// A tiling info space that is full.
class FullSpace : public Gpu::TilingInfoSpace {
public:
    // Refusing each request drives a store down its failure path without having to use up a real
    // buffer.
    bool Place(const Gpu::TilingInfo&, VkBuffer&, u64&) override { return false; }
};

class TiledStores : public TestSupport::TilingDevice {
protected:
    void SetUp() override {
        TilingDevice::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to stop by
        // itself before it touches the harness.
        if (harness == nullptr || IsSkipped()) {
            return;
        }
        Gpu::Renderer::Impl& r = harness->renderer().State();
        images = std::make_unique<Gpu::RendererTextureImages>(r);
        describe.physicalDevice = context->physicalDevice;
        describe.reports = &r.reports;
        describe.mirror = {r.mirror.mirrorBase, r.mirror.mirrorBase + r.mirror.mirrorSize};
        describe.images = images.get();
        // The uniform buffer holds 1 << 20 bytes, one MiB, and belongs to the base fixture's list.
        // The pointer here only borrows it.
        infoBuffer = &HostBuffer(1 << 20, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        infoSpace = std::make_unique<Gpu::BufferTilingInfoSpace>(*infoBuffer);
        upload.device = device;
        upload.physicalDevice = context->physicalDevice;
        upload.reports = &r.reports;
        upload.mirror = &r.mirror;
        upload.buffers = &r.buffers;
        upload.temp = &r.temp;
        upload.memory = &r.memory;
        upload.frame = &r.frame;
        upload.images = images.get();
        upload.pipelines = pipelines.get();
        upload.pushDescriptors = push;
        upload.tilingInfos = infoSpace.get();
        // The flag passed by the uploader is ignored and false is used instead, unlike the
        // write-back barrier below, which hands its flag on.
        upload.barrier = [this](VkCommandBuffer c, bool) { Gpu::Barrier(thread, c, false); };
        thread.env = &env;
        services.reports = &r.reports;
        services.textureLock = &r.textureState.textureLock;
        services.barrier = [this](VkCommandBuffer c, bool only) { Gpu::Barrier(thread, c, only); };
        // Immediate and deferred stores both come through here, so the counter tells whether
        // WriteBack made a copy or left the write lazy.
        services.store = [this](VkCommandBuffer c, Gpu::GuestTex& t, u32 level) {
            ++stores;
            return Gpu::StoreThroughTiler(harness->renderer().State(), copy, upload, c, t, level);
        };
        // The store callback is read from the services when this runs, so a materialized write
        // goes through the counting function above as well.
        services.materialize = [this](VkCommandBuffer c, const Gpu::GpuWrite& w, bool different) {
            return Gpu::Materialize(upload, c, {static_cast<Gpu::GuestTex*>(w.writer), w.begin}, different,
                                    services.store);
        };
    }
    void TearDown() override {
        if (harness != nullptr) {
            // The images may still be in use by submitted work, so the device must be idle before
            // they are released. They also have to go before the base TearDown, which destroys the
            // renderer they came from.
            vkDeviceWaitIdle(device);
            for (auto& [hash, t] : textures.guestTextures) {
                Gpu::ReleaseGuestTex(textures, *images, t);
            }
        }
        TilingDevice::TearDown();
    }

    Gpu::GuestTex& Describe(TSharpFields f) {
        // Test cases give addresses as offsets into the mirror. The parameter is a copy, so adding
        // the base does not change the caller's case.
        f.address += harness->renderer().State().mirror.mirrorBase;
        const auto words = TSharpWords(f);
        // Textures are keyed by the hash of their descriptor words, so describing the same fields
        // again yields the same entry.
        Gpu::GuestTex& t = textures.guestTextures[Gpu::TSharpHash(words.data())];
        EXPECT_TRUE(Gpu::Describe(textures, describe, t, words.data()));
        return t;
    }

    // The mirror under the texture set to 0x5A, its image to the made-up texels (level 0).
    void Prepare(Gpu::GuestTex& t) {
        // 0x5A marks bytes that no store has touched. MirrorMismatch relies on it to find writes
        // into padding.
        std::vector<u8> guest(t.size, 0x5A);
        Gpu::Renderer::WriteRange range{t.address, guest.data(), guest.size(), 0, 0, nullptr};
        harness->renderer().Write({&range, 1});
        // The staged marker bytes have to be sent ahead of the commands recorded below, or they
        // could land on top of a later store.
        harness->SendStagedCopies();
        const u64 bpp = t.bitsPerElement / 8;
        // A volume counts its slices in depth and an array in layers. The loops treat both as z.
        const u32 depth = t.volume ? t.depth : t.layers;
        const Elements e = ElementsOf(t);
        Gpu::Buffer& src = HostBuffer(static_cast<u64>(e.wide) * e.high * depth * bpp);
        u8* p = static_cast<u8*>(src.mapped);
        for (u64 z = 0; z < depth; ++z) {
            for (u64 y = 0; y < e.high; ++y) {
                for (u64 x = 0; x < e.wide; ++x) {
                    for (u64 b = 0; b < bpp; ++b) {
                        // Elements are packed tightly by visible width, without the guest's pitch.
                        // In a block-compressed image an element is a whole block, so 64 x 32
                        // texels give 16 x 8 elements.
                        p[((z * e.high + y) * e.wide + x) * bpp + b] = TexelByte(x, y, z, b);
                    }
                }
            }
        }
        Run([&](VkCommandBuffer c) {
            // The old layout stays zero, which is VK_IMAGE_LAYOUT_UNDEFINED, so former contents
            // may be discarded. The barrier covers each level and layer, although only level 0 is
            // filled.
            VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = t.tex.image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
            vkCmdPipelineBarrier(c, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                                 0, nullptr, 1, &b);
            // Zero row length and image height tell Vulkan that the buffer is tightly packed,
            // which matches how the loops above filled it.
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, t.volume ? 1 : t.layers};
            // The extent is in texels even for block-compressed formats. Slices go into the extent
            // for a volume but into the layer count above for an array.
            r.imageExtent = {t.width, t.height, t.volume ? t.depth : 1};
            vkCmdCopyBufferToImage(c, src.buffer, t.tex.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
            Gpu::Barrier(thread, c, false);
        });
        t.fresh = false;
    }

    // The first byte of the mirror that is not where the tiling puts the image's texel, or "".
    std::string MirrorMismatch(const Gpu::GuestTex& t) {
        // Reads the whole size of level 0, padding included, so that the second loop can look at
        // the bytes between and after the texels.
        const std::vector<u8> mirror = harness->ReadMirror(t.address, t.mips[0].size);
        const u64 bpp = t.bitsPerElement / 8;
        const u32 depth = t.volume ? t.depth : t.layers;
        const Elements e = ElementsOf(t);
        std::vector<bool> covered(mirror.size(), false);
        for (u64 z = 0; z < depth; ++z) {
            for (u64 y = 0; y < e.high; ++y) {
                for (u64 x = 0; x < e.wide; ++x) {
                    // Linear levels step by the guest's pitch and rows, not by the visible size.
                    // With a pitch of 128, the first texel of row 1 is element 128, even if a row
                    // shows just 100 texels.
                    const u64 at = Gpu::LinearTile(t.tileIndex)
                                       ? ((z * e.rows + y) * e.pitch + x) * bpp
                                       : TilingReference::Address(t.tileIndex, t.bitsPerElement, x, y, z, e.pitch,
                                                                  e.rows);
                    for (u64 b = 0; b < bpp; ++b) {
                        // Marked before the comparison, so what stays unmarked is exactly the
                        // padding once the loops have finished.
                        covered[at + b] = true;
                        if (mirror[at + b] != TexelByte(x, y, z, b)) {
                            return fmt::format("texel {},{},{} byte {}", x, y, z, b);
                        }
                    }
                }
            }
        }
        for (u64 i = 0; i < mirror.size(); ++i) {
            // Runs after the texels have matched. For a width of 50 in a pitch of 64, the elements
            // beyond column 49 must still hold the marker.
            if (!covered[i] && mirror[i] != 0x5A) {
                return fmt::format("padding byte {} written", i);
            }
        }
        return {};
    }

    // The elements of level 0: its texels, or the 4 x 4 blocks of a block-compressed image; the
    // guest's pitch and rows in elements.
    struct Elements {
        u32 wide, high, pitch, rows;
    };
    static Elements ElementsOf(const Gpu::GuestTex& t) {
        // The size is rounded up so that a partly filled block counts: a width of 50 in blocks of
        // 4 gives 53 / 4 = 13. Pitch and rows are divided without rounding.
        const u32 s = t.blockCompressed ? 4 : 1;
        return {(t.width + s - 1) / s, (t.height + s - 1) / s, t.mips[0].pitch / s, t.mips[0].height / s};
    }

    bool HasIssue(const std::string& text) {
        // The text has to equal a reported issue in full. A part of it does not match.
        const auto& issues = harness->reports().issues;
        return std::find(issues.begin(), issues.end(), text) != issues.end();
    }

    std::unique_ptr<Gpu::RendererTextureImages> images;
    Gpu::GuestTextures textures;
    Gpu::TextureServices describe;
    Gpu::Buffer* infoBuffer = nullptr;
    std::unique_ptr<Gpu::BufferTilingInfoSpace> infoSpace;
    Gpu::UploadServices upload;
    Gpu::BarrierEnv env;
    Gpu::RecordingThread thread;
    std::vector<Gpu::GpuWrite> current, previous;
    // Works on the two vectors above, which the tests read directly, so they must be declared
    // first. The copy context below in turn needs the recording thread and these lists.
    Gpu::GpuWriteState lists{current, previous};
    Gpu::MirrorCopyContext copy{thread, lists};
    Gpu::WriteBackServices services;
    int stores = 0;
};

TEST_F(TiledStores, StorageWritesReachTheMirrorInTheGuestLayout) {
    struct Case {
        const char* name;
        TSharpFields f;
        bool noSampledPath; // the shader reads a linear copy of the level
    } cases[] = {
        {"tile 14 through a sampled view", {.width = 64, .height = 32, .pitch = 64, .tileIndex = 14}, false},
        {"tile 14 through a linear copy", {.width = 64, .height = 32, .pitch = 64, .tileIndex = 14}, true},
        {"tile 10, two layers", {.width = 64, .height = 64, .pitch = 64, .depth = 2, .tileIndex = 10, .type = 13}, false},
        {"padded width", {.width = 50, .height = 20, .pitch = 64, .tileIndex = 14}, false},
        {"linear", {.width = 100, .height = 10, .pitch = 128, .tileIndex = 8}, false},
        // Block-compressed and volume images are stored from a linear copy of the level.
        {"BC1, tile 13", {.dataFormat = 35, .width = 64, .height = 32, .pitch = 64, .tileIndex = 13}, false},
        {"BC3, linear", {.dataFormat = 37, .width = 32, .height = 16, .pitch = 64, .tileIndex = 8}, false},
        {"a volume, tile 13", {.width = 32, .height = 16, .pitch = 32, .depth = 3, .tileIndex = 13, .type = 10},
         false},
        {"a volume, thick tile 19", {.width = 32, .height = 16, .pitch = 32, .depth = 6, .tileIndex = 19, .type = 10},
         false},
    };
    u64 offset = 0x1000000;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.f.address = offset;
        // Each case gets 4 MiB of its own, the first at 0x1000000 and the second at 0x1400000, so
        // no case overlaps the writes of an earlier one.
        offset += 4 << 20;
        // Drops the null pipeline that the linear-copy case puts in for tile 14. Without this, the
        // later padded-width case would take that path too.
        pipelines->Destroy();
        if (c.noSampledPath) {
            // A null entry counts as a pipeline that failed to build, which forces the store to go
            // through a linear copy.
            pipelines->Put(c.f.tileIndex, 32, Gpu::TilingDirection::TileFromImage, VK_NULL_HANDLE);
        }
        // The lists are shared by the cases. A write left from the previous one would break the
        // size check below, and stale lazy state could point at the wrong texture.
        current.clear();
        lists.firstLazyWrite = Gpu::kNoLazyWrite;
        lists.currentHasLazy = false;
        lists.currentLazy = {};
        Gpu::GuestTex& t = Describe(c.f);
        ASSERT_NE(t.tex.image, VK_NULL_HANDLE);
        Prepare(t);
        stores = 0;
        std::vector<Gpu::StorageWrite> writes{{&t, 0}};
        Run([&](VkCommandBuffer cmd) { Gpu::WriteBack(lists, nullptr, services, cmd, writes); });
        ASSERT_EQ(current.size(), 1u);
        // Tiled textures that have a share are left lazy, while linear ones are stored at once.
        // The expected store count follows from this: 0 for a lazy write and 1 otherwise.
        const bool lazy = t.share != nullptr && !Gpu::LinearTile(t.tileIndex);
        EXPECT_EQ(current[0].lazy, lazy ? 1 : 0);
        EXPECT_EQ(stores, lazy ? 0 : 1) << "a lazy write makes no copy";
        // A shader reading an overlapping buffer range stores it first.
        Run([&](VkCommandBuffer cmd) {
            // Four bytes inside the write are enough to trigger it. The mirror check afterwards
            // covers the whole level, so a store of just the requested bytes would fail.
            Gpu::MaterializeBufferRange(lists, nullptr, services, cmd, current[0].begin + 4, current[0].begin + 8);
        });
        EXPECT_EQ(current[0].lazy, 0);
        EXPECT_EQ(MirrorMismatch(t), "");
    }
}

TEST_F(TiledStores, AStoreThatCannotBeRecordedKeepsTheWriteLazy) {
    Gpu::GuestTex& t = Describe({.address = 0x3000000, .width = 64, .height = 64, .pitch = 64, .tileIndex = 14});
    ASSERT_NE(t.tex.image, VK_NULL_HANDLE);
    // The test needs a write that starts out lazy, and that takes a texture with a share.
    ASSERT_NE(t.share, nullptr);
    Prepare(t);
    std::vector<Gpu::StorageWrite> writes{{&t, 0}};
    Run([&](VkCommandBuffer cmd) { Gpu::WriteBack(lists, nullptr, services, cmd, writes); });
    ASSERT_EQ(current.size(), 1u);
    ASSERT_EQ(current[0].lazy, 1);

    FullSpace full;
    // With no room for the tiling info, the store cannot be recorded. The write must stay lazy so
    // that the image's contents are not taken as already in the mirror.
    upload.tilingInfos = &full;
    Run([&](VkCommandBuffer cmd) { Gpu::MaterializeBufferRange(lists, nullptr, services, cmd, t.address, t.address + 4); });
    EXPECT_EQ(current[0].lazy, 1) << "nothing was stored";
    EXPECT_TRUE(HasIssue("draw tables full (tiling info)"));

    // Puts the working space back, which also removes the pointer to the local one. The same
    // request must now succeed, showing that the failed attempt lost nothing.
    upload.tilingInfos = infoSpace.get();
    Run([&](VkCommandBuffer cmd) { Gpu::MaterializeBufferRange(lists, nullptr, services, cmd, t.address, t.address + 4); });
    EXPECT_EQ(current[0].lazy, 0);
    EXPECT_EQ(MirrorMismatch(t), "");
}

} // namespace
