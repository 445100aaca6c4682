/*
 * Runs the tiling shader in both buffer directions and compares the result with the CPU reference,
 * then covers the helpers around it: view creation, macro selection and the pipeline cache. Shader
 * tests describe a level as a Surface, build its info block and buffers, and call Pass, which
 * records, submits and waits, so mapped memory can be read right after. Memory is filled with
 * known bytes beforehand so that missing or stray writes show. The view and macro tests need no
 * device and check returned values instead.
 */
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/tiling.h"
#include "gpu/vulkan/textures/tiling_device.h"
#include "gpu/vulkan/textures/tiling_reference.h"

// The display connection SDL opens for the Vulkan window keeps a D-Bus buffer for the process,
// and the software driver keeps state of its own for copies of block-compressed images; the leak
// check of the sanitizer build passes over both.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libvulkan_lvp.so\n"; }

namespace {


// The shape of one level. Pitch and height are in elements and include padding, since the tests
// move the level as a whole.
struct Surface {
    u32 tile;
    u32 bits;
    u32 pitch;
    u32 height;
    u32 slices;
    u32 offset = 0; // of the level within the surface
    // Widened before multiplying, so that the product is formed in 64 bits.
    u64 Texels() const { return static_cast<u64>(pitch) * height * slices; }
    u64 Bytes() const { return Texels() * bits / 8; }
    // Buffers and descriptor ranges use this size, because the level's bytes begin after the
    // offset and not at 0.
    u64 Total() const { return offset + Bytes(); }
};

class Tiler : public TestSupport::TilingDevice {
protected:
    // The default range runs from 0 to the largest 32-bit value, so the tiler may write the entire
    // level. Tests of partial writes pass narrower bounds.
    Gpu::Buffer& Info(const Surface& s, u32 rangeBegin = 0, u32 rangeEnd = 0xFFFFFFFF) {
        Gpu::TilingInfo info;
        info.numSlices = s.slices;
        info.mips[0] = {static_cast<u32>(s.Bytes()), s.pitch, s.height, s.offset};
        // Image width equals the pitch, so padding columns count as texels and are moved and
        // compared like the others.
        info.imageWidth = s.pitch;
        info.imageHeight = s.height;
        info.rangeBegin = rangeBegin;
        info.rangeEnd = rangeEnd;
        Gpu::Buffer& b = HostBuffer(sizeof info);
        std::memcpy(b.mapped, &info, sizeof info);
        return b;
    }

