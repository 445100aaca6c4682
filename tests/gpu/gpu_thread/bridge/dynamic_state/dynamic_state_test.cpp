// A draw's dynamic state from its registers, against recorded calls: stencil faces, depth bias,
// bounds, blend constants, alpha to coverage, primitive restart and culling as the guest set them.
#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/gpu_thread/bridge/draw_dynamic_state.h"

namespace {

using Zeph::GpuThread::DynamicStateCalls;

// The recording lambdas capture nothing and append here, so the log is shared by the tests and
// outlives each case. It has to be cleared before every recording that is compared, or lines of an
// earlier draw would count as part of it.
std::vector<std::string> log_;
void Log(std::string line) { log_.push_back(std::move(line)); }
// Any value other than exactly the front bit prints as "back", a mask of both faces included, so
// the expected lines rely on one call per face.
const char* Face(VkStencilFaceFlags f) { return f == VK_STENCIL_FACE_FRONT_BIT ? "front" : "back"; }

// Builds a call table whose entries turn each Vulkan command into one line of text. Enumerators
// print as integers, so expected strings carry Vulkan's own numbering, not the guest's: compare 3
// is LESS_OR_EQUAL. The command buffer argument is ignored, which lets the tests pass a made-up
// handle. The shader binding entry is not filled in here; the test that needs it adds its own.
DynamicStateCalls Recorder() {
    DynamicStateCalls c;
    // Logs the bare name, so a test can tell that a viewport was set but not which one.
    c.viewport = [](VkCommandBuffer, u32, const VkViewport*) { Log("viewport"); };
    // Offset first, then extent, not the far edges: "scissor 32 0 32 64" covers columns 32 to 63.
    c.scissor = [](VkCommandBuffer, u32, const VkRect2D* s) {
        Log(fmt::format("scissor {} {} {} {}", s->offset.x, s->offset.y, s->extent.width, s->extent.height));
    };
    c.rasterizerDiscard = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("discard {}", v)); };
    c.cullMode = [](VkCommandBuffer, VkCullModeFlags v) { Log(fmt::format("cull {}", v)); };
    c.frontFace = [](VkCommandBuffer, VkFrontFace v) { Log(fmt::format("front face {}", static_cast<int>(v))); };
    c.topology = [](VkCommandBuffer, VkPrimitiveTopology v) { Log(fmt::format("topology {}", static_cast<int>(v))); };
    c.primitiveRestart = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("restart {}", v)); };
    c.depthBiasEnable = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("bias enable {}", v)); };
    // The clamp sits between the constant and the slope, as in vkCmdSetDepthBias; "bias 2 0.5
    // 0.25" has a slope of 0.25.
    c.depthBias = [](VkCommandBuffer, float k, float clamp, float slope) {
        Log(fmt::format("bias {} {} {}", k, clamp, slope));
    };
    c.depthTest = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("depth test {}", v)); };
    c.depthWrite = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("depth write {}", v)); };
    c.depthCompare = [](VkCommandBuffer, VkCompareOp v) { Log(fmt::format("depth compare {}", static_cast<int>(v))); };
    c.depthBoundsTest = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("bounds test {}", v)); };
    c.depthBounds = [](VkCommandBuffer, float lo, float hi) { Log(fmt::format("bounds {} {}", lo, hi)); };
    c.stencilTest = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("stencil test {}", v)); };
    // Vulkan's argument order is fail, pass, depth fail, compare. "stencil op front 1 2 3 3"
    // therefore reads ZERO, REPLACE, INCREMENT_AND_CLAMP, LESS_OR_EQUAL.
    c.stencilOp = [](VkCommandBuffer, VkStencilFaceFlags f, VkStencilOp fail, VkStencilOp pass, VkStencilOp zfail,
                     VkCompareOp cmp) {
        Log(fmt::format("stencil op {} {} {} {} {}", Face(f), static_cast<int>(fail), static_cast<int>(pass),
                        static_cast<int>(zfail), static_cast<int>(cmp)));
    };
    c.stencilReference = [](VkCommandBuffer, VkStencilFaceFlags f, u32 v) {
        Log(fmt::format("stencil ref {} {:#x}", Face(f), v));
    };
    c.stencilCompareMask = [](VkCommandBuffer, VkStencilFaceFlags f, u32 v) {
        Log(fmt::format("stencil compare {} {:#x}", Face(f), v));
    };
    c.stencilWriteMask = [](VkCommandBuffer, VkStencilFaceFlags f, u32 v) {
        Log(fmt::format("stencil write {} {:#x}", Face(f), v));
    };
    c.blendConstants = [](VkCommandBuffer, const float k[4]) {
        Log(fmt::format("blend constants {} {} {} {}", k[0], k[1], k[2], k[3]));
    };
    // Reads one mask word, which holds the bits of up to 32 samples.
    c.sampleMask = [](VkCommandBuffer, VkSampleCountFlagBits s, const VkSampleMask* m) {
        Log(fmt::format("sample mask {} {:#x}", static_cast<int>(s), *m));
    };
    c.clipNegativeOneToOne = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("clip -1 {}", v)); };
    c.depthClamp = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("clamp {}", v)); };
    c.rasterizationSamples = [](VkCommandBuffer, VkSampleCountFlagBits s) {
        Log(fmt::format("samples {}", static_cast<int>(s)));
    };
    c.alphaToCoverage = [](VkCommandBuffer, VkBool32 v) { Log(fmt::format("alpha to coverage {}", v)); };
    // The array belongs to the caller, so its values are turned into text during the call instead
    // of keeping the pointer.
    c.blendEnable = [](VkCommandBuffer, u32 first, u32 count, const VkBool32* e) {
        std::string line = fmt::format("blend enable {} {}:", first, count);
        for (u32 n = 0; n < count; ++n) line += fmt::format(" {}", e[n]);
        Log(line);
    };
    c.blendEquation = [](VkCommandBuffer, u32 first, u32 count, const VkColorBlendEquationEXT* e) {
        std::string line = fmt::format("blend equation {} {}:", first, count);
        for (u32 n = 0; n < count; ++n) {
            // Six numbers per attachment: source, destination and operation for colour, then the
            // same for alpha. ZERO, DST_COLOR, ADD, ZERO, ONE, ADD prints as "0 4 0 0 1 0".
            line += fmt::format(" {} {} {} {} {} {}", static_cast<int>(e[n].srcColorBlendFactor),
                                static_cast<int>(e[n].dstColorBlendFactor), static_cast<int>(e[n].colorBlendOp),
                                static_cast<int>(e[n].srcAlphaBlendFactor), static_cast<int>(e[n].dstAlphaBlendFactor),
                                static_cast<int>(e[n].alphaBlendOp));
        }
        Log(line);
    };
    c.bindPipeline = [](VkCommandBuffer, VkPipelineBindPoint, VkPipeline p) {
        Log(fmt::format("bind pipeline {:#x}", reinterpret_cast<uintptr_t>(p)));
    };
    return c;
}

