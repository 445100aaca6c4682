// The synthetic game's scene drawn natively, the references of the runtime's frame rate and start:
//  - BM_NativeTriangleFrame: a load-op clear of the swapchain image, the triangle turned by a fixed
//    step per frame, present: less work than the runtime does for the game;
//  - BM_NativeSameWorkFrame: the runtime's work for one game frame, done natively: an offscreen
//    1280x720 target, a full-screen draw of the clear colour into it (the game clears by a draw),
//    the triangle, a blit into the swapchain image (the presentation), present;
//  - BM_NativeHeavyFrame: the same-work frame with the synthetic game's heavy scene in it: a compute
//    dispatch storing into a buffer, then after the triangle 320 tiles of 32x32, each a draw with
//    its own viewport, scissor and push constants (every fourth sampling an 8x8 texture instead),
//    every 32nd drawn once more into a 256x256 offscreen target between two switches of target
//    (each switch with the one barrier Vulkan requires there: both targets' next passes load what
//    their last ones wrote);
//  - BM_NativeFirstFrame: from nothing to the same-work frame presented once (window, device,
//    swapchain, pipelines), in a process that runs only it: its "first_frame_steady_ns" counter is
//    the steady clock's time at that moment, to be held against the time the process was started.
// Frames per second are the "fps" counter, the CPU time of all the process's threads per frame
// "cpu_ms_per_frame". With ZEPH_NATIVE_GLSL_CACHE=DIR the shaders are kept in
// DIR between runs, as the runtime keeps its own, so a warm start compiles nothing.
#include <SDL.h>
#include <sys/resource.h>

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

// The window, the swapchain, the offscreen target and the fixed viewport share this size. The
// vertex program's 0.5625 is 720 / 1280 written by hand, so a change of size has to reach it too.
constexpr u32 kWidth = 1280;
constexpr u32 kHeight = 720;
// Parts of a full turn per frame: frame 60 stands at 0.25, a quarter turn, and frame 240 is back
// at the start.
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
// Declares the same push-constant block as kVertex, although it reads only the colour, so that
// colour sits at the same offset in both stages.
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
// The heavy scene's programs: a flat tile from the push constants' colour (kFragment), one from
// the texture's centre, and the dispatch.
constexpr const char* kTextured = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) out vec4 colour;
void main() { colour = texture(tex, vec2(0.5)); }
)";
// One group of 64 invocations writes one 4-byte float each, 256 bytes in all, which is just the
// size MakeHeavy gives the buffer. A larger local size needs a larger buffer.
constexpr const char* kCompute = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer B { float v[]; } b;
void main() { b.v[gl_LocalInvocationIndex] = float(gl_LocalInvocationIndex); }
)";
// kColumns is 1280 / 32 = 40, so two bands of 4 rows by 40 columns make 320 tiles. The offscreen
// target's 256 pixels hold 8 tiles a row.
constexpr u32 kTile = 32, kColumns = kWidth / kTile, kRows = 4, kTiles = 2 * kRows * kColumns, kOffscreen = 256;
// The single colour the whole 8x8 texture is cleared to by HeavyBefore.
constexpr float kTexel[4] = {0x90 / 255.0f, 0x20 / 255.0f, 0xC0 / 255.0f, 1.0f};
// Shared by the images MakeImage creates. A pipeline that draws into one of them must be created
// for this format, not for the swapchain's.
constexpr VkFormat kTargetFormat = VK_FORMAT_R8G8B8A8_UNORM;
// Used both as the load-op clear value and as the colour of the clear draw, so the plain and the
// same-work frames get the same background.
constexpr float kClearColour[4] = {0x20 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1.0f};
constexpr float kTriangleColour[4] = {1.0f, 0x80 / 255.0f, 0.0f, 1.0f};

// Must match the shaders' block byte for byte: turn at 0, three floats of padding, then the colour
// at 16, where a vec4 has to be aligned. The whole is 32 bytes.
struct Push {
    float turn;
    float pad[3];
    float colour[4];
};

