// Conservative morphological anti-aliasing 2 in five compute dispatches over the game image read
// linearised through its sRGB view:
//  1. edges: per pixel its four edges (contrast of the perceptual luma, adapted to the strongest
//     contrast around), packed two pixels per byte; a copy of the image into the output; every
//     pixel with two edges that are not parallel listed as a shape candidate;
//  2. the dispatch size of the candidate pass;
//  3. candidates: the simple-shape blur of corners and lone pixels, and the long "Z" shapes
//     (a step between two straight runs) traced along both runs and blended along their length;
//     each result is linked into its 2x2 quad's list of blend items;
//  4. the dispatch size of the apply pass (and the counters cleared for the next frame);
//  5. apply: every quad that got items writes the weighted mean of each pixel's items.
// Straight edges without a step, and detail with many edges around, are left as they are.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "app/presenter/filters.h"
#include "app/presenter/presenter.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"

namespace Zeph::Presenter {

namespace {

using Gpu::CheckVk;

// Bindings shared by the four programs. Control words: 3 items for the indirect pass, 4 shape
// candidates counted, 8 blend locations counted, 12 blend items counted. Edge bits: 1 right,
// 2 bottom, 4 left, 8 top. An item link is the item index with the pixel of the quad in bits
// 30-31 and the complex-shape flag in bit 29; an empty quad list is all ones.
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
const float kSimpleShapeBlur = 0.1;
const float kSymmetryCorrection = 0.22;
const float kDampening = 0.15;
const float kMaxLineLength = 86.0;
const uint kEmpty = 0xFFFFFFFFu;

vec3 encodeSrgb(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(12.92 * c, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}
vec3 decodeSrgb(vec3 c) {
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c));
}
// Blend results keep 11, 11 and 10 bits of the sRGB-encoded colour.
uint packColour(vec3 linear) {
    uvec3 q = uvec3(round(encodeSrgb(linear) * vec3(2047.0, 2047.0, 1023.0)));
    return q.r | (q.g << 11) | (q.b << 22);
}
vec3 unpackColour(uint v) {
    return decodeSrgb(vec3(float(v & 2047u) / 2047.0, float((v >> 11) & 2047u) / 2047.0, float(v >> 22) / 1023.0));
}
ivec2 imageExtent() { return textureSize(src, 0); }
bool inside(ivec2 p) { ivec2 s = imageExtent(); return p.x >= 0 && p.y >= 0 && p.x < s.x && p.y < s.y; }
vec4 texelAt(ivec2 p) { return texelFetch(src, clamp(p, ivec2(0), imageExtent() - 1), 0); }
uint edgesAt(ivec2 p) {
    if (!inside(p)) return 0u;
    uint packed = uint(imageLoad(edges, ivec2(p.x >> 1, p.y)).r * 255.0 + 0.5);
    return (p.x & 1) != 0 ? packed >> 4 : packed & 15u;
}
// x right, y bottom, z left, w top.
vec4 unpackEdges(uint e) { return vec4(uvec4(e, e >> 1, e >> 2, e >> 3) & 1u); }
)";

// Each invocation owns a 2 x 2 quad, and groups overlap: group 1 starts at x = 28 - 2 = 26, so its
// invocation 1 writes pixels 28 and 29. The outermost invocations only supply contrasts, as
// judging a pixel's left edge needs the contrast two pixels to its left. A contrast of 0.10 alone
// leaves 0.10 - 0.01 = 0.09 and is kept; beside one of 0.50 it leaves 0.05 and is dropped. A
// candidate packs x, y and edges in 14, 14 and 4 bits, so coordinates must stay below 16384. The
// counter may pass the capacity; only the store is guarded.
constexpr const char* kEdgesText = R"(
layout(local_size_x = 16, local_size_y = 16) in;

// The right and bottom contrasts of the group's 32 x 32 pixels: its 28 x 28 tile and a ring of two
// around it.
shared float sRight[32][32];
shared float sBottom[32][32];

