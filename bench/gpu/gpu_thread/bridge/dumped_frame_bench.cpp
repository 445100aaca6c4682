// What a frame dump costs the frames around it, through the renderer on the machine's Vulkan
// driver (run it under Xvfb): the synthetic game's frame (a full-screen clear and a triangle over
// it on a 1,280 x 720 target), run undumped and, in the same run, as the three frames of a dump
// request and the frame after them, while the image thread still encodes the dumped targets. The
// counters are the mean frame times and the ratios to an undumped frame: the frame after the dump
// (goal at most 1.1), the one after that, and the dumped frames themselves.
//
// Run back to back (paced 0), the undumped frames find the driver busy from the frame before,
// while the frame after a dump follows the dumped frame's read-back, during which the driver's
// threads idled: a software driver wakes them again at a cost of its own. after_idle_ratio is
// the frame after a sleep as long as a dumped frame, without a dump, and shows that cost alone.
// Paced at the game's 60 frames a second (paced 1), every frame follows such an idle stretch, as
// in play: that run's after_ratio is the one the player feels.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_frames.h"
#include "gpu/gpu_thread/bridge/device_frame.h"
#include "gpu/gpu_thread/bridge/frame_dump.h"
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
constexpr u64 kVs = kBase + 0x1000, kTriangleVs = kBase + 0x1200, kPs = kBase + 0x1100, kLabel = kBase + 0x3000;
constexpr u64 kConstants[2] = {kBase + 0x2000, kBase + 0x2100}; // the clear's colour, the triangle's
constexpr u64 kCorners = kBase + 0x2200;
constexpr u64 kCommands = kBase + 0x8000;
constexpr u64 kTarget = kBase + 0x10000;
constexpr u64 kAreaSize = 0x10000 + kTargetBytes;
constexpr u32 kRounds = 16, kSettle = 20, kBaseline = 6;
// About a dumped frame's length; and the game's frame interval.
constexpr auto kIdle = std::chrono::milliseconds(10);
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);

void DrawWith(Stream& s, u64 vs, std::array<u32, 4> vsUser, u64 constants) {
    s.Raw({SetSh(8), 0x48, static_cast<u32>(vs >> 8), static_cast<u32>(vs >> 40), 0x41, 4 << 1, vsUser[0], vsUser[1],
           vsUser[2], vsUser[3]});
    s.Raw({SetSh(4), 0x0C, static_cast<u32>(constants), static_cast<u32>(constants >> 32), 16, 0x27FAC});
    s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}); // DRAW_INDEX_AUTO
}

Stream GameFrame(u64 value) {
    Stream s;
    Screen(s, {.side = kWidth});
    const u32 br = kHeight << 16 | kWidth;
    for (const u32 reg : {0x00Cu, 0x081u, 0x090u, 0x094u}) {
        s.Raw({SetContext(2), reg, 0, br});
    }
    s.Raw({SetContext(6), 0x10F, Bits(kWidth / 2.0f), Bits(kWidth / 2.0f), Bits(-(kHeight / 2.0f)),
           Bits(kHeight / 2.0f), Bits(1), Bits(0)});
    // CB_COLOR0: 8_8_8_8 unorm, tiled.
    s.Raw({SetContext(6), 0x318, static_cast<u32>(kTarget >> 8), kWidth / 8 - 1, kWidth * kHeight / 64 - 1, 0,
           0xAu << 2, 0});
    s.Raw({SetSh(4), 0x08, static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 0x41, 4 << 1});
    s.Raw({SetUconfig(1), 0x242, 4}); // triangle list
    DrawWith(s, kVs, {}, kConstants[0]);
    // 16-byte corners, three of them, 32_32_32_32 float.
    DrawWith(s, kTriangleVs,
             {static_cast<u32>(kCorners), static_cast<u32>(kCorners >> 32) | 16u << 16, 3, 0x77FAC}, kConstants[1]);
    s.Eop(kLabel, 2, 0, value);
    return s;
}

double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

