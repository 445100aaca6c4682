/*
 * Runs the whole startup build against small game folders and a fake renderer, and checks the
 * report lines, the stage numbers, the cache and the index file. A typical test fills a
 * BuildFixture with files and recipes, calls Run and reads back the captured stderr and stages; a
 * second Run on the same fixture stands for the next start and finds the cache and index of the
 * first. Other tests call the file listing, the catalog key, the report function and the driver
 * binary key directly. The build stage and the splash values are process-wide, so they carry over
 * from one run to the next.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <xxhash.h>

#include "assembled_programs.h"
#include "build_fixture.h"
#include "gpu/aot/asset_catalog.h"
#include "gpu/aot/build_driver.h"
#include "gpu/aot/build_progress.h"
#include "gpu/aot/report.h"
#include "gpu/aot/shader_jobs.h"
#include "gpu/aot/wad_index.h"
#include "support/shader_image.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace AotTest;
namespace fs = std::filesystem;
using Stages = std::vector<std::uint32_t>;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads the eight bytes at offset 16 of the index, where the catalog key is stored. If the file is
// missing or too short the result is 0, so callers compare it with a computed key and don't take a
// value for granted.
std::uint64_t StoredKey(const fs::path& index) {
    std::ifstream in(index, std::ios::binary);
    in.seekg(16);
    std::uint64_t key = 0;
    in.read(reinterpret_cast<char*>(&key), 8);
    return key;
}

// The build enters stage 1, finds no folder and goes straight to stage 7. The pre-build mark is
// not written, so the next start is not taken for one that follows a recent build.
TEST(AotBuildDriver, MissingWadFolderEndsTheBuildWithItsLine) {
    BuildFixture f;
    f.game.Write("eboot.bin", "x");
    TestSupport::LogCapture log;
    const BuildRun run = f.Run();
    EXPECT_TRUE(Has(run.err, "AOT: EXEC/WAD directory missing\n")) << run.err;
    EXPECT_TRUE(log.Contains("AOT: EXEC/WAD directory missing"));
    EXPECT_EQ(run.stages, (Stages{1, 7}));
    EXPECT_EQ(f.ended, 1); // the exit steps run on this way out too
    EXPECT_EQ(f.begun, 0);
}

// Existence of the path is not enough: it has to be a folder, and a plain file gets the same line
// instead of an error from the directory iterator.
TEST(AotBuildDriver, AFileInPlaceOfTheWadFolderIsMissingToo) {
    BuildFixture f;
    f.game.Write("eboot.bin", "x");
    f.game.Write("EXEC/WAD", "not a folder");
    EXPECT_TRUE(Has(f.Run().err, "AOT: EXEC/WAD directory missing\n"));
}

// The files exist but hold no program, so the build ends after the scan with the same two stages
// as for a missing folder, under another message.
TEST(AotBuildDriver, AGameWithoutProgramsReportsIt) {
    BuildFixture f;
    f.game.Write("eboot.bin", std::string(100, 'x'));
    f.game.Write("EXEC/WAD/a.wad", std::string(100, 'y'));
    const BuildRun run = f.Run();
    EXPECT_TRUE(Has(run.err, "AOT: No shaders found in WADs/EBOOT\n")) << run.err;
    EXPECT_EQ(run.stages, (Stages{1, 7}));
}

// A start counts as recent when the mark has the pre-build marker, its time is set and its age is
// under 600 seconds: 599 still skips, 600 builds. A time in the future has to be ruled out too,
// since an unsigned difference would wrap. A skipped build also leaves the mark alone, so repeated
// starts do not extend the window.
TEST(AotBuildDriver, ABuildLessThan600SecondsAgoCompilesNothing) {
    const struct Case {
        const char* name;
        std::uint64_t marker;
        std::int64_t age; // seconds before now; the time is 0 when age is 0
        bool recent;
    } cases[] = {
        {"599 s ago", 5, 599, true},
        {"600 s ago", 5, 600, false},
        {"no time", 5, 0, false},
        {"in the future", 5, -30, false},
        {"no pre-build marker", 4, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFixture f;
        f.WriteDefaultGame();
        f.renderer.recipes = {MakeRecipe(1, CodeHash(Programs().pixel))};
        // The subtraction is done in signed numbers so that the age of -30 gives a time 30 seconds
        // ahead. Age 0 stands for a mark without a time.
        f.mark = {c.marker, c.age == 0 ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(f.now) - c.age)};
        const BuildRun run = f.Run();
        EXPECT_EQ(Has(run.err, "AOT: recent build; skipping all startup compilation for this launch"), c.recent)
            << run.err;
        EXPECT_EQ(Has(run.err, "AOT: recipes: 1 jobs"), !c.recent) << run.err;
        EXPECT_EQ(f.begun, c.recent ? 0 : 1);
        EXPECT_EQ(run.stages.back(), 7u);
        if (c.recent) {
            EXPECT_EQ(run.stages, (Stages{1, 7}));
        }
    }
}

// Takes .wad and .WAD at any depth below EXEC/WAD. Mixed case, longer extensions, a WAD outside
// that folder and a folder named like a WAD are left out. The executable comes first and the rest
// follows in path order, whatever order the files were written in.
TEST(AotBuildDriver, TheFileListTakesExactlyTheWadExtensionsAtAnyDepth) {
    TestSupport::TempDir game;
    game.Write("eboot.bin", "x");
    for (const char* name : {"EXEC/WAD/b.WAD", "EXEC/WAD/sub/x.wad", "EXEC/WAD/a.wad", "EXEC/WAD/c.Wad",
                             "EXEC/WAD/d.wad.bak", "EXEC/WAD/e.wadx", "EXEC/other.wad"}) {
        game.Write(name, "w");
    }
    fs::create_directories(game.path() / "EXEC/WAD/folder.wad");
    EXPECT_EQ(Gpu::Aot::ListBuildFiles(game.path()),
              (std::vector<std::string>{"eboot.bin", "EXEC/WAD/a.wad", "EXEC/WAD/b.WAD", "EXEC/WAD/sub/x.wad"}));
}

// Paths sort component by component: a folder "sub" comes before its sibling "sub.x.wad", though
// '.' sorts before '/' as text. The index records number the files in that order, and the
// catalog's own WAD list agrees with the build's.
TEST(AotBuildDriver, FilesAreNumberedInPathOrder) {
    BuildFixture f;
    const Assembled& a = Programs();
    // The fetch shader's words are put directly behind the vertex program's bytes, so the two lie
    // together in the file.
    auto vertex = TestSupport::ProgramBytes(a.vertex, {.stage = 1});
    const auto* fetch = reinterpret_cast<const u8*>(a.fetch.data());
    vertex.insert(vertex.end(), fetch, fetch + a.fetch.size() * 4);
    f.WriteProgramFile("eboot.bin", {TestSupport::ProgramBytes(a.pixel, {.stage = 0})});
    f.WriteProgramFile("EXEC/WAD/sub/props.wad", {vertex});
    f.WriteProgramFile("EXEC/WAD/sub.x.wad", {TestSupport::ProgramBytes(a.compute, {.stage = 4})});
    const std::vector<std::string> files = Gpu::Aot::ListBuildFiles(f.game.path());
    // Compared as text, "sub.x.wad" would come before "sub/props.wad". Compared by component,
    // "sub" is a prefix of "sub.x.wad" and comes first.
    ASSERT_EQ(files, (std::vector<std::string>{"eboot.bin", "EXEC/WAD/sub/props.wad", "EXEC/WAD/sub.x.wad"}));
    const fs::path wads = f.game.path() / "EXEC/WAD";
    EXPECT_EQ(Gpu::Aot::ListCatalogWads(wads), (std::vector<fs::path>{wads / "sub/props.wad", wads / "sub.x.wad"}));

    f.Run();
    std::vector<std::uint64_t> sizes;
    // CatalogKey also fills sizes, which ReadWadIndex needs along with the key, so it has to be
    // called first.
    const std::uint64_t key = Gpu::Aot::CatalogKey(f.game.path(), files, sizes);
    const auto programs = Gpu::Aot::ReadWadIndex(f.IndexPath(), key, sizes);
    ASSERT_TRUE(programs.has_value());
    std::vector<std::pair<std::uint32_t, std::uint8_t>> numbered; // (file index, stage type)
    for (const Gpu::Aot::Program& p : *programs) {
        numbered.emplace_back(p.fileIndex, p.type);
    }
    // The stage types 0, 1 and 4 differ from file to file, so each pair shows that a file's number
    // belongs to that file.
    EXPECT_EQ(numbered, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{0, 0}, {1, 1}, {2, 4}}));
}

// Checks the bytes that go into the key first and their hash second, against the xxhsum tool. A
// file's record is its path, its size in eight bytes and its time in eight bytes, so a renamed,
// resized or touched file gives another key.
TEST(AotBuildDriver, CatalogKeyIsXxh3OverPathsSizesAndFileTimes) {
    TestSupport::TempDir game;
    game.Write("eboot.bin", "eboot bytes");
    game.Write("EXEC/WAD/a.wad", "wad");
    const fs::path wad = game.path() / "EXEC/WAD/a.wad";
    // 2020-01-01 00:00:00.1234567 UTC in file-time units, written as the host stores it.
    const std::int64_t fileTime = (1577836800 + 11644473600ll) * 10000000 + 1234567;
    // The 123456789 ns shrink to 1234567 units; the last two digits are lost, so the conversion
    // has to truncate and not round up.
    const struct timespec times[2] = {{1577836800, 123456789}, {1577836800, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, wad.c_str(), times, 0), 0);
    const std::vector<std::string> files{"eboot.bin", "EXEC/WAD/a.wad", "EXEC/WAD/gone.wad"};
    std::vector<std::uint64_t> sizes;
    const std::vector<std::uint8_t> bytes = Gpu::Aot::CatalogKeyBytes(game.path(), files, sizes);
    // The file that does not exist reports size 0 here, although its record in the key holds all
    // ones. That keeps a missing file apart from an empty one.
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{11, 3, 0}));
    // The wad's record as the key is made of, and the unknown file's all-ones size and smallest time.
    std::string wadRecord = "EXEC/WAD/a.wad";
    const std::uint64_t wadSize = 3;
    wadRecord.append(reinterpret_cast<const char*>(&wadSize), 8).append(reinterpret_cast<const char*>(&fileTime), 8);
    const std::string all(bytes.begin(), bytes.end());
    EXPECT_TRUE(Has(all, wadRecord));
    // The smallest signed 64-bit time is seven zero bytes and then 0x80 in little-endian order.
    EXPECT_TRUE(Has(all, std::string("EXEC/WAD/gone.wad") + std::string(8, '\xFF') + std::string(7, '\0') + '\x80'));

    // The dump lies in the game folder but is not in the list of files, so it does not change the
    // key that is computed again below.
    const fs::path dump = game.path() / "key.bin";
    std::ofstream(dump, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The shell's own error text is redirected into the pipe as well, so that a missing tool
    // leaves a reason for the skip message.
    std::FILE* pipe = popen(("xxhsum -H3 '" + dump.string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    if (!read || status != 0) {
        GTEST_SKIP() << "xxhsum (Debian's xxhash package) is not installed: " << line;
    }
    // Sixteen hex digits and the terminating zero. The padding to sixteen matters when the key
    // starts with zero digits.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(Gpu::Aot::CatalogKey(game.path(), files, sizes)));
    EXPECT_TRUE(Has(line, hex)) << line << " vs " << hex;
}

// The size and the bytes stay the same and only the time moves, which is enough to make the stored
// index stale. The second run has to scan again and store the new key.
TEST(AotBuildDriver, TouchingAWadRewritesTheIndex) {
    BuildFixture f;
    f.WriteDefaultGame();
    f.Run();
    const std::uint64_t first = StoredKey(f.IndexPath());
    std::vector<std::uint64_t> sizes;
    const auto files = Gpu::Aot::ListBuildFiles(f.game.path());
    // Shows that the stored key is the one computed from outside, so the later comparison is
    // between like values.
    ASSERT_EQ(first, Gpu::Aot::CatalogKey(f.game.path(), files, sizes));
    const fs::path wad = f.game.path() / "EXEC/WAD/a.wad";
    fs::last_write_time(wad, fs::last_write_time(wad) + std::chrono::seconds(5));
    const BuildRun run = f.Run();
    const std::uint64_t second = StoredKey(f.IndexPath());
    EXPECT_NE(second, first);
    EXPECT_EQ(second, Gpu::Aot::CatalogKey(f.game.path(), files, sizes));
    EXPECT_TRUE(Has(run.err, "AOT: 2 programs in 2 files of the game")) << run.err;
}

// Two equal recipes have one key and make one job: 1 + 3 + 1 gives five jobs. Of these, four name
// code that the game does not contain; they are grouped by stage and fetch shader in the report
// and do not count as failures.
TEST(AotBuildDriver, RecipesBecomeOneJobPerKeyAndCodelessJobsAreCounted) {
    BuildFixture f;
    f.WriteDefaultGame();
    const Gpu::Recipe pixel = MakeRecipe(1, CodeHash(Programs().pixel));
    f.renderer.recipes = {pixel, pixel};
    for (std::uint32_t i = 1; i <= 3; ++i) {
        f.renderer.recipes.push_back(MakeRecipe(1, 0xDEAD0000 + i));
    }
    f.renderer.recipes.push_back(MakeRecipe(0, 0xBEEF, 0x1234));
    const BuildRun run = f.Run();
    EXPECT_TRUE(Has(run.err, "AOT: recipes: 5 jobs: ")) << run.err;
    EXPECT_TRUE(Has(run.err, "AOT:   no code: 3 stage 1 fetch none code unknown\n")) << run.err;
    EXPECT_TRUE(Has(run.err, "AOT:   no code: 1 stage 0 fetch yes code unknown\n")) << run.err;
    EXPECT_TRUE(Has(run.err, "4 without code, 0 failed")) << run.err;
    EXPECT_TRUE(f.cache->HasShader(pixel.RebuildKey(pixel.Salt1(), pixel.Salt2())));

    // The next start finds the shader cached: no job is admitted for it.
    const BuildRun again = f.Run();
    // The jobs without code come back on the next start because nothing was stored for them, hence
    // four and not zero.
    EXPECT_TRUE(Has(again.err, "AOT: recipes: 4 jobs: ")) << again.err;
}

// A device without fragment shader interlock builds every variant but those that need it.
TEST(AotBuildDriver, OnlyRecipesThatNeedInterlockWaitForADeviceWithIt) {
    BuildFixture f;
    f.WriteDefaultGame();
    // The test rests on the fake device lacking interlock; with it both variants would be built
    // and the last check would mean nothing.
    ASSERT_FALSE(f.renderer.facts.interlock);
    // Adds bits to the recipe's existing variant word and writes it back into the header bytes.
    // The header is a byte array, so the word is copied with memcpy and not through a cast
    // pointer.
    const auto variant = [](std::uint32_t word) {
        Gpu::Recipe r = MakeRecipe(1, CodeHash(Programs().pixel));
        word |= r.VariantWord();
        std::memcpy(r.header.data() + Gpu::Recipe::kVariantWord, &word, 4);
        return r;
    };
    const Gpu::Recipe perSample = variant(Gcn::kVariantSampleRate);
    const Gpu::Recipe interlocked = variant(0x104);
    // Both recipes name the same code, so the variant word alone decides which of them is
    // compiled.
    f.renderer.recipes = {perSample, interlocked};
    const BuildRun run = f.Run();
    EXPECT_TRUE(f.cache->HasShader(perSample.RebuildKey(perSample.Salt1(), perSample.Salt2()))) << run.err;
    EXPECT_FALSE(f.cache->HasShader(interlocked.RebuildKey(interlocked.Salt1(), interlocked.Salt2()))) << run.err;
}

// The key is made of paths, sizes and times, so this change goes unnoticed when the index is
// opened. It comes out when the code is read: the job finds other code than its hash names, is
// counted as without code, and the index is deleted so that the next start scans.
TEST(AotBuildDriver, AFileReplacedWithTheSameSizeAndTimeIsScannedAgain) {
    BuildFixture f;
    f.WriteDefaultGame();
    const std::uint64_t hash = CodeHash(Programs().pixel);
    f.renderer.recipes = {MakeRecipe(1, hash)};
    f.Run();
    ASSERT_TRUE(fs::exists(f.IndexPath()));

    // Other code in the same place, the file's size and time as they were.
    const fs::path eboot = f.game.path() / "eboot.bin";
    struct stat before;
    ASSERT_EQ(stat(eboot.c_str(), &before), 0);
    std::string bytes = TestSupport::TempDir::Read(eboot);
    // The program starts at byte 64 and this is its fourth word, whose low byte turns from 0x78
    // into 0x79. The program stays well formed but hashes differently.
    bytes[64 + 4 * 3] ^= 0x01; // inside the first instruction's literal
    // The temporary stream is closed at the end of this statement. The times have to be restored
    // after that, because flushing the data would set a new modification time.
    std::ofstream(eboot, std::ios::binary | std::ios::trunc) << bytes;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, eboot.c_str(), times, 0), 0);

    // The last argument gives this recipe a key of its own. The first run has already stored the
    // shader of the plain recipe, and a cached key would admit no job that reads the code.
    const Gpu::Recipe other = MakeRecipe(1, hash, 0, 1);
    f.renderer.recipes = {other};
    const BuildRun run = f.Run();
    EXPECT_TRUE(Has(run.err, "1 without code, 0 failed")) << run.err;
    EXPECT_TRUE(Has(run.err, "AOT: game files differ from their catalog")) << run.err;
    EXPECT_FALSE(f.cache->HasShader(other.RebuildKey(other.Salt1(), other.Salt2())));
    EXPECT_FALSE(fs::exists(f.IndexPath()));

    // The next start scans: the changed program is another program, which the recipe does not name.
    const BuildRun again = f.Run();
    EXPECT_TRUE(Has(again.err, "AOT:   no code: 1 stage 1 fetch none code unknown\n")) << again.err;
    EXPECT_TRUE(fs::exists(f.IndexPath()));
}

// The archive id comes from the file name without folder, extension or case, so a.wad and
// sub/A.WAD are both "A". Their lists have to be merged: the compute program is in one file and
// the pixel program in the other, and neither may replace the other's entry.
TEST(AotBuildDriver, ArchivesOfOneNameShareTheirUsedLists) {
    BuildFixture f;
    const Assembled& a = Programs();
    f.WriteProgramFile("eboot.bin", {TestSupport::ProgramBytes(a.pixel, {.stage = 0})});
    f.WriteProgramFile("EXEC/WAD/a.wad", {TestSupport::ProgramBytes(a.compute, {.stage = 4})});
    f.WriteProgramFile("EXEC/WAD/sub/A.WAD", {TestSupport::ProgramBytes(a.pixel, {.stage = 0})});
    const Gpu::Recipe pixel = MakeRecipe(1, CodeHash(a.pixel));
    const Gpu::Recipe compute = MakeRecipe(2, CodeHash(a.compute));
    f.renderer.recipes = {pixel, compute};
    const std::uint64_t pixelKey = pixel.RebuildKey(false, false), computeKey = compute.RebuildKey(false, false);
    f.Run();
    // Takes the cache as an argument because the fixture's cache is reopened below; a captured
    // reference could be left pointing at the old one.
    const auto keysOf = [&](Gpu::ShaderCache& cache, const char* name) {
        Gpu::ShaderCache::WadKeyLists lists;
        cache.KeyListsForTest(Gpu::Aot::ArchiveIdOf(name), lists);
        return lists.stage_keys;
    };
    // The order of the keys in a list is not part of what is tested, so the expected keys are
    // sorted, as the lists come back in ascending order.
    const auto sorted = [](std::vector<std::uint64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(keysOf(*f.cache, "EBOOT"), (std::vector<std::uint64_t>{pixelKey}));
    EXPECT_EQ(keysOf(*f.cache, "A"), sorted({pixelKey, computeKey}));
    const auto used = f.cache->UsedShadersForTest(Gpu::Aot::ArchiveIdOf("A"));
    EXPECT_EQ(used.size(), 2u);
    // The lists are records of the cache file: the next start has them.
    f.ReopenCache();
    EXPECT_EQ(keysOf(*f.cache, "A"), sorted({pixelKey, computeKey}));
}

// A cached shader admits no job, but its pipeline still has to be made. On the second start the
// shader stage therefore reports 0 jobs while the pipeline stage reports one compute pipeline.
TEST(AotBuildDriver, ComputeRecipesReachThePipelineStageEvenWhenCached) {
    BuildFixture f;
    const Assembled& a = Programs();
    f.WriteProgramFile("eboot.bin", {TestSupport::ProgramBytes(a.compute, {.stage = 4})});
    // Gives the game a WAD folder; without one the build would end before it got to the recipes.
    f.game.Write("EXEC/WAD/empty.wad", "no programs");
    f.renderer.recipes = {MakeRecipe(2, CodeHash(a.compute))};
    f.Run();
    const BuildRun again = f.Run();
    EXPECT_TRUE(Has(again.err, "AOT: recipes: 0 jobs: ")) << again.err;
    EXPECT_TRUE(Has(again.err, ", 1 compute (0 cached, 1 compiled, 0 failed)")) << again.err;
}

// Stage 5 makes the pipelines and is left out when the device uses shader objects. The renderer's
// recipe build and its save then stay at zero, and the splash is told through
// PipelineStageIncluded not to expect the stage.
TEST(AotBuildDriver, StagesInOrderAndThePipelineStageOnlyWithPipelines) {
    const struct Case {
        bool shaderObjects;
        Stages stages;
        int saves;
    } cases[] = {
        {true, {1, 2, 3, 4, 6, 7}, 0},
        {false, {1, 2, 3, 4, 5, 6, 7}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shaderObjects);
        BuildFixture f;
        f.WriteDefaultGame();
        f.renderer.facts.shaderObjects = c.shaderObjects;
        const BuildRun run = f.Run();
        EXPECT_EQ(run.stages, c.stages);
        EXPECT_EQ(f.renderer.saves.load(), c.saves);
        EXPECT_EQ(f.renderer.recipeBuilds.load(), c.saves);
        EXPECT_EQ(Zeph::Splash::PipelineStageIncluded.load(), !c.shaderObjects);
        // The anchor at the end makes this the last line of the report, so nothing may be printed
        // after the total time.
        EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(AOT: done \(\d+\.\d s\)\n$)"))) << run.err;
        EXPECT_EQ(Has(run.err, "AOT: pipelines: 0 graphics (0 cached, 0 compiled, 0 skipped, 0 failed), 0 compute"),
                  !c.shaderObjects)
            << run.err;
    }
}

// Reads the shared counters from a second thread while the build runs, as a progress display
// would. The display subtracts the values saved at the start of the stage, so a stage number
// published before its baseline would give wrong counts.
TEST(AotBuildDriver, TheSplashSeesStagesInOrderWithDoneNeverAheadOfQueued) {
    BuildFixture f;
    f.WriteDefaultGame();
    for (std::uint32_t i = 0; i < 40; ++i) {
        // The running number gives each of the forty recipes its own key, so they do not collapse
        // into one job.
        f.renderer.recipes.push_back(MakeRecipe(1, CodeHash(Programs().pixel), 0, i));
    }
    // An earlier run in this process leaves the stage at 7, so it is put back before the reader
    // starts.
    Gpu::Aot::BuildStage.store(0);
    std::atomic<bool> over{false};
    std::vector<std::uint32_t> seen;
    bool doneAhead = false;
    Gpu::ShaderCache& cache = *f.cache;
    std::thread splash([&] {
        // As the splash reads: the stage, its baseline and the counters, again if the stage moved.
        while (!over.load()) {
            const std::uint32_t s = Gpu::Aot::BuildStage.load(std::memory_order_acquire);
            if (s == 0 || s == 7) {
                continue;
            }
            // Saved totals are subtracted from running ones in unsigned numbers. With the baseline
            // of another stage the difference could wrap to a huge value, so the sample is thrown
            // away if the stage has moved by the time both are read.
            const Zeph::Splash::CounterSnapshot base = Zeph::Splash::StageBaselines[s].Load();
            const std::uint32_t queued = cache.progress().shaders_requested.load() - base.compilesQueued;
            const std::uint32_t done = cache.progress().shaders_finished.load() - base.compilesDone;
            if (Gpu::Aot::BuildStage.load(std::memory_order_acquire) != s) {
                continue;
            }
            // Only changes are noted. The reader may miss a short stage altogether, and so the
            // final check asks for ascending order and not for a full list.
            if (seen.empty() || seen.back() != s) {
                seen.push_back(s);
            }
            doneAhead |= done > queued;
        }
    });
    f.Run();
    over.store(true);
    // Joining before seen and doneAhead are read is required, as neither is atomic.
    splash.join();
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_FALSE(doneAhead);
    EXPECT_EQ(Gpu::Aot::BuildStage.load(), 7u);
    EXPECT_EQ(cache.progress().shaders_finished.load(), cache.progress().shaders_requested.load());
    EXPECT_EQ(cache.progress().shaders_finished64.load(), cache.progress().shaders_requested64.load());
}

// The two sinks treat line ends differently: stderr gets the text as formatted, with all three
// breaks, while the log gets the line without them. The argument contains a percent sign, so
// formatting the finished text a second time would garble it.
TEST(AotBuildDriver, ReportLinesReachStderrAndTheLogWithoutTheirBreak) {
    TestSupport::LogCapture log;
    testing::internal::CaptureStderr();
    Gpu::Aot::Report("AOT: %s and %u\n\n", "100% data", 7u);
    Gpu::Aot::Report("\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "AOT: 100% data and 7\n\n\n");
    const std::vector<std::string> lines = log.TakeLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "AOT: 100% data and 7"), lines.end());
}

// Writes the hash out by hand and compares it with DriverBinaryKey, so a change of constant, seed
// or argument order is caught.
TEST(AotBuildDriver, DriverBinaryKeyIsTheWrittenOutRapidhash) {
    // Splits the full 128-bit product into its upper and lower half. Both results are overwritten
    // by the next call, so they have to be used before it.
    const auto mul = [](std::uint64_t a, std::uint64_t b, std::uint64_t& hi, std::uint64_t& lo) {
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        hi = static_cast<std::uint64_t>(p >> 64);
        lo = static_cast<std::uint64_t>(p);
    };
    const auto formula = [&](std::uint64_t content, std::uint64_t identity) {
        std::uint64_t hi, lo;
        mul(identity ^ 0x4B33A62ED433D4A3ull, 0x8BB84B93962EACC9ull, hi, lo);
        const std::uint64_t s = identity ^ lo ^ hi;
        // The 8 is the length in bytes of the hashed content, one 64-bit value.
        const std::uint64_t b = s ^ content ^ 8;
        const std::uint64_t a = content ^ 0x8BB84B93962EACC9ull;
        mul(a, b, hi, lo);
        // This constant is the one used above with the length mixed in: 0x8BB84B93962EACC9 ^ 8
        // ends in C1 instead of C9.
        const std::uint64_t x = hi ^ 0x8BB84B93962EACC1ull;
        const std::uint64_t y = lo ^ 0xAAAAAAAAAAAAAAAAull;
        mul(x, y, hi, lo);
        return hi ^ lo;
    };
    // The pairs cover an identity of zero, small values and all ones, where the products use the
    // full width of both halves.
    for (const auto& [content, identity] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {1, 0}, {0x123456789ABCDEF1ull, 0xFEDCBA9876543210ull}, {~0ull, ~0ull}, {0x5555, 42}}) {
        EXPECT_EQ(Gpu::Aot::DriverBinaryKey(content, identity), formula(content, identity)) << content;
    }
}

} // namespace