// Colours compared on gamma-like components, weighted as luma would weigh them, so that an edge
// between two colours of equal luma is still found.
vec3 perceptual(ivec2 p) { return sqrt(max(texelAt(p).rgb, vec3(0.0))); }
float contrast(vec3 a, vec3 b) { return dot(abs(a - b), vec3(0.299, 0.587, 0.114)); }

// An edge counts when its contrast, less a part of the strongest contrast around the two pixels it
// separates, is above the threshold: texture detail beside a strong edge is left alone.
bool keepRight(ivec2 l) {
    float e = sRight[l.y][l.x];
    float m = max(max(max(e, sBottom[l.y][l.x]), max(sBottom[l.y - 1][l.x], sRight[l.y][l.x - 1])),
                  max(max(sBottom[l.y][l.x + 1], sBottom[l.y - 1][l.x + 1]), sRight[l.y][l.x + 1]));
    return e - kLocalContrastAmount * m > kEdgeThreshold;
}
bool keepBottom(ivec2 l) {
    float e = sBottom[l.y][l.x];
    float m = max(max(max(e, sRight[l.y][l.x]), max(sRight[l.y][l.x - 1], sBottom[l.y - 1][l.x])),
                  max(max(sRight[l.y + 1][l.x], sRight[l.y + 1][l.x - 1]), sBottom[l.y + 1][l.x]));
    return e - kLocalContrastAmount * m > kEdgeThreshold;
}

void main() {
    ivec2 t = ivec2(gl_LocalInvocationID.xy);
    ivec2 origin = ivec2(gl_WorkGroupID.xy) * 28 - 2;
    vec3 c[3][3];
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            c[y][x] = perceptual(origin + t * 2 + ivec2(x, y));
        }
    }
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            ivec2 l = t * 2 + ivec2(x, y);
            sRight[l.y][l.x] = contrast(c[y][x], c[y][x + 1]);
            sBottom[l.y][l.x] = contrast(c[y][x], c[y + 1][x]);
        }
    }
    barrier();
    if (t.x == 0 || t.y == 0 || t.x == 15 || t.y == 15) return;
    ivec2 base = origin + t * 2;
    if (!inside(base)) return;
    uint capacity = uint(candidates.length());
    for (int y = 0; y < 2; ++y) {
        uint packed = 0u;
        for (int x = 0; x < 2; ++x) {
            ivec2 l = t * 2 + ivec2(x, y);
            ivec2 p = base + ivec2(x, y);
            if (!inside(p)) continue;
            vec4 c = texelFetch(src, p, 0);
            imageStore(outImage, p, vec4(encodeSrgb(c.rgb), c.a));
            uint bits = (keepRight(l) ? 1u : 0u) | (keepBottom(l) ? 2u : 0u) |
                        (keepRight(l - ivec2(1, 0)) ? 4u : 0u) | (keepBottom(l - ivec2(0, 1)) ? 8u : 0u);
            packed |= bits << (4 * x);
            // One edge, or two parallel ones, is neither a corner nor the step of a Z.
            if (bitCount(bits) > 1 && bits != 5u && bits != 10u) {
                uint index = atomicAdd(control[4], 1u);
                if (index < capacity) candidates[index] = (uint(p.x) << 18) | (uint(p.y) << 4) | bits;
            }
        }
        if (inside(base + ivec2(0, y))) {
            imageStore(edges, ivec2(base.x >> 1, base.y + y), vec4(float(packed) / 255.0));
        }
    }
    imageStore(heads, base >> 1, uvec4(kEmpty));
}
)";

// The group's coordinate chooses the branch, so one program serves both argument passes without
// constants; group (0, 0) matches neither and does nothing. Counts are capped to the buffer's
// capacity because the writers keep counting after it is full. With 300 candidates the result is
// (300 + 127) / 128 = 3 groups, and control[3] = 300 lets the last 84 invocations return early; a
// count of zero gives zero groups, which an indirect dispatch accepts. The second branch can clear
// the counters because apply reads only control[3].
constexpr const char* kDispatchArgsText = R"(
layout(local_size_x = 1, local_size_y = 1) in;

