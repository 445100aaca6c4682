/*
 * Runs Build over a made-up UI archive and reads the result back. The cache starts with the source
 * archive unchanged, followed by a record with the texture payload and then the mesh records.
 * ParseCache gives the first test its table of textures, regions and offsets, the block decoders
 * look into painted icons, and a walk over the raw records lists the meshes. The second test
 * spoils one detail of the archive at a time and compares the failure message. Both share the
 * glyph map that TestGlyphs loads once.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "failure.h"
#include "game/prompts/block_codec.h"
#include "game/prompts/prompt_cache.h"
#include "game/prompts/variant_builder.h"

namespace {

using namespace Zeph::PromptModels;
using PromptFixture::Failure;

// The map is built on the first call and kept for the rest of the run. The font's bytes are gone
// once the lambda returns, so the glyphs have to own their pixels.
const GlyphMap& TestGlyphs() {
    static const GlyphMap glyphs = [] {
        const std::vector<u8> font = PromptFixture::FontArchive(PromptFixture::SimpleFont());
        return LoadGlyphs(std::span<const u8>(font));
    }();
    return glyphs;
}

TEST(VariantBuilder, BuildsACacheTheReaderAccepts) {
    const std::vector<u8> source = PromptFixture::UiArchive();
    const std::vector<u8> cache = Build(source, TestGlyphs(), PromptFixture::TestToolkit());
    ASSERT_GT(cache.size(), source.size());
    EXPECT_TRUE(std::equal(source.begin(), source.end(), cache.begin()));
    // A record's name starts 8 bytes into its header. Eleven bytes cover the ten letters and the
    // terminating zero, so a longer name would not match.
    EXPECT_EQ(std::memcmp(cache.data() + source.size() + 8, "ZP_PROMPTS", 11), 0);

    CacheContents contents;
    ASSERT_TRUE(ParseCache(cache, source.size(), contents));
    const char* const textures[] = {
        "TX0FFF3CCB.E7CE8D75.dds", "TXFB91136E.B22AD3A4.dds", "TXE8889579.E5F96F15.dds", "TX1F5FC983.E279E7A6.dds",
        "TX7FF61BF7.CC842B4F.dds", "TX9D590CC8.27D5BB88.dds", "TXBA40AFD2.DB428DFA.dds", "TX64F3D812.CD2FFD2F.dds",
        "TX1BBACF4D.2E0253CF.dds", "TX573C282A.E4490DC0.dds", "TX91A47980.237DCEAF.dds", "TX6FC83ACE.80BC4E8C.dds",
        "TX5CED5AE9.16303354.dds", "TX67E86446.3AAC9982.dds", "TXBF2035D0.1F5248F7.dds", "TX192AE9D1.6E1F6D78.dds",
        "TXD43D1443.2B12201C.dds", "TX9AE3BA81.58410055.dds", "TXFB33513A.DD087FC5.dds", "TX717943C8.BB70650A.dds"};
    // Stops here on a wrong count, because the checks below index textures up to 19. The order
    // matters too, since they pick textures by position.
    ASSERT_EQ(contents.textures.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(contents.textures[i].name, textures[i]) << i;
    }
    const CacheTexture& pad = contents.textures[14];
    ASSERT_EQ(pad.regions.size(), 4u);
    EXPECT_EQ(pad.regions[3].name, "pad_right");
    EXPECT_EQ(pad.regions[3].x0, 32);
    EXPECT_EQ(pad.flags, 1u);
    EXPECT_EQ(contents.textures[0].regions[1].name, "r2");
    EXPECT_EQ(contents.textures[0].regions[1].flags, 1u);
    EXPECT_EQ(contents.textures[19].flags, 2u);
    EXPECT_EQ(contents.textures[19].regions[1].name, "r1");
    // The atlas' Xbox chain differs from the game's exactly where the legends were painted.
    const CacheTexture& pum = contents.textures[19];
    // Both offsets count from the start of the payload, and imageSize is the length of either
    // chain. A result of zero would mean that nothing was painted.
    EXPECT_NE(std::memcmp(contents.payload.data() + pum.baseOffset, contents.payload.data() + pum.xboxOffset,
                          pum.imageSize),
              0);
    EXPECT_EQ(contents.texts[0].xboxLabel, "LS");

    // Painted icons, read back from their Xbox chains' first blocks.
    const auto xbox = [&](size_t t) { return contents.payload.data() + contents.textures[t].xboxOffset; };
    u8 rgb[48];
    // The large triangle icon (128², BC1): black top-left corner block, yellow top-right one.
    DecodeBc1Block(xbox(2), false, rgb);
    EXPECT_EQ(std::vector<u8>(rgb, rgb + 3), (std::vector<u8>{0, 0, 0}));
    // A 128-pixel row is 32 blocks of 8 bytes, so block 31 is the last one of the top row. The
    // tolerance of 8 is about one step of a 5-bit colour channel.
    DecodeBc1Block(xbox(2) + 31 * 8, false, rgb);
    EXPECT_NEAR(rgb[0], 247, 8);
    EXPECT_NEAR(rgb[1], 215, 8);
    EXPECT_NEAR(rgb[2], 3, 8);
    // The circle face button (64², BC3): a transparent grey corner, an opaque centre.
    u8 rgba[64];
    DecodeBc3Block(xbox(6), rgba);
    // The grey can be compared exactly, because 16 survives the block's colour precision: it
    // becomes 2 of 31 in five bits and 4 of 63 in six, and both expand to 16 again.
    EXPECT_EQ(std::vector<u8>(rgba, rgba + 4), (std::vector<u8>{16, 16, 16, 0}));
    // A 64-pixel row is 16 blocks of 16 bytes, so this is block column 8 of block row 8, which
    // starts at pixel (32, 32).
    DecodeBc3Block(xbox(6) + (8 * 16 + 8) * 16, rgba);
    EXPECT_EQ(rgba[3], 255);
    EXPECT_EQ(contents.meshGroups.size(), 27u);

    // The mesh records follow in the builder's order.
    std::vector<std::string> names;
    // Skips the source, the payload record's 64-byte header and the payload rounded up to 16
    // bytes; a payload of 100 bytes would take 112.
    u64 at = (source.size() + 64 + (static_cast<u64>(contents.payload.size()) + 15) / 16 * 16);
    // Reads each record's size at byte 4 and its zero-terminated name at byte 8, then steps over
    // the header and the padded data. The walk depends on every size being right, as a wrong one
    // would make it read names from the middle of a record.
    while (at < cache.size()) {
        u32 size;
        std::memcpy(&size, cache.data() + at + 4, 4);
        names.emplace_back(reinterpret_cast<const char*>(cache.data() + at + 8));
        at += 64 + (size + 15) / 16 * 16;
    }
    ASSERT_EQ(names.size(), 51u);
    EXPECT_EQ(names[0], " MX_53e0c022_0");
    EXPECT_EQ(names[3], " MK_220561e_0");
    EXPECT_EQ(names[5], " MK_ca5c0bf0_0");
    EXPECT_EQ(names[14], " MX_adcef4bd_0");
    EXPECT_EQ(names[18], " MK_310e5102_0");
    EXPECT_EQ(names[19], " MX_add3824e_0");
    EXPECT_EQ(names[50], " MK_c30f321b_0");
}

TEST(VariantBuilder, FailsOnAMissingOrWrongRecord) {
    const GlyphMap& glyphs = TestGlyphs();
    PromptFixture::UiOptions no_mesh;
    no_mesh.skipMesh = "e681102c";
    no_mesh.pumFourcc = "DXT5"; // the mesh is missed before any texture is looked at
    EXPECT_EQ(Failure([&] { Build(PromptFixture::UiArchive(no_mesh), glyphs, PromptFixture::TestToolkit()); }),
              "no MG_e681102c_0 record");
    PromptFixture::UiOptions dxt5;
    dxt5.pumFourcc = "DXT5";
    EXPECT_EQ(Failure([&] { Build(PromptFixture::UiArchive(dxt5), glyphs, PromptFixture::TestToolkit()); }),
              "TX717943C8.BB70650A.dds: expected DXT1");
    // A texture wider than the cache can hold is refused before anything is painted for it.
    std::vector<u8> wide = PromptFixture::UiArchive();
    const WadRecords records = ReadWad(wide);
    // The DDS data starts 12 bytes after the record's 64-byte header; the next line confirms it by
    // the magic.
    const u64 header = records.at("TX192AE9D1.6E1F6D78.dds").offset + 64 + 12;
    ASSERT_EQ(std::memcmp(wide.data() + header, "DDS ", 4), 0);
    const u32 side = 2048;
    // The width is at byte 16 of a DDS file, after the magic, size, flags and height. Overwriting
    // it in place keeps the archive's length, so all record offsets stay valid.
    std::memcpy(wide.data() + header + 16, &side, 4);
    EXPECT_EQ(Failure([&] { Build(wide, glyphs, PromptFixture::TestToolkit()); }),
              "TX192AE9D1.6E1F6D78.dds: incompatible prompt atlas");
}

} // namespace
