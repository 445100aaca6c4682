// Pipeline builds on the compile pool. The caller puts a build in flight under the stage lock; the
// build takes it out again, into the pipeline table when it made (or failed to make) a pipeline,
// or nowhere when a stage was missing, so that a later request tries again.
#include "gpu/vulkan/pipelines/pipeline_requests.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <xxhash.h>

#include "gpu/vulkan/pipelines/pipeline_build.h"
#include "gpu/vulkan/pipelines/rect_list.h"

namespace Gpu {

namespace {

using F = FixedPipelineState;

bool Carries(const ShaderRef& ref) {
    return ref.shader != VK_NULL_HANDLE || ref.module != VK_NULL_HANDLE || ref.part != VK_NULL_HANDLE;
}

ShaderRef ClearRef(const Renderer::Impl& r) {
    const CompiledShader& c = r.clearVertexShader;
    return {kClearShaderKey, c.object, c.module, c.pipeline};
}

// The renderer's count of finished builds, and the shader cache's, which its writer reads.
void NoteFinished(Renderer::Impl& r) {
    r.pipelineTables.finished.fetch_add(1);
    if (r.inputs.shaderCache != nullptr) {
        r.inputs.shaderCache->NotePipelineFinished();
    }
}

u64 NowNs() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

u64 PipelineKeyOf(const ShaderRef& vertex, const ShaderRef& pixel, const ShaderRef& rectList, const F& restricted) {
    // A draw without pixel stage may hand over a reference with a stale key; it counts as 0.
    const bool hasPixel = Carries(pixel) || restricted.Has(F::HasPixelShader);
    return PipelineKey(vertex.key, hasPixel ? pixel.key : 0, rectList.key, restricted);
}

void NotePipelineBuild(Renderer::Impl& r, u64 key, BuildKind kind, u32 micros) {
    if (!r.inputs.pipelineLogOn) {
        return;
    }
    std::lock_guard lock(r.pipelineLog.mutex);
    auto [it, fresh] = r.pipelineLog.pipelines.try_emplace(key);
    std::array<u8, PipelineLog::kPipelineRecordBytes>& note = it->second;
    if (fresh) {
        const u32 none = 0xFFFFFFFF;
        std::memcpy(note.data() + 8, &none, 4);
        std::memcpy(note.data() + 16, &none, 4);
    }
    const u32 k = static_cast<u32>(kind), frame = r.frame.frameNumber;
    std::memcpy(note.data(), &k, 4);
    std::memcpy(note.data() + 4, &micros, 4);
    std::memcpy(note.data() + 8, &frame, 4);
}

CompiledPipeline BuildPipeline(Renderer::Impl& r, u64 key, ShaderRef vertex, ShaderRef pixel, ShaderRef rectList,
                               const F& s, bool tryWithoutCompile, bool urgent) {
    PipelineTables& t = r.pipelineTables;
    auto leave = [&](CompiledPipeline value) {
        t.inFlight.erase(key);
        NoteFinished(r);
        return value;
    };
    {
        std::unique_lock lock(r.shaders.shaderLock);
        if (auto it = t.pipelines.find(key); it != t.pipelines.end()) {
            return leave(it->second);
        }
    }
    if (vertex.module == VK_NULL_HANDLE) {
        vertex = vertex.key == kClearShaderKey ? ClearRef(r) : r.ResolveStage(false, vertex.key);
    }
    if (s.Has(F::HasPixelShader) && pixel.module == VK_NULL_HANDLE) {
        pixel = r.ResolveStage(false, pixel.key);
    }
    if (s.Has(F::RectList) && rectList.module == VK_NULL_HANDLE) {
        rectList = RectListGeometryShader(r, rectList.key);
    }
    if (vertex.module == VK_NULL_HANDLE || (s.Has(F::HasPixelShader) && pixel.module == VK_NULL_HANDLE) ||
        (s.Has(F::RectList) && rectList.module == VK_NULL_HANDLE)) {
        std::unique_lock lock(r.shaders.shaderLock);
        return leave({});
    }

    const u64 start = NowNs();
    const bool withVariant = NeedsSquaringVariant(s, r.pipelineCaps);
    CompiledPipeline result;
    BuildKind kind = BuildKind::Unknown;
    if (s.Has(F::HasPixelShader) && r.pipelineCaps.path == ShaderPath::Gpl) {
        std::array<VkPipeline, 4> parts{};
        VkPipeline variantOutput = VK_NULL_HANDLE;
        if (GatherParts(r, vertex, pixel, rectList, s, parts, variantOutput)) {
            if (tryWithoutCompile) {
                result = LinkPipelinePair(r, parts, variantOutput, LinkMode::OptimisedCached);
                kind = urgent ? BuildKind::Hit : BuildKind::AheadHit;
            }
            if (result.pipeline == VK_NULL_HANDLE) {
                result = LinkPipelinePair(r, parts, variantOutput, LinkMode::Fast);
                kind = urgent ? BuildKind::GplLink : BuildKind::Ahead;
            }
        }
    }
    if (result.pipeline == VK_NULL_HANDLE) {
        if (r.pipelineCaps.pipelineCreationCacheControl && tryWithoutCompile) {
            result = CreateGraphicsPipelinePair(r, vertex, pixel, rectList.module, s, true, withVariant);
            kind = urgent ? BuildKind::Hit : BuildKind::AheadHit;
        }
        if (result.pipeline == VK_NULL_HANDLE) {
            result = CreateGraphicsPipelinePair(r, vertex, pixel, rectList.module, s, false, withVariant);
            kind = urgent ? BuildKind::Miss : BuildKind::Ahead;
        }
    }
    const u32 micros = static_cast<u32>((NowNs() - start) / 1000);

    std::unique_lock lock(r.shaders.shaderLock);
    auto [it, inserted] = t.pipelines.emplace(key, result);
    if (!inserted) {
        // Another build of the key won; the table keeps the first.
        vkDestroyPipeline(r.queues.device, result.pipeline, nullptr);
        vkDestroyPipeline(r.queues.device, result.variant, nullptr);
    } else if (result.pipeline != VK_NULL_HANDLE) {
        NotePipelineBuild(r, key, kind, micros);
    }
    return leave(it->second);
}

std::shared_future<CompiledPipeline> AsyncPipeline(Renderer::Impl& r, u64 key, ShaderRef vertex, ShaderRef pixel,
                                                   ShaderRef rectList, F state, bool tryWithoutCompile, bool urgent) {
    r.frameRequests.fetch_add(1, std::memory_order_relaxed);
    r.pipelineTables.queued.fetch_add(1);
    if (r.inputs.shaderCache != nullptr) {
        r.inputs.shaderCache->NotePipelineQueued();
    }
    auto task = std::make_shared<std::packaged_task<CompiledPipeline(bool)>>(
        [&r, key, vertex, pixel, rectList, state, tryWithoutCompile, urgent](bool run) {
            if (!run) {
                // The pool stopped first: the waiters get no pipeline. This may run inside the
                // caller's hold of the stage lock, so the tables are left to the teardown.
                NoteFinished(r);
                return CompiledPipeline{};
            }
            try {
                return BuildPipeline(r, key, vertex, pixel, rectList, state, tryWithoutCompile, urgent);
            } catch (const std::exception&) {
                // Nothing is rethrown on the frame path; the draw sees no pipeline.
                std::unique_lock lock(r.shaders.shaderLock);
                r.pipelineTables.inFlight.erase(key);
                NoteFinished(r);
                return CompiledPipeline{};
            }
        });
    std::shared_future<CompiledPipeline> future = task->get_future().share();
    r.compilePool.Enqueue([task](bool run) { (*task)(run); }, urgent ? 0 : 1);
    return future;
}

} // namespace Gpu
