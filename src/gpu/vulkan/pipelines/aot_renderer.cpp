/*
 * Gives the pipeline build a narrow view of the renderer, by implementing the Aot::BuildRenderer
 * interface on top of Renderer::Impl and PipelineSide. Most calls are forwarded to the renderer,
 * to the free pipeline functions of this namespace or to the recipe store, with arguments
 * converted where the two sides use different types. The adapter keeps no state beyond two
 * references, so what it reports is the renderer's state at the time of the call. Reads of the
 * shared pipeline and shader tables take the shader lock in shared mode. The class is local to
 * this unit and is obtained through MakeBuildRenderer.
 */
#include "gpu/vulkan/pipelines/aot_renderer.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "gpu/cache/recipe_store.h"
#include "gpu/vulkan/pipelines/draw_pipelines.h"
#include "gpu/vulkan/pipelines/pipeline_build.h"
#include "gpu/vulkan/pipelines/rect_list.h"

namespace Gpu {

namespace {

// Indexed by the stage number: 0 is vertex, 1 fragment and 2 compute. CreateShaderObject rejects
// higher numbers before it indexes.
constexpr VkShaderStageFlagBits kStageBits[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                 VK_SHADER_STAGE_COMPUTE_BIT};

class RendererBuild final : public Aot::BuildRenderer {
public:
    RendererBuild(Renderer::Impl& r, PipelineSide& side) : r_(r), side_(side) {}

    Aot::DeviceFacts Facts() override {
        const PipelineCaps& c = r_.pipelineCaps;
        Aot::DeviceFacts f;
        // The path has one value, so at most one of these two facts is true; on any other path
        // both are false.
        f.shaderObjects = c.path == ShaderPath::Objects;
        f.libraries = c.path == ShaderPath::Gpl;
        f.interlock = r_.fragmentInterlock;
        f.storageReadWithoutFormat = c.storageImageReadWithoutFormat;
        f.signedZeroInfNanPreserve = c.signedZeroInfNanPreserveFloat32;
        // Vulkan allows the fail-on-compile-required creation flag only when the cache control
        // feature is enabled.
        f.failOnCompileRequired = c.pipelineCreationCacheControl;
        f.dynamicDepthClip = c.depthClipNegativeOneToOne;
        f.dynamicDepthClamp = c.depthClampEnable;
        f.dynamicSamples = c.rasterizationSamples;
        f.dynamicAlphaToCoverage = c.alphaToCoverageEnable;
        f.dynamicBlendEnable = c.colorBlendEnable;
        f.dynamicBlendEquation = c.colorBlendEquation;
        const CompiledShader& clear = r_.clearVertexShader;
        // One handle of the three is enough, so this can be true while ClearModule returns null.
        f.clearShader = clear.object != VK_NULL_HANDLE || clear.module != VK_NULL_HANDLE || clear.pipeline != VK_NULL_HANDLE;
        f.driverIdentity = r_.DriverIdentity();
        return f;
    }

    std::vector<Recipe> SnapshotRecipes() override { return RecipeStore::Instance().SnapshotRecipes(); }
    std::vector<RecipePipeline> CollectRecipePipelines(bool noFormatlessReads, bool interlock,
                                                       bool noFloatPreserve) override {
        return RecipeStore::Instance().CollectRecipePipelines(noFormatlessReads, interlock, noFloatPreserve);
    }

    VkShaderEXT CreateShaderObject(u8 stage, const u32* words, size_t count) override {
        if (stage > 2) {
            return VK_NULL_HANDLE;
        }
        // A vertex shader object must name the stages that may follow it, here geometry or
        // fragment. Fragment and compute have no successor.
        const VkShaderStageFlags next =
            stage == 0 ? VK_SHADER_STAGE_GEOMETRY_BIT | VK_SHADER_STAGE_FRAGMENT_BIT : VkShaderStageFlags{0};
        // `count` is in 32-bit words and the renderer takes bytes, so 500 words become 2000.
        return r_.CreateShaderObject(VK_SHADER_CODE_TYPE_SPIRV_EXT, words, count * 4, kStageBits[stage], next);
    }
    // Asks the driver twice, first with a null buffer for the size and then for the data. When the
    // entry point is absent or the size query fails, `out` keeps its old content, so callers must
    // go by the return value.
    bool ShaderBinary(VkShaderEXT object, std::vector<u8>& out) override {
        const auto read = r_.vk.vkGetShaderBinaryDataEXT;
        size_t size = 0;
        if (read == nullptr || read(r_.queues.device, object, &size, nullptr) != VK_SUCCESS || size == 0) {
            return false;
        }
        out.assign(size, 0);
        if (read(r_.queues.device, object, &size, out.data()) != VK_SUCCESS) {
            out.clear();
            return false;
        }
        // The second call writes the actual size back, so the buffer is cut to it; the minimum
        // keeps it from growing past what was allocated.
        out.resize(std::min(size, out.size()));
        return true;
    }
    void DestroyShaderObject(VkShaderEXT object) override {
        if (object != VK_NULL_HANDLE && r_.vk.vkDestroyShaderEXT != nullptr) {
            r_.vk.vkDestroyShaderEXT(r_.queues.device, object, nullptr);
        }
    }

