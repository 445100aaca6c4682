// The scene resolve into SMAA called from the draw path on the machine's Vulkan driver (lavapipe
// under Xvfb): the game's scene-resolve draw leaves a hard diagonal edge in its linear target, and
// with SMAA asked for and its outside data built in the edge is softened from the second frame on
// (the first asks for the images of its size); without the data or the scene's depth the resolve
// logs its line once and the draw's own result stays.
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_test.h"
#include "gpu/vulkan/frame/recognised.h"
#include "gpu/vulkan/renderer/shader_compile.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/targets.h"
#include "gpu/vulkan/textures/tsharp_words.h"
#include "support/log_capture.h"

namespace BridgeTest {
namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;

constexpr u64 kBase = 0x260000000;
constexpr u64 kVs = kBase + 0x4000;
constexpr u64 kPs = kBase + 0x4100;
constexpr u64 kTarget = kBase + 0x8000;
constexpr u64 kDepth = kBase + 0xC000;
constexpr u64 kLabel = kBase + 0x10000;
constexpr u32 kSide = 64;

//   v_mov_b32 v0, 1.0 / v_mov_b32 v1, 1.0 / v_mov_b32 v2, 1.0 / v_mov_b32 v3, 1.0
//   exp mrt0 v0, v1, v2, v3 done vm / s_endpgm
// behind the header, with the footer that names it the game's scene resolve.
constexpr u32 kWhitePs[] = {0xBEEB03FF, 4,          0x7E0002F2, 0x7E0202F2, 0x7E0402F2,
                            0x7E0602F2, 0xF800180F, 0x03020100, 0xBF810000, 0xBF810000};
//   v_mul_f32 v0, 0x3c800000, v2 / v_mul_f32 v1, 0x3c800000, v3
//   image_sample v[0:3], v[0:1], s[0:7], s[8:11] dmask:0xf / s_waitcnt vmcnt(0)
//   v_mov_b32 v0, 1.0 / v_mov_b32 v1, 1.0 / v_mov_b32 v2, 1.0 / v_mov_b32 v3, 1.0
//   exp mrt0 v0, v1, v2, v3 done vm / s_endpgm
// reads the scene's depth through the T# in s[0:7] as the game's resolve does, and exports white.
constexpr u32 kSamplingWhitePs[] = {0xBEEB03FF, 7,          0x100004FF, 0x3C800000, 0x100206FF, 0x3C800000,
                                    0xF0800F00, 0x00400000, 0xBF8C0F70, 0x7E0002F2, 0x7E0202F2, 0x7E0402F2,
                                    0x7E0602F2, 0xF800180F, 0x03020100, 0xBF810000};
constexpr u64 kSamplingPs = kBase + 0x4400;
constexpr u64 kSceneResolveFooter = 0x475A4146E3A74097;

// The full-screen rectangle program's first three corners as a triangle list: the lower left half
// of the target, white, with a hard edge along the anti-diagonal.
// With `sampled`, the pixel stage reads the depth target through its T#.
Stream ResolveFrame(bool sampled) {
    Stream s;
    Screen(s, {.psInput = sampled ? 0x302u : 2u}); // with position x and y
    s.Raw({SetContext(6), 0x318, static_cast<u32>(kTarget >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0, 0xA << 2,
           8});
    s.Raw({SetSh(4), 0x48, static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 0x41, 0});
    if (sampled) {
        TestSupport::TSharpFields f;
        f.address = kDepth;
        f.dataFormat = 4;   // 32
        f.numberFormat = 7; // float
        f.width = f.height = f.pitch = kSide;
        const auto t = TestSupport::TSharpWords(f);
        s.Raw({SetSh(16), 0x08, static_cast<u32>(kSamplingPs >> 8), static_cast<u32>(kSamplingPs >> 40), 0x41,
               12 << 1, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], 0, 0, 0, 0});
    } else {
        s.Raw({SetSh(4), 0x08, static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 0x41, 0});
    }
    s.Raw({SetUconfig(1), 0x242, 4});
    s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2});
    s.Eop(kLabel, 2, 0, 0x5151515151515151);
    return s;
}

class SceneResolveOnTheDevice : public DeviceTest {
protected:
    SceneResolveOnTheDevice() : DeviceTest(kBase, 0x20000) {}

