#pragma once
// The pieces of the frames that the seat-recording test and benchmark run through the renderer on
// the machine's Vulkan driver: guest memory with two programs, a compute program and 32 colours,
// draws of 8 x 8 squares into 64 x 64 targets, and a renderer with its GPU thread.
#include <cstring>
#include <memory>
#include <filesystem>
#include <functional>

#include "gpu/gpu_thread/bridge/device_frame.h"
#include "gpu/guest_memory/page_state.h"
#include "support/temp_dir.h"
#include "support/vulkan/renderer_harness.h"

namespace SeatFrame {

using DeviceFrame::Bits;
using DeviceFrame::kConstantPs;
using DeviceFrame::kFullScreenVs;
using DeviceFrame::kStoreCs;
using DeviceFrame::Screen;
using DeviceFrame::ScreenState;
using DeviceFrame::SetContext;
using DeviceFrame::SetSh;
using DeviceFrame::SetUconfig;
using GpuThreadTest::Stream;
using GpuThreadTest::Type3;
using TestSupport::GuestArea;

constexpr u64 kBase = 0x270000000;
constexpr u64 kVs = kBase + 0x4000;
constexpr u64 kPs = kBase + 0x4100;
constexpr u64 kCs = kBase + 0x4200;
constexpr u64 kColours = kBase + 0x5000; // 32 colours of four floats
constexpr u64 kOut = kBase + 0x6000;     // the dispatch's stores
constexpr u64 kLinear = kBase + 0x8000;  // a 64 x 64 linear target the guest reads
constexpr u64 kTiled[2] = {kBase + 0x20000, kBase + 0x24000};
constexpr u64 kStream = kBase + 0x30000;
constexpr u64 kPredicate = kBase + 0x3E000;
constexpr u64 kLabel = kBase + 0x3F000;
constexpr u64 kAreaSize = 0x40000;
constexpr u32 kSide = 64;
constexpr u32 kColourCount = 32;
constexpr u32 kThreads = 64;

// The state every draw shares, for 64 x 64 targets.
inline void CommonState(Stream& s) {
    ScreenState screen;
    screen.genericScissor = false; // each draw sets its own
    Screen(s, screen);
    s.Raw({SetSh(4), 0x48, static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 0x41, 4 << 1});
    s.Raw({SetSh(4), 0x08, static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 0x41, 4 << 1});
    s.Raw({SetUconfig(1), 0x242, 4}); // triangle list
}

// CB_COLOR0 at `target`: 8_8_8_8 unorm, linear (tile index 8) or tiled.
inline void Target(Stream& s, u64 target, bool linear) {
    s.Raw({SetContext(6), 0x318, static_cast<u32>(target >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0, 0xA << 2,
           linear ? 8u : 10u});
}

// Draw k: colour k % 32 over an 8 x 8 square that overlaps some of the earlier ones, so that the
// target's bytes depend on the order of its draws.
inline void Draw(Stream& s, u32 k) {
    const u32 x = (k * 2654435761u >> 8) % (kSide - 8), y = (k * 40503u >> 4) % (kSide - 8);
    s.Raw({SetContext(2), 0x090, y << 16 | x, (y + 8) << 16 | (x + 8)}); // generic scissor
    const u64 colour = kColours + 16 * (k % kColourCount);
    s.Raw({SetSh(4), 0x0C, static_cast<u32>(colour), static_cast<u32>(colour >> 32), 16, 0x27FAC});
    s.Raw({Type3(0x2D, 2), 3, 2}); // DRAW_INDEX_AUTO
}

inline void PipeStatDump(Stream& s, u64 address) {
    s.Raw({Type3(0x46, 3), 0x39, static_cast<u32>(address), static_cast<u32>(address >> 32)});
}

// The guest memory of the frames: programs, colours, and a linear target filled with a pattern.
inline void Fill(GuestArea& area) {
    std::memset(area.ptr(), 0, area.size());
    std::memcpy(area.ptr(kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
    std::memcpy(area.ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
    std::memcpy(area.ptr(kCs - kBase), kStoreCs, sizeof(kStoreCs));
    for (u32 c = 0; c < kColourCount; ++c) {
        const float colour[4] = {static_cast<float>(c % 4) / 3, static_cast<float>(c / 4 % 4) / 3,
                                 static_cast<float>(c / 16) / 2, 1.0f};
        std::memcpy(area.ptr(kColours - kBase + 16 * c), colour, sizeof(colour));
    }
    for (u32 i = 0; i < kSide * kSide * 4; ++i) {
        area.ptr()[kLinear - kBase + i] = static_cast<u8>(i * 7 + 3);
    }
}

// A renderer with `seats` recording seats (seats - 1 recorder threads) behind a GPU thread.
class SeatRenderer {
public:
    SeatRenderer(Gpu::VulkanContext* context, u32 seats, const std::filesystem::path& userFolder)
        : link_(Config(context, seats, userFolder)), backend_([this] { return link_.Get(); }, 0) {
        queue_.SetBackend(backend_);
        queue_.Start("seats GPU");
    }
    ~SeatRenderer() { queue_.Stop(); }
    SeatRenderer(const SeatRenderer&) = delete;
    SeatRenderer& operator=(const SeatRenderer&) = delete;

    // Runs the frame placed at `at` on the GPU thread, then `after` there; false when it did not
    // finish within `seconds` (a renderer's first frame also makes the renderer).
    bool Frame(const Stream& frame, u64 at, std::function<void()> after = {}, u32 seconds = 120) {
        auto job = DeviceFrame::JobOf({{frame.Place(at), frame.size()}});
        return OnGpuThread(
            [job, after = std::move(after)] {
                Zeph::GpuThread::RunFrame(*job);
                if (after) {
                    after();
                }
            },
            seconds);
    }
    // Runs `work` on the GPU thread; false when it did not finish within `seconds`.
    bool OnGpuThread(std::function<void()> work, u32 seconds = 120) {
        return DeviceFrame::OnGpuThread(queue_, std::move(work), seconds);
    }
    void Stop() { queue_.Stop(); }
    Gpu::Renderer* Renderer() { return link_.Renderer(); }
    Zeph::GpuThread::RendererBackend& Backend() { return backend_; }

private:
    static Zeph::GpuThread::RendererLinkConfig Config(Gpu::VulkanContext* context, u32 seats,
                                                      const std::filesystem::path& userFolder) {
        Zeph::GpuThread::RendererLinkConfig config;
        config.context = [context] { return context; };
        config.inputs.recordingSeats = seats;
        config.inputs.userFolder = userFolder;
        return config;
    }

    Zeph::GpuThread::RendererLink link_;
    Zeph::GpuThread::RendererBackend backend_;
    Zeph::GpuThread::GpuJobQueue queue_;
};

} // namespace SeatFrame
