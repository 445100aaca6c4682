// The synthetic game's scene drawn natively, the references of the runtime's frame rate and start:
//  - BM_NativeTriangleFrame: a load-op clear of the swapchain image, the triangle turned by a fixed
//    step per frame, present: less work than the runtime does for the game;
//  - BM_NativeSameWorkFrame: the runtime's work for one game frame, done natively: an offscreen
//    1280x720 target, a full-screen draw of the clear colour into it (the game clears by a draw),
//    the triangle, a blit into the swapchain image (the presentation), present;
//  - BM_NativeFirstFrame: from nothing to the same-work frame presented once (window, device,
//    swapchain, pipelines), in a process that runs only it: its "first_frame_steady_ns" counter is
//    the steady clock's time at that moment, to be held against the time the process was started.
// Frames per second are the "fps" counter. With ZEPH_NATIVE_GLSL_CACHE=DIR the shaders are kept in
// DIR between runs, as the runtime keeps its own, so a warm start compiles nothing.
#include <SDL.h>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/clock.h"
#include "orbis/common/log.h"

namespace {

constexpr u32 kWidth = 1280;
constexpr u32 kHeight = 720;
constexpr float kTurnStep = 1.0f / 240.0f;

// The same corners, turn and squeeze as the game's vertex program.
constexpr const char* kVertex = R"(#version 450
layout(push_constant) uniform P { float turn; float pad0, pad1, pad2; vec4 colour; } p;
const vec2 corners[3] = vec2[](vec2(0.0, 0.5), vec2(-0.4330127, -0.25), vec2(0.4330127, -0.25));
void main() {
    vec2 v = corners[gl_VertexIndex];
    float a = p.turn * 6.28318530718;
    vec2 r = vec2(v.x * cos(a) - v.y * sin(a), v.x * sin(a) + v.y * cos(a));
    gl_Position = vec4(r.x * 0.5625, -r.y, 0.0, 1.0);
}
)";
constexpr const char* kFragment = R"(#version 450
layout(push_constant) uniform P { float turn; float pad0, pad1, pad2; vec4 colour; } p;
layout(location = 0) out vec4 colour;
void main() { colour = p.colour; }
)";
// The full-screen clear: one triangle over the whole target.
constexpr const char* kFullScreen = R"(#version 450
void main() {
    vec2 uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
)";
constexpr VkFormat kTargetFormat = VK_FORMAT_R8G8B8A8_UNORM;
constexpr float kClearColour[4] = {0x20 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1.0f};
constexpr float kTriangleColour[4] = {1.0f, 0x80 / 255.0f, 0.0f, 1.0f};

struct Push {
    float turn;
    float pad[3];
    float colour[4];
};

struct Scene {
    SDL_Window* window = nullptr;
    Gpu::VulkanContext context{};
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The same-work frame's offscreen target and its two pipelines.
    VkImage target = VK_NULL_HANDLE;
    VkDeviceMemory targetMemory = VK_NULL_HANDLE;
    VkImageView targetView = VK_NULL_HANDLE;
    VkPipeline clearPipeline = VK_NULL_HANDLE;
    VkPipeline targetPipeline = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE;
    VkSemaphore drawn = VK_NULL_HANDLE;
    VkFence done = VK_NULL_HANDLE;
    bool ready = false;
};

void Check(VkResult r, const char* what) { Gpu::CheckVk(r, what); }

VkShaderModule Module(VkDevice device, const Gpu::GlslCompiler& compiler, const char* source, int kind) {
    std::string error;
    const std::vector<u32> words = compiler.Compile(source, kind, error);
    if (words.empty()) {
        throw std::runtime_error(error);
    }
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    Check(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule");
    return module;
}

VkPipeline MakePipeline(VkDevice device, VkPipelineLayout layout, VkShaderModule vs, VkShaderModule fs,
                        VkFormat format) {
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vs, "main"},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main"}};
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkViewport viewport{0, 0, float(kWidth), float(kHeight), 0, 1};
    VkRect2D scissor{{0, 0}, {kWidth, kHeight}};
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.pViewports = &viewport;
    vp.scissorCount = 1;
    vp.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cbs{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cbs.attachmentCount = 1;
    cbs.pAttachments = &blend;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo pi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pi.pNext = &rendering;
    pi.stageCount = 2;
    pi.pStages = stages;
    pi.pVertexInputState = &input;
    pi.pInputAssemblyState = &assembly;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &raster;
    pi.pMultisampleState = &ms;
    pi.pColorBlendState = &cbs;
    pi.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline), "vkCreateGraphicsPipelines");
    return pipeline;
}

