// The stage table and the pending compiles: the stage key a draw's stage uses, queueing its
// compile once, and the reference a pipeline build takes, which never waits for a compile.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "gpu/cache/shader_cache.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {
ShaderRef RefOf(const CompiledShader& c) {
    return {c.key, c.object, c.module, c.pipeline};
}
bool SameObjects(const CompiledShader& a, const CompiledShader& b) {
    return a.object == b.object && a.module == b.module && a.pipeline == b.pipeline;
}
} // namespace

// Returns 0 when there is no stage to use. Any other key only names the stage: its compile may be
// pending or not queued at all, which ResolveStage sorts out later.
u64 Renderer::Impl::RequestStage(u8 stage, u64 address, const void* source, u64 extra, u32 word0, u32 word1,
                                 u8 variant, bool onlyIfCached) {
    if (address == 0) {
        return 0;
    }
    Prepared prepared;
    if (!preparer->Prepare(stage, address, source, extra, word0, word1, variant, prepared)) {
        return 0;
    }
    const CompiledShader& clear = clearVertexShader;
    const bool haveClear =
        clear.object != VK_NULL_HANDLE || clear.module != VK_NULL_HANDLE || clear.pipeline != VK_NULL_HANDLE;
    if (haveClear && stage == 0 && prepared.variant != 0 && IsClearShaderProgram(prepared.code)) {
        return kClearShaderKey;
    }
    preparer->FillPixelInterface(prepared);
    const u64 key = prepared.key;
    // Reads both tables, so shaderLock must be held, shared or exclusive, at each call.
    auto known = [&] { return shaders.compiledShaders.contains(key) || shaders.pendingShaders.contains(key); };
    {
        std::shared_lock lock(shaders.shaderLock);
        if (known()) {
            return key;
        }
    }
    bool cached = false;
    if (ShaderCacheLink* cache = inputs.shaderCache; cache != nullptr) {
        const u64 content = cache->ContentIdOf(key);
        // On the shader object path a content id is not enough: a binary stored for this very
        // driver must exist too.
        cached = content != 0 &&
                 (pipelineCaps.path != ShaderPath::Objects || cache->HasBinary(BinaryKey(content, DriverIdentity())));
    }
    if (onlyIfCached && !cached) {
        // The key comes back with nothing queued, so a later request without onlyIfCached can
        // still start the compile.
        return key;
    }
    std::unique_lock lock(shaders.shaderLock);
    // The shared lock was dropped for the cache lookup, so another thread may have queued this key
    // since. Without the second look the compile would be started twice.
    if (known()) {
        return key;
    }
    shaders.pendingShaders.emplace(key, Async(stage, address, prepared, onlyIfCached, cached));
    return key;
}

// Tries the compiled table, then a finished pending compile, then SPIR-V from the shader cache; an
// empty reference means none of them can serve yet.
ShaderRef Renderer::Impl::ResolveStage(bool noRegister, u64 key) {
    std::shared_future<CompiledShader> future;
    {
        std::shared_lock lock(shaders.shaderLock);
        if (auto it = shaders.compiledShaders.find(key); it != shaders.compiledShaders.end()) {
            return RefOf(it->second);
        }
        if (auto it = shaders.pendingShaders.find(key); it != shaders.pendingShaders.end()) {
            future = it->second;
        }
    }
    // A zero timeout only polls. The copied shared_future keeps the result alive after the pending
    // entry is erased below.
    if (future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        const CompiledShader& result = future.get();
        // Pipeline builds resolve graphics stages only; the module or object decides.
        if (!StageHandleSet(0, result)) {
            // The pending entry stays, so RequestStage still finds the key known and does not
            // queue the failed compile again.
            return {};
        }
        std::unique_lock lock(shaders.shaderLock);
        if (auto it = shaders.compiledShaders.find(key); it != shaders.compiledShaders.end()) {
            // Another thread published first. If it used this same future, the erase returns 0 and
            // the objects, now in use, are kept; only a differing result still pending is
            // destroyed.
            if (shaders.pendingShaders.erase(key) != 0 && !SameObjects(it->second, result)) {
                DestroyCompiled(result);
            }
            return RefOf(it->second);
        }
        shaders.pendingShaders.erase(key);
        if (!noRegister) {
            shaders.exportMasks[key] = result.exportMask;
        }
        resolvedStages.fetch_add(1, std::memory_order_relaxed);
        CompiledShader entry = result;
        entry.key = key;
        entry.error.clear();
        shaders.compiledShaders.emplace(key, entry);
        return RefOf(entry);
    }
    ShaderCacheLink* cache = inputs.shaderCache;
    if (cache == nullptr) {
        return {};
    }
    const auto cached = cache->FindShader(key);
    if (cached == nullptr || cached->words.empty()) {
        return {};
    }
    CompiledShader made;
    made.key = key;
    made.module = CreateShaderModule(cached->words.data(), cached->words.size());
    if (made.module == VK_NULL_HANDLE) {
        return {};
    }
    std::unique_lock lock(shaders.shaderLock);
    if (auto it = shaders.compiledShaders.find(key); it != shaders.compiledShaders.end()) {
        // The module was made without the lock, so the thread that comes second destroys its own
        // copy and uses the published one.
        DestroyCompiled(made);
        return RefOf(it->second);
    }
    if (!noRegister) {
        shaders.exportMasks[key] = cached->export_mask;
    }
    resolvedStages.fetch_add(1, std::memory_order_relaxed);
    made.exportMask = cached->export_mask;
    shaders.compiledShaders.emplace(key, made);
    return RefOf(made);
}

} // namespace Gpu
