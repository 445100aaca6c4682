/*
 * Gives the pipeline tests a renderer on a shared Vulkan device, turns GLSL text into shader
 * modules, and draws a pipeline off screen so that its pixels can be compared. SetUp fetches the
 * device and lets Recreate build the renderer; a failed fetch skips the test. Modules made by
 * Stage stay listed in stages_ until EnterStage hands them to the renderer's table or the fixture
 * destroys them, which must happen while the renderer still exists. Draw makes its own target,
 * read-back buffer and command buffer, waits for the queue and frees all three, so calls don't
 * affect each other.
 */
#include "pipeline_fixture.h"

#include <cstdlib>
#include <cstring>

#include "support/vulkan/renderer_harness.h"

// The session-bus client that SDL's X11 video start-up loads keeps one buffer to the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace PipelineTest {

// The corners come from gl_VertexIndex, so no vertex buffer is bound. Vulkan's clip space has y
// pointing down, which puts (-1, 1), the blue corner, at the bottom left of the image. The modulo
// repeats the triangle for larger counts: vertex 4 takes corner 1.
const char* const kTriangleVertex = R"(#version 460
layout(location = 0) out vec4 color;
void main() {
    const vec2 corners[3] = vec2[](vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
    const vec4 colors[3] = vec4[](vec4(1, 0, 0, 1), vec4(0, 1, 0, 1), vec4(0, 0, 1, 1));
    gl_Position = vec4(corners[gl_VertexIndex % 3], 0, 1);
    color = colors[gl_VertexIndex % 3];
}
)";

const char* const kColorPixel = R"(#version 460
layout(location = 0) in vec4 color;
layout(location = 0) out vec4 target;
void main() { target = color; }
)";

// The format has to equal that of the target Draw creates, since dynamic rendering requires a
// pipeline built for the attachment format it is used with.
Gpu::FixedPipelineState ColorState() {
    Gpu::FixedPipelineState s;
    s.colorCount = 1;
    s.colorFormats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    s.flags = Gpu::FixedPipelineState::HasPixelShader;
    return s;
}

// A skip returns from here with renderer_ still null. GoogleTest runs TearDown all the same, which
// copes because stages_ is then empty and R() is not reached.
void RendererTest::SetUp() {
    // Shader objects build no pipelines; a run that names no path takes whole pipelines.
    setenv("ZEPH_SHADER_PATH", "monolithic", 0);
    std::string why;
    context_ = TestSupport::SharedVulkanDevice(&why);
    if (context_ == nullptr) {
        GTEST_SKIP() << why;
    }
    inputs_.recordingSeats = 1;
    inputs_.seatList = {0, 1};
    Recreate();
}

void RendererTest::TearDown() {
    // Modules go before the renderer, because DestroyStage reads the device handle through R().
    // Vulkan allows a module to be destroyed while pipelines made from it live on.
    for (const Gpu::ShaderRef& ref : stages_) {
        DestroyStage(ref);
    }
    stages_.clear();
    renderer_.reset();
}

void RendererTest::EnterStage(const Gpu::ShaderRef& ref, u64 exportMask) {
    // The module leaves the fixture's list first; left in both places it would be destroyed twice.
    // The match is on the module handle, not on the key.
    std::erase_if(stages_, [&](const Gpu::ShaderRef& s) { return s.module == ref.module; });
    Gpu::CompiledShader c;
    c.key = ref.key;
    c.module = ref.module;
    c.exportMask = exportMask;
    // Builds on the compile pool use the same tables, so both entries are written under one
    // exclusive lock and a reader can't find the shader without its export mask.
    std::unique_lock lock(R().shaders.shaderLock);
    R().shaders.compiledShaders[ref.key] = c;
    R().shaders.exportMasks[ref.key] = exportMask;
}

// The old renderer is gone before the new one is built. Every reference handed out by Stage that
// is still in stages_ dies here as well, so a test calls this first and makes its stages
// afterwards.
void RendererTest::Recreate() {
    for (const Gpu::ShaderRef& ref : stages_) {
        DestroyStage(ref);
    }
    stages_.clear();
    renderer_.reset();
    std::string error;
    renderer_ = Gpu::CreateRenderer(*context_, inputs_, Gpu::SetupStep::None, &error);
    ASSERT_NE(renderer_, nullptr) << error;
}

// A compile error is reported through EXPECT with the compiler's message and does not end the test
// here. The size passed on is a count of 32-bit words, not bytes.
Gpu::ShaderRef RendererTest::Stage(u64 key, const std::string& glsl, int kind) {
    std::string error;
    const std::vector<u32> words = R().glslCompiler->Compile(glsl, kind, error);
    EXPECT_FALSE(words.empty()) << error;
    Gpu::ShaderRef ref{key, VK_NULL_HANDLE, R().CreateShaderModule(words.data(), words.size()), VK_NULL_HANDLE};
    stages_.push_back(ref);
    return ref;
}

void RendererTest::DestroyStage(const Gpu::ShaderRef& ref) {
    vkDestroyShaderModule(R().queues.device, ref.module, nullptr);
}

