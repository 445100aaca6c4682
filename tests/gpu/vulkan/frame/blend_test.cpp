// Blend translation by register words: the scaled MIN/MAX classes, the squaring second draw, the
// write masks by component order, and the register side of the fragment-interlock decision.
#include <functional>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/blend.h"

namespace {

constexpr u32 kEnable = 1u << 30;
constexpr u32 kSeparate = 1u << 29;
// Factor and function codes as the registers hold them. They differ from Vulkan's: SRC_ALPHA is 4
// here and 6 there, MIN is 2 here and 3 there.
enum : u32 { ZERO = 0, ONE = 1, SRC_COLOR = 2, SRC_ALPHA = 4, ONE_MINUS_SRC_ALPHA = 5, DST_ALPHA = 6, DST_COLOR = 8 };
enum : u32 { ADD = 0, MIN = 2, MAX = 3 };
constexpr u32 kUnorm = 0, kFloat = 7, kSrgb = 6;

// Source factor from bit 0, function from bit 5, destination factor from bit 8. Blend(ONE, MAX,
// ZERO) is 0x40000061. The separate bit stays clear, so alpha follows the colour fields.
u32 Blend(u32 src, u32 fn, u32 dst) { return kEnable | src | fn << 5 | dst << 8; }
u32 Info(u32 numberType, u32 swap = 0) { return 10u << 2 | numberType << 8 | swap << 11; }

// One attachment in slot 0, the pixel stage present.
Gpu::BlendKey Key(u32 control, u32 info, u32 targetMask = 0xF) {
    Gpu::BlendKey k;
    // Bit 0 stands for the pixel stage; the write-mask test clears it to switch off writing.
    k.words[0] = 1 | 1 << 1 | 1 << 9;
    k.words[1] = targetMask;
    k.words[2] = control;
    k.words[10] = info;
    return k;
}

// Vulkan ignores the factors for MIN and MAX, so a scaled form needs another route. MAX ONE, ZERO
// is just the source, which ADD can give. MIN SRC_COLOR, DST_COLOR is min(s * s, d * d), equal to
// min(s, d) squared for values from 0 up, so a plain MIN followed by a squaring draw gives it.
TEST(Blend, ScaledMinMaxIsRewrittenSquaredOrNoted) {
    using E = std::array<u32, 6>;
    struct Case {
        const char* name;
        u32 control;
        u32 numberType;
        bool zWrite;
        // Colour source, destination and operation, then the same three for alpha, in Vulkan's
        // numbers.
        E equation;
        u32 notRepresentable;
        // A mask with one bit per attachment, so 1 means slot 0.
        u8 colourSquare;
        Gpu::SquareDraw square;
        const char* note;
    } cases[] = {
        {"MIN SRC_ALPHA, ONE_MINUS_SRC_ALPHA on UNORM stays plain MIN", Blend(SRC_ALPHA, MIN, ONE_MINUS_SRC_ALPHA),
         kUnorm, false, E{6, 7, VK_BLEND_OP_MIN, 6, 7, VK_BLEND_OP_MIN}, 1, 0, Gpu::SquareDraw::None, nullptr},
        {"MAX ONE, ZERO becomes ADD", Blend(ONE, MAX, ZERO), kUnorm, false, E{1, 0, 0, 1, 0, 0}, 0, 0,
         Gpu::SquareDraw::None, nullptr},
        {"MIN ZERO, DST_COLOR writes 0", Blend(ZERO, MIN, DST_COLOR), kUnorm, false, E{0, 0, 0, 0, 0, 0}, 0, 0,
         Gpu::SquareDraw::None, nullptr},
        {"MIN SRC_COLOR, DST_COLOR on SRGB is squared", Blend(SRC_COLOR, MIN, DST_COLOR), kSrgb, false,
         E{2, 4, VK_BLEND_OP_MIN, 2, 4, VK_BLEND_OP_MIN}, 0, 1, Gpu::SquareDraw::DynamicBlend, Gpu::kBlendSquared},
        {"the same with depth writes is not squared", Blend(SRC_COLOR, MIN, DST_COLOR), kSrgb, true,
         E{2, 4, VK_BLEND_OP_MIN, 2, 4, VK_BLEND_OP_MIN}, 0, 1, Gpu::SquareDraw::NotSquared, Gpu::kBlendNotSquared},
        {"MAX ONE, ONE on a float target is plain", Blend(ONE, MAX, ONE), kFloat, false,
         E{1, 1, VK_BLEND_OP_MAX, 1, 1, VK_BLEND_OP_MAX}, 0, 0, Gpu::SquareDraw::None, nullptr},
        {"MAX SRC_ALPHA, DST_ALPHA on a float target", Blend(SRC_ALPHA, MAX, DST_ALPHA), kFloat, false,
         E{6, 8, VK_BLEND_OP_MAX, 6, 8, VK_BLEND_OP_MAX}, 1, 0, Gpu::SquareDraw::None, nullptr},
        {"factor codes past the table blend with ONE", Blend(25, ADD, 31), kUnorm, false, E{1, 1, 0, 1, 1, 0}, 0, 0,
         Gpu::SquareDraw::None, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::BlendResult b;
        Gpu::TranslateBlend(Key(c.control, Info(c.numberType)), b);
        EXPECT_EQ(b.equation[0], c.equation);
        EXPECT_EQ(b.notRepresentable, c.notRepresentable);
        EXPECT_EQ(b.colourSquareMask, c.colourSquare);
        // Translation only reports that squaring is needed. Whether it can be done is decided
        // here, which is why the depth-write case keeps its mask of 1 but ends as NotSquared.
        const Gpu::SquarePlan plan = Gpu::PlanSquareDraw(b, {.zWrite = c.zWrite, .dynamicBlend = true});
        EXPECT_EQ(plan.kind, c.square);
        // EXPECT_STREQ takes two null pointers as equal, which the cases without a note rely on.
        EXPECT_STREQ(plan.note, c.note);
        // The second draw computes source * 0 + destination * destination, so a stored 0.5 becomes
        // 0.25.
        if (c.square == Gpu::SquareDraw::DynamicBlend) {
            // The alpha takes the colour's combine, so it is squared too.
            EXPECT_EQ(b.squareEquation[0], (E{VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_OP_ADD,
                                              VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_OP_ADD}));
        }
    }
}

TEST(Blend, SeparateAlphaIsSquaredOnItsOwn) {
    // Colour plain ADD; alpha MAX SRC_ALPHA, DST_ALPHA squares the alpha only.
    const u32 control = kEnable | kSeparate | ONE | ADD << 5 | ZERO << 8 | SRC_ALPHA << 16 | MAX << 21 |
                        DST_ALPHA << 24;
    Gpu::BlendResult b;
    Gpu::TranslateBlend(Key(control, Info(kUnorm)), b);
    EXPECT_EQ(b.colourSquareMask, 0);
    EXPECT_EQ(b.alphaSquareMask, 1);
    EXPECT_EQ(b.squareEquation[0][4], u32{VK_BLEND_FACTOR_DST_ALPHA});
    // A pipeline without the dynamic blend calls and without a square pipeline says so.
    EXPECT_STREQ(Gpu::PlanSquareDraw(b, {}).note, Gpu::kBlendSquarePipelineMissing);
    // Alpha not written: nothing to square.
    Gpu::TranslateBlend(Key(control, Info(kUnorm), 0x7), b);
    EXPECT_FALSE(b.needsSquaring);
}

TEST(Blend, WriteMasksFollowTheComponentOrder) {
    struct Case {
        u32 swap;
        u32 nibble;
        // Swap 1 exchanges bits 0 and 2, so 0x1 becomes 0x4 and back, while the alpha bit 0x8
        // stays in place.
        u32 mask;
    } cases[] = {
        {0, 0x1, 0x1}, {1, 0x1, 0x4}, {1, 0x4, 0x1}, {1, 0x8, 0x8}, {0, 0xF, 0xF}, {0, 0x0, 0x0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swap * 100 + c.nibble);
        EXPECT_EQ(Gpu::BlendWriteMask(c.nibble, Info(kUnorm, c.swap), 0), c.mask);
    }
    // Without a pixel stage nothing is written.
    Gpu::BlendKey k = Key(Blend(ONE, ADD, ZERO), Info(kUnorm));
    k.words[0] &= ~1u;
    Gpu::BlendResult b;
    Gpu::TranslateBlend(k, b);
    EXPECT_EQ(b.writeMask[0], 0u);
}

TEST(Blend, TheCacheTranslatesOnlyWhenTheKeyChanges) {
    Gpu::BlendCache cache;
    bool translated = false;
    // The cache is still empty, so the first key has to be translated.
    cache.Get(Key(Blend(ONE, MAX, ZERO), Info(kUnorm)), translated);
    EXPECT_TRUE(translated);
    const Gpu::BlendResult& again = cache.Get(Key(Blend(ONE, MAX, ZERO), Info(kUnorm)), translated);
    EXPECT_FALSE(translated);
    // Operation 0 is ADD, so a hit returns the rewritten equation. Read before the next Get, in
    // case the reference points into the cache.
    EXPECT_EQ(again.equation[0][2], 0u);
    // Only the number type differs, and that is enough to make it a new key.
    cache.Get(Key(Blend(ONE, MAX, ZERO), Info(kFloat)), translated);
    EXPECT_TRUE(translated);
}

TEST(Blend, InterlockNeedsAnAlphaOnlyScaledMinMaxIntoOneSrgbTarget) {
    // Starts from registers and facts that meet all conditions and then applies one change, so
    // each refused case points to a single condition.
    auto eligible = [](const std::function<void(Gpu::Registers&, Gpu::InterlockFacts&)>& change) {
        Gpu::Registers r;
        r.psAddress = 0x1000;
        // The array is indexed by register number minus 0xA000, so 0xA1E0 here and the plain 0x1E0
        // in the cases are the same entry.
        r.context[0xA202 - 0xA000] = 1 << 4;
        r.context[0xA318 - 0xA000 + 4] = 10u << 2 | kSrgb << 8;
        // Only the alpha bit of target 0 is written; the case that writes colour too sets 0xF.
        r.context[0xA08E - 0xA000] = 0x8;
        r.context[0xA1E0 - 0xA000] = Blend(SRC_ALPHA, MAX, DST_ALPHA);
        r.context[0xA200 - 0xA000] = 0;
        r.context[0xA000 - 0xA000] = 0;
        r.context[0xA1B3 - 0xA000] = 0;
        r.context[0xA1B4 - 0xA000] = 0;
        // present holds one bit per target, so 1 is target 0 alone and 3 adds a second.
        Gpu::InterlockFacts f{.interlockUsable = true, .storageView = true, .queriesIdle = true, .present = 1};
        // Has to run after the defaults are set, or they would overwrite the change.
        change(r, f);
        return Gpu::InterlockRegistersAllow(r, f);
    };
    struct Case {
        const char* name;
        std::function<void(Gpu::Registers&, Gpu::InterlockFacts&)> change;
        bool allowed;
    } cases[] = {
        {"eligible", [](Gpu::Registers&, Gpu::InterlockFacts&) {}, true},
        {"no interlock on the device", [](Gpu::Registers&, Gpu::InterlockFacts& f) { f.interlockUsable = false; },
         false},
        {"a second target", [](Gpu::Registers&, Gpu::InterlockFacts& f) { f.present = 3; }, false},
        {"colour written too", [](Gpu::Registers& r, Gpu::InterlockFacts&) { r.context[0x8E] = 0xF; }, false},
        {"UNORM target", [](Gpu::Registers& r, Gpu::InterlockFacts&) { r.context[0x318 + 4] = 10u << 2; }, false},
        {"depth writes", [](Gpu::Registers& r, Gpu::InterlockFacts&) { r.context[0x200] = 1 << 2; }, false},
        {"sample coverage input", [](Gpu::Registers& r, Gpu::InterlockFacts&) { r.context[0x1B3] = 1 << 14; }, false},
        {"an open query", [](Gpu::Registers&, Gpu::InterlockFacts& f) { f.queriesIdle = false; }, false},
        {"plain ADD", [](Gpu::Registers& r, Gpu::InterlockFacts&) { r.context[0x1E0] = Blend(ONE, ADD, ZERO); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eligible(c.change), c.allowed);
    }
}

} // namespace
