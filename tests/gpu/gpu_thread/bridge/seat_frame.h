#pragma once
// The pieces of the frames that the seat-recording test and benchmark run through the renderer on
// the machine's Vulkan driver: guest memory with two programs, a compute program and 32 colours,
// draws of 8 x 8 squares into 64 x 64 targets, and a renderer with its GPU thread.
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <filesystem>
#include <functional>

#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/bridge/renderer_link.h"
#include "gpu/gpu_thread/fixture.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/guest_memory/page_state.h"
#include "support/temp_dir.h"
#include "support/vulkan/renderer_harness.h"

namespace SeatFrame {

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

constexpr u32 SetContext(u32 count) { return Type3(0x69, count + 1); }
constexpr u32 SetSh(u32 count) { return Type3(0x76, count + 1); }
constexpr u32 SetUconfig(u32 count) { return Type3(0x79, count + 1); }
inline u32 Bits(float f) { return std::bit_cast<u32>(f); }

// Programs as llvm-mc-14 -arch=amdgcn -mcpu=bonaire encodes them, behind the program header.
// A triangle over the whole screen from the vertex index:
//   v_and_b32 v1, 1, v0 / v_lshrrev_b32 v2, 1, v0 / v_cvt_f32_u32 v1, v1 / v_cvt_f32_u32 v2, v2
//   v_mad_f32 v1, v1, 4.0, -1.0 / v_mad_f32 v2, v2, 4.0, -1.0 / v_mov_b32 v3, 0 / v_mov_b32 v4, 1.0
//   exp pos0 v1, v2, v3, v4 done / s_endpgm
constexpr u32 kFullScreenVs[] = {0xBEEB03FF, 7,          0x36020081, 0x2C040081, 0x7E020D01, 0x7E040D02,
                                 0xD2820001, 0x03CDED01, 0xD2820002, 0x03CDED02, 0x7E060280, 0x7E0802F2,
                                 0xF80008CF, 0x04030201, 0xBF810000, 0xBF810000};
// The four constants of the V# in its user data as the colour:
//   s_buffer_load_dwordx4 s[4:7], s[0:3], 0x0 / s_waitcnt lgkmcnt(0)
//   v_mov_b32 v0, s4 / v_mov_b32 v1, s5 / v_mov_b32 v2, s6 / v_mov_b32 v3, s7
//   exp mrt0 v0, v1, v2, v3 done vm / s_endpgm
constexpr u32 kConstantPs[] = {0xBEEB03FF, 5,          0xC2820100, 0xBF8C007F, 0x7E000204, 0x7E020205,
                               0x7E040206, 0x7E060207, 0xF800180F, 0x03020100, 0xBF810000, 0xBF810000};
// 3 i + 5 into dword i of the V# in its user data:
//   v_lshlrev_b32 v1, 2, v0 / v_mad_u32_u24 v2, v0, 3, 5
//   buffer_store_format_x v2, v1, s[0:3], 0 offen / s_waitcnt vmcnt(0) / s_endpgm
constexpr u32 kStoreCs[] = {0xBEEB03FF, 4,          0x34020082, 0xD2860002, 0x02150700,
                            0xE0101000, 0x80000201, 0xBF8C0F70, 0xBF810000, 0xBF810000};

// The state every draw shares, for 64 x 64 targets.
inline void CommonState(Stream& s) {
    const u32 br = kSide << 16 | kSide;
    s.Raw({SetContext(2), 0x00C, 0, br});    // screen scissor
    s.Raw({SetContext(2), 0x081, 0, br});    // window scissor
    s.Raw({SetContext(2), 0x094, 0, br});    // viewport 0 scissor
    s.Raw({SetContext(2), 0x08E, 0xF, 0xF}); // CB_TARGET_MASK, CB_SHADER_MASK
    s.Raw({SetContext(6), 0x10F, Bits(32), Bits(32), Bits(32), Bits(32), Bits(1), Bits(0)});
    s.Raw({SetContext(1), 0x1B1, 0});           // SPI_VS_OUT_CONFIG
    s.Raw({SetContext(1), 0x1B3, 2});           // SPI_PS_INPUT_ENA
    s.Raw({SetContext(1), 0x1B4, 2});           // SPI_PS_INPUT_ADDR
    s.Raw({SetContext(3), 0x1C3, 4, 0, 9});     // POS, Z and COL formats: 32_ABGR
    s.Raw({SetContext(1), 0x200, 0});           // DB_DEPTH_CONTROL
    s.Raw({SetContext(1), 0x202, 0x00CC0010});  // CB_COLOR_CONTROL: normal, copy
    s.Raw({SetContext(1), 0x204, 1u << 19});    // PA_CL_CLIP_CNTL: depth 0 to 1
    s.Raw({SetContext(1), 0x205, 0});           // PA_SU_SC_MODE_CNTL: no culling
    s.Raw({SetContext(1), 0x206, 0x3F});        // PA_CL_VTE_CNTL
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
    bool Frame(const Stream& frame, u64 at, std::function<void()> after = {}, u32 seconds = 10) {
        auto job = std::make_shared<Zeph::GpuThread::SubmitJob>();
        job->buffers = {{frame.Place(at), frame.size()}};
        job->submit = Zeph::GpuThread::SubmitCounter.fetch_add(1) + 1;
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
    bool OnGpuThread(std::function<void()> work, u32 seconds = 10) {
        auto done = std::make_shared<std::atomic<u32>>(0);
        queue_.Push([done, work = std::move(work)] {
            work();
            done->store(1);
            Host::WakeByAddressAll(done.get());
        });
        for (u32 waited = 0; waited < seconds; waited += 10) {
            if (GpuThreadTest::WaitFor(*done, [](u32 v) { return v == 1; })) {
                return true;
            }
        }
        return false;
    }
    void Stop() { queue_.Stop(); }
    Gpu::Renderer* Renderer() { return link_.Renderer(); }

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
