/*
 * Runs RunCompileJobs on a handful of jobs for one pixel program and checks three things that must
 * agree: the cache contents, the tallies and the report text on the error stream. SetUp points the
 * compile context at members of the test, so each test changes the context or the fake renderer
 * first, calls Run, and then reads the results from those members. Jobs are run by several
 * workers, so the checks allow for results that depend on timing.
 */
#include <gtest/gtest.h>
#include <regex>

#include "assembled_programs.h"
#include "build_fixture.h"
#include "gpu/aot/compile_worker.h"
#include "gpu/aot/report.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/shader_image.h"

namespace {

using namespace AotTest;
using Gpu::Aot::ShaderJob;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// eboot.bin with the pixel program at a known place, and jobs for it, run by RunCompileJobs.
class CompilePhase : public ::testing::Test {
protected:
    void SetUp() override {
        f.WriteProgramFile("eboot.bin", {TestSupport::ProgramBytes(Programs().pixel, {.stage = 0})});
        // Hash and size cover the code words alone, not the footer that ProgramBytes adds, because
        // the hash is compared with exactly this byte range.
        program.codeHash = CodeHash(Programs().pixel);
        // The filler that WriteProgramFile puts before the first program is 64 bytes long.
        program.codeOffset = 64;
        program.codeSize = Programs().pixel.size() * 4;
        // The second path is listed but not written by these tests; the jobs name index 0,
        // eboot.bin.
        sources.Reset(f.game.path(), {"eboot.bin", "EXEC/WAD/a.wad"}, {});
        // A raw pointer, to be set again if a test calls ReopenCache, which destroys this cache.
        ctx.cache = f.cache.get();
        ctx.sources = &sources;
        ctx.tallies = &tallies;
        ctx.failures = &failures;
        ctx.renderer = &f.renderer;
        ctx.workers = 3;
        // One list per source path, indexed by the numbers in a job's file list, so its size
        // follows the two paths above.
        ctx.usedKeys.resize(2);
        ctx.usedBinaries.resize(2);
    }
    ShaderJob Job(std::uint32_t salt = 0) {
        ShaderJob job;
        // The salt enters the recipe and through it the key: Job() and Job(1) have different keys
        // but the same code.
        job.recipe = MakeRecipe(1, program.codeHash, 0, salt);
        job.key = job.recipe.RebuildKey(false, false);
        // Points at the test's own member, so later changes to program also reach jobs that were
        // already made.
        job.program = &program;
        job.files = {0};
        return job;
    }
    std::string Run(const std::vector<ShaderJob>& jobs) {
        testing::internal::CaptureStderr();
        Gpu::Aot::RunCompileJobs(ctx, "recipes", jobs);
        return testing::internal::GetCapturedStderr();
    }

