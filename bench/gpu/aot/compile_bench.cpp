// The ahead-of-time compile phase beside the on-demand stage compile, on the machine's Vulkan
// driver (run it under Xvfb): 300 distinct small vertex programs through the phase on one worker
// and on one per processor (it translates as the stage compile does, stores the SPIR-V and, with
// shader objects, the driver binaries), and one by one through the renderer's stage compile; then
// the stage compile again over what the phase stored: a cache hit beside a miss.
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/aot/compile_worker.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/gcn/input.h"
#include "gpu/vulkan/pipelines/aot_renderer.h"
#include "gpu/vulkan/pipelines/draw_pipelines.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/renderer/shader_cache_link.h"
#include "support/temp_dir.h"
#include "support/vulkan/renderer_harness.h"

namespace {

constexpr int kPrograms = 300;

// v_mov_b32 v4..v6, 0; v_mov_b32 v7, <literal>; exp pos0 v4, v5, v6, v7 done;
// exp param0 v4, v5, v6, v7; s_endpgm (llvm-mc-14 -arch=amdgcn -mcpu=bonaire). The literal makes
// each program distinct.
std::vector<u32> Program(u32 literal) {
    return {0x7e080280, 0x7e0a0280, 0x7e0c0280, 0x7e0e02ff, literal, 0xf80008cf,
            0x07060504, 0xf800020f, 0x07060504, 0xbf810000};
}

struct Shared {
    TestSupport::TempDir folder;
    Gpu::ShaderCache cache;
    std::unique_ptr<Gpu::ShaderCacheView> view;
    std::unique_ptr<Gpu::Renderer> renderer;
    Gpu::PipelineSide side;
    std::unique_ptr<Gpu::Aot::BuildRenderer> build;
    u32 next = 0x3f800000; // the next program's literal
};

// Jobs for the next kPrograms programs, their code in `code`.
std::vector<Gpu::Aot::ShaderJob> Jobs(Shared& s, std::vector<std::vector<u32>>& code);

// kPrograms per iteration, and the wall time each took.
void CountPrograms(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kPrograms);
    state.counters["us/program"] = benchmark::Counter(double(state.iterations() * kPrograms) / 1e6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One phase over the next kPrograms programs; false when a job failed.
bool RunPhase(Shared& s, u32 workers, const std::vector<Gpu::Aot::ShaderJob>* given = nullptr,
              u32* binaries = nullptr) {
    std::vector<std::vector<u32>> code;
    const std::vector<Gpu::Aot::ShaderJob> fresh = given == nullptr ? Jobs(s, code) : std::vector<Gpu::Aot::ShaderJob>{};
    Gpu::Aot::SourceFiles sources;
    Gpu::Aot::CompileTallies tallies;
    Gpu::Aot::FailureTally failures;
    Gpu::Aot::CompileContext ctx;
    ctx.cache = &s.cache;
    ctx.sources = &sources;
    ctx.tallies = &tallies;
    ctx.failures = &failures;
    ctx.renderer = s.build.get();
    ctx.facts = s.build->Facts();
    ctx.workers = workers;
    ctx.usedKeys.resize(1);
    ctx.usedBinaries.resize(1);
    Gpu::Aot::RunCompileJobs(ctx, "bench", given == nullptr ? fresh : *given);
    if (binaries != nullptr) {
        *binaries = tallies.binaries.load();
    }
    return tallies.failed.load() == 0;
}

Shared* Get(std::string& why) {
    static Shared* shared = [&]() -> Shared* {
        Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&why);
        if (context == nullptr) {
            return nullptr;
        }
        auto* s = new Shared;
        if (!s->cache.Open(s->folder.path(), true)) {
            why = "no shader cache";
            return nullptr;
        }
        s->view = std::make_unique<Gpu::ShaderCacheView>(s->cache);
        Gpu::SetupInputs in;
        in.shaderCache = s->view.get();
        s->renderer = Gpu::CreateRenderer(*context, in);
        if (s->renderer == nullptr) {
            why = "no renderer";
            return nullptr;
        }
        s->build = Gpu::MakeBuildRenderer(s->renderer->State(), s->side);
        // The cache trains its compression dictionaries once it holds enough records; that
        // happens here, not inside a measured phase.
        RunPhase(*s, std::max(1u, std::thread::hardware_concurrency()));
        return s;
    }();
    return shared;
}

// Jobs for the next kPrograms programs, their code in `code`.
std::vector<Gpu::Aot::ShaderJob> Jobs(Shared& s, std::vector<std::vector<u32>>& code) {
    std::vector<Gpu::Aot::ShaderJob> jobs(kPrograms);
    code.resize(kPrograms);
    for (int i = 0; i < kPrograms; ++i) {
        code[i] = Program(s.next++);
        Gcn::Input input;
        input.stage = 0;
        Gpu::Aot::ShaderJob& job = jobs[i];
        job.recipe = Gpu::Recipe::Make(input, 0x1000 + s.next, 0, {});
        job.key = job.recipe.RebuildKey(false, false);
        job.code = reinterpret_cast<const u8*>(code[i].data());
        job.codeSize = code[i].size() * 4;
        job.files = {0};
    }
    return jobs;
}

void BM_AotCompilePhase(benchmark::State& state) {
    std::string why;
    Shared* s = Get(why);
    if (s == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const u32 workers = state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                            : static_cast<u32>(state.range(0));
    u32 binaries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<u32>> code;
        const std::vector<Gpu::Aot::ShaderJob> jobs = Jobs(*s, code);
        state.ResumeTiming();
        if (!RunPhase(*s, workers, &jobs, &binaries)) {
            state.SkipWithError("a job failed");
            return;
        }
    }
    CountPrograms(state);
    state.counters["workers"] = workers;
    state.counters["binaries"] = binaries;
}
BENCHMARK(BM_AotCompilePhase)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same number of programs one by one through the renderer's stage compile, as a draw that
// finds nothing cached compiles them.
void BM_OnDemandCompiles(benchmark::State& state) {
    std::string why;
    Shared* s = Get(why);
    if (s == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    Gpu::Renderer::Impl& r = s->renderer->State();
    u64 key = 0x50000000;
    for (auto _ : state) {
        for (int i = 0; i < kPrograms; ++i) {
            Gcn::Input input;
            r.DestroyCompiled(r.CompileStage(0, 0x100000, ++key, input, Program(s->next++), {}, {}, true));
        }
    }
    CountPrograms(state);
}
BENCHMARK(BM_OnDemandCompiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// After a phase: the stage compile of its programs finds each in the cache (a hit), beside the
// compile of programs it never saw (a miss).
void BM_OnDemandAfterPhase(benchmark::State& state) {
    std::string why;
    Shared* s = Get(why);
    if (s == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const bool hit = state.range(0) == 1;
    Gpu::Renderer::Impl& r = s->renderer->State();
    std::vector<std::vector<u32>> code;
    const std::vector<Gpu::Aot::ShaderJob> jobs = Jobs(*s, code);
    if (hit && !RunPhase(*s, std::max(1u, std::thread::hardware_concurrency()), &jobs)) {
        state.SkipWithError("a job failed");
        return;
    }
    const u64 hits0 = r.compileCounters.cachedSpirv + r.compileCounters.cachedBinaries;
    const u64 translations0 = r.compileCounters.translations;
    for (auto _ : state) {
        for (int i = 0; i < kPrograms; ++i) {
            Gcn::Input input;
            r.DestroyCompiled(r.CompileStage(0, 0x100000, jobs[i].key, input, code[i], {}, {}, false));
        }
    }
    CountPrograms(state);
    state.counters["hits"] = double(r.compileCounters.cachedSpirv + r.compileCounters.cachedBinaries - hits0);
    state.counters["translations"] = double(r.compileCounters.translations - translations0);
    state.SetLabel(hit ? "cache hit" : "cache miss");
}
BENCHMARK(BM_OnDemandAfterPhase)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