u32 Bits(float f) { return std::bit_cast<u32>(f); }

using namespace Zeph::GpuThread::DynamicStateRegisters;

// Stencil, compare func LEQUAL; front: fail ZERO, pass REPLACE_TEST, depth-fail ADD_CLAMP.
constexpr u32 kStencilFront = 1 | 3 << 8;
// One nibble per operation, 0x531 in all. The guest's numbers are not Vulkan's: the expected lines
// show 1, 3, 5 coming out as 1, 2, 3.
constexpr u32 kFrontOps = 1 | 3 << 4 | 5 << 8;

// Each case writes its registers, records one draw against empty bound state and compares the log
// lines its prefixes select. The reference mask shows the unpacking: 0x00563412 gives reference
// 0x12, compare mask 0x34 and write mask 0x56, from the low byte up.
TEST(DrawDynamicState, TheRegistersDecideTheState) {
    struct Case {
        const char* name;
        // Absolute register address and value, applied in order, so a later pair for the same
        // address would win.
        std::vector<std::pair<u32, u32>> registers;
        // These are plain string prefixes: "stencil" takes in every stencil line, while "samples"
        // does not match "sample mask", which is why both are listed.
        std::vector<std::string> prefixes; // the calls compared, in recording order
        // The order is that of the recording, not of the prefixes: "sample mask 4 0xffffffff"
        // comes before "samples 4" although "samples" is listed first. An empty list demands that
        // no line matches.
        std::vector<std::string> want;
        // What the draw brings besides its registers. A case that leaves this out gets a
        // single-sampled triangle list with stencil active and depth bounds inactive.
        struct Options {
            // On by default, so the stencil cases depend on their registers alone; switched off,
            // the enable bit in the register no longer counts and just "stencil test 0" is
            // expected.
            bool stencilActive = true;
            bool boundsActive = false;
            // When false, the sample count, sample mask and alpha to coverage must not be recorded
            // at all, even with the alpha to mask register set.
            bool objects = true;
            // A flag of its own beside the topology; it overrides the guest's cull bits, so
            // register value 2 yields "cull 0".
            bool rectList = false;
            // Decides whether the guest's restart bit takes effect: the same register value gives
            // "restart 1" on a strip and "restart 0" on the default list.
            VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
            u32 samples = 1;
        } o = {};
    } cases[] = {
        {"a stencil-tested front face, the back following it",
         {{DB_DEPTH_CONTROL, kStencilFront}, {DB_STENCIL_CONTROL, kFrontOps}, {DB_STENCILREFMASK, 0x00563412}},
         {"stencil"},
         {"stencil test 1", "stencil op front 1 2 3 3", "stencil op back 1 2 3 3", "stencil ref front 0x12",
          "stencil compare front 0x34", "stencil write front 0x56", "stencil ref back 0x12",
          "stencil compare back 0x34", "stencil write back 0x56"}},
        {"back faces with their own function, operations and masks; logic operations keep",
         {{DB_DEPTH_CONTROL, kStencilFront | 0x80 | 5 << 20},
          {DB_STENCIL_CONTROL, kFrontOps | 7 << 12 | 8 << 16 | 12 << 20},
          {DB_STENCILREFMASK, 0x00563412},
          {DB_STENCILREFMASK_BF, 0x000FFF01}},
         {"stencil op", "stencil ref", "stencil write"},
         {"stencil op front 1 2 3 3", "stencil op back 5 6 0 5", "stencil ref front 0x12", "stencil write front 0x56",
          "stencil ref back 0x1", "stencil write back 0xf"}},
        {"stencil the draw does not need is off and sets nothing else",
         {{DB_DEPTH_CONTROL, kStencilFront}, {DB_STENCIL_CONTROL, kFrontOps}},
         {"stencil"},
         {"stencil test 0"},
         {.stencilActive = false}},
        {"a depth and stencil clear draw tests nothing",
         {{DB_DEPTH_CONTROL, kStencilFront | 2 | 4}, {DB_RENDER_CONTROL, 3}},
         {"stencil", "depth test", "depth write"},
         {"depth test 0", "depth write 0", "stencil test 0"}},
        {"depth test and write with the guest's function",
         {{DB_DEPTH_CONTROL, 2 | 4 | 3 << 4}},
         {"depth"},
         {"depth test 1", "depth write 1", "depth compare 3"}},
        {"a front polygon offset: constant, clamp and the slope in sixteenths",
         {{PA_SU_SC_MODE_CNTL, 1 << 11},
          {PA_SU_POLY_OFFSET_FRONT_OFFSET, Bits(2.0f)},
          {PA_SU_POLY_OFFSET_CLAMP, Bits(0.5f)},
          {PA_SU_POLY_OFFSET_FRONT_SCALE, Bits(4.0f)}},
         {"bias"},
         {"bias enable 1", "bias 2 0.5 0.25"}},
        {"no polygon offset sets no bias values",
         {{PA_SU_POLY_OFFSET_FRONT_OFFSET, Bits(2.0f)}},
         {"bias"},
         {"bias enable 0"}},
        {"blend constants as the guest's floats",
         {{CB_BLEND_RED, Bits(0.25f)}, {CB_BLEND_RED + 1, Bits(0.5f)}, {CB_BLEND_RED + 2, Bits(0.75f)},
          {CB_BLEND_RED + 3, Bits(1.0f)}},
         {"blend constants"},
         {"blend constants 0.25 0.5 0.75 1"}},
        {"alpha to coverage on four samples",
         {{DB_ALPHA_TO_MASK, 1}},
         {"samples", "sample mask", "alpha"},
         {"sample mask 4 0xffffffff", "samples 4", "alpha to coverage 1"},
         {.samples = 4}},
        {"pipelines without those dynamic states leave them to the pipeline",
         {{DB_ALPHA_TO_MASK, 1}},
         {"samples", "sample mask", "alpha"},
         {},
         {.objects = false}},
        {"primitive restart on a strip",
         {{VGT_MULTI_PRIM_IB_RESET_EN, 1}},
         {"restart"},
         {"restart 1"},
         {.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP}},
        {"no primitive restart on a list",
         {{VGT_MULTI_PRIM_IB_RESET_EN, 1}},
         {"restart"},
         {"restart 0"}},
        {"back faces culled, clockwise front",
         {{PA_SU_SC_MODE_CNTL, 2 | 4}},
         {"cull", "front face"},
         {"cull 2", "front face 1"}},
        {"a rectangle list culls nothing",
         {{PA_SU_SC_MODE_CNTL, 2}},
         {"cull"},
         {"cull 0"},
         {.rectList = true}},
        {"a near or far clip switched off clamps depth",
         {{PA_CL_CLIP_CNTL, 1u << 26 | 1u << 19}},
         {"clamp", "clip"},
         {"clip -1 0", "clamp 1"}},
        {"depth bounds clamped to the unit range",
         {{DB_DEPTH_CONTROL, 8}, {DB_DEPTH_BOUNDS_MIN, Bits(-0.5f)}, {DB_DEPTH_BOUNDS_MAX, Bits(2.0f)}},
         {"bounds"},
         {"bounds test 1", "bounds 0 1"},
         {.boundsActive = true}},
        {"NaN bounds give the device bounds it takes",
         {{DB_DEPTH_CONTROL, 8}, {DB_DEPTH_BOUNDS_MIN, 0x7FC00000}, {DB_DEPTH_BOUNDS_MAX, 0xFFC00000}},
         {"bounds"},
         {"bounds test 1", "bounds 0 0"},
         {.boundsActive = true}},
        {"a maximum below the minimum is the minimum",
         {{DB_DEPTH_CONTROL, 8}, {DB_DEPTH_BOUNDS_MIN, Bits(0.625f)}, {DB_DEPTH_BOUNDS_MAX, Bits(0.25f)}},
         {"bounds"},
         {"bounds test 1", "bounds 0.625 0.625"},
         {.boundsActive = true}},
    };
    // One table serves all cases, since its entries keep no state of their own beyond the log.
    const DynamicStateCalls calls = Recorder();
    for (const Case& c : cases) {
        // All cases share one expectation below, so the name is what tells a failing case apart.
        SCOPED_TRACE(c.name);
        Gpu::Registers regs;
        // The context array starts at address 0xA000. The subtraction is unsigned, so a register
        // below that base would wrap to a huge index; cases may list context registers only.
        for (const auto& [reg, value] : c.registers) regs.context[reg - 0xA000] = value;
        // A depth target with both fields set is bound in every case, so a test that comes out as
        // off is due to the registers or options, not to an absent target. The draw targets keep
        // its address, so it must outlive the call.
        Gpu::Target depth;
        depth.depth = 1;
        depth.stencil = 1;
        Gpu::DrawTargets d;
        d.depth = &depth;
        d.stencilActive = c.o.stencilActive;
        d.boundsActive = c.o.boundsActive;
        d.topology = c.o.topology;
        d.samples = c.o.samples;
        const Gpu::BlendResult blend;
        Gpu::PipelineCaps caps{};
        // The remaining capabilities stay false; these two are on for the case that expects both a
        // clip range line and a depth clamp line.
        caps.depthClampEnable = caps.depthClipNegativeOneToOne = true;
        log_.clear();
        // New for every case. State kept from the case before would suppress calls whose values
        // happen to match, and expected lines would go missing.
        Zeph::GpuThread::BoundDynamicState fresh;
        // The handle is merely non-null; nothing in the recorder dereferences it.
        Zeph::GpuThread::SetDrawDynamicState(calls, reinterpret_cast<VkCommandBuffer>(0x1),
                                             {regs, d, blend, caps, c.o.objects, c.o.rectList}, fresh);
        std::vector<std::string> got;
        for (const std::string& line : log_) {
            for (const std::string& p : c.prefixes) {
                if (line.starts_with(p)) {
                    got.push_back(line);
                    // Keeps a line that matches two prefixes from being collected twice.
                    break;
                }
            }
        }
        // Comparing whole lists makes a missing, extra or reordered call fail alike.
        EXPECT_EQ(got, c.want);
    }
}

