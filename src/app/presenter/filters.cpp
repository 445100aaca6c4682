/*
 * Builds the compute pipelines of the presentation filters and records their passes into a frame
 * slot's command buffer. RecordFilters is the way in for a frame: antialiasing runs first at the
 * image's own size, then enlargement or horizontal reduction towards the drawn rectangle, and the
 * view holding the result is returned. The passes recorded here bind through BindFilterPass,
 * dispatch, and end with SampledBarrier so that the next reader sees their writes. Pipelines and
 * layouts live in the shared State, while the images belong to the slot. BuildFilterPipelines has
 * to run first.
 */
#include "app/presenter/filters.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/presenter/presenter.h"
#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"

namespace Zeph::Presenter {

// Compiles the GLSL text at run time and makes a pipeline from it, which the caller then owns. The
// layout must match the bindings and push constants the text declares. The last argument only
// names the shader in the compile error.
VkPipeline MakeComputePipeline(VkDevice device, VkPipelineLayout layout, const std::string& text, const char* what) {
    const Gpu::GlslCompiler compiler;
    std::string error;
    const std::vector<u32> words = compiler.Compile(text, Gpu::GlslCompiler::Compute, error);
    // An empty word list is the sign of failure; the compiler's own message goes into the
    // exception.
    if (words.empty()) {
        throw std::runtime_error(std::string("Presentation ") + what + " shader: " + error);
    }
    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    moduleInfo.codeSize = words.size() * sizeof(u32);
    moduleInfo.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    Gpu::CheckVk(vkCreateShaderModule(device, &moduleInfo, nullptr, &module), "Create post-effect shader");
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult result = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // The module is needed only while the pipeline is created. Destroying it before the result is
    // checked keeps it from leaking when creation fails.
    vkDestroyShaderModule(device, module, nullptr);
    Gpu::CheckVk(result, "Create post-effect pipeline");
    return pipeline;
}

namespace {

using Gpu::CheckVk;

// Fast adaptive AA: finds the local edge direction from the diagonal neighbours, walks along the
// edge to both of its ends and blends towards the far side by how close the nearer end is.
constexpr const char* kFaaaText = R"(#version 450
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst;

float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
float lumaAt(vec2 uv) { return luma(textureLod(src, uv, 0.0).rgb); }

void main() {
    ivec2 size = imageSize(dst);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= size.x || p.y >= size.y) return;
    vec2 rcp = 1.0 / vec2(size);
    vec2 uv = (vec2(p) + 0.5) * rcp;
    vec4 centre = texelFetch(src, p, 0);
    float ne = luma(textureLodOffset(src, uv, 0.0, ivec2(1, -1)).rgb);
    float nw = luma(textureLodOffset(src, uv, 0.0, ivec2(-1, -1)).rgb);
    float se = luma(textureLodOffset(src, uv, 0.0, ivec2(1, 1)).rgb);
    float sw = luma(textureLodOffset(src, uv, 0.0, ivec2(-1, 1)).rgb);
    float a = sw - ne;
    float b = se - nw;
    float edgeH = abs(a + b);
    float edgeV = abs(a - b);
    vec3 rgb = centre.rgb;
    if (abs(edgeH - edgeV) >= 0.3125 * (0.5 * max(max(ne, nw), max(se, sw)) + 0.5)) {
        bool horizontal = edgeH > edgeV;
        vec2 stepv = horizontal ? vec2(0.0, rcp.y) : vec2(rcp.x, 0.0);
        vec2 along = rcp - stepv;
        float lumaC = luma(centre.rgb);
        float l1 = lumaAt(uv - stepv);
        float l2 = lumaAt(uv + stepv);
        float side = l2;
        if (abs(l1 - lumaC) > abs(l2 - lumaC)) {
            side = l1;
            stepv = -stepv;
        }
        float avg = (lumaC + side) * 0.5;
        float limit = abs(side - lumaC) * 0.25;
        vec2 uvEdge = uv + stepv * 0.5;
        vec2 uvN = uvEdge - along;
        vec2 uvP = uvEdge + along;
        float dN = lumaAt(uvN) - avg;
        float dP = lumaAt(uvP) - avg;
        bool doneN = abs(dN) > limit;
        bool doneP = abs(dP) > limit;
        const float Q[8] = float[8](1.0, 1.5, 2.0, 2.0, 2.0, 2.0, 4.0, 8.0);
        for (int i = 1; i < 8 && !(doneN && doneP); ++i) {
            if (!doneP) {
                uvP += along * Q[i];
                dP = lumaAt(uvP) - avg;
                doneP = abs(dP) > limit;
            }
            if (!doneN) {
                uvN -= along * Q[i];
                dN = lumaAt(uvN) - avg;
                doneN = abs(dN) > limit;
            }
        }
        float distN = horizontal ? uv.x - uvN.x : uv.y - uvN.y;
        float distP = horizontal ? uvP.x - uv.x : uvP.y - uv.y;
        float dEnd = distN < distP ? dN : dP;
        float offset = 0.5 - min(distN, distP) / (distN + distP);
        if (offset > 0.0 && (dEnd < 0.0) != (lumaC < avg)) {
            rgb = textureLod(src, uv + stepv * offset, 0.0).rgb;
        }
    }
    imageStore(dst, p, vec4(rgb, centre.a));
}
)";

