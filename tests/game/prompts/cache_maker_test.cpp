/*
 * Builds small game folders out of fixture archives, runs the cache maker on them and judges it by
 * the file it leaves, the text it logs and the temporary files beside the cache. GameFolder writes
 * the sources and works out the cache path; Make then runs the maker, and the tests read the
 * result back or compare its bytes. Log capture has to begin before Make for its lines to be seen.
 * The later tests interfere with the build through a damaged archive, an injected sync failure or
 * a kill at a random moment, and check which cache is then in place.
 */
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "game/prompts/cache_maker.h"
#include "game/prompts/prompt_cache.h"
#include "host/file_ops.h"
#include "support/killed_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::PromptModels;
namespace fs = std::filesystem;

// The view does not own its bytes, so the vector must outlive it. A temporary passed straight into
// dir.Write is fine, because it lives until the end of that full expression.
std::string_view Text(const std::vector<u8>& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A game folder with both archives and the cache's place in a user folder not made yet.
struct GameFolder {
    TestSupport::TempDir dir;
    fs::path uiWad;
    fs::path cache;
    // Kept in memory so that tests can work out how many bytes the cache adds to its source.
    std::vector<u8> source;

    // With font false the language archive is left out, for tests that write it under another name
    // or want the build to fail.
    explicit GameFolder(const PromptFixture::UiOptions& options = {}, bool font = true) {
        source = PromptFixture::UiArchive(options);
        uiWad = dir.Write("game/R_UI.WAD", Text(source));
        if (font) {
            dir.Write("game/R_LANG_EN.WAD", Text(PromptFixture::FontArchive(PromptFixture::SimpleFont())));
        }
        // Only the path is formed here. The user folder does not exist until Make creates it or a
        // test writes an old cache there.
        cache = dir.path() / "user/textures/R_UI.PROMPTS.WAD";
    }
    bool Make() { return MakeCache(uiWad, cache, PromptFixture::TestToolkit()); }
    // Looks only in the cache's own folder, and the iterator throws if that folder is missing, so
    // callers must know that it exists.
    bool NoTemporary() const {
        for (const auto& e : fs::directory_iterator(cache.parent_path())) {
            if (e.path().extension() == ".tmp") {
                return false;
            }
        }
        return true;
    }
};

TEST(CacheMaker, MakesTheCacheAndLogsWhatItAdded) {
    GameFolder g;
    TestSupport::LogCapture log;
    // An assertion rather than an expectation, because file_size below would throw if there were
    // no cache.
    ASSERT_TRUE(g.Make());
    const auto size = fs::file_size(g.cache);
    CacheContents contents;
    EXPECT_TRUE(ReadCacheForTest(g.cache, g.source.size(), contents));
    const std::string text = log.Take();
    // The logged figure is the growth over the source, not the size of the cache. The elapsed time
    // after it varies, so the match stops at "in ".
    EXPECT_NE(text.find(fmt::format("Prompt models: made R_UI.PROMPTS.WAD (+{} bytes) in ", size - g.source.size())),
              std::string::npos)
        << text;
    EXPECT_TRUE(g.NoTemporary());
}

TEST(CacheMaker, TheFontArchiveIsFoundIgnoringCase) {
    GameFolder g({}, false);
    g.dir.Write("game/r_lang_en.wad", Text(PromptFixture::FontArchive(PromptFixture::SimpleFont())));
    EXPECT_TRUE(g.Make());
}

TEST(CacheMaker, TheMemoryBudgetIsInclusive) {
    // The build adds the same bytes whatever the source holds besides, so a filler record sets
    // the total; archives grow in 16-byte steps, so one step past the budget is the next size.
    GameFolder probe;
    // This first build only measures: what it adds to a source without filler is then used to size
    // the sources in the loop.
    ASSERT_TRUE(probe.Make());
    const u64 added = fs::file_size(probe.cache) - probe.source.size();
    for (const u64 extra : {u64{0}, u64{16}}) {
        PromptFixture::UiOptions options;
        // The filler record costs 64 bytes beyond its payload, so they are taken off here. The
        // source becomes the probe's size + filler + 64, and with the added bytes the cache comes
        // to exactly kCacheBudget + extra.
        options.filler = kCacheBudget - added - probe.source.size() - 64 + extra;
        GameFolder g(options);
        // Guards the arithmetic above: if the fixture's overhead changed, the test would stop here
        // instead of probing the wrong size.
        ASSERT_EQ(g.source.size() + added, kCacheBudget + extra);
        TestSupport::LogCapture log;
        if (extra == 0) {
            EXPECT_TRUE(g.Make());
            EXPECT_EQ(fs::file_size(g.cache), kCacheBudget);
        } else {
            EXPECT_FALSE(g.Make());
            EXPECT_TRUE(log.Contains("(prompt variants exceed the R_UI.WAD memory budget)"));
            EXPECT_FALSE(fs::exists(g.cache));
            // A refused build may not have made the folder at all, so its existence is tested
            // first; otherwise NoTemporary would throw.
            EXPECT_FALSE(fs::exists(g.cache.parent_path()) && !g.NoTemporary());
        }
    }
}

TEST(CacheMaker, FailuresAreLoggedAndKeepWhatWasThere) {
    {
        GameFolder g({}, false);
        TestSupport::LogCapture log;
        EXPECT_FALSE(g.Make());
        const std::string want = "Prompt models: cannot make R_UI.PROMPTS.WAD (Cannot open " +
                                 (g.uiWad.parent_path() / "R_LANG_EN.WAD").string() + "); the native prompts stay";
        EXPECT_TRUE(log.Contains(want));
    }
    {
        // A folder in the cache's place cannot be replaced by a file.
        GameFolder g;
        fs::create_directories(g.cache / "inside");
        TestSupport::LogCapture log;
        EXPECT_FALSE(g.Make());
        EXPECT_TRUE(log.Contains("(cannot install the WAD failed"));
        EXPECT_TRUE(fs::is_directory(g.cache / "inside"));
        EXPECT_TRUE(g.NoTemporary());
    }
    // A mesh without a part, segment or vertex attribute its generator needs.
    struct Missing {
        const char* hash;
        // One entry per part, giving its number of segments. {3, 3, 2, 3} has a third part one
        // segment short, {3, 3, 3} has no fourth part, and {0} is a single part without segments.
        std::vector<int> segments; // empty: 3, 3, 3, 3
        u8 attribute;              // 0: all there
        const char* message;
    };
    // Missing parts and segments surface as a failed vector index, missing attributes as a failed
    // map lookup. The maker puts that exception text into its log line, so the exact wording is
    // part of what is tested.
    for (const Missing& m : {Missing{"8af8a354", {3, 3, 2, 3}, 0, "invalid vector subscript"},
                             Missing{"310e5102", {3, 3, 3}, 0, "invalid vector subscript"},
                             Missing{"add3824e", {0}, 0, "invalid vector subscript"},
                             Missing{"add3824e", {}, kAttrPosition, "invalid map<K, T> key"},
                             Missing{"8af8a354", {}, kAttrShading, "invalid map<K, T> key"}}) {
        PromptFixture::UiOptions options;
        if (!m.segments.empty()) {
            options.segments[m.hash] = m.segments;
        }
        if (m.attribute != 0) {
            options.withoutAttribute[m.hash] = m.attribute;
        }
        GameFolder g(options);
        TestSupport::LogCapture log;
        EXPECT_FALSE(g.Make());
        const std::string text = log.Take();
        EXPECT_NE(text.find(fmt::format("Prompt models: cannot make R_UI.PROMPTS.WAD ({}); the native prompts stay",
                                        m.message)),
                  std::string::npos)
            << m.hash << ": " << text;
        EXPECT_FALSE(fs::exists(g.cache));
    }
    {
        // An existing cache stays as it was when the build fails.
        PromptFixture::UiOptions broken;
        broken.pumFourcc = "DXT5";
        GameFolder g(broken);
        g.dir.Write("user/textures/R_UI.PROMPTS.WAD", "old");
        EXPECT_FALSE(g.Make());
        // Comparing the content, not mere existence, shows that the failed build did not touch the
        // old file.
        EXPECT_EQ(TestSupport::TempDir::Read(g.cache), "old");
        EXPECT_TRUE(g.NoTemporary());
    }
}

// Once the new cache has been moved over the old one it is the cache, also when its folder cannot
// be synced afterwards (the temporary file's sync is the first, the folder's the second).
TEST(CacheMaker, ACacheInPlaceCountsAsMadeWhenItsFolderCannotBeSynced) {
    GameFolder g;
    g.dir.Write("user/textures/R_UI.PROMPTS.WAD", "old");
    TestSupport::LogCapture log;
    // Counts sync calls from here: the first succeeds, the second fails with EIO, which is the
    // errno 5 in the expected message.
    Host::FileOps::FailNthCall("sync", 2, EIO);
    // The result is kept and checked only after the reset, so the injected failure cannot reach
    // the file operations that follow or later tests.
    const bool made = g.Make();
    Host::FileOps::ResetFailuresForTest();
    EXPECT_TRUE(made);
    CacheContents contents;
    EXPECT_TRUE(ReadCacheForTest(g.cache, g.source.size(), contents));
    EXPECT_TRUE(g.NoTemporary());
    const std::string text = log.Take();
    EXPECT_NE(text.find("Prompt models: R_UI.PROMPTS.WAD is in place but syncing its folder failed (errno 5"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Prompt models: made R_UI.PROMPTS.WAD"), std::string::npos) << text;
}

TEST(CacheMaker, AKilledMakerLeavesTheOldOrTheNewCacheWhole) {
    // Two sources of different sizes make two different caches; the maker alternates between them.
    PromptFixture::UiOptions big;
    // 4 MiB of filler makes the second cache differ from the first in size as well as content.
    big.filler = 4 << 20;
    GameFolder a;
    const fs::path second = a.dir.Write("game2/R_UI.WAD", Text(PromptFixture::UiArchive(big)));
    // The font archive is looked for beside the UI archive, so the second game folder needs its
    // own copy.
    fs::copy_file(a.uiWad.parent_path() / "R_LANG_EN.WAD", second.parent_path() / "R_LANG_EN.WAD");
    ASSERT_TRUE(a.Make());
    // Must be read before the next build, which replaces the same cache file.
    const std::string new_a = TestSupport::TempDir::Read(a.cache);
    ASSERT_TRUE(MakeCache(second, a.cache, PromptFixture::TestToolkit()));
    const std::string new_b = TestSupport::TempDir::Read(a.cache);
    const auto start = std::chrono::steady_clock::now();
    // Timed with a cache already in place, as in the rounds below, where the maker also has a file
    // to replace.
    ASSERT_TRUE(a.Make());
    const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    std::mt19937 rng(104);
    // Delays run up to twice the measured build time. If a build took 50,000 µs, kills would fall
    // anywhere from 0 to 100,000 µs, so some can land before the first replacement and others
    // during or after it.
    std::uniform_int_distribution<s64> when(0, 2 * cycle.count());
    int killed = 0;
    for (int round = 0; round < 10; ++round) {
        // Put back for every round, so a kill before the first replacement shows up as "old" and
        // not as a cache from the round before.
        a.dir.Write("user/textures/R_UI.PROMPTS.WAD", "old");
        const auto run = TestSupport::RunAndKillWriter(
            [&](int ack) {
                // Never returns by itself; the kill ends it. Odd n builds from the second source
                // and even n from the first, so successive replacements change the content.
                for (u64 n = 1;; ++n) {
                    MakeCache(n % 2 ? second : a.uiWad, a.cache, PromptFixture::TestToolkit());
                    (void)!::write(ack, &n, sizeof(n));
                }
            },
            a.cache, 0, false, std::chrono::microseconds(when(rng)));
        killed += run.killed;
        const std::string now = TestSupport::TempDir::Read(a.cache);
        // Whole contents are compared, so a truncated file or a mixture of two caches matches none
        // of the three.
        EXPECT_TRUE(now == "old" || now == new_a || now == new_b) << "round " << round << ": " << now.size() << " bytes";
    }
    // Had the writer ended by itself in some round, that round would have proved nothing about
    // kills.
    EXPECT_EQ(killed, 10);
}

} // namespace