// A run of draws on one command buffer: the first sets every state and binds all five stages, an
// equal draw records nothing, a draw that moves its scissor and changes its pixel program records
// just those, and a new command buffer starts over.
TEST(DrawDynamicState, ADrawRecordsOnlyWhatDiffersFromItsCommandBuffersState) {
    DynamicStateCalls calls = Recorder();
    // Logs stage=shader pairs in the order given, a null shader as 0x0. Both arrays are read for
    // each of the `count` stages, so neither may be null.
    calls.bindShaders = [](VkCommandBuffer, u32 count, const VkShaderStageFlagBits* stages, const VkShaderEXT* s) {
        std::string line = fmt::format("shaders {}:", count);
        for (u32 n = 0; n < count; ++n) line += fmt::format(" {:#x}={:#x}", static_cast<u32>(stages[n]),
                                                            reinterpret_cast<uintptr_t>(s[n]));
        Log(line);
    };
    Gpu::Registers regs;
    regs.context[DB_DEPTH_CONTROL - 0xA000] = 2 | 4 | 3 << 4;
    // Just the red constant is written; the expected line "blend constants 0.5 0 0 0" has the
    // other three at zero.
    regs.context[CB_BLEND_RED - 0xA000] = Bits(0.5f);
    Gpu::Target depth;
    depth.depth = 1;
    Gpu::DrawTargets d;
    d.depth = &depth;
    d.colourCount = 1;
    d.viewport = {0, 0, 64, 64, 0, 1};
    d.scissor = {{0, 0}, {64, 64}};
    Gpu::BlendResult blend;
    blend.colourCount = 1;
    blend.writeMask[0] = 0xF;
    // Invented handles: they are compared and printed, never used as shaders.
    const auto shader = [](uintptr_t v) { return reinterpret_cast<VkShaderEXT>(v); };
    // Records one draw and returns its lines alone, because the log is cleared first. Targets and
    // registers are captured by reference, so a change made between two calls is seen by the next;
    // the caller picks the command buffer's state through `bound`.
    auto draw = [&](Zeph::GpuThread::BoundDynamicState& bound, VkShaderEXT pixel) {
        log_.clear();
        // Program and dynamic state share one bound state, and the program goes first. The three
        // shaders are vertex, geometry and pixel: the expected line shows them at stages 0x1, 0x8
        // and 0x10, with both tessellation stages bound to null.
        Zeph::GpuThread::BindDrawProgram(calls, reinterpret_cast<VkCommandBuffer>(0x1), bound, true, VK_NULL_HANDLE,
                                         {shader(0x10), VK_NULL_HANDLE, pixel});
        Zeph::GpuThread::SetDrawDynamicState(calls, reinterpret_cast<VkCommandBuffer>(0x1),
                                             {regs, d, blend, Gpu::PipelineCaps{}, true, false}, bound);
        // Returns a copy, which the next call's clear cannot touch.
        return log_;
    };
    Zeph::GpuThread::BoundDynamicState bound;
    const std::vector<std::string> first = draw(bound, shader(0x20));
    // The first draw records more than these lines, so each is looked up by itself and the order
    // is left open.
    for (const char* call : {"shaders 5: 0x1=0x10 0x8=0x0 0x10=0x20 0x2=0x0 0x4=0x0", "discard 0", "viewport",
                             "scissor 0 0 64 64", "depth test 1", "depth write 1", "depth compare 3",
                             "blend constants 0.5 0 0 0"}) {
        EXPECT_NE(std::find(first.begin(), first.end(), call), first.end()) << call;
    }
    EXPECT_EQ(draw(bound, shader(0x20)), std::vector<std::string>{});
    // The left edge moves while the right one stays, as 32 + 32 = 64.
    d.scissor = {{32, 0}, {32, 64}};
    // The pixel stage is rebound alone, hence a count of 1 instead of 5. The exact list also pins
    // the shaders before the scissor.
    EXPECT_EQ(draw(bound, shader(0x30)), (std::vector<std::string>{"shaders 1: 0x10=0x30", "scissor 32 0 32 64"}));
    Zeph::GpuThread::BoundDynamicState next;
    // Compares the number of lines and not the text, since the scissor and pixel shader now differ
    // in value from the first draw's.
    EXPECT_EQ(draw(next, shader(0x30)).size(), first.size());
}

