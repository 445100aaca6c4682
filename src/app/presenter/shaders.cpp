/*
 * Generates the GLSL for putting the game image on the screen and turns it into Vulkan pipelines.
 * The text functions join fixed pieces in a set order, a compiler makes SPIR-V words of the
 * result, and the words become short-lived shader modules for MakeGraphicsPipeline. Display levels
 * are written into the text as literals, so they are fixed once a pipeline is built.
 * BuildPresentationPipelines reads the surface format, HDR mode and pipeline layout from the
 * shared State and stores the pipelines there, so those fields must be set before it runs. The
 * overlay shader is kept apart: it is compiled once per process and handed out as words.
 */
#include "app/presenter/shaders.h"

#include <fmt/format.h>
#include <mutex>
#include <stdexcept>

#include "app/presenter/presenter.h"
#include "diagnostics/frame_capture.h"
#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"

namespace Zeph::Presenter {

namespace {

constexpr f32 kHighlightGain = 1.5f;

// Declares the names the later pieces rely on: game, gamma, uv and color. It has no newline at its
// end; both filter texts begin with one.
constexpr const char* kHeader = "#version 450\n"
                                "layout(set = 0, binding = 0) uniform sampler2D game;\n"
                                "layout(push_constant) uniform Output { float gamma; };\n"
                                "layout(location = 0) in vec2 uv;\n"
                                "layout(location = 0) out vec4 color;";

// Both bodies call filtered(), so exactly one of the two filter texts has to stand in front of
// them.
constexpr const char* kPlainFilter = "\nvec4 filtered(vec2 uv) { return texture(game, uv); }\n";

// Vertical only: the horizontal axis was already scaled by the compute filters. The taps read
// level 0 explicitly: the loop's length differs between pixels, where implicit derivatives are
// undefined.
constexpr const char* kLanczosFilter = R"(
float lanczos_weight(float x) {
    x = abs(x);
    if (x < 0.00001) return 1.0;
    if (x >= 2.0) return 0.0;
    float p = 3.141592653589793 * x;
    return sin(p) * sin(p * 0.5) / (p * p * 0.5);
}
vec4 filtered(vec2 uv) {
    vec2 size = vec2(textureSize(game, 0));
    float ratio = max(fwidth(uv.y) * size.y, 1.0);
    if (ratio <= 1.0001) return texture(game, uv);
    float pos = uv.y * size.y - 0.5;
    float center = floor(pos);
    int radius = int(ceil(2.0 * ratio));
    vec4 sum = vec4(0.0);
    float total = 0.0;
    for (int y = -radius; y <= radius; ++y) {
        float w = lanczos_weight((center + float(y) - pos) / ratio);
        float vy = (clamp(center + float(y), 0.0, size.y - 1.0) + 0.5) / size.y;
        sum += textureLod(game, vec2(uv.x, vy), 0.0) * w;
        total += w;
    }
    return sum / total;
}
)";

// Negative samples are cut to zero first, because pow of a negative base is undefined in GLSL. A
// gamma of 1 leaves the picture as it is.
constexpr const char* kSdrBody = R"(
void main() {
    color = vec4(pow(max(filtered(uv).rgb, vec3(0.0)), vec3(gamma)), 1.0);
}
)";

// Shared by the presentation's HDR body and the overlay shader, and must precede both. The matrix
// is column-major and takes linear BT.709 to BT.2020; each of its rows adds up to 1 (0.6274 +
// 0.3293 + 0.0433), so white stays white. The input is in nits, with 10000 giving code 1.
constexpr const char* kPqEncodeText = R"(
const float pq_m1 = 0.1593017578125, pq_m2 = 78.84375, pq_c1 = 0.8359375, pq_c2 = 18.8515625, pq_c3 = 18.6875;
const mat3 to2020 = mat3(0.6274, 0.0691, 0.0164, 0.3293, 0.9195, 0.0880, 0.0433, 0.0114, 0.8956);
vec3 pq_encode(vec3 nits) {
    vec3 p = pow(clamp(nits / 10000.0, 0.0, 1.0), vec3(pq_m1));
    return pow((pq_c1 + pq_c2 * p) / (1.0 + pq_c3 * p), vec3(pq_m2));
}
float pq_encode(float nits) {
    float p = pow(clamp(nits / 10000.0, 0.0, 1.0), pq_m1);
    return pow((pq_c1 + pq_c2 * p) / (1.0 + pq_c3 * p), pq_m2);
}
)";