void main() {
    if (gl_WorkGroupID.x == 1u) {
        // Dispatched 2 x 1 after the edges: one 128-wide group per 128 candidates.
        uint n = min(control[4], uint(candidates.length()));
        control[3] = n;
        dispatchArgs[0] = (n + 127u) / 128u;
        dispatchArgs[1] = 1u;
        dispatchArgs[2] = 1u;
    } else if (gl_WorkGroupID.y == 1u) {
        // Dispatched 1 x 2 after the candidates: one group per 32 quads; the counters start
        // again for the next frame.
        uint n = min(control[8], uint(locations.length()));
        control[3] = n;
        dispatchArgs[0] = (n + 31u) / 32u;
        dispatchArgs[1] = 1u;
        dispatchArgs[2] = 1u;
        control[4] = 0u;
        control[8] = 0u;
        control[12] = 0u;
    }
}
)";

// An item is pushed onto its quad's list by exchanging the head, and only the invocation that
// finds the head empty lists the quad, so apply meets each quad once. A Z reserves all its items
// in one step and is dropped whole if they do not fit. With runs of 4 and 4 and quality 0, from is
// -1, to is 2, lerpStep is 0.25 and lerpFrom is 0.375, which gives the four pixels weights of
// 0.125, 0.375, 0.375 and 0.125. Colours are read from src, so no blend depends on the result of
// another.
constexpr const char* kProcessText = R"(
layout(local_size_x = 128) in;

void storeSample(ivec2 p, vec3 colour, bool complexShape, uint item) {
    ivec2 quad = p >> 1;
    uint sub = uint(p.y & 1) * 2u + uint(p.x & 1);
    uint link = item | (sub << 30) | (complexShape ? 1u << 29 : 0u);
    uint previous = imageAtomicExchange(heads, quad, link);
    items[item] = uvec2(previous, packColour(colour));
    if (previous == kEmpty) {
        uint location = atomicAdd(control[8], 1u);
        if (location < uint(locations.length())) locations[location] = (uint(quad.x) << 16) | uint(quad.y);
    }
}

// Corners and lone pixels take a little of their neighbours across their edges; the more edges
// around, the less (text and fine texture keep their detail).
vec4 simpleShapeWeights(vec4 e, vec4 eLeft, vec4 eRight, vec4 eTop, vec4 eBottom) {
    float fromRight = e.x, fromBelow = e.y, fromLeft = e.z, fromAbove = e.w;
    float blur = kSimpleShapeBlur;
    float count = dot(e, vec4(1.0));
    float around = dot(eLeft.yzw + eRight.xyw + eTop.xzw + eBottom.xyz, vec3(1.0));
    if (count == 2.0) {
        blur *= 0.75;
        // An L corner also blends along the edge it continues.
        const float k = 0.9;
        fromRight += k * (e.y * eTop.x * (1.0 - eLeft.y) + e.w * eBottom.x * (1.0 - eLeft.w));
        fromBelow += k * (e.z * eRight.y * (1.0 - eTop.z) + e.x * eLeft.y * (1.0 - eTop.x));
        fromLeft += k * (e.w * eBottom.z * (1.0 - eRight.w) + e.y * eTop.z * (1.0 - eRight.y));
        fromAbove += k * (e.x * eLeft.w * (1.0 - eBottom.x) + e.z * eRight.w * (1.0 - eBottom.z));
    }
    blur *= clamp(1.30 - around / 10.0, 0.0, 1.0);
    return vec4(fromLeft, fromAbove, fromRight, fromBelow) * blur;
}

// The Z shapes with the step at the right of the pixel: "inverted" with the run below the pixel
// going left and the run above its right neighbour going right, "normal" mirrored. A score of 2
// plus the runs' continuations, less the edges that contradict the shape.
void detectZs(vec4 e, vec4 eM1, vec4 eP1, vec4 eP2, out float inverted, out float normal) {
    inverted = e.x * e.y * eP1.w;
    inverted *= 2.0 + (eM1.y + eP2.w) - (e.w + eP1.y) - 0.7 * (eP2.y + eM1.w + e.z + eP1.x);
    normal = e.x * e.w * eP1.y;
    normal *= 2.0 + (eM1.w + eP2.y) - (e.y + eP1.w) - 0.7 * (eP2.w + eM1.y + e.z + eP1.x);
}