    // One pass of the shader over the whole level.
    void Pass(const Surface& s, Gpu::TilingDirection d, Gpu::Buffer& tiled, Gpu::Buffer& linear, Gpu::Buffer& info) {
        const VkPipeline pipeline = pipelines->Get(s.tile, s.bits, d);
        // On failure the number of reported issues is printed. The assertion ends Pass only, so
        // the caller goes on to its comparisons.
        ASSERT_NE(pipeline, VK_NULL_HANDLE) << harness->reports().issues.size();
        Run([&](VkCommandBuffer c) {
            vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            // The order sets the binding numbers: 0 for the tiled side, 1 for the linear side and
            // 2 for the info block. The roles of 0 and 1 stay the same in both directions, so a
            // caller never swaps them.
            const VkDescriptorBufferInfo buffers[3] = {
                {tiled.buffer, 0, s.Total()}, {linear.buffer, 0, s.Total()}, {info.buffer, 0, sizeof(Gpu::TilingInfo)}};
            VkWriteDescriptorSet writes[3]{};
            for (u32 i = 0; i < 3; ++i) {
                writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                writes[i].dstBinding = i;
                writes[i].descriptorCount = 1;
                writes[i].descriptorType = i == 2 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                writes[i].pBufferInfo = &buffers[i];
            }
            // Takes the descriptors while recording, so the local arrays do not have to live until
            // the submit.
            push(c, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout, 0, 3, writes);
            // One group per 64 texels, rounded up. A 256 x 128 level with two slices has 65536
            // texels and needs 1024 groups.
            const u32 groups = static_cast<u32>((s.Texels() + 63) / 64);
            const Gpu::TilingRegion region{0, 0, groups, 0, 0};
            vkCmdPushConstants(c, pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof region, &region);
            vkCmdDispatch(c, groups, 1, 1);
        });
    }
};

void Fill(Gpu::Buffer& b, u64 size, u32 seed) {
    // The fixed seed makes the bytes the same in each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    u8* p = static_cast<u8*>(b.mapped);
    for (u64 i = 0; i < size; ++i) {
        p[i] = static_cast<u8>(rng());
    }
}

// The first texel (x, y, slice) whose bytes differ, or an empty text.
std::string FirstMismatch(const Surface& s, const u8* tiled, const u8* linear) {
    const u64 bpp = s.bits / 8;
    for (u64 z = 0; z < s.slices; ++z) {
        for (u64 y = 0; y < s.height; ++y) {
            for (u64 x = 0; x < s.pitch; ++x) {
                const u64 at = TilingReference::Address(s.tile, s.bits, x, y, z, s.pitch, s.height);
                const u64 li = ((z * s.height + y) * s.pitch + x) * bpp;
                // Checked before the comparison, so a wrong reference address is reported as such
                // and does not cause a read outside the level.
                if (at + bpp > s.Bytes()) {
                    return fmt::format("reference address {:#x} beyond the level at {},{},{}", at, x, y, z);
                }
                // Both sides add the level's offset here, since the reference address and the
                // linear index count from the start of the level.
                if (std::memcmp(tiled + s.offset + at, linear + s.offset + li, bpp) != 0) {
                    return fmt::format("texel {},{},{} (tiled {:#x})", x, y, z, at);
                }
            }
        }
    }
    return {};
}

TEST_F(Tiler, AgreesWithTheReferenceBothWays) {
    std::vector<Surface> cases;
    for (const u32 tile : {2u, 9u, 10u, 13u, 14u, 19u}) {
        for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            // Tile 19 packs four slices into a micro tile, so it gets four slices to fill one. The
            // thin modes get two, enough to show the step from slice to slice.
            cases.push_back({tile, bits, 256, 128, tile == 19 ? 4u : 2u});
        }
    }
    // Levels below one macro tile take the micro formula.
    cases.push_back({14, 32, 64, 32, 1});
    // With 128-bit elements, tile 10 has a macro tile of 64 x 64, so this level is too small in
    // both directions.
    cases.push_back({10, 128, 32, 16, 2});
    // 12-byte elements of a level that does not start at a multiple of 12.
    cases.push_back({13, 96, 64, 32, 2, 256});
    u32 seed = 1;
    for (const Surface& s : cases) {
        SCOPED_TRACE(fmt::format("tile {} bits {} {}x{}x{}", s.tile, s.bits, s.pitch, s.height, s.slices));
        Gpu::Buffer& info = Info(s);
        Gpu::Buffer& linear = HostBuffer(s.Total());
        Gpu::Buffer& tiled = HostBuffer(s.Total());
        Gpu::Buffer& back = HostBuffer(s.Total());
        // The seed changes with each case, so bytes left from an earlier one could not pass as the
        // right result.
        Fill(linear, s.Total(), seed++);
        // Known values in both targets expose texels that a pass failed to write.
        std::memset(tiled.mapped, 0xCD, s.Total());
        std::memset(back.mapped, 0, s.Total());
        // The tiled result is compared with the reference before it is read back. A round trip
        // alone would also succeed if both directions shared the same wrong layout.
        Pass(s, Gpu::TilingDirection::TileFromBuffer, tiled, linear, info);
        EXPECT_EQ(FirstMismatch(s, static_cast<u8*>(tiled.mapped), static_cast<u8*>(linear.mapped)), "");
        Pass(s, Gpu::TilingDirection::DetileToBuffer, tiled, back, info);
        // Only the level's own bytes are compared. What lies before the offset is no part of it
        // and keeps the fill value.
        EXPECT_EQ(std::memcmp(static_cast<u8*>(back.mapped) + s.offset, static_cast<u8*>(linear.mapped) + s.offset,
                              s.Bytes()),
                  0);
        // Frees memory after each of the 33 cases. The entries stay in the fixture's list and
        // TearDown passes them to DestroyBuffer again, so that function has to accept a buffer it
        // has already destroyed.
        for (Gpu::Buffer* b : {&info, &linear, &tiled, &back}) {
            harness->buffers().DestroyBuffer(*b);
        }
    }
    EXPECT_TRUE(harness->reports().issues.empty());
}

