// Pipeline construction on the device: whole pipelines and linked library parts draw the same
// pixels, the squaring variant squares the target, the rect-list geometry shader fills the
// rectangle of three corners, states differing only in dynamic fields share a key, and states no
// device can build are refused with a line instead of reaching the driver.
#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/pipelines/pipeline_build.h"
#include "gpu/vulkan/pipelines/rect_list.h"
#include "pipeline_fixture.h"

namespace PipelineTest {
namespace {

using F = Gpu::FixedPipelineState;

// Matches by prefix, so a test names the stable start of a line and not its details. A hit says
// that such a line exists somewhere in the list, not which call added it or how often. The list is
// read under its own mutex, which has to stay held for the whole search.
bool HasIssue(Gpu::Renderer::Impl& r, const std::string& prefix) {
    std::lock_guard lock(r.reports.issueMutex);
    return std::any_of(r.reports.issues.begin(), r.reports.issues.end(),
                       [&](const std::string& i) { return i.starts_with(prefix); });
}

// Starts from value-initialised capabilities so that a test can switch on just the one flag it is
// about and know that the others do not hide a difference.
Gpu::PipelineCaps NoDynamics() {
    Gpu::PipelineCaps caps{};
    caps.path = Gpu::ShaderPath::Monolithic;
    return caps;
}

// Each row changes one field of a base state and compares the keys of the two states after
// restriction. A row that names a capability is run twice: with the field dynamic the keys must
// agree, with it baked in they must differ. A row with null is run once and its keys must differ.
TEST(RestrictToDevice, StatesDifferingOnlyInDynamicFieldsShareAKey) {
    struct Case {
        const char* name;
        bool Gpu::PipelineCaps::*dynamic; // null: the field is never dynamic
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // each one edits the state in place.
        void (*change)(F&);
    } cases[] = {
        {"negative one to one", &Gpu::PipelineCaps::depthClipNegativeOneToOne, [](F& s) { s.flags ^= F::NegativeOneToOne; }},
        {"depth clamp", &Gpu::PipelineCaps::depthClampEnable, [](F& s) { s.flags ^= F::DepthClamp; }},
        {"alpha to coverage", &Gpu::PipelineCaps::alphaToCoverageEnable, [](F& s) { s.flags ^= F::AlphaToCoverage; }},
        {"samples", &Gpu::PipelineCaps::rasterizationSamples, [](F& s) { s.samples = 4; }},
        {"topology", &Gpu::PipelineCaps::unrestrictedTopology, [](F& s) { s.topologyClass = F::Points; }},
        {"blend enable", &Gpu::PipelineCaps::colorBlendEnable, [](F& s) { s.blend[0].enable = 0; }},
        {"blend equation", &Gpu::PipelineCaps::colorBlendEquation, [](F& s) { s.blend[0].dstColor = 4; }},
        {"write mask", &Gpu::PipelineCaps::colorWriteMask, [](F& s) { s.blend[0].writeMask = 3; }},
        {"colour format", nullptr, [](F& s) { s.colorFormats[0] = VK_FORMAT_R16G16B16A16_SFLOAT; }},
        {"depth format", nullptr, [](F& s) { s.depthFormat = F::kD32Sfloat; }},
        {"pixel stage", nullptr, [](F& s) { s.flags ^= F::HasPixelShader; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        F base = ColorState();
        base.blend[0].enable = 1; // so that the equation counts where blend enable is not dynamic
        F changed = base;
        c.change(changed);
        // Built afresh in each round, so the flag switched on for one row does not carry over into
        // the next.
        Gpu::PipelineCaps caps = NoDynamics();
        if (c.dynamic != nullptr) {
            caps.*c.dynamic = true;
        }
        // Restriction rewrites its argument, so it works on copies. The untouched base and changed
        // states are needed again below for the device without dynamic state.
        F a = base, b = changed;
        Gpu::RestrictToDevice(a, caps);
        Gpu::RestrictToDevice(b, caps);
        // The first three arguments are the same on both sides, so the restricted state alone can
        // make the keys differ. In the samples row, for example, one state asks for 4 samples, and
        // with rasterizationSamples dynamic that 4 must have no effect on the key.
        const bool same = Gpu::PipelineKey(1, 2, 0, a) == Gpu::PipelineKey(1, 2, 0, b);
        // The check works in both directions: it also fails when a field that is never dynamic,
        // such as the colour format, drops out of the key, which would let two different pipelines
        // share one entry.
        EXPECT_EQ(same, c.dynamic != nullptr);
        if (c.dynamic != nullptr) {
            // The same change on a device that bakes the field in needs its own pipeline.
            F x = base, y = changed;
            Gpu::RestrictToDevice(x, NoDynamics());
            Gpu::RestrictToDevice(y, NoDynamics());
            EXPECT_NE(Gpu::PipelineKey(1, 2, 0, x), Gpu::PipelineKey(1, 2, 0, y));
        }
    }
}

// State b gets leftovers in places that should not matter: target slot 5, a reserved byte and a
// blend factor while blending is off. This relies on ColorState leaving slot 5 unused and blending
// disabled.
TEST(RestrictToDevice, UnusedAttachmentsAndReservedBytesLoseWhatTheyHeld) {
    F a = ColorState();
    F b = a;
    b.colorFormats[5] = VK_FORMAT_R8G8B8A8_UNORM;
    b.blend[5] = {1, 3, 4, 4, 4, 4, 4, 4};
    b.reserved[1] = 7;
    b.blend[0].srcColor = 6; // blend off: the factors do not count
    Gpu::RestrictToDevice(a, NoDynamics());
    Gpu::RestrictToDevice(b, NoDynamics());
    // Compares the raw bytes and not two keys, so a single leftover byte fails the test even if it
    // happened not to change a key.
    EXPECT_EQ(a.Bytes(), b.Bytes());
}

// Checks the generated text without a device. The argument is a bit mask of parameter locations:
// an empty mask must give no vec4 inputs or outputs, yet still a shader that emits the four
// vertices of a rectangle.
TEST(RectListSource, DeclaresAndCopiesEachExportedParameterInOrder) {
    const std::string none = Gpu::RectListSource(0);
    EXPECT_EQ(none.find(" in vec4"), std::string::npos);
    EXPECT_EQ(none.find(" out vec4"), std::string::npos);
    EXPECT_NE(none.find("max_vertices = 4"), std::string::npos);
    // 0x21 has bits 0 and 5 set, so locations 0 and 5 are expected and the numbers in between are
    // not: a location is the bit's position, not a running count of set bits.
    const std::string two = Gpu::RectListSource(0x21);
    // The far corner is a + b - c, where c is the right angle. With a = (1,-1), b = (-1,1) and c =
    // (-1,-1) this gives (1,1); parameters follow the same sum.
    const char* order[] = {"layout(location = 0) in vec4 i0[];", "layout(location = 0) out vec4 o0;",
                           "layout(location = 5) in vec4 i5[];", "layout(location = 5) out vec4 o5;",
                           "o0 = far ? i0[a] + i0[b] - i0[c] : i0[k];", "o5 = far ? i5[a] + i5[b] - i5[c] : i5[k];"};
    // Each search starts where the previous piece was found, which is what makes this a check of
    // order and not just of presence.
    size_t at = 0;
    for (const char* piece : order) {
        SCOPED_TRACE(piece);
        const size_t found = two.find(piece, at);
        // Has to stop the test: a later search starting at npos would fail too and bury the piece
        // that was really absent.
        ASSERT_NE(found, std::string::npos);
        at = found;
    }
    EXPECT_EQ(two.find("i1"), std::string::npos);
}

// Adds nothing to the fixture; it gives the device tests of this file a suite name of their own.
class PipelineBuild : public RendererTest {};

// The whole pipeline's picture is the reference. On a device with the library path the same
// shaders and state are then built as four parts, linked in both modes and drawn again, and the
// pixels must agree byte for byte.
TEST_F(PipelineBuild, WholeAndLinkedPipelinesDrawTheSameTriangle) {
    Gpu::Renderer::Impl& r = R();
    const Gpu::ShaderRef vs = Stage(0x10, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x20, kColorPixel, Gpu::GlslCompiler::Fragment);
    F s = ColorState();
    Gpu::RestrictToDevice(s, r.pipelineCaps);
    VkPipeline whole = Gpu::CreateGraphicsPipeline(r, vs, ps, VK_NULL_HANDLE, s, false, false);
    ASSERT_NE(whole, VK_NULL_HANDLE);
    const std::vector<u8> expected = Draw(whole, 3);
    vkDestroyPipeline(r.queues.device, whole, nullptr);
    // Inside the triangle the corners' colours mix; outside the clear colour stays.
    EXPECT_GT(expected[(kSize - 1) * kSize * 4 + 0], 0u) << "lower-left corner is drawn";
    // A channel's offset is (row * kSize + column) * 4 + channel. The check above reads red in the
    // first pixel of the last row; this one reads alpha in the last pixel of the first row.
    EXPECT_EQ(expected[(kSize - 1) * 4 + 3], 0u) << "upper-right corner is not";
    // The skip comes after the whole pipeline has been checked, so devices without the library
    // path still run that half.
    if (r.pipelineCaps.path != Gpu::ShaderPath::Gpl) {
        GTEST_SKIP() << "library parts need the library path's device";
    }
    std::array<VkPipeline, 4> parts{};
    VkPipeline variantOutput = VK_NULL_HANDLE;
    ASSERT_TRUE(Gpu::GatherParts(r, vs, ps, {}, s, parts, variantOutput));
    // The state asks for no squaring, so no second output part may be made.
    EXPECT_EQ(variantOutput, VK_NULL_HANDLE);
    for (Gpu::LinkMode mode : {Gpu::LinkMode::Fast, Gpu::LinkMode::Optimised}) {
        SCOPED_TRACE(static_cast<int>(mode));
        VkPipeline linked = Gpu::LinkPipeline(r, parts, mode);
        ASSERT_NE(linked, VK_NULL_HANDLE);
        EXPECT_EQ(Draw(linked, 3), expected);
        // Each linked pipeline belongs to the test and is destroyed here. The parts are not: the
        // next link mode uses them again, and the tables go on handing them out.
        vkDestroyPipeline(r.queues.device, linked, nullptr);
    }
    // A second gathering takes the parts from the tables.
    std::array<VkPipeline, 4> again{};
    ASSERT_TRUE(Gpu::GatherParts(r, vs, ps, {}, s, again, variantOutput));
    // Equal handles show that the second call built no new parts.
    EXPECT_EQ(again, parts);
}

// Three mask combinations are drawn over a target cleared to 0.5, and the result must depend on
// the target's own value, not on the shader's colour.
TEST_F(PipelineBuild, TheSquaringVariantSquaresTheMaskedChannels) {
    Gpu::Renderer::Impl& r = R();
    // Blend state baked in, as on a device without dynamic blending: the variant is the only way.
    r.pipelineCaps.colorBlendEnable = r.pipelineCaps.colorBlendEquation = r.pipelineCaps.colorWriteMask = false;
    const Gpu::ShaderRef vs = Stage(0x11, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x21, kColorPixel, Gpu::GlslCompiler::Fragment);
    struct Case {
        u8 colorMask, alphaMask;
        // Squaring 0.5 gives 0.25, and 0.25 * 255 = 63.75 is stored as 64. A channel left alone
        // keeps 0.5 * 255 = 127.5, stored as 127 or 128.
        u8 want[4]; // of a target cleared to 0.5
    } cases[] = {
        {1, 0, {64, 64, 64, 128}},
        {1, 1, {64, 64, 64, 64}},
        {0, 1, {128, 128, 128, 64}},
    };
    for (const Case& c : cases) {
        // Traces as 2, 3 and 1 for the three rows: colour alone, both, alpha alone.
        SCOPED_TRACE(static_cast<int>(c.colorMask * 2 + c.alphaMask));
        F s = ColorState();
        s.squareColorMask = c.colorMask;
        s.squareAlphaMask = c.alphaMask;
        Gpu::RestrictToDevice(s, r.pipelineCaps);
        ASSERT_TRUE(Gpu::NeedsSquaringVariant(s, r.pipelineCaps));
        const Gpu::CompiledPipeline pair = Gpu::CreateGraphicsPipelinePair(r, vs, ps, VK_NULL_HANDLE, s, false, true);
        ASSERT_NE(pair.variant, VK_NULL_HANDLE);
        // Draws just the variant, since the ordinary pipeline of the pair would write the shader's
        // colour.
        const std::vector<u8> pixels = Draw(pair.variant, 3, {0.5f, 0.5f, 0.5f, 0.5f});
        const u8* lowerLeft = &pixels[(kSize - 1) * kSize * 4];
        for (int k = 0; k < 4; ++k) {
            // The tolerance of 1 covers the rounding of 127.5 and of the blend itself, and is far
            // too small to confuse 64 with 128.
            EXPECT_NEAR(lowerLeft[k], c.want[k], 1) << "channel " << k;
        }
        vkDestroyPipeline(r.queues.device, pair.pipeline, nullptr);
        vkDestroyPipeline(r.queues.device, pair.variant, nullptr);
    }
    // With dynamic blend enable and equation the draw path sets the squaring itself.
    F s = ColorState();
    s.squareColorMask = 1;
    // The write mask stays baked in, as set at the top of the test: dynamic enable and equation
    // alone must make the variant unnecessary.
    Gpu::PipelineCaps dynamicBlend = r.pipelineCaps;
    dynamicBlend.colorBlendEnable = dynamicBlend.colorBlendEquation = true;
    Gpu::RestrictToDevice(s, dynamicBlend);
    EXPECT_FALSE(Gpu::NeedsSquaringVariant(s, dynamicBlend));
}

// Sample shading has no dynamic state: the pipeline has it, and the library parts that carry
// the multisample state are kept apart from those without it.
TEST_F(PipelineBuild, SampleShadingIsPartOfThePipeline) {
    Gpu::Renderer::Impl& r = R();
    // Vulkan's sample-count bits have the value of the count they stand for, so 4 tests for
    // 4-sample targets.
    if ((r.sampleCounts & 4) == 0 || !r.sampleRateShading) {
        GTEST_SKIP() << "the device has no 4-sample targets or no sample shading";
    }
    const Gpu::ShaderRef vs = Stage(0x12, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x22, kColorPixel, Gpu::GlslCompiler::Fragment);
    F plain = ColorState();
    // Both states get 4 samples, so the sample-shading flag is the sole difference between them
    // and must be what separates the parts.
    plain.samples = 4;
    F shaded = plain;
    shaded.flags |= F::SampleShading;
    Gpu::RestrictToDevice(plain, r.pipelineCaps);
    Gpu::RestrictToDevice(shaded, r.pipelineCaps);
    VkPipeline whole = Gpu::CreateGraphicsPipeline(r, vs, ps, VK_NULL_HANDLE, shaded, false, false);
    // Checked by creation alone, without a draw. A null handle may go on to vkDestroyPipeline,
    // which ignores it, so the test need not stop here.
    EXPECT_NE(whole, VK_NULL_HANDLE);
    vkDestroyPipeline(r.queues.device, whole, nullptr);
    if (r.pipelineCaps.path != Gpu::ShaderPath::Gpl) {
        GTEST_SKIP() << "library parts need the library path's device";
    }
    std::array<VkPipeline, 4> plainParts{}, shadedParts{};
    VkPipeline variant = VK_NULL_HANDLE;
    ASSERT_TRUE(Gpu::GatherParts(r, vs, ps, {}, plain, plainParts, variant));
    ASSERT_TRUE(Gpu::GatherParts(r, vs, ps, {}, shaded, shadedParts, variant));
    // Index 2 of the array is the fragment shader part and index 3 the fragment output part. If
    // either were shared, a pipeline linked for one state could pick up the other's multisample
    // setting.
    EXPECT_NE(plainParts[2], shadedParts[2]) << "fragment shader part";
    EXPECT_NE(plainParts[3], shadedParts[3]) << "fragment output part";
    VkPipeline linked = Gpu::LinkPipeline(r, shadedParts, Gpu::LinkMode::Fast);
    EXPECT_NE(linked, VK_NULL_HANDLE);
    vkDestroyPipeline(r.queues.device, linked, nullptr);
}

TEST_F(PipelineBuild, ARectListOfThreeCornersFillsTheWholeRectangle) {
    Gpu::Renderer::Impl& r = R();
    const Gpu::ShaderRef ps = Stage(0x22, kColorPixel, Gpu::GlslCompiler::Fragment);
    // Mask 1 covers location 0 alone, which is the one output the vertex shader below declares;
    // the two have to match.
    const Gpu::ShaderRef gs = Gpu::RectListGeometryShader(r, 1);
    ASSERT_NE(gs.module, VK_NULL_HANDLE);
    F s = ColorState();
    s.flags |= F::RectList;
    Gpu::RestrictToDevice(s, r.pipelineCaps);
    // Corners (-1,-1), (1,-1), (-1,1), handed over starting at `first`, so that the right angle is
    // vertex 0, 2 or 1; the fourth corner is (1,1). The parameter holds the corner's position, so
    // the made-up corner's value is extrapolated as well.
    for (u32 first = 0; first < 3; ++first) {
        SCOPED_TRACE(first);
        // fmt fills the lone braces with `first`, and doubled braces come out as single ones. With
        // first = 1 the vertices arrive as (1,-1), (-1,1), (-1,-1), which puts the right angle
        // last. The output maps -1..1 to 0..1, so position can be read back as colour.
        const Gpu::ShaderRef vs = Stage(0x12 + first, fmt::format(R"(#version 460
layout(location = 0) out vec4 where;
void main() {{
    const vec2 corners[3] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(-1, 1));
    vec2 p = corners[(gl_VertexIndex + {}) % 3];
    gl_Position = vec4(p, 0, 1);
    where = vec4(p * 0.5 + 0.5, 0, 1);
}}
)", first),
                                        Gpu::GlslCompiler::Vertex);
        VkPipeline pipeline = Gpu::CreateGraphicsPipeline(r, vs, ps, gs.module, s, false, false);
        ASSERT_NE(pipeline, VK_NULL_HANDLE);
        const std::vector<u8> pixels = Draw(pipeline, 3);
        vkDestroyPipeline(r.queues.device, pipeline, nullptr);
        // Every pixel is checked, because a wrong fourth corner or a gap along the diagonal might
        // show in just a few of them.
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                const u8* p = &pixels[(y * kSize + x) * 4];
                // Colours are interpolated at pixel centres, hence the added half: column 0
                // expects 127.5 / kSize, not 0.
                const double wantX = (x + 0.5) / kSize * 255, wantY = (y + 0.5) / kSize * 255;
                ASSERT_NEAR(p[0], wantX, 2) << x << "," << y;
                ASSERT_NEAR(p[1], wantY, 2) << x << "," << y;
                // Alpha is 1 at all corners and 0 where nothing was drawn, so this tells a dark
                // pixel from an uncovered one.
                ASSERT_EQ(p[3], 255) << x << "," << y;
            }
        }
    }
    // Without the geometry stage only the triangle is drawn.
    const Gpu::ShaderRef vs = Stage(0x19, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    F plain = ColorState();
    Gpu::RestrictToDevice(plain, r.pipelineCaps);
    VkPipeline triangle = Gpu::CreateGraphicsPipeline(r, vs, ps, VK_NULL_HANDLE, plain, false, false);
    ASSERT_NE(triangle, VK_NULL_HANDLE);
    // The same upper-right pixel that the rectangle covers is empty here, which shows that the
    // geometry stage did the filling.
    EXPECT_EQ(Draw(triangle, 3)[(kSize - 1) * 4 + 3], 0u);
    vkDestroyPipeline(r.queues.device, triangle, nullptr);
}

TEST_F(PipelineBuild, AMaskIsCompiledOnceAndAFailedMaskStaysFailed) {
    Gpu::Renderer::Impl& r = R();
    const Gpu::ShaderRef first = Gpu::RectListGeometryShader(r, 0x21);
    EXPECT_EQ(first.key, 0x21u);
    // The same module handle on the second request means that the first compile was kept.
    EXPECT_EQ(Gpu::RectListGeometryShader(r, 0x21).module, first.module);
    // Without a compiler the mask fails once, with a line, and is not tried again.
    std::unique_ptr<Gpu::GlslCompiler> compiler = std::move(r.glslCompiler);
    // Mask 0x3 has not been asked for before in this test; reusing 0x21 would return the module
    // kept above and not need the compiler at all.
    const Gpu::ShaderRef failed = Gpu::RectListGeometryShader(r, 0x3);
    // The compiler goes back before the last request, so the null module there comes from the
    // remembered failure and not from a compiler that is still absent.
    r.glslCompiler = std::move(compiler);
    EXPECT_EQ(failed.module, VK_NULL_HANDLE);
    EXPECT_TRUE(HasIssue(r, "rect list geometry shader: "));
    EXPECT_EQ(Gpu::RectListGeometryShader(r, 0x3).module, VK_NULL_HANDLE);
}

// Each row spoils one field of a state that otherwise builds. Creation must return null and leave
// the row's line among the issues.
TEST_F(PipelineBuild, StatesNoDeviceCanBuildAreRefusedWithALine) {
    Gpu::Renderer::Impl& r = R();
    const Gpu::ShaderRef vs = Stage(0x13, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    const Gpu::ShaderRef ps = Stage(0x23, kColorPixel, Gpu::GlslCompiler::Fragment);
    struct Case {
        const char* name;
        void (*change)(F&);
        const char* line;
    } cases[] = {
        {"three samples", [](F& s) { s.samples = 3; }, "pipeline state refused: 3 samples"},
        {"64 samples", [](F& s) { s.samples = 64; }, "pipeline state refused: 64 samples"},
        {"unknown depth format", [](F& s) { s.depthFormat = 77; }, "pipeline state refused: depth format 77"},
        {"stencil without its depth", [](F& s) { s.stencilFormat = F::kD32SfloatS8Uint; },
         "pipeline state refused: stencil format"},
        {"colour format no target takes", [](F& s) { s.colorFormats[0] = 0x7FFF; },
         "pipeline state refused: colour format"},
        {"blend factor past the last", [](F& s) { s.blend[0].srcColor = 200; }, "pipeline state refused: blend"},
        {"colour count", [](F& s) { s.colorCount = 9; }, "pipeline state refused: 9 colour targets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        F s = ColorState();
        // The state goes on unrestricted, so that creation itself has to catch the bad value and
        // does not depend on an earlier step having removed it.
        c.change(s);
        EXPECT_EQ(Gpu::CreateGraphicsPipeline(r, vs, ps, VK_NULL_HANDLE, s, false, false), VK_NULL_HANDLE);
        // Output parts are built through an entry point of their own, which has to refuse the same
        // states as the whole pipeline does.
        EXPECT_EQ(Gpu::CreateFragmentOutputPart(r, s, false), VK_NULL_HANDLE);
        EXPECT_TRUE(HasIssue(r, c.line));
    }
    // Missing stages give null without reaching the driver.
    F rect = ColorState();
    rect.flags |= F::RectList;
    // The rect-list flag needs a geometry module; without one the three corners would have nothing
    // to complete them.
    EXPECT_EQ(Gpu::CreateGraphicsPipeline(r, vs, ps, VK_NULL_HANDLE, rect, false, false), VK_NULL_HANDLE);
    // An empty pixel stage is refused for a state with colour output, while the depth-only state
    // in the last test builds without one.
    EXPECT_EQ(Gpu::CreateGraphicsPipeline(r, vs, {}, VK_NULL_HANDLE, ColorState(), false, false), VK_NULL_HANDLE);
    // So does code without words (a zero-length module is invalid to create).
    const u32 none[1] = {};
    // The array has one element so that the pointer is valid; it is the count of 0 that must be
    // refused.
    EXPECT_EQ(r.CreateShaderModule(none, 0), VK_NULL_HANDLE);
    EXPECT_EQ(r.CreateComputePipeline(none, 0, false), VK_NULL_HANDLE);
    EXPECT_FALSE(HasIssue(r, "vkCreateShaderModule")) << "nothing reached the driver";
}

TEST_F(PipelineBuild, NoColourTargetGivesADepthOnlyPipeline) {
    Gpu::Renderer::Impl& r = R();
    const Gpu::ShaderRef vs = Stage(0x14, kTriangleVertex, Gpu::GlslCompiler::Vertex);
    // Starts from a default state and not from ColorState, so there is no colour target to write
    // and the empty pixel stage is acceptable.
    F s;
    s.depthFormat = F::kD32Sfloat;
    Gpu::RestrictToDevice(s, r.pipelineCaps);
    VkPipeline p = Gpu::CreateGraphicsPipeline(r, vs, {}, VK_NULL_HANDLE, s, false, false);
    EXPECT_NE(p, VK_NULL_HANDLE);
    vkDestroyPipeline(r.queues.device, p, nullptr);
}

} // namespace
} // namespace PipelineTest
