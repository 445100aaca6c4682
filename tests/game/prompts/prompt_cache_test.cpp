/*
 * Checks that a cache file built in memory is read back and that spoiled copies of it are refused.
 * The builder appends one payload record and then the mesh records to a dummy source, and keeps
 * the offsets that the refusal cases need to patch single fields. Those edits depend on the binary
 * layout of records, texture entries and regions, so a change of format means changing the offsets
 * here as well. A failed read must also leave the result empty.
 */
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "game/prompts/block_codec.h"
#include "game/prompts/prompt_cache.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::PromptModels;

// Where a small cache puts what the refusal cases edit.
struct SmallCache {
    // The whole file: the source bytes first, then the cache's own records.
    std::vector<u8> bytes;
    // The size of the source part, which is also where the payload record starts; the reader has
    // to be given the same value.
    u64 source = 0;
    size_t payload = 0;   // offset of the ZP_PROMPTS payload
    size_t firstMesh = 0; // offset of the first mesh record
    size_t meshBytes = 0; // of one mesh record
};

// A 32-byte source, 20 textures of 8 × 4 BC1 (the first named with 32 characters, with a region
// named with 16) and 51 one-block mesh records.
SmallCache MakeSmallCache(u32 meshes = kCacheMeshRecords) {
    SmallCache c;
    c.bytes.assign(32, 0xAB);
    c.source = c.bytes.size();
    std::vector<TextureVariant> textures;
    for (u32 t = 0; t < kCacheTextures; ++t) {
        TextureVariant v;
        // The name field is 32 bytes, so the first name fills it with no room for a NUL and must
        // still be read back whole.
        v.name = t == 0 ? std::string(32, 'N') : "TX" + std::to_string(t) + ".dds";
        v.width = 8;
        v.height = 4;
        v.mipCount = 4;
        // The fill bytes identify the images: native data of texture t holds t and variant data t
        // + 100, so texture 0 reads 0 and 100.
        v.nativeChain.assign(MipChainSize(8, 4, 4, false), static_cast<u8>(t));
        v.variantChain.assign(v.nativeChain.size(), static_cast<u8>(t + 100));
        v.regions = {{t == 0 ? std::string(16, 'r') : "cell", 0, 0, 8, 4, 1}};
        textures.push_back(std::move(v));
    }
    const std::vector<u8> payload = WriteCachePayload(textures, {{"SCP_L3Text", "LS", "l3"}, {"SCP_RL3Text", "RS", "r3"}});
    PromptFixture::Record(c.bytes, kWadPromptVariants, "ZP_PROMPTS", payload);
    // A record has a 64-byte header: kind at 0, payload size at 4 and name at 8.
    c.payload = c.source + 64;
    c.firstMesh = c.bytes.size();
    for (u32 m = 0; m < meshes; ++m) {
        // Even m gives an X record and odd m a K record of the same number, so 51 records make
        // numbers 0 to 25: 25 pairs and a single X.
        PromptFixture::Record(c.bytes, kWadMesh, (m % 2 ? " MK_" : " MX_") + std::to_string(m / 2), std::vector<u8>(5, 1));
    }
    // The 5 payload bytes are padded to 16, so a record takes 80 bytes.
    c.meshBytes = 64 + 16;
    return c;
}

void Put32(std::vector<u8>& b, size_t at, u32 v) {
    std::memcpy(b.data() + at, &v, 4);
}

