/*
 * Drives WalkPair, which turns one vertex key and one pixel entry into zero or more candidate
 * pipelines, and checks the helpers for target counts and blend codes. Walker bundles a source, an
 * output vector and the context that points at both, so a test changes the source, calls Walk and
 * reads the result. The candidates depend on the source's material states, the unnamed flag, the
 * mode and the pixel entry's colour format. The number of walks is kept in the context and builds
 * up over the calls on one Walker.
 */
#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include "gpu/aot/pair_walk.h"
#include "orbis/common/types.h"

namespace {

using namespace Gpu::Aot;

// The two colour formats differ from each other and from 37, which the walk supplies itself, so
// the expected text shows where each format came from.
constexpr u32 kSrgb = 50, kTarget = 44, kDepth = VK_FORMAT_D32_SFLOAT_S8_UINT;

// The context holds pointers to this object's own members, so a copied Walker would still read and
// fill the original.
struct Walker {
    PairSource source;
    std::vector<PipelinePair> out;
    WalkContext context{0, &source, &out, kSrgb, false, kTarget};

    Walker() {
        source.source = 3;
        source.pixelCodeHash = 0x77;
    }
    // Returns the one shared vector, cleared on each call: a reference kept from an earlier walk
    // shows the latest result. Clearing does not reset the walk count.
    std::vector<PipelinePair>& Walk(u32 colourFormat, u8 mode = 0) {
        out.clear();
        WalkPair(context, 0x11, {0x22, colourFormat}, mode);
        return out;
    }
};

// A candidate's targets, depth and samples, as text: "formats|count|depth|samples".
std::string Shape(const PipelinePair& p) {
    // All eight format slots are written, each with a comma, so a format in a slot past the count
    // shows up too.
    std::string s;
    for (const u32 f : p.state.colorFormats) {
        s += std::to_string(f) + ",";
    }
    return s + "|" + std::to_string(p.state.colorCount) + "|" + std::to_string(p.state.depthFormat) + "/" +
           std::to_string(p.state.stencilFormat) + "|" + std::to_string(p.state.samples);
}

TEST(PairWalk, TargetCountAndFormats) {
    EXPECT_EQ(ColourTargetCount(0), 0u);
    EXPECT_EQ(ColourTargetCount(0x4), 1u);
    // The count is the position of the highest nonzero group of four bits plus one, not the number
    // of groups in use: 0x400 fills only group 2 and gives 3.
    EXPECT_EQ(ColourTargetCount(0x400), 3u);
    EXPECT_EQ(ColourTargetCount(0x0FFFFFFF), 7u);
    EXPECT_EQ(ColourTargetCount(0x10000000), 8u);
    EXPECT_EQ(ColourTargetCount(0x20000000), 8u);

    Walker w;
    // Targets without an export keep format 0 but count.
    const auto& three = w.Walk(0x401, 2);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(Shape(three[0]), "50,0,50,0,0,0,0,0,|3|0/0|1");
    // Reuses the vector that three refers to, so three had to be checked before this call.
    const auto& eight = w.Walk(0x20000000, 2);
    ASSERT_EQ(eight.size(), 1u);
    EXPECT_EQ(Shape(eight[0]), "0,0,0,0,0,0,0,50,|8|0/0|1");

    const PipelinePair& p = eight[0];
    EXPECT_EQ(p.vertexKey, 0x11u);
    EXPECT_EQ(p.pixelKey, 0x22u);
    EXPECT_EQ(p.geometryKey, 0u);
    // The source's codeHash is 0 here, so the pair takes its pixelCodeHash instead.
    EXPECT_EQ(p.pixelCodeHash, 0x77u);
    EXPECT_EQ(p.source, 3);
    EXPECT_EQ(p.state.topologyClass, 2);
    EXPECT_EQ(p.state.flags, 0x09);
    for (const auto& b : p.state.blend) {
        EXPECT_EQ(b.enable, 0);
        EXPECT_EQ(b.writeMask, 0x0F);
    }
}

TEST(PairWalk, OnlyThe32FirstWalksOfASourceAppend) {
    Walker w;
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(w.Walk(0x4, 2).size(), 1u) << i;
    }
    EXPECT_TRUE(w.Walk(0x4, 2).empty());
    // The refused walk is counted as well, so the counter goes past the limit of 32.
    EXPECT_EQ(w.context.walks, 33u);
}