void BM_FrameAfterADump(benchmark::State& state) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkan(&why);
    if (context == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const bool paced = state.range(0) != 0;
    Zeph::GuestMemory::Testing::ClearAllForTest();
    std::vector<double> undumped, dumped, after, second, afterIdle;
    {
        TestSupport::GuestArea area(kBase, kAreaSize);
        std::memcpy(area.ptr(kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area.ptr(kTriangleVs - kBase), kFetchedVs, sizeof(kFetchedVs));
        std::memcpy(area.ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
        const float clear[4] = {0x20 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1.0f};
        const float colour[4] = {1.0f, 0x80 / 255.0f, 0.0f, 1.0f};
        std::memcpy(area.ptr(kConstants[0] - kBase), clear, sizeof(clear));
        std::memcpy(area.ptr(kConstants[1] - kBase), colour, sizeof(colour));
        const float corners[12] = {0.0f, 0.5f, 0, 1, -0.2436f, -0.25f, 0, 1, 0.2436f, -0.25f, 0, 1};
        std::memcpy(area.ptr(kCorners - kBase), corners, sizeof(corners));
        TestSupport::TempDir dir;
        for (auto _ : state) {
            RendererLinkConfig config;
            config.context = [context] { return context; };
            config.inputs.recordingSeats = 1;
            config.inputs.userFolder = dir.path();
            RendererLink link(std::move(config));
            std::vector<std::thread> images;
            Zeph::FrameDump::Dumper dumper(BenchFrames::QuietSeams(&images));
            RendererBackend backend([&link] { return link.Get(); }, 1);
            backend.dumper = &dumper;
            GpuJobQueue queue;
            queue.SetBackend(backend);
            queue.Start("dump bench GPU");
            u64 value = 0x4500000000000000ull;
            bool ok = true;
            auto slot = std::chrono::steady_clock::now();
            auto frame = [&](bool request) {
                if (paced) {
                    std::this_thread::sleep_until(slot);
                    slot = std::chrono::steady_clock::now() + kFrameInterval;
                }
                const auto start = std::chrono::steady_clock::now();
                const Stream s = GameFrame(++value);
                auto job = JobOf({{s.Place(kCommands + (value & 1) * 0x1000), s.size()}});
                job->dumpRequested = request ? 1 : 0;
                ok = ok && RunJob(queue, job) && BenchFrames::LabelReached(kLabel, value, std::chrono::seconds(20));
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            };
            // The first frames build the stages and pipelines.
            for (u32 i = 0; i < kSettle; ++i) frame(false);
            for (u32 round = 0; round < kRounds && ok; ++round) {
                for (u32 i = 0; i < kBaseline; ++i) undumped.push_back(frame(false));
                std::this_thread::sleep_for(kIdle);
                afterIdle.push_back(frame(false));
                frame(false); // the dump request follows a frame, as the baseline does
                for (u32 i = 0; i < 3; ++i) dumped.push_back(frame(i == 0));
                after.push_back(frame(false));
                second.push_back(frame(false));
                // The next round's undumped frames run without an encoding beside them.
                for (std::thread& t : images) t.join();
                images.clear();
            }
            queue.Stop();
            for (std::thread& t : images) t.join();
            if (!ok) {
                state.SkipWithError("a frame did not finish");
            }
        }
    }
    Zeph::GuestMemory::Testing::ClearAllForTest();
    const double base = Mean(undumped);
    state.counters["undumped_ms"] = base;
    state.counters["after_dump_ms"] = Mean(after);
    state.counters["dumped_ms"] = Mean(dumped);
    state.counters["after_ratio"] = base > 0 ? Mean(after) / base : 0;
    state.counters["second_after_ratio"] = base > 0 ? Mean(second) / base : 0;
    state.counters["dumped_ratio"] = base > 0 ? Mean(dumped) / base : 0;
    state.counters["after_idle_ratio"] = base > 0 ? Mean(afterIdle) / base : 0;
}
BENCHMARK(BM_FrameAfterADump)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
