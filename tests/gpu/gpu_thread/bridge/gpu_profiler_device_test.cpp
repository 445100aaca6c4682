// The GPU profiler fed by frames rendered on the device: at mode 1 every retired frame leaves a
// record in the all-frames ring, at mode 2 every draw is a zone of its frame; the frame slot's
// phase stamps give the renderer its frame phase times.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "device_test.h"
#include "diagnostics/gpu_profiler.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;
namespace Prof = Zeph::GpuProfiler;

constexpr u64 kBase = 0x260000000;
constexpr u64 kVs = kBase + 0x4000;
constexpr u64 kPs = kBase + 0x4100;
constexpr u64 kConstants = kBase + 0x4200;
constexpr u64 kTarget = kBase + 0x8000;
constexpr u64 kLabel = kBase + 0x10000;

class ProfilerOnTheDevice : public DeviceTest {
protected:
    ProfilerOnTheDevice() : DeviceTest(kBase, 0x20000) {}
};

// Two full-screen draws and the frame's label.
Stream TwoDraws(u64 label) {
    Stream s;
    for (int i = 0; i < 2; ++i) {
        DrawLinear(s, {.vs = kVs, .ps = kPs, .psUser = FloatsAt(kConstants, 4), .target = kTarget});
    }
    s.Eop(label, 2, 0, label);
    return s;
}

TEST_F(ProfilerOnTheDevice, RetiredFramesLeaveRecordsAndDrawsLeaveZones) {
    std::memcpy(area->ptr(kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
    std::memcpy(area->ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
    const float colour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    std::memcpy(area->ptr(kConstants - kBase), colour, sizeof(colour));
    RendererLink link(LinkConfig());
    LinkQueue gpu(link, "profiler GPU");
    ASSERT_TRUE(OnGpuThread(gpu.queue, [&] { link.Get(); }));
    ASSERT_NE(link.Renderer(), nullptr);
    if (link.Renderer()->State().timestampPool == VK_NULL_HANDLE) {
        GTEST_SKIP() << "the time-stamp queries exist only at a debug level above 0";
    }
    const Prof::Block& block = Prof::ProcessBlock();
    for (const s32 mode : {1, 2}) {
        SCOPED_TRACE(mode);
        zeph_gpuprof_set(mode, 0, -1);
        const u64 before = block.all.framesWritten;
        // A frame is retired when the next one is submitted; the last one is there only to retire.
        constexpr u32 kFrames = 4;
        for (u32 n = 0; n < kFrames; ++n) {
            const Stream s = TwoDraws(kLabel + 8 * n);
            ASSERT_TRUE(RunJob(gpu.queue, JobOf({{s.Place(kBase + 0x11000 + 0x1000 * n), s.size()}})));
        }
        ASSERT_GE(block.all.framesWritten, before + kFrames - 1);
        EXPECT_EQ(block.failedReadBacks, 0u);
        const auto* frames = reinterpret_cast<const Prof::FrameRecord*>(block.all.frameRing);
        const auto* zones = reinterpret_cast<const Prof::ZoneRecord*>(block.all.zoneRing);
        for (u64 n = before + 1; n < block.all.framesWritten; ++n) {
            const Prof::FrameRecord& f = frames[n % block.all.frameCapacity];
            EXPECT_EQ(f.sequence, n + 1);
            EXPECT_EQ(f.flags & Prof::kFrameFlag, Prof::kFrameFlag);
            EXPECT_GE(f.phase2, 0.0f);
            u32 draws = 0;
            for (u32 z = 0; z < f.zones; ++z) {
                const Prof::ZoneRecord& zone = zones[(f.firstZone + z) % block.all.zoneCapacity];
                Gpu::TimingRecord record;
                std::memcpy(&record, zone.descriptor.data(), sizeof(record));
                draws += record.kind == Gpu::kZoneDraw ? 1 : 0;
                EXPECT_GE(zone.duration, 0.0f);
            }
            EXPECT_GE(f.zones, 1u) << "the pass is a zone";
            EXPECT_EQ(draws, mode == 2 ? 2u : 0u);
        }
    }
    // The frame slot's phase stamps give the last retired frame's phase times: the draws took time.
    std::array<double, 4> phases{};
    ASSERT_TRUE(OnGpuThread(gpu.queue, [&] { phases = Gpu::FrameOf(link.Renderer()->State()).phaseTimes; }));
    EXPECT_GT(phases[3], 0.0) << "draws";
    for (const double phase : phases) {
        EXPECT_GE(phase, 0.0);
    }
    zeph_gpuprof_set(0, 0, -1);
    gpu.queue.Stop();
}

} // namespace
