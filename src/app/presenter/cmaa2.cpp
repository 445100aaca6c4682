// Conservative morphological anti-aliasing in five compute dispatches: edges (with a copy of the
// image into the output), the dispatch size of the candidate pass, the candidates (each pixel on
// a broken edge gets its blend recorded in a per-2x2 list), the dispatch size of the apply pass,
// and the deferred apply of the recorded blends. Long straight edges are left as they are.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "app/presenter/filters.h"
#include "app/presenter/presenter.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"

namespace Zeph::Presenter {

namespace {

using Gpu::CheckVk;

// Bindings shared by the four programs; control words: 0 candidates counted, 1 locations counted,
// 2 items counted, 3 candidates to process, 4 locations to apply.
constexpr const char* kCommon = R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0) uniform texture2D src;
layout(set = 0, binding = 1, r8) uniform image2D edges;
layout(set = 0, binding = 2, std430) buffer Candidates { uint candidates[]; };
layout(set = 0, binding = 3, std430) buffer Locations { uint locations[]; };
layout(set = 0, binding = 4, std430) buffer Items { uvec2 items[]; };
layout(set = 0, binding = 5, r32ui) uniform uimage2D heads;
layout(set = 0, binding = 6, std430) buffer Control { uint control[16]; };
layout(set = 0, binding = 7, std430) buffer Dispatch { uint dispatchArgs[4]; };
layout(set = 0, binding = 8, rgba8) uniform image2D outImage;

const float kEdgeThreshold = 0.07;
const float kLocalContrastAmount = 0.1;

vec3 encodeSrgb(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(12.92 * c, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}
uint packColour(vec3 linear) { return packUnorm4x8(vec4(encodeSrgb(linear), 1.0)); }
ivec2 imageExtent() { return textureSize(src, 0); }
vec3 colourAt(ivec2 p) { return texelFetch(src, clamp(p, ivec2(0), imageExtent() - 1), 0).rgb; }
float difference(vec3 a, vec3 b) { vec3 d = abs(a - b); return max(max(d.r, d.g), d.b); }
// Edge bits of a pixel: 1 left, 2 top, 4 right, 8 bottom.
uint edgesAt(ivec2 p) {
    ivec2 size = imageExtent();
    if (p.x < 0 || p.y < 0 || p.x >= size.x || p.y >= size.y) return 0u;
    uint packed = uint(imageLoad(edges, ivec2(p.x >> 1, p.y)).r * 255.0 + 0.5);
    return (p.x & 1) != 0 ? packed >> 4 : packed & 15u;
}
)";

constexpr const char* kEdgesText = R"(
layout(local_size_x = 16, local_size_y = 16) in;

// An edge between two pixels counts when it is clear of the threshold and not much weaker than
// the strongest edge around it, so that texture detail beside a strong edge is left alone.
float rawEdge(ivec2 a, ivec2 b) { return difference(colourAt(a), colourAt(b)); }
bool keepEdge(ivec2 a, ivec2 b, ivec2 along) {
    float e = rawEdge(a, b);
    if (e <= kEdgeThreshold) return false;
    float local = max(max(rawEdge(a + along, b + along), rawEdge(a - along, b - along)),
                      max(rawEdge(a - (b - a), a), rawEdge(b, b + (b - a))));
    return e - kLocalContrastAmount * local > kEdgeThreshold * (1.0 - kLocalContrastAmount);
}

uint pixelEdges(ivec2 p) {
    ivec2 size = imageExtent();
    uint bits = 0u;
    if (p.x > 0 && keepEdge(p - ivec2(1, 0), p, ivec2(0, 1))) bits |= 1u;
    if (p.y > 0 && keepEdge(p - ivec2(0, 1), p, ivec2(1, 0))) bits |= 2u;
    if (p.x + 1 < size.x && keepEdge(p, p + ivec2(1, 0), ivec2(0, 1))) bits |= 4u;
    if (p.y + 1 < size.y && keepEdge(p, p + ivec2(0, 1), ivec2(1, 0))) bits |= 8u;
    return bits;
}

void main() {
    // 16 x 16 threads of 2 x 2 pixels, the outer ring of threads only overlapping: 28 x 28 pixels.
    ivec2 t = ivec2(gl_LocalInvocationID.xy);
    if (t.x == 0 || t.y == 0 || t.x == 15 || t.y == 15) return;
    ivec2 base = ivec2(gl_WorkGroupID.xy) * 28 + t * 2 - 2;
    ivec2 size = imageExtent();
    uint capacity = uint(candidates.length());
    for (int y = 0; y < 2; ++y) {
        uint packed = 0u;
        for (int x = 0; x < 2; ++x) {
            ivec2 p = base + ivec2(x, y);
            if (p.x >= size.x || p.y >= size.y) continue;
            vec4 c = texelFetch(src, p, 0);
            imageStore(outImage, p, vec4(encodeSrgb(c.rgb), c.a));
            uint bits = pixelEdges(p);
            packed |= bits << (4 * x);
            if (bits != 0u) {
                uint index = atomicAdd(control[0], 1u);
                if (index < capacity) candidates[index] = uint(p.x) | (uint(p.y) << 16);
            }
        }
        if (base.x < size.x && base.y + y < size.y) {
            imageStore(edges, ivec2(base.x >> 1, base.y + y), vec4(float(packed) / 255.0));
        }
    }
}
)";

