/*
 * Declares the adapter between the renderer's ShaderCacheLink interface and one ShaderCache, to
 * which it holds a reference. The cache type is only forward declared here, which is enough for a
 * reference member; the method bodies need its full definition.
 */
#pragma once
// The renderer's view of a shader cache object (the process-wide one at run time).
#include "gpu/vulkan/renderer/renderer_objects.h"

namespace Gpu {

class ShaderCache;

class ShaderCacheView : public ShaderCacheLink {
public:
    explicit ShaderCacheView(ShaderCache& cache) : cache_(cache) {}
    bool Enabled() override;
    bool AheadOfTime() override;
    std::filesystem::path Folder() override;
    std::shared_ptr<const CachedShader> FindShader(u64 key) override;
    std::shared_ptr<const CachedBinary> FindBinary(u64 key) override;
    u64 ContentIdOf(u64 key) override;
    bool HasBinary(u64 key) override;
    void QueueShaderWrite(u64 key, u32 stage, u64 mask, const u32* words, size_t count) override;
    void NoteShaderQueued() override;
    void NoteShaderFinished() override;
    void NotePipelineQueued() override;
    void NotePipelineFinished() override;
    void SetPrewarmHook(PrewarmHook hook) override;
    void SetReadAheadDoneHook(std::function<void()> hook) override;
    void SetWriteDoneHook(std::function<void(bool)> hook) override;
    void FlushAtExit() override;

private:
    // Borrowed, not owned: the cache must outlive this view. As a reference it cannot be pointed
    // at another cache later.
    ShaderCache& cache_;
};

} // namespace Gpu