// What the benchmarks draw with, filled once by Make. GetScene keeps the single instance, so the
// benchmarks run in one process share its device, swapchain and pipelines.
struct Scene {
    SDL_Window* window = nullptr;
    Gpu::VulkanContext context{};
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    // The format of the surface's first entry, which need not be kTargetFormat; hence the separate
    // pipelines for drawing into the swapchain and into the target.
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::vector<VkImage> images;
    // Runs parallel to images: the index vkAcquireNextImageKHR returns selects from both.
    std::vector<VkImageView> views;
    // Push constants only, no descriptor sets. The plain, clear, target and flat tile pipelines
    // share it, and DrawWith pushes through it.
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The same-work frame's offscreen target and its two pipelines.
    VkImage target = VK_NULL_HANDLE;
    VkDeviceMemory targetMemory = VK_NULL_HANDLE;
    VkImageView targetView = VK_NULL_HANDLE;
    VkPipeline clearPipeline = VK_NULL_HANDLE;
    VkPipeline targetPipeline = VK_NULL_HANDLE;
    // The heavy scene's: its texture, offscreen target, stored buffer, programs and their sets.
    VkImage texture = VK_NULL_HANDLE;
    VkImageView textureView = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkImage offscreen = VK_NULL_HANDLE;
    VkImageView offscreenView = VK_NULL_HANDLE;
    VkBuffer stored = VK_NULL_HANDLE;
    VkDescriptorSetLayout textureSetLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout storeSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout texturedLayout = VK_NULL_HANDLE;
    VkPipelineLayout computeLayout = VK_NULL_HANDLE;
    VkDescriptorSet textureSet = VK_NULL_HANDLE;
    VkDescriptorSet storeSet = VK_NULL_HANDLE;
    VkPipeline tilePipeline = VK_NULL_HANDLE;
    VkPipeline texturedPipeline = VK_NULL_HANDLE;
    VkPipeline computePipeline = VK_NULL_HANDLE;
    // Whether the commands that fill the texture have been recorded; they go into the first heavy
    // frame only.
    bool heavyMade = false;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    // Signalled when the swapchain image may be used; the frame's submit waits for it.
    VkSemaphore acquired = VK_NULL_HANDLE;
    // Signalled when the frame's commands are finished; the present waits for it.
    VkSemaphore drawn = VK_NULL_HANDLE;
    // Signalled when the submitted frame is finished. It guards the single command buffer, so one
    // frame at a time is in flight.
    VkFence done = VK_NULL_HANDLE;
    bool ready = false;
};

void Check(VkResult r, const char* what) { Gpu::CheckVk(r, what); }

// Turns GLSL text into a shader module that the caller owns and destroys once its pipelines exist.
// An empty result from the compiler counts as failure, and its error text becomes the exception.
VkShaderModule Module(VkDevice device, const Gpu::GlslCompiler& compiler, const char* source, int kind) {
    std::string error;
    const std::vector<u32> words = compiler.Compile(source, kind, error);
    if (words.empty()) {
        throw std::runtime_error(error);
    }
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan takes the code size in bytes, and a SPIR-V word has 4.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    Check(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule");
    return module;
}

// Builds a pipeline for triangle lists with one colour attachment and no vertex buffers; the
// shaders make their corners from gl_VertexIndex. Without dynamicView the viewport and scissor are
// fixed to the full 1280x720, with it they must be set in the command buffer before a draw.
VkPipeline MakePipeline(VkDevice device, VkPipelineLayout layout, VkShaderModule vs, VkShaderModule fs,
                        VkFormat format, bool dynamicView = false) {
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
    // With culling off, the flip of y in kVertex can't make the triangle vanish by reversing its
    // winding.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    // Enables writes to all four channels. The zeroed default would mask every channel and the
    // draws would leave no colour.
    blend.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cbs{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cbs.attachmentCount = 1;
    cbs.pAttachments = &blend;
    // Dynamic rendering has no render pass object, so the attachment format is given here through
    // pNext. It has to equal the format of the view that BeginRendering is handed.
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
    const VkDynamicState states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = states;
    // When the two states are dynamic, Vulkan ignores the fixed viewport and scissor above but
    // still uses their counts.
    if (dynamicView) {
        pi.pDynamicState = &dynamic;
    }
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline), "vkCreateGraphicsPipelines");
    return pipeline;
}