TEST(PairWalk, CandidatesOfEachSituation) {
    const std::string srgb1 = "50,0,0,0,0,0,0,0,|1|", target1 = "44,0,0,0,0,0,0,0,|1|";
    const std::string unorm2 = "37,37,0,0,0,0,0,0,|2|", none = "0,0,0,0,0,0,0,0,|0|";
    const std::string depth = std::to_string(kDepth) + "/" + std::to_string(kDepth), noDepth = "0/0";
    const MaterialStates plain{0, {0xFF, 0, 0, 0, 0, 0}}, special{1, {0xFF, 0, 0, 0, 0, 0}};
    const struct Case {
        const char* name;
        std::vector<MaterialStates> states;
        bool unnamed;
        u64 codeHash;
        u32 colourFormat;
        u8 mode;
        std::vector<std::string> shapes;
    } cases[] = {
        {"states, one target", {plain, special}, false, 0, 0x4, 0,
         {srgb1 + depth + "|0", "37,0,0,0,0,0,0,0,|1|" + depth + "|1"}},
        {"states, two targets, no code hash", {plain, special}, false, 0, 0x44, 0, {unorm2 + depth + "|1"}},
        {"states, two targets, code hash", {plain}, false, 9, 0x44, 1, {unorm2 + depth + "|1"}},
        {"no targets", {}, false, 0, 0, 0, {none + depth + "|0", none + depth + "|1"}},
        {"unnamed, mode 0", {}, true, 0, 0x4, 0,
         {none + depth + "|0", none + depth + "|1", target1 + depth + "|1", target1 + noDepth + "|1", srgb1 + noDepth + "|1"}},
        {"unnamed, mode 1", {}, true, 0, 0x4, 1, {none + depth + "|0", none + depth + "|1", target1 + depth + "|1"}},
        {"embedded, two targets", {}, false, 0, 0x44, 0,
         {"44,37,0,0,0,0,0,0,|2|" + noDepth + "|1", "50,50,0,0,0,0,0,0,|2|" + noDepth + "|1",
          "44,37,0,0,0,0,0,0,|2|" + depth + "|0"}},
        {"mode 2 with states", {special}, false, 0, 0x4, 2, {srgb1 + noDepth + "|1"}},
    };
    // A fresh Walker per case keeps the walk count and the source from leaking into the next one.
    // Two states with one target give two candidates, but the same states with two targets give
    // one. The unnamed cases explain the counts in the join test: five candidates in mode 0, of
    // which mode 1 makes only the first three. Mode 2 gives one without depth, even with states.
    for (const Case& c : cases) {
        Walker w;
        // Setting the source after construction works because the context reads it through its
        // pointer.
        w.source.states = c.states;
        w.source.codeHash = c.codeHash;
        w.context.unnamed = c.unnamed;
        std::vector<std::string> shapes;
        for (const PipelinePair& p : w.Walk(c.colourFormat, c.mode)) {
            shapes.push_back(Shape(p));
            // A nonzero codeHash takes precedence, so the case with hash 9 must not report 0x77.
            EXPECT_EQ(p.pixelCodeHash, c.codeHash != 0 ? c.codeHash : 0x77u) << c.name;
        }
        EXPECT_EQ(shapes, c.shapes) << c.name;
    }
}

