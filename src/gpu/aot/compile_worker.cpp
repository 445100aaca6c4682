#include "gpu/aot/compile_worker.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <thread>

#include "gpu/aot/bounded_read.h"
#include "gpu/aot/report.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/gcn/analysis.h"
#include "gpu/gcn/emit_spirv.h"
#include "gpu/gcn/input.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace Gpu::Aot {

namespace {

// How long a worker waits for SPIR-V another worker is still storing.
constexpr int kSpirvRetries = 2000;

std::vector<std::uint32_t> CopyWords(const std::uint8_t* bytes, std::uint64_t size) {
    std::vector<std::uint32_t> words(size / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), bytes, words.size() * 4);
    }
    return words;
}

void CountDone(ShaderCache& cache, std::uint32_t weight) {
    cache.progress().shaders_finished.fetch_add(1);
    cache.progress().shaders_finished64.fetch_add(weight);
}

// The mapping of file `index`, mapped now when no job has needed it yet; null when it cannot be.
const ReadOnlyMapping* SourceOf(SourceFiles& sources, std::uint32_t index) {
    std::lock_guard lock(sources.mutex);
    if (index >= sources.mappings.size()) {
        return nullptr;
    }
    std::unique_ptr<ReadOnlyMapping>& slot = sources.mappings[index];
    if (slot == nullptr) {
        auto mapping = std::make_unique<ReadOnlyMapping>();
        if (!MapFileReadOnly(*mapping, sources.base / std::filesystem::u8path(sources.paths[index]), false)) {
            return nullptr; // a later job of the file tries again
        }
        slot = std::move(mapping);
    }
    return slot.get();
}

enum class Gathered { Code, None, Stale };

// The job's code and fetch words. Code read from a file is taken only where the catalog's ranges
// still lie inside the file and its bytes still hash to what the catalog says.
Gathered GatherCode(const ShaderJob& job, CompileContext& ctx, std::vector<std::uint32_t>& code,
                    std::vector<std::uint32_t>& fetch) {
    if (job.codeSize != 0) {
        code = CopyWords(job.code, job.codeSize);
        fetch = CopyWords(job.fetch, job.fetchSize);
    } else if (job.program != nullptr) {
        const Program& p = *job.program;
        const ReadOnlyMapping* file = SourceOf(*ctx.sources, p.fileIndex);
        if (file == nullptr) {
            return Gathered::None;
        }
        const std::uint64_t size = file->size();
        if (!Fits(size, p.codeOffset, p.codeSize) || !Fits(size, p.fetchOffset, p.fetchSize)) {
            return Gathered::Stale;
        }
        const std::uint8_t* bytes = file->data();
        if (Zeph::PieceHash::Hash64(bytes + p.codeOffset, p.codeSize) != p.codeHash) {
            return Gathered::Stale;
        }
        if (p.fetchSize != 0 && job.recipe.fetch_words.empty() &&
            Zeph::PieceHash::Hash64(bytes + p.fetchOffset, p.fetchSize) != p.fetchHash) {
            return Gathered::Stale;
        }
        code = CopyWords(bytes + p.codeOffset, p.codeSize);
        fetch = CopyWords(bytes + p.fetchOffset, p.fetchSize);
    } else {
        return Gathered::None;
    }
    if (!job.recipe.fetch_words.empty()) {
        fetch = job.recipe.fetch_words;
    }
    return Gathered::Code;
}

// Makes sure the driver's binary of the content is stored; true when it exists or is being made.
// `made` holds the SPIR-V when this job translated it, so that it need not be read back.
bool EnsureBinary(const ShaderJob& job, std::uint64_t binaryKey, std::shared_ptr<const CachedShader> made,
                  CompileContext& ctx) {
    CompileTallies& t = *ctx.tallies;
    ShaderCache& cache = *ctx.cache;
    if (cache.HasBinary(binaryKey)) {
        return true;
    }
    {
        std::lock_guard lock(ctx.mutex);
        if (!ctx.binariesInFlight.insert(binaryKey).second) {
            return true; // another worker is producing it
        }
    }
    std::shared_ptr<const CachedShader> shader = made != nullptr ? std::move(made) : cache.FindShader(job.key);
    for (int i = 0; i < kSpirvRetries && (shader == nullptr || shader->words.empty()); ++i) {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        shader = cache.FindShader(job.key);
    }
    const std::uint64_t start = SteadyNs(ctx.steadyNs);
    const auto elapsed = [&] { t.binaryNanoseconds.fetch_add(SteadyNs(ctx.steadyNs) - start); };
    if (shader == nullptr || shader->words.empty()) {
        t.failed.fetch_add(1);
        ctx.failures->Add("cached SPIR-V unreadable");
        elapsed();
        return false;
    }
    const std::uint8_t stage = job.recipe.Stage();
    VkShaderEXT object = ctx.renderer->CreateShaderObject(stage, shader->words.data(), shader->words.size());
    if (object == nullptr) {
        ctx.failures->Add("stage " + std::to_string(stage) + ": the driver rejected the SPIR-V");
        elapsed();
        return false;
    }
    std::vector<std::uint8_t> data;
    bool stored = false;
    if (ctx.renderer->ShaderBinary(object, data) && !data.empty() && cache.Enabled()) {
        stored = cache.StoreBinary(binaryKey, shader->export_mask, data);
    }
    ctx.renderer->DestroyShaderObject(object);
    t.binaries.fetch_add(stored ? 1 : 0);
    t.binaryBytes.fetch_add(data.size());
    elapsed();
    return stored;
}