// A 2D image of kTargetFormat with its own memory and a view of it.
VkImage MakeImage(VkDevice device, u32 width, u32 height, VkImageUsageFlags usage, VkImageView* view,
                  VkDeviceMemory* kept = nullptr) {
    // Fields left at zero mean optimal tiling and an undefined initial layout, so each image needs
    // a layout transition before its first use.
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kTargetFormat;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = usage;
    VkImage image = VK_NULL_HANDLE;
    Check(vkCreateImage(device, &info, nullptr, &image), "vkCreateImage");
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, image, &needs);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    // Takes the lowest memory type the image allows: bits 0b0110 give index 1. Whether that type
    // can be mapped is not looked at, and the code does not map it.
    allocate.memoryTypeIndex = static_cast<u32>(std::countr_zero(needs.memoryTypeBits));
    VkDeviceMemory memory = VK_NULL_HANDLE;
    Check(vkAllocateMemory(device, &allocate, nullptr, &memory), "vkAllocateMemory");
    Check(vkBindImageMemory(device, image, memory, 0), "vkBindImageMemory");
    // The memory handle is handed back only on request; MakeTarget is the caller that asks.
    if (kept != nullptr) {
        *kept = memory;
    }
    VkImageViewCreateInfo v{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    v.image = image;
    v.viewType = VK_IMAGE_VIEW_TYPE_2D;
    v.format = kTargetFormat;
    v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Check(vkCreateImageView(device, &v, nullptr, view), "vkCreateImageView");
    return image;
}

// The target is drawn into and then read by the blit, so it needs both the colour attachment and
// the transfer source usage.
void MakeTarget(Scene& s) {
    s.target = MakeImage(s.context.device, kWidth, kHeight,
                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &s.targetView,
                         &s.targetMemory);
}

// A set layout with a single descriptor at binding 0, the binding both kTextured and kCompute
// declare.
VkDescriptorSetLayout OneBindingLayout(VkDevice device, VkDescriptorType type, VkShaderStageFlags stage) {
    VkDescriptorSetLayoutBinding binding{0, type, 1, stage, nullptr};
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = 1;
    info.pBindings = &binding;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    Check(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout), "vkCreateDescriptorSetLayout");
    return layout;
}

