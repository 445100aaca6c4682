// The renderer's calls on a shader cache object, passed through.
#include "gpu/vulkan/renderer/shader_cache_link.h"

#include "gpu/cache/shader_cache.h"

namespace Gpu {

// Adapts a shader cache object to the interface the renderer calls. Lookups, queued writes and the
// exit flush go straight to the cache, while the Note calls bump counters in its progress record.
// The prewarm hook is wrapped on its way in, to fit the callback form the cache takes.
bool ShaderCacheView::Enabled() {
    return cache_.Enabled();
}
bool ShaderCacheView::AheadOfTime() {
    return cache_.Aot();
}
std::filesystem::path ShaderCacheView::Folder() {
    return cache_.Folder();
}
std::shared_ptr<const CachedShader> ShaderCacheView::FindShader(u64 key) {
    return cache_.FindShader(key);
}
std::shared_ptr<const CachedBinary> ShaderCacheView::FindBinary(u64 key) {
    return cache_.FindBinary(key);
}
u64 ShaderCacheView::ContentIdOf(u64 key) {
    return cache_.ContentIdOf(key);
}
bool ShaderCacheView::HasBinary(u64 key) {
    return cache_.HasBinary(key);
}
void ShaderCacheView::QueueShaderWrite(u64 key, u32 stage, u64 mask, const u32* words, size_t count) {
    cache_.QueueShaderWrite(key, stage, mask, words, count);
}
void ShaderCacheView::NoteShaderQueued() {
    // A queued shader counts in two counters, a pipeline in one. Relaxed order keeps the counts
    // exact but orders no other memory, so a count is no proof that related data is visible.
    cache_.progress().shaders_requested.fetch_add(1, std::memory_order_relaxed);
    cache_.progress().shaders_requested64.fetch_add(1, std::memory_order_relaxed);
}
void ShaderCacheView::NoteShaderFinished() {
    cache_.progress().shaders_finished.fetch_add(1, std::memory_order_relaxed);
    cache_.progress().shaders_finished64.fetch_add(1, std::memory_order_relaxed);
}
void ShaderCacheView::NotePipelineQueued() {
    cache_.progress().pipelines_requested.fetch_add(1, std::memory_order_relaxed);
}
void ShaderCacheView::NotePipelineFinished() {
    cache_.progress().pipelines_finished.fetch_add(1, std::memory_order_relaxed);
}
void ShaderCacheView::SetPrewarmHook(PrewarmHook hook) {
    // An empty function must become a null hook here: wrapped in the lambda below it would look
    // set, and calling it would throw.
    if (!hook) {
        cache_.SetMakeReadyHook(nullptr);
        return;
    }
    cache_.SetMakeReadyHook([hook = std::move(hook)](u64 key, u64 binaryKey, u32 stage) {
        return static_cast<int>(hook(key, binaryKey, stage));
    });
}
void ShaderCacheView::SetReadAheadDoneHook(std::function<void()> hook) {
    cache_.SetReadAheadDoneHook(std::move(hook));
}
void ShaderCacheView::SetWriteDoneHook(std::function<void(bool)> hook) {
    cache_.SetWriteDoneHook(std::move(hook));
}
void ShaderCacheView::FlushAtExit() {
    cache_.FlushAtExit();
}

} // namespace Gpu