// The squaring second draw: the square blend set on the command buffer or the square pipeline
// bound, then the draw again; the plans without a second draw record nothing.
TEST(DrawDynamicState, TheSquaringSecondDrawFollowsItsPlan) {
    Gpu::BlendResult blend;
    blend.colourCount = 2;
    // Attachment 1 is off yet still has an equation: the expected log holds enables "1 0" and
    // twelve equation numbers, six for each attachment.
    blend.squareEnable = {1, 0};
    // Colour squared on attachment 0, alpha on attachment 1.
    blend.squareEquation[0] = {VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_OP_ADD,
                               VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE,       VK_BLEND_OP_ADD};
    blend.squareEquation[1] = {VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE,       VK_BLEND_OP_ADD,
                               VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_OP_ADD};
    // Also handed to plans that must not bind it, which proves that the plan decides and not the
    // mere presence of a pipeline.
    const VkPipeline variant = reinterpret_cast<VkPipeline>(0x5a);
    struct Case {
        const char* name;
        Gpu::SquareDraw kind;
        VkPipeline variant;
        std::vector<std::string> want;
    } cases[] = {
        {"dynamic blend",
         Gpu::SquareDraw::DynamicBlend,
         variant,
         {"blend enable 0 2: 1 0", "blend equation 0 2: 0 4 0 0 1 0 0 1 0 0 8 0", "redraw"}},
        {"the square pipeline", Gpu::SquareDraw::SquarePipeline, variant, {"bind pipeline 0x5a", "redraw"}},
        {"no square pipeline after all", Gpu::SquareDraw::SquarePipeline, VK_NULL_HANDLE, {}},
        {"not squared for a depth write", Gpu::SquareDraw::NotSquared, variant, {}},
        {"square pipeline missing", Gpu::SquareDraw::Missing, variant, {}},
        {"nothing to square", Gpu::SquareDraw::None, variant, {}},
    };
    const DynamicStateCalls calls = Recorder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The callback writes to the same log as the recorder, so the comparison also proves that
        // the redraw follows the state it needs, and that it does not run for a plan that records
        // nothing.
        Zeph::GpuThread::RecordSquareDraw(calls, reinterpret_cast<VkCommandBuffer>(0x1), {c.kind, nullptr}, blend, 2,
                                          c.variant, [] { Log("redraw"); });
        EXPECT_EQ(log_, c.want);
    }
}

