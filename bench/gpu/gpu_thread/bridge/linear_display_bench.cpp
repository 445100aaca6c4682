// A game's display buffer as a linear sRGB render target, through the renderer on the machine's
// Vulkan driver (run it under Xvfb): 600 frames of a full-screen clear and a draw over it into one
// of two 1280 x 720 linear targets, whose bytes go back to guest memory every frame, with the game
// writing its constants before each frame and waiting for its end-of-pipe label. The counters are
// the mean frame time of frames 10 to 69 and of the last 60, and the device buffer memory the
// renderer holds after frame 70 and after the last frame: a steady frame holds the same.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_frames.h"
#include "gpu/gpu_thread/bridge/device_frame.h"
#include "gpu/guest_memory/page_state.h"
#include "support/guest_memory/guest_area.h"
#include "support/temp_dir.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;

constexpr u32 kWidth = 1280, kHeight = 720;
constexpr u64 kBase = 0x260000000;
constexpr u64 kTargetBytes = u64{kWidth} * kHeight * 4;
constexpr u64 kVs = kBase + 0x1000, kPs = kBase + 0x1100, kLabel = kBase + 0x3000;
constexpr u64 kConstants[2] = {kBase + 0x2000, kBase + 0x2100}; // the clear's colour, the draw's
constexpr u64 kCommands = kBase + 0x8000;
constexpr u64 kTargets[2] = {kBase + 0x10000, kBase + 0x10000 + kTargetBytes};
constexpr u64 kAreaSize = 0x10000 + 2 * kTargetBytes;
constexpr u32 kFrames = 600, kWindow = 60, kSettled = 10;

void DrawWith(Stream& s, u64 constants) {
    s.Raw({SetSh(4), 0x0C, static_cast<u32>(constants), static_cast<u32>(constants >> 32), 16, 0x27FAC});
    s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}); // DRAW_INDEX_AUTO
}

Stream DisplayFrame(u64 target, u64 value) {
    Stream s;
    Screen(s, {.side = kWidth});
    // The screen is 1280 x 720, not square.
    const u32 br = kHeight << 16 | kWidth;
    for (const u32 reg : {0x00Cu, 0x081u, 0x090u, 0x094u}) {
        s.Raw({SetContext(2), reg, 0, br});
    }
    s.Raw({SetContext(6), 0x10F, Bits(kWidth / 2.0f), Bits(kWidth / 2.0f), Bits(kHeight / 2.0f), Bits(kHeight / 2.0f),
           Bits(1), Bits(0)});
    // CB_COLOR0: 8_8_8_8 sRGB, tile index 8 (linear).
    s.Raw({SetContext(6), 0x318, static_cast<u32>(target >> 8), kWidth / 8 - 1, kWidth * kHeight / 64 - 1, 0,
           0xAu << 2 | 6u << 8, 8});
    s.Raw({SetSh(4), 0x48, static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 0x41, 4 << 1});
    s.Raw({SetSh(4), 0x08, static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 0x41, 4 << 1});
    s.Raw({SetUconfig(1), 0x242, 4}); // triangle list
    DrawWith(s, kConstants[0]);
    DrawWith(s, kConstants[1]);
    s.Eop(kLabel, 2, 0, value);
    return s;
}

void BM_LinearDisplayBuffer(benchmark::State& state) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkan(&why);
    if (context == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    Zeph::GuestMemory::Testing::ClearAllForTest();
    std::vector<double> ms;
    double heldEarly = 0, heldLast = 0;
    {
        TestSupport::GuestArea area(kBase, kAreaSize);
        std::memcpy(area.ptr(kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area.ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
        TestSupport::TempDir dir;
        for (auto _ : state) {
            RendererLinkConfig config;
            config.context = [context] { return context; };
            config.inputs.recordingSeats = 1;
            config.inputs.userFolder = dir.path();
            RendererLink link(std::move(config));
            LinkQueue gpu(link, "display GPU");
            ms.clear();
            for (u32 frame = 0; frame < kFrames; ++frame) {
                const auto start = std::chrono::steady_clock::now();
                const float clear[4] = {0.1f, 0.1f, 0.2f, 1.0f};
                const float colour[4] = {static_cast<float>(frame % 256) / 255.0f, 0.5f, 0.25f, 1.0f};
                std::memcpy(area.ptr(kConstants[0] - kBase), clear, sizeof(clear));
                std::memcpy(area.ptr(kConstants[1] - kBase), colour, sizeof(colour));
                const u64 value = 0x4400000000000000ull + frame;
                const Stream s = DisplayFrame(kTargets[frame & 1], value);
                if (!RunJob(gpu.queue, JobOf({{s.Place(kCommands + (frame & 1) * 0x1000), s.size()}})) ||
                    !BenchFrames::LabelReached(kLabel, value, std::chrono::seconds(10))) {
                    state.SkipWithError("a frame did not finish");
                    break;
                }
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                if (link.Renderer() != nullptr && (frame == kSettled + kWindow - 1 || frame == kFrames - 1)) {
                    const double held =
                        static_cast<double>(link.Renderer()->State().memory.heldDeviceBufferBytes.load()) / (1 << 20);
                    (frame == kFrames - 1 ? heldLast : heldEarly) = held;
                }
            }
            gpu.queue.Stop();
        }
    }
    Zeph::GuestMemory::Testing::ClearAllForTest();
    if (ms.size() == kFrames) {
        auto mean = [&](size_t from) {
            double sum = 0;
            for (size_t i = from; i < from + kWindow; ++i) sum += ms[i];
            return sum / kWindow;
        };
        // The first frames build the stages and pipelines.
        state.counters["first_ms"] = mean(kSettled);
        state.counters["last_ms"] = mean(kFrames - kWindow);
        state.counters["device_MiB_first"] = heldEarly;
        state.counters["device_MiB_last"] = heldLast;
    }
}
BENCHMARK(BM_LinearDisplayBuffer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
