/*
 * Checks the readers for texture and material records. A test builds a payload, wraps it in a
 * one-record file with OneRecord, then compares the fields read or, through ErrorOf, the text
 * thrown, where an empty text means no error. Texture cases start from DDS headers, some made by
 * ImageMagick and others by the test support writer. Fault cases overwrite fields with Poke, at
 * offsets counted from the payload start, or shrink the record's payloadSize while the file keeps
 * its bytes.
 */
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "record_fixture.h"
#include "gpu/aot/material_texture_records.h"
#include "support/asset_image.h"
#include "support/temp_dir.h"

namespace {

using namespace Gpu::Aot;
using AotTest::ErrorOf;
using AotTest::OneRecord;
using TestSupport::DdsSpec;

// A 16 x 8 DDS file written by ImageMagick with the given compression (dxt1, dxt5 or none).
std::vector<u8> ImageMagickDds(const char* compression) {
    TestSupport::TempDir dir;
    const auto file = dir.path() / "t.dds";
    // The single quotes keep the shell from parsing the parentheses in rgba(...).
    const std::string command = std::string("convert -size 16x8 'xc:rgba(255,0,0,0.5)' -define dds:compression=") +
                                compression + " '" + file.string() + "' 2>&1";
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed command carries on
    // from here and the caller's size check stops the case.
    EXPECT_EQ(std::system(command.c_str()), 0) << "ImageMagick's convert is needed: " << command;
    const std::string bytes = TestSupport::TempDir::Read(file);
    return {bytes.begin(), bytes.end()};
}

// No value means the reader declined the record without an error; exceptions pass through to the
// test.
std::optional<WadTexture> TextureOf(const std::vector<u8>& payload) {
    const OneRecord r(TestSupport::kWadTexture, "r", payload);
    return ReadTexture(r.file, r.record);
}

TEST(TextureRecord, ImageMagickFiles) {
    // In selects, 4 to 7 pick the first to fourth stored component. BGRA keeps red third, so red
    // reads 6 and blue 4.
    const struct Case {
        const char* compression;
        u8 dataFormat;
        std::array<u8, 4> selects;
    } cases[] = {
        {"dxt1", 35, {4, 5, 6, 7}},
        {"dxt5", 37, {4, 5, 6, 7}},
        {"none", 10, {6, 5, 4, 7}}, // 32 bits per pixel, stored as BGRA
    };
    for (const Case& c : cases) {
        const std::vector<u8> dds = ImageMagickDds(c.compression);
        // A DDS file has a 4-byte magic and a 124-byte header, so fewer than 128 bytes cannot be
        // one.
        ASSERT_GE(dds.size(), 128u) << c.compression;
        const auto texture = TextureOf(TestSupport::TexturePayload(dds));
        ASSERT_TRUE(texture) << c.compression;
        EXPECT_EQ(texture->imageType, 9) << c.compression;
        EXPECT_EQ(texture->dataFormat, c.dataFormat) << c.compression;
        EXPECT_EQ(texture->numFormat, 0) << c.compression;
        EXPECT_EQ(texture->dstSelect, c.selects) << c.compression;
        EXPECT_EQ(texture->width, 16) << c.compression;
        EXPECT_EQ(texture->height, 8) << c.compression;
        EXPECT_EQ(texture->depth, 1) << c.compression;
        EXPECT_EQ(texture->samples, 0) << c.compression;
    }
}

TEST(TextureRecord, PixelFormatClasses) {
    constexpr u32 kRgb = 0x40, kAlpha = 0x1;
    // The FourCC is compared whole: DXT0 differs from DXT1 only in bit 24, as '0' is 0x30 and '1'
    // is 0x31, and is refused. At 16 bits per pixel the flags and the alpha mask decide together:
    // RGB with alpha gives 18 for mask 0x8000 and 19 for 0xF000, while alpha without RGB gives the
    // two-component 3 for 0xFF or 0xFF00 and the one-component 2 for 0x00F0. A select of 0 or 1 is
    // that constant, so RGB without alpha reads alpha as 1.
    const struct Case {
        const char* name;
        DdsSpec dds;
        int dataFormat; // -1: the format is not handled
        std::array<u8, 4> selects;
    } cases[] = {
        {"DXT1", {.fourCc = "DXT1"}, 35, {4, 5, 6, 7}},
        {"DXT2", {.fourCc = "DXT2"}, 36, {4, 5, 6, 7}},
        {"DXT3", {.fourCc = "DXT3"}, 36, {4, 5, 6, 7}},
        {"DXT4", {.fourCc = "DXT4"}, 37, {4, 5, 6, 7}},
        {"DXT5", {.fourCc = "DXT5"}, 37, {4, 5, 6, 7}},
        {"BC5", {.fourCc = "ATI2"}, -1, {}},
        {"DXT1 with bit 24 cleared", {.fourCc = "DXT0"}, -1, {}},
        {"32 bits", {.pixelFlags = kRgb | kAlpha, .fourCc = "", .bitCount = 32}, 10, {6, 5, 4, 7}},
        {"8 bits alpha", {.pixelFlags = 0x2, .fourCc = "", .bitCount = 8}, 1, {0, 0, 0, 4}},
        {"8 bits RGB", {.pixelFlags = kRgb, .fourCc = "", .bitCount = 8}, 1, {4, 4, 4, 1}},
        {"16 bits luminance alpha FF", {.pixelFlags = kAlpha | 0x20000, .fourCc = "", .bitCount = 16, .alphaMask = 0xFF}, 3,
         {4, 4, 4, 5}},
        {"16 bits luminance alpha FF00", {.pixelFlags = kAlpha, .fourCc = "", .bitCount = 16, .alphaMask = 0xFF00}, 3,
         {4, 4, 4, 5}},
        {"16 bits 5551", {.pixelFlags = kRgb | kAlpha, .fourCc = "", .bitCount = 16, .alphaMask = 0x8000}, 18, {5, 6, 7, 4}},
        {"16 bits 4444", {.pixelFlags = kRgb | kAlpha, .fourCc = "", .bitCount = 16, .alphaMask = 0xF000}, 19, {5, 6, 7, 4}},
        {"16 bits 565", {.pixelFlags = kRgb, .fourCc = "", .bitCount = 16}, 16, {4, 5, 6, 1}},
        {"16 bits RGB alpha 0F00", {.pixelFlags = kRgb, .fourCc = "", .bitCount = 16, .alphaMask = 0x0F00}, -1, {}},
        {"16 bits alpha, other mask", {.pixelFlags = kAlpha, .fourCc = "", .bitCount = 16, .alphaMask = 0x00F0}, 2, {4, 4, 4, 4}},
        {"16 bits luminance", {.pixelFlags = 0x20000, .fourCc = "", .bitCount = 16}, 2, {4, 4, 4, 4}},
        {"16 bits, other flags", {.pixelFlags = 0x20002, .fourCc = "", .bitCount = 16}, -1, {}},
        {"24 bits", {.pixelFlags = kRgb, .fourCc = "", .bitCount = 24}, -1, {}},
    };
    for (const Case& c : cases) {
        const std::vector<u8> payload = TestSupport::TexturePayload(TestSupport::DdsFile(c.dds));
        const OneRecord r(TestSupport::kWadTexture, "r", payload);
        std::optional<WadTexture> texture;
        const std::string error = ErrorOf([&] { texture = ReadTexture(r.file, r.record); });
        if (c.dataFormat < 0) {
            EXPECT_EQ(error, "DDS format not handled by original 01213c30/011c7970") << c.name;
            continue;
        }
        // The error is checked before the optional, so a throw is reported with its text and not
        // as a missing value.
        ASSERT_EQ(error, "") << c.name;
        ASSERT_TRUE(texture) << c.name;
        EXPECT_EQ(texture->dataFormat, c.dataFormat) << c.name;
        EXPECT_EQ(texture->numFormat, 0) << c.name;
        EXPECT_EQ(texture->dstSelect, c.selects) << c.name;
    }
}

TEST(TextureRecord, ImageTypeExtentAndRecordRules) {
    // Extents keep their low 16 bits: 0x12345 becomes 0x2345 and 0x10008 becomes 8. A cube wins
    // over the volume bit when caps2 has both. With the volume bit and depth 0 the type stays 9
    // and the depth reads 1. Without that bit a depth of 3 is still reported, although the type
    // stays 9.
    const struct Case {
        const char* name;
        DdsSpec dds;
        u8 type;
        u16 width, height, depth;
        u8 flagBit28;
    } cases[] = {
        {"plain", {.width = 4096, .height = 2048}, 9, 4096, 2048, 1, 0},
        {"low 16 bits of the extent", {.width = 0x12345, .height = 0x10008}, 9, 0x2345, 8, 1, 0},
        {"cube", {.depth = 6, .caps2 = 0xFE00 | 0x200000}, 11, 4, 4, 6, 0},
        {"caps2 bit 8 alone is no cube", {.caps2 = 0x100}, 9, 4, 4, 1, 0},
        {"volume", {.depth = 16, .caps2 = 0x200000}, 10, 4, 4, 16, 0},
        {"volume of depth 0", {.depth = 0, .caps2 = 0x200000}, 9, 4, 4, 1, 0},
        {"depth without the volume bit", {.depth = 3}, 9, 4, 4, 3, 0},
        {"flag bit 28", {.flags = 0x10001007}, 9, 4, 4, 1, 1},
    };
    for (const Case& c : cases) {
        const auto texture = TextureOf(TestSupport::TexturePayload(TestSupport::DdsFile(c.dds)));
        ASSERT_TRUE(texture) << c.name;
        EXPECT_EQ(texture->imageType, c.type) << c.name;
        EXPECT_EQ(texture->width, c.width) << c.name;
        EXPECT_EQ(texture->height, c.height) << c.name;
        EXPECT_EQ(texture->depth, c.depth) << c.name;
        EXPECT_EQ(texture->ddsFlagBit28, c.flagBit28) << c.name;
    }

    const std::vector<u8> dxt5 = TestSupport::TexturePayload(TestSupport::DdsFile({.fourCc = "DXT5"}));
    // The DDS file starts at payload offset 76, and 76 + 128 header bytes make 204.
    ASSERT_EQ(dxt5.size(), 204u);
    EXPECT_EQ(TextureOf(dxt5)->dataFormat, 37);
    OneRecord cut(TestSupport::kWadTexture, "r", dxt5);
    // One byte less than the header needs. The byte is still in the file, so the check must use
    // the record's size.
    cut.record.payloadSize = 203;
    EXPECT_EQ(ErrorOf([&] { ReadTexture(cut.file, cut.record); }), kOutsideRecord);
    OneRecord other(TestSupport::kWadTexture, "r", std::vector<u8>(10, 0xEE));
    // First byte 3 marks another kind of record. Ten bytes are far too few for a DDS header, so
    // the kind has to be tested before the size.
    other.Poke<u8>(0, 3);
    EXPECT_EQ(ErrorOf([&] { EXPECT_FALSE(ReadTexture(other.file, other.record)); }), "");
    OneRecord noDds(TestSupport::kWadTexture, "r", dxt5);
    // Offset 79 = 76 + 3 is the fourth byte of the DDS magic.
    noDds.Poke<u8>(79, 'X');
    EXPECT_EQ(ErrorOf([&] { ReadTexture(noDds.file, noDds.record); }), "Texture has no DDS header");
}

TEST(MaterialRecord, PassesReferencesAndExtension) {
    // Fills the 56-byte name field with no room for a NUL, so the reader must stop at the field's
    // width.
    const std::string longName(56, 'n');
    const std::vector<TestSupport::MaterialPassSpec> passes = {
        {.shaderId = 11},
        {.shaderId = 12, .refs = {{0, "diffuse"}, {7, longName + "tail"}}},
    };
    using Entries = std::vector<TestSupport::MaterialExtensionEntry>;
    // Of several tag-1 entries the first wins, and other tags are passed over. A missing extension
    // block, a block without entries and one without tag 1 all give kNoMaterialExtension. Bit 12
    // is set in 0x1000 and clear in 0x0FFF, so flagBit12 cannot come from a lower bit.
    const struct Case {
        const char* name;
        u32 flags;
        std::vector<TestSupport::MaterialPassSpec> passes;
        std::optional<Entries> extension;
        std::array<u8, 6> want;
    } cases[] = {
        {"no passes, no extension", 0x1000, {}, std::nullopt, kNoMaterialExtension},
        {"first tag-1 entry", 0x0FFF, passes, Entries{{2, {9, 9, 9, 9, 9, 9}}, {1, {1, 2, 3, 4, 5, 6}}, {1, {7, 7, 7, 7, 7, 7}}},
         {1, 2, 3, 4, 5, 6}},
        {"no tag-1 entry", 0, passes, Entries{{2, {9, 9, 9, 9, 9, 9}}}, kNoMaterialExtension},
        {"empty entry table", 0, {}, Entries{}, kNoMaterialExtension},
    };
    for (const Case& c : cases) {
        const OneRecord r(TestSupport::kWadMaterial, "r", TestSupport::MaterialPayload(c.flags, c.passes, c.extension));
        const WadMaterial m = ReadMaterial(r.file, r.record);
        EXPECT_EQ(m.flags, c.flags) << c.name;
        EXPECT_EQ(m.flagBit12, (c.flags >> 12) & 1) << c.name;
        EXPECT_EQ(m.extension, c.want) << c.name;
        // A wrong count stops the test here, since the loop below indexes both lists.
        ASSERT_EQ(m.passes.size(), c.passes.size()) << c.name;
        for (std::size_t p = 0; p < c.passes.size(); ++p) {
            EXPECT_EQ(m.passes[p].shaderId, c.passes[p].shaderId) << c.name;
            ASSERT_EQ(m.passes[p].textureRefs.size(), c.passes[p].refs.size()) << c.name;
            for (std::size_t i = 0; i < c.passes[p].refs.size(); ++i) {
                EXPECT_EQ(m.passes[p].textureRefs[i].slot, c.passes[p].refs[i].first) << c.name;
                EXPECT_EQ(m.passes[p].textureRefs[i].name, c.passes[p].refs[i].second.substr(0, 56)) << c.name;
            }
        }
    }
}

TEST(MaterialRecord, Faults) {
    // One pass of one reference at 88, the extension block at 320 with one entry (table at 328,
    // data at 332), end 364.
    const auto one = [] {
        return OneRecord(TestSupport::kWadMaterial, "r",
                         TestSupport::MaterialPayload(0, {{.shaderId = 1, .refs = {{0, "t"}}}}, std::vector<TestSupport::MaterialExtensionEntry>{{}}));
    };
    // Pins the layout that the fixed offsets below rely on.
    ASSERT_EQ(one().record.payloadSize, 364u);
    // The tag-1 data is 32 bytes, addressed from the block at 320: offset 13 ends at 365, one past
    // the record, while 12 ends at 364. Ten table entries of 4 bytes end at 328 + 40 = 368. A
    // payload of 327 cuts the 8-byte block header. An entry with another tag may hold 0xFFFF, as
    // its offset is not used, and with the flag at 82 cleared nothing from 320 on is needed.
    const struct Case {
        const char* name;
        std::function<void(OneRecord&)> damage;
        std::string want;
    } cases[] = {
        {"as written", nullptr, ""},
        {"payload under 88 bytes", [](OneRecord& r) { r.record.payloadSize = 87; }, kOutsideRecord},
        {"passes past the record", [](OneRecord& r) { r.Poke<u16>(80, 3); }, kOutsideRecord},
        {"references past the record", [](OneRecord& r) { r.Poke<u8>(88 + 24, 3); }, kOutsideRecord},
        {"extension block past the record", [](OneRecord& r) { r.record.payloadSize = 327; }, kOutsideRecord},
        {"entry table past the record", [](OneRecord& r) { r.Poke<u16>(320 + 2, 10); }, kOutsideRecord},
        {"tag-1 data past the record", [](OneRecord& r) { r.Poke<u16>(328 + 2, 364 - 320 - 31); }, kOutsideRecord},
        {"tag-1 data ending at the record end", [](OneRecord& r) { r.Poke<u16>(328 + 2, 364 - 320 - 32); }, ""},
        {"other tags are not followed", [](OneRecord& r) { r.Poke<u16>(328, 5); r.Poke<u16>(328 + 2, 0xFFFF); }, ""},
        {"no extension flag", [](OneRecord& r) { r.Poke<u16>(82, 0); r.record.payloadSize = 320; }, ""},
    };
    for (const Case& c : cases) {
        // A new record for each case keeps one case's damage out of the next.
        OneRecord r = one();
        if (c.damage) {
            c.damage(r);
        }
        EXPECT_EQ(ErrorOf([&] { ReadMaterial(r.file, r.record); }), c.want) << c.name;
    }
}

} // namespace