// The constants of a light whose region is x in [0.5, 0.8] of the screen in normalized device
// coordinates, and its pixel stage's four slot descriptors.
std::array<u32, 44> LightTable() {
    // Words not set below stay zero.
    std::array<u32, 44> t{};
    // Stores a float's bit pattern at a word index.
    auto set = [&](u32 i, float v) { t[i] = Bits(v); };
    set(16, 1), set(17, -1);   // p
    set(24, 0.5f);             // r
    set(29, 1);                // s
    set(32, 1e-4f), set(33, 1e-4f); // k
    set(36, 1.0f), set(37, -0.8f);  // v, w
    set(38, -1), set(39, -1);       // A, B
    // These four are integer ones, written without the float conversion that the words above go
    // through.
    for (u32 i = 40; i < 44; ++i) t[i] = 1;
    return t;
}
constexpr std::array<u32, 4> kTexture{0, 0x1C400000, 0, 0x90000004};
constexpr std::array<u32, 4> kLinear{0x12, 0, 0x01000000, 0};
// The baseline light narrows with these words in its third slot.
constexpr std::array<u32, 4> kAny{1, 2, 3, 4};
constexpr std::array<u32, 4> kShadow{0xB0B6, 0, 0x02500000, 0x80000000};

// The recognised light's draw; each case spoils one of its facts.
struct LightFixture {
    // Sets up the draw that is recognised. Register arrays are indexed from their bases, 0xC000
    // for uconfig and 0xA000 for context. The draw description is already built when this body
    // runs, so it has to refer to the registers and targets, not hold earlier copies.
    LightFixture() {
        regs.uconfig[0xC242 - 0xC000] = 6;          // triangle strip
        regs.context[0xA1C5 - 0xA000] = 4;          // SPI_SHADER_COL_FORMAT
        // The colour operation sits in bits 5 to 7: 0x141 has 2 there, MIN, while the spoiled
        // 0x161 has 3, MAX, with the factors unchanged.
        regs.context[0xA1E0 - 0xA000] = 0x40000141; // MIN with ONE and ONE
        regs.context[0xA31C - 0xA000] = 0xA << 2;   // CB_COLOR0_INFO: 8_8_8_8 unorm
        regs.context[0xA1B3 - 0xA000] = 2;          // SPI_PS_INPUT_ENA
        regs.context[0xA1B4 - 0xA000] = 2;          // SPI_PS_INPUT_ADDR
        d.colour[0] = &target;
        d.colourCount = 1;
        d.minWidth = 1280;
        d.minHeight = 720;
        // A flipped viewport: it starts at the bottom edge with a negative height and covers the
        // same 1280 by 720 pixels.
        d.viewport = {0, 720, 1280, -720, 0, 1};
        d.scissor = {{0, 0}, {1280, 720}};
    }
    Gpu::Registers regs;
    // The second target takes part only when a case attaches it as another colour output.
    Gpu::Target target, other;
    Gpu::DrawTargets d;
    std::array<u32, 44> table = LightTable();
    std::array<const u32*, 4> descriptors{kTexture.data(), kLinear.data(), kAny.data(), kShadow.data()};
    // The first word is the vertex count, four for the strip.
    std::array<u32, 1> body{4};
    // Declared last because its initialisers use the members above. Fields not named here, such as
    // the diagnostics flag, keep their defaults, which the recognised case relies on. The fixture
    // holds addresses of its own members, so a copy would still point at the original.
    Zeph::GpuThread::LightScissorDraw draw{.regs = regs,
                                           .targets = d,
                                           .opcode = Gpu::kDrawIndexAuto,
                                           .body = body,
                                           .colour0WriteMask = VK_COLOR_COMPONENT_B_BIT,
                                           .pixelResources = 2,
                                           .pixelStage = true,
                                           .pixel = {7, 7, 0x000C0101, 88, table, descriptors}};
};

