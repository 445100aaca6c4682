// Compiles per second through the compile pool for 200 distinct small vertex programs, with the
// share of analysis, translation, optimiser and shader creation; and one compile that the shader
// cache answers beside one it cannot.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/cache/shader_cache.h"
#include "gpu/vulkan/renderer/setup.h"
#include "support/vulkan/renderer_harness.h"

namespace {

constexpr int kPrograms = 200;

// v_mov_b32 v4..v6, 0; v_mov_b32 v7, <literal>; exp pos0 v4, v5, v6, v7 done;
// exp param0 v4, v5, v6, v7; s_endpgm (llvm-mc-14 -arch=amdgcn -mcpu=bonaire). The literal makes
// each program distinct.
std::vector<u32> Program(u32 literal) {
    return {0x7e080280, 0x7e0a0280, 0x7e0c0280, 0x7e0e02ff, literal, 0xf80008cf,
            0x07060504, 0xf800020f, 0x07060504, 0xbf810000};
}

// A cache held in memory and guarded by one mutex, as compile threads may reach it together.
// Entries are immutable and shared, so a caller can go on using one after the lock is released.
class MemoryCache : public Gpu::ShaderCacheLink {
public:
    bool Enabled() override { return true; }
    std::shared_ptr<const Gpu::CachedShader> FindShader(u64 key) override {
        std::lock_guard lock(mutex);
        auto it = shaders.find(key);
        return it == shaders.end() ? nullptr : it->second;
    }
    void QueueShaderWrite(u64 key, u32 stage, u64 mask, const u32* words, size_t count) override {
        // The entry is built and the words copied before the lock is taken, which keeps the locked
        // part short and leaves the caller's buffer free afterwards.
        auto s = std::make_shared<Gpu::CachedShader>();
        s->stage = stage;
        s->export_mask = mask;
        s->words.assign(words, words + count);
        std::lock_guard lock(mutex);
        // The first entry for a key stays; a later write of the same key is dropped.
        shaders.try_emplace(key, std::move(s));
    }
    std::mutex mutex;
    std::map<u64, std::shared_ptr<const Gpu::CachedShader>> shaders;
};

// The renderer is given the cache's address, so the object must stay where it is; with the cache
// declared first, it would also be destroyed last.
struct Shared {
    MemoryCache cache;
    std::unique_ptr<Gpu::Renderer> renderer;
};

Shared* Get(std::string& why) {
    // Both benchmarks use this one renderer and cache, made on the first call and kept for the
    // rest of the process.
    static Shared* shared = [&]() -> Shared* {
        Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&why);
        if (context == nullptr) {
            return nullptr;
        }
        auto* s = new Shared;
        Gpu::SetupInputs in;
        in.shaderCache = &s->cache;
        s->renderer = Gpu::CreateRenderer(*context, in);
        if (s->renderer == nullptr) {
            why = "no renderer";
            return nullptr;
        }
        return s;
    }();
    return shared;
}

void BM_PoolCompiles(benchmark::State& state) {
    std::string why;
    Shared* shared = Get(why);
    if (shared == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    Gpu::Renderer::Impl& s = shared->renderer->State();
    Gpu::CompileCounters& c = s.compileCounters;
    // The counters belong to the shared renderer and keep growing, so their starting values are
    // subtracted at the end.
    const u64 a0 = c.analyseNs, e0 = c.emitNs, o0 = c.optimiseNs, k0 = c.createNs;
    u64 key = 0x10000000;
    for (auto _ : state) {
        std::vector<std::shared_future<Gpu::Compiled>> futures;
        futures.reserve(kPrograms);
        {
            // The lock is held while all 200 requests are queued and released before any result is
            // waited for, so that workers can take it.
            std::unique_lock lock(s.shaders.shaderLock);
            for (int i = 0; i < kPrograms; ++i) {
                Gpu::Prepared request;
                request.key = ++key;
                request.noCacheForTest = true;
                // The key rises by one per request and shifts the literal, so no two programs of a
                // run are equal: the first literal is 0x3f800000 + 0x10000001 = 0x4f800001.
                request.code = Program(0x3f800000u + static_cast<u32>(key));
                futures.push_back(s.Async(0, 0x100000 + 0x100 * i, request, true, false));
            }
        }
        // Waits in request order, whichever compile finishes first, and destroys each result so
        // that shader modules don't accumulate; both fall within the measured time.
        for (auto& f : futures) {
            s.DestroyCompiled(f.get());
        }
    }
    const double analyse = double(c.analyseNs - a0), optimise = double(c.optimiseNs - o0);
    // The emit counter includes the optimiser's time, so that is taken out: 10 ms of emit with 6
    // ms of optimising leaves 4 ms of translation. The shares are of summed time over all workers,
    // which can exceed the elapsed time.
    const double translate = double(c.emitNs - e0) - optimise, create = double(c.createNs - k0);
    const double all = analyse + translate + optimise + create;
    state.SetItemsProcessed(state.iterations() * kPrograms);
    state.counters["compiles/s"] =
        benchmark::Counter(double(state.iterations() * kPrograms), benchmark::Counter::kIsRate);
    // Avoids dividing by zero when no time was counted.
    if (all > 0) {
        state.counters["analyse%"] = 100 * analyse / all;
        state.counters["translate%"] = 100 * translate / all;
        state.counters["optimise%"] = 100 * optimise / all;
        state.counters["create%"] = 100 * create / all;
    }
    state.counters["workers"] = double(s.compilePool.workers.size());
}
BENCHMARK(BM_PoolCompiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// One compile of one key on the calling thread: answered by the cache, or translated anew.
void BM_CompileOne(benchmark::State& state) {
    std::string why;
    Shared* shared = Get(why);
    if (shared == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    Gpu::Renderer::Impl& s = shared->renderer->State();
    const bool hit = state.range(0) == 1;
    // Lies below the keys of the pool benchmark, which start above 0x10000000, so the two don't
    // meet in the shared cache.
    constexpr u64 kKey = 0x7000;
    {
        Gcn::Input input;
        // An untimed compile that may use the cache, so that the entry is there before the first
        // timed one asks for it.
        s.DestroyCompiled(s.CompileStage(0, 0x100000, kKey, input, Program(0x3f800000), {}, {}, false));
    }
    for (auto _ : state) {
        Gcn::Input input;
        // The last argument is what separates the two cases: false lets the cache answer, true
        // makes the same program be translated again.
        s.DestroyCompiled(s.CompileStage(0, 0x100000, kKey, input, Program(0x3f800000), {}, {}, !hit));
    }
    state.SetLabel(hit ? "cache hit" : "cache miss");
}
BENCHMARK(BM_CompileOne)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