void RunJob(const ShaderJob& job, CompileContext& ctx) {
    CompileTallies& t = *ctx.tallies;
    ShaderCache& cache = *ctx.cache;
    const std::uint32_t weight = JobWeight(job);
    std::uint64_t content = cache.ContentIdOf(job.key);
    std::shared_ptr<CachedShader> made;
    if (content == 0) {
        std::vector<std::uint32_t> code, fetch;
        const Gathered gathered = GatherCode(job, ctx, code, fetch);
        if (gathered != Gathered::Code) {
            if (gathered == Gathered::Stale) {
                ctx.staleCatalog.store(true);
            }
            t.withoutCode.fetch_add(1);
            CountDone(cache, weight);
            return;
        }
        const std::uint64_t start = SteadyNs(ctx.steadyNs);
        Gcn::Input input;
        job.recipe.FillInput(input);
        input.code = code;
        input.fetchCode = fetch;
        const std::vector<Gcn::SlotSpec> slots = job.recipe.UnpackSlots();
        made = std::make_shared<CachedShader>();
        made->stage = job.recipe.Stage();
        std::vector<std::uint32_t>& words = made->words;
        std::uint64_t& mask = made->export_mask;
        std::string error;
        bool ok;
        {
            // The run-time passes, as the draw path's stage compile: the full performance set cost
            // more per program than a whole run-time compile, and the driver's binaries, which the
            // game loads, come out the same size from either module.
            const Gcn::Analysis analysis = Gcn::Analyze(input);
            ok = Gcn::EmitSpirv(analysis, input, slots, words, mask, error, false);
        }
        t.emitNanoseconds.fetch_add(SteadyNs(ctx.steadyNs) - start);
        t.emitted.fetch_add(1);
        if (!ok) {
            t.failed.fetch_add(1);
            ctx.failures->Add("stage " + std::to_string(job.recipe.Stage()) + ": " +
                              (error.empty() ? std::string("translation failed") : error));
            CountDone(cache, weight);
            return;
        }
        t.spirvBytes.fetch_add(words.size() * 4);
        bool written = false;
        if (cache.Enabled()) {
            content = cache.StoreShader(job.key, job.recipe.Stage(), mask, words.data(), words.size(), {}, &written);
        }
        if (content == 0) {
            t.failed.fetch_add(1);
            ctx.failures->Add("cache write failed");
            CountDone(cache, weight);
            return;
        }
        // Counted only once the record is there: a failed store is no new SPIR-V.
        t.newSpirv.fetch_add(written ? 1 : 0);
        // The cache keeps a key's mapping to its SPIR-V in memory until its pair list is written.
        if ((ctx.stored.fetch_add(1) + 1) % kPairFlushEvery == 0) {
            cache.WritePairs();
        }
    }
    std::uint64_t binaryKey = 0;
    bool binary = false;
    if (ctx.facts.shaderObjects) {
        binaryKey = DriverBinaryKey(content, ctx.facts.driverIdentity);
        binary = EnsureBinary(job, binaryKey, std::move(made), ctx);
    }
    std::lock_guard lock(ctx.mutex);
    for (const std::uint32_t f : job.files) {
        // Indices come from a catalog read from disk: one outside the list names no file.
        if (f >= ctx.usedKeys.size()) {
            continue;
        }
        ctx.usedKeys[f].push_back(job.key);
        if (binary) {
            ctx.usedBinaries[f].push_back(binaryKey);
        }
    }
    CountDone(cache, weight);
}

} // namespace

void CompileWorker(std::atomic<std::uint64_t>& next, const std::vector<ShaderJob>& jobs, CompileContext& ctx) {
    for (;;) {
        const std::uint64_t i = next.fetch_add(1);
        if (i >= jobs.size()) {
            return;
        }
        try {
            RunJob(jobs[i], ctx);
        } catch (const std::exception& e) {
            Report("AOT: %s\n", e.what());
        }
    }
}

void RunCompileJobs(CompileContext& ctx, const char* phase, const std::vector<ShaderJob>& jobs) {
    if (!jobs.empty() && ctx.beginPrebuild) {
        ctx.beginPrebuild();
    }
    ctx.tallies->Reset();
    ctx.failures->Clear();
    const std::uint64_t start = SteadyNs(ctx.steadyNs);
    ShaderCache::Progress& progress = ctx.cache->progress();
    for (const ShaderJob& job : jobs) {
        progress.shaders_requested.fetch_add(1);
        progress.shaders_requested64.fetch_add(JobWeight(job));
    }
    std::atomic<std::uint64_t> next{0};
    {
        std::vector<std::jthread> threads;
        threads.reserve(ctx.workers);
        for (std::uint32_t w = 0; w < ctx.workers; ++w) {
            threads.emplace_back([&] { CompileWorker(next, jobs, ctx); });
        }
    }
    const double seconds = static_cast<double>(SteadyNs(ctx.steadyNs) - start) / 1e9;
    ReportPhase(phase, jobs.size(), *ctx.tallies, *ctx.failures, seconds);
}

} // namespace Gpu::Aot