    // The Gpu:: prefix is needed: inside the class the plain name finds this member, which hides
    // the free function.
    void RestrictToDevice(FixedPipelineState& state) override { Gpu::RestrictToDevice(state, r_.pipelineCaps); }
    VkShaderModule CreateShaderModule(const u32* words, size_t count) override {
        return r_.CreateShaderModule(words, count);
    }
    // Vulkan ignores a null module here, so no check is needed, unlike the extension call above,
    // whose pointer may be missing.
    void DestroyShaderModule(VkShaderModule module) override {
        vkDestroyShaderModule(r_.queues.device, module, nullptr);
    }
    VkShaderModule ClearModule() override { return r_.clearVertexShader.module; }
    VkShaderModule RectListGeometryShader(u64 key) override { return Gpu::RectListGeometryShader(r_, key).module; }
    VkPipeline VertexInputPart(u32 topologyClass) override {
        // Classes above 2 share the last part: class 5 uses entry 2.
        return r_.vertexInputParts[std::min<u32>(topologyClass, 2)];
    }
    VkPipeline CreatePreRasterPart(VkShaderModule vertex, VkShaderModule geometry, bool negativeOneToOne,
                                   bool depthClamp) override {
        return r_.CreatePreRasterPart(vertex, geometry, negativeOneToOne, depthClamp);
    }
    VkPipeline CreateFragmentShaderPart(VkShaderModule pixel, u32 samples, bool alphaToCoverage) override {
        return r_.CreateFragmentShaderPart(pixel, samples, alphaToCoverage);
    }
    VkPipeline CreateFragmentOutputPart(const FixedPipelineState& state, bool variant) override {
        return Gpu::CreateFragmentOutputPart(r_, state, variant);
    }
    VkPipeline LinkPipeline(const std::array<VkPipeline, 4>& parts, Aot::LinkMode mode) override {
        // The cast carries the number over, so both LinkMode enums must give the same value to the
        // same mode.
        return Gpu::LinkPipeline(r_, parts, static_cast<Gpu::LinkMode>(mode));
    }
    VkPipeline CreateGraphicsPipeline(const Aot::StageModule& vertex, const Aot::StageModule& pixel,
                                      VkShaderModule geometry, const FixedPipelineState& state, bool cacheOnly,
                                      bool variant) override {
        // Passes on just the key and the module of each stage; the other handles of the reference
        // stay null.
        const ShaderRef vs{vertex.key, VK_NULL_HANDLE, vertex.module, VK_NULL_HANDLE};
        const ShaderRef ps{pixel.key, VK_NULL_HANDLE, pixel.module, VK_NULL_HANDLE};
        return Gpu::CreateGraphicsPipeline(r_, vs, ps, geometry, state, cacheOnly, variant);
    }
    VkPipeline CreateComputePipeline(const u32* words, size_t count, bool cacheOnly) override {
        return r_.CreateComputePipeline(words, count, cacheOnly);
    }
    void DestroyPipeline(VkPipeline pipeline) override { vkDestroyPipeline(r_.queues.device, pipeline, nullptr); }

    u64 PipelinesMade() override {
        std::shared_lock lock(r_.shaders.shaderLock);
        // Counts the table's entries at this moment; another thread may add more once the lock is
        // released.
        return r_.pipelineTables.pipelines.size();
    }
    // Copies the keys under the lock, so the caller can walk them without holding it and without
    // blocking threads that add shaders.
    std::vector<u64> CompiledStageKeys() override {
        std::shared_lock lock(r_.shaders.shaderLock);
        std::vector<u64> keys;
        keys.reserve(r_.shaders.compiledShaders.size());
        for (const auto& [key, compiled] : r_.shaders.compiledShaders) {
            keys.push_back(key);
        }
        return keys;
    }
    void SavePipelineCache() override { r_.SavePipelineCache(); }
    void BuildRecipePipelines() override { side_.BuildRecipePipelines(); }

private:
    // Both are borrowed, so the renderer and the pipeline side must outlive this object.
    Renderer::Impl& r_;
    PipelineSide& side_;
};

} // namespace

// The caller owns the adapter; destroying it leaves the renderer and the pipelines made through it
// in place.
std::unique_ptr<Aot::BuildRenderer> MakeBuildRenderer(Renderer::Impl& r, PipelineSide& side) {
    return std::make_unique<RendererBuild>(r, side);
}

} // namespace Gpu
