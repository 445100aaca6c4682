/*
 * Tests which path RedirectUiWad gives for the game's UI archive: the cache's path when a usable
 * cache exists or can be built, otherwise an empty one. Each test lays out files in a temporary
 * folder, asks through Ask(), then looks at the answer, the shared State() and the number of
 * builds. The fixture plugs the in-memory cache format into Builder(), so the redirect logic runs
 * without the real cache builder. An answer is remembered between calls, so a test that wants a
 * fresh decision resets the state first.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "game/prompts/archive_fixture.h"
#include "game/prompts/label_images.h"
#include "game/prompts_live/prompt_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace PromptLive;
namespace fs = std::filesystem;

// Two seeds that differ modulo 256 give different bytes at every position: seeds 1 and 9 are 8
// apart throughout, so equal-sized sources still can't be mistaken for one another.
std::vector<u8> SourceBytes(size_t size, u8 seed) {
    std::vector<u8> out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<u8>(i * 7 + seed);
    }
    return out;
}

void WriteFile(const fs::path& path, std::span<const u8> bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the contents are written out
    // before a caller goes on to read the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A file that can't be opened yields an empty vector, not an error.
std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Redirect : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed in SetUp, after the game member's constructor has emptied Builder().
        Builder().read_cache = &ReadCache;
        Builder().make_cache = [this](const fs::path& source, const fs::path& cache) {
            ++builds;
            const std::vector<u8> bytes = ReadFile(source);
            WriteFile(cache, WriteCache(bytes, FixtureTextures()));
            return true;
        };
    }
    fs::path Source() const { return dir.path() / "EXEC/WAD/PS4_LE/R_UI.WAD"; }
    fs::path Cache() const { return dir.path() / "_ostrevel_/textures/R_UI.PROMPTS.WAD"; }
    fs::path Ask() { return RedirectUiWad(dir.path(), kUiWadPath); }

    PromptGame game; // resets the state
    TestSupport::TempDir dir;
    // Atomic because the build may run on either thread of the two-thread test.
    std::atomic<int> builds{0};
};

TEST_F(Redirect, OnlyTheExactArchivePathIsRedirected) {
    // The archive does exist, so an empty answer below can only come from the requested path:
    // wrong case, a longer name, a leading slash or a neighbouring archive.
    WriteFile(Source(), SourceBytes(4096, 1));
    for (const char* path : {"exec/wad/ps4_le/r_ui.wad", "EXEC/WAD/PS4_LE/R_UI.WADX", "/EXEC/WAD/PS4_LE/R_UI.WAD",
                             "EXEC/WAD/PS4_LE/R_LANG_EN.WAD"}) {
        EXPECT_TRUE(RedirectUiWad(dir.path(), path).empty()) << path;
        EXPECT_TRUE(State().cachePath.empty()) << path;
    }
    EXPECT_EQ(builds, 0);
}

TEST_F(Redirect, NoSourceGivesNothingTwiceAndBuildsNothing) {
    EXPECT_TRUE(Ask().empty());
    // The cache path is recorded even though nothing is returned, which shows that the request was
    // recognised; with a foreign path it stays empty.
    EXPECT_EQ(State().cachePath, Cache());
    EXPECT_TRUE(Ask().empty());
    EXPECT_EQ(builds, 0);
}

TEST_F(Redirect, AValidCacheLoadsWithoutABuild) {
    const std::vector<u8> source = SourceBytes(4096, 1);
    WriteFile(Source(), source);
    WriteFile(Cache(), WriteCache(source, FixtureTextures()));
    TestSupport::LogCapture log;
    EXPECT_EQ(Ask(), Cache());
    EXPECT_EQ(builds, 0);
    // The 27 counts groups, not the 51 mesh records, since a group's two versions count once.
    EXPECT_NE(log.Take().find("Prompt models: 20 textures, 27 meshes with Xbox or keyboard versions, 2 texts"),
              std::string::npos);
    // The font's path is expected although this test never creates that file.
    EXPECT_EQ(State().fontWadPath, Source().parent_path() / "R_LANG_EN.WAD");
    EXPECT_EQ(State().labelColours[1], 0xD3D9DBu);
    EXPECT_TRUE(PromptSwapReady());
    EXPECT_EQ(Ask(), Cache());
    EXPECT_EQ(builds, 0);
}

TEST_F(Redirect, LabelsDrawnAfterTheRedirectUseTheGameFontBesideTheArchive) {
    const std::vector<u8> source = SourceBytes(4096, 1);
    WriteFile(Source(), source);
    WriteFile(Cache(), WriteCache(source, FixtureTextures()));
    WriteFile(Source().parent_path() / "R_LANG_EN.WAD",
              PromptFixture::FontArchive(PromptFixture::SimpleFont()));
    ASSERT_EQ(Ask(), Cache());
    // The first label of a live update may come before anything else asked for the glyphs.
    const Zeph::PromptModels::GlyphMap* glyphs = Zeph::PromptModels::PromptGlyphs();
    // Stops the test here, because the comparison below dereferences the pointer.
    ASSERT_NE(glyphs, nullptr);
    // The label is requested in lower case and compared with "LB" rendered directly from the
    // archive's glyphs, so the test also fixes the change to capitals. The two functions take the
    // same three fractions in a different order.
    EXPECT_EQ(Zeph::PromptModels::MakeLabelMask("lb", 48, 48, 0.39f, 0.65f, 0.52f),
              Zeph::PromptModels::RenderGlyphLabel(*glyphs, "LB", 48, 48, 0.52f, 0.65f, true, 0.39f));
}

// A game folder copied with its names in lower case: the file system finds the archive ignoring
// case, and so must the prompts, with the cache present and with the cache still to be built.
TEST_F(Redirect, AnArchiveStoredInLowerCaseIsFound) {
    const fs::path source = dir.path() / "exec/wad/ps4_le/r_ui.wad";
    const fs::path font = source.parent_path() / "r_lang_en.wad";
    WriteFile(source, SourceBytes(4096, 1));
    WriteFile(font, SourceBytes(64, 2));
    fs::path built_from;
    Builder().make_cache = [&](const fs::path& from, const fs::path& cache) {
        built_from = from;
        WriteFile(cache, WriteCache(ReadFile(from), FixtureTextures()));
        return true;
    };
    for (const bool cached : {true, false}) {
        // Without the reset the second pass would just get the first pass's remembered answer. The
        // cache file is removed for the same reason, as the first pass leaves one behind.
        ResetPromptStateForTest();
        built_from.clear();
        fs::remove(Cache());
        if (cached) {
            WriteFile(Cache(), WriteCache(SourceBytes(4096, 1), FixtureTextures()));
        }
        EXPECT_EQ(Ask(), Cache()) << cached;
        // built_from stays empty when no build ran. Otherwise it must be the lower-case path, the
        // one that really exists on a case-sensitive file system.
        EXPECT_EQ(built_from, cached ? fs::path{} : source) << cached;
        EXPECT_EQ(State().fontWadPath, font) << cached;
    }
}

TEST_F(Redirect, AStaleCacheIsRebuiltThenLoaded) {
    // Another size, and the same size with other bytes: the copy inside the cache is stale.
    for (const size_t size : {4096 + 16, 4096}) {
        ResetPromptStateForTest();
        // The count starts again for each size, so both kinds of stale cache must cause exactly
        // one build of their own.
        builds = 0;
        WriteFile(Cache(), WriteCache(SourceBytes(size, 9), FixtureTextures()));
        WriteFile(Source(), SourceBytes(4096, 1));
        EXPECT_EQ(Ask(), Cache()) << size;
        EXPECT_EQ(builds, 1) << size;
        // Still 20 after the second pass, so textures from an earlier load are not added to.
        EXPECT_EQ(State().textures.size(), 20u);
    }
}

TEST_F(Redirect, ARebuiltCacheThatIsRefusedLogsOnceAndKeepsTheNativePrompts) {
    WriteFile(Source(), SourceBytes(4096, 1));
    Builder().make_cache = [this](const fs::path&, const fs::path& cache) {
        ++builds;
        // 100 bytes are fewer than the 4096-byte source alone, so ReadCache refuses this file at
        // its first size check although the build reported success.
        WriteFile(cache, SourceBytes(100, 3));
        return true;
    };
    TestSupport::LogCapture log;
    EXPECT_TRUE(Ask().empty());
    EXPECT_TRUE(Ask().empty());
    const std::string text = log.Take();
    const std::string line = "Prompt models: could not load the generated R_UI.PROMPTS.WAD";
    ASSERT_NE(text.find(line), std::string::npos);
    // The first and last match being the same place proves that the line was logged once over both
    // requests.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(PromptSwapReady());
}

TEST_F(Redirect, ASourceOfTheBudgetSizeIsNeitherLoadedNorBuilt) {
    fs::create_directories(Source().parent_path());
    { std::ofstream(Source(), std::ios::binary); }
    // Growing an empty file gives it the full length without writing that much data. The size
    // equals the limit exactly, so this fixes the limit as exclusive.
    fs::resize_file(Source(), kMaxUiWad);
    EXPECT_TRUE(Ask().empty());
    EXPECT_EQ(builds, 0);
}

TEST_F(Redirect, EarlyTexturesBecomeInstancesAndThePendingMapEmpties) {
    const std::vector<u8> source = SourceBytes(4096, 1);
    WriteFile(Source(), source);
    WriteFile(Cache(), WriteCache(source, FixtureTextures()));
    const u64 early = game.Texture(4, 4, 1);
    Record texture("TXFIXTURE.3.dds", TexturePayload("TXFIXTURE.3.dds", 4, 4, 1, "DXT1", std::vector<u8>(8)));
    // Loaded before any redirect, so no prompt texture is known yet and the object waits under its
    // name until the cache is read.
    EXPECT_EQ(texture.Load(early), early);
    EXPECT_EQ(State().pendingTextures.count("TXFIXTURE.3.dds"), 1u);
    ASSERT_EQ(Ask(), Cache());
    const PromptTexture* t = FindPromptTexture("TXFIXTURE.3.dds");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->instances, std::vector<u64>{early});
    // Taking over the waiting object must not count as applying a variant to it.
    EXPECT_EQ(t->appliedVariant, 0u);
    EXPECT_TRUE(State().pendingTextures.empty());
}

TEST_F(Redirect, TwoThreadsAtOnceGetOneBuildAndOnePath) {
    WriteFile(Source(), SourceBytes(4096, 1));
    fs::path first;
    fs::path second;
    std::thread a([&] { first = Ask(); });
    std::thread b([&] { second = Ask(); });
    a.join();
    b.join();
    // The later thread has to wait for the build and then share its result; a second build or an
    // empty path would fail here. The paths are read only after both joins, so the test itself
    // needs no lock.
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(first, Cache());
    EXPECT_EQ(second, Cache());
}

} // namespace
