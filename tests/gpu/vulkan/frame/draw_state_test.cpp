// A draw's targets and fixed-function state from register words, over a fake target cache that
// makes each requested surface at its requested size.
#include <bit>
#include <deque>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/draw_state.h"

namespace {

// Register words are written over a valid baseline draw and decoded, and the outcome is compared:
// a skip text, or the targets, viewport, scissor and clears. DrawRegs holds the words, FakeTargets
// answers and logs the surface requests, and one loop passes both to DecodeDrawTargets for each
// case. The indices here include the base of their register block, 0xA000 or 0xC000, which
// DrawRegs::Set subtracts to choose the array. Two smaller tests call BlueFirst and DrawRectangle
// directly, without registers or targets.
enum : u32 {
    DB_RENDER_CONTROL = 0xA000,
    DB_DEPTH_CLEAR = 0xA00B,
    PA_SC_SCREEN_SCISSOR_TL = 0xA00C,
    DB_Z_INFO = 0xA010,
    DB_STENCIL_INFO = 0xA011,
    DB_Z_WRITE_BASE = 0xA014,
    DB_DEPTH_SIZE = 0xA016,
    PA_SC_WINDOW_SCISSOR_TL = 0xA081,
    PA_SC_WINDOW_SCISSOR_BR = 0xA082,
    CB_TARGET_MASK = 0xA08E,
    PA_SC_GENERIC_SCISSOR_TL = 0xA090,
    PA_SC_VPORT_SCISSOR_0_TL = 0xA094,
    PA_CL_VPORT_XSCALE = 0xA10F,
    PA_CL_VPORT_YSCALE = 0xA111,
    PA_CL_VPORT_ZSCALE = 0xA113,
    PA_CL_VPORT_ZOFFSET = 0xA114,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    DB_DEPTH_CONTROL = 0xA200,
    CB_COLOR_CONTROL = 0xA202,
    PA_CL_CLIP_CNTL = 0xA204,
    PA_CL_VTE_CNTL = 0xA206,
    CB_COLOR0_BASE = 0xA318,
    VGT_PRIMITIVE_TYPE = 0xC242,
};
// The format code starts at bit 2 of the colour info word, where BlueFirst's cases put it too; the
// swap at bit 11 stays 0.
constexpr u32 kRgba8Unorm = 10 << 2;
// x is in the low half and y in the high half. 16,384 in both lies far outside the 80-pixel
// targets, so the baseline scissors cut nothing.
constexpr u32 kFullScissorBr = 0x4000 | 0x4000 << 16;

// Float registers hold the IEEE bits, so a value such as 0.25 comes back exactly and can be
// compared with EXPECT_EQ.
u32 Bits(f32 v) { return std::bit_cast<u32>(v); }

// Copies each request into a Target as it stands, so a case can check what the decoder asked for
// as well as what it did with the answer.
struct FakeTargets : Gpu::TargetSource {
    Gpu::Target* Find(const Gpu::TargetRequest& q) override {
        // Logged before the failure test, so a refused request is counted too.
        requests.push_back(q);
        if (q.address == failAddress) {
            return nullptr;
        }
        Gpu::Target& t = made.emplace_back();
        t.address = q.address;
        t.width = t.imageWidth = q.width;
        t.height = t.imageHeight = q.height;
        t.samples = q.samples;
        t.format = q.format;
        t.depth = q.depth;
        t.stencil = q.stencil;
        // The count after the insertion serves as the handle: 1, 2 and so on, never null and
        // different for each target.
        t.image.view = reinterpret_cast<VkImageView>(made.size());
        return &t;
    }
    VkImageView View(Gpu::Target*, VkFormat) override { return reinterpret_cast<VkImageView>(0x100); }
    // Finds the first depth request, or null if there was none. The pointer leads into the vector,
    // so it is good only until the next Find.
    const Gpu::TargetRequest* Depth() const {
        for (const auto& q : requests) {
            if (q.depth) {
                return &q;
            }
        }
        return nullptr;
    }
    // A deque, because Find hands out pointers to its elements: emplace_back leaves earlier
    // elements where they are, whereas a growing vector would move them.
    std::deque<Gpu::Target> made;
    std::vector<Gpu::TargetRequest> requests;
    // No case uses an address of all ones, so by default every request succeeds.
    u64 failAddress = ~0ull;
};

// One triangle-list draw into an 80 × 80 colour target at 0x10000, every scissor wide open.
struct DrawRegs {
    // Sets up a draw that decodes without a skip; each case then changes only the words it is
    // about.
    DrawRegs() {
        Set(VGT_PRIMITIVE_TYPE, 4);
        // The colour mode starts at bit 4. Cases write 0 there to turn colour off and 3 to get a
        // skip.
        Set(CB_COLOR_CONTROL, 1 << 4);
        Colour(0, 0x100, 80, 80);
        // Four bits per slot, as in the target mask below: 0x1 exports slot 0 alone, 0x101 slots 0
        // and 2.
        Set(SPI_SHADER_COL_FORMAT, 0x1);
        Set(CB_TARGET_MASK, 0xF);
        Set(PA_CL_VTE_CNTL, 0x3F);
        // Scale and offset of x, then of y, are four registers in a row. A scale and offset of 40
        // run from 40 - 40 = 0 to 40 + 40 = 80, the width and height of the target.
        for (u32 k = 0; k < 4; ++k) {
            Set(PA_CL_VPORT_XSCALE + k, Bits(40.0f));
        }
        // With scale and offset both 0.5, clip depth -1 to 1 maps to 0 to 1, while 0 to 1 maps to
        // 0.5 to 1. The two depth range cases rely on this difference.
        Set(PA_CL_VPORT_ZSCALE, Bits(0.5f));
        Set(PA_CL_VPORT_ZOFFSET, Bits(0.5f));
        // The bottom right corner of each scissor is the register after its top left one, hence tl
        // + 1.
        for (u32 tl : {PA_SC_SCREEN_SCISSOR_TL, PA_SC_WINDOW_SCISSOR_TL, PA_SC_GENERIC_SCISSOR_TL,
                       PA_SC_VPORT_SCISSOR_0_TL}) {
            Set(tl, 0);
            Set(tl + 1, kFullScissorBr);
        }
        // No depth format, test, write or clear: the baseline asks for no depth target.
        Set(DB_Z_INFO, 0);
        Set(DB_DEPTH_CONTROL, 0);
        Set(DB_RENDER_CONTROL, 0);
    }
    // VGT_PRIMITIVE_TYPE, 0xC242, goes to uconfig[0x242] and CB_COLOR0_BASE, 0xA318, to
    // context[0x318]. An index must be at least 0xA000, or the subtraction wraps.
    void Set(u32 reg, u32 value) {
        if (reg >= 0xC000) {
            r.uconfig[reg - 0xC000] = value;
        } else {
            r.context[reg - 0xA000] = value;
        }
    }
    // Slot n at base << 8, `width` × `height` pixels.
    void Colour(u32 n, u32 base, u32 width, u32 height, u32 samplesLog2 = 0) {
        // Slots are 15 registers apart, so slot 2 starts at 0xA318 + 30 = 0xA336.
        const u32 at = CB_COLOR0_BASE + 15 * n;
        Set(at, base);
        // Width counts in units of 8 pixels less one, and the next word counts the area in units
        // of 64 less one. For 80 x 80 that is 9 and 99. The height is not stored; it follows as
        // 100 * 64 / 80 = 80. Width must be a multiple of 8.
        Set(at + 1, width / 8 - 1);
        Set(at + 2, width * height / 64 - 1);
        Set(at + 4, kRgba8Unorm);
        // The sample count is stored as its logarithm from bit 12: 2 means 4 samples.
        Set(at + 5, samplesLog2 << 12);
    }
    // A 32-bit float depth target at 0x200000 of `size` × `size`.
    void Depth(u32 size, u32 samplesLog2 = 0) {
        // Describes the surface only. A target is asked for once a test, a write or a clear needs
        // it, so cases set those registers as well.
        Set(DB_Z_INFO, 3 | samplesLog2 << 2);
        // Bases drop their low 8 bits: 0x2000 << 8 is 0x200000.
        Set(DB_Z_WRITE_BASE, 0x2000);
        // Width and height are both in units of 8 less one, the height from bit 11: 80 gives 9 | 9
        // << 11.
        Set(DB_DEPTH_SIZE, (size / 8 - 1) | (size / 8 - 1) << 11);
    }
    Gpu::Registers r;
};

TEST(DrawState, RegisterWordsGiveTargetsStateOrASkip) {
    struct Case {
        const char* name;
        std::function<void(DrawRegs&)> set;
        const char* skip; // null: decoded
        // Left empty in cases that expect a skip, where the loop goes on before it would be
        // called; calling an empty std::function throws.
        std::function<void(const Gpu::DrawTargets&, const FakeTargets&)> check;
        u64 failAddress = ~0ull;
    };
    const Case cases[] = {
        {"primitive type 0", [](DrawRegs& g) { g.Set(VGT_PRIMITIVE_TYPE, 0); }, "primitive type 0x0 skipped", {}},
        {"primitive type 8", [](DrawRegs& g) { g.Set(VGT_PRIMITIVE_TYPE, 8); }, "primitive type 0x8 skipped", {}},
        {"rectangle list", [](DrawRegs& g) { g.Set(VGT_PRIMITIVE_TYPE, 0x11); }, nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets&) {
             // Rectangle lists are not skipped; they decode to the triangle list topology.
             EXPECT_EQ(d.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
         }},
        {"colour mode 3", [](DrawRegs& g) { g.Set(CB_COLOR_CONTROL, 3 << 4); }, "CB_COLOR_CONTROL mode 3 skipped",
         {}},
        {"pitch and slice",
         [](DrawRegs& g) {
             // (0x7F + 1) * 8 is 1024 pixels across, and (0x3FF + 1) * 64 is 65,536 pixels in all,
             // so 65,536 / 1024 gives 64 rows.
             g.Set(CB_COLOR0_BASE + 1, 0x7F);
             g.Set(CB_COLOR0_BASE + 2, 0x3FF);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets& t) {
             ASSERT_EQ(t.requests.size(), 1u);
             EXPECT_EQ(t.requests[0].width, 1024u);
             EXPECT_EQ(t.requests[0].height, 64u);
             EXPECT_EQ(t.requests[0].address, 0x10000u);
             EXPECT_EQ(d.minWidth, 1024u);
         }},
        {"slots 0 and 2, slot 1 not exported",
         [](DrawRegs& g) {
             g.Colour(1, 0x200, 80, 80);
             g.Colour(2, 0x300, 80, 80);
             // Slot 1 has a valid surface and mask bits, but its export digit is 0, and that alone
             // is enough to drop it.
             g.Set(SPI_SHADER_COL_FORMAT, 0x101);
             g.Set(CB_TARGET_MASK, 0xFFF);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets& t) {
             // The count reaches the last slot in use, not the number of targets, so slot 2 keeps
             // its place and slot 1 stays as a null gap.
             EXPECT_EQ(d.colourCount, 3u);
             EXPECT_NE(d.colour[0], nullptr);
             EXPECT_EQ(d.colour[1], nullptr);
             EXPECT_EQ(d.colourView[1], VK_NULL_HANDLE);
             EXPECT_NE(d.colour[2], nullptr);
             EXPECT_EQ(t.requests.size(), 2u);
         }},
        {"ZFUNC ALWAYS without depth write needs no depth target",
         [](DrawRegs& g) {
             g.Depth(80);
             // Bit 1 turns the test on and 7 from bit 4 is ALWAYS; bit 2, the write, is clear. The
             // test can neither reject a pixel nor change the depth, so no surface is requested.
             g.Set(DB_DEPTH_CONTROL, 1 << 1 | 7 << 4);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets& t) {
             EXPECT_FALSE(d.depthNeeded);
             EXPECT_EQ(d.depth, nullptr);
             EXPECT_EQ(t.Depth(), nullptr);
         }},
        {"the same with DEPTH_CLEAR_ENABLE makes one",
         [](DrawRegs& g) {
             g.Depth(80);
             g.Set(DB_DEPTH_CONTROL, 1 << 1 | 7 << 4);
             // Bit 0 clears depth and bit 1 stencil. The clear needs a surface even though the
             // test still does not.
             g.Set(DB_RENDER_CONTROL, 1 | 2);
             g.Set(DB_DEPTH_CLEAR, Bits(0.25f));
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets& t) {
             ASSERT_NE(t.Depth(), nullptr);
             EXPECT_EQ(t.Depth()->format, VK_FORMAT_D32_SFLOAT);
             EXPECT_EQ(t.Depth()->width, 80u);
             EXPECT_NE(d.depth, nullptr);
             // No stencil in the target: only the depth aspect is cleared.
             EXPECT_EQ(d.clearAspects, u32{VK_IMAGE_ASPECT_DEPTH_BIT});
             EXPECT_TRUE(d.fullCover);
             EXPECT_EQ(d.depthClear, 0.25f);
         }},
        {"a stencil clear of a target with stencil",
         [](DrawRegs& g) {
             g.Depth(80);
             g.Set(DB_STENCIL_INFO, 1);
             // Only the stencil clear is asked for, with test and write off. The target has a
             // depth part too, yet the clear must leave it out.
             g.Set(DB_RENDER_CONTROL, 2);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets& t) {
             ASSERT_NE(t.Depth(), nullptr);
             EXPECT_EQ(t.Depth()->format, VK_FORMAT_D32_SFLOAT_S8_UINT);
             EXPECT_EQ(d.clearAspects, u32{VK_IMAGE_ASPECT_STENCIL_BIT});
         }},
        {"a 16-bit depth target has no stencil to clear",
         [](DrawRegs& g) {
             g.Depth(80);
             // Has to follow Depth, which writes the 32-bit format into the same register.
             g.Set(DB_Z_INFO, 1);
             g.Set(DB_STENCIL_INFO, 1);
             // Both clears are requested, but the 16-bit format comes without stencil, so only the
             // depth aspect remains.
             g.Set(DB_RENDER_CONTROL, 3);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets& t) {
             ASSERT_NE(t.Depth(), nullptr);
             EXPECT_EQ(t.Depth()->format, VK_FORMAT_D16_UNORM);
             EXPECT_FALSE(t.Depth()->stencil);
             EXPECT_EQ(d.clearAspects, u32{VK_IMAGE_ASPECT_DEPTH_BIT});
         }},
        {"depth range without DX_CLIP_SPACE_DEF", [](DrawRegs&) {}, nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets&) {
             EXPECT_EQ(d.viewport.minDepth, 0.0f);
             EXPECT_EQ(d.viewport.maxDepth, 1.0f);
             EXPECT_EQ(d.viewport.x, 0.0f);
             EXPECT_EQ(d.viewport.width, 80.0f);
         }},
        {"depth range with DX_CLIP_SPACE_DEF", [](DrawRegs& g) { g.Set(PA_CL_CLIP_CNTL, 1 << 19); }, nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets&) {
             // The near end is clip depth 0, so 0 * 0.5 + 0.5 = 0.5; with a near end of -1 it
             // would be 0.
             EXPECT_EQ(d.viewport.minDepth, 0.5f);
             EXPECT_EQ(d.viewport.maxDepth, 1.0f);
         }},
        {"window scissor clipped by the target",
         [](DrawRegs& g) {
             // Corners at (10, 20) and (100, 200). The 80 x 80 target cuts the far one to (80,
             // 80), which leaves 80 - 10 = 70 by 80 - 20 = 60.
             g.Set(PA_SC_WINDOW_SCISSOR_TL, 10 | 20 << 16);
             g.Set(PA_SC_WINDOW_SCISSOR_BR, 100 | 200 << 16);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets&) {
             EXPECT_EQ(d.scissor.offset.x, 10);
             EXPECT_EQ(d.scissor.offset.y, 20);
             EXPECT_EQ(d.scissor.extent.width, 70u);
             EXPECT_EQ(d.scissor.extent.height, 60u);
         }},
        {"crossed scissor corners give an empty scissor",
         [](DrawRegs& g) {
             // The right edge, 10, lies left of the left edge, 60. The size has to stop at 0, as
             // the unsigned difference would wrap to a huge extent.
             g.Set(PA_SC_WINDOW_SCISSOR_TL, 60 | 60 << 16);
             g.Set(PA_SC_WINDOW_SCISSOR_BR, 10 | 10 << 16);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets&) {
             EXPECT_EQ(d.scissor.extent.width, 0u);
             EXPECT_EQ(d.scissor.extent.height, 0u);
         }},
        {"depth only with colour disabled",
         [](DrawRegs& g) {
             // The colour slot is still described in the registers, but mode 0 ignores it, so the
             // 64-pixel depth target alone sets the minimum width.
             g.Set(CB_COLOR_CONTROL, 0);
             g.Depth(64);
             g.Set(DB_DEPTH_CONTROL, 1 << 1 | 1 << 4);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets&) {
             EXPECT_EQ(d.colourCount, 0u);
             ASSERT_NE(d.depth, nullptr);
             EXPECT_EQ(d.minWidth, 64u);
         }},
        {"colour disabled and no depth format",
         [](DrawRegs& g) {
             // Depth is tested, but DB_Z_INFO still holds format 0, so neither kind of target is
             // left.
             g.Set(CB_COLOR_CONTROL, 0);
             g.Set(DB_DEPTH_CONTROL, 1 << 1 | 1 << 4);
         },
         "draw without attachments skipped", {}},
        {"4-sample colour with a tested 1-sample depth",
         [](DrawRegs& g) {
             // A tested depth target has to be attached together with the colour, and here the
             // counts are 4 and 1.
             g.Colour(0, 0x100, 80, 80, 2);
             g.Depth(80);
             g.Set(DB_DEPTH_CONTROL, 1 << 1 | 1 << 4);
         },
         "color/depth sample counts differ, skipped", {}},
        {"4-sample colour with only a 1-sample depth clear",
         [](DrawRegs& g) {
             g.Colour(0, 0x100, 80, 80, 2);
             g.Depth(80);
             // Clearing is the only use of depth here, so the target need not be attached: it goes
             // to asideDepth and the draw keeps its 4 samples.
             g.Set(DB_RENDER_CONTROL, 1);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets&) {
             EXPECT_EQ(d.depth, nullptr);
             ASSERT_NE(d.asideDepth, nullptr);
             EXPECT_EQ(d.samples, 4u);
             EXPECT_EQ(d.clearAspects, u32{VK_IMAGE_ASPECT_DEPTH_BIT});
         }},
        {"a clear-only depth target smaller than the colour goes aside",
         [](DrawRegs& g) {
             // Attached, the 64-pixel target would bring the minimum width down from 80. As it is
             // only cleared, it is kept apart instead.
             g.Depth(64);
             g.Set(DB_RENDER_CONTROL, 1);
         },
         nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets&) {
             EXPECT_EQ(d.depth, nullptr);
             EXPECT_NE(d.asideDepth, nullptr);
             EXPECT_EQ(d.minWidth, 80u);
         }},
        {"mixed colour sample counts",
         [](DrawRegs& g) {
             // Slot 1 gets 2 samples while slot 0 has 1. The next two words enable both slots, as
             // the clash counts only between targets in use.
             g.Colour(1, 0x200, 80, 80, 1);
             g.Set(SPI_SHADER_COL_FORMAT, 0x11);
             g.Set(CB_TARGET_MASK, 0xFF);
         },
         "color targets with mixed sample counts skipped", {}},
        {"negative viewport height is kept", [](DrawRegs& g) { g.Set(PA_CL_VPORT_YSCALE, Bits(-40.0f)); }, nullptr,
         [](const Gpu::DrawTargets& d, const FakeTargets&) { EXPECT_EQ(d.viewport.height, -80.0f); }},
        {"XSCALE 0", [](DrawRegs& g) { g.Set(PA_CL_VPORT_XSCALE, 0); }, "degenerate viewport skipped", {}},
        {"XSCALE NaN", [](DrawRegs& g) { g.Set(PA_CL_VPORT_XSCALE, 0x7FC00000); }, "degenerate viewport skipped", {}},
        {"colour target not made", [](DrawRegs&) {}, "render target allocation failed", {}, 0x10000},
        {"depth target not made",
         [](DrawRegs& g) {
             g.Depth(80);
             // The write bit alone, without the test bit, already calls for the depth target,
             // which the fake refuses at 0x200000.
             g.Set(DB_DEPTH_CONTROL, 1 << 2);
         },
         "depth target allocation failed", {}, 0x200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registers, targets and results are new for each case, so the request counts and handles
        // start from nothing.
        DrawRegs g;
        c.set(g);
        FakeTargets targets;
        targets.failAddress = c.failAddress;
        Gpu::DrawTargets d;
        Gpu::DrawSkip skip;
        const bool decoded = Gpu::DecodeDrawTargets(g.r, targets, {}, d, skip);
        if (c.skip != nullptr) {
            EXPECT_FALSE(decoded);
            // Compares the characters, not the pointers.
            EXPECT_STREQ(skip.text, c.skip);
            continue;
        }
        // Stops the test here if decoding fails, because the check would read a result that was
        // not filled in; the skip text tells why.
        ASSERT_TRUE(decoded) << skip.text;
        c.check(d, targets);
    }
}