constexpr const char* kDispatchArgsText = R"(
layout(local_size_x = 1, local_size_y = 1) in;

void main() {
    if (gl_WorkGroupID.x != 0u || gl_WorkGroupID.y != 0u) return;
    if (gl_NumWorkGroups.x == 2u) {
        // After the edges: one 128-wide group per 128 candidates.
        uint n = min(control[0], uint(candidates.length()));
        control[3] = n;
        control[0] = 0u;
        control[1] = 0u;
        control[2] = 0u;
        dispatchArgs[0] = (n + 127u) / 128u;
    } else {
        // After the candidates: one 128-thread group per 128 blend locations.
        uint n = min(control[1], uint(locations.length()));
        control[4] = n;
        dispatchArgs[0] = (n + 127u) / 128u;
    }
    dispatchArgs[1] = 1u;
    dispatchArgs[2] = 1u;
}
)";

constexpr const char* kProcessText = R"(
layout(local_size_x = 128) in;

// How much of the pixel across edge `bit` (normal `n`, edge running along `a`) is blended in: a
// straight run through the pixel keeps it, the end of a run or a lone step is softened.
float edgeWeight(ivec2 p, uint bits, uint bit, ivec2 a) {
    if ((bits & bit) == 0u) return 0.0;
    bool before = (edgesAt(p - a) & bit) != 0u;
    bool after = (edgesAt(p + a) & bit) != 0u;
    if (before && after) return 0.0;
    return before || after ? 0.25 : 0.125;
}

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= control[3]) return;
    ivec2 p = ivec2(int(candidates[i] & 0xFFFFu), int(candidates[i] >> 16));
    uint bits = edgesAt(p);
    float wl = edgeWeight(p, bits, 1u, ivec2(0, 1));
    float wt = edgeWeight(p, bits, 2u, ivec2(1, 0));
    float wr = edgeWeight(p, bits, 4u, ivec2(0, 1));
    float wb = edgeWeight(p, bits, 8u, ivec2(1, 0));
    float total = wl + wt + wr + wb;
    if (total <= 0.0) return;
    float scale = total > 0.5 ? 0.5 / total : 1.0;
    vec3 c = colourAt(p);
    vec3 blended = c * (1.0 - total * scale) +
                   (colourAt(p - ivec2(1, 0)) * wl + colourAt(p - ivec2(0, 1)) * wt +
                    colourAt(p + ivec2(1, 0)) * wr + colourAt(p + ivec2(0, 1)) * wb) * scale;
    uint item = atomicAdd(control[2], 1u);
    if (item >= uint(items.length())) return;
    ivec2 quad = p >> 1;
    uint sub = uint(p.x & 1) | (uint(p.y & 1) << 1);
    uint previous = imageAtomicExchange(heads, quad, item + 1u);
    items[item] = uvec2(packColour(blended), previous | (sub << 30));
    if (previous == 0u) {
        uint location = atomicAdd(control[1], 1u);
        if (location < uint(locations.length())) {
            locations[location] = uint(quad.x) | (uint(quad.y) << 16);
        }
    }
}
)";

constexpr const char* kApplyText = R"(
layout(local_size_x = 4, local_size_y = 32) in;