// The heavy scene's resources and programs; the texture is filled by the first heavy frame.
void MakeHeavy(Scene& s, const Gpu::GlslCompiler& compiler, VkShaderModule full, VkShaderModule fs) {
    // The order below matters: the image view, sampler and buffer must exist before the descriptor
    // writes that name them, and the layouts before the pipelines. s.layout must already be made
    // by the caller, as the flat tile pipeline uses it.
    const VkDevice device = s.context.device;
    s.texture = MakeImage(device, 8, 8, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &s.textureView);
    s.offscreen = MakeImage(device, kOffscreen, kOffscreen, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, &s.offscreenView);
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    Check(vkCreateSampler(device, &si, nullptr, &s.sampler), "vkCreateSampler");
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // 64 floats of 4 bytes, one for each invocation of kCompute.
    bi.size = 256;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Check(vkCreateBuffer(device, &bi, nullptr, &s.stored), "vkCreateBuffer");
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, s.stored, &needs);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = static_cast<u32>(std::countr_zero(needs.memoryTypeBits));
    VkDeviceMemory memory = VK_NULL_HANDLE;
    Check(vkAllocateMemory(device, &allocate, nullptr, &memory), "vkAllocateMemory");
    Check(vkBindBufferMemory(device, s.stored, memory, 0), "vkBindBufferMemory");

    s.textureSetLayout =
        OneBindingLayout(device, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT);
    s.storeSetLayout = OneBindingLayout(device, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT);
    // The same range as in s.layout. kTextured reads no push constants, but the range keeps the
    // two graphics layouts alike in this respect.
    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(Push)};
    VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.setLayoutCount = 1;
    li.pSetLayouts = &s.textureSetLayout;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    Check(vkCreatePipelineLayout(device, &li, nullptr, &s.texturedLayout), "vkCreatePipelineLayout");
    // The create info is used a second time with the storage set and without push constants; a
    // count of 0 makes Vulkan ignore the range pointer still in it.
    li.pSetLayouts = &s.storeSetLayout;
    li.pushConstantRangeCount = 0;
    Check(vkCreatePipelineLayout(device, &li, nullptr, &s.computeLayout), "vkCreatePipelineLayout");

    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Sized for exactly the two sets allocated below, one of each type.
    pi.maxSets = 2;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    Check(vkCreateDescriptorPool(device, &pi, nullptr, &pool), "vkCreateDescriptorPool");
    const VkDescriptorSetLayout layouts[2] = {s.textureSetLayout, s.storeSetLayout};
    VkDescriptorSet sets[2] = {};
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 2;
    ai.pSetLayouts = layouts;
    Check(vkAllocateDescriptorSets(device, &ai, sets), "vkAllocateDescriptorSets");
    s.textureSet = sets[0];
    s.storeSet = sets[1];
    // The layout promised here is the one the texture must be in when it is sampled; HeavyBefore
    // brings it there in the first heavy frame.
    const VkDescriptorImageInfo image{s.sampler, s.textureView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorBufferInfo buffer{s.stored, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    writes[0].dstSet = s.textureSet;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[0].pImageInfo = &image;
    writes[1].dstSet = s.storeSet;
    writes[1].descriptorCount = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[1].pBufferInfo = &buffer;
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);

    // Both tile pipelines use the full-screen triangle with a dynamic viewport, so the same three
    // vertices fill whatever tile TileView has set.
    s.tilePipeline = MakePipeline(device, s.layout, full, fs, kTargetFormat, true);
    const VkShaderModule textured = Module(device, compiler, kTextured, Gpu::GlslCompiler::Fragment);
    s.texturedPipeline = MakePipeline(device, s.texturedLayout, full, textured, kTargetFormat, true);
    // A module is needed only while its pipeline is created, so it can go at once.
    vkDestroyShaderModule(device, textured, nullptr);
    const VkShaderModule cs = Module(device, compiler, kCompute, Gpu::GlslCompiler::Compute);
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, cs, "main"};
    ci.layout = s.computeLayout;
    Check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &s.computePipeline),
          "vkCreateComputePipelines");
    vkDestroyShaderModule(device, cs, nullptr);
}

