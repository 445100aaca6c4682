// The per-draw probes of a captured frame on the machine's Vulkan driver: each draw's line gets
// what the device counted for it, the colour it left in its target and, for an indexed draw, the
// index range its vertex stage saw under each binding. Runs at a debug level above 0, where the
// renderer keeps its stages' programs and notes its messages.
#include <algorithm>
#include <array>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_test.h"
#include "gpu/vulkan/frame/draw_probes.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/tsharp_words.h"
#include "orbis/common/debug.h"

namespace BridgeTest {
namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;

constexpr u64 kBase = 0x264000000;
constexpr u64 kVs = kBase + 0x4000;
constexpr u64 kPs = kBase + 0x4100;
constexpr u64 kConstants = kBase + 0x4200;
constexpr u64 kIndices = kBase + 0x4300;
constexpr u64 kCs = kBase + 0x4400;
constexpr u64 kTarget = kBase + 0x8000;
constexpr u64 kLabel = kBase + 0x10000;
constexpr u32 kSide = 64;

class ProbesOnTheDevice : public DeviceTest {
protected:
    ProbesOnTheDevice() : DeviceTest(kBase, 0x20000) {}
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (Common::DebugLevel() == 0) {
            GTEST_SKIP() << "the probes run in dumped and captured frames, at a debug level above 0";
        }
    }
};

// The full-screen triangle of DrawLinear's target and stages, drawn through three indices when
// `indexed`, then the label.
Stream ProbedFrame(bool indexed) {
    Stream s;
    Screen(s, {.side = kSide});
    s.Raw({SetContext(6), 0x318, static_cast<u32>(kTarget >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0, 0xA << 2,
           8});
    s.Raw({SetSh(8), 0x48, static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 0x41, 4 << 1, 0, 0, 0, 0});
    const std::array<u32, 4> constants = FloatsAt(kConstants, 4);
    s.Raw({SetSh(8), 0x08, static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 0x41, 4 << 1, constants[0],
           constants[1], constants[2], constants[3]});
    s.Raw({SetUconfig(1), 0x242, 4}); // triangle list
    if (indexed) {
        s.Raw({GpuThreadTest::Type3(0x2A, 1), 0}); // 16-bit indices
        s.Raw({GpuThreadTest::Type3(0x27, 5), 3, static_cast<u32>(kIndices), static_cast<u32>(kIndices >> 32), 3, 0});
    } else {
        s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2});
    }
    s.Eop(kLabel, 2, 0, 0x5151515151515151);
    return s;
}

