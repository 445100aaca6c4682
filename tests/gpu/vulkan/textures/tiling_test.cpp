#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/textures/tiling.h"
#include "gpu/vulkan/textures/tiling_device.h"

namespace {

// A CPU reference of the GCN addressing, written from the hardware's description of its tile
// modes: what the shader must agree with byte for byte.
namespace Oracle {

struct Mode {
    u32 arrayMode;
    std::string micro; // "display", "thin", "depth", "thick"
    u32 thickness;
    u32 depthSplit;  // bytes; 0 when the split follows the samples
    u32 sampleSplit;
    u32 pipes;
    std::string pipeConfig; // "P2", "8x16", "16x16"
};

Mode ModeOf(u32 tile) {
    switch (tile) {
    case 2:
        return {4, "depth", 1, 256, 0, 8, "16x16"};
    case 9:
        return {2, "display", 1, 0, 0, 0, ""};
    case 10:
        return {4, "display", 1, 0, 2, 8, "16x16"};
    case 13:
        return {2, "thin", 1, 0, 0, 0, ""};
    case 14:
        return {4, "thin", 1, 0, 2, 8, "16x16"};
    case 19:
        return {3, "thick", 4, 0, 0, 0, ""};
    }
    ADD_FAILURE() << "no reference for tile " << tile;
    return {};
}

// The order in which coordinate bits make up the index of an element within its micro tile.
std::vector<std::string> PixelBits(const std::string& micro, u32 bits, u32 thickness) {
    std::string order;
    if (micro == "display") {
        order = bits == 8     ? "x0 x1 x2 y1 y0 y2"
                : bits == 16  ? "x0 x1 x2 y0 y1 y2"
                : bits == 32  ? "x0 x1 y0 x2 y1 y2"
                : bits == 64  ? "x0 y0 x1 x2 y1 y2"
                              : "y0 x0 x1 x2 y1 y2";
    } else if (micro == "thin" || micro == "depth") {
        order = "x0 y0 x1 y1 x2 y2";
    } else {
        order = bits <= 16   ? "x0 y0 x1 y1 z0 z1 x2 y2"
                : bits == 32 ? "x0 y0 x1 z0 y1 z1 x2 y2"
                             : "x0 y0 z0 x1 y1 z1 x2 y2";
        if (thickness == 8) {
            order += " z2";
        }
    }
    std::vector<std::string> out;
    std::istringstream in(order);
    for (std::string b; in >> b;) {
        out.push_back(b);
    }
    return out;
}

u64 PixelIndex(const Mode& m, u32 bits, u64 x, u64 y, u64 z) {
    u64 index = 0;
    const auto order = PixelBits(m.micro, bits, m.thickness);
    for (size_t i = 0; i < order.size(); ++i) {
        const u64 v = order[i][0] == 'x' ? x : order[i][0] == 'y' ? y : z;
        index |= ((v >> (order[i][1] - '0')) & 1) << i;
    }
    return index;
}

u64 Bit(u64 v, u32 n) { return (v >> n) & 1; }

struct Macro {
    u32 banks, bankHeight, aspect, split;
};

Macro MacroOf(const Mode& m, u32 bits) {
    const u32 split = m.depthSplit != 0 ? m.depthSplit : std::clamp(m.thickness * bits * 8 * m.sampleSplit, 256u, 1024u);
    const u32 tileBytes = std::min(m.thickness * bits * 8, split);
    u32 index = 0;
    while ((64u << (index + 1)) <= tileBytes) {
        ++index;
    }
    // Banks, bank height and aspect by index (bank width is 1 throughout).
    static const u32 banks[] = {16, 16, 16, 16, 8, 4, 2, 2};
    static const u32 heights[] = {4, 2, 1, 1, 1, 1, 1, 1};
    static const u32 aspects[] = {4, 2, 2, 2, 1, 1, 1, 1};
    return {banks[index], heights[index], aspects[index], split};
}

u64 Micro(const Mode& m, u32 bits, u64 x, u64 y, u64 z, u64 pitch, u64 height) {
    const u64 bpp = bits / 8;
    const u64 microBytes = 64 * m.thickness * bpp;
    const u64 sliceBytes = pitch * height * m.thickness * bpp;
    return (z / m.thickness) * sliceBytes + ((y / 8) * (pitch / 8) + x / 8) * microBytes + PixelIndex(m, bits, x, y, z) * bpp;
}

u64 MacroAddress(const Mode& m, u32 bits, u64 x, u64 y, u64 z, u64 pitch, u64 height) {
    const Macro t = MacroOf(m, bits);
    const u64 bpp = bits / 8;
    u64 element = PixelIndex(m, bits, x, y, z) * bpp;
    u64 microBytes = 64 * m.thickness * bpp;
    u64 slicesPerTile = 1;
    u64 splitSlice = 0;
    if (m.thickness == 1 && microBytes > t.split) {
        slicesPerTile = microBytes / t.split;
        splitSlice = element / t.split;
        element %= t.split;
        microBytes = t.split;
    }
    const u64 tilePitch = 8 * m.pipes * t.aspect;
    const u64 tileHeight = 8 * t.bankHeight * t.banks / t.aspect;
    const u64 tileBytes = microBytes * (tilePitch / 8) * (tileHeight / 8) / (m.pipes * t.banks);
    const u64 tilesPerRow = pitch / tilePitch;
    const u64 sliceBytes = tilesPerRow * (height / tileHeight) * tileBytes;
    const u64 total = sliceBytes * (splitSlice + slicesPerTile * (z / m.thickness)) +
                      ((y / tileHeight) * tilesPerRow + x / tilePitch) * tileBytes + element +
                      (((y / 8) % t.bankHeight) + ((x / 8) / m.pipes) % 1) * microBytes;
    // Pipe: P8_32x32_16x16.
    const u64 tx = x / 8, ty = y / 8;
    const u64 pipe = (Bit(tx, 0) ^ Bit(ty, 0) ^ Bit(tx, 1)) | (Bit(tx, 1) ^ Bit(ty, 1)) << 1 | (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
    const u64 bx = x / 8 / m.pipes, by = y / 8 / t.bankHeight;
    u64 bank = 0;
    switch (t.banks) {
    case 16:
        bank = (Bit(bx, 0) ^ Bit(by, 3)) | (Bit(bx, 1) ^ Bit(by, 2) ^ Bit(by, 3)) << 1 | (Bit(bx, 2) ^ Bit(by, 1)) << 2 |
               (Bit(bx, 3) ^ Bit(by, 0)) << 3;
        break;
    case 8:
        bank = (Bit(bx, 0) ^ Bit(by, 2)) | (Bit(bx, 1) ^ Bit(by, 1) ^ Bit(by, 2)) << 1 | (Bit(bx, 2) ^ Bit(by, 0)) << 2;
        break;
    case 4:
        bank = (Bit(bx, 0) ^ Bit(by, 1)) | (Bit(bx, 1) ^ Bit(by, 0)) << 1;
        break;
    case 2:
        bank = Bit(bx, 0) ^ Bit(by, 0);
        break;
    }
    // 2D thin: banks rotate by slice, and by split slice.
    const u64 sliceRotation = (t.banks / 2 - 1) * (z / m.thickness);
    const u64 splitRotation = (t.banks / 2 + 1) * splitSlice;
    bank = ((bank ^ sliceRotation) ^ splitRotation) % t.banks;
    const u32 bankBits = std::bit_width(t.banks) - 1;
    return (total % 256) | pipe << 8 | bank << 11 | (total / 256) << (11 + bankBits);
}

// Whether the level is addressed as micro tiles (1D modes, and 2D levels below one macro tile).
bool UsesMicro(const Mode& m, u32 bits, u64 pitch, u64 height) {
    if (m.arrayMode < 4) {
        return true;
    }
    const Macro t = MacroOf(m, bits);
    return pitch < 8 * m.pipes * t.aspect || height < 8 * t.bankHeight * t.banks / t.aspect;
}

u64 Address(u32 tile, u32 bits, u64 x, u64 y, u64 z, u64 pitch, u64 height) {
    const Mode m = ModeOf(tile);
    return UsesMicro(m, bits, pitch, height) ? Micro(m, bits, x, y, z, pitch, height)
                                             : MacroAddress(m, bits, x, y, z, pitch, height);
}

} // namespace Oracle

struct Surface {
    u32 tile;
    u32 bits;
    u32 pitch;
    u32 height;
    u32 slices;
    u64 Texels() const { return static_cast<u64>(pitch) * height * slices; }
    u64 Bytes() const { return Texels() * bits / 8; }
};

class Tiler : public TestSupport::TilingDevice {
protected:
    Gpu::Buffer& Info(const Surface& s, u32 rangeBegin = 0, u32 rangeEnd = 0xFFFFFFFF) {
        Gpu::TilingInfo info;
        info.numSlices = s.slices;
        info.mips[0] = {static_cast<u32>(s.Bytes()), s.pitch, s.height, 0};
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
        ASSERT_NE(pipeline, VK_NULL_HANDLE) << harness->reports().issues.size();
        Run([&](VkCommandBuffer c) {
            vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            const VkDescriptorBufferInfo buffers[3] = {
                {tiled.buffer, 0, s.Bytes()}, {linear.buffer, 0, s.Bytes()}, {info.buffer, 0, sizeof(Gpu::TilingInfo)}};
            VkWriteDescriptorSet writes[3]{};
            for (u32 i = 0; i < 3; ++i) {
                writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                writes[i].dstBinding = i;
                writes[i].descriptorCount = 1;
                writes[i].descriptorType = i == 2 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                writes[i].pBufferInfo = &buffers[i];
            }
            push(c, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout, 0, 3, writes);
            const u32 groups = static_cast<u32>((s.Texels() + 63) / 64);
            const Gpu::TilingRegion region{0, 0, groups, 0, 0};
            vkCmdPushConstants(c, pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof region, &region);
            vkCmdDispatch(c, groups, 1, 1);
        });
    }
};

void Fill(Gpu::Buffer& b, u64 size, u32 seed) {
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
                const u64 at = Oracle::Address(s.tile, s.bits, x, y, z, s.pitch, s.height);
                const u64 li = ((z * s.height + y) * s.pitch + x) * bpp;
                if (at + bpp > s.Bytes()) {
                    return fmt::format("reference address {:#x} beyond the level at {},{},{}", at, x, y, z);
                }
                if (std::memcmp(tiled + at, linear + li, bpp) != 0) {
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
            cases.push_back({tile, bits, 256, 128, tile == 19 ? 4u : 2u});
        }
    }
    // Levels below one macro tile take the micro formula.
    cases.push_back({14, 32, 64, 32, 1});
    cases.push_back({10, 128, 32, 16, 2});
    u32 seed = 1;
    for (const Surface& s : cases) {
        SCOPED_TRACE(fmt::format("tile {} bits {} {}x{}x{}", s.tile, s.bits, s.pitch, s.height, s.slices));
        Gpu::Buffer& info = Info(s);
        Gpu::Buffer& linear = HostBuffer(s.Bytes());
        Gpu::Buffer& tiled = HostBuffer(s.Bytes());
        Gpu::Buffer& back = HostBuffer(s.Bytes());
        Fill(linear, s.Bytes(), seed++);
        std::memset(tiled.mapped, 0xCD, s.Bytes());
        Pass(s, Gpu::TilingDirection::TileFromBuffer, tiled, linear, info);
        EXPECT_EQ(FirstMismatch(s, static_cast<u8*>(tiled.mapped), static_cast<u8*>(linear.mapped)), "");
        Pass(s, Gpu::TilingDirection::DetileToBuffer, tiled, back, info);
        EXPECT_EQ(std::memcmp(back.mapped, linear.mapped, s.Bytes()), 0);
        for (Gpu::Buffer* b : {&info, &linear, &tiled, &back}) {
            harness->buffers().DestroyBuffer(*b);
        }
    }
    EXPECT_TRUE(harness->reports().issues.empty());
}

TEST_F(Tiler, TilerKeepsBytesOutsideItsRange) {
    const Surface cases[] = {{14, 32, 256, 128, 1}, {13, 8, 64, 64, 2}};
    for (const Surface& s : cases) {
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
                    const u64 at = Oracle::Address(s.tile, s.bits, x, y, z, s.pitch, s.height);
                    const u64 li = ((z * s.height + y) * s.pitch + x) * bpp;
                    if (at >= begin && at < end) {
                        written += std::memcmp(t + at, l + li, bpp) == 0;
                    } else {
                        kept += std::all_of(t + at, t + at + bpp, [](u8 v) { return v == 0xCD; });
                    }
                }
            }
        }
        EXPECT_EQ(written, (end - begin) / bpp);
        EXPECT_EQ(kept, s.Texels() - (end - begin) / bpp);
    }
}

