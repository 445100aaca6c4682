/*
 * Gathers the graphics pipelines to build, then runs compute work before graphics work. Requests
 * go in by origin: recipe pipelines first, then embedded pairs, then WAD pairs by how much of each
 * the recipes have met. A pair with a pixel code hash is held back until that program is among the
 * met ones. The counts from queueing also give the lazy limit, so the work description is filled
 * in afterwards.
 */
#include "gpu/aot/pipeline_stage.h"

#include "gpu/aot/build_progress.h"
#include "gpu/aot/report.h"
#include "gpu/cache/shader_cache.h"

namespace Gpu::Aot {

namespace {

constexpr const char* kLazyNote = ", lazy: up to 25% of the WAD derived compiled";

FixedPipelineState WithSamples(FixedPipelineState state, std::uint32_t msaaLog2) {
    // With msaaLog2 2 a count of 0 becomes 4; a count already set, such as 1, stays.
    if (state.samples == 0) {
        state.samples = static_cast<std::uint8_t>(1u << msaaLog2);
    }
    return state;
}

} // namespace

PairCounts AddPairRequests(PipelineRequests& requests, const BuildState& state, std::uint32_t msaaLog2, bool lazy) {
    PairCounts counts;
    const auto waits = [&](const PipelinePair& p) {
        return p.pixelCodeHash != 0 && !state.metPixelPrograms.contains(p.pixelCodeHash);
    };
    // Embedded pairs are left out of the class counts, so the lazy limit is computed without them.
    for (const PipelinePair& p : state.pairs) {
        if (p.source != kEbootPairSource) {
            continue;
        }
        if (waits(p)) {
            ++counts.wait;
            continue;
        }
        requests.Add(p.vertexKey, p.pixelKey, p.geometryKey, WithSamples(p.state, msaaLog2), false);
    }
    // Class 0 has its stages met, class 1 lacks the pixel stage and class 2 the vertex stage. The
    // clear shader key counts as a met vertex stage, and a pixel key of 0 as a met pixel stage.
    const auto classOf = [&](const PipelinePair& p) {
        if (p.vertexKey != kClearShaderKey && !state.metStageKeys.contains(p.vertexKey)) {
            return 2;
        }
        return p.pixelKey == 0 || state.metStageKeys.contains(p.pixelKey) ? 0 : 1;
    };
    // The passes queue by class and keep the order of state.pairs within a class. A pair has one
    // class, so it is counted as waiting at most once.
    for (int pass = 0; pass < 3; ++pass) {
        for (const PipelinePair& p : state.pairs) {
            if (p.source == kEbootPairSource || classOf(p) != pass) {
                continue;
            }
            if (waits(p)) {
                ++counts.wait;
                continue;
            }
            if (requests.Add(p.vertexKey, p.pixelKey, p.geometryKey, WithSamples(p.state, msaaLog2), true) >= 0) {
                ++counts.classes[pass];
            }
        }
    }
    if (lazy) {
        // Rounds a quarter up: 10 pairs give 13 / 4 = 3, and a single pair gives 1 rather than 0.
        counts.limit = (counts.classes[0] + counts.classes[1] + counts.classes[2] + 3) / 4;
    }
    return counts;
}

void RunPipelineStage(BuildRenderer& renderer, ShaderCache& cache, const BuildEnvironment& env,
                      const DeviceFacts& facts, BuildState& state) {
    PublishStage(5, cache);
    const std::uint64_t start = SteadyNs(env);
    PipelineRequests requests(renderer, cache);
    for (const RecipePipeline& p : renderer.CollectRecipePipelines(!facts.storageReadWithoutFormat, facts.interlock,
                                                                   !facts.signedZeroInfNanPreserve)) {
        requests.Add(p.vertex_key, p.pixel_key, p.rect_list_key, p.state, false);
    }
    const PairCounts counts = AddPairRequests(requests, state, env.msaaLog2, env.lazy);
    Report("AOT: pipelines: %zu WAD derived (%zu of programs the recipes met, %zu of a met VS, %zu other), %zu wait "
           "for their PS in the recipes; %zu queued now (programs built)%s\n",
           counts.classes[0] + counts.classes[1] + counts.classes[2], counts.classes[0], counts.classes[1],
           counts.classes[2], counts.wait, requests.LimitedCount(), env.lazy ? kLazyNote : "");

    std::vector<std::uint64_t> computeKeys;
    std::unordered_set<std::uint64_t> seen;
    for (const std::uint64_t key : state.computeKeys) {
        // A repeated key, or one whose shader the cache does not have, is dropped before the
        // progress total is formed.
        if (seen.insert(key).second && cache.HasShader(key)) {
            computeKeys.push_back(key);
        }
    }
    const std::vector<PipelineRequest>& list = requests.List();
    // The list has to be complete by now, as its size enters the total before the work starts.
    cache.progress().pipelines_requested.fetch_add(static_cast<std::uint32_t>(computeKeys.size() + list.size()));
    std::unordered_set<std::uint64_t> knownCompute;
    for (const std::uint64_t key : renderer.CompiledStageKeys()) {
        knownCompute.insert(cache.ContentIdOf(key));
    }

    PipelineWork work;
    work.renderer = &renderer;
    work.cache = &cache;
    work.facts = facts;
    work.workers = env.workers;
    work.beginPrebuild = env.beginPrebuild;
    work.limit = counts.limit;
    ComputeTallies compute;
    GraphicsTallies graphics;
    {
        RunComputePipelines(work, computeKeys, knownCompute, compute);
        PartCache parts(renderer);
        RunGraphicsPipelines(work, list, parts, graphics);
        Report("AOT: pipelines: %zu graphics (%u cached, %u compiled, %u skipped, %u failed), %zu compute (%u cached, "
               "%u compiled, %u failed) (%.1f s)\n",
               list.size(), graphics.cached.load(), graphics.compiled.load(), graphics.skipped.load(),
               graphics.failed.load(), computeKeys.size(), compute.cached.load(), compute.compiled.load(),
               compute.failed.load(), static_cast<double>(SteadyNs(env) - start) / 1e9);
    }
}

} // namespace Gpu::Aot