TEST(DrawState, BlueFirstFollowsTheComponentSwap) {
    struct Case {
        u32 format;
        u32 swap;
        bool blueFirst;
    } cases[] = {
        {10, 0, false}, // 8_8_8_8 RGBA
        {10, 1, true},  // 8_8_8_8 BGRA
        {10, 2, false}, // 8_8_8_8 ABGR
        {16, 0, true},  // 5_6_5 stores blue first
        {1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format * 10 + c.swap);
        // Format from bit 2 and swap from bit 11: format 10 with swap 1 is 0x28 | 0x800 = 0x828.
        EXPECT_EQ(Gpu::BlueFirst(c.format << 2 | c.swap << 11), c.blueFirst);
    }
}

// The pixels whose centres the viewport covers, cut to the scissor; the scissor when nothing is left.
TEST(DrawState, TheDrawRectangleIsTheViewportsPixelsWithinTheScissor) {
    // Covers pixels 4 to 59 both ways; its far edge is at 60.
    const VkRect2D scissor{{4, 4}, {56, 56}};
    struct Case {
        const char* name;
        VkViewport viewport;
        VkRect2D want;
    } cases[] = {
        {"whole pixels", {8, 10, 16, 20, 0, 1}, {{8, 10}, {16, 20}}},
        {"edges past a pixel's centre take it, short of it leave it", {8.6f, 10.4f, 16, 20, 0, 1}, {{9, 10}, {16, 20}}},
        {"a flipped viewport", {8, 30, 16, -20, 0, 1}, {{8, 10}, {16, 20}}},
        {"cut to the scissor", {0, 40, 64, 64, 0, 1}, {{4, 40}, {56, 20}}},
        {"nothing within the scissor", {0, 0, 4, 64, 0, 1}, scissor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From 8.6, 16 wide, the viewport ends at 24.6: centre 8.5 is outside and 24.5 inside, so
        // pixels 9 to 24 are taken. A height of -20 from y 30 covers 10 to 30. From y 40, 64 high,
        // it is cut at 60, which leaves 20 rows. A viewport ending at x 4 only touches the
        // scissor, so the whole scissor comes back.
        const VkRect2D r = Gpu::DrawRectangle(c.viewport, scissor);
        EXPECT_EQ(r.offset.x, c.want.offset.x);
        EXPECT_EQ(r.offset.y, c.want.offset.y);
        EXPECT_EQ(r.extent.width, c.want.extent.width);
        EXPECT_EQ(r.extent.height, c.want.extent.height);
    }
}

} // namespace
