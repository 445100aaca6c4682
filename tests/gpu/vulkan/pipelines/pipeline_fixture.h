#pragma once
// A renderer on the shared device for the pipeline tests, GLSL stages made into references, and
// one draw of a pipeline into a small colour target that is read back.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/vulkan/renderer/setup.h"

namespace PipelineTest {

inline constexpr u32 kSize = 16;

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Gpu::Renderer::Impl& R() { return renderer_->State(); }
    // A reference holding a module of the GLSL source, under `key`.
    Gpu::ShaderRef Stage(u64 key, const std::string& glsl, int kind);
    void DestroyStage(const Gpu::ShaderRef& ref);
    // Hands a stage made by Stage over to the renderer's stage table, which destroys it.
    void EnterStage(const Gpu::ShaderRef& ref, u64 exportMask = 0);
    // One draw of `vertices` vertices into an RGBA8 target cleared to `clear`; RGBA bytes, row by row.
    std::vector<u8> Draw(VkPipeline pipeline, u32 vertices, const float (&clear)[4] = {0, 0, 0, 0},
                         VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    // Builds the renderer anew (after the environment or inputs changed).
    void Recreate();

    Gpu::SetupInputs inputs_;
    Gpu::VulkanContext* context_ = nullptr;
    std::unique_ptr<Gpu::Renderer> renderer_;
    std::vector<Gpu::ShaderRef> stages_;
};

// A fresh fixed state for one RGBA8 target with a pixel stage, blend off.
Gpu::FixedPipelineState ColorState();

// Stages the tests draw with: a triangle with red, green and blue corners covering the target's
// lower-left half; a pixel stage writing its location-0 input.
extern const char* const kTriangleVertex;
extern const char* const kColorPixel;

} // namespace PipelineTest
