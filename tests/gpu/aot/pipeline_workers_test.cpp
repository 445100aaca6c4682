/*
 * Checks how pipelines are requested and built ahead of use. PipelineRequests admits each distinct
 * pipeline whose stages are in the shader cache, AddPairRequests feeds it derived pairs by class,
 * and RunGraphicsPipelines and RunComputePipelines work through the results and tally them as
 * cached, compiled, skipped or failed. The fixture supplies the renderer and a cache with one
 * shader per stage, and the renderer's counters show what was created and what is still alive.
 */
#include <gtest/gtest.h>

#include "build_fixture.h"
#include "gpu/aot/pipeline_stage.h"
#include "gpu/aot/pipeline_workers.h"

namespace {

using namespace AotTest;
using Gpu::FixedPipelineState;
using Flag = Gpu::FixedPipelineState::Flag;

// kOtherPs is deliberately left out of the cache in SetUp, so requests that need it lack a stage.
constexpr std::uint64_t kVs = 0x1001, kPs = 0x2002, kOtherPs = 0x2003, kCs = 0x3003;

FixedPipelineState State(std::uint8_t flags, std::uint8_t samples = 1, std::uint32_t format = 37) {
    FixedPipelineState s;
    s.flags = flags;
    s.samples = samples;
    s.colorCount = 1;
    s.colorFormats[0] = format;
    return s;
}

class PipelineWorkers : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [key, stage] : {std::pair{kVs, 0u}, std::pair{kPs, 1u}, std::pair{kCs, 2u}}) {
            // Key and stage are part of the words, so the three shaders differ in content and do
            // not share one content id.
            const std::vector<std::uint32_t> words{0x07230203, 0x00010000, 0, static_cast<std::uint32_t>(key), stage};
            ASSERT_NE(f.cache->StoreShader(key, stage, 0, words.data(), words.size()), 0u);
        }
        work.renderer = &f.renderer;
        work.cache = f.cache.get();
        work.workers = 3;
        work.beginPrebuild = [this] { ++begun; };
    }
    BuildFixture f;
    Gpu::Aot::PipelineWork work;
    std::atomic<int> begun{0};
};

TEST_F(PipelineWorkers, RequestsAreAdmittedOncePerPipeline) {
    Gpu::Aot::PipelineRequests requests(f.renderer, *f.cache);
    const FixedPipelineState withPixel = State(Flag::HasPixelShader);
    EXPECT_EQ(requests.Add(kVs, kOtherPs, 0, withPixel, false), 0); // its pixel stage is not cached
    // A refused request is remembered too: the repeat returns -1 for a duplicate, not 0 for a
    // missing stage again.
    EXPECT_EQ(requests.Add(kVs, kOtherPs, 0, withPixel, false), -1);
    EXPECT_EQ(requests.Add(kVs, kPs, 0, withPixel, false), 1);
    // The last argument, whether the request is limited, is not part of the identity, so this is a
    // repeat as well.
    EXPECT_EQ(requests.Add(kVs, kPs, 0, withPixel, true), -1);
    // Without the pixel flag the pixel key does not count; the clear shader needs no cache entry.
    EXPECT_EQ(requests.Add(kVs, kPs, 0, State(0), false), 1);
    // The pixel key is set to 0 when the flag is missing, which makes this equal to the request
    // before it, although kOtherPs is not cached.
    EXPECT_EQ(requests.Add(kVs, kOtherPs, 0, State(0), false), -1);
    EXPECT_EQ(requests.Add(Gpu::kClearShaderKey, 0, 0, State(0), false), 1);
    EXPECT_EQ(requests.Add(0, 0, 0, State(0, 4), false), 0);
    ASSERT_EQ(requests.List().size(), 3u);
    EXPECT_EQ(requests.List()[1].pixelKey, 0u);
}