// Follows both runs of the Z while their edge continues; the longer may not run more than a
// quarter ahead of the shorter, so that a short run does not get a long blend.
void findLineLengths(ivec2 p, bool horizontal, bool invertedZ, ivec2 stepRight, out float left, out float right) {
    uint traceLeft = horizontal ? 8u : 4u;
    uint traceRight = horizontal ? 2u : 1u;
    if (invertedZ) {
        uint swap = traceLeft;
        traceLeft = traceRight;
        traceRight = swap;
    }
    bool goLeft = true;
    bool goRight = true;
    left = 1.0;
    right = 1.0;
    for (int guard = 0; guard < 256; ++guard) {
        uint edgeLeft = edgesAt(p - stepRight * int(left));
        uint edgeRight = edgesAt(p + stepRight * (int(right) + 1));
        goLeft = goLeft && (edgeLeft & traceLeft) != 0u;
        goRight = goRight && (edgeRight & traceRight) != 0u;
        left += goLeft ? 1.0 : 0.0;
        right += goRight ? 1.0 : 0.0;
        float longer = max(left, right);
        if (!goLeft && !goRight) longer = kMaxLineLength;
        if (longer >= min(kMaxLineLength, 1.25 * min(left, right) - 0.25)) break;
    }
}

// Blends each pixel of the shape's runs towards its neighbour across the run's edge: nothing at
// the far ends, half at the step.
void blendZs(ivec2 p, bool horizontal, bool invertedZ, float quality, float left, float right, ivec2 stepRight) {
    ivec2 blendDir = horizontal ? ivec2(0, -1) : ivec2(-1, 0);
    if (invertedZ) blendDir = -blendDir;
    float leftOdd = kSymmetryCorrection * mod(left, 2.0);
    float rightOdd = kSymmetryCorrection * mod(right, 2.0);
    float dampen = clamp((left + right - quality) * kDampening, 0.0, 1.0);
    int from = -int(floor((left + 1.0) / 2.0)) + 1;
    int to = int(floor((right + 1.0) / 2.0));
    uint count = uint(to - from + 1);
    uint item = atomicAdd(control[12], count);
    if (item + count > uint(items.length())) return;
    float lerpStep = 1.0 / (float(to - from) + 1.0 - leftOdd - rightOdd);
    float lerpFrom = (0.5 - leftOdd - float(from)) * lerpStep;
    for (int i = from; i <= to; ++i, ++item) {
        ivec2 q = p + stepRight * i;
        if (!inside(q)) continue;
        float second = i > 0 ? 1.0 : 0.0;
        float srcOffset = 1.0 - 2.0 * second;
        float k = ((lerpStep * float(i) + lerpFrom) * srcOffset + second) * dampen;
        vec3 centre = texelAt(q).rgb;
        vec3 across = texelAt(q + blendDir * int(srcOffset)).rgb;
        storeSample(q, mix(centre, across, k), true, item);
    }
}