TEST_F(Tiler, TilerKeepsBytesOutsideItsRange) {
    const Surface cases[] = {{14, 32, 256, 128, 1}, {13, 8, 64, 64, 2}};
    for (const Surface& s : cases) {
        // The range is in bytes of the tiled side. For the first surface of 131072 bytes it runs
        // from 32768 to 65540, and the extra 4 bytes put its end off the round half.
        const u32 begin = static_cast<u32>(s.Bytes() / 4);
        const u32 end = static_cast<u32>(s.Bytes() / 2 + 4);
        Gpu::Buffer& info = Info(s, begin, end);
        Gpu::Buffer& linear = HostBuffer(s.Bytes());
        Gpu::Buffer& tiled = HostBuffer(s.Bytes());
        Fill(linear, s.Bytes(), 99);
        std::memset(tiled.mapped, 0xCD, s.Bytes());
        Pass(s, Gpu::TilingDirection::TileFromBuffer, tiled, linear, info);
        const u8* t = static_cast<u8*>(tiled.mapped);
        const u8* l = static_cast<u8*>(linear.mapped);
        const u64 bpp = s.bits / 8;
        u64 kept = 0;
        u64 written = 0;
        for (u64 z = 0; z < s.slices; ++z) {
            for (u64 y = 0; y < s.height; ++y) {
                for (u64 x = 0; x < s.pitch; ++x) {
                    const u64 at = TilingReference::Address(s.tile, s.bits, x, y, z, s.pitch, s.height);
                    const u64 li = ((z * s.height + y) * s.pitch + x) * bpp;
                    // What decides is the tiled address, not the position in the image, so the
                    // texels inside the range are scattered over x and y.
                    if (at >= begin && at < end) {
                        written += std::memcmp(t + at, l + li, bpp) == 0;
                    } else {
                        // Counts a texel only if each of its bytes still has the fill value, so a
                        // partial overwrite is noticed.
                        kept += std::all_of(t + at, t + at + bpp, [](u8 v) { return v == 0xCD; });
                    }
                }
            }
        }
        // Both counts must be exact. In the first case, 32772 bytes of 4-byte texels make 8193
        // written, and the remaining 24575 must be untouched.
        EXPECT_EQ(written, (end - begin) / bpp);
        EXPECT_EQ(kept, s.Texels() - (end - begin) / bpp);
    }
}

// A level whose rows are not whole micro tiles is walked row by row, so the last 64-texel group
// reaches past the slices the linear side holds. Those invocations must write nothing.
TEST_F(Tiler, DetilerWritesOnlyTheSlicesItWasGiven) {
    // A slice has 8 * 12 = 96 texels, so three slices have 288, which is four and a half groups of
    // 64.
    const Surface given{13, 32, 8, 12, 3};
    const Surface guest{13, 32, 8, 12, 4}; // the guest layout pads to four slices
    Gpu::TilingInfo info;
    // The info block names three slices, while the level size below is that of four. The shader
    // has to take its limit from the slice count.
    info.numSlices = given.slices;
    info.mips[0] = {static_cast<u32>(guest.Bytes()), guest.pitch, guest.height, 0};
    info.imageWidth = guest.pitch;
    info.imageHeight = guest.height;
    Gpu::Buffer& infoBuffer = HostBuffer(sizeof info);
    std::memcpy(infoBuffer.mapped, &info, sizeof info);
    Gpu::Buffer& tiled = HostBuffer(2 * guest.Bytes());
    Gpu::Buffer& linear = HostBuffer(guest.Bytes());
    Fill(tiled, 2 * guest.Bytes(), 5);
    std::memset(linear.mapped, 0xEE, guest.Bytes());
    // The whole buffer is bound: only the shader's own bound keeps the canaries.
    Pass(guest, Gpu::TilingDirection::DetileToBuffer, tiled, linear, infoBuffer);
    const u8* l = static_cast<u8*>(linear.mapped);
    // Pass dispatches for the four guest slices, 384 invocations, and the last 96 must write
    // nothing. The linear side therefore keeps its fill from byte 1152 to 1536.
    EXPECT_TRUE(std::all_of(l + given.Bytes(), l + guest.Bytes(), [](u8 v) { return v == 0xEE; }));
    // Compares just the three given slices, to show that the limit did not also cut off texels
    // that belong to them.
    EXPECT_EQ(FirstMismatch(given, static_cast<u8*>(tiled.mapped), l), "");
}

// Hands out made-up views and remembers what was asked.
class ViewRecorder : public Gpu::TextureImages {
public:
    Gpu::Tex CreateImage(const Gpu::ImageRequest&) override { return {}; }
    void DestroyTex(Gpu::Tex&) override {}
    VkImageView CreateView(VkImage, VkImageViewType type, VkFormat format, const VkImageSubresourceRange& range,
                           VkImageUsageFlags) override {
        // Raised before the handle is formed, so the first view is 0x101 and no two calls return
        // the same value or null.
        ++made;
        lastType = type;
        lastFormat = format;
        lastRange = range;
        return reinterpret_cast<VkImageView>(0x100 + made);
    }
    void DestroyView(VkImageView) override {}
    int made = 0;
    VkImageViewType lastType{};
    VkFormat lastFormat{};
    VkImageSubresourceRange lastRange{};
};

