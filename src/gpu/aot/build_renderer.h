#pragma once
// What the ahead-of-time build asks of the renderer and of the run around it. The renderer's
// pipeline side implements BuildRenderer over the device; tests put a fake in its place, so the
// build's decisions and tallies are checked without a driver. Every creator returns null on
// failure (the renderer notes why) and never throws.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "gpu/cache/pipeline_state.h"
#include "gpu/cache/recipe.h"
#include "gpu/vulkan/stages/stage_keys.h"

namespace Gpu::Aot {

// The device's answers the build reads once, at its start.
struct DeviceFacts {
    bool shaderObjects = false; // otherwise pipelines
    bool libraries = false;     // pipelines linked from library parts
    bool interlock = false;     // fragment shader interlock with post-depth coverage
    bool storageReadWithoutFormat = true;
    bool signedZeroInfNanPreserve = true;
    bool failOnCompileRequired = false; // creation can be asked to fail rather than compile
    // States the renderer sets at draw time, kept out of pipelines.
    bool dynamicDepthClip = false;
    bool dynamicDepthClamp = false;
    bool dynamicSamples = false;
    bool dynamicAlphaToCoverage = false;
    bool dynamicBlendEnable = false;
    bool dynamicBlendEquation = false;
    bool clearShader = false; // the built-in clear vertex shader exists
    std::uint64_t driverIdentity = 0;
};

enum class LinkMode : std::uint8_t {
    Fast = 0,
    OptimisedCached = 1, // optimised, failing when a compile would be required
    Optimised = 2,
};

// A vertex or pixel stage of a whole pipeline: its key and module.
struct StageModule {
    std::uint64_t key = 0;
    VkShaderModule module = nullptr;
};

class BuildRenderer {
public:
    virtual ~BuildRenderer() = default;
    virtual DeviceFacts Facts() = 0;

    // The recorded stage recipes, and the recorded pipelines in this run's stage keys (the clear
    // shader's pair among them), for the device facts given.
    virtual std::vector<Recipe> SnapshotRecipes() = 0;
    virtual std::vector<RecipePipeline> CollectRecipePipelines(bool noFormatlessReads, bool interlock,
                                                               bool noFloatPreserve) = 0;

    // Shader objects, and the driver's binary of one; false when there is none to read.
    virtual VkShaderEXT CreateShaderObject(std::uint8_t stage, const std::uint32_t* words, std::size_t count) = 0;
    virtual bool ShaderBinary(VkShaderEXT object, std::vector<std::uint8_t>& out) = 0;
    virtual void DestroyShaderObject(VkShaderEXT object) = 0;

    // Pipelines and what they are made of. The clear module, the rect-list geometry shaders and
    // the vertex-input parts belong to the renderer; everything else the caller destroys.
    virtual void RestrictToDevice(FixedPipelineState& state) = 0;
    virtual VkShaderModule CreateShaderModule(const std::uint32_t* words, std::size_t count) = 0;
    virtual void DestroyShaderModule(VkShaderModule module) = 0;
    virtual VkShaderModule ClearModule() = 0;
    virtual VkShaderModule RectListGeometryShader(std::uint64_t key) = 0;
    virtual VkPipeline VertexInputPart(std::uint32_t topologyClass) = 0;
    virtual VkPipeline CreatePreRasterPart(VkShaderModule vertex, VkShaderModule geometry, bool negativeOneToOne,
                                           bool depthClamp) = 0;
    virtual VkPipeline CreateFragmentShaderPart(VkShaderModule pixel, std::uint32_t samples, bool alphaToCoverage) = 0;
    virtual VkPipeline CreateFragmentOutputPart(const FixedPipelineState& state, bool variant) = 0;
    // Parts in the order vertex input, pre-rasterisation, fragment shader, fragment output.
    virtual VkPipeline LinkPipeline(const std::array<VkPipeline, 4>& parts, LinkMode mode) = 0;
    virtual VkPipeline CreateGraphicsPipeline(const StageModule& vertex, const StageModule& pixel,
                                              VkShaderModule geometry, const FixedPipelineState& state, bool cacheOnly,
                                              bool variant) = 0;
    virtual VkPipeline CreateComputePipeline(const std::uint32_t* words, std::size_t count, bool cacheOnly) = 0;
    virtual void DestroyPipeline(VkPipeline pipeline) = 0;

    // The renderer's count of pipelines made, and the stage keys of its finished stage compiles.
    virtual std::uint64_t PipelinesMade() = 0;
    virtual std::vector<std::uint64_t> CompiledStageKeys() = 0;
    virtual void SavePipelineCache() = 0;
    // Builds the recorded recipes' pipelines for the first frames, once.
    virtual void BuildRecipePipelines() = 0;
};

// The launch session's pre-build mark: marker 5 once a pre-build was begun, and its time in
// wall-clock seconds (0: none).
struct PrebuildMark {
    std::uint64_t marker = 0;
    std::uint64_t time = 0;
};
inline constexpr std::uint64_t kPrebuildMarker = 5;
// A pre-build this many seconds old or older no longer counts as recent.
inline constexpr std::uint64_t kRecentBuildSeconds = 600;

// What the run hands the build: the start-up's settings, the processor count, the clocks and the
// launch session's calls (which live above the GPU side).
struct BuildEnvironment {
    std::filesystem::path gameFolder;
    bool lazy = false;
    std::uint32_t msaaLog2 = 0;
    std::uint32_t workers = 1; // threads of every worker group; 0 starts none
    std::function<std::uint64_t()> wallSecondsForTest; // empty: the system clock
    std::function<std::uint64_t()> steadyNs;    // empty: the steady clock
    std::function<PrebuildMark()> prebuildMark; // empty: no mark
    std::function<void()> beginPrebuild;
    std::function<void()> endPrebuild;
    // The game's programs the draw path recognises by their code hash.
    std::span<const Recognition> recognitions = GameShaders();
    // Whether unpredicted recipes are listed; empty: the ZEPH_TEMP_AOT_MISSED debug switch.
    std::optional<bool> missedLines;
};

// The environment's clocks, or the system's when it gives none.
std::uint64_t SteadyNs(const BuildEnvironment& env);
std::uint64_t SteadyNs(const std::function<std::uint64_t()>& clock);
std::uint64_t WallSeconds(const BuildEnvironment& env);

// Whether the mark names a pre-build begun less than 600 s before `now`; a time in the future or
// 0 does not count.
bool RecentBuild(const PrebuildMark& mark, std::uint64_t now);

} // namespace Gpu::Aot