void main() {
    uint index = gl_GlobalInvocationID.x;
    if (index >= control[3]) return;
    uint candidate = candidates[index];
    ivec2 p = ivec2(int(candidate >> 18), int((candidate >> 4) & 0x3FFFu));
    vec4 e = unpackEdges(candidate & 15u);
    vec4 eLeft = unpackEdges(edgesAt(p + ivec2(-1, 0)));
    vec4 eRight = unpackEdges(edgesAt(p + ivec2(1, 0)));
    vec4 eTop = unpackEdges(edgesAt(p + ivec2(0, -1)));
    vec4 eBottom = unpackEdges(edgesAt(p + ivec2(0, 1)));

    vec4 w = simpleShapeWeights(e, eLeft, eRight, eTop, eBottom);
    vec3 blended = texelAt(p).rgb * (1.0 - dot(w, vec4(1.0))) + texelAt(p + ivec2(-1, 0)).rgb * w.x +
                   texelAt(p + ivec2(0, -1)).rgb * w.y + texelAt(p + ivec2(1, 0)).rgb * w.z +
                   texelAt(p + ivec2(0, 1)).rgb * w.w;
    uint item = atomicAdd(control[12], 1u);
    if (item < uint(items.length())) storeSample(p, blended, false, item);

    // The same test turned a quarter: "right" is up, so left becomes bottom and the edge bits
    // rotate with it.
    float inverted, normal;
    detectZs(e, eLeft, eRight, unpackEdges(edgesAt(p + ivec2(2, 0))), inverted, normal);
    float score = max(inverted, normal);
    bool horizontal = true;
    bool invertedZ = score > 0.0 && inverted > normal;
    detectZs(e.wxyz, eBottom.wxyz, eTop.wxyz, unpackEdges(edgesAt(p + ivec2(0, -2))).wxyz, inverted, normal);
    float vertical = max(inverted, normal);
    if (vertical > score) {
        score = vertical;
        horizontal = false;
        invertedZ = inverted > normal;
    }
    if (score <= 0.0) return;
    // 0 for a complete shape, up to 3 for one with edges missing.
    float quality = floor(clamp(4.0 - score, 0.0, 3.0));
    ivec2 stepRight = horizontal ? ivec2(1, 0) : ivec2(0, -1);
    float left, right;
    findLineLengths(p, horizontal, invertedZ, stepRight, left, right);
    left -= quality;
    right -= quality;
    if (left + right >= 5.0) blendZs(p, horizontal, invertedZ, quality, left, right, stepRight);
}
)";

// Four invocations share a quad, one for each pixel; all walk the same list, and each sums the
// items whose top two bits name its pixel. A Z item weighs 1.8 and a simple one 0.8, so where a
// pixel has one of each the Z supplies 1.8 / 2.6, about 69 percent. The mean is taken in linear
// light and encoded again for the store, as outImage holds sRGB-encoded values. A pixel without
// items keeps the copy written by the edges pass, and alpha comes from the source.
constexpr const char* kApplyText = R"(
layout(local_size_x = 4, local_size_y = 32) in;

void main() {
    uint index = gl_WorkGroupID.x * 32u + gl_LocalInvocationID.y;
    if (index >= control[3]) return;
    uint sub = gl_LocalInvocationID.x;
    uint location = locations[index];
    ivec2 quad = ivec2(int(location >> 16), int(location & 0xFFFFu));
    ivec2 p = quad * 2 + ivec2(int(sub & 1u), int(sub >> 1));
    if (!inside(p)) return;
    uint link = imageLoad(heads, quad).r;
    vec4 sum = vec4(0.0);
    // Bounded, so that a damaged list cannot hold the device.
    for (int i = 0; i < 32 && link != kEmpty; ++i) {
        uint item = link & 0x1FFFFFFFu;
        if (item >= uint(items.length())) break;
        uvec2 entry = items[item];
        if ((link >> 30) == sub) {
            float weight = (link & (1u << 29)) != 0u ? 1.8 : 0.8;
            sum += vec4(unpackColour(entry.y) * weight, weight);
        }
        link = entry.x;
    }
    if (sum.w > 0.0) imageStore(outImage, p, vec4(encodeSrgb(sum.rgb / sum.w), texelFetch(src, p, 0).a));
}
)";