// Edge-adaptive upsampling: a 12-texel neighbourhood, the local gradient's direction and
// strength from the four texels around the sample point, and a windowed kernel stretched along
// the edge and narrowed across it; the result is held inside the four nearest texels' range so
// that edges do not ring.
constexpr const char* kEasuText = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst;
layout(push_constant) uniform Constants { vec4 con0; vec4 con1; vec4 con2; vec4 con3; };

vec3 tap(ivec2 at) {
    ivec2 size = textureSize(src, 0);
    return texelFetch(src, clamp(at, ivec2(0), size - 1), 0).rgb;
}
float lumaOf(vec3 c) { return c.r * 0.5 + c.g + c.b * 0.5; }

// One corner of the bilinear footprint: gradient direction and an edge-strength measure.
void corner(inout vec2 dir, inout float len, float w, float u, float l, float c, float r, float d) {
    float dc = d - c;
    float cu = c - u;
    float lenY = abs(dc) + abs(cu);
    lenY = lenY > 0.0 ? clamp(abs(d - u) / max(abs(dc), abs(cu)), 0.0, 1.0) : 0.0;
    float dr = r - c;
    float cl = c - l;
    float lenX = abs(dr) + abs(cl);
    lenX = lenX > 0.0 ? clamp(abs(r - l) / max(abs(dr), abs(cl)), 0.0, 1.0) : 0.0;
    dir += vec2(r - l, d - u) * w;
    len += (lenX * lenX + lenY * lenY) * w;
}

void accumulate(inout vec3 sumC, inout float sumW, vec2 off, vec2 dir, vec2 len2, float lob, float clp, vec3 c) {
    vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len2;
    float d2 = min(dot(v, v), clp);
    float wB = 0.4 * d2 - 1.0;
    float wA = lob * d2 - 1.0;
    wB *= wB;
    wA *= wA;
    wB = 1.5625 * wB - 0.5625;
    float w = wB * wA;
    sumC += c * w;
    sumW += w;
}