// The pipeline must suit one single-sampled RGBA8 attachment and need no vertex buffers,
// descriptors or push constants, as none are bound. The result holds 16 * 16 * 4 = 1024 bytes, and
// pixel (x, y) starts at byte (y * 16 + x) * 4.
std::vector<u8> RendererTest::Draw(VkPipeline pipeline, u32 vertices, const float (&clear)[4],
                                   VkPrimitiveTopology topology) {
    Gpu::Renderer::Impl& r = R();
    const VkDevice device = r.queues.device;
    Gpu::Tex target;
    r.CreateImage(target, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, kSize, kSize, 1, 1,
                  VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 1, 0, 0,
                  true);
    EXPECT_NE(target.image, VK_NULL_HANDLE);
    Gpu::Buffer out;
    r.buffers.CreateBuffer(out, kSize * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "read", false);
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = r.renderPool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    vkAllocateCommandBuffers(device, &alloc, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    // Full stage and access masks let one helper serve both transitions: into the attachment
    // layout, where UNDEFINED may discard the old contents because the clear follows, and into the
    // copy source layout, where the copy must see the finished drawing.
    auto barrier = [&](VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = target.image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &b);
    };
    barrier(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = target.view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // The parameter is a reference to an array, so sizeof gives all 16 bytes and not the size of a
    // pointer.
    std::memcpy(color.clearValue.color.float32, clear, sizeof(clear));
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {kSize, kSize}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &color;
    vkCmdBeginRendering(cmd, &rendering);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkViewport viewport{0, 0, static_cast<float>(kSize), static_cast<float>(kSize), 0, 1};
    const VkRect2D scissor{{0, 0}, {kSize, kSize}};
    // A new command buffer carries no dynamic state, so whatever the pipeline leaves dynamic needs
    // a value before the draw.
    vkCmdSetViewportWithCount(cmd, 1, &viewport);
    vkCmdSetScissorWithCount(cmd, 1, &scissor);
    vkCmdSetRasterizerDiscardEnable(cmd, VK_FALSE);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdSetFrontFace(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vkCmdSetPrimitiveTopology(cmd, topology);
    vkCmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
    vkCmdSetDepthBiasEnable(cmd, VK_FALSE);
    vkCmdSetDepthBias(cmd, 0, 0, 0);
    vkCmdSetDepthTestEnable(cmd, VK_FALSE);
    vkCmdSetDepthWriteEnable(cmd, VK_FALSE);
    vkCmdSetDepthCompareOp(cmd, VK_COMPARE_OP_ALWAYS);
    vkCmdSetStencilTestEnable(cmd, VK_FALSE);
    vkCmdSetStencilOp(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                      VK_COMPARE_OP_ALWAYS);
    vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    const float constants[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cmd, constants);
    // The states below are set only where the renderer's caps call them dynamic; otherwise they
    // are baked into the pipeline. The caps must therefore be the same here as when the pipeline
    // was built.
    const Gpu::PipelineCaps& caps = r.pipelineCaps;
    if (caps.depthBounds) {
        vkCmdSetDepthBoundsTestEnable(cmd, VK_FALSE);
        vkCmdSetDepthBounds(cmd, 0, 1);
    }
    if (caps.depthClipNegativeOneToOne) {
        r.vk.vkCmdSetDepthClipNegativeOneToOneEXT(cmd, VK_FALSE);
    }
    if (caps.depthClampEnable) {
        r.vk.vkCmdSetDepthClampEnableEXT(cmd, VK_FALSE);
    }
    if (caps.rasterizationSamples) {
        r.vk.vkCmdSetRasterizationSamplesEXT(cmd, VK_SAMPLE_COUNT_1_BIT);
    }
    if (caps.alphaToCoverageEnable) {
        r.vk.vkCmdSetAlphaToCoverageEnableEXT(cmd, VK_FALSE);
    }
    if (caps.colorBlendEnable) {
        const VkBool32 off = VK_FALSE;
        r.vk.vkCmdSetColorBlendEnableEXT(cmd, 0, 1, &off);
    }
    if (caps.colorBlendEquation) {
        // Source times one plus target times zero: the shader's output replaces what was there.
        const VkColorBlendEquationEXT eq{VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                                         VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD};
        r.vk.vkCmdSetColorBlendEquationEXT(cmd, 0, 1, &eq);
    }
    if (caps.colorWriteMask) {
        const VkColorComponentFlags all = 0xF;
        r.vk.vkCmdSetColorWriteMaskEXT(cmd, 0, 1, &all);
    }
    vkCmdDraw(cmd, vertices, 1, 0, 0);
    vkCmdEndRendering(cmd);
    barrier(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Row length and image height stay zero, which means tightly packed rows of 16 * 4 = 64 bytes.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kSize, kSize, 1};
    vkCmdCopyImageToBuffer(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &region);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
        // Vulkan wants submits and idle waits on a queue synchronised by the caller, so the mutex
        // covers both. The wait stands in for a fence.
        std::lock_guard lock(*r.queues.queueMutex);
        EXPECT_EQ(vkQueueSubmit(r.queues.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(r.queues.queue);
    }
    vkFreeCommandBuffers(device, r.renderPool, 1, &cmd);
    std::vector<u8> pixels(kSize * kSize * 4);
    // The copy is complete after the wait, and the pixels must be taken out before the buffer and
    // its mapping go.
    std::memcpy(pixels.data(), out.mapped, pixels.size());
    r.buffers.DestroyBuffer(out);
    r.DestroyTex(target);
    return pixels;
}

} // namespace PipelineTest
