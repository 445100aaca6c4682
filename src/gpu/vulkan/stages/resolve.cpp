// Compiled-stage resolution over the renderer's shared stage tables.
#include "gpu/vulkan/stages/resolve.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "gpu/cache/recipe_store.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {
// Finds the compiled handles for a stage key, trying the cheapest source first: the thread's own
// map without a lock, the shared table under a shared lock, then a pending or new compile entered
// under the exclusive lock. The first thread to bring back a result publishes it for the others.
// Failed results are published too, so a broken stage is reported once and not compiled again.
// RendererCompiler connects this to the renderer's pool, stage compile and shader cache.
constexpr size_t kErrorChars = 300;

ShaderRef RefOf(u64 key, const Compiled& c) { return {key, c.object, c.module, c.pipeline}; }
// Tells a second copy of one shared result from the product of a separate compile, which has
// handles of its own to destroy.
bool SameHandles(const Compiled& a, const Compiled& b) {
    return a.object == b.object && a.module == b.module && a.pipeline == b.pipeline;
}
bool AnyHandle(const ShaderRef& s) { return s.shader != nullptr || s.module != nullptr || s.part != nullptr; }

Compiled Failed(u64 key, const char* why) {
    Compiled failed;
    failed.key = key;
    failed.error = fmt::format("compile abandoned ({})", why);
    return failed;
}

// Whatever the compile throws fails this stage alone.
Compiled CompileHere(StageCompiler& compiler, const StageRequest& request, u64 address) {
    try {
        return compiler.CompileNow(request, address);
    } catch (const std::exception& e) {
        return Failed(request.inputKey, e.what());
    }
}

// A future without a value (its promise broken) is a compile that failed, never an exception on
// the frame path.
Compiled Collect(const std::shared_future<Compiled>& future, u64 key) {
    // Calling get on a future without shared state is undefined, so this is tested before the try
    // block.
    if (!future.valid()) {
        return Failed(key, "no result to wait for");
    }
    try {
        return future.get();
    } catch (const std::exception& e) {
        return Failed(key, e.what());
    }
}

// Later calls on this thread answer from this entry without a lock. Failed stages are remembered
// as well, but pending ones must not be, or their empty reference would stick.
void Remember(ResolveThreadState& thread, u64 key, const ShaderRef& ref, u64 mask) {
    ThreadStage& entry = thread.stageShaders.FindOrInsert(key);
    entry.ref = ref;
    entry.exportMask = mask;
}

// The table's entry, under a lock the caller holds; false when the key is not compiled yet.
bool TakeCompiled(const ShaderTables& t, u64 key, ShaderRef& out, u64& mask) {
    auto it = t.compiledShaders.find(key);
    if (it == t.compiledShaders.end()) {
        return false;
    }
    out = RefOf(key, it->second);
    // Without a stored mask the caller's value stays as it was; masks are stored for stage 0
    // alone.
    if (auto m = t.exportMasks.find(key); m != t.exportMasks.end()) {
        mask = m->second;
    }
    return true;
}
} // namespace

void RecordInRecipeStore(const StageRequest& request) {
    RecipeStore::Instance().RecordStage(request.inputKey, request.input, request.slotSpecs);
}