void upscale(ivec2 op) {
    ivec2 outSize = imageSize(dst);
    if (op.x >= outSize.x || op.y >= outSize.y) return;
    vec2 pp = vec2(op) * con0.xy + con0.zw;
    vec2 fp = floor(pp);
    pp -= fp;
    ivec2 f0 = ivec2(fp);
    vec3 b = tap(f0 + ivec2(0, -1)), c = tap(f0 + ivec2(1, -1));
    vec3 e = tap(f0 + ivec2(-1, 0)), f = tap(f0), g = tap(f0 + ivec2(1, 0)), h = tap(f0 + ivec2(2, 0));
    vec3 i = tap(f0 + ivec2(-1, 1)), j = tap(f0 + ivec2(0, 1)), k = tap(f0 + ivec2(1, 1)), l = tap(f0 + ivec2(2, 1));
    vec3 n = tap(f0 + ivec2(0, 2)), o = tap(f0 + ivec2(1, 2));
    float bL = lumaOf(b), cL = lumaOf(c), eL = lumaOf(e), fL = lumaOf(f), gL = lumaOf(g), hL = lumaOf(h);
    float iL = lumaOf(i), jL = lumaOf(j), kL = lumaOf(k), lL = lumaOf(l), nL = lumaOf(n), oL = lumaOf(o);
    vec2 dir = vec2(0.0);
    float len = 0.0;
    corner(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bL, eL, fL, gL, jL);
    corner(dir, len, pp.x * (1.0 - pp.y), cL, fL, gL, hL, kL);
    corner(dir, len, (1.0 - pp.x) * pp.y, fL, iL, jL, kL, nL);
    corner(dir, len, pp.x * pp.y, gL, jL, kL, lL, oL);
    float dir2 = dot(dir, dir);
    dir = dir2 < 1.0 / 32768.0 ? vec2(1.0, 0.0) : dir * inversesqrt(dir2);
    len *= 0.5;
    len *= len;
    float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lob = 0.5 + (0.21 - 0.5) * len;
    float clp = 1.0 / lob;
    vec3 sumC = vec3(0.0);
    float sumW = 0.0;
    accumulate(sumC, sumW, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
    accumulate(sumC, sumW, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
    accumulate(sumC, sumW, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
    accumulate(sumC, sumW, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    accumulate(sumC, sumW, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    accumulate(sumC, sumW, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
    accumulate(sumC, sumW, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    accumulate(sumC, sumW, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
    accumulate(sumC, sumW, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
    accumulate(sumC, sumW, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    accumulate(sumC, sumW, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, o);
    accumulate(sumC, sumW, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, n);
    vec3 lo = min(min(f, g), min(j, k));
    vec3 hi = max(max(f, g), max(j, k));
    vec3 colour = abs(sumW) > 1e-6 ? sumC / sumW : f;
    imageStore(dst, op, vec4(clamp(colour, lo, hi), 1.0));
}

void main() {
    // 64 threads cover 16 x 16 pixels, four each: an 8 x 8 block and its three copies.
    uint t = gl_LocalInvocationID.x;
    ivec2 base = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(t % 8u, t / 8u);
    upscale(base);
    upscale(base + ivec2(8, 0));
    upscale(base + ivec2(0, 8));
    upscale(base + ivec2(8, 8));
}
)";

// Robust contrast-adaptive sharpening of the enlarged image: each pixel is pushed away from its
// four neighbours by a negative lobe, as far as keeps the result inside [0, 1] for the darkest
// and brightest of them (so it never rings past them), limited and scaled by the sharpness.
constexpr const char* kRcasText = R"(#version 450
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst;
layout(push_constant) uniform Constants { float sharpness; };

const float kLimit = 0.25 - 1.0 / 16.0;

vec4 tap(ivec2 at) { return texelFetch(src, clamp(at, ivec2(0), textureSize(src, 0) - 1), 0); }

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = imageSize(dst);
    if (p.x >= size.x || p.y >= size.y) return;
    vec3 b = tap(p + ivec2(0, -1)).rgb, d = tap(p + ivec2(-1, 0)).rgb, f = tap(p + ivec2(1, 0)).rgb;
    vec3 h = tap(p + ivec2(0, 1)).rgb;
    vec4 e = tap(p);
    vec3 mn = min(min(b, d), min(f, h));
    vec3 mx = max(max(b, d), max(f, h));
    vec3 hitMin = mix(vec3(0.0), min(mn, e.rgb) / (4.0 * mx), greaterThan(mx, vec3(0.0)));
    vec3 hitMax = mix(vec3(0.0), (1.0 - max(mx, e.rgb)) / (4.0 * mn - 4.0), lessThan(mn, vec3(1.0)));
    vec3 lobes = max(-hitMin, hitMax);
    float lobe = max(-kLimit, min(max(lobes.r, max(lobes.g, lobes.b)), 0.0)) * sharpness;
    imageStore(dst, p, vec4((lobe * (b + d + f + h) + e.rgb) / (4.0 * lobe + 1.0), e.a));
}
)";

// Horizontal Lanczos 2 reduction; the vertical one is the presentation shader's.
constexpr const char* kLanczosHText = R"(#version 450
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D dst;
layout(push_constant) uniform Sizes { int in_w; int out_w; int height; };

float lanczos2(float t) {
    t = abs(t);
    if (t < 0.00001) return 1.0;
    if (t >= 2.0) return 0.0;
    float p = 3.141592653589793 * t;
    return sin(p) * sin(p * 0.5) / (p * p * 0.5);
}

void main() {
    ivec2 o = ivec2(gl_GlobalInvocationID.xy);
    if (o.x >= out_w || o.y >= height) return;
    float ratio = float(in_w) / float(out_w);
    float pos = (float(o.x) + 0.5) * ratio - 0.5;
    float centre = floor(pos);
    int radius = int(ceil(2.0 * ratio));
    vec4 sum = vec4(0.0);
    float total = 0.0;
    for (int k = -radius; k <= radius; ++k) {
        float w = lanczos2((centre + float(k) - pos) / ratio);
        int x = clamp(int(centre) + k, 0, in_w - 1);
        sum += texelFetch(src, ivec2(x, o.y), 0) * w;
        total += w;
    }
    imageStore(dst, o, sum / total);
}
)";

// The shaders built here share one layout, so they differ only in their text. FAAA, EASU and RCAS
// go by the same name, filter, in a compile error.
VkPipeline MakeFilterPipeline(VkDevice device, VkPipelineLayout layout, FilterShader shader) {
    return MakeComputePipeline(device, layout, FilterShaderText(shader),
                               shader == FilterShader::LanczosH ? "Lanczos-H" : "filter");
}

// Rounds up so that the last partial group is dispatched too: 1080 rows in groups of 16 give 68,
// which cover 1088. The shaders drop the pixels past the image's edge.
u32 Groups(u32 size, u32 per) {
    return (size + per - 1) / per;
}

// Makes earlier compute writes visible to the reads in dstStage. It is a global memory barrier and
// names no image, which suffices because the filter images stay in the GENERAL layout and need no
// transition.
void SampledBarrier(VkCommandBuffer cb, VkPipelineStageFlags2 dstStage) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    barrier.dstStageMask = dstStage;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    // A following compute pass may also touch storage images, so storage access joins the sampled
    // read; for the fragment stage alone the sampled read is enough.
    if (dstStage & VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT) {
        barrier.dstAccessMask |= VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    }
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cb, &dependency);
}

} // namespace

std::string Cmaa2ShaderText(FilterShader shader);

std::string FilterShaderText(FilterShader shader) {
    switch (shader) {
    case FilterShader::Faaa:
        return kFaaaText;
    case FilterShader::Fsr1Easu:
        return kEasuText;
    case FilterShader::Fsr1Rcas:
        return kRcasText;
    case FilterShader::LanczosH:
        return kLanczosHText;
    // A value without a case above ends up there, so a new filter shader needs its own case here
    // or in Cmaa2ShaderText.
    default:
        return Cmaa2ShaderText(shader);
    }
}

// Lists the output size of each enlarging pass, none of which more than doubles an axis: 1280 x
// 720 to 3840 x 2160 gives 2560 x 1440 and then 3840 x 2160. An empty list means there is nothing
// to enlarge. The target should be no smaller than the source on either axis, which RecordFilters
// checks before it calls UpscaleFsr1.
std::vector<VkExtent2D> Fsr1Passes(VkExtent2D from, VkExtent2D to) {
    std::vector<VkExtent2D> passes;
    VkExtent2D current = from;
    // Doubling zero stays at zero, so the loop below would never end.
    if (current.width == 0 || current.height == 0) {
        return passes;
    }
    while (current.width < to.width || current.height < to.height) {
        current = {std::min(2 * current.width, to.width), std::min(2 * current.height, to.height)};
        passes.push_back(current);
    }
    return passes;
}

std::array<f32, 16> Fsr1Constants(VkExtent2D in, VkExtent2D out) {
    const f32 iw = static_cast<f32>(in.width);
    const f32 ih = static_cast<f32>(in.height);
    const f32 sx = iw / static_cast<f32>(out.width);
    const f32 sy = ih / static_cast<f32>(out.height);
    // The order is fixed by the Constants block of the EASU shader. The third and fourth values
    // line up pixel centres: output x maps to (x + 0.5) * sx - 0.5. From 1280 to 1920, sx is 0.667
    // and the offset -0.167, so pixel 0 samples between texels -1 and 0, and the shader clamps the
    // first to the edge.
    return {sx,        sy,        0.5f * sx - 0.5f, 0.5f * sy - 0.5f, 1.0f / iw, 1.0f / ih, 1.0f / iw, -1.0f / ih,
            -1.0f / iw, 2.0f / ih, 1.0f / iw,        2.0f / ih,        0.0f,      4.0f / ih, 0.0f,      0.0f};
}

// Each stop halves the strength: 0 gives 1, 1 gives 0.5 and 2 gives 0.25. The RCAS shader
// multiplies its lobe by this.
f32 RcasAmount(f32 stops) {
    return std::exp2(-stops);
}

// Creates just what the current settings call for and leaves the other handles untouched.
// RecordFilters tests the handles for null to see which filters exist, so those not chosen must be
// null beforehand.
void BuildFilterPipelines(State& state) {
    const VkDevice device = state.device;
    const bool fsr1 = state.scalingFilter == kScalingFsr1;
    const bool faaa = state.antiAliasing == kAntiAliasingFaaa || state.antiAliasing == kAntiAliasingSmaaFaaa;
    if (fsr1 || faaa) {
        VkDescriptorSetLayoutBinding bindings[2]{};
        // The shaders in this file all declare these two bindings: the image read at 0 and the
        // image written at 1. BindFilterPass has to fill them with the same numbers and types.
        bindings[0] = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        bindings[1] = {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo setLayout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        // BindFilterPass pushes its descriptors straight into the command buffer, which Vulkan
        // allows only for a set layout made with this flag.
        setLayout.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        setLayout.bindingCount = 2;
        setLayout.pBindings = bindings;
        CheckVk(vkCreateDescriptorSetLayout(device, &setLayout, nullptr, &state.filterSetLayout),
                "Create presentation filter descriptor layout");
        // Sized for the largest user, the sixteen floats of EASU. RCAS uses 4 of the bytes and
        // Lanczos-H 12.
        const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 64};
        VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout.setLayoutCount = 1;
        layout.pSetLayouts = &state.filterSetLayout;
        // FAAA takes no constants, so without FSR 1 the layout declares no range.
        layout.pushConstantRangeCount = fsr1 ? 1 : 0;
        layout.pPushConstantRanges = &push;
        CheckVk(vkCreatePipelineLayout(device, &layout, nullptr, &state.filterPipelineLayout),
                "Create presentation filter pipeline layout");
        if (faaa) {
            state.faaaPipeline = MakeFilterPipeline(device, state.filterPipelineLayout, FilterShader::Faaa);
        }
        if (fsr1) {
            state.fsr1Pipeline = MakeFilterPipeline(device, state.filterPipelineLayout, FilterShader::Fsr1Easu);
            state.rcasPipeline = MakeFilterPipeline(device, state.filterPipelineLayout, FilterShader::Fsr1Rcas);
            // Built along with FSR 1 because that setting also handles images wider than the drawn
            // rectangle, which have to shrink.
            state.lanczosHPipeline = MakeFilterPipeline(device, state.filterPipelineLayout, FilterShader::LanczosH);
        }
    }
    if (state.antiAliasing == kAntiAliasingCmaa2) {
        BuildCmaa2Pipelines(state);
    }
}

// Handles of filters that were not built are null, and Vulkan ignores a request to destroy those.
// The GPU must be done with the others. The fields keep their old values, so this runs once for
// each set of handles.
void DestroyFilterPipelines(State& state) {
    const VkDevice device = state.device;
    for (VkPipeline p : {state.faaaPipeline, state.fsr1Pipeline, state.rcasPipeline, state.lanczosHPipeline,
                         state.cmaa2Pipelines[0],
                         state.cmaa2Pipelines[1], state.cmaa2Pipelines[2], state.cmaa2Pipelines[3]}) {
        vkDestroyPipeline(device, p, nullptr);
    }
    vkDestroyPipelineLayout(device, state.filterPipelineLayout, nullptr);
    vkDestroyDescriptorSetLayout(device, state.filterSetLayout, nullptr);
    vkDestroyPipelineLayout(device, state.cmaa2PipelineLayout, nullptr);
    vkDestroyDescriptorSetLayout(device, state.cmaa2SetLayout, nullptr);
}

// Records what a pass needs up to its dispatch; push constants and the dispatch itself are left to
// the caller, since they differ by shader. The source must be in the GENERAL layout, and the
// pipeline must have been made with filterPipelineLayout.
void BindFilterPass(VkCommandBuffer cb, VkPipeline pipeline, VkImageView source, FilterImage& target) {
    State& state = Get();
    // A new image starts in an undefined layout and is moved to GENERAL once, losing no content
    // that matters because the pass writes the whole image. The flag is set when the barrier is
    // recorded, not when it runs, so later users rely on this command buffer being submitted
    // first.
    if (!target.layoutReady) {
        target.layoutReady = true;
        VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = target.image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &barrier;
        vkCmdPipelineBarrier2(cb, &dependency);
    }
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    // One layout serves both sampling and storing, so the output of one pass becomes the input of
    // the next without a transition.
    const VkDescriptorImageInfo sampled{state.presentationSampler, source, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo storage{VK_NULL_HANDLE, target.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet writes[2]{};
    writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[0].pImageInfo = &sampled;
    writes[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[1].dstBinding = 1;
    writes[1].descriptorCount = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    writes[1].pImageInfo = &storage;
    state.pushDescriptorSet(cb, VK_PIPELINE_BIND_POINT_COMPUTE, state.filterPipelineLayout, 0, 2, writes);
}

// Chains the EASU passes, each reading the image the one before wrote, then sharpens the last.
// Returns the source itself when there is nothing to enlarge.
VkImageView UpscaleFsr1(FrameSlot& slot, VkImageView source, VkExtent2D from, VkExtent2D to) {
    State& state = Get();
    const VkCommandBuffer cb = slot.commandBuffer;
    const std::vector<VkExtent2D> passes = Fsr1Passes(from, to);
    VkExtent2D current = from;
    VkImageView view = source;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const VkExtent2D next = passes[i];
        // The chain grows on demand and keeps its images for later frames, element i for pass i.
        if (slot.fsrChain.size() <= i) {
            slot.fsrChain.emplace_back();
        }
        FilterImage& image = slot.fsrChain[i];
        EnsureFilterImage(image, next.width, next.height, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
        BindFilterPass(cb, state.fsr1Pipeline, view, image);
        const std::array<f32, 16> constants = Fsr1Constants(current, next);
        vkCmdPushConstants(cb, state.filterPipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                           constants.data());
        // The EASU shader has 64 threads, but each writes four pixels, so a group covers 16 x 16
        // and the divisor is 16, not 64.
        vkCmdDispatch(cb, Groups(next.width, 16), Groups(next.height, 16), 1);
        // Without it the next pass could sample texels this one is still writing.
        SampledBarrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
        current = next;
        view = image.view;
    }
    // A smaller enlargement than before can need fewer passes; the images left over are freed.
    while (slot.fsrChain.size() > passes.size()) {
        DestroyFilterImage(slot.fsrChain.back());
        slot.fsrChain.pop_back();
    }
    // Reached with a zero-sized source or one already at the drawn size; the sharpened image of
    // earlier frames is then of no more use.
    if (passes.empty()) {
        DestroyFilterImage(slot.fsrSharpened);
        return view;
    }
    // The enlarged image is sharpened once, at the drawn size.
    EnsureFilterImage(slot.fsrSharpened, current.width, current.height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
    // At this point view is the last chain image and current its size. Source and target have to
    // be equally large because RCAS reads texel for pixel and does not scale.
    BindFilterPass(cb, state.rcasPipeline, view, slot.fsrSharpened);
    const f32 sharpness = RcasAmount(kRcasSharpnessStops);
    vkCmdPushConstants(cb, state.filterPipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(sharpness), &sharpness);
    vkCmdDispatch(cb, Groups(current.width, 16), Groups(current.height, 16), 1);
    // The sharpened image ends the chain, so only fragment reads have to wait for it.
    SampledBarrier(cb, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT);
    return slot.fsrSharpened.view;
}

// Takes the image's own size in w and h and the place it is drawn in rect. The view returned is
// either the source or one owned by the slot, so the caller must not destroy it.
VkImageView RecordFilters(FrameSlot& slot, VkImageView source, u32 w, u32 h, const PresentationRect& rect) {
    State& state = Get();
    const VkCommandBuffer cb = slot.commandBuffer;
    VkImageView view = source;
    // CMAA2 needs the sRGB view of the image. Its setting builds no FAAA pipeline, so an image
    // without such a view goes on without antialiasing.
    if (slot.displaySrgbView != VK_NULL_HANDLE && state.cmaa2Pipelines[0] != VK_NULL_HANDLE) {
        view = RecordCmaa2(slot, w, h);
    } else if (state.faaaPipeline != VK_NULL_HANDLE) {
        EnsureFilterImage(slot.faaaOutput, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
        BindFilterPass(cb, state.faaaPipeline, view, slot.faaaOutput);
        vkCmdDispatch(cb, Groups(w, 16), Groups(h, 16), 1);
        // Whether a scaling pass or the fragment shader reads this next is decided further down,
        // so both stages wait.
        SampledBarrier(cb, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
        view = slot.faaaOutput.view;
    }
    // The pipeline is tested as well as the setting, so FSR 1 chosen before its pipelines exist
    // falls back to the unscaled view. Scaling images from earlier frames are freed.
    if (state.scalingFilter != kScalingFsr1 || state.fsr1Pipeline == VK_NULL_HANDLE) {
        ReleaseScalingChain(slot);
        return view;
    }
    const u32 dw = rect.width;
    const u32 dh = rect.height;
    // Enlarges only if neither axis shrinks and at least one grows; an image of exactly the drawn
    // size is neither scaled nor sharpened.
    if (w <= dw && h <= dh && (w < dw || h < dh)) {
        return UpscaleFsr1(slot, view, {w, h}, {dw, dh});
    }
    // Reduces the width alone and keeps the height: 3840 x 2160 drawn at 1920 x 1080 becomes 1920
    // x 2160, and the rows are left to the presentation shader.
    if (w > dw) {
        // One image is enough here, so the rest of a longer enlarging chain is freed while the
        // first is kept for reuse.
        while (slot.fsrChain.size() > 1) {
            DestroyFilterImage(slot.fsrChain.back());
            slot.fsrChain.pop_back();
        }
        if (slot.fsrChain.empty()) {
            slot.fsrChain.emplace_back();
        }
        FilterImage& image = slot.fsrChain[0];
        // Lanczos has negative weights, so sums can leave the range 0 to 1; half floats carry them
        // on to the vertical step. The format also matches the rgba16f the shader declares.
        EnsureFilterImage(image, dw, h, VK_FORMAT_R16G16B16A16_SFLOAT,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
        BindFilterPass(cb, state.lanczosHPipeline, view, image);
        // Same order as in_w, out_w and height in the shader's Sizes block.
        const s32 sizes[3] = {static_cast<s32>(w), static_cast<s32>(dw), static_cast<s32>(h)};
        vkCmdPushConstants(cb, state.filterPipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(sizes), sizes);
        vkCmdDispatch(cb, Groups(dw, 16), Groups(h, 16), 1);
        SampledBarrier(cb, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT);
        return image.view;
    }
    // Reached when the size already matches or only the height is too large; neither case needs a
    // compute pass for scaling.
    ReleaseScalingChain(slot);
    return view;
}

// Covers the sharpened image as well as the chain. Antialiasing outputs stay, because they depend
// on the image's size and not on the scaling.
void ReleaseScalingChain(FrameSlot& slot) {
    for (FilterImage& image : slot.fsrChain) {
        DestroyFilterImage(image);
    }
    slot.fsrChain.clear();
    DestroyFilterImage(slot.fsrSharpened);
}

// Frees the images and buffers the filters hold for one slot. The GPU must have finished the
// slot's commands, since the buffers are destroyed at once.
void ReleaseFilterResources(FrameSlot& slot) {
    ReleaseScalingChain(slot);
    for (FilterImage* image : {&slot.faaaOutput, &slot.cmaa2Edges, &slot.cmaa2Heads, &slot.cmaa2Output}) {
        DestroyFilterImage(*image);
    }
    const VkDevice device = Get().device;
    for (FilterBuffer& buffer : slot.cmaa2Buffers) {
        vkDestroyBuffer(device, buffer.buffer, nullptr);
        vkFreeMemory(device, buffer.memory, nullptr);
        // Cleared so that a second release passes null handles, which Vulkan ignores.
        buffer = {};
    }
}

} // namespace Zeph::Presenter