    // Two frames of the resolve draw into a black target by a renderer of `config`, made from
    // LinkConfig(); the log they wrote and the renderer's notes.
    std::string Run(RendererLinkConfig config, bool withDepth, bool sampled) {
        std::memset(area->ptr(), 0, area->size());
        const auto vs = Padded(Gpu::kClearShaderWords);
        std::memcpy(area->ptr(kVs - kBase), vs.data(), sizeof(vs));
        std::memcpy(area->ptr(kPs - kBase), kWhitePs, sizeof(kWhitePs));
        std::memcpy(area->ptr(kPs - kBase + sizeof(kWhitePs)), kFooterSignature, sizeof(kFooterSignature));
        std::memcpy(area->ptr(kPs - kBase + sizeof(kWhitePs) + 16), &kSceneResolveFooter, 8);
        std::memcpy(area->ptr(kSamplingPs - kBase), kSamplingWhitePs, sizeof(kSamplingWhitePs));
        std::memcpy(area->ptr(kSamplingPs - kBase + sizeof(kSamplingWhitePs)), kFooterSignature,
                    sizeof(kFooterSignature));
        std::memcpy(area->ptr(kSamplingPs - kBase + sizeof(kSamplingWhitePs) + 16), &kSceneResolveFooter, 8);
        for (u32 p = 0; p < kSide * kSide; ++p) {
            area->ptr(kTarget - kBase)[4 * p + 3] = 0xFF;
        }
        // Without sampling it, the resolve is given the one depth target made below.
        Gpu::Target* depth = nullptr;
        if (!sampled) {
            config.sceneDepth = [&depth](std::span<const u64>, u64, const Gpu::Target&) { return depth; };
        }
        TestSupport::LogCapture log(Common::Log::Level::Info);
        RendererLink link(std::move(config));
        if (link.Get() == nullptr) {
            ADD_FAILURE() << "no renderer";
            return {};
        }
        Gpu::Renderer::Impl& s = link.Renderer()->State();
        if (withDepth) {
            Gpu::TargetRequest q;
            q.address = kDepth;
            q.width = q.height = kSide;
            q.format = VK_FORMAT_R32_SFLOAT;
            q.tileIndex = 8;
            q.screenScissorBr = kSide << 16 | kSide;
            depth = Gpu::FindOrCreateTarget(s, q);
            EXPECT_NE(depth, nullptr);
        }
        LinkQueue gpu(link, "resolve GPU");
        GpuJobQueue& queue = gpu.queue;
        for (u32 frame = 0; frame < 2; ++frame) {
            std::memset(area->ptr(kLabel - kBase), 0, 8);
            const Stream stream = ResolveFrame(sampled);
            EXPECT_TRUE(RunJob(queue, JobOf({{stream.Place(kBase + 0x1000 * frame), stream.size()}})));
            EXPECT_TRUE(LabelHolds(kLabel, 0x5151515151515151));
        }
        queue.Stop();
        return log.Take() + NotedIssues(link.Renderer());
    }

    struct Edge {
        u32 softened = 0; // pixels near the edge between black and white
        u32 wrongFar = 0; // pixels away from it that are not the draw's own
    };
    Edge Measure() const {
        Edge e;
        for (u32 y = 0; y < kSide; ++y) {
            for (u32 x = 0; x < kSide; ++x) {
                const u8 v = area->ptr(kTarget - kBase)[4 * (y * kSide + x)];
                const int d = static_cast<int>(x + y) - static_cast<int>(kSide - 1);
                if (d < -3 || d > 3) {
                    e.wrongFar += v != (d < 0 ? 0xFF : 0x00) ? 1 : 0;
                } else if (v > 8 && v < 247) {
                    ++e.softened;
                }
            }
        }
        return e;
    }
};

TEST_F(SceneResolveOnTheDevice, SmaaSoftensTheResolvedEdgeOnlyWhenItCanRun) {
    const bool built = Gpu::SmaaOutsideData().Present();
    const std::string found = fmt::format("Renderer: scene resolve into {:#x} (64x64, format 37), depth {:#x} (1 samples)",
                                          kTarget, kDepth);
    const std::string notFound = fmt::format("Renderer: scene resolve into {:#x} (64x64, format 37), depth not found",
                                             kTarget);
    struct Case {
        const char* name;
        u32 antiAliasing;
        bool data;
        bool depth;
        bool softened;
        const std::string* line;
        bool sampled = false; // the depth is found among the textures the resolve reads
    } cases[] = {
        {"SMAA on", 3, true, true, built, &found},
        {"SMAA on, the depth read by the resolve", 3, true, true, built, &found, true},
        {"SMAA off in the settings", 0, true, true, false, &found},
        {"without the outside data", 4, false, true, false, &found},
        {"without the scene's depth", 3, true, false, false, &notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererLinkConfig config = LinkConfig();
        config.antiAliasing = c.antiAliasing;
        if (!c.data) {
            config.smaaDataForTest = [] { return Gpu::SmaaData{}; };
        }
        const std::string log = Run(std::move(config), c.depth, c.sampled);
        const Edge e = Measure();
        EXPECT_EQ(e.wrongFar, 0u) << log;
        if (c.softened) {
            EXPECT_GT(e.softened, kSide / 2) << log;
        } else {
            EXPECT_EQ(e.softened, 0u) << log;
        }
        size_t lines = 0;
        for (size_t at = log.find(*c.line); at != std::string::npos; at = log.find(*c.line, at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << log;
    }
}

} // namespace
} // namespace BridgeTest