// Needs paper_white, highlight_gain, source_pq and max_lum declared before it. One boost serves
// all three channels, so their ratios hold. With paper white 200 and gain 1.5, a brightest channel
// of 0.8 gives t = 0.5 and a boost of 225, and 1.0 gives 300. On the shoulder, max_lum 0.9 puts
// the knee at 0.85: there rest is 1 and the curve joins the untouched part without a step, while
// at e = 1 rest is 0 and the result is max_lum, the display's peak.
constexpr const char* kHdrMain = R"(
float pq_decode(float pq) {
    float p = pow(pq, 1.0 / pq_m2);
    return 10000.0 * pow(max(p - pq_c1, 0.0) / (pq_c2 - pq_c3 * p), 1.0 / pq_m1);
}
void main() {
    vec3 lin = pow(clamp(filtered(uv).rgb, 0.0, 1.0), vec3(gamma * 2.2));
    float brightest = max(lin.r, max(lin.g, lin.b));
    float t = smoothstep(0.6, 1.0, brightest);
    float boost = paper_white * (1.0 + (highlight_gain - 1.0) * t * t);
    vec3 nits = lin * boost;
    if (max_lum < 1.0) {
        // Soft shoulder: highlights past the knee are compressed so the brightest code lands on
        // the display's peak instead of clipping.
        float knee = 1.5 * max_lum - 0.5;
        float peak = brightest * boost;
        float e = min(pq_encode(peak) / source_pq, 1.0);
        if (e > knee) {
            float rest = (1.0 - e) / (1.0 - knee);
            float shoulder = max_lum - (max_lum - knee) * rest * rest * rest;
            nits *= pq_decode(shoulder * source_pq) / peak;
        }
    }
    color = vec4(pq_encode(to2020 * nits), 1.0);
}
)";

// Needs no vertex buffer: indices 0, 1 and 2 give uv (0,0), (2,0) and (0,2), hence positions
// (-1,-1), (3,-1) and (-1,3). This one triangle covers the screen, and uv runs from 0 to 1 over
// the visible part.
constexpr const char* kVertexText = R"(#version 450
layout(location = 0) out vec2 uv;
void main() {
    uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Black texels are discarded, so the occlusion query counts the visible ones; the blend keeps the
// target as it was.
constexpr const char* kProbeText = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D game;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() {
    if (texture(game, uv).rgb == vec3(0.0)) discard;
    color = vec4(0.0);
}
)";

// The caller owns the module and must destroy it. Vulkan wants the code size in bytes, not in
// words.
VkShaderModule MakeModule(VkDevice device, const std::vector<u32>& words, const char* operation) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = words.size() * sizeof(u32);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    Gpu::CheckVk(vkCreateShaderModule(device, &info, nullptr, &module), operation);
    return module;
}

// An empty result is the sign of failure. The compiler's message is appended directly to the
// prefix, which therefore brings its own colon and space.
std::vector<u32> CompileOrThrow(const Gpu::GlslCompiler& compiler, const std::string& text, int kind,
                                const char* what) {
    std::string error;
    std::vector<u32> words = compiler.Compile(text, kind, error);
    if (words.empty()) {
        throw std::runtime_error(std::string(what) + error);
    }
    return words;
}

VkPipeline MakePipeline(const State& state, VkShaderModule vertex, VkShaderModule fragment, bool keepTarget,
                        const char* operation) {
    GraphicsPipelineDesc desc;
    desc.vertex = vertex;
    desc.fragment = fragment;
    desc.layout = state.presentationPipelineLayout;
    desc.format = state.surfaceFormat.format;
    // Zero times the source plus one times the target leaves every pixel unchanged, so the probe
    // can draw over a picture without altering it. Otherwise blending stays off and the shader's
    // colour replaces the target.
    if (keepTarget) {
        desc.blend.blendEnable = VK_TRUE;
        desc.blend.srcColorBlendFactor = VK_BLEND_FACTOR_ZERO;
        desc.blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        desc.blend.colorBlendOp = VK_BLEND_OP_ADD;
        desc.blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        desc.blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        desc.blend.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    return MakeGraphicsPipeline(state.device, desc, operation);
}

} // namespace

VkPipeline MakeGraphicsPipeline(VkDevice device, const GraphicsPipelineDesc& desc, const char* operation) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = desc.vertex;
    stages[0].pName = "main";
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = desc.fragment;
    stages[1].pName = "main";
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the winding of the full-screen triangle does not matter.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState attachment = desc.blend;
    // Overwrites whatever mask the caller put into desc.blend, so channels cannot be masked
    // through the description.
    attachment.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    // Both must be set in the command buffer before drawing. In return, a new swapchain size needs
    // no new pipeline.
    const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamics;
    const VkFormat format = desc.format;
    // Takes the place of a render pass: the format given here has to match the attachment used
    // when rendering begins, so a changed surface format calls for a new pipeline.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = desc.vertexInput != nullptr ? desc.vertexInput : &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = desc.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Gpu::CheckVk(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline), operation);
    return pipeline;
}

// The ratio falls below 1 when the display peak is under 1.5 times the paper white. With paper
// white 200 the boosted level is 300 nits: a peak of 1000 leaves the shoulder off, a peak of 250
// turns it on.
HdrConstants ComputeHdrConstants(f32 paperWhite, f32 peak) {
    const f32 boosted = paperWhite * kHighlightGain;
    const f64 source = FrameCapture::NitsToPq(boosted);
    return {source, FrameCapture::NitsToPq(peak) / source};
}

std::string PresentationVertexText() {
    return kVertexText;
}

