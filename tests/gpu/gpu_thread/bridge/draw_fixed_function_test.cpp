// A draw's fixed-function state on the machine's Vulkan driver (lavapipe under Xvfb), seen in the
// bytes of a linear target in guest memory: what the guest's registers ask of stencil and
// rectangle lists is what the pixels show.
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_test.h"
#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "support/log_capture.h"

namespace BridgeTest {
namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;

constexpr u64 kBase = 0x260000000;

// Program words as llvm-mc-14 -arch=amdgcn -mcpu=bonaire encodes them, behind the program header:
//   buffer_load_format_xyzw v[1:4], v0, s[0:3], 0 idxen / v_mov_b32 v5, 1.0 / v_mov_b32 v6, 0.2
//   v_mov_b32 v7, 0 / v_mov_b32 v8, 1.0 / s_waitcnt vmcnt(0) / exp pos0 v1, v2, v3, v4 done
//   exp param0 v5, v6, v7, v8 / s_endpgm
// is kFetchedVs that also exports colour 0 as its first parameter.
constexpr u32 kColourOutVs[] = {0xBEEB03FF, 7,          0xE00C2000, 0x80000100, 0x7E0A02F2, 0x7E0C02FF,
                                0x3E4CCCCD, 0x7E0E0280, 0x7E1002F2, 0xBF8C0F70, 0xF80008CF, 0x04030201,
                                0xF800020F, 0x08070605, 0xBF810000, 0xBF810000};
//   s_mov_b32 m0, s4 / v_interp_mov_f32 v2..v5, p0, attr0.x..w / exp mrt0 v2, v3, v4, v5 done vm
//   s_endpgm
// exports the vertex stage's first parameter.
constexpr u32 kParameterPs[] = {0xBEEB03FF, 4,          0xBEFC0304, 0xC80A0002, 0xC80E0102,
                                0xC8120202, 0xC8160302, 0xF800180F, 0x05040302, 0xBF810000};

//   an encoding the decoder does not know / s_endpgm
// a pixel program that does not translate.
constexpr u32 kUntranslatablePs[] = {0xBEEB03FF, 1, 0xCC000000, 0xBF810000};

constexpr u64 kFullVs = kBase + 0x4000;
constexpr u64 kPs = kBase + 0x4100;
constexpr u64 kColours = kBase + 0x4200; // 16 bytes per colour
constexpr u64 kFetchVs = kBase + 0x4300;
constexpr u64 kPositions = kBase + 0x4400;
constexpr u64 kTarget = kBase + 0x8000;
constexpr u64 kLabel = kBase + 0x10000;
constexpr u64 kDepth = kBase + 0x14000;
constexpr u64 kCs = kBase + 0x4600;
constexpr u64 kStored = kBase + 0x6000;
constexpr u64 kColourOut = kBase + 0x4800;
constexpr u64 kParameterPsAt = kBase + 0x4900;
constexpr u64 kUntranslatablePsAt = kBase + 0x4A00;
constexpr u32 kThreads = 64;
constexpr u32 kSide = 64;
constexpr u32 kBytes = kSide * kSide * 4;

// CB_COLOR_CONTROL: normal, copy; colour off.
constexpr u32 kNormal = 0x00CC0010;
constexpr u32 kColourOff = 0x00CC0000;

struct Corner {
    float x, y; // pixels of the target
};

// A draw's own registers over the frame's common state.
struct DrawSpec {
    bool fetched = false; // corners through a V#, else the full-screen triangle
    u32 colour = 0;       // which 16-byte colour of kColours the pixel stage exports
    u32 primitive = 4;
    u32 count = 3;
    u32 depthControl = 0;
    u32 stencilControl = 0;
    u32 stencilRefMask = 0;
    u64 constants = 0; // where the pixel stage reads its colour, else kColours + 16 colour
    u32 blendControl = 0;
    u64 vs = 0; // else by `fetched`
    u64 ps = kPs;
    // In pixels of the target: the viewport's and the generic scissor's corner and size.
    std::array<u32, 4> viewport{0, 0, kSide, kSide};
    std::array<u32, 4> scissor{0, 0, kSide, kSide};
    u32 colorControl = kNormal;
    u32 colourInfo = 0xA << 2; // CB_COLOR0_INFO: 8_8_8_8 unorm
    u32 targetMask = 0xF;      // CB_TARGET_MASK
};

// A 64 x 64 linear RGBA8 target at kTarget, with a 32-bit depth and 8-bit stencil target at
// kDepth when `depth`, the draws, then the end-of-pipe label.
// `dispatch`: first a group of kThreads threads storing 3 i + 5 into dword i at kStored.
Stream FrameOf(std::initializer_list<DrawSpec> draws, bool depth, bool dispatch = false) {
    Stream s;
    if (dispatch) {
        s.Raw({SetSh(3), 0x207, kThreads, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
        s.Raw({SetSh(2), 0x20C, static_cast<u32>(kCs >> 8), static_cast<u32>(kCs >> 40)});
        s.Raw({SetSh(2), 0x212, 0x41, 4 << 1});   // four user registers
        // A raw buffer (stride 0) of kThreads dwords, 32-bit uint.
        s.Raw({SetSh(4), 0x240, static_cast<u32>(kStored), static_cast<u32>(kStored >> 32), kThreads * 4,
               4u << 15 | 4u << 12 | 0xFAC});
        s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
    }
    Screen(s, {.depthControl = false});
    s.Raw({SetContext(6), 0x318, static_cast<u32>(kTarget >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0, 0xA << 2,
           8});                               // CB_COLOR0: 8_8_8_8 unorm, tile index 8
    if (depth) {
        // DB_Z_INFO Z_32_FLOAT, DB_STENCIL_INFO with stencil, read and write bases, DB_DEPTH_SIZE.
        const u32 base = static_cast<u32>(kDepth >> 8);
        s.Raw({SetContext(7), 0x010, 3, 1, base, base, base, base, (kSide / 8 - 1) | (kSide / 8 - 1) << 11});
    }
    for (const DrawSpec& d : draws) {
        s.Raw({SetSh(4), 0x08, static_cast<u32>(d.ps >> 8), static_cast<u32>(d.ps >> 40), 0x41, 4 << 1});
        const u64 vs = d.vs != 0 ? d.vs : d.fetched ? kFetchVs : kFullVs;
        // 16-byte elements, 32_32_32_32 float.
        const std::array<u32, 4> user = d.fetched ? std::array<u32, 4>{static_cast<u32>(kPositions),
                                                                        static_cast<u32>(kPositions >> 32) | 16u << 16,
                                                                        4, 0x77FAC}
                                                  : std::array<u32, 4>{};
        s.Raw({SetSh(8), 0x48, static_cast<u32>(vs >> 8), static_cast<u32>(vs >> 40), 0x41, 4 << 1, user[0], user[1],
               user[2], user[3]});
        const u64 colour = d.constants != 0 ? d.constants : kColours + 16 * d.colour;
        s.Raw({SetSh(4), 0x0C, static_cast<u32>(colour), static_cast<u32>(colour >> 32), 16, 0x27FAC});
        s.Raw({SetContext(1), 0x200, d.depthControl});
        s.Raw({SetContext(1), 0x202, d.colorControl});
        s.Raw({SetContext(1), 0x31C, d.colourInfo});
        s.Raw({SetContext(1), 0x08E, d.targetMask});
        s.Raw({SetContext(1), 0x1E0, d.blendControl}); // CB_BLEND0_CONTROL
        s.Raw({SetContext(3), 0x10B, d.stencilControl, d.stencilRefMask, d.stencilRefMask});
        const auto [vx, vy, vw, vh] = d.viewport;
        s.Raw({SetContext(4), 0x10F, Bits(vw / 2.0f), Bits(vx + vw / 2.0f), Bits(vh / 2.0f), Bits(vy + vh / 2.0f)});
        const auto [sx, sy, sw, sh] = d.scissor;
        s.Raw({SetContext(2), 0x090, sx | sy << 16, (sx + sw) | (sy + sh) << 16});
        s.Raw({SetUconfig(1), 0x242, d.primitive});
        s.Raw({GpuThreadTest::Type3(0x2D, 2), d.count, 2}); // DRAW_INDEX_AUTO
    }
    s.Eop(kLabel, 2, 0, 0x5151515151515151);
    return s;
}

u8 Pattern(u32 i) { return static_cast<u8>(i * 7 + 3); }
constexpr float kColourValues[2][4] = {{1.0f, 0.2f, 0.0f, 1.0f}, {0.0f, 0.6f, 1.0f, 1.0f}};
// The third: the dispatch's first four dwords read as floats, all far below one step of 8 bits.
constexpr u8 kColourBytes[3][4] = {{0xFF, 0x33, 0x00, 0xFF}, {0x00, 0x99, 0xFF, 0xFF}, {0, 0, 0, 0}};

// The least distance of a point from the edges of a triangle, positive inside.
float Margin(const std::array<Corner, 3>& t, float px, float py) {
    const float winding =
        (t[1].x - t[0].x) * (t[2].y - t[0].y) - (t[1].y - t[0].y) * (t[2].x - t[0].x) > 0 ? 1.0f : -1.0f;
    float least = 1e9f;
    for (u32 k = 0; k < 3; ++k) {
        const Corner a = t[k], b = t[(k + 1) % 3];
        least = std::min(least, winding * ((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)) /
                                    std::hypot(b.x - a.x, b.y - a.y));
    }
    return least;
}

class FixedFunctionOnTheDevice : public DeviceTest {
protected:
    FixedFunctionOnTheDevice() : DeviceTest(kBase, 0x20000) {}
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::memcpy(area->ptr(kFullVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area->ptr(kFetchVs - kBase), kFetchedVs, sizeof(kFetchedVs));
        std::memcpy(area->ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
        std::memcpy(area->ptr(kColours - kBase), kColourValues, sizeof(kColourValues));
        std::memcpy(area->ptr(kCs - kBase), kStoreCs, sizeof(kStoreCs));
        std::memcpy(area->ptr(kColourOut - kBase), kColourOutVs, sizeof(kColourOutVs));
        std::memcpy(area->ptr(kParameterPsAt - kBase), kParameterPs, sizeof(kParameterPs));
        std::memcpy(area->ptr(kUntranslatablePsAt - kBase), kUntranslatablePs, sizeof(kUntranslatablePs));
        for (u32 i = 0; i < kBytes; ++i) {
            area->ptr()[kTarget - kBase + i] = Pattern(i);
        }
    }
    void Corners(std::initializer_list<Corner> corners) {
        u32 i = 0;
        for (const Corner& c : corners) {
            const float position[4] = {c.x / 32 - 1, c.y / 32 - 1, 0.0f, 1.0f};
            std::memcpy(area->ptr(kPositions - kBase + 16 * i++), position, sizeof(position));
        }
    }

    // Runs the stream as one frame through a renderer of its own with `seats` recording seats
    // and waits for its label, then hands the renderer to `after`; returns what the renderer
    // noted, for a failure's message.
    std::string Run(const Stream& s, u32 seats = 1, const std::function<void(Gpu::Renderer::Impl&)>& after = {}) {
        return Run({&s}, {}, seats, after);
    }
    // The same with frames one after the other through the one renderer; `between` runs after each
    // frame but the last.
    std::string Run(std::initializer_list<const Stream*> frames, const std::function<void()>& between, u32 seats = 1,
                    const std::function<void(Gpu::Renderer::Impl&)>& after = {}) {
        RendererLinkConfig config = LinkConfig();
        config.inputs.recordingSeats = seats;
        RendererLink link(config);
        {
            LinkQueue gpu(link, "draw GPU");
            u32 left = static_cast<u32>(frames.size());
            for (const Stream* s : frames) {
                area->words(kLabel - kBase)[0] = area->words(kLabel - kBase)[1] = 0;
                EXPECT_TRUE(RunJob(gpu.queue, JobOf({{s->Place(kBase), s->size()}})) &&
                            LabelHolds(kLabel, 0x5151515151515151));
                if (--left != 0 && between) between();
            }
        }
        std::string issues = NotedIssues(link.Renderer());
        if (Gpu::Renderer* r = link.Renderer()) {
            issues += fmt::format("skipped {} on the {} path\n", Gpu::FrameOf(r->State()).skippedDraws.load(),
                                  Gpu::ShaderPathName(r->State().pipelineCaps.path));
            if (after) {
                after(r->State());
            }
        }
        return issues;
    }

    // A triangle drawn with `colorControl` and the pixel program at `ps` writes stencil 1 where
    // it covers; a full-screen draw tested for stencil equal to 1 then colours only those pixels.
    void StencilMaskedFrame(u32 colorControl, u64 ps) {
        const std::array<Corner, 3> triangle{{{16, 16}, {48, 16}, {32, 48}}};
        Corners({triangle[0], triangle[1], triangle[2]});
        // Stencil on; ALWAYS, pass REPLACE_TEST; reference 1, compare mask and write mask 0xFF.
        const DrawSpec mask{.fetched = true, .colour = 0, .depthControl = 1 | 7 << 8, .stencilControl = 3 << 4,
                            .stencilRefMask = 0x00FFFF01, .ps = ps, .colorControl = colorControl};
        // Stencil on; EQUAL, no writes.
        const DrawSpec masked{.colour = 1, .depthControl = 1 | 2 << 8, .stencilRefMask = 0x0000FF01};
        const std::string issues = Run(FrameOf({mask, masked}, true));
        Check(
            [&](float px, float py) {
                const float m = Margin(triangle, px, py);
                return m > 1.0f ? 1 : m < -1.0f ? -1 : -2;
            },
            issues);
    }

    // One full-screen draw of colour 0 blended by `draw`'s MIN, over the pattern: the channels
    // of `written` (bit 0 R .. bit 3 A) hold min(s, d) squared, the others the pattern.
    void SquaredMinimum(const DrawSpec& draw, u32 written) {
        const std::string issues = Run(FrameOf({draw}, false));
        u32 wrong = 0, first = kBytes;
        for (u32 i = 0; i < kBytes; ++i) {
            const float m = std::min(kColourValues[0][i % 4], Pattern(i) / 255.0f);
            const int want = (written >> i % 4 & 1) != 0 ? static_cast<int>(std::lround(m * m * 255.0f)) : Pattern(i);
            if (std::abs(area->ptr()[kTarget - kBase + i] - want) > 1) {
                ++wrong;
                first = std::min(first, i);
            }
        }
        EXPECT_EQ(wrong, 0u) << "first wrong byte " << first << " holds "
                             << int{area->ptr()[kTarget - kBase + std::min(first, kBytes - 1)]} << "\n"
                             << issues;
        EXPECT_NE(issues.find(Gpu::kBlendSquared), std::string::npos) << issues;
    }

    // Every pixel `expect` gives a colour for holds it; those it gives -1 keep the pattern; the
    // rest (near an edge) may hold either.
    void Check(const std::function<int(float px, float py)>& expect, const std::string& issues,
               bool drawn = true) {
        u32 wrong = 0, first = kBytes, coloured = 0;
        for (u32 i = 0; i < kBytes; ++i) {
            const u32 pixel = i / 4;
            const int want = expect(pixel % kSide + 0.5f, pixel / kSide + 0.5f);
            const u8 got = area->ptr()[kTarget - kBase + i];
            coloured += want >= 0 ? 1 : 0;
            if ((want >= 0 && got != kColourBytes[want][i % 4]) || (want == -1 && got != Pattern(i))) {
                ++wrong;
                first = std::min(first, i);
            }
        }
        EXPECT_EQ(coloured != 0, drawn);
        EXPECT_EQ(wrong, 0u) << "first wrong byte " << first << " (pixel " << first / 4 % kSide << ", "
                             << first / 4 / kSide << ")\n"
                             << issues;
    }
};

// A triangle writes stencil 1 where it covers; a full-screen draw tested for stencil equal to 1
// then colours only those pixels, and the rest keep the guest's bytes.
TEST_F(FixedFunctionOnTheDevice, AStencilMaskedDrawLeavesThePixelsOutsideTheMask) {
    StencilMaskedFrame(kNormal, kPs);
}

// A triangle that writes no colour needs no pixel program: one that does not translate still
// writes its stencil.
TEST_F(FixedFunctionOnTheDevice, AStencilOnlyDrawNeedsNoPixelProgram) {
    StencilMaskedFrame(kColourOff, kUntranslatablePsAt);
}

// A draw that uses stencil makes its depth target known by its stencil address, for the pixel
// program that reads that stencil later in the frame: on the serial walk and on the planning walk
// of recording seats, for a draw the GPU thread records and for one a seat records.
TEST_F(FixedFunctionOnTheDevice, AStencilDrawMakesItsDepthTargetKnownByItsStencilAddress) {
    Corners({{16, 16}, {48, 16}, {32, 48}});
    // Stencil on; ALWAYS, pass REPLACE_TEST; with colour (a linear target: recorded in stream
    // order) or without.
    const DrawSpec coloured{.fetched = true, .depthControl = 1 | 7 << 8, .stencilControl = 3 << 4,
                            .stencilRefMask = 0x00FFFF01};
    DrawSpec stencilOnly = coloured;
    stencilOnly.colorControl = kColourOff;
    for (const u32 seats : {1u, 2u}) {
        for (const DrawSpec& d : {coloured, stencilOnly}) {
            SCOPED_TRACE(fmt::format("{} seats, colour control {:#x}", seats, d.colorControl));
            bool known = false;
            const std::string issues = Run(FrameOf({d}, true), seats, [&](Gpu::Renderer::Impl& r) {
                std::lock_guard lock(r.textureState.textureLock);
                const auto it = r.textureState.depthTargets.find(kDepth);
                known = it != r.textureState.depthTargets.end() && it->second.target != nullptr &&
                        it->second.target->address == kDepth;
            });
            EXPECT_TRUE(known) << issues;
        }
    }
}

// A rectangle list of one rectangle (three corners, the fourth made by the geometry stage) fills
// exactly the pixels of its rectangle.
TEST_F(FixedFunctionOnTheDevice, ARectangleListFillsExactlyItsRectangle) {
    Corners({{16, 8}, {48, 8}, {16, 40}});
    const std::string issues = Run(FrameOf({{.fetched = true, .primitive = 0x11}}, false));
    Check([](float px, float py) { return px > 16 && px < 48 && py > 8 && py < 40 ? 0 : -1; }, issues);
}

// The geometry stage that completes a rectangle passes the vertex stage's outputs on to the pixel
// stage.
TEST_F(FixedFunctionOnTheDevice, ARectangleListPassesItsVertexOutputsOn) {
    Corners({{16, 8}, {48, 8}, {16, 40}});
    const std::string issues =
        Run(FrameOf({{.fetched = true, .primitive = 0x11, .vs = kColourOut, .ps = kParameterPsAt}}, false));
    Check([](float px, float py) { return px > 16 && px < 48 && py > 8 && py < 40 ? 0 : -1; }, issues);
}

// A draw whose pixel constants lie where a dispatch earlier in the frame stores takes the
// dispatch's values, not the bytes guest memory held when the frame was recorded.
TEST_F(FixedFunctionOnTheDevice, ConstantsADispatchStoredReachTheDrawAfterIt) {
    const float before[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    std::memcpy(area->ptr(kStored - kBase), before, sizeof(before));
    const std::string issues = Run(FrameOf({{.constants = kStored}}, false, true));
    EXPECT_EQ(area->words(kStored - kBase)[3], 3u * 3 + 5);
    Check([](float, float) { return 2; }, issues);
}

// A linear target's bytes the draw did not write keep what the CPU wrote there since the target's
// image was made: the write-back covers the draw's viewport within its scissor, and a draw that
// writes no colour (it has no pixel stage) writes nothing back.
TEST_F(FixedFunctionOnTheDevice, TheWriteBackOfALinearTargetCoversWhatTheDrawWrote) {
    struct Case {
        const char* name;
        DrawSpec draw;
        std::function<int(float px, float py)> expect;
    } cases[] = {
        {"a viewport within the scissor", {.viewport = {8, 8, 16, 16}},
         [](float px, float py) { return px > 8 && px < 24 && py > 8 && py < 24 ? 0 : -1; }},
        {"a scissor within the viewport", {.scissor = {16, 20, 16, 24}},
         [](float px, float py) { return px > 16 && px < 32 && py > 20 && py < 44 ? 0 : -1; }},
        {"no pixel stage", {.ps = 0}, [](float, float) { return -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first frame makes the target's image and covers it; the CPU then writes the pattern.
        const Stream first = FrameOf({{.colour = 1}}, false);
        const Stream second = FrameOf({c.draw}, false);
        const std::string issues = Run({&first, &second}, [&] {
            for (u32 i = 0; i < kBytes; ++i) {
                area->ptr()[kTarget - kBase + i] = Pattern(i);
            }
        });
        Check(c.expect, issues, c.draw.ps != 0);
    }
}

// GCN's MIN scales source and destination by their factors; with SRC_COLOR and DST_COLOR on a
// normalized target that is min(s, d) squared, which the draw gets by drawing again with the
// destination multiplied by itself.
TEST_F(FixedFunctionOnTheDevice, AScaledMinimumIsSquaredByASecondDraw) {
    // Enabled, colour MIN with SRC_COLOR and DST_COLOR, the same for alpha.
    SquaredMinimum({.colour = 0, .blendControl = 1u << 30 | 2 | 2 << 5 | 8 << 8}, 0xF);
}

// The same of alpha alone into an sRGB target (SRC_ALPHA and DST_ALPHA), which a device that
// orders fragments blends in the pixel program; here, without that, by the second draw.
TEST_F(FixedFunctionOnTheDevice, AScaledMinimumOfAlphaIntoSrgbIsSquaredByASecondDraw) {
    SquaredMinimum({.colour = 0,
                    .blendControl = 1u << 30 | 4 | 2 << 5 | 6 << 8,
                    .colourInfo = 0xA << 2 | 6 << 8, // 8_8_8_8 sRGB
                    .targetMask = 0x8},
                   0x8);
}

} // namespace
} // namespace BridgeTest