void main() {
    uint i = gl_WorkGroupID.x * 128u + gl_LocalInvocationIndex;
    if (i >= control[4]) return;
    ivec2 quad = ivec2(int(locations[i] & 0xFFFFu), int(locations[i] >> 16));
    uint link = imageAtomicExchange(heads, quad, 0u);
    for (uint guard = 0u; link != 0u && guard < 64u; ++guard) {
        uvec2 item = items[link - 1u];
        uint sub = item.y >> 30;
        ivec2 p = quad * 2 + ivec2(int(sub & 1u), int(sub >> 1));
        imageStore(outImage, p, unpackUnorm4x8(item.x));
        link = item.y & 0x3FFFFFFFu;
    }
}
)";

u32 FindDeviceLocal(VkPhysicalDevice gpu, u32 allowed) {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(gpu, &memory);
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
            return i;
        }
    }
    throw std::runtime_error("No device-local memory type for presentation filter");
}

// True when the buffer was (re)made.
bool EnsureBuffer(State& state, FilterBuffer& buffer, u64 size) {
    if (buffer.buffer != VK_NULL_HANDLE && buffer.size == size) {
        return false;
    }
    vkDestroyBuffer(state.device, buffer.buffer, nullptr);
    vkFreeMemory(state.device, buffer.memory, nullptr);
    buffer = {};
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    CheckVk(vkCreateBuffer(state.device, &info, nullptr, &buffer.buffer), "Create CMAA2 buffer");
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(state.device, buffer.buffer, &needs);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = FindDeviceLocal(state.context->physicalDevice, needs.memoryTypeBits);
    CheckVk(vkAllocateMemory(state.device, &allocate, nullptr, &buffer.memory), "Allocate CMAA2 buffer");
    CheckVk(vkBindBufferMemory(state.device, buffer.buffer, buffer.memory, 0), "Bind CMAA2 buffer");
    buffer.size = size;
    return true;
}

void ComputeBarrier(VkCommandBuffer cb, bool indirect) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                            VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    if (indirect) {
        barrier.dstStageMask |= VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT;
        barrier.dstAccessMask |= VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT;
    }
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cb, &dependency);
}

} // namespace

std::string Cmaa2ShaderText(FilterShader shader) {
    switch (shader) {
    case FilterShader::Cmaa2Edges:
        return std::string(kCommon) + kEdgesText;
    case FilterShader::Cmaa2DispatchArgs:
        return std::string(kCommon) + kDispatchArgsText;
    case FilterShader::Cmaa2ProcessCandidates:
        return std::string(kCommon) + kProcessText;
    case FilterShader::Cmaa2Apply:
        return std::string(kCommon) + kApplyText;
    default:
        return {};
    }
}

std::array<u64, 5> Cmaa2BufferSizes(u32 w, u32 h) {
    const u64 px = static_cast<u64>(w) * h;
    return {std::max<u64>(px, 4), std::max<u64>(4, 4 * ((px + 3) / 6)), std::max<u64>(8, 8 * (px / 2)), 64, 16};
}