    BuildFixture f;
    Gpu::Aot::Program program;
    Gpu::Aot::SourceFiles sources;
    Gpu::Aot::CompileTallies tallies;
    Gpu::Aot::FailureTally failures;
    Gpu::Aot::CompileContext ctx;
};

TEST_F(CompilePhase, TwoJobsOfOneKeyMakeOneBinaryAndBothListIt) {
    ctx.facts.shaderObjects = true;
    ctx.facts.driverIdentity = 0x77;
    const std::string err = Run({Job(), Job()});
    const std::uint64_t content = f.cache->ContentIdOf(Job().key);
    ASSERT_NE(content, 0u);
    // The binary is keyed by the content of the SPIR-V and the driver identity, not by the recipe
    // key, which is why jobs with equal words can share it.
    const std::uint64_t binaryKey = Gpu::Aot::DriverBinaryKey(content, 0x77);
    EXPECT_TRUE(f.cache->HasBinary(binaryKey));
    EXPECT_EQ(f.renderer.objects.load(), 1);
    EXPECT_EQ(tallies.binaries.load(), 1u);
    EXPECT_EQ(tallies.newSpirv.load(), 1u); // both may translate; the words are new once
    // The lists are not freed of duplicates here: two jobs leave two equal entries.
    EXPECT_EQ(ctx.usedKeys[0], (std::vector<std::uint64_t>{Job().key, Job().key}));
    EXPECT_EQ(ctx.usedBinaries[0], (std::vector<std::uint64_t>{binaryKey, binaryKey}));
    EXPECT_EQ(f.renderer.Live(), 0u);
    // Only the times, the sizes and the emitted count are patterns; the emitted count may be 1 or
    // 2, depending on whether the second worker finds the first one's result.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(AOT: recipes: 2 jobs: [12] emitted as SPIR-V \(\d+\.\d{3} ms each, \d+\.\d KB\), 1 new SPIR-V stored, 1 binaries \(0\.0 KB, \d+\.\d\d ms each\), 0 without code, 0 failed \(\d+\.\d s\)\n)")))
        << err;
    EXPECT_EQ(f.begun, 0); // the context's own hook, not the fixture's, marks the pre-build
}

TEST_F(CompilePhase, PipelineModesMakeNoBinaries) {
    // The shader object fact keeps its initial value, so SPIR-V is stored but the renderer is not
    // asked for objects.
    Run({Job(), Job(1)});
    EXPECT_EQ(f.renderer.objects.load(), 0);
    EXPECT_EQ(tallies.newSpirv.load(), 1u); // the salt changes the key, not the words
    EXPECT_EQ(ctx.usedKeys[0].size(), 2u);
    EXPECT_TRUE(ctx.usedBinaries[0].empty());
}

TEST_F(CompilePhase, ADriverThatRejectsTheSpirvIsATallyLineNotAFailure) {
    ctx.facts.shaderObjects = true;
    f.renderer.rejectObjects = true;
    const std::string err = Run({Job()});
    EXPECT_EQ(tallies.failed.load(), 0u);
    EXPECT_TRUE(Has(err, "AOT:   1 x stage 1: the driver rejected the SPIR-V\n")) << err;
    // The SPIR-V itself was stored, so the key still counts as used; only the binary list stays
    // empty.
    EXPECT_EQ(ctx.usedKeys[0].size(), 1u);
    EXPECT_TRUE(ctx.usedBinaries[0].empty());
}

TEST_F(CompilePhase, CodeThatNoLongerMatchesTheCatalogIsNotCompiled) {
    const struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t size;
        std::uint64_t hash;
    } cases[] = {
        {"bytes changed", 64, program.codeSize, program.codeHash ^ 1},
        {"range past the end", 64, 1 << 20, program.codeHash},
        {"offset past the end", ~0ull - 3, 8, program.codeHash},
    };
    // The last case is built to wrap: its offset is 2^64 - 4, so adding the size 8 gives 4, and a
    // check of the sum against the file size would let it through. The first case flips one bit of
    // the expected hash, which looks the same to the check as changed bytes in the file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag stays set once raised, so without this a later case would pass on the result of
        // an earlier one.
        ctx.staleCatalog.store(false);
        Gpu::Aot::Program p = program;
        p.codeOffset = c.offset;
        p.codeSize = c.size;
        p.codeHash = c.hash;
        ShaderJob job = Job();
        job.program = &p;
        job.files = {0, 7}; // an index outside the list names no file
        Run({job});
        // Still 1 in the second and third case, since RunCompileJobs counts each phase from zero.
        EXPECT_EQ(tallies.withoutCode.load(), 1u);
        EXPECT_EQ(tallies.emitted.load(), 0u);
        EXPECT_TRUE(ctx.staleCatalog.load());
        EXPECT_FALSE(f.cache->HasShader(job.key));
    }
}

TEST_F(CompilePhase, FailedStoresAndTranslationsAreFailuresNotNewSpirv) {
    // Translation works but storing cannot, which must end as a failure with no new SPIR-V and no
    // used key.
    Gpu::ShaderCache closed; // never opened: disabled
    ctx.cache = &closed;
    const std::string err = Run({Job()});
    EXPECT_EQ(tallies.failed.load(), 1u);
    EXPECT_EQ(tallies.newSpirv.load(), 0u);
    EXPECT_TRUE(Has(err, "AOT:   1 x cache write failed\n")) << err;
    EXPECT_TRUE(ctx.usedKeys[0].empty());

    ctx.cache = f.cache.get();
    const std::vector<std::uint32_t> garbage(16, 0xFFFFFFFF);
    ShaderJob bad = Job();
    // Without a program the job brings its own bytes through code and codeSize; the vector must
    // outlive Run, as the job holds only a pointer.
    bad.program = nullptr;
    bad.code = reinterpret_cast<const std::uint8_t*>(garbage.data());
    bad.codeSize = garbage.size() * 4;
    const std::string failed = Run({bad});
    EXPECT_EQ(tallies.failed.load(), 1u);
    EXPECT_EQ(tallies.emitted.load(), 1u);
    EXPECT_TRUE(Has(failed, "AOT:   1 x stage 1: ")) << failed;
}

TEST_F(CompilePhase, APhaseWithoutJobsStillReports) {
    bool begun = false;
    ctx.beginPrebuild = [&] { begun = true; };
    // With no jobs the averages have a zero divisor and must still print as 0.000 and 0.00.
    const std::string err = Run({});
    EXPECT_TRUE(Has(err, "AOT: recipes: 0 jobs: 0 emitted as SPIR-V (0.000 ms each, 0.0 KB), 0 new SPIR-V stored, 0 "
                         "binaries (0.0 KB, 0.00 ms each), 0 without code, 0 failed ("))
        << err;
    // The hook announces real work: an empty phase leaves it alone, and the one-job run below
    // calls it.
    EXPECT_FALSE(begun);
    Run({Job()});
    EXPECT_TRUE(begun);
}

TEST(FailureTally, TextsAgreeingInTheirFirst100BytesShareALine) {
    Gpu::Aot::FailureTally tally;
    // Both longer texts have 103 bytes and are cut to the same 100, giving one entry with count 2;
    // the one-byte text is kept whole.
    const std::string head(100, 'a');
    tally.Add(head + "one");
    tally.Add(head + "two");
    tally.Add("b");
    EXPECT_EQ(tally.Counts(), (std::map<std::string, std::uint32_t>{{head, 2}, {"b", 1}}));
}

} // namespace
