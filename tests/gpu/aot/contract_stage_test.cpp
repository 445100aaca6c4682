/*
 * Exercises a complete build run over a synthetic game folder and checks the lines it prints, the
 * jobs it starts and the contract it leaves in the cache. A test first lays out the executable and
 * its WADs with WriteGame, then calls Run on the fixture, and may afterwards read the contract
 * back through Kept, which depends on that run having written one. Fixture state lasts from one
 * Run to the next, so a second run in the same test meets the cache of the first. Deleting the
 * contract file between runs forces a new derivation.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "assembled_programs.h"
#include "build_fixture.h"
#include "gpu/aot/build_driver.h"
#include "gpu/aot/contract_cache.h"
#include "gpu/aot/contract_stage.h"
#include "support/asset_image.h"
#include "support/log_capture.h"

namespace {

using namespace Gpu::Aot;
using AotTest::BuildFixture;
using AotTest::BuildRun;
namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Copies by range, so zero bytes inside a binary image survive in the string.
std::string Text(const std::vector<u8>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The assembled program of `stage` with its literal replaced, so that seeds give distinct code.
TestSupport::LinkedProgramSpec Program(u32 stage, u64 hash, u32 seed) {
    TestSupport::LinkedProgramSpec spec = AotTest::Linked(stage, hash);
    spec.pgmRsrc2 = 6 << 1; // the vertex table pointer and the fetch shader's in user data
    for (u32& w : spec.body) {
        // Either placeholder literal becomes the bits of 1.0f plus the seed, so seed 2 gives
        // 0x3F800002; the other words stay as assembled.
        w = w == 0x0badf00d || w == 0x12345678 ? 0x3F800000 + seed : w;
    }
    return spec;
}

// A WAD with one program pair whose code depends on `seed`, named by a material pass.
std::vector<u8> Archive(u32 seed) {
    TestSupport::WadWriter w;
    w.Add(TestSupport::kWadMaterial, "mat", TestSupport::MaterialPayload(0, {{.shaderId = seed, .refs = {}}}));
    // The pair repeats the material's shaderId, which is how the pass names it. The pixel hash is
    // the complement of the vertex hash, so seed 1 gives 1 and 0xFFFFFFFFFFFFFFFE and the two
    // stages cannot collide.
    TestSupport::ProgramPairSpec pair{.shaderId = seed, .vertex = Program(1, seed, seed),
                                      .pixel = Program(0, ~u64{seed}, seed)};
    pair.lists[0] = {4u};
    w.Add(TestSupport::kWadProgramSet, "set", TestSupport::ProgramSetPayload({{pair}}));
    return w.bytes;
}

// The synthetic executable with one embedded vertex/pixel pair, and `wads` below EXEC/WAD.
void WriteGame(BuildFixture& f, const std::vector<std::pair<std::string, std::vector<u8>>>& wads) {
    TestSupport::EbootSpec spec = TestSupport::DefaultEbootSpec();
    spec.vertexFormats.fill(0xFAC70E); // 32_32_32_32 float, selects x, y, z, w
    // Yields one embedded program, not two: the vertex program comes first, and a pixel program in
    // the second place of a pair is skipped.
    spec.tables[0] = {{TestSupport::EmbeddedPair{{Program(1, 0xE1, 0)}, {Program(0, 0xE0, 0)}}}};
    f.game.Write("eboot.bin", Text(TestSupport::WriteEboot(spec).bytes));
    fs::create_directories(f.game.path() / "EXEC/WAD");
    for (const auto& [path, bytes] : wads) {
        f.game.Write(fs::path("EXEC/WAD") / path, Text(bytes));
    }
}

// The contract the last derivation kept, read as the next start reads it.
std::optional<CachedContract> Kept(BuildFixture& f) {
    const std::vector<std::string> files = ListBuildFiles(f.game.path());
    std::vector<u64> sizes;
    // Fills `sizes` as well as giving the key, so it has to run before the cache is read. The key
    // parts below must match those the stage itself uses, or the lookup comes back empty.
    const u64 catalogKey = CatalogKey(f.game.path(), files, sizes);
    const DeviceFacts facts = f.renderer.facts;
    return ReadContractCache(f.cache->Folder(),
                             ContractKey(catalogKey, f.env.msaaLog2, !facts.storageReadWithoutFormat,
                                         !facts.signedZeroInfNanPreserve),
                             !facts.shaderObjects, sizes);
}

// Takes the started count out of the summary line, whatever its other numbers are. The largest
// size_t stands for a missing line, so that it does not read as zero jobs.
std::size_t Started(const std::string& err) {
    static const std::regex line(R"(AOT: contract: \d+ WAD variants total, \d+ pending \(\d+ embedded\), (\d+) started now)");
    std::smatch m;
    return std::regex_search(err, m, line) ? std::stoul(m[1]) : ~std::size_t{0};
}

TEST(ContractStage, AFirstStartDerivesKeepsAndCompilesAndTheNextReadsItsCache) {
    BuildFixture f;
    WriteGame(f, {{"a.wad", Archive(1)}, {"sub/b.wad", Archive(2)}});
    TestSupport::LogCapture log;
    const BuildRun first = f.Run();
    EXPECT_TRUE(Has(first.err, "AOT: catalog of 2 WADs and 1 embedded programs (")) << first.err;
    // The renderer has been given no recipes at this point, hence 0 of 0.
    EXPECT_TRUE(Has(first.err, "AOT: contract predicted 0 of 0 recipes (0 of 0 with a generated fetch shader)\n"));
    EXPECT_TRUE(std::regex_search(first.err, std::regex(R"(AOT:   path ps material +\d+ variants,     0 recipes)")));
    EXPECT_TRUE(Has(first.err, "kept for the next launches")) << first.err;
    // Two archives with a vertex and a pixel program each make 4 WAD variants. The embedded
    // program is left out of that total but counted as pending, which makes 5.
    EXPECT_TRUE(Has(first.err, "AOT: contract: 4 WAD variants total, 5 pending (1 embedded), 5 started now\n"))
        << first.err;
    EXPECT_TRUE(Has(first.err, "AOT: contract: 5 jobs: ")) << first.err;
    EXPECT_TRUE(Has(first.err, ", 0 failed")) << first.err;
    // The derivation's own lines stay off the log; the stage's reach it.
    const std::string logged = log.Take();
    EXPECT_FALSE(Has(logged, "configurations from"));
    EXPECT_TRUE(Has(logged, "AOT: contract predicted 0 of 0"));

    const auto kept = Kept(f);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->entries.size(), 5u);

    // Same folder and same cache: the contract is read instead of derived, so no catalog line
    // appears, and the 5 finished jobs leave nothing pending.
    const BuildRun second = f.Run();
    EXPECT_TRUE(Has(second.err, "AOT: contract of 5 variants read from the cache (")) << second.err;
    EXPECT_FALSE(Has(second.err, "AOT: catalog of"));
    EXPECT_TRUE(Has(second.err, "AOT: contract: 4 WAD variants total, 0 pending (0 embedded), 0 started now\n"))
        << second.err;
}

TEST(ContractStage, PredictedRecipesAndTheMissedOnes) {
    Gpu::InstallRecipeKeyFunction(); // recipes keyed as the draw path keys them
    BuildFixture f;
    WriteGame(f, {{"a.wad", Archive(1)}});
    // This run serves to obtain a contract from which a real recipe can be taken.
    f.Run();
    const auto kept = Kept(f);
    ASSERT_TRUE(kept);
    ASSERT_FALSE(kept->entries.empty());
    // The first recipe comes from the contract itself and must be predicted; no program here has
    // code 0xABC, so the second must be missed. That gives 1 of 2.
    f.renderer.recipes = {kept->entries[0].recipe, AotTest::MakeRecipe(1, 0xABC)};
    fs::remove(f.cache->Folder() / ContractFileName()); // derive again
    f.env.missedLines = true;
    const BuildRun run = f.Run();
    EXPECT_TRUE(Has(run.err, "AOT: contract predicted 1 of 2 recipes")) << run.err;
    EXPECT_TRUE(Has(run.err, "AOT:   missed stage 1 code 0000000000000abc mrt0 e4 specs\n")) << run.err;
    // Removed once more, so that the silence of the last run comes from the flag and not from a
    // contract read out of the cache.
    fs::remove(f.cache->Folder() / ContractFileName());
    f.env.missedLines = false;
    EXPECT_FALSE(Has(f.Run().err, "missed stage"));
}

TEST(ContractStage, AnUnreadableWadKeepsNoContract) {
    BuildFixture f;
    std::vector<u8> broken = Archive(3);
    // Rounds up to a multiple of 16 and adds 8, so 100 bytes would become 120 and the size never
    // ends on a 16-byte boundary.
    broken.resize(((broken.size() + 15) & ~std::size_t{15}) + 8, 0); // eight stray bytes
    WriteGame(f, {{"a.wad", Archive(1)}, {"c/broken.wad", broken}});
    const BuildRun first = f.Run();
    EXPECT_TRUE(Has(first.err, "AOT:   unreadable: ")) << first.err;
    EXPECT_FALSE(Has(first.err, "kept for the next launches"));
    EXPECT_NE(Started(first.err), 0u);
    // The unreadable file kept the first run from storing its contract, so the second run finds
    // none to read.
    EXPECT_FALSE(Has(f.Run().err, "read from the cache"));
}

TEST(ContractStage, WadsMeetTheirOwnFileNotANamesake) {
    BuildFixture f;
    // bak/a.wad sorts first; the catalog leaves it out, and a.wad's entries name a.wad.
    WriteGame(f, {{"bak/a.wad", Archive(9)}, {"a.wad", Archive(1)}, {"x/a.wad", Archive(2)}});
    const BuildRun run = f.Run();
    const auto kept = Kept(f);
    ASSERT_TRUE(kept) << run.err;
    const std::vector<std::string> files = ListBuildFiles(f.game.path());
    // The list holds the executable and all three WADs, bak/a.wad included. Entries index this
    // full list, so positions counted over the catalog alone would name the wrong files.
    ASSERT_EQ(files.size(), 4u);
    std::set<std::string> named;
    for (const ContractEntry& e : kept->entries) {
        named.insert(files.at(e.fileIndex));
    }
    EXPECT_EQ(named, (std::set<std::string>{"eboot.bin", "EXEC/WAD/a.wad", "EXEC/WAD/x/a.wad"}));
}

TEST(ContractStage, ACatalogFailureLeavesTheStageWithoutJobs) {
    BuildFixture f;
    WriteGame(f, {{"a.wad", Archive(1)}});
    // Level 3 is refused when the tables of the executable are read, so the catalog fails although
    // the files are sound. The summary must still follow directly, with zeros.
    f.env.msaaLog2 = 3;
    const BuildRun run = f.Run();
    const std::regex failure(R"(AOT: catalog: [^\n]+\nAOT: contract: 0 WAD variants total, 0 pending \(0 embedded\), 0 started now\n)");
    EXPECT_TRUE(std::regex_search(run.err, failure)) << run.err;
}

TEST(ContractStage, LazyStartsTakeTheEmbeddedJobsAndAQuarterOfTheWads) {
    // The count is the embedded jobs plus a quarter of the WAD total rounded up, capped at the
    // jobs there are. 3 and 10 give 3 + 3 = 6, a single WAD variant still gives 1, and 4 + 10 is
    // cut to 6.
    const struct {
        std::size_t embedded, wad, jobs, started;
    } cases[] = {{3, 10, 20, 6}, {3, 0, 20, 3}, {0, 1, 5, 1}, {4, 40, 6, 6}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(LazyJobCount(c.embedded, c.wad, c.jobs), c.started) << c.embedded << " " << c.wad;
    }
    BuildFixture f;
    WriteGame(f, {{"a.wad", Archive(1)}, {"b.wad", Archive(2)}});
    f.env.lazy = true;
    const BuildRun run = f.Run();
    // One embedded job plus a quarter of 4 WAD variants gives 2.
    EXPECT_TRUE(Has(run.err, "4 WAD variants total, 5 pending (1 embedded), 2 started now (lazy: 25% of WAD total)\n"))
        << run.err;
}

} // namespace