void BuildCmaa2Pipelines(State& state) {
    const VkDevice device = state.device;
    constexpr VkDescriptorType kTypes[9] = {
        VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,  VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,  VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
    };
    VkDescriptorSetLayoutBinding bindings[9]{};
    for (u32 i = 0; i < 9; ++i) {
        bindings[i] = {i, kTypes[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo setLayout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setLayout.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    setLayout.bindingCount = 9;
    setLayout.pBindings = bindings;
    CheckVk(vkCreateDescriptorSetLayout(device, &setLayout, nullptr, &state.cmaa2SetLayout),
            "Create CMAA2 descriptor layout");
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &state.cmaa2SetLayout;
    CheckVk(vkCreatePipelineLayout(device, &layout, nullptr, &state.cmaa2PipelineLayout),
            "Create CMAA2 pipeline layout");
    const FilterShader shaders[4] = {FilterShader::Cmaa2Edges, FilterShader::Cmaa2DispatchArgs,
                                     FilterShader::Cmaa2ProcessCandidates, FilterShader::Cmaa2Apply};
    for (int i = 0; i < 4; ++i) {
        state.cmaa2Pipelines[i] =
            MakeComputePipeline(device, state.cmaa2PipelineLayout, Cmaa2ShaderText(shaders[i]), "CMAA2");
    }
}

VkImageView RecordCmaa2(FrameSlot& slot, u32 w, u32 h) {
    State& state = Get();
    const VkCommandBuffer cb = slot.commandBuffer;
    constexpr VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    EnsureFilterImage(slot.cmaa2Output, w, h, VK_FORMAT_R8G8B8A8_UNORM, usage);
    EnsureFilterImage(slot.cmaa2Edges, (w + 1) / 2, h, VK_FORMAT_R8_UNORM, usage);
    // The heads start empty (0) and the apply pass empties them again after use.
    EnsureFilterImage(slot.cmaa2Heads, (w + 1) / 2, (h + 1) / 2, VK_FORMAT_R32_UINT,
                      usage | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    const std::array<u64, 5> sizes = Cmaa2BufferSizes(w, h);
    bool filled = false;
    for (int i = 0; i < 5; ++i) {
        const bool made = EnsureBuffer(state, slot.cmaa2Buffers[i], sizes[i]);
        if (made && i == 3) {
            vkCmdFillBuffer(cb, slot.cmaa2Buffers[3].buffer, 0, 64, 0);
            filled = true;
        }
    }
    VkImageMemoryBarrier2 images[3]{};
    u32 imageCount = 0;
    const bool headsNew = !slot.cmaa2Heads.layoutReady;
    for (FilterImage* image : {&slot.cmaa2Output, &slot.cmaa2Edges, &slot.cmaa2Heads}) {
        if (image->layoutReady) {
            continue;
        }
        image->layoutReady = true;
        VkImageMemoryBarrier2& b = images[imageCount++];
        b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        b.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                          VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image->image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    }
    VkMemoryBarrier2 fill{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    fill.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    fill.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    fill.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    fill.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    if (imageCount != 0 || filled) {
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.memoryBarrierCount = filled ? 1 : 0;
        dependency.pMemoryBarriers = &fill;
        dependency.imageMemoryBarrierCount = imageCount;
        dependency.pImageMemoryBarriers = images;
        vkCmdPipelineBarrier2(cb, &dependency);
    }
    if (headsNew) {
        const VkClearColorValue zero{};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, slot.cmaa2Heads.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        VkMemoryBarrier2 cleared = fill;
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &cleared;
        vkCmdPipelineBarrier2(cb, &dependency);
    }

    const VkDescriptorImageInfo source{VK_NULL_HANDLE, slot.displaySrgbView, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo edges{VK_NULL_HANDLE, slot.cmaa2Edges.view, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo heads{VK_NULL_HANDLE, slot.cmaa2Heads.view, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo output{VK_NULL_HANDLE, slot.cmaa2Output.view, VK_IMAGE_LAYOUT_GENERAL};
    VkDescriptorBufferInfo buffers[5];
    for (int i = 0; i < 5; ++i) {
        buffers[i] = {slot.cmaa2Buffers[i].buffer, 0, VK_WHOLE_SIZE};
    }
    VkWriteDescriptorSet writes[9];
    const auto image = [&](u32 binding, VkDescriptorType type, const VkDescriptorImageInfo* info) {
        writes[binding] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[binding].dstBinding = binding;
        writes[binding].descriptorCount = 1;
        writes[binding].descriptorType = type;
        writes[binding].pImageInfo = info;
    };
    const auto buffer = [&](u32 binding, const VkDescriptorBufferInfo* info) {
        writes[binding] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[binding].dstBinding = binding;
        writes[binding].descriptorCount = 1;
        writes[binding].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[binding].pBufferInfo = info;
    };
    image(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &source);
    image(1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &edges);
    buffer(2, &buffers[0]);
    buffer(3, &buffers[1]);
    buffer(4, &buffers[2]);
    image(5, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &heads);
    buffer(6, &buffers[3]);
    buffer(7, &buffers[4]);
    image(8, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &output);
    state.pushDescriptorSet(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2PipelineLayout, 0, 9, writes);

    const VkBuffer arguments = slot.cmaa2Buffers[4].buffer;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2Pipelines[0]);
    vkCmdDispatch(cb, (w + 27) / 28, (h + 27) / 28, 1);
    ComputeBarrier(cb, false);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2Pipelines[1]);
    vkCmdDispatch(cb, 2, 1, 1);
    ComputeBarrier(cb, true);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2Pipelines[2]);
    vkCmdDispatchIndirect(cb, arguments, 0);
    ComputeBarrier(cb, false);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2Pipelines[1]);
    vkCmdDispatch(cb, 1, 2, 1);
    ComputeBarrier(cb, true);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2Pipelines[3]);
    vkCmdDispatchIndirect(cb, arguments, 0);

    VkMemoryBarrier2 done{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    done.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    done.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    done.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    done.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                         VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &done;
    vkCmdPipelineBarrier2(cb, &dependency);
    return slot.cmaa2Output.view;
}

} // namespace Zeph::Presenter