TEST_F(PipelineWorkers, OutcomesFollowTheDriverCacheAndTheLimit) {
    const struct Case {
        const char* name;
        bool failOnCompile;
        bool driverHolds;
        std::uint64_t limit;
        std::uint32_t cached, compiled, skipped;
        int begun;
    } cases[] = {
        {"nothing held, no limit", true, false, ~0ull, 0, 2, 0, 1},
        {"limit 0 skips the limited one", true, false, 0, 0, 1, 1, 1},
        {"the driver holds both", true, true, 0, 2, 0, 0, 0},
        {"no cache-only creation: always compiled", false, true, ~0ull, 0, 2, 0, 1},
    };
    // Of the two requests only the second is limited. A limit of 0 therefore skips one compile,
    // but does not skip pipelines the driver already holds. Without failOnCompileRequired a held
    // pipeline cannot be told from a new one, so both count as compiled. beginPrebuild runs once
    // however many compiles follow, and not at all when everything is cached.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own renderer, so its live count starts afresh, while the shader cache
        // of the fixture is shared.
        BuildFixture g;
        Gpu::Aot::PipelineWork w;
        w.renderer = &g.renderer;
        w.cache = f.cache.get();
        w.workers = 2;
        w.limit = c.limit;
        int marks = 0;
        w.beginPrebuild = [&] { ++marks; };
        w.facts.failOnCompileRequired = c.failOnCompile;
        g.renderer.driverHolds = c.driverHolds;
        Gpu::Aot::PipelineRequests requests(g.renderer, *f.cache);
        requests.Add(kVs, kPs, 0, State(Flag::HasPixelShader), false);
        requests.Add(kVs, 0, 0, State(0), true);
        Gpu::Aot::GraphicsTallies t;
        {
            // The inner scope destroys the part cache before the live objects are counted; parts
            // still held would make Live nonzero.
            Gpu::Aot::PartCache parts(g.renderer);
            Gpu::Aot::RunGraphicsPipelines(w, requests.List(), parts, t);
        }
        EXPECT_EQ(t.cached.load(), c.cached);
        EXPECT_EQ(t.compiled.load(), c.compiled);
        EXPECT_EQ(t.skipped.load(), c.skipped);
        EXPECT_EQ(t.failed.load(), 0u);
        EXPECT_EQ(marks, c.begun);
        EXPECT_EQ(g.renderer.Live(), 0u); // modules, parts and pipelines all destroyed
    }
}

TEST_F(PipelineWorkers, LibrariesLinkPixelPipelinesAndTheBlendVariantNeedsBoth) {
    work.facts.libraries = true;
    Gpu::Aot::PipelineRequests requests(f.renderer, *f.cache);
    FixedPipelineState variant = State(Flag::HasPixelShader);
    // Changes only the output state: vertex and pixel modules stay shared, but a second fragment
    // output part is needed.
    variant.squareColorMask = 1;
    requests.Add(kVs, kPs, 0, State(Flag::HasPixelShader), false);
    requests.Add(kVs, kPs, 0, variant, false);
    requests.Add(kVs, 0, 0, State(0), false); // no pixel stage: a whole pipeline
    Gpu::Aot::GraphicsTallies t;
    {
        Gpu::Aot::PartCache parts(f.renderer);
        Gpu::Aot::RunGraphicsPipelines(work, requests.List(), parts, t);
        EXPECT_EQ(parts.modules.size(), 2u); // one per content, shared by the requests
        EXPECT_EQ(parts.fragmentOutput.size(), 2u);
    }
    // Tallies count requests, not created pipelines: the variant request needs two links yet adds
    // one to compiled.
    EXPECT_EQ(t.compiled.load(), 3u);
    EXPECT_EQ(f.renderer.links.load(), 3); // plain, plain and variant
    EXPECT_EQ(f.renderer.full.load(), 4);  // the three links and the whole pipeline
    EXPECT_EQ(f.renderer.Live(), 0u);
}

