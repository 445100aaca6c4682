/*
 * Checks how a game texture and a painted image become a TextureVariant. A test builds a DDS with
 * Dds and FlatChain, and Intake stores it as the one record of an archive, indexes that archive
 * and passes both to AddTextureVariant. The outcome is either one variant holding the native and
 * the new mip chain, or an exception that leaves the list empty.
 */
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "failure.h"
#include "game/prompts/block_codec.h"
#include "game/prompts/texture_intake.h"

namespace {

using namespace Zeph::PromptModels;
using PromptFixture::Dds;
using PromptFixture::Failure;
using PromptFixture::FlatChain;

constexpr const char* kName = "TXTEST.dds";

Zeph::FloatImage Image(s32 w, s32 h, s32 channels = 4) {
    return {w, h, channels, std::vector<float>(static_cast<size_t>(w) * h * channels, 128.0f)};
}

// The record must be in the archive before ReadWad indexes it, and the archive must not change
// afterwards, since the records locate data inside it. Results gather in out, which each test
// inspects.
struct Intake {
    std::vector<u8> archive;
    WadRecords records;
    std::vector<TextureVariant> out;

    explicit Intake(const std::vector<u8>& dds) {
        PromptFixture::Record(archive, kWadTexture, kName, dds);
        records = ReadWad(archive);
    }
    void Add(const Zeph::FloatImage& image, bool bc3) {
        AddTextureVariant({archive, records, out}, kName, image, {{"r", 0, 0, 4, 4, 1}}, bc3);
    }
};

TEST(TextureIntake, CompletesAShortBc3ChainFromItsLastLevel) {
    // 64² with 7 levels: 4096 + 1024 + 256 + 64 + 16 + 16 + 16 bytes; the file stops after level 3.
    std::vector<u8> chain = FlatChain(64, 7, true);
    ASSERT_EQ(chain.size(), 5488u);
    // 5440 = 4096 + 1024 + 256 + 64, the end of level 3, so three one-block levels of 16 bytes
    // have to be made.
    chain.resize(5440);
    Intake t(Dds("DXT5", 64, 64, 7, 0, chain));
    t.Add(Image(64, 64), true);
    ASSERT_EQ(t.out.size(), 1u);
    const TextureVariant& v = t.out[0];
    EXPECT_EQ(v.nativeChain.size(), 5488u);
    EXPECT_EQ(v.variantChain.size(), 5488u);
    // Compares only the 5440 bytes the file had: levels that are present must be kept byte for
    // byte.
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), v.nativeChain.begin()));
    // The regenerated 1 × 1 levels decode to the grey of level 3.
    u8 rgba[64];
    // The last level is the final 16-byte block, at 5488 - 16 = 5472. The tolerance covers the
    // 5-bit red of the block's endpoints.
    DecodeBc3Block(v.nativeChain.data() + 5472, rgba);
    EXPECT_NEAR(rgba[0], 90, 2);
    EXPECT_EQ(v.mipCount, 7u);
    EXPECT_EQ(v.flags, 1u);
    EXPECT_EQ(v.regions.at(0).name, "r");
}

TEST(TextureIntake, RefusesTexturesThatDoNotFit) {
    std::vector<u8> bc3 = FlatChain(64, 7, true);
    // Ends half-way through the 16-byte block of level 4. A BC3 chain may stop between levels but
    // not inside one.
    std::vector<u8> partial(bc3.begin(), bc3.begin() + 5440 + 8);
    std::vector<u8> extra = bc3;
    extra.push_back(0);
    std::vector<u8> bc1 = FlatChain(64, 7, false);
    bc1.resize(bc1.size() - 8); // the last 1 × 1 level is missing
    // With no pixel data the last byte belongs to the header, so dropping it leaves the header
    // incomplete. That is reported like a wrong format.
    std::vector<u8> short_header = Dds("DXT5", 64, 64, 7, 0, {});
    short_header.pop_back();
    struct Case {
        const char* what;
        std::vector<u8> dds;
        s32 w, h;
        bool bc3;
        std::string message;
    } cases[] = {
        {"partial level 4", Dds("DXT5", 64, 64, 7, 0, partial), 64, 64, true, "truncated native BC3 mip chain"},
        {"bytes after level 6", Dds("DXT5", 64, 64, 7, 0, extra), 64, 64, true,
         "native BC3 texture exceeds expected mip chain size"},
        {"DXT1 level missing", Dds("DXT1", 64, 64, 7, 0, bc1), 64, 64, false,
         "TXTEST.dds: unexpected DXT1 pixel byte count"},
        {"256x128 for 256x256", Dds("DXT1", 256, 128, 1, 0, FlatChain(256, 1, false)), 256, 256, false,
         "TXTEST.dds: incompatible prompt atlas"},
        {"12 levels at 1024", Dds("DXT5", 1024, 1024, 12, 0, {}), 1024, 1024, true,
         "TXTEST.dds: incompatible prompt atlas"},
        {"DXT1 for DXT5", Dds("DXT1", 64, 64, 7, 0, bc1), 64, 64, true, "TXTEST.dds: expected DXT5"},
        {"header cut short", short_header, 64, 64, true, "TXTEST.dds: expected DXT5"},
    };
    for (const Case& c : cases) {
        Intake t(c.dds);
        EXPECT_EQ(Failure([&] { t.Add(Image(c.w, c.h), c.bc3); }), c.message) << c.what;
        // A refused texture must not leave a half-filled variant in the list.
        EXPECT_TRUE(t.out.empty()) << c.what;
    }
}

TEST(TextureIntake, MipCountZeroIsOneLevel) {
    Intake t(Dds("DXT1", 16, 16, 0, 0, FlatChain(16, 1, false)));
    t.Add(Image(16, 16, 3), false);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(t.out[0].mipCount, 1u);
    // One 16 x 16 level is 4 x 4 blocks of 8 bytes.
    EXPECT_EQ(t.out[0].variantChain.size(), 128u);
}

} // namespace