TEST(PromptCache, AWrittenCacheReadsBack) {
    const SmallCache c = MakeSmallCache();
    TestSupport::TempDir dir;
    // The length is passed explicitly because the bytes contain zeros.
    const auto path = dir.Write("R_UI.PROMPTS.WAD", std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
    CacheContents cache;
    ASSERT_TRUE(ReadCacheForTest(path, c.source, cache));
    EXPECT_EQ(cache.labelColour1, 0x070707u);
    EXPECT_EQ(cache.labelColour2, 0xD3D9DBu);
    ASSERT_EQ(cache.textures.size(), 20u);
    const CacheTexture& t = cache.textures[0];
    EXPECT_EQ(t.name, std::string(32, 'N'));
    EXPECT_EQ(t.regions.at(0).name, std::string(16, 'r'));
    EXPECT_EQ(t.regions[0].flags, 1u);
    // Five blocks of 8 bytes.
    EXPECT_EQ(t.imageSize, 40u); // 8 × 4 with 4 levels: 2 + 1 + 1 + 1 blocks
    EXPECT_EQ(t.baseOffset % 16, 0u);
    EXPECT_EQ(cache.payload[t.xboxOffset], 100);
    EXPECT_EQ(cache.textures[19].name, "TX19.dds");
    EXPECT_EQ(cache.payload[cache.textures[19].baseOffset], 19);
    ASSERT_EQ(cache.texts.size(), 2u);
    EXPECT_EQ(cache.texts[1].textId, "SCP_RL3Text");
    EXPECT_EQ(cache.texts[1].binding, "r3");
    // An X and a K record of one hash are one group.
    EXPECT_EQ(cache.meshGroups.size(), 26u);
    EXPECT_TRUE(cache.meshGroups.contains("MG_0"));
    // Looked for at another source size, the record is not found.
    EXPECT_FALSE(ReadCacheForTest(path, c.source + 16, cache));
    // The contents of the earlier successful read must not survive a failed one.
    EXPECT_TRUE(cache.textures.empty());
    EXPECT_FALSE(ReadCacheForTest(dir.path() / "missing", c.source, cache));
}

TEST(PromptCache, RefusesMalformedFiles) {
    const SmallCache base = MakeSmallCache();
    // The payload begins with a 24-byte header, which holds the version at 4 and the texture count
    // at 16.
    const size_t entry0 = base.payload + 24;
    // The texture's regions follow its 64-byte entry directly. A region has a 16-byte name, then
    // 16-bit corners with x0 at 16 and x1 at 20.
    const size_t region0 = entry0 + 64;
    struct Case {
        const char* what;
        std::function<void(SmallCache&)> edit;
    } cases[] = {
        {"version 7", [](SmallCache& c) { Put32(c.bytes, c.payload + 4, 7); }},
        {"version 9", [](SmallCache& c) { Put32(c.bytes, c.payload + 4, 9); }},
        {"21 textures", [](SmallCache& c) { Put32(c.bytes, c.payload + 16, 21); }},
        {"x1 = width + 1", [&](SmallCache& c) { std::memcpy(c.bytes.data() + region0 + 20, "\x09\x00", 2); }},
        {"x0 = x1", [&](SmallCache& c) { std::memcpy(c.bytes.data() + region0 + 16, "\x08\x00", 2); }},
        {"12 levels at 1024²",
         [&](SmallCache& c) {
             Put32(c.bytes, entry0 + 32, 1024);
             Put32(c.bytes, entry0 + 36, 1024);
             Put32(c.bytes, entry0 + 40, 12);
             // The size is made to match the 12 levels, so only the level count is wrong: 1024
             // halves down to 1 in 11 levels.
             Put32(c.bytes, entry0 + 44, static_cast<u32>(MipChainSize(1024, 1024, 12, false)));
         }},
        {"image size off by one", [&](SmallCache& c) { Put32(c.bytes, entry0 + 44, 41); }},
        {"no base image", [&](SmallCache& c) { Put32(c.bytes, entry0 + 48, 0); }},
        {"width 1025", [&](SmallCache& c) { Put32(c.bytes, entry0 + 32, 1025); }},
        {"50 mesh records", [](SmallCache& c) { c.bytes.resize(c.bytes.size() - c.meshBytes); }},
        {"52 mesh records", [](SmallCache& c) { PromptFixture::Record(c.bytes, kWadMesh, " MX_x", std::vector<u8>(5, 1)); }},
        {"one stray byte", [](SmallCache& c) { c.bytes.push_back(0); }},
        {"a name \" MX_\" alone", [](SmallCache& c) { std::memcpy(c.bytes.data() + c.firstMesh + 8, " MX_\0", 5); }},
        {"\" MX\" without underscore", [](SmallCache& c) { std::memcpy(c.bytes.data() + c.firstMesh + 8, " MXa0", 4); }},
        {"empty mesh record", [](SmallCache& c) { Put32(c.bytes, c.firstMesh + 4, 0); }},
        {"wrong record name", [](SmallCache& c) { c.bytes[c.source + 8 + 10] = 'X'; }},
        {"wrong record kind", [](SmallCache& c) { Put32(c.bytes, c.source, 23); }},
        {"payload past the file", [](SmallCache& c) { Put32(c.bytes, c.source + 4, 0x7FFFFFF0); }},
        {"region count past the payload", [&](SmallCache& c) { Put32(c.bytes, entry0 + 56, 0x40000000); }},
    };
    CacheContents out;
    {
        SmallCache c = base;
        // The unedited cache has to parse, or the refusals below would prove nothing. It also
        // leaves the result filled for the first case to clear.
        ASSERT_TRUE(ParseCache(c.bytes, c.source, out));
    }
    for (const Case& k : cases) {
        // Each edit works on its own copy, so the damage does not add up.
        SmallCache c = base;
        k.edit(c);
        EXPECT_FALSE(ParseCache(c.bytes, c.source, out)) << k.what;
        EXPECT_TRUE(out.textures.empty() && out.payload.empty()) << k.what;
    }
    // A name after the NUL of "ZP_PROMPTS" is not looked at.
    SmallCache c = base;
    // The name takes bytes 0 to 9 and its NUL byte 10, so byte 12 is past the end. The wrong-name
    // case above overwrites the NUL itself, which makes the name longer.
    c.bytes[c.source + 8 + 12] = 'Q';
    EXPECT_TRUE(ParseCache(c.bytes, c.source, out));
}

} // namespace