// A full-screen draw writing the bytes 11 22 33 44 into a 64 x 64 RGBA8 target: one primitive of
// three vertices, every pixel passing, the centre texel read back in the byte order of its format,
// and one vertex's position as the vertex stage exported it. An indexed draw also reports the index range each binding of its indices gave the
// vertex stage, which here equals what the CPU reads, and the frame notes one summary message.
TEST_F(ProbesOnTheDevice, ADrawsLineCarriesItsCountsColourAndIndexRange) {
    struct Case {
        const char* name;
        bool indexed;
    } cases[] = {{"auto", false}, {"indexed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererLink link(LinkConfig());
        LinkQueue gpu(link, "probe GPU");
        std::memcpy(area->ptr(kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area->ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
        const float colour[4] = {0x11 / 255.0f, 0x22 / 255.0f, 0x33 / 255.0f, 0x44 / 255.0f};
        std::memcpy(area->ptr(kConstants - kBase), colour, sizeof(colour));
        const u16 indices[3] = {0, 1, 2};
        std::memcpy(area->ptr(kIndices - kBase), indices, sizeof(indices));

        ASSERT_TRUE(OnGpuThread(gpu.queue, [&] {
            if (FrameRenderer* r = link.Get()) r->Debug().captureDrawLines = true;
        }));
        ASSERT_NE(link.Renderer(), nullptr);
        const Stream s = ProbedFrame(c.indexed);
        ASSERT_TRUE(RunJob(gpu.queue, JobOf({{s.Place(kBase), s.size()}})));
        ASSERT_TRUE(LabelHolds(kLabel, 0x5151515151515151));
        std::vector<std::string> lines, messages;
        ASSERT_TRUE(OnGpuThread(gpu.queue, [&] {
            FrameDebug& d = link.Get()->Debug();
            lines = d.drawLines;
            messages = d.messages;
            d.captureDrawLines = false;
            d.drawLines.clear();
        }));
        gpu.queue.Stop();
        const std::string issues = NotedIssues(link.Renderer());
        ASSERT_EQ(lines.size(), 1u) << issues;
        const std::string& line = lines[0];
        EXPECT_NE(line.find(" || prims 1 vs 3 "), std::string::npos) << line << "\n" << issues;
        EXPECT_NE(line.find(" fs 4096 px 4096 c 44332211"), std::string::npos) << line;
        // One of the three corners the vertex stage put out, with its vertex number; none absurd.
        EXPECT_TRUE(std::regex_search(line, std::regex(R"( pos (-1|3) (-1|3) 0 1 @[012]( |$))"))) << line;
        EXPECT_EQ(line.find(" BOOM"), std::string::npos) << line;
        // The probe's copies leave the draw's own result alone.
        const u8* target = area->ptr(kTarget - kBase);
        EXPECT_EQ(std::vector<u8>(target, target + 4), (std::vector<u8>{0x11, 0x22, 0x33, 0x44}));
        EXPECT_EQ(std::vector<u8>(target + kSide * kSide * 4 - 4, target + kSide * kSide * 4),
                  (std::vector<u8>{0x11, 0x22, 0x33, 0x44}));
        u32 summaries = 0;
        for (const std::string& m : messages) {
            summaries += m.starts_with("Index probe: frame ") ? 1 : 0;
        }
        if (!c.indexed) {
            EXPECT_EQ(line.find("gpu index"), std::string::npos) << line;
            EXPECT_EQ(summaries, 0u);
            continue;
        }
        const bool sized = link.Renderer()->State().pipelineCaps.maintenance5;
        const std::string expected = std::string(" || gpu index window 3x [0, 2] exact 3x [0, 2]") +
                                     (sized ? " sized 3x [0, 2]" : "");
        EXPECT_NE(line.find(expected), std::string::npos) << line;
        EXPECT_EQ(summaries, 1u);
    }
}

//   v_mov_b32 v1, s8 / v_cvt_f32_u32 v4, v0 / v_mul_f32 v4, 0x3b808081, v4 / v_cvt_f32_u32 v5, v1
//   v_mul_f32 v5, 0x3b808081, v5 / v_mov_b32 v6, 0 / v_mov_b32 v7, 1.0
//   image_store v[4:7], v[0:1], s[0:7] dmask:0xf unorm / s_waitcnt vmcnt(0) / s_endpgm
// stores (x / 255, y / 255, 0, 1) at texel (x, y): thread x of group y.
constexpr u32 kStoringCs[] = {0xBEEB03FF, 7,          0x7E020208, 0x7E080D00, 0x100808FF, 0x3B808081,
                              0x7E0A0D01, 0x100A0AFF, 0x3B808081, 0x7E0C0280, 0x7E0E02F2, 0xF0201F00,
                              0x00000400, 0xBF8C0F70, 0xBF810000, 0xBF810000};

std::string HashText(const std::vector<u8>& bytes) {
    const auto h = Gpu::ProbeHashCpuForTest(bytes);
    return fmt::format(" c {:08x} h {:08x}{:08x}", h[2], h[0], h[1]);
}

// The capture's rectangle probes over the whole target: the draw's line hashes the target as the
// draw left it, and a dispatch that stores into the same target afterwards gets its own record
// with the hash of what it stored. The frame keeps the SPIR-V of its three stages.
TEST_F(ProbesOnTheDevice, RectangleProbesHashWhatTheDrawAndTheDispatchLeft) {
    RendererLink link(LinkConfig());
    LinkQueue gpu(link, "probe GPU");
    std::memcpy(area->ptr(kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
    std::memcpy(area->ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
    std::memcpy(area->ptr(kCs - kBase), kStoringCs, sizeof(kStoringCs));
    const float colour[4] = {0x11 / 255.0f, 0x22 / 255.0f, 0x33 / 255.0f, 0x44 / 255.0f};
    std::memcpy(area->ptr(kConstants - kBase), colour, sizeof(colour));
    ASSERT_TRUE(OnGpuThread(gpu.queue, [&] {
        if (FrameRenderer* r = link.Get()) {
            FrameDebug& d = r->Debug();
            d.captureDrawLines = true;
            d.regionProbe = true;
            const float whole[4] = {0, 0, 1, 1};
            std::memcpy(d.region, whole, sizeof(whole));
        }
    }));
    ASSERT_NE(link.Renderer(), nullptr);
    Stream s = ProbedFrame(false);
    TestSupport::TSharpFields f;
    f.address = kTarget;
    f.width = f.height = f.pitch = kSide;
    f.tileIndex = 8;
    const std::array<u32, 8> t = TestSupport::TSharpWords(f);
    s.Raw({SetSh(3), 0x207, kSide, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
    s.Raw({SetSh(2), 0x20C, static_cast<u32>(kCs >> 8), static_cast<u32>(kCs >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 8 << 1 | 1 << 8}); // eight user registers, then the group's y
    s.Raw({SetSh(8), 0x240, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, kSide, 1, 1}); // DISPATCH_DIRECT
    s.Eop(kLabel, 2, 0, 0x5252525252525252);
    ASSERT_TRUE(RunJob(gpu.queue, JobOf({{s.Place(kBase), s.size()}})));
    ASSERT_TRUE(LabelHolds(kLabel, 0x5252525252525252));
    std::vector<std::string> lines, programs;
    ASSERT_TRUE(OnGpuThread(gpu.queue, [&] {
        FrameDebug& d = link.Get()->Debug();
        lines = d.drawLines;
        for (const FrameDebug::Program& p : d.spirv) programs.push_back(p.name);
        d.captureDrawLines = d.regionProbe = false;
        d.drawLines.clear();
        d.spirv.clear();
    }));
    gpu.queue.Stop();
    std::vector<u8> drawn, stored;
    for (u32 y = 0; y < kSide; ++y) {
        for (u32 x = 0; x < kSide; ++x) {
            drawn.insert(drawn.end(), {0x11, 0x22, 0x33, 0x44});
            stored.insert(stored.end(), {static_cast<u8>(x), static_cast<u8>(y), 0, 0xFF});
        }
    }
    ASSERT_EQ(lines.size(), 2u) << NotedIssues(link.Renderer());
    EXPECT_NE(lines[0].find(" px 4096" + HashText(drawn) + " pos "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("dispatch ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" || dispatch" + HashText(stored))) << lines[1];
    // The frame's programs: each stage once, named by its letter, address and key.
    std::vector<std::string> letters;
    for (const std::string& name : programs) letters.push_back(name.substr(0, 2));
    std::sort(letters.begin(), letters.end());
    EXPECT_EQ(letters, (std::vector<std::string>{"c-", "p-", "v-"})) << ::testing::PrintToString(programs);
    for (const auto& [name, address] : {std::pair{"c-", kCs}, {"p-", kPs}, {"v-", kVs}}) {
        const auto it = std::find_if(programs.begin(), programs.end(),
                                     [&](const std::string& p) { return p.starts_with(name); });
        if (it != programs.end()) {
            EXPECT_TRUE(it->starts_with(fmt::format("{}{:x}-", name, address))) << *it;
        }
    }
}

} // namespace
} // namespace BridgeTest
