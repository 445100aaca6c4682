/*
 * Translates a GCN shader program to SPIR-V, runs it once on the GPU with its images and samplers,
 * and returns what it wrote. RunGcnImageProgram checks the case, analyses and emits the module,
 * then passes it to Run, which builds the Vulkan objects, records one command buffer and waits for
 * it. Compute programs are dispatched, pixel programs draw a triangle into a target, and vertex
 * programs draw points whose exports a geometry stage can capture. Objects owns everything Run
 * makes, so results must be copied from its mapped buffers before it goes out of scope.
 */
#include "support/gcn/gcn_image_runner.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "gpu/gcn/analysis.h"
#include "gpu/glsl_compiler/glsl_compiler.h"
#include "support/gcn/device_memory.h"
#include "support/gcn/draw_pipeline.h"
#include "support/vulkan/renderer_harness.h"

namespace TestSupport {

namespace {

// Size of the one buffer that stands for guest memory. The addresses of a program's buffers are
// offsets into it, so each buffer must end at or below 1 MiB.
constexpr u64 kMirrorBytes = 1u << 20;
constexpr u32 kUniformBytes = 1024 * 16;
// Run pushes twice this many dwords: 2 * 16 * 4 = 128 bytes, the push constant size that Vulkan
// guarantees on every device.
constexpr u32 kUserRegisters = 16;
// Descriptors per binding; the arrayIndex of an image or sampler must therefore be 0 to 3.
constexpr u32 kArraySize = 4;
// Bindings 0 to 17 are sampled images, 18 the samplers and 19 to 27 storage images. The layout,
// the pool sizes and the binding arithmetic in Run all depend on this split.
constexpr u32 kBindings = 28;

// Returns from the enclosing function on failure, so it fits only functions that return
// std::string. The text of the call becomes part of the message. Early returns leak nothing as
// long as new handles go straight into Objects.
#define ZEPH_VK(call)                                                                                                  \
    if (VkResult r_ = (call); r_ != VK_SUCCESS) {                                                                      \
        return VulkanFailure(#call, r_);                                                                                      \
    }

using Buffer = HostBuffer;

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // Used in both directions: it holds the texels to upload, and later the copy of level 0 that
    // is read back.
    Buffer staging;
};

// A run's objects with its images, samplers and pixel target, freed before the rest.
struct Objects : RunObjects {
    std::vector<Image> images;
    std::vector<VkSampler> samplers;
    // Stays null unless a pixel program runs; the destructor may still pass its handles on, since
    // Vulkan ignores null ones.
    Image target;
    VkShaderModule vertex = VK_NULL_HANDLE; // the pixel draw's own vertex stage
    // The vertex draw's export capture: the geometry stage and the buffer it writes.
    VkShaderModule geometry = VK_NULL_HANDLE;
    VkDescriptorSetLayout exportLayout = VK_NULL_HANDLE;
    Buffer exports;