// Builds the scene from window to fence, each step on handles from earlier ones. A step that fails
// a check throws, and ready is set only at the very end.
void Make(Scene& s) {
    Common::Log::ResetForTest(0);
    // An empty value counts as unset. The folder is set before the first shader is compiled
    // further down, so that all of them can be taken from it.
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
    // Asked twice, as is usual in Vulkan: first for the count, then for the entries. The first
    // format offered is taken, whatever it is.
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
    // At least two images, and more if the surface demands it: a minimum of 1 gives 2, a minimum
    // of 3 gives 3.
    sc.minImageCount = std::max(2u, caps.minImageCount);
    sc.imageFormat = s.format;
    sc.imageColorSpace = formats[0].colorSpace;
    sc.imageExtent = {kWidth, kHeight};
    sc.imageArrayLayers = 1;
    // The plain frame renders straight into the swapchain image and the other frames blit into it,
    // so both usages are needed.
    sc.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    sc.preTransform = caps.currentTransform;
    sc.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // FIFO is the one present mode Vulkan requires a surface to support, so no query is needed. It
    // queues images for the display's refresh, which can limit the frame rate.
    sc.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    sc.clipped = VK_TRUE;
    Check(vkCreateSwapchainKHR(device, &sc, nullptr, &s.swapchain), "vkCreateSwapchainKHR");
    // The count is asked for again because the implementation may create more images than the
    // minimum.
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
    // Only this pipeline is made for the swapchain's format; the ones after it draw into
    // kTargetFormat images.
    s.pipeline = MakePipeline(device, s.layout, vs, fs, s.format);
    const VkShaderModule full = Module(device, compiler, kFullScreen, Gpu::GlslCompiler::Vertex);
    s.clearPipeline = MakePipeline(device, s.layout, full, fs, kTargetFormat);
    s.targetPipeline = MakePipeline(device, s.layout, vs, fs, kTargetFormat);
    // Needs s.layout and the modules full and fs, so it has to stand after their creation and
    // before they are destroyed.
    MakeHeavy(s, compiler, full, fs);
    vkDestroyShaderModule(device, full, nullptr);
    MakeTarget(s);
    vkDestroyShaderModule(device, vs, nullptr);
    vkDestroyShaderModule(device, fs, nullptr);

    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Frame resets its command buffer on its own, which Vulkan allows only for pools created with
    // this flag.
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
    // Frame begins by waiting for this fence. Created unsignalled, it would make the first frame
    // wait forever, as no submit has gone before.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    Check(vkCreateFence(device, &fi, nullptr, &s.done), "vkCreateFence");
    s.ready = true;
}

// Moves a one-level, one-layer colour image between layouts. Work in srcStage comes before the
// change and work in dstStage after it. The ignored queue families mean that no ownership is
// transferred.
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