// True when the buffer was (re)made.
bool EnsureBuffer(State& state, FilterBuffer& buffer, u64 size) {
    // The size must match exactly, so a smaller image remakes its buffers too, while the control
    // and argument buffers have fixed sizes and outlast a change of resolution. The caller must
    // know that no submitted work still uses the old buffer, as it is destroyed at once.
    if (buffer.buffer != VK_NULL_HANDLE && buffer.size == size) {
        return false;
    }
    // Both calls accept null handles, so the first use takes the same path. Clearing the struct
    // before anything is created keeps a failure below from leaving handles that are already
    // destroyed.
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
    allocate.memoryTypeIndex =
        FindMemoryType(state.context->physicalDevice, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (allocate.memoryTypeIndex == UINT32_MAX) {
        throw std::runtime_error("No device-local memory type for presentation filter");
    }
    CheckVk(vkAllocateMemory(state.device, &allocate, nullptr, &buffer.memory), "Allocate CMAA2 buffer");
    CheckVk(vkBindBufferMemory(state.device, buffer.buffer, buffer.memory, 0), "Bind CMAA2 buffer");
    // Recorded last: if a call above throws, the size does not match on the next try, and the
    // half-made buffer is destroyed and built again.
    buffer.size = size;
    return true;
}

// Makes the shader writes of one pass visible to the next. The images stay in the GENERAL layout
// between passes, so one global memory barrier covers images and buffers together. Without it a
// pass could read counters, lists or edges that the previous dispatch has not finished writing.
void ComputeBarrier(VkCommandBuffer cb, bool indirect) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                            VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    // Dispatch arguments are fetched in the draw-indirect stage, ahead of the compute stage, so a
    // barrier for compute alone would not hold that read back until the arguments are written.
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

// The common part must come first because it holds the version directive, which GLSL wants ahead
// of other code, and the bindings and helpers that the programs use. A value for another filter
// yields an empty string.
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

// The sizes are in bytes, in the order of the slot's buffers: candidates, quad locations, blend
// items, control words, dispatch arguments. At 1920 x 1080 there is room for 518400 candidates
// (one for every four pixels), 345600 locations (two thirds of the quads) and 1036800 items (one
// for every two pixels). The shaders learn these limits from length() and drop what does not fit,
// so a very dense image loses some smoothing. The lower limits leave room for one entry in a tiny
// image, since Vulkan does not allow a buffer of size zero.
std::array<u64, 5> Cmaa2BufferSizes(u32 w, u32 h) {
    const u64 px = static_cast<u64>(w) * h;
    return {std::max<u64>(px, 4), std::max<u64>(4, 4 * ((px + 3) / 6)), std::max<u64>(8, 8 * (px / 2)), 64, 16};
}

// The four programs share one descriptor layout and one pipeline layout, so a single push of
// descriptors serves every dispatch. No push constants are declared: the programs take the image
// size from textureSize and the capacities from length(). This must run before the first
// RecordCmaa2, which binds the pipelines.
void BuildCmaa2Pipelines(State& state) {
    const VkDevice device = state.device;
    // The index is the binding number, and each type must agree with the declaration in kCommon.
    // Binding 0 is a sampled image without a sampler, because the shaders read it with texelFetch.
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
    // RecordCmaa2 binds by position: 0 edges, 1 dispatch arguments (bound twice), 2 candidates, 3
    // apply. A change of order here has to be made there as well.
    const FilterShader shaders[4] = {FilterShader::Cmaa2Edges, FilterShader::Cmaa2DispatchArgs,
                                     FilterShader::Cmaa2ProcessCandidates, FilterShader::Cmaa2Apply};
    for (int i = 0; i < 4; ++i) {
        state.cmaa2Pipelines[i] =
            MakeComputePipeline(device, state.cmaa2PipelineLayout, Cmaa2ShaderText(shaders[i]), "CMAA2");
    }
}

// Records the whole filter into the slot's command buffer and returns the view of the result,
// which still belongs to the slot. The pipelines must have been built, displaySrgbView must
// already be in the GENERAL layout with its writes visible to compute shaders, and no render pass
// may be open, since dispatches and buffer fills are not allowed inside one.
VkImageView RecordCmaa2(FrameSlot& slot, u32 w, u32 h) {
    State& state = Get();
    const VkCommandBuffer cb = slot.commandBuffer;
    constexpr VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    // The output is plain UNORM to match the rgba8 declaration in the shaders, which encode to
    // sRGB themselves. Whoever samples the returned view gets encoded values, not linear ones.
    EnsureFilterImage(slot.cmaa2Output, w, h, VK_FORMAT_R8G8B8A8_UNORM, usage);
    // One byte holds two neighbouring pixels, so the width is halved and rounded up: 1921 columns
    // need 961 bytes, and the last one uses only its low four bits.
    EnsureFilterImage(slot.cmaa2Edges, (w + 1) / 2, h, VK_FORMAT_R8_UNORM, usage);
    // The edges pass empties each quad's list head before the candidates fill it.
    EnsureFilterImage(slot.cmaa2Heads, (w + 1) / 2, (h + 1) / 2, VK_FORMAT_R32_UINT, usage);
    const std::array<u64, 5> sizes = Cmaa2BufferSizes(w, h);
    bool filled = false;
    for (int i = 0; i < 5; ++i) {
        const bool made = EnsureBuffer(state, slot.cmaa2Buffers[i], sizes[i]);
        // Fresh memory holds undefined values, and the edges pass adds to control[4] without
        // setting it first. After this one fill, the second arguments pass clears the counters on
        // every run. The other buffers are written before they are read.
        if (made && i == 3) {
            vkCmdFillBuffer(cb, slot.cmaa2Buffers[3].buffer, 0, 64, 0);
            filled = true;
        }
    }
    VkImageMemoryBarrier2 images[3]{};
    u32 imageCount = 0;
    for (FilterImage* image : {&slot.cmaa2Output, &slot.cmaa2Edges, &slot.cmaa2Heads}) {
        if (image->layoutReady) {
            continue;
        }
        image->layoutReady = true;
        VkImageMemoryBarrier2& b = images[imageCount++];
        b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        b.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
        // UNDEFINED lets the driver discard the old contents, which costs nothing here because the
        // edges pass writes every texel of the three images before a later pass reads them.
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
    // In a frame where nothing was remade, neither applies and no barrier is recorded. When only
    // the images need one, the count of zero below makes Vulkan ignore the pointer to fill.
    if (imageCount != 0 || filled) {
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.memoryBarrierCount = filled ? 1 : 0;
        dependency.pMemoryBarriers = &fill;
        dependency.imageMemoryBarrierCount = imageCount;
        dependency.pImageMemoryBarriers = images;
        vkCmdPipelineBarrier2(cb, &dependency);
    }

    // Fetching through the sRGB view gives linear colours, which the shaders count on when they
    // blend and when they encode the copy for the output.
    const VkDescriptorImageInfo source{VK_NULL_HANDLE, slot.displaySrgbView, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo edges{VK_NULL_HANDLE, slot.cmaa2Edges.view, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo heads{VK_NULL_HANDLE, slot.cmaa2Heads.view, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo output{VK_NULL_HANDLE, slot.cmaa2Output.view, VK_IMAGE_LAYOUT_GENERAL};
    VkDescriptorBufferInfo buffers[5];
    for (int i = 0; i < 5; ++i) {
        // The whole range has to be bound, as length() in the shaders is worked out from the bound
        // range and sets their capacity limits.
        buffers[i] = {slot.cmaa2Buffers[i].buffer, 0, VK_WHOLE_SIZE};
    }
    // Left uninitialised, so each of the nine entries must be set by one of the helpers below
    // before the push. The entries only point at the image and buffer infos, which therefore have
    // to live until that call.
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
    // Rounded up to whole tiles of 28, the part of a group's 32 pixels that it writes: 1920 x 1080
    // takes 69 x 39 groups, covering 1932 x 1092. Pixels past the border are skipped in the
    // shader.
    vkCmdDispatch(cb, (w + 27) / 28, (h + 27) / 28, 1);
    ComputeBarrier(cb, false);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2Pipelines[1]);
    // Two groups in x, so that the one with x = 1 turns the candidate count into arguments. The
    // count is known only on the device, which is why the next pass is dispatched indirectly.
    vkCmdDispatch(cb, 2, 1, 1);
    ComputeBarrier(cb, true);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2Pipelines[2]);
    vkCmdDispatchIndirect(cb, arguments, 0);
    // The candidate pass must be finished before the next one, which clears the counters it adds
    // to and overwrites control[3], which each of its invocations tests.
    ComputeBarrier(cb, false);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2Pipelines[1]);
    // Two groups in y select the other branch of the same program, which replaces the candidate
    // arguments with those for the listed quads: 100 quads give (100 + 31) / 32 = 4 groups.
    vkCmdDispatch(cb, 1, 2, 1);
    ComputeBarrier(cb, true);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.cmaa2Pipelines[3]);
    vkCmdDispatchIndirect(cb, arguments, 0);

    // Makes the result ready for sampling in a fragment shader or for a further compute pass. The
    // image stays in GENERAL, so whoever reads the view must name that layout in its descriptor.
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