TEST(TilingView, OnlyForTexturesTheShaderCanReachThatWay) {
    constexpr VkImageUsageFlags kSampled = VK_IMAGE_USAGE_SAMPLED_BIT;
    constexpr VkImageUsageFlags kBoth = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    struct Case {
        const char* name;
        VkImageUsageFlags usage;
        u32 bits;
        bool blockCompressed, volume;
        u32 level;
        bool storage;
        // The expected format also decides which half of the loop runs: refusal or a checked view.
        VkFormat format; // UNDEFINED: no view
    } cases[] = {
        {"storage view", kBoth, 32, false, false, 1, true, VK_FORMAT_R32_UINT},
        {"sampled view", kSampled, 64, false, false, 0, false, VK_FORMAT_R32G32_UINT},
        {"8 bits", kBoth, 8, false, false, 0, true, VK_FORMAT_R8_UINT},
        {"128 bits", kBoth, 128, false, false, 0, false, VK_FORMAT_R32G32B32A32_UINT},
        {"storage without storage usage", kSampled, 32, false, false, 0, true, VK_FORMAT_UNDEFINED},
        {"sampled without sampled usage", VK_IMAGE_USAGE_STORAGE_BIT, 32, false, false, 0, false, VK_FORMAT_UNDEFINED},
        {"block-compressed", kBoth, 64, true, false, 0, false, VK_FORMAT_UNDEFINED},
        {"volume", kBoth, 32, false, true, 0, false, VK_FORMAT_UNDEFINED},
        {"96 bits", kBoth, 96, false, false, 0, false, VK_FORMAT_UNDEFINED},
        {"level beyond the image", kBoth, 32, false, false, 2, true, VK_FORMAT_UNDEFINED},
    };
    for (const Case& c : cases) {
        ViewRecorder images;
        Gpu::GuestTex t;
        t.tex.image = reinterpret_cast<VkImage>(0x42);
        t.tex.usage = c.usage;
        t.bitsPerElement = c.bits;
        t.blockCompressed = c.blockCompressed;
        t.volume = c.volume;
        // Valid levels are 0 and 1, so the row that asks for level 2 is exactly one past the end.
        t.levelCount = 2;
        // A count other than 1 shows that the view spans the whole array and not a single layer.
        t.layers = 3;
        const VkImageView view = Gpu::TilingView(images, VK_NULL_HANDLE, t, c.level, c.storage);
        if (c.format == VK_FORMAT_UNDEFINED) {
            EXPECT_EQ(view, VK_NULL_HANDLE) << c.name;
            // A refused request must not reach the image service at all. A view made and then
            // thrown away would count here.
            EXPECT_EQ(images.made, 0) << c.name;
            continue;
        }
        ASSERT_NE(view, VK_NULL_HANDLE) << c.name;
        EXPECT_EQ(images.lastFormat, c.format) << c.name;
        EXPECT_EQ(images.lastType, VK_IMAGE_VIEW_TYPE_2D_ARRAY) << c.name;
        EXPECT_EQ(images.lastRange.baseMipLevel, c.level) << c.name;
        EXPECT_EQ(images.lastRange.levelCount, 1u) << c.name;
        EXPECT_EQ(images.lastRange.layerCount, 3u) << c.name;
        // Made once per level, and kept with the texture; an image with both usages serves both
        // kinds of request from it.
        EXPECT_EQ(Gpu::TilingView(images, VK_NULL_HANDLE, t, c.level, c.storage), view) << c.name;
        // Asks for the other kind of access, storage in place of sampled or the reverse. With just
        // one usage on the image that request would be refused, so it is tried only when both are
        // present.
        if (c.usage == kBoth) {
            EXPECT_EQ(Gpu::TilingView(images, VK_NULL_HANDLE, t, c.level, !c.storage), view) << c.name;
        }
        EXPECT_EQ(images.made, 1) << c.name;
        // Still one entry after the repeated requests, so the later calls found the kept view and
        // did not add it again.
        EXPECT_EQ(t.views, std::vector<VkImageView>{view}) << c.name;
    }
}