// The case with colour output on both sides. With UNDEFINED as the old layout, the image's former
// contents may be discarded.
void Barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to) {
    Transition(cb, image, from, to, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
}

// Opens a pass over the full 1280x720; the caller must end it. The clear colour is always filled
// in, but Vulkan reads it only with the CLEAR load op.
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

// Draws one triangle inside a pass that is already open. The pipeline must have been made with
// s.layout and a fixed viewport, because the constants go through that layout and no viewport is
// set here.
void DrawWith(const Scene& s, VkPipeline pipeline, float turn, const float (&colour)[4]) {
    vkCmdBindPipeline(s.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const Push push{turn, {}, {colour[0], colour[1], colour[2], colour[3]}};
    vkCmdPushConstants(s.cb, s.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
    vkCmdDraw(s.cb, 3, 1, 0, 0);
}

// The triangle over a load-op clear, straight into the swapchain image.
void RecordPlain(const Scene& s, u32 index, float turn) {
    // The old contents need no keeping, as the pass that follows clears the image. Its colour
    // output stage is also one that Frame's semaphore wait covers, so the change happens after the
    // image is acquired.
    Barrier(s.cb, s.images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    BeginRendering(s.cb, s.views[index], VK_ATTACHMENT_LOAD_OP_CLEAR);
    DrawWith(s, s.pipeline, turn, kTriangleColour);
    vkCmdEndRendering(s.cb);
    // An image has to be in this layout when it is presented.
    Barrier(s.cb, s.images[index], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

// Unlike BeginRendering it loads what the image holds, so a pass can be resumed after a switch of
// target. The size is passed because the render area must lie within the attachment, and the
// offscreen one is only 256x256.
void BeginRenderingSized(VkCommandBuffer cb, VkImageView view, u32 width, u32 height) {
    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {width, height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    vkCmdBeginRendering(cb, &rendering);
}

// The heavy scene's work outside rendering: the texture's one fill, the offscreen target's layout
// and the dispatch.
void HeavyBefore(Scene& s) {
    // Once only: a second transition from UNDEFINED could throw away the colour, and later frames
    // find the texture already readable by shaders.
    if (!s.heavyMade) {
        Transition(s.cb, s.texture, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        const VkClearColorValue texel{{kTexel[0], kTexel[1], kTexel[2], kTexel[3]}};
        const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(s.cb, s.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &texel, 1, &all);
        // Makes the clear's writes visible to fragment shaders and puts the texture in the layout
        // its descriptor names.
        Transition(s.cb, s.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_SHADER_READ_BIT);
        s.heavyMade = true;
    }
    // Done in each heavy frame before the first offscreen pass, which expects the colour
    // attachment layout.
    Barrier(s.cb, s.offscreen, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // Recorded before the target's pass is opened, since Vulkan forbids a dispatch inside
    // rendering.
    vkCmdBindPipeline(s.cb, VK_PIPELINE_BIND_POINT_COMPUTE, s.computePipeline);
    vkCmdBindDescriptorSets(s.cb, VK_PIPELINE_BIND_POINT_COMPUTE, s.computeLayout, 0, 1, &s.storeSet, 0, nullptr);
    vkCmdDispatch(s.cb, 1, 1, 1);
}

// The viewport shrinks the full-screen triangle to one 32x32 tile and the scissor keeps its pixels
// within it. Both states are dynamic in the tile pipelines, so they must be set before a tile is
// drawn.
void TileView(VkCommandBuffer cb, u32 x, u32 y) {
    const VkViewport viewport{float(x), float(y), float(kTile), float(kTile), 0, 1};
    const VkRect2D scissor{{static_cast<s32>(x), static_cast<s32>(y)}, {kTile, kTile}};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
}

// What Vulkan requires between two rendering passes that load and write the same colour target.
void PassesInOrder(VkCommandBuffer cb) {
    // A global memory barrier names no image, so one covers the target and the offscreen image
    // together. That suffices because neither changes its layout between the passes. Reads are
    // included since the load op reads the attachment.
    VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         0, 1, &b, 0, nullptr, 0, nullptr);
}

// The tiles, inside the target's rendering, as the synthetic game draws them, with the barriers
// its switches of target need.
void HeavyTiles(const Scene& s) {
    // Neither 0 nor 1, so the first tile always binds its pipeline.
    int textured = -1;
    for (u32 i = 0; i < kTiles; ++i) {
        const bool wants = i % 4 == 3;
        // Binds only when the kind changes. In tiles 0 to 3 that is at 0 (flat) and at 3
        // (textured), so 320 tiles make 160 pipeline binds and 80 descriptor-set binds.
        if (static_cast<int>(wants) != textured) {
            vkCmdBindPipeline(s.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, wants ? s.texturedPipeline : s.tilePipeline);
            if (wants) {
                vkCmdBindDescriptorSets(s.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.texturedLayout, 0, 1, &s.textureSet, 0,
                                        nullptr);
            }
            textured = wants;
        }
        if (!wants) {
            // Spreads the colours by tile number, each channel wrapped to 0..255. Tile 10 gets
            // 114, 238 and 205. For larger i the unsigned subtraction wraps, and the mask still
            // gives a byte: at tile 100, 255 - 500 becomes 11.
            const Push push{0.0f, {}, {(i * 37 & 0xFF) / 255.0f, ((i * 11 + 0x80) & 0xFF) / 255.0f,
                                       ((0xFF - i * 5) & 0xFF) / 255.0f, 1.0f}};
            vkCmdPushConstants(s.cb, s.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                               sizeof(push), &push);
        }
        // The first 160 tiles fill four rows at the top, the rest four rows at the bottom, from y
        // = 720 - 128 = 592. Tile 45 lands at (160, 32) and tile 200 at (0, 624).
        const u32 row = i / kColumns % kRows;
        TileView(s.cb, i % kColumns * kTile, (i < kTiles / 2 ? 0 : kHeight - kRows * kTile) + row * kTile);
        vkCmdDraw(s.cb, 3, 1, 0, 0);
        // True for tiles 31, 63 up to 319, ten times in a frame. Each is also a textured tile (31
        // % 4 is 3), and bindings outlast the end of a pass, so the offscreen draw below uses the
        // textured pipeline without binding it again.
        if (i % 32 == 31) {
            vkCmdEndRendering(s.cb);
            // Both targets are loaded by their next pass: each pass's colour writes must be done and
            // visible before the next pass over the same target. One barrier orders the target's
            // pass just ended before its next one and the offscreen target's previous pass before
            // this one.
            PassesInOrder(s.cb);
            BeginRenderingSized(s.cb, s.offscreenView, kOffscreen, kOffscreen);
            // Lays the ten extra tiles out eight to a row: tile 31 goes to (0, 0), tile 255 to
            // (224, 0) and tile 287 starts the second row at (0, 32).
            TileView(s.cb, (i / 32) % 8 * kTile, i / 256 * kTile);
            vkCmdDraw(s.cb, 3, 1, 0, 0);
            vkCmdEndRendering(s.cb);
            // The target's pass is opened again even after the last tile, because RecordSameWork
            // ends it once HeavyTiles returns. Loading keeps the tiles drawn so far.
            BeginRenderingSized(s.cb, s.targetView, kWidth, kHeight);
        }
    }
}

// The clear draw and the triangle into the offscreen target (with the heavy scene after them),
// then the target blitted into the swapchain image.
void RecordSameWork(Scene& s, u32 index, float turn, bool heavy) {
    if (heavy) {
        HeavyBefore(s);
    }
    Barrier(s.cb, s.target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // Nothing needs to be loaded or cleared, as the first draw covers every pixel of the target.
    BeginRendering(s.cb, s.targetView, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    // kFullScreen does not read the turn, so the 0 has no effect; only the colour counts.
    DrawWith(s, s.clearPipeline, 0.0f, kClearColour);
    DrawWith(s, s.targetPipeline, turn, kTriangleColour);
    if (heavy) {
        HeavyTiles(s);
    }
    vkCmdEndRendering(s.cb);
    // The target's colour writes must be finished and visible before the blit reads them.
    Transition(s.cb, s.target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
               VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    // The source stage is TRANSFER so that it links up with the TRANSFER part of the semaphore
    // wait in Frame; otherwise the layout could change before the image is acquired.
    Transition(s.cb, s.images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The first corner stays at zero. The depth of 1 is needed for a 2D image, since a blit region
    // runs from z = 0 to z = 1.
    blit.srcOffsets[1] = {static_cast<s32>(kWidth), static_cast<s32>(kHeight), 1};
    blit.dstSubresource = blit.srcSubresource;
    blit.dstOffsets[1] = blit.srcOffsets[1];
    // Both rectangles have the same size, so nothing is scaled; unlike a plain image copy, a blit
    // also converts between the target's format and the swapchain's.
    vkCmdBlitImage(s.cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.images[index],
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    // No later command in the frame uses the image, so no destination access is named; the present
    // is held back by the drawn semaphore.
    Transition(s.cb, s.images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0);
}

// Heavy is Same with the extra scene in it: both go through RecordSameWork, and only Plain draws
// directly into the swapchain image.
enum class Work { Plain, Same, Heavy };

// Runs one whole frame: wait for the previous one, acquire, record, submit, present. It returns
// once the present is queued, so the GPU may still be working, and callers wait for the device to
// be idle before they finish.
void Frame(Scene& s, u32 frame, Work work) {
    const VkDevice device = s.context.device;
    // The command buffer may not be reset while the GPU still runs it. The fence is reset only
    // after this wait, and the submit below signals it again.
    Check(vkWaitForFences(device, 1, &s.done, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    vkResetFences(device, 1, &s.done);
    u32 index = 0;
    Check(vkAcquireNextImageKHR(device, s.swapchain, UINT64_MAX, s.acquired, VK_NULL_HANDLE, &index),
          "vkAcquireNextImageKHR");
    vkResetCommandBuffer(s.cb, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(s.cb, &begin);
    // Depends only on the frame number, so a run draws the same sequence of pictures at any speed.
    const float turn = static_cast<float>(frame) * kTurnStep;
    if (work == Work::Plain) {
        RecordPlain(s, index, turn);
    } else {
        RecordSameWork(s, index, turn, work == Work::Heavy);
    }
    vkEndCommandBuffer(s.cb);
    // The stages that first touch the swapchain image: colour output in the plain frame, transfer
    // in the others. Earlier stages may start before the image is acquired.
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

// Builds the scene at the first call and returns the same one afterwards, so start-up is paid by
// the first benchmark that runs. A null result means there is no X display to draw on.
Scene* GetScene() {
    static Scene scene;
    static const bool made = [] {
        // The x11 driver is asked for by name, so a missing DISPLAY or a failed SDL start gives
        // false, and the benchmarks report an error instead of drawing.
        if (std::getenv("DISPLAY") == nullptr || SDL_VideoInit("x11") != 0) {
            return false;
        }
        Make(scene);
        return true;
    }();
    return made && scene.ready ? &scene : nullptr;
}

// User and system time of all threads together. For example, 1.6 s of user and 0.7 s of system
// time add up as 1 + 1.3 = 2.3. Driver threads are included, which the calling thread's own clock
// would miss.
double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The shared body of the three frame-rate benchmarks; only the work recorded differs.
void NativeFrames(benchmark::State& state, Work work) {
    Scene* s = GetScene();
    if (!s) {
        state.SkipWithError("needs an X display with Vulkan (run under Xvfb)");
        return;
    }
    u32 frame = 0;
    // Taken after GetScene, so that building the scene does not count as frame time.
    const double cpu = ProcessCpuSeconds();
    for (auto _ : state) {
        Frame(*s, frame++, work);
    }
    // Lets the last frame finish before the CPU time is read again below, so work still running on
    // driver threads is included.
    vkDeviceWaitIdle(s->context.device);
    // kIsRate divides the count by the elapsed time, which is real time under UseRealTime: 600
    // frames in 10 s show as 60.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Seconds to milliseconds, then per frame: 1.2 s over 600 frames is 2 ms. The lower bound of 1
    // keeps the division defined when no iteration ran.
    state.counters["cpu_ms_per_frame"] =
        (ProcessCpuSeconds() - cpu) * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_NativeTriangleFrame(benchmark::State& state) {
    NativeFrames(state, Work::Plain);
}
// Real time, because a frame is mostly finished outside the calling thread, whose CPU time would
// make it look too cheap.
BENCHMARK(BM_NativeTriangleFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NativeSameWorkFrame(benchmark::State& state) {
    NativeFrames(state, Work::Same);
}
BENCHMARK(BM_NativeSameWorkFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NativeHeavyFrame(benchmark::State& state) {
    NativeFrames(state, Work::Heavy);
}
BENCHMARK(BM_NativeHeavyFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NativeFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        // Inside the timed loop, unlike in NativeFrames, because building the scene is part of
        // what is measured here.
        Scene* s = GetScene();
        if (!s) {
            state.SkipWithError("needs an X display with Vulkan (run under Xvfb)");
            return;
        }
        Frame(*s, 0, Work::Same);
        // Read right after the present returns and before the wait for the device, so the wait is
        // not in it. Counters are doubles, which hold whole nanoseconds exactly up to 2^53, about
        // 104 days.
        state.counters["first_frame_steady_ns"] = static_cast<double>(Host::SteadyNanos());
        vkDeviceWaitIdle(s->context.device);
    }
}
// Fixed at one iteration, since a second would find the scene already built and time an ordinary
// frame.
BENCHMARK(BM_NativeFirstFrame)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
