// The per-draw probes of a captured frame on the machine's Vulkan driver: each draw's line gets
// what the device counted for it, the colour it left in its target and, for an indexed draw, the
// index range its vertex stage saw under each binding. Runs at a debug level above 0, where the
// renderer keeps its stages' programs and notes its messages.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_test.h"
#include "gpu/vulkan/frame/draw_probes.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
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
// three vertices, every pixel passing, and the centre texel read back in the byte order of its
// format. An indexed draw also reports the index range each binding of its indices gave the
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

} // namespace
} // namespace BridgeTest