void ResolveStageShader(StageResolution& r, ResolveThreadState& thread, const StageRequest& request, u64 address,
                        ShaderRef& out, u64& exportMask) {
    const u64 key = request.inputKey;
    const u8 stage = request.input.stage;
    thread.shaderPending = false;
    // The built-in stage replaces a recognised clear shader before any table is consulted, so
    // nothing is compiled or remembered for this key.
    if (request.input.rectList != 0 && AnyHandle(r.builtInRectList) && IsClearShaderProgram(request.input.code)) {
        out = r.builtInRectList;
        exportMask = 1;
        return;
    }
    if (const ThreadStage* hit = thread.stageShaders.Find(key)) {
        out = hit->ref;
        exportMask = hit->exportMask;
        return;
    }
    if (!r.frameDump && request.input.probe == 0 && request.input.boomCheck == 0 && r.recordRecipe) {
        r.recordRecipe(request);
    }
    {
        std::shared_lock lock(r.tables.shaderLock);
        if (TakeCompiled(r.tables, key, out, exportMask)) {
            Remember(thread, key, out, exportMask);
            return;
        }
    }
    // Runs with no table lock held, since requesting other stages may need that lock. It may
    // already queue this very stage, which is then found as pending below.
    if (!r.frameDump && r.lookAhead) {
        r.lookAhead();
    }

    Compiled result;
    if (r.frameDump) {
        result = CompileHere(r.compiler, request, address);
    } else {
        const bool nonBlocking = CompileMode().load(std::memory_order_relaxed) == 1;
        const bool cached = nonBlocking && r.compiler.Cached(key);
        std::shared_future<Compiled> future;
        std::promise<Compiled> local;
        // Only the thread whose promise entered the table compiles the cached stage: a compile
        // already pending (the look-ahead's, another thread's) is waited for, not repeated.
        bool compileHere = false;
        {
            // The table is looked up again because another thread may have published the key
            // between the two locks.
            std::unique_lock lock(r.tables.shaderLock);
            if (TakeCompiled(r.tables, key, out, exportMask)) {
                Remember(thread, key, out, exportMask);
                return;
            }
            if (auto it = r.tables.pendingShaders.find(key); it != r.tables.pendingShaders.end()) {
                future = it->second;
            } else {
                compileHere = cached;
                // For a cached stage the future of the local promise enters the table before the
                // work starts, so other threads find something to wait on.
                future = cached ? local.get_future().share() : r.compiler.Start(request, address);
                r.tables.pendingShaders.emplace(key, future);
            }
        }
        // The compile runs after the exclusive lock is released, so other threads can keep
        // resolving their stages meanwhile.
        if (compileHere) {
            local.set_value(CompileHere(r.compiler, request, address));
        }
        // Stage 2 waits in every mode. In mode 1 an uncached stage 0 does not, yet its result is
        // still taken if it is ready.
        const bool wait = stage == 2 || !nonBlocking || cached;
        // The zero timeout only polls. The pending entry stays in the table, so a later call finds
        // the same compile instead of starting another.
        if (!wait && future.valid() && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            out = {};
            thread.shaderPending = true;
            return;
        }
        result = Collect(future, key);
    }

    u64 mask = exportMask;
    {
        // Removing the pending entry and publishing the result share one lock, so no thread can
        // find the key in neither table and compile it again.
        std::unique_lock lock(r.tables.shaderLock);
        r.tables.pendingShaders.erase(key);
        if (auto it = r.tables.compiledShaders.find(key); it != r.tables.compiledShaders.end()) {
            // Threads that waited on one future hold the same handles as the table, and destroying
            // those would break the published stage. Differing handles come from a separate
            // compile, such as two frame-dump threads missing together, and that copy is dropped.
            if (!SameHandles(it->second, result)) {
                r.compiler.Destroy(result);
            }
            TakeCompiled(r.tables, key, out, mask);
        } else {
            if (stage == 0) {
                mask = result.exportMask;
                r.tables.exportMasks[key] = mask;
            }
            // Just the thread that publishes gets here, so each key is counted once however many
            // threads waited for it.
            r.compiledStages.fetch_add(1, std::memory_order_relaxed);
            if (!r.compiler.Usable(stage, result)) {
                r.failedStages.fetch_add(1, std::memory_order_relaxed);
                if (r.noteIssue) {
                    r.noteIssue(fmt::format("shader {:x} stage {}: {}", address, stage,
                                            result.error.substr(0, kErrorChars)));
                }
            }
            result.key = key;
            // Stored even when unusable; later lookups then return the failed entry's reference
            // without another compile or note.
            r.tables.compiledShaders.emplace(key, result);
            out = RefOf(key, result);
        }
    }
    exportMask = mask;
    Remember(thread, key, out, mask);
}

namespace {
class RendererCompiler final : public StageCompiler {
public:
    explicit RendererCompiler(Renderer::Impl& impl) : impl_(impl) {}
    std::shared_future<Compiled> Start(const StageRequest& request, u64 address) override {
        return impl_.Async(request.input.stage, address, ToPrepared(request), true, false);
    }
    Compiled CompileNow(const StageRequest& request, u64 address) override {
        Prepared p = ToPrepared(request);
        return impl_.CompileStage(p.input.stage, address, p.key, p.input, std::move(p.code), std::move(p.fetch),
                                  std::move(p.slots), p.noCacheForTest);
    }
    bool Cached(u64 key) override {
        ShaderCacheLink* cache = impl_.inputs.shaderCache;
        if (cache == nullptr) {
            return false;
        }
        // A content id of 0 means the cache does not know the key. On the Objects path a binary
        // for this driver must exist too; on other paths the id is enough.
        const u64 content = cache->ContentIdOf(key);
        return content != 0 && (impl_.pipelineCaps.path != ShaderPath::Objects ||
                                cache->HasBinary(BinaryKey(content, impl_.DriverIdentity())));
    }
    bool Usable(u8 stage, const Compiled& compiled) override { return impl_.StageHandleSet(stage, compiled); }
    void Destroy(const Compiled& compiled) override { impl_.DestroyCompiled(compiled); }

private:
    static Prepared ToPrepared(const StageRequest& request) {
        Prepared p;
        p.input = request.input;
        p.slots = request.slotSpecs;
        p.key = request.inputKey;
        p.code.assign(request.input.code.begin(), request.input.code.end());
        p.fetch.assign(request.input.fetchCode.begin(), request.input.fetchCode.end());
        // The copied spans still point at the request's memory, which a queued compile may
        // outlive. They are emptied, and the words travel in the vectors that Prepared owns.
        p.input.code = {};
        p.input.fetchCode = {};
        return p;
    }
    // Held by reference, so the renderer must outlive the compiler.
    Renderer::Impl& impl_;
};
} // namespace

std::unique_ptr<StageCompiler> MakeRendererCompiler(Renderer::Impl& impl) { return std::make_unique<RendererCompiler>(impl); }

} // namespace Gpu