TEST(PairWalk, BlendCodesAreVulkanValues) {
    const VkBlendFactor factors[] = {
        VK_BLEND_FACTOR_ZERO,
        VK_BLEND_FACTOR_ONE,
        VK_BLEND_FACTOR_SRC_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
        VK_BLEND_FACTOR_DST_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
        VK_BLEND_FACTOR_DST_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
        VK_BLEND_FACTOR_ONE,
        VK_BLEND_FACTOR_ONE,
        VK_BLEND_FACTOR_CONSTANT_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
        VK_BLEND_FACTOR_SRC1_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
        VK_BLEND_FACTOR_SRC1_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,
        VK_BLEND_FACTOR_CONSTANT_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA,
    };
    // The codes are not the Vulkan enum values, so a cast would be wrong: code 4 is SRC_ALPHA,
    // while 4 in VkBlendFactor is DST_COLOR. Codes 11 and 12 and those past the table become ONE.
    for (u8 code = 0; code < std::size(factors); ++code) {
        EXPECT_EQ(BlendFactorOf(code), factors[code]) << int(code);
    }
    EXPECT_EQ(BlendFactorOf(21), VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(BlendFactorOf(255), VK_BLEND_FACTOR_ONE);
    const VkBlendOp ops[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_MIN, VK_BLEND_OP_MAX,
                             VK_BLEND_OP_REVERSE_SUBTRACT};
    // Here too the numbering differs from Vulkan's: code 2 is MIN, but 2 in VkBlendOp is
    // REVERSE_SUBTRACT.
    for (u8 code = 0; code < std::size(ops); ++code) {
        EXPECT_EQ(BlendOpOf(code), ops[code]) << int(code);
    }
    EXPECT_EQ(BlendOpOf(5), VK_BLEND_OP_ADD);
}

TEST(PairWalk, BlendRecordsFromMaterialStates) {
    using Record = std::array<u8, 8>; // enable, mask, src colour, dst colour, colour op, src alpha, dst alpha, alpha op
    // Vulkan ignores the factors for MIN and MAX, so a zero factor has to be expressed with ADD.
    // For values that are not negative, min(0, x) is 0, hence ZERO, ZERO, ADD; max(0, d * f) is d
    // * f, hence the other factor stays and the operation becomes ADD. An alpha function of 0xFF
    // takes over the finished colour settings and ignores the alpha factors, here 9.
    const struct Case {
        const char* name;
        std::array<u8, 6> extension; // colour fn, alpha fn, colour src, alpha src, colour dst, alpha dst
        Record want;
    } cases[] = {
        {"no blending", {0xFF, 0, 4, 4, 5, 5}, {0, 0x0F, 0, 0, 0, 0, 0, 0}},
        {"minimum with a zero factor", {2, 1, 0, 4, 5, 5}, {1, 0x0F, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                                                             VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                                                             VK_BLEND_OP_SUBTRACT}},
        {"maximum with a zero factor", {3, 3, 0, 2, 5, 0},
         {1, 0x0F, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_SRC_COLOR,
          VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD}},
        {"minimum with factors", {2, 2, 1, 1, 1, 1},
         {1, 0x0F, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE,
          VK_BLEND_OP_MIN}},
        {"alpha as colour", {0, 0xFF, 4, 9, 5, 9},
         {1, 0x0F, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_SRC_ALPHA,
          VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD}},
        {"alpha as a minimum colour", {2, 0xFF, 0, 9, 5, 9},
         {1, 0x0F, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO,
          VK_BLEND_OP_ADD}},
        {"unknown codes", {7, 4, 11, 12, 30, 20},
         {1, 0x0F, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
          VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, VK_BLEND_OP_REVERSE_SUBTRACT}},
    };
    for (const Case& c : cases) {
        Walker w;
        w.source.states = {{1, c.extension}};
        // 0x404 leaves target 1 without an export, yet the count is 3, so targets 0 to 2 must all
        // carry the blend record.
        const auto& out = w.Walk(0x404);
        ASSERT_EQ(out.size(), 1u) << c.name;
        const auto& blend = out[0].state.blend;
        for (std::size_t t = 0; t < 8; ++t) {
            const Record got = {blend[t].enable,   blend[t].writeMask, blend[t].srcColor, blend[t].dstColor,
                                blend[t].colorOp,  blend[t].srcAlpha,  blend[t].dstAlpha, blend[t].alphaOp};
            // Targets past the count keep blending off.
            const Record off = {0, 0x0F, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(got, t < 3 ? c.want : off) << c.name << " target " << t;
        }
    }
}

} // namespace