std::string PresentationFragmentText(s32 scalingFilter, bool hdr, f32 paperWhite, f32 peak) {
    std::string text = kHeader;
    // The Lanczos text helps only when shrinking: 2160 rows shown on 1080 give a ratio of 2, a
    // radius of 4 and 9 taps. At a ratio of 1 or when enlarging, it falls back to a plain sample.
    text += scalingFilter == 1 ? kLanczosFilter : kPlainFilter;
    if (!hdr) {
        text += kSdrBody;
        return text;
    }
    const HdrConstants constants = ComputeHdrConstants(paperWhite, peak);
    text += kPqEncodeText;
    // Fixed notation keeps a decimal point in the literals, so 200 is written as 200.0. They must
    // come before kHdrMain, which reads them.
    text += fmt::format("const float paper_white = {:.1f}, highlight_gain = {:.1f}, source_pq = {:.9f}, "
                        "max_lum = {:.9f};\n",
                        paperWhite, kHighlightGain, constants.sourcePq, constants.maxLum);
    text += kHdrMain;
    return text;
}

std::string SplashProbeFragmentText() {
    return kProbeText;
}

// White interface pixels land on the paper white, without the highlight boost of the game image.
// Alpha passes through unencoded and the colour is not multiplied by it.
std::string OverlayHdrText(f32 paperWhite) {
    std::string text = "#version 450\n"
                       "layout(location = 0) out vec4 color;\n"
                       "layout(set = 0, binding = 0) uniform texture2D ui_texture;\n"
                       "layout(set = 1, binding = 0) uniform sampler ui_sampler;\n"
                       "layout(location = 0) in struct { vec4 Color; vec2 UV; } ui;\n";
    text += kPqEncodeText;
    text += fmt::format("const float paper_white = {:.1f};\n", paperWhite);
    text += R"(
void main() {
    vec4 sdr = ui.Color * texture(sampler2D(ui_texture, ui_sampler), ui.UV);
    vec3 lin = pow(clamp(sdr.rgb, 0.0, 1.0), vec3(2.2));
    color = vec4(pq_encode(to2020 * (lin * paper_white)), sdr.a);
}
)";
    return text;
}

// The first call's paper white decides the shader; later calls get the same words whatever level
// they pass. If compilation throws, the flag stays unset and the next call tries again.
const std::vector<u32>& BuildOverlayHdrShader(f32 paperWhite) {
    static std::vector<u32> words;
    static std::once_flag once;
    std::call_once(once, [&] {
        const Gpu::GlslCompiler compiler;
        words = CompileOrThrow(compiler, OverlayHdrText(paperWhite), Gpu::GlslCompiler::Fragment,
                               "HDR10 overlay shader: ");
    });
    return words;
}

// Overwrites the pipeline handles in the state without destroying the old ones, so a caller that
// rebuilds has to destroy them first, as SwitchToSdr does. All compiling is done before the first
// Vulkan object is made.
void BuildPresentationPipelines(State& state) {
    const Gpu::GlslCompiler compiler;
    const std::vector<u32> vertexWords =
        CompileOrThrow(compiler, PresentationVertexText(), Gpu::GlslCompiler::Vertex, "Presentation shader: ");
    const std::vector<u32> fragmentWords = CompileOrThrow(
        compiler,
        PresentationFragmentText(state.scalingFilter, state.hdrActive, state.hdrOutput.paperWhite, state.hdrOutput.peak),
        Gpu::GlslCompiler::Fragment, "Presentation shader: ");
    // Stays empty without a query pool, and then the probe's module and pipeline are skipped
    // below.
    std::vector<u32> probeWords;
    if (state.splashQueryPool != VK_NULL_HANDLE) {
        probeWords = CompileOrThrow(compiler, SplashProbeFragmentText(), Gpu::GlslCompiler::Fragment,
                                    "Splash frame probe shader: ");
    }
    // Zeroed so that the guard, which is in place before the first creation, can tell modules that
    // were made from those a throw prevented.
    VkShaderModule modules[3]{};
    // The modules go whatever happens; the pipelines hold what they need.
    struct ModuleGuard {
        VkDevice device;
        VkShaderModule* modules;
        ~ModuleGuard() {
            for (int i = 0; i < 3; ++i) {
                if (modules[i] != VK_NULL_HANDLE) {
                    vkDestroyShaderModule(device, modules[i], nullptr);
                }
            }
        }
    } guard{state.device, modules};
    modules[0] = MakeModule(state.device, vertexWords, "Create presentation shader");
    modules[1] = MakeModule(state.device, fragmentWords, "Create presentation shader");
    state.presentationPipeline =
        MakePipeline(state, modules[0], modules[1], false, "Create presentation pipeline");
    if (!probeWords.empty()) {
        modules[2] = MakeModule(state.device, probeWords, "Create splash frame probe shader");
        state.splashProbePipeline =
            MakePipeline(state, modules[0], modules[2], true, "Create splash frame probe pipeline");
    }
}

} // namespace Zeph::Presenter