void MakeTarget(Scene& s) {
    const VkDevice device = s.context.device;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kTargetFormat;
    info.extent = {kWidth, kHeight, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    Check(vkCreateImage(device, &info, nullptr, &s.target), "vkCreateImage");
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, s.target, &needs);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = static_cast<u32>(std::countr_zero(needs.memoryTypeBits));
    Check(vkAllocateMemory(device, &allocate, nullptr, &s.targetMemory), "vkAllocateMemory");
    Check(vkBindImageMemory(device, s.target, s.targetMemory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo v{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    v.image = s.target;
    v.viewType = VK_IMAGE_VIEW_TYPE_2D;
    v.format = kTargetFormat;
    v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Check(vkCreateImageView(device, &v, nullptr, &s.targetView), "vkCreateImageView");
}

void Make(Scene& s) {
    Common::Log::ResetForTest(0);
    if (const char* cache = std::getenv("ZEPH_NATIVE_GLSL_CACHE"); cache != nullptr && *cache != '\0') {
        Gpu::GlslCompiler::SetCacheFolder(cache);
    }
    s.window = SDL_CreateWindow("zeph native triangle", 0, 0, kWidth, kHeight, SDL_WINDOW_VULKAN);
    if (!s.window) {
        throw std::runtime_error(SDL_GetError());
    }
    // The runtime's own bring-up, so that both draw on the same device.
    Gpu::InitVulkan(s.context, s.window, false, false, 0);
    const VkDevice device = s.context.device;

    u32 count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(s.context.physicalDevice, s.context.surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(s.context.physicalDevice, s.context.surface, &count, formats.data());
    if (formats.empty()) {
        throw std::runtime_error("no surface format");
    }
    s.format = formats[0].format;
    VkSurfaceCapabilitiesKHR caps{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(s.context.physicalDevice, s.context.surface, &caps);
    VkSwapchainCreateInfoKHR sc{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    sc.surface = s.context.surface;
    sc.minImageCount = std::max(2u, caps.minImageCount);
    sc.imageFormat = s.format;
    sc.imageColorSpace = formats[0].colorSpace;
    sc.imageExtent = {kWidth, kHeight};
    sc.imageArrayLayers = 1;
    sc.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    sc.preTransform = caps.currentTransform;
    sc.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    sc.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    sc.clipped = VK_TRUE;
    Check(vkCreateSwapchainKHR(device, &sc, nullptr, &s.swapchain), "vkCreateSwapchainKHR");
    vkGetSwapchainImagesKHR(device, s.swapchain, &count, nullptr);
    s.images.resize(count);
    vkGetSwapchainImagesKHR(device, s.swapchain, &count, s.images.data());
    for (VkImage image : s.images) {
        VkImageViewCreateInfo v{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        v.image = image;
        v.viewType = VK_IMAGE_VIEW_TYPE_2D;
        v.format = s.format;
        v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        Check(vkCreateImageView(device, &v, nullptr, &view), "vkCreateImageView");
        s.views.push_back(view);
    }

    const Gpu::GlslCompiler compiler;
    const VkShaderModule vs = Module(device, compiler, kVertex, Gpu::GlslCompiler::Vertex);
    const VkShaderModule fs = Module(device, compiler, kFragment, Gpu::GlslCompiler::Fragment);
    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(Push)};
    VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    Check(vkCreatePipelineLayout(device, &li, nullptr, &s.layout), "vkCreatePipelineLayout");
    s.pipeline = MakePipeline(device, s.layout, vs, fs, s.format);
    const VkShaderModule full = Module(device, compiler, kFullScreen, Gpu::GlslCompiler::Vertex);
    s.clearPipeline = MakePipeline(device, s.layout, full, fs, kTargetFormat);
    s.targetPipeline = MakePipeline(device, s.layout, vs, fs, kTargetFormat);
    vkDestroyShaderModule(device, full, nullptr);
    MakeTarget(s);
    vkDestroyShaderModule(device, vs, nullptr);
    vkDestroyShaderModule(device, fs, nullptr);

    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = s.context.queueFamily;
    Check(vkCreateCommandPool(device, &pool, nullptr, &s.pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = s.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    Check(vkAllocateCommandBuffers(device, &ai, &s.cb), "vkAllocateCommandBuffers");
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    Check(vkCreateSemaphore(device, &si, nullptr, &s.acquired), "vkCreateSemaphore");
    Check(vkCreateSemaphore(device, &si, nullptr, &s.drawn), "vkCreateSemaphore");
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    Check(vkCreateFence(device, &fi, nullptr, &s.done), "vkCreateFence");
    s.ready = true;
}

void Transition(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags srcStage,
                VkAccessFlags srcAccess, VkPipelineStageFlags dstStage, VkAccessFlags dstAccess) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = srcAccess;
    b.dstAccessMask = dstAccess;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

void Barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to) {
    Transition(cb, image, from, to, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
}

void BeginRendering(VkCommandBuffer cb, VkImageView view, VkAttachmentLoadOp load) {
    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = load;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.clearValue.color = {{kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]}};
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {kWidth, kHeight}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    vkCmdBeginRendering(cb, &rendering);
}

void DrawWith(const Scene& s, VkPipeline pipeline, float turn, const float (&colour)[4]) {
    vkCmdBindPipeline(s.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const Push push{turn, {}, {colour[0], colour[1], colour[2], colour[3]}};
    vkCmdPushConstants(s.cb, s.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
    vkCmdDraw(s.cb, 3, 1, 0, 0);
}

// The triangle over a load-op clear, straight into the swapchain image.
void RecordPlain(const Scene& s, u32 index, float turn) {
    Barrier(s.cb, s.images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    BeginRendering(s.cb, s.views[index], VK_ATTACHMENT_LOAD_OP_CLEAR);
    DrawWith(s, s.pipeline, turn, kTriangleColour);
    vkCmdEndRendering(s.cb);
    Barrier(s.cb, s.images[index], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

// The clear draw and the triangle into the offscreen target, then the target blitted into the
// swapchain image.
void RecordSameWork(const Scene& s, u32 index, float turn) {
    Barrier(s.cb, s.target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    BeginRendering(s.cb, s.targetView, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    DrawWith(s, s.clearPipeline, 0.0f, kClearColour);
    DrawWith(s, s.targetPipeline, turn, kTriangleColour);
    vkCmdEndRendering(s.cb);
    Transition(s.cb, s.target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
               VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    Transition(s.cb, s.images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {static_cast<s32>(kWidth), static_cast<s32>(kHeight), 1};
    blit.dstSubresource = blit.srcSubresource;
    blit.dstOffsets[1] = blit.srcOffsets[1];
    vkCmdBlitImage(s.cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.images[index],
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    Transition(s.cb, s.images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0);
}

void Frame(Scene& s, u32 frame, bool sameWork) {
    const VkDevice device = s.context.device;
    Check(vkWaitForFences(device, 1, &s.done, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    vkResetFences(device, 1, &s.done);
    u32 index = 0;
    Check(vkAcquireNextImageKHR(device, s.swapchain, UINT64_MAX, s.acquired, VK_NULL_HANDLE, &index),
          "vkAcquireNextImageKHR");
    vkResetCommandBuffer(s.cb, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(s.cb, &begin);
    const float turn = static_cast<float>(frame) * kTurnStep;
    if (sameWork) {
        RecordSameWork(s, index, turn);
    } else {
        RecordPlain(s, index, turn);
    }
    vkEndCommandBuffer(s.cb);
    const VkPipelineStageFlags wait = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &s.acquired;
    submit.pWaitDstStageMask = &wait;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &s.cb;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &s.drawn;
    Check(vkQueueSubmit(s.context.queue, 1, &submit, s.done), "vkQueueSubmit");
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &s.drawn;
    present.swapchainCount = 1;
    present.pSwapchains = &s.swapchain;
    present.pImageIndices = &index;
    Check(vkQueuePresentKHR(s.context.queue, &present), "vkQueuePresentKHR");
}

Scene* GetScene() {
    static Scene scene;
    static const bool made = [] {
        if (std::getenv("DISPLAY") == nullptr || SDL_VideoInit("x11") != 0) {
            return false;
        }
        Make(scene);
        return true;
    }();
    return made && scene.ready ? &scene : nullptr;
}

// Args: 0 the plain frame, 1 the same work as the runtime's.
void NativeFrames(benchmark::State& state, bool sameWork) {
    Scene* s = GetScene();
    if (!s) {
        state.SkipWithError("needs an X display with Vulkan (run under Xvfb)");
        return;
    }
    u32 frame = 0;
    for (auto _ : state) {
        Frame(*s, frame++, sameWork);
    }
    vkDeviceWaitIdle(s->context.device);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_NativeTriangleFrame(benchmark::State& state) {
    NativeFrames(state, false);
}
BENCHMARK(BM_NativeTriangleFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NativeSameWorkFrame(benchmark::State& state) {
    NativeFrames(state, true);
}
BENCHMARK(BM_NativeSameWorkFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NativeFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        Scene* s = GetScene();
        if (!s) {
            state.SkipWithError("needs an X display with Vulkan (run under Xvfb)");
            return;
        }
        Frame(*s, 0, true);
        state.counters["first_frame_steady_ns"] = static_cast<double>(Host::SteadyNanos());
        vkDeviceWaitIdle(s->context.device);
    }
}
BENCHMARK(BM_NativeFirstFrame)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