    void Free(Buffer& b) { DestroyHostBuffer(device, b); }
    // Runs before the destructor of RunObjects, which then frees the shared objects with the same
    // device handle. The device is set by Run, so an Objects that never reached it frees nothing.
    ~Objects() {
        if (device == VK_NULL_HANDLE) {
            return;
        }
        vkDestroyShaderModule(device, vertex, nullptr);
        vkDestroyShaderModule(device, geometry, nullptr);
        vkDestroyDescriptorSetLayout(device, exportLayout, nullptr);
        Free(exports);
        vkDestroyImageView(device, target.view, nullptr);
        vkDestroyImage(device, target.image, nullptr);
        vkFreeMemory(device, target.memory, nullptr);
        Free(target.staging);
        for (VkSampler s : samplers) {
            vkDestroySampler(device, s, nullptr);
        }
        for (Image& i : images) {
            vkDestroyImageView(device, i.view, nullptr);
            vkDestroyImage(device, i.image, nullptr);
            vkFreeMemory(device, i.memory, nullptr);
            Free(i.staging);
        }
    }
};

// The pixel draw's vertex stage: the triangle and attributes that GcnPixelTarget describes.
constexpr const char* kPixelVertexShader = R"(#version 450
layout(location = 0) out vec4 uv;
layout(location = 1) out vec4 a1;
layout(location = 2) out vec4 a2;
layout(location = 3) out vec4 a3;
layout(location = 4) out vec4 a4;
layout(location = 5) out vec4 a5;
layout(location = 6) out vec4 a6;
layout(location = 7) out vec4 a7;
void main() {
    vec2 p = vec2(gl_VertexIndex == 1 ? 0.0 : -1.0, gl_VertexIndex == 2 ? 0.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
    uv = vec4((p * 0.5 + 0.5) * 4.0, 0.25, 1.0);
    vec4 tag = vec4(float(gl_VertexIndex) + 1.0, 10.0, 20.0, 30.0);
    a1 = tag;
    a2 = tag + 100.0;
    a3 = tag + 200.0;
    a4 = tag + 300.0;
    a5 = tag + 400.0;
    a6 = tag + 500.0;
    a7 = tag + 600.0;
}
)";

// Compiled once per process; empty with the compiler's message when it failed.
const std::vector<u32>& PixelVertexWords(std::string& error) {
    // Must be declared before `words`, whose initialiser writes into it. Both are static, so a
    // failed compile is not retried and later calls report the same message.
    static std::string message;
    static const std::vector<u32> words = [] {
        Gpu::GlslCompiler compiler;
        return compiler.Compile(kPixelVertexShader, Gpu::GlslCompiler::Vertex, message);
    }();
    error = message;
    return words;
}

// The geometry stage of the export capture: for each point (one per vertex, in order) it writes
// the position and the parameters at `locations` as one record of 16-byte entries.
std::string ExportCaptureText(const std::vector<u32>& locations) {
    // For locations {0, 3} a record has three entries: position, param0, param3. The point with
    // primitive ID 2 has base 6 and fills records 6, 7 and 8. RunGcnImageProgram reads the buffer
    // back with the same stride, so the two must change together.
    std::string text = "#version 450\nlayout(points) in;\nlayout(points, max_vertices = 1) out;\n";
    for (const u32 l : locations) {
        text += fmt::format("layout(location = {0}) in vec4 param{0}[];\n", l);
    }
    text += "layout(set = 2, binding = 0, std430) buffer Exports { uvec4 records[]; };\nvoid main() {\n";
    text += fmt::format("    uint base = uint(gl_PrimitiveIDIn) * {}u;\n", locations.size() + 1);
    text += "    records[base] = floatBitsToUint(gl_in[0].gl_Position);\n";
    for (size_t i = 0; i < locations.size(); ++i) {
        text += fmt::format("    records[base + {}u] = floatBitsToUint(param{}[0]);\n", i + 1, locations[i]);
    }
    return text + "}\n";
}

// Lists the set bits of the export mask in ascending order, so 0b1001 gives {0, 3}. That order
// fixes the order of the parameters in a captured record.
std::vector<u32> ExportLocations(u64 mask) {
    std::vector<u32> locations;
    for (u32 l = 0; l < 64; ++l) {
        if ((mask >> l) & 1) {
            locations.push_back(l);
        }
    }
    return locations;
}

u64 ExportRecordBytes(const GcnImageProgram& p, const std::vector<u32>& locations) {
    // One entry for the position plus one per location, 16 bytes each: 4 vertices with 2 locations
    // need 4 * 3 * 16 = 192 bytes.
    return u64{p.vertices} * (locations.size() + 1) * 16;
}

// Makes the pixel draw's colour image, its view and the buffer it is copied to. The 16 bytes per
// texel of that buffer hold for the formats PixelTargetFormat returns; a narrower or wider format
// would need another size here and in the final read-back.
std::string MakeTarget(Gpu::VulkanContext& c, const GcnPixelTarget& spec, VkFormat format, Image& out) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {spec.width, spec.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ZEPH_VK(vkCreateImage(c.device, &info, nullptr, &out.image));
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(c.device, out.image, &req);
    // A want of 0 asks for no particular memory property, because the CPU reaches the image only
    // through the staging buffer.
    if (std::string e = AllocateDeviceMemory(c, req, 0, false, out.memory); !e.empty()) {
        return e;
    }
    ZEPH_VK(vkBindImageMemory(c.device, out.image, out.memory, 0));
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = out.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ZEPH_VK(vkCreateImageView(c.device, &view, nullptr, &out.view));
    return MakeHostBuffer(c, out.staging, u64{spec.width} * spec.height * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
}

bool IsCube(const GcnImage& i) {
    return i.spec.dim == 5;
}

VkImageViewType ViewType(const GcnImage& i) {
    // Dims 2 and 3 are both viewed as 2D arrays, and values not listed fall back to a plain 2D
    // view. The choice has to suit the binding that Run derives from the same dim.
    switch (i.spec.dim) {
    case 2:
    case 3:
        return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case 4:
        return VK_IMAGE_VIEW_TYPE_3D;
    case 5:
        return VK_IMAGE_VIEW_TYPE_CUBE;
    default:
        return VK_IMAGE_VIEW_TYPE_2D;
    }
}

u64 LevelBytes(const GcnImage& i, u32 level) {
    // Sides halve per level and stop at 1. An 8x4 image with one layer and 16-byte texels takes
    // 512 bytes at level 0, 128 at level 1, 32 at level 2 and 16 at level 3.
    const u64 w = std::max(i.width >> level, 1u), h = std::max(i.height >> level, 1u);
    return w * h * i.layers * TexelBytes(i.format);
}

// Creates an image with its view and a staging buffer already filled with the case's texels. The
// upload itself is recorded later by Run, which expects the levels tightly packed from level 0
// down, each with all its layers.
std::string MakeImage(Gpu::VulkanContext& c, const GcnImage& spec, Image& out) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Vulkan allows a cube view only on an image created with this flag, and a cube view spans six
    // layers, so the case must give that many.
    info.flags = IsCube(spec) ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    info.imageType = spec.spec.dim == 4 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    info.format = spec.format;
    // The depth is 1 for 3D images too, so they have a single slice, and the copy extents in Run
    // use the same depth.
    info.extent = {spec.width, spec.height, 1};
    info.mipLevels = spec.levels;
    info.arrayLayers = spec.layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                 (spec.storage ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ZEPH_VK(vkCreateImage(c.device, &info, nullptr, &out.image));
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(c.device, out.image, &req);
    if (std::string e = AllocateDeviceMemory(c, req, 0, false, out.memory); !e.empty()) {
        return e;
    }
    ZEPH_VK(vkBindImageMemory(c.device, out.image, out.memory, 0));
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = out.image;
    view.viewType = ViewType(spec);
    view.format = spec.format;
    // A storage view exposes level 0 only, while a sampled view covers the whole mip chain.
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, spec.storage ? 1 : spec.levels, 0, spec.layers};
    ZEPH_VK(vkCreateImageView(c.device, &view, nullptr, &out.view));
    u64 total = 0;
    for (u32 level = 0; level < spec.levels; ++level) {
        total += LevelBytes(spec, level);
    }
    // A Vulkan buffer may not have size 0, hence the lower bound of 16 bytes.
    if (std::string e = MakeHostBuffer(c, out.staging, std::max<u64>(total, 16),
                                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
        !e.empty()) {
        return e;
    }
    // Too few texels leave the rest at zero, since MakeHostBuffer cleared the buffer; surplus ones
    // are dropped.
    std::memcpy(out.staging.mapped, spec.texels.data(), std::min<u64>(spec.texels.size(), total));
    return {};
}

// Records a layout change for every level and layer of a colour image. The source stage and access
// name the work that must finish first, the destination ones the work that has to wait and see its
// results.
void Transition(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags srcAccess,
                VkAccessFlags dstAccess, VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Needs o.module and o.layout to exist already, and p.target to be set; RunGcnImageProgram returns
// early for pixel programs without a target.
std::string MakePixelPipeline(Gpu::VulkanContext& c, const GcnImageProgram& p, Objects& o) {
    std::string error;
    const std::vector<u32>& vertexWords = PixelVertexWords(error);
    if (vertexWords.empty()) {
        return "device: pixel draw's vertex shader: " + error;
    }
    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    moduleInfo.codeSize = vertexWords.size() * 4;
    moduleInfo.pCode = vertexWords.data();
    ZEPH_VK(vkCreateShaderModule(c.device, &moduleInfo, nullptr, &o.vertex));
    const GcnPixelTarget& target = *p.target;
    TestSupport::DrawPipelineDesc desc;
    desc.vertex = o.vertex;
    desc.pixel = o.module;
    desc.layout = o.layout;
    desc.viewport = TestSupport::UnclippedViewport(target.width, target.height);
    desc.scissor = {{0, 0}, {target.width, target.height}};
    // Only the class of the first target counts. MakeTarget is given the same format, as dynamic
    // rendering needs the pipeline and the attachment to agree.
    desc.colorFormat = PixelTargetFormat(p.targetClass[0]);
    ZEPH_VK(TestSupport::CreateDrawPipeline(c.device, desc, &o.pipeline));
    return {};
}

// Picks the pipeline by stage. Compute and pixel return early, and what follows handles vertex
// programs. `locations` matters only with export capture, where it shapes the generated geometry
// stage.
std::string MakePipeline(Gpu::VulkanContext& c, const GcnImageProgram& p, const std::vector<u32>& locations,
                         Objects& o) {
    if (p.stage == Gcn::Stage::Compute) {
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = o.module;
        info.stage.pName = "main";
        info.layout = o.layout;
        ZEPH_VK(vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &info, nullptr, &o.pipeline));
        return {};
    }
    if (p.stage == Gcn::Stage::Pixel) {
        return MakePixelPipeline(c, p, o);
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = o.module;
    stages[0].pName = "main";
    if (p.captureExports) {
        std::string error;
        // Compiled for each run, unlike the pixel draw's vertex stage, because its text depends on
        // which locations the program exports.
        const std::vector<u32> words =
            Gpu::GlslCompiler().Compile(ExportCaptureText(locations), Gpu::GlslCompiler::Geometry, error);
        if (words.empty()) {
            return "device: export capture stage: " + error;
        }
        VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        moduleInfo.codeSize = words.size() * 4;
        moduleInfo.pCode = words.data();
        ZEPH_VK(vkCreateShaderModule(c.device, &moduleInfo, nullptr, &o.geometry));
        stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stages[1].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
        stages[1].module = o.geometry;
        stages[1].pName = "main";
    }
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // One point per vertex makes the primitive ID equal to the vertex's position in the draw,
    // which the capture stage uses to find its record.
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // No fragments are wanted, only the effects of the vertex and geometry stages. With discard
    // on, Vulkan also lets the viewport, multisample, depth and colour blend states be left out.
    raster.rasterizerDiscardEnable = VK_TRUE;
    raster.lineWidth = 1.0f;
    // Left without attachments to match the rendering that Run begins for vertex programs.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = p.captureExports ? 2 : 1;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pRasterizationState = &raster;
    info.layout = o.layout;
    ZEPH_VK(vkCreateGraphicsPipelines(c.device, VK_NULL_HANDLE, 1, &info, nullptr, &o.pipeline));
    return {};
}

// Performs one complete run. Inputs go into mapped buffers first, then come images and samplers,
// layouts, pipeline, descriptors and commands, and finally submission and the wait. An empty
// result means the GPU has finished and the mapped buffers in `o` can be read.
std::string Run(Gpu::VulkanContext& c, const GcnImageProgram& p, const std::vector<u32>& uniform,
                const Gcn::Words& words, const std::vector<u32>& locations, Objects& o) {
    // Set before anything is created, because both destructors skip their work while the device is
    // null.
    o.device = c.device;
    const GcnProgram& program = p.program;
    // The three buffers are all attempted before the first error is looked at. Each stores its
    // handles in `o`, so the ones that succeeded are still freed.
    for (std::string e : {MakeHostBuffer(c, o.mirror, kMirrorBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true),
                          MakeHostBuffer(c, o.uniform, kUniformBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false),
                          MakeHostBuffer(c, o.offset, 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false)}) {
        if (!e.empty()) {
            return e;
        }
    }
    if (p.captureExports) {
        const u64 bytes = ExportRecordBytes(p, locations);
        if (std::string e = MakeHostBuffer(c, o.exports, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
            !e.empty()) {
            return e;
        }
        std::memset(o.exports.mapped, 0, bytes);
    }
    auto* mirror = static_cast<u8*>(o.mirror.mapped);
    // The copy has no bounds check of its own; RunGcnImageProgram has already rejected buffers
    // that do not fit in the mirror.
    for (const GcnBuffer& b : program.buffers) {
        std::memcpy(mirror + b.address, b.bytes.data(), b.bytes.size());
    }
    VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    addressInfo.buffer = o.mirror.buffer;
    const u64 deviceAddress = vkGetBufferDeviceAddress(c.device, &addressInfo);
    // The offset block carries the mirror's GPU address in its first 8 bytes, the same range that
    // the descriptor for binding 2 covers.
    std::memcpy(o.offset.mapped, &deviceAddress, 8);
    std::vector<u32> block = uniform;
    // The record's address follows the constants and array indices as two dwords, low half first.
    // A mirror at 0x100001000 with a record at 0x40 adds 0x00001040 and then 0x00000001.
    if (p.captureRecord) {
        const u64 record = deviceAddress + *p.captureRecord;
        block.push_back(static_cast<u32>(record));
        block.push_back(static_cast<u32>(record >> 32));
    }
    // Dwords past the 16 KiB block are cut off rather than written beyond the mapping.
    std::memcpy(o.uniform.mapped, block.data(), std::min<size_t>(block.size() * 4, kUniformBytes));

    if (p.stage == Gcn::Stage::Pixel) {
        if (std::string e = MakeTarget(c, *p.target, PixelTargetFormat(p.targetClass[0]), o.target); !e.empty()) {
            return e;
        }
    }
    // Sized before the loop so that an image is already owned by `o` while MakeImage fills it, and
    // is freed if a later step of its creation fails.
    o.images.resize(p.images.size());
    for (size_t i = 0; i < p.images.size(); ++i) {
        if (std::string e = MakeImage(c, p.images[i], o.images[i]); !e.empty()) {
            return e;
        }
    }
    for (const GcnSampler& s : p.samplers) {
        VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        info.magFilter = info.minFilter = s.filter;
        info.mipmapMode = s.mipmap;
        info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // Leaves the upper end of the level of detail unclamped, so sampling can reach every mip
        // level of the view.
        info.maxLod = VK_LOD_CLAMP_NONE;
        VkSampler sampler = VK_NULL_HANDLE;
        ZEPH_VK(vkCreateSampler(c.device, &info, nullptr, &sampler));
        o.samplers.push_back(sampler);
    }

    const VkShaderStageFlags stages = VK_SHADER_STAGE_ALL;
    VkDescriptorSetLayoutBinding bindless[kBindings];
    VkDescriptorBindingFlags flags[kBindings];
    for (u32 b = 0; b < kBindings; ++b) {
        const VkDescriptorType type = b < 18    ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                      : b == 18 ? VK_DESCRIPTOR_TYPE_SAMPLER
                                                : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        bindless[b] = {b, type, kArraySize, stages, nullptr};
        // Lets array elements stay unwritten as long as the shader does not use them. A case
        // normally fills just a few of the four elements of a few bindings.
        flags[b] = VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo flagInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    flagInfo.bindingCount = kBindings;
    flagInfo.pBindingFlags = flags;
    VkDescriptorSetLayoutCreateInfo setZero{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setZero.pNext = &flagInfo;
    setZero.bindingCount = kBindings;
    setZero.pBindings = bindless;
    ZEPH_VK(vkCreateDescriptorSetLayout(c.device, &setZero, nullptr, &o.setLayouts[0]));
    const VkDescriptorSetLayoutBinding uniforms[2] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr},
        {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo setOne{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setOne.bindingCount = 2;
    setOne.pBindings = uniforms;
    ZEPH_VK(vkCreateDescriptorSetLayout(c.device, &setOne, nullptr, &o.setLayouts[1]));
    // Set 2 is the capture stage's buffer. Its layout is created for every run but joins the
    // pipeline layout only when exports are captured.
    const VkDescriptorSetLayoutBinding exportBinding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                     VK_SHADER_STAGE_GEOMETRY_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo setTwo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setTwo.bindingCount = 1;
    setTwo.pBindings = &exportBinding;
    ZEPH_VK(vkCreateDescriptorSetLayout(c.device, &setTwo, nullptr, &o.exportLayout));
    const VkDescriptorSetLayout setLayouts[3] = {o.setLayouts[0], o.setLayouts[1], o.exportLayout};
    const VkPushConstantRange push{stages, 0, 2 * kUserRegisters * 4};
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = p.captureExports ? 3 : 2;
    layoutInfo.pSetLayouts = setLayouts;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &push;
    ZEPH_VK(vkCreatePipelineLayout(c.device, &layoutInfo, nullptr, &o.layout));
    // The program's module and the pipeline layout have to be in `o` before MakePipeline is
    // called.
    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    moduleInfo.codeSize = words.size() * 4;
    moduleInfo.pCode = words.data();
    ZEPH_VK(vkCreateShaderModule(c.device, &moduleInfo, nullptr, &o.module));
    if (std::string e = MakePipeline(c, p, locations, o); !e.empty()) {
        return e;
    }

    // The counts mirror the set layouts: 18 * 4 = 72 sampled images, 4 samplers, 9 * 4 = 36
    // storage images, two uniform buffers and one storage buffer. Adding a binding means raising
    // these too.
    const VkDescriptorPoolSize poolSizes[5] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 18 * kArraySize},
                                               {VK_DESCRIPTOR_TYPE_SAMPLER, kArraySize},
                                               {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 9 * kArraySize},
                                               {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                               {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 3;
    poolInfo.poolSizeCount = 5;
    poolInfo.pPoolSizes = poolSizes;
    ZEPH_VK(vkCreateDescriptorPool(c.device, &poolInfo, nullptr, &o.pool));
    VkDescriptorSet sets[3] = {};
    const u32 setCount = p.captureExports ? 3 : 2;
    VkDescriptorSetAllocateInfo setAlloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    setAlloc.descriptorPool = o.pool;
    setAlloc.descriptorSetCount = setCount;
    setAlloc.pSetLayouts = setLayouts;
    ZEPH_VK(vkAllocateDescriptorSets(c.device, &setAlloc, sets));

    // Sized once up front because the descriptor writes keep pointers to its elements until
    // vkUpdateDescriptorSets; growing it in between would leave them dangling.
    std::vector<VkDescriptorImageInfo> imageInfos(p.images.size() + p.samplers.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (size_t i = 0; i < p.images.size(); ++i) {
        const GcnImage& image = p.images[i];
        // Folds the eight dim values into six kinds, each with three bindings, one per number
        // class. Dim 3 with class 2 is kind 1, so the sampled binding is 3 * 1 + 2 = 5 and the
        // storage binding 19 + 3 + 2 = 24. Storage bindings end at 27, which covers kinds 0 to 2
        // only, so a storage image needs a dim of at most 4.
        static constexpr u32 kKind[8] = {0, 0, 1, 1, 2, 3, 4, 5};
        const u32 kind = kKind[image.spec.dim & 7];
        // A forced unsigned view overrides the image's own number class and selects class 1.
        const u32 cls = image.spec.forceUint != 0 ? 1 : image.spec.numClass;
        // The general layout serves sampled and storage access alike, and it is the layout the
        // images are moved to before the program runs.
        imageInfos[i] = {VK_NULL_HANDLE, o.images[i].view, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = sets[0];
        w.dstBinding = image.storage ? 19 + 3 * kind + cls : 3 * kind + cls;
        w.dstArrayElement = image.arrayIndex;
        w.descriptorCount = 1;
        w.descriptorType = image.storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        w.pImageInfo = &imageInfos[i];
        writes.push_back(w);
    }
    for (size_t i = 0; i < p.samplers.size(); ++i) {
        // Samplers take the elements after the images, so the two groups share one array without
        // overlap.
        VkDescriptorImageInfo& info = imageInfos[p.images.size() + i];
        info = {o.samplers[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = sets[0];
        w.dstBinding = 18;
        w.dstArrayElement = p.samplers[i].arrayIndex;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        w.pImageInfo = &info;
        writes.push_back(w);
    }
    const VkDescriptorBufferInfo uniformInfo{o.uniform.buffer, 0, kUniformBytes};
    const VkDescriptorBufferInfo offsetInfo{o.offset.buffer, 0, 8};
    const VkDescriptorBufferInfo exportInfo{o.exports.buffer, 0, VK_WHOLE_SIZE};
    if (p.captureExports) {
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = sets[2];
        w.dstBinding = 0;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &exportInfo;
        writes.push_back(w);
    }
    // Binding numbers follow the layout of set 1, which has no binding 1.
    for (const auto& [binding, info] : {std::pair{0u, &uniformInfo}, std::pair{2u, &offsetInfo}}) {
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = sets[1];
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w.pBufferInfo = info;
        writes.push_back(w);
    }
    vkUpdateDescriptorSets(c.device, static_cast<u32>(writes.size()), writes.data(), 0, nullptr);

    VkCommandPoolCreateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    commandInfo.queueFamilyIndex = c.queueFamily;
    ZEPH_VK(vkCreateCommandPool(c.device, &commandInfo, nullptr, &o.commands));
    VkCommandBufferAllocateInfo cmdAlloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmdAlloc.commandPool = o.commands;
    cmdAlloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmdAlloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ZEPH_VK(vkAllocateCommandBuffers(c.device, &cmdAlloc, &cmd));
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);

    // The stage that runs the translated program. The image barriers before and after the work use
    // it, so the upload finishes before the program starts and the read-back waits for the
    // program.
    const VkPipelineStageFlags shaderStage = p.stage == Gcn::Stage::Compute ? VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT
                                             : p.stage == Gcn::Stage::Pixel ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT
                                                                            : VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
    for (size_t i = 0; i < p.images.size(); ++i) {
        const GcnImage& spec = p.images[i];
        // Starting from the undefined layout discards old contents, which is fine because the copy
        // below fills every level.
        Transition(cmd, o.images[i].image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        std::vector<VkBufferImageCopy> regions;
        // Walks the packed levels in the order MakeImage sized them. For an 8x8 image with 16-byte
        // texels and one layer, they start at 0, 1024, 1280 and 1344.
        u64 at = 0;
        for (u32 level = 0; level < spec.levels; ++level) {
            VkBufferImageCopy region{};
            region.bufferOffset = at;
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, spec.layers};
            region.imageExtent = {std::max(spec.width >> level, 1u), std::max(spec.height >> level, 1u), 1};
            regions.push_back(region);
            at += LevelBytes(spec, level);
        }
        vkCmdCopyBufferToImage(cmd, o.images[i].staging.buffer, o.images[i].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               static_cast<u32>(regions.size()), regions.data());
        Transition(cmd, o.images[i].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, shaderStage);
    }

    // The program's registers fill the first half and the second half stays zero. Registers beyond
    // the sixteenth are not passed on.
    u32 user[2 * kUserRegisters] = {};
    std::copy_n(program.userSgprs.begin(), std::min<size_t>(program.userSgprs.size(), kUserRegisters), user);
    if (p.stage == Gcn::Stage::Compute) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, o.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, o.layout, 0, 2, sets, 0, nullptr);
        vkCmdPushConstants(cmd, o.layout, stages, 0, sizeof(user), user);
        // A group count of 0 would dispatch nothing, so each axis is raised to at least 1.
        vkCmdDispatch(cmd, std::max(program.groups[0], 1u), std::max(program.groups[1], 1u),
                      std::max(program.groups[2], 1u));
    } else if (p.stage == Gcn::Stage::Pixel) {
        const GcnPixelTarget& target = *p.target;
        Transition(cmd, o.target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
        VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        attachment.imageView = o.target.view;
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // A recognisable pattern for texels the program leaves unwritten. Setting the raw 32-bit
        // values gives the same bits for the integer and the float target formats.
        for (u32& v : attachment.clearValue.color.uint32) {
            v = 0xDEADBEEF;
        }
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea = {{0, 0}, {target.width, target.height}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
        vkCmdBeginRendering(cmd, &rendering);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, 0, 2, sets, 0, nullptr);
        vkCmdPushConstants(cmd, o.layout, stages, 0, sizeof(user), user);
        // Three vertices make the one triangle of kPixelVertexShader, which computes its corners
        // from gl_VertexIndex.
        vkCmdDraw(cmd, 3, 1, 0, 0);
        vkCmdEndRendering(cmd);
        // Makes the draw's colour writes finish and become visible before the copy into the
        // staging buffer reads them.
        Transition(cmd, o.target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {target.width, target.height, 1};
        vkCmdCopyImageToBuffer(cmd, o.target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, o.target.staging.buffer, 1,
                               &region);
    } else {
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        // There are no attachments and rasterization is discarded, so this area does not limit
        // which vertices run.
        rendering.renderArea = {{0, 0}, {16, 16}};
        rendering.layerCount = 1;
        vkCmdBeginRendering(cmd, &rendering);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.pipeline);
        // Binds the capture buffer's set as well when exports are captured; otherwise the count
        // stays at 2 to match the pipeline layout.
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, 0, setCount, sets, 0, nullptr);
        vkCmdPushConstants(cmd, o.layout, stages, 0, sizeof(user), user);
        vkCmdDraw(cmd, p.vertices, 1, 0, 0);
        vkCmdEndRendering(cmd);
    }
    // Copies level 0 of each image back over the start of its staging buffer, whether or not the
    // program could write to it. Bytes of lower mip levels in that buffer remain as uploaded.
    for (size_t i = 0; i < p.images.size(); ++i) {
        const GcnImage& spec = p.images[i];
        Transition(cmd, o.images[i].image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, shaderStage, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, spec.layers};
        region.imageExtent = {spec.width, spec.height, 1};
        vkCmdCopyImageToBuffer(cmd, o.images[i].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, o.images[i].staging.buffer,
                               1, &region);
    }
    // Waiting on the fence does not by itself make GPU writes visible to the CPU. This barrier
    // does so for shader writes to the mirror and export buffer and for the copies into the
    // staging buffers.
    VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    toHost.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0,
                         nullptr, 0, nullptr);
    ZEPH_VK(vkEndCommandBuffer(cmd));
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ZEPH_VK(vkCreateFence(c.device, &fenceInfo, nullptr, &o.fence));
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
        // Vulkan queues need external synchronisation and this context is shared. The lock is
        // released before the wait, so a long program does not block other submitters.
        std::lock_guard lock(c.queueMutex);
        ZEPH_VK(vkQueueSubmit(c.queue, 1, &submit, o.fence));
    }
    // A generous deadline: a translated program that never ends must not hang the suite.
    ZEPH_VK(vkWaitForFences(c.device, 1, &o.fence, VK_TRUE, 120'000'000'000ull));
    return {};
}

} // namespace

// Every result is four 32-bit components wide. The buffer sizes for the pixel target count on
// that, so a new class has to keep to 16 bytes per texel.
VkFormat PixelTargetFormat(u8 targetClass) {
    switch (targetClass) {
    case 1:
        return VK_FORMAT_R32G32B32A32_UINT;
    case 2:
        return VK_FORMAT_R32G32B32A32_SINT;
    default:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
}

u32 TexelBytes(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return 16;
    default:
        return 4; // R8G8B8A8 and the 32-bit one-component formats
    }
}

// Works in stages and returns at the first one that fails, with run.error set. The `translated`
// and `dispatched` flags tell how far it got. Checks that need no GPU come first, so a bad case is
// reported even where no Vulkan device exists.
GcnImageRun RunGcnImageProgram(const GcnImageProgram& p) {
    GcnImageRun out;
    GcnRun& run = out.run;
    const GcnProgram& program = p.program;
    for (const GcnBuffer& b : program.buffers) {
        // Comparing with the space left avoids overflow in address + size. A 32-byte buffer at
        // 0xFFFF0 has 0x100000 - 0xFFFF0 = 16 bytes left and is rejected.
        if (b.address > kMirrorBytes || b.bytes.size() > kMirrorBytes - b.address) {
            run.error = fmt::format("device: buffer at {:#x} lies past the mirror", b.address);
            return out;
        }
    }
    if (p.captureExports && p.stage != Gcn::Stage::Vertex) {
        run.error = "device: only a vertex program's exports are captured";
        return out;
    }
    Gcn::Input input;
    input.stage = static_cast<u8>(p.stage);
    input.code = program.code;
    input.fetchCode = p.fetch;
    input.pgmRsrc1 = program.pgmRsrc1;
    input.pgmRsrc2 = program.pgmRsrc2;
    // Bits 1 to 5 hold the number of user registers. If the case left them at 0, the count is
    // taken from the registers it supplies: four registers put 4 << 1 = 8 into the word.
    if (((input.pgmRsrc2 >> 1) & 31) == 0) {
        input.pgmRsrc2 |= static_cast<u32>(program.userSgprs.size()) << 1;
    }
    std::copy_n(program.numThreads, 3, input.numThreads);
    input.probe = p.probe ? 1 : 0;
    input.probePc = p.probePc;
    input.boomCheck = p.boomCheck ? 1 : 0;
    input.psInputEna = p.psInputEna;
    input.psInputAddr = p.psInputAddr;
    std::copy(p.psInputCntl.begin(), p.psInputCntl.end(), input.psInputCntl);
    input.colFormat = p.colFormat;
    std::copy(p.targetClass.begin(), p.targetClass.end(), input.targetClass);
    // A missing target passes here, since a pixel program may be translated without being drawn.
    if (p.target && (p.target->width == 0 || p.target->height == 0 || p.target->width > 4096 ||
                     p.target->height > 4096)) {
        run.error = fmt::format("device: a {}x{} target; each side is 1 to 4096", p.target->width, p.target->height);
        return out;
    }
    const Gcn::Analysis analysis = Gcn::Analyze(input);
    if (!analysis.error.empty()) {
        run.error = analysis.error;
        return out;
    }
    std::vector<u32> uniform = program.uniform;
    // Constants given by the case win; otherwise they are gathered from the program's buffers as
    // the analysis describes.
    if (uniform.empty()) {
        uniform = CopyConstantWindows(program, analysis);
    }
    // The count must match exactly, because the array indices are appended right behind the
    // constants and any difference would shift all of them.
    if (analysis.constantDwords != uniform.size()) {
        run.error = fmt::format("device: the program has {} leading uniform dwords, the case gives {}",
                                analysis.constantDwords, program.uniform.size());
        return out;
    }
    // One slot entry and one array index per record, found by the record's user register.
    std::vector<Gcn::SlotSpec> slots;
    // Tells whether a record's descriptor path is the one a case entry describes. Without a table
    // offset the descriptor sits directly in the user registers (depth 0); with one, it is reached
    // through a single pointer at exactly that offset.
    const auto at = [](const Gpu::DescriptorPath& path, u32 sgpr, const std::optional<u32>& tableOffset) {
        return path.root == sgpr && (tableOffset ? path.depth == 1 && path.offsets[0] == *tableOffset
                                                 : path.depth == 0);
    };
    // The order of the analysis records decides the order of slots and array indices, not the
    // order in the case. If several entries match a record, the first is taken, and entries that
    // match none are ignored here.
    for (const Gcn::ResourceRecord& record : analysis.resources) {
        const bool sampler = record.kind == static_cast<u8>(Gcn::ResourceKind::Sampler);
        bool found = false;
        if (sampler) {
            for (const GcnSampler& s : p.samplers) {
                if (!found && at(record.path, s.sgpr, s.tableOffset)) {
                    slots.push_back(s.spec);
                    uniform.push_back(s.arrayIndex);
                    found = true;
                }
            }
        } else {
            for (const GcnImage& i : p.images) {
                if (!found && at(record.path, i.sgpr, i.tableOffset)) {
                    slots.push_back(i.spec);
                    uniform.push_back(i.arrayIndex);
                    found = true;
                }
            }
        }
        if (!found) {
            // Words the descriptor's location by path depth, so that the message shows which
            // register or table offset the case has to supply.
            const std::string where =
                record.path.depth == 0 ? fmt::format("user register {}", record.path.root)
                : record.path.depth == 1
                    ? fmt::format("offset {} of the table at user register {}", record.path.offsets[0], record.path.root)
                    : fmt::format("a table {} pointers deep from user register {}", record.path.depth, record.path.root);
            run.error = fmt::format("device: no {} for the record at {}", sampler ? "sampler" : "image", where);
            return out;
        }
    }
    // The program's own slots go last, after those of the analysed resources.
    slots.insert(slots.end(), program.slots.begin(), program.slots.end());
    u64 exportMask = 0;
    if (!Gcn::EmitSpirv(analysis, input, slots, run.spirv, exportMask, run.error, false)) {
        return out;
    }
    // Set before validation, so a module that was emitted but is invalid still counts as
    // translated.
    run.translated = true;
    if (std::string invalid = ValidateSpirv(run.spirv); !invalid.empty()) {
        run.error = "invalid module: " + invalid;
        return out;
    }
    if (p.stage == Gcn::Stage::Pixel && !p.target) {
        run.error = "device: pixel programs are only translated and validated";
        return out;
    }
    std::string why;
    Gpu::VulkanContext* context = SharedVulkan(&why);
    if (context == nullptr) {
        run.error = "device: " + why;
        return out;
    }
    // Lives until this function returns, which keeps the mapped memory read below valid; every
    // result is copied out before that.
    Objects objects;
    const std::vector<u32> locations = p.captureExports ? ExportLocations(exportMask) : std::vector<u32>{};
    run.error = Run(*context, p, uniform, run.spirv, locations, objects);
    if (!run.error.empty()) {
        return out;
    }
    run.dispatched = true;
    if (p.captureExports) {
        out.exports.locations = locations;
        // One array of four dwords matches one uvec4 entry of the capture shader. With two
        // locations, vertex 2 starts at entry 2 * 3 = 6: the position comes first, then the two
        // parameters.
        const auto* records = static_cast<const std::array<u32, 4>*>(objects.exports.mapped);
        for (u32 v = 0; v < p.vertices; ++v) {
            const std::array<u32, 4>* record = records + v * (locations.size() + 1);
            out.exports.vertices.push_back({record[0], {record + 1, record + 1 + locations.size()}});
        }
    }
    const auto* mirror = static_cast<const u8*>(objects.mirror.mapped);
    // Returns the same address ranges the case supplied, changed or not. Writes the program made
    // elsewhere in the mirror are not reported.
    for (const GcnBuffer& b : program.buffers) {
        run.buffers.push_back({b.address, std::vector<u8>(mirror + b.address, mirror + b.address + b.bytes.size())});
    }
    for (size_t i = 0; i < p.images.size(); ++i) {
        const auto* bytes = static_cast<const u8*>(objects.images[i].staging.mapped);
        // Only level 0 was copied back, so only its bytes are returned.
        out.images.emplace_back(bytes, bytes + LevelBytes(p.images[i], 0));
    }
    if (p.stage == Gcn::Stage::Pixel) {
        const auto* bytes = static_cast<const u8*>(objects.target.staging.mapped);
        out.target.assign(bytes, bytes + u64{p.target->width} * p.target->height * 16);
    }
    return out;
}

} // namespace TestSupport