// Starts from the recognised draw and changes one fact per case. Narrowing is right only for
// exactly this light, so any deviation must return the draw's own scissor unchanged.
TEST(DrawDynamicState, OnlyTheRecognisedLightNarrowsItsScissor) {
    // For the narrowed one, (0.5 + 1) / 2 * 1280 = 960 and (0.8 + 1) / 2 * 1280 = 1152; two pixels
    // on each side make 958 to 1154, a width of 196. The height is not narrowed.
    const VkRect2D whole{{0, 0}, {1280, 720}};
    // x in NDC 0.5 .. 0.8 is pixels 960 .. 1152, widened by 2 each side.
    const VkRect2D narrowed{{958, 0}, {196, 720}};
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture and reach everything
        // through the fixture they are given.
        void (*spoil)(LightFixture&);
        VkRect2D want;
    } cases[] = {
        {"the recognised light", [](LightFixture&) {}, narrowed},
        {"another pixel program", [](LightFixture& f) { f.draw.pixel.stageKey = 8; }, whole},
        {"a triangle list", [](LightFixture& f) { f.regs.uconfig[0xC242 - 0xC000] = 4; }, whole},
        {"five vertices", [](LightFixture& f) { f.body[0] = 5; }, whole},
        {"an indexed draw", [](LightFixture& f) { f.draw.opcode = Gpu::kDrawIndex2; }, whole},
        {"all channels written", [](LightFixture& f) { f.draw.colour0WriteMask = 0xF; }, whole},
        {"two instances", [](LightFixture& f) { f.regs.numInstances = 2; }, whole},
        {"vertex constants patched", [](LightFixture& f) { f.draw.vertexPatches = true; }, whole},
        {"a capture records the draw", [](LightFixture& f) { f.draw.diagnostics = true; }, whole},
        {"a predication query pending", [](LightFixture& f) { f.draw.queriesIdle = false; }, whole},
        {"MAX in place of MIN", [](LightFixture& f) { f.regs.context[0xA1E0 - 0xA000] = 0x40000161; }, whole},
        {"a depth write", [](LightFixture& f) { f.regs.context[0xA200 - 0xA000] = 4; }, whole},
        {"front stencil writes",
         [](LightFixture& f) {
             // Stencil writes take both the enable bit here and a non-zero write mask, in bits 16
             // to 23 of the next register.
             f.regs.context[0xA200 - 0xA000] = 1;
             f.regs.context[0xA10C - 0xA000] = 0xFF << 16;
         },
         whole},
        {"back stencil writes under back faces",
         [](LightFixture& f) {
             // Bit 0x80 gives back faces their own state, so the back mask counts; one writable
             // bit in it is enough to refuse the narrowing.
             f.regs.context[0xA200 - 0xA000] = 1 | 0x80;
             f.regs.context[0xA10D - 0xA000] = 0x01 << 16;
         },
         whole},
        {"alpha to coverage", [](LightFixture& f) { f.regs.context[0xA2DC - 0xA000] = 1; }, whole},
        {"a second colour target",
         [](LightFixture& f) {
             // The pointer and the count change together, so that the second slot lies within the
             // counted targets.
             f.d.colour[1] = &f.other;
             f.d.colourCount = 2;
         },
         whole},
        {"an unflipped viewport", [](LightFixture& f) { f.d.viewport = {0, 0, 1280, 720, 0, 1}; }, whole},
        {"three resources", [](LightFixture& f) { f.draw.pixelResources = 3; }, whole},
        {"no pixel stage", [](LightFixture& f) { f.draw.pixelStage = false; }, whole},
        {"a float target", [](LightFixture& f) { f.regs.context[0xA31C - 0xA000] = 0xA << 2 | 7 << 8; }, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one case's change does not carry over into the next.
        LightFixture f;
        c.spoil(f);
        const VkRect2D got = Zeph::GpuThread::DrawScissor(f.draw);
        // VkRect2D has no equality operator, so its four fields are compared one by one.
        EXPECT_EQ(got.offset.x, c.want.offset.x);
        EXPECT_EQ(got.offset.y, c.want.offset.y);
        EXPECT_EQ(got.extent.width, c.want.extent.width);
        EXPECT_EQ(got.extent.height, c.want.extent.height);
    }
}

} // namespace