TEST(TilingMacros, MacroModeOfTheTileAndElement) {
    struct Case {
        u32 tile, bits;
        bool exists;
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
    };
    for (const Case& c : cases) {
        Gpu::GlslCompiler::Macros macros;
        u32 index = ~0u;
        ASSERT_EQ(Gpu::TilingMacros(c.tile, c.bits, Gpu::TilingDirection::DetileToBuffer, macros, &index), c.exists)
            << c.tile << "/" << c.bits;
        if (!c.exists) {
            continue;
        }
        auto value = [&](const char* name) {
            for (auto& [k, v] : macros) {
                if (k == name) {
                    return v;
                }
            }
            return std::string("-");
        };
        EXPECT_EQ(index, c.macroIndex) << c.tile << "/" << c.bits;
        EXPECT_EQ(value("NUM_BANKS"), c.banks) << c.tile << "/" << c.bits;
        EXPECT_EQ(value("BANK_HEIGHT"), c.bankHeight) << c.tile << "/" << c.bits;
        EXPECT_EQ(value("MACRO_TILE_ASPECT"), c.aspect) << c.tile << "/" << c.bits;
        EXPECT_EQ(value("TILE_SPLIT_BYTES"), c.split) << c.tile << "/" << c.bits;
    }
}

TEST_F(Tiler, FailedBuildIsNotedOnceAndNotRetried) {
    // Tile 27 is reserved: no pipeline, and no message (callers skip such textures).
    EXPECT_EQ(pipelines->Get(27, 32, Gpu::TilingDirection::DetileToBuffer), VK_NULL_HANDLE);
    EXPECT_TRUE(harness->reports().issues.empty());
    // 96-bit elements compile (the display table has no entry for them); a real pipeline exists.
    EXPECT_NE(pipelines->Get(13, 32, Gpu::TilingDirection::DetileToImage), VK_NULL_HANDLE);
    EXPECT_NE(pipelines->Get(13, 32, Gpu::TilingDirection::TileFromImage), VK_NULL_HANDLE);
    // A combination stored as failed stays failed.
    pipelines->Put(9, 32, Gpu::TilingDirection::DetileToBuffer, VK_NULL_HANDLE);
    EXPECT_EQ(pipelines->Get(9, 32, Gpu::TilingDirection::DetileToBuffer), VK_NULL_HANDLE);
}

} // namespace
