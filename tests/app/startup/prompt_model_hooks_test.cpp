// Start-up joins the run-time prompt tables to the prompt builder: a cache the builder made reads
// into the tables with each texture's two chains, its regions, texts and mesh groups.
#include <cstring>
#include <span>

#include <gtest/gtest.h>

#include "app/startup/prompt_model_hooks.h"
#include "game/patches/installer.h"
#include "game/prompts/live/prompt_state.h"
#include "game/prompts/prompt_cache.h"
#include "game/prompts/variant_builder.h"
#include "game/prompts/archive_fixture.h"

namespace {

using namespace Zeph::PromptModels;

// The same cache bytes are read twice, by ParseCache and by the hook AddPromptModels put in place,
// and the two results are compared field by field.
TEST(PromptModelHooks, ABuiltCacheReadsIntoTheRunTimeTables) {
    Zeph::Patches::InstallSettings install;
    Zeph::AddPromptModels(install);
    // The slot is checked before it is called below, so a missing hook ends the test here.
    ASSERT_TRUE(Builder().read_cache);
    const std::vector<u8> source = PromptFixture::UiArchive();
    const std::vector<u8> font = PromptFixture::FontArchive(PromptFixture::SimpleFont());
    const std::vector<u8> cache = Build(source, LoadGlyphs(std::span<const u8>(font)), PromptFixture::TestToolkit());
    CacheContents built;
    ASSERT_TRUE(ParseCache(cache, source.size(), built));

    LoadedPromptCache loaded;
    ASSERT_TRUE(Builder().read_cache(cache, source.size(), loaded));
    EXPECT_EQ(loaded.labelColours[0], built.labelColour1);
    EXPECT_EQ(loaded.labelColours[1], built.labelColour2);
    // A size mismatch must stop the test, since the loop uses one index for both lists.
    ASSERT_EQ(loaded.textures.size(), built.textures.size());
    for (size_t i = 0; i < built.textures.size(); ++i) {
        SCOPED_TRACE(built.textures[i].name);
        const CacheTexture& b = built.textures[i];
        const PromptTexture& t = loaded.textures[i];
        EXPECT_EQ(t.name, b.name);
        EXPECT_EQ(t.flags, b.flags);
        ASSERT_EQ(t.baseImage.size(), b.imageSize);
        ASSERT_EQ(t.xboxImage.size(), b.imageSize);
        // Both sizes were asserted equal to imageSize above, so this compare stays inside the
        // run-time image. The parsed side has no image of its own, only an offset into the shared
        // payload.
        EXPECT_EQ(std::memcmp(t.xboxImage.data(), built.payload.data() + b.xboxOffset, b.imageSize), 0);
        ASSERT_EQ(t.regions.size(), b.regions.size());
        for (size_t r = 0; r < b.regions.size(); ++r) {
            EXPECT_EQ(t.regions[r].name, b.regions[r].name);
            EXPECT_EQ(t.regions[r].x1, b.regions[r].x1);
            // The cache keeps an integer and the run-time region a bool, so every nonzero value
            // has to arrive as true.
            EXPECT_EQ(t.regions[r].flag, b.regions[r].flags != 0);
        }
    }
    ASSERT_EQ(loaded.texts.size(), built.texts.size());
    EXPECT_EQ(loaded.texts[0].xboxLabel, built.texts[0].xboxLabel);
    EXPECT_EQ(loaded.texts[0].bindingName, built.texts[0].binding);
    EXPECT_EQ(loaded.meshGroups.size(), built.meshGroups.size());

    // A damaged file is refused whole.
    std::vector<u8> damaged = cache;
    // Resizing leaves the leading bytes as they were built, so the refusal cannot come from a bad
    // beginning.
    damaged.resize(source.size() + 64);
    LoadedPromptCache refused;
    EXPECT_FALSE(Builder().read_cache(damaged, source.size(), refused));
}

} // namespace
