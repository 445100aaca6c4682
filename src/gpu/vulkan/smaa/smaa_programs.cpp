// Our three compute passes around the SMAA header: each invocation is one pixel, with the
// coordinates and offsets the header's vertex stages would have interpolated computed in place.
#include <fmt/format.h>

#include "gpu/vulkan/smaa/scene_resolve.h"

namespace Gpu {

namespace {

// The header's language hooks for compute: every sample takes an explicit level, since compute
// has no derivatives.
constexpr const char* kPrelude = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Metrics { vec4 metrics; } pc;
#define SMAA_RT_METRICS pc.metrics
#define SMAA_PRESET_HIGH 1
#define SMAA_CUSTOM_SL 1
#define SMAATexture2D(tex) sampler2D tex
#define SMAATexturePass2D(tex) tex
#define SMAASampleLevelZero(tex, coord) textureLod(tex, coord, 0.0)
#define SMAASampleLevelZeroPoint(tex, coord) textureLod(tex, coord, 0.0)
#define SMAASampleLevelZeroOffset(tex, coord, offset) textureLodOffset(tex, coord, 0.0, offset)
#define SMAASample(tex, coord) textureLod(tex, coord, 0.0)
#define SMAASamplePoint(tex, coord) textureLod(tex, coord, 0.0)
#define SMAASampleOffset(tex, coord, offset) textureLodOffset(tex, coord, 0.0, offset)
#define SMAA_FLATTEN
#define SMAA_BRANCH
#define lerp(a, b, t) mix(a, b, t)
#define saturate(a) clamp(a, 0.0, 1.0)
#define mad(a, b, c) fma(a, b, c)
#define float2 vec2
#define float3 vec3
#define float4 vec4
#define int2 ivec2
#define int3 ivec3
#define int4 ivec4
#define bool2 bvec2
#define bool3 bvec3
#define bool4 bvec4
// The edge functions drop pixels without edges; here those pixels store no edge instead.
#define discard return vec2(0.0)
)";

constexpr const char* kPixel = R"(
ivec2 Pixel() { return ivec2(gl_GlobalInvocationID.xy); }
bool Outside(ivec2 p) { return any(greaterThanEqual(p, ivec2(SMAA_RT_METRICS.zw))); }
vec2 Texcoord(ivec2 p) { return (vec2(p) + 0.5) * SMAA_RT_METRICS.xy; }
)";

// Edges by luma, and the colour copied to the scratch image for a target blended in place.
constexpr const char* kEdges = R"(
layout(set = 0, binding = 0) uniform sampler2D colorTex;
layout(set = 0, binding = 1) uniform DEPTH_SAMPLER depthTex;
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D edgesOut;
layout(set = 0, binding = 4, rgba8) uniform writeonly image2D scratchOut;
void main() {
    ivec2 p = Pixel();
    if (Outside(p)) return;
    vec2 uv = Texcoord(p);
    vec4 offset[3];
    SMAAEdgeDetectionVS(uv, offset);
    vec2 e = SMAALumaEdgeDetectionPS(uv, offset, colorTex);
    imageStore(edgesOut, p, vec4(e, 0.0, 0.0));
    imageStore(scratchOut, p, texelFetch(colorTex, p, 0));
}
)";

constexpr const char* kWeights = R"(
layout(set = 0, binding = 0) uniform sampler2D edgesTex;
layout(set = 0, binding = 1) uniform sampler2D areaTex;
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D weightsOut;
layout(set = 0, binding = 3) uniform sampler2D searchTex;
void main() {
    ivec2 p = Pixel();
    if (Outside(p)) return;
    vec2 uv = Texcoord(p);
    vec2 pixcoord;
    vec4 offset[3];
    SMAABlendingWeightCalculationVS(uv, pixcoord, offset);
    imageStore(weightsOut, p, SMAABlendingWeightCalculationPS(uv, pixcoord, offset, edgesTex, areaTex, searchTex, vec4(0.0)));
}
)";

// The input is read through an sRGB view, so blending is linear; the output view is UNORM and
// gets the encoding back.
constexpr const char* kBlend = R"(
layout(set = 0, binding = 0) uniform sampler2D colorTex;
layout(set = 0, binding = 1) uniform sampler2D blendTex;
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D colorOut;
vec3 Encode(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, greaterThan(c, vec3(0.0031308)));
}
void main() {
    ivec2 p = Pixel();
    if (Outside(p)) return;
    vec2 uv = Texcoord(p);
    vec4 offset;
    SMAANeighborhoodBlendingVS(uv, offset);
    vec4 c = SMAANeighborhoodBlendingPS(uv, offset, colorTex, blendTex);
    imageStore(colorOut, p, vec4(Encode(c.rgb), c.a));
}
)";

} // namespace

std::string SmaaProgram(u32 pass, std::string_view header) {
    std::string source = kPrelude;
    source += header;
    source += kPixel;
    switch (pass) {
    case 0:
    case 3:
        source = fmt::format("{}\n#define DEPTH_SAMPLER {}\n{}", source, pass == 3 ? "sampler2DMS" : "sampler2D", kEdges);
        break;
    case 1:
        source += kWeights;
        break;
    default:
        source += kBlend;
        break;
    }
    return source;
}

} // namespace Gpu