TEST_F(PipelineWorkers, ComputeOutcomes) {
    work.facts.failOnCompileRequired = true;
    // The set holds content ids, not shader keys, so the key has to be translated through the
    // cache.
    std::unordered_set<std::uint64_t> skip{f.cache->ContentIdOf(kVs)};
    Gpu::Aot::ComputeTallies t;
    // kVs stands for a compute stage the renderer holds already; 0x9999 has no SPIR-V.
    Gpu::Aot::RunComputePipelines(work, {kCs, kVs, 0x9999}, skip, t);
    EXPECT_EQ(t.cached.load(), 1u);
    EXPECT_EQ(t.compiled.load(), 1u);
    EXPECT_EQ(t.failed.load(), 1u);
    EXPECT_EQ(begun.load(), 1);
    // Each key advances the progress whatever its outcome, so the failed one and the one already
    // held count too.
    EXPECT_EQ(f.cache->progress().pipelines_finished.load(), 3u);
}

TEST_F(PipelineWorkers, PairsGoInByClassAndTheLazyLimitIsAQuarter) {
    Gpu::Aot::BuildState state;
    state.metStageKeys = {kVs, kPs};
    state.metPixelPrograms = {0xAAAA};
    const auto pair = [](std::uint64_t vs, std::uint64_t ps, std::uint64_t code, std::int32_t source, std::uint32_t f) {
        Gpu::Aot::PipelinePair p;
        p.vertexKey = vs;
        p.pixelKey = ps;
        p.pixelCodeHash = code;
        p.source = source;
        // Samples stay 0 until AddPairRequests fills them in. The format number makes otherwise
        // equal pairs distinct, and reusing 100 below creates the duplicate.
        p.state = State(ps != 0 ? Flag::HasPixelShader : 0, 0, f);
        return p;
    };
    for (std::uint32_t i = 0; i < 4; ++i) {
        state.pairs.push_back(pair(kVs, kPs, 0xAAAA, 1, 100 + i)); // class 0
    }
    state.pairs.push_back(pair(Gpu::kClearShaderKey, kPs, 0xAAAA, 1, 200)); // class 0 too
    state.pairs.push_back(pair(kVs, kPs, 0xAAAA, 1, 100));                  // a duplicate: no class
    for (std::uint32_t i = 0; i < 2; ++i) {
        // The vertex key is in metStageKeys but the pixel key is not, which gives class 1; with
        // 0x5555 below the vertex key is unknown as well, which gives class 2.
        state.pairs.push_back(pair(kVs, kOtherPs, 0, 2, 300 + i)); // class 1
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
        state.pairs.push_back(pair(0x5555, 0, 0, 3, 400 + i)); // class 2
    }
    // Both stages are known here, but 0xBBBB is not in metPixelPrograms, so the pair is held back.
    // A code hash of 0, as in the last pair, does not wait for a program.
    state.pairs.push_back(pair(kVs, kPs, 0xBBBB, 1, 500));                    // waits for its PS
    state.pairs.push_back(pair(kVs, kPs, 0xBBBB, Gpu::Aot::kEbootPairSource, 600)); // waits too
    state.pairs.push_back(pair(kVs, kPs, 0, Gpu::Aot::kEbootPairSource, 700));

    // Only the limit depends on lazy; classes, waiting pairs and admitted requests must be the
    // same in both runs.
    for (const bool lazy : {true, false}) {
        SCOPED_TRACE(lazy);
        Gpu::Aot::PipelineRequests requests(f.renderer, *f.cache);
        const Gpu::Aot::PairCounts counts = Gpu::Aot::AddPairRequests(requests, state, 2, lazy);
        EXPECT_EQ(counts.classes[0], 5u);
        // Classes are counted before the cache check: these pairs are tallied although their
        // missing stage keeps them out of the list.
        EXPECT_EQ(counts.classes[1], 2u);
        EXPECT_EQ(counts.classes[2], 2u);
        EXPECT_EQ(counts.wait, 2u);
        EXPECT_EQ(counts.limit, lazy ? 3u : ~0ull);
        // Admitted: the eboot pair (unlimited) and the five class-0 pairs; the others lack a stage.
        ASSERT_EQ(requests.List().size(), 6u);
        EXPECT_EQ(requests.LimitedCount(), 5u);
        // The eboot pair was pushed last but must come first in the list, and it belongs to no
        // class.
        EXPECT_FALSE(requests.List()[0].limited);
        EXPECT_EQ(requests.List()[0].state.samples, 4u); // the MSAA setting's count
    }
}

} // namespace
