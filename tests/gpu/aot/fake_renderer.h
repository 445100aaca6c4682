/*
 * Implements the build's renderer interface with invented handle values, so that creation, refusal
 * and clean-up can be observed. Handles from Make enter one mutex-guarded set and leave it through
 * Destroy, which lets Live show what has not been given back. Links, graphics pipelines and
 * compute pipelines share Pipeline, which tallies an attempt before it decides on refusal. The
 * plain fields have no lock, so they have to be filled before calls can arrive from several
 * threads.
 */
#pragma once
// A renderer for the build's tests: every creator makes a numbered handle unless told to refuse,
// and each call is counted, so the build's decisions and tallies are checked without a driver.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "gpu/aot/build_renderer.h"

namespace AotTest {

class FakeRenderer : public Gpu::Aot::BuildRenderer {
public:
    Gpu::Aot::DeviceFacts facts;
    std::vector<Gpu::Recipe> recipes;
    std::vector<Gpu::RecipePipeline> recipePipelines;
    bool rejectObjects = false; // the driver refuses every shader object
    bool driverHolds = false;   // cache-only creations succeed
    bool refuseFull = false;    // full pipeline creations fail
    std::vector<std::uint8_t> binary{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<std::uint64_t> compiledStages;

    std::atomic<int> objects{0};
    std::atomic<int> cacheOnly{0};
    std::atomic<int> full{0};
    std::atomic<int> links{0};
    std::atomic<int> saves{0};
    std::atomic<int> recipeBuilds{0};

    Gpu::Aot::DeviceFacts Facts() override { return facts; }
    std::vector<Gpu::Recipe> SnapshotRecipes() override { return recipes; }
    std::vector<Gpu::RecipePipeline> CollectRecipePipelines(bool, bool, bool) override { return recipePipelines; }

    VkShaderEXT CreateShaderObject(std::uint8_t, const std::uint32_t*, std::size_t) override {
        objects.fetch_add(1);
        // A rejected creation is still tallied above, and its null never enters the live set.
        return rejectObjects ? nullptr : Make<VkShaderEXT>();
    }
    bool ShaderBinary(VkShaderEXT, std::vector<std::uint8_t>& out) override {
        out = binary;
        // out is overwritten either way; an empty binary field makes the call report failure.
        return !out.empty();
    }
    void DestroyShaderObject(VkShaderEXT o) override { Destroy(o); }

    void RestrictToDevice(Gpu::FixedPipelineState&) override {}
    VkShaderModule CreateShaderModule(const std::uint32_t*, std::size_t) override { return Make<VkShaderModule>(); }
    void DestroyShaderModule(VkShaderModule m) override { Destroy(m); }
    // The fixed values 1 to 3 here and below lie under next_'s start of 0x1000, so they cannot
    // equal a made handle and do not count in Live.
    VkShaderModule ClearModule() override { return reinterpret_cast<VkShaderModule>(std::uintptr_t{1}); }
    VkShaderModule RectListGeometryShader(std::uint64_t) override {
        return reinterpret_cast<VkShaderModule>(std::uintptr_t{2});
    }
    VkPipeline VertexInputPart(std::uint32_t) override { return reinterpret_cast<VkPipeline>(std::uintptr_t{3}); }
    VkPipeline CreatePreRasterPart(VkShaderModule, VkShaderModule, bool, bool) override { return Make<VkPipeline>(); }
    VkPipeline CreateFragmentShaderPart(VkShaderModule, std::uint32_t, bool) override { return Make<VkPipeline>(); }
    VkPipeline CreateFragmentOutputPart(const Gpu::FixedPipelineState&, bool) override { return Make<VkPipeline>(); }
    VkPipeline LinkPipeline(const std::array<VkPipeline, 4>&, Gpu::Aot::LinkMode mode) override {
        links.fetch_add(1);
        // A link moves two tallies: links, and then cacheOnly for OptimisedCached or full for any
        // other mode.
        return Pipeline(mode == Gpu::Aot::LinkMode::OptimisedCached);
    }
    VkPipeline CreateGraphicsPipeline(const Gpu::Aot::StageModule&, const Gpu::Aot::StageModule&, VkShaderModule,
                                      const Gpu::FixedPipelineState&, bool onlyCached, bool) override {
        return Pipeline(onlyCached);
    }
    VkPipeline CreateComputePipeline(const std::uint32_t*, std::size_t, bool onlyCached) override {
        return Pipeline(onlyCached);
    }
    void DestroyPipeline(VkPipeline p) override { Destroy(p); }
    // Reports two pipelines per BuildRecipePipelines call, so three calls give 6.
    std::uint64_t PipelinesMade() override { return static_cast<std::uint64_t>(recipeBuilds.load()) * 2; }
    std::vector<std::uint64_t> CompiledStageKeys() override { return compiledStages; }
    void SavePipelineCache() override { saves.fetch_add(1); }
    void BuildRecipePipelines() override { recipeBuilds.fetch_add(1); }

    // Handles made and not destroyed.
    std::size_t Live() {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

private:
    VkPipeline Pipeline(bool onlyCached) {
        (onlyCached ? cacheOnly : full).fetch_add(1);
        // With the default flags a cache-only attempt fails and a full one succeeds, as with a
        // cold driver cache.
        if (onlyCached ? !driverHolds : refuseFull) {
            return nullptr;
        }
        return Make<VkPipeline>();
    }
    template <typename H>
    H Make() {
        std::lock_guard lock(mutex_);
        // One counter serves all handle types, so a shader object and a pipeline never share a
        // value and one set can hold both.
        const std::uintptr_t h = next_++;
        live_.insert(h);
        return reinterpret_cast<H>(h);
    }
    template <typename H>
    void Destroy(H h) {
        std::lock_guard lock(mutex_);
        // Erasing an absent value does nothing, so a null, a fixed handle or a second destroy
        // leaves Live unchanged.
        live_.erase(reinterpret_cast<std::uintptr_t>(h));
    }

    std::mutex mutex_;
    std::uintptr_t next_ = 0x1000;
    std::set<std::uintptr_t> live_;
};

} // namespace AotTest