TEST(TilingMacros, MacroModeOfTheTileAndElement) {
    struct Case {
        u32 tile, bits;
        bool exists;
        // Follows from the tile size in bytes. Tile 14 with 8 bits has 64 bytes, so the index is
        // 0, and its split of 128 is raised to the minimum of 256.
        u32 macroIndex;
        const char* banks;
        const char* bankHeight;
        const char* aspect;
        const char* split;
    } cases[] = {
        {10, 128, true, 4, "8", "1", "1", "1024"}, // 128-bit thin display
        {14, 8, true, 0, "16", "4", "4", "256"},
        {14, 32, true, 2, "16", "1", "2", "512"},
        {2, 128, true, 2, "16", "1", "2", "256"}, // depth tiles split by their own size
        {0, 8, true, 0, "16", "4", "4", "64"},
        {20, 32, true, 4, "8", "1", "1", "1024"},
        {11, 32, true, 10, "16", "2", "2", "512"}, // PRT modes use the upper half of the table
        {27, 32, false, 0, "", "", "", ""},
        {32, 32, false, 0, "", "", "", ""},
        {14, 256, false, 0, "", "", "", ""},
        {13, 24, false, 0, "", "", "", ""},
    };
    for (const Case& c : cases) {
        Gpu::GlslCompiler::Macros macros;
        // Starts at a value that no row expects, so an index that was never written cannot pass as
        // a correct 0.
        u32 index = ~0u;
        ASSERT_EQ(Gpu::TilingMacros(c.tile, c.bits, Gpu::TilingDirection::DetileToBuffer, macros, &index), c.exists)
            << c.tile << "/" << c.bits;
        // Rows without a mode end here, as their remaining columns are placeholders.
        if (!c.exists) {
            continue;
        }
        auto value = [&](const char* name) {
            for (auto& [k, v] : macros) {
                if (k == name) {
                    return v;
                }
            }
            // A missing macro comes back as a dash, which equals none of the expected values, so
            // the check fails and shows what was absent.
            return std::string("-");
        };
        EXPECT_EQ(index, c.macroIndex) << c.tile << "/" << c.bits;
        EXPECT_EQ(value("NUM_BANKS"), c.banks) << c.tile << "/" << c.bits;
        EXPECT_EQ(value("BANK_HEIGHT"), c.bankHeight) << c.tile << "/" << c.bits;
        EXPECT_EQ(value("MACRO_TILE_ASPECT"), c.aspect) << c.tile << "/" << c.bits;
        EXPECT_EQ(value("TILE_SPLIT_BYTES"), c.split) << c.tile << "/" << c.bits;
    }
}

TEST_F(Tiler, NoPipelineForWhatTheShaderCannotMoveAndFailuresStay) {
    // Tile 27 is reserved: no pipeline, and no message (callers skip such textures).
    EXPECT_EQ(pipelines->Get(27, 32, Gpu::TilingDirection::DetileToBuffer), VK_NULL_HANDLE);
    // An unsupported tile must be refused quietly, and an issue reported here would turn up for
    // textures that are merely skipped.
    EXPECT_TRUE(harness->reports().issues.empty());
    // The image directions build.
    EXPECT_NE(pipelines->Get(13, 32, Gpu::TilingDirection::DetileToImage), VK_NULL_HANDLE);
    EXPECT_NE(pipelines->Get(13, 32, Gpu::TilingDirection::TileFromImage), VK_NULL_HANDLE);
    // Elements the shader cannot move whole have no pipeline.
    for (const u32 bits : {0u, 24u, 48u, 256u}) {
        // None of these sizes is one of the 8, 16, 32, 64, 96 or 128 bits that the round-trip test
        // moves, and 0 covers an empty format.
        EXPECT_EQ(pipelines->Get(13, bits, Gpu::TilingDirection::TileFromBuffer), VK_NULL_HANDLE) << bits;
    }
    // Checked again after the loop, so refused element sizes have to stay as silent as the refused
    // tile.
    EXPECT_TRUE(harness->reports().issues.empty());
    // A combination stored as failed stays failed.
    pipelines->Put(9, 32, Gpu::TilingDirection::DetileToBuffer, VK_NULL_HANDLE);
    // The round-trip test builds this very combination, so the null can only come from the stored
    // entry. Get must return it and not try to compile again.
    EXPECT_EQ(pipelines->Get(9, 32, Gpu::TilingDirection::DetileToBuffer), VK_NULL_HANDLE);
}

} // namespace
