#pragma once
// What the bridge's tests and benchmarks on the device build their frames from: the PM4 register
// writes and a draw's screen-wide state, the guest programs several of them draw and dispatch
// with, and a frame run on a GPU job queue. Free of the test framework, so that the benchmarks can use it too.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/bridge/renderer_link.h"
#include "gpu/gpu_thread/fixture.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "host/futex.h"

namespace DeviceFrame {

constexpr u32 SetContext(u32 count) { return GpuThreadTest::Type3(0x69, count + 1); }
constexpr u32 SetSh(u32 count) { return GpuThreadTest::Type3(0x76, count + 1); }
constexpr u32 SetUconfig(u32 count) { return GpuThreadTest::Type3(0x79, count + 1); }
inline u32 Bits(float f) { return std::bit_cast<u32>(f); }

// The screen-wide state of a draw into one square colour target of `side` pixels: scissors,
// viewport, pixel-stage inputs, export formats, and a colour control that copies.
struct ScreenState {
    u32 side = 64;
    u32 psInput = 2;            // SPI_PS_INPUT_ENA and _ADDR
    u32 colourFormat = 9;       // of the colour exports: 32_ABGR
    bool genericScissor = true; // else each draw sets its own
    bool depthControl = true;   // DB_DEPTH_CONTROL 0, else each draw sets its own
};
inline void Screen(GpuThreadTest::Stream& s, const ScreenState& state = {}) {
    const u32 br = state.side << 16 | state.side;
    s.Raw({SetContext(2), 0x00C, 0, br}); // screen scissor
    s.Raw({SetContext(2), 0x081, 0, br}); // window scissor
    if (state.genericScissor) {
        s.Raw({SetContext(2), 0x090, 0, br}); // generic scissor
    }
    s.Raw({SetContext(2), 0x094, 0, br});    // viewport 0 scissor
    s.Raw({SetContext(2), 0x08E, 0xF, 0xF}); // CB_TARGET_MASK, CB_SHADER_MASK
    const float half = static_cast<float>(state.side) / 2;
    s.Raw({SetContext(6), 0x10F, Bits(half), Bits(half), Bits(half), Bits(half), Bits(1), Bits(0)});
    s.Raw({SetContext(1), 0x1B1, 0});                        // SPI_VS_OUT_CONFIG
    s.Raw({SetContext(1), 0x1B3, state.psInput});            // SPI_PS_INPUT_ENA
    s.Raw({SetContext(1), 0x1B4, state.psInput});            // SPI_PS_INPUT_ADDR
    s.Raw({SetContext(3), 0x1C3, 4, 0, state.colourFormat}); // POS, Z and COL formats
    if (state.depthControl) {
        s.Raw({SetContext(1), 0x200, 0}); // DB_DEPTH_CONTROL: no depth or stencil
    }
    s.Raw({SetContext(1), 0x202, 0x00CC0010}); // CB_COLOR_CONTROL: normal, copy
    s.Raw({SetContext(1), 0x204, 1u << 19});   // PA_CL_CLIP_CNTL: depth 0 to 1
    s.Raw({SetContext(1), 0x205, 0});          // PA_SU_SC_MODE_CNTL: no culling
    s.Raw({SetContext(1), 0x206, 0x3F});       // PA_CL_VTE_CNTL
}

// One three-vertex draw into a square linear RGBA8 target (tile index 8) of `side` pixels: the
// screen-wide state, the target, both stages with four user-data registers each, and the draw.
struct LinearDraw {
    u64 vs = 0;
    std::array<u32, 4> vsUser{};
    u64 ps = 0;
    std::array<u32, 4> psUser{};
    u64 target = 0;
    u32 side = 64;
};
inline void DrawLinear(GpuThreadTest::Stream& s, const LinearDraw& d) {
    Screen(s, {.side = d.side});
    s.Raw({SetContext(6), 0x318, static_cast<u32>(d.target >> 8), d.side / 8 - 1, d.side * d.side / 64 - 1, 0,
           0xA << 2, 8}); // CB_COLOR0: 8_8_8_8 unorm, tile index 8
    s.Raw({SetSh(8), 0x48, static_cast<u32>(d.vs >> 8), static_cast<u32>(d.vs >> 40), 0x41, 4 << 1, d.vsUser[0],
           d.vsUser[1], d.vsUser[2], d.vsUser[3]});
    s.Raw({SetSh(8), 0x08, static_cast<u32>(d.ps >> 8), static_cast<u32>(d.ps >> 40), 0x41, 4 << 1, d.psUser[0],
           d.psUser[1], d.psUser[2], d.psUser[3]});
    s.Raw({SetUconfig(1), 0x242, 4});             // triangle list
    s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}); // DRAW_INDEX_AUTO
}
// The V# of `dwords` 32-bit floats at `address`, as a pixel stage's constants.
inline std::array<u32, 4> FloatsAt(u64 address, u32 dwords) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32), dwords * 4, 0x27FAC};
}

// Program words as llvm-mc-14 -arch=amdgcn -mcpu=bonaire encodes them, behind the header the
// program reader expects (its second word: the code's length in 8-byte units).
//   v_and_b32 v1, 1, v0 / v_lshrrev_b32 v2, 1, v0 / v_cvt_f32_u32 v1, v1 / v_cvt_f32_u32 v2, v2
//   v_mad_f32 v1, v1, 4.0, -1.0 / v_mad_f32 v2, v2, 4.0, -1.0 / v_mov_b32 v3, 0 / v_mov_b32 v4, 1.0
//   exp pos0 v1, v2, v3, v4 done / s_endpgm
// puts vertex i at (4 (i & 1) - 1, 4 (i >> 1) - 1): the triangle covers the whole screen.
constexpr u32 kFullScreenVs[] = {0xBEEB03FF, 7,          0x36020081, 0x2C040081, 0x7E020D01, 0x7E040D02,
                                 0xD2820001, 0x03CDED01, 0xD2820002, 0x03CDED02, 0x7E060280, 0x7E0802F2,
                                 0xF80008CF, 0x04030201, 0xBF810000, 0xBF810000};
//   buffer_load_format_xyzw v[1:4], v0, s[0:3], 0 idxen / s_waitcnt vmcnt(0)
//   exp pos0 v1, v2, v3, v4 done / s_endpgm
// takes vertex i's position from element i of the V# in its user data.
constexpr u32 kFetchedVs[] = {0xBEEB03FF, 3, 0xE00C2000, 0x80000100, 0xBF8C0F70, 0xF80008CF, 0x04030201, 0xBF810000};
//   s_buffer_load_dwordx4 s[4:7], s[0:3], 0x0 / s_waitcnt lgkmcnt(0)
//   v_mov_b32 v0, s4 / v_mov_b32 v1, s5 / v_mov_b32 v2, s6 / v_mov_b32 v3, s7
//   exp mrt0 v0, v1, v2, v3 done vm / s_endpgm
// exports the four constants of the V# in its user data as the colour.
constexpr u32 kConstantPs[] = {0xBEEB03FF, 5,          0xC2820100, 0xBF8C007F, 0x7E000204, 0x7E020205,
                               0x7E040206, 0x7E060207, 0xF800180F, 0x03020100, 0xBF810000, 0xBF810000};
//   v_lshlrev_b32 v1, 2, v0 / v_mad_u32_u24 v2, v0, 3, 5
//   buffer_store_format_x v2, v1, s[0:3], 0 offen / s_waitcnt vmcnt(0) / s_endpgm
// stores 3 i + 5 into dword i of the V# in its user data, for each thread i of the group.
constexpr u32 kStoreCs[] = {0xBEEB03FF, 4,          0x34020082, 0xD2860002, 0x02150700,
                            0xE0101000, 0x80000201, 0xBF8C0F70, 0xBF810000, 0xBF810000};
//   v_lshlrev_b32 v1, 2, v0 / buffer_load_format_x v2, v1, s[0:3], 0 offen / s_waitcnt vmcnt(0)
//   buffer_store_format_x v2, v1, s[4:7], 0 offen / s_waitcnt vmcnt(0) / s_endpgm
// copies dword i of the V# in user data 0-3 to dword i of the V# in user data 4-7.
constexpr u32 kLoadStoreCs[] = {0xBEEB03FF, 4,          0x34020082, 0xE0001000, 0x80000201,
                                0xBF8C0F70, 0xE0101000, 0x80010201, 0xBF8C0F70, 0xBF810000};

//   v_mul_f32 v0, 0x3c800000, v2 / v_mul_f32 v1, 0x3c800000, v3
//   image_sample v[0:3], v[0:1], s[0:7], s[8:11] dmask:0xf / s_waitcnt vmcnt(0)
//   exp mrt0 v0, v1, v2, v3 done vm / s_endpgm
// samples the texel under each pixel's centre (its position over 64) through the T# in s[0:7] and
// the S# in s[8:11].
constexpr u32 kSamplingPs[] = {0xBEEB03FF, 5,          0x100004FF, 0x3C800000, 0x100206FF, 0x3C800000, 0xF0800F00,
                               0x00400000, 0xBF8C0F70, 0xF800180F, 0x03020100, 0xBF810000, 0xBF810000, 0xBF810000};

// S# word 0: the same clamp mode in x, y and z (0 wrap, 1 mirror, 2 clamp to the last texel).
constexpr u32 Clamps(u32 mode) { return mode | mode << 3 | mode << 6; }

// A 64 x 64 RGBA8 target drawn over whole by kFullScreenVs at `vs` and a pixel stage at `ps` that
// samples through the T# and S# in its twelve user registers (kSamplingPs), point sampling with
// the clamp mode `clamp`.
struct SampledDraw {
    u64 vs = 0;
    u64 ps = 0;
    std::array<u32, 8> tsharp{};
    u32 clamp = 2;
    u64 target = 0;
    u32 tileIndex = 8; // of the target: linear
};
inline void DrawSampled(GpuThreadTest::Stream& s, const SampledDraw& d) {
    constexpr u32 side = 64;
    Screen(s, {.side = side, .psInput = 0x302}); // centre barycentrics, position x and y
    s.Raw({SetContext(6), 0x318, static_cast<u32>(d.target >> 8), side / 8 - 1, side * side / 64 - 1, 0, 0xA << 2,
           d.tileIndex}); // CB_COLOR0: 8_8_8_8 unorm
    s.Raw({SetSh(4), 0x48, static_cast<u32>(d.vs >> 8), static_cast<u32>(d.vs >> 40), 0x41, 0});
    // Point sampling: every field of the S# zero but the clamps.
    const std::array<u32, 8>& t = d.tsharp;
    s.Raw({SetSh(16), 0x08, static_cast<u32>(d.ps >> 8), static_cast<u32>(d.ps >> 40), 0x41, 12 << 1, t[0], t[1], t[2],
           t[3], t[4], t[5], t[6], t[7], Clamps(d.clamp), 0, 0, 0});
    s.Raw({SetUconfig(1), 0x242, 4});             // triangle list
    s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}); // DRAW_INDEX_AUTO
}

// The signature that opens a program's footer; the footer's hash 16 bytes after the code names
// the game's own programs.
constexpr u8 kFooterSignature[7] = {0x4F, 0x72, 0x62, 0x53, 0x68, 0x64, 0x72};

// A program padded with s_endpgm to the 16 dwords its header gives.
inline std::array<u32, 16> Padded(std::span<const u32> words) {
    std::array<u32, 16> out;
    out.fill(0xBF810000);
    std::copy(words.begin(), words.end(), out.begin());
    return out;
}

// Runs `work` on `queue`'s GPU thread; false when it did not finish within `seconds`, counted in
// whole hang guards of the word wait (120 s).
inline bool OnGpuThread(Zeph::GpuThread::GpuJobQueue& queue, std::function<void()> work, u32 seconds = 120) {
    // Shared with the job, which may outlive a wait that gave up.
    auto done = std::make_shared<std::atomic<u32>>(0);
    queue.Push([done, work = std::move(work)] {
        work();
        done->store(1);
        Host::WakeByAddressAll(done.get());
    });
    for (u32 waited = 0; waited < seconds; waited += 120) {
        if (GpuThreadTest::WaitFor(*done, [](u32 v) { return v == 1; })) {
            return true;
        }
    }
    return false;
}

// A job of `buffers` with the next submit number.
inline std::shared_ptr<Zeph::GpuThread::SubmitJob> JobOf(std::vector<Zeph::GpuThread::CommandBuffer> buffers) {
    auto job = std::make_shared<Zeph::GpuThread::SubmitJob>();
    job->buffers = std::move(buffers);
    job->submit = Zeph::GpuThread::SubmitCounter.fetch_add(1) + 1;
    return job;
}

// Runs `job` as a frame on `queue`'s GPU thread; false when it did not finish within the hang guard.
inline bool RunJob(Zeph::GpuThread::GpuJobQueue& queue, std::shared_ptr<Zeph::GpuThread::SubmitJob> job) {
    return OnGpuThread(queue, [job = std::move(job)] { Zeph::GpuThread::RunFrame(*job); });
}

// Waits for the 64-bit end-of-pipe label at guest address `label` to hold `value`; false after the
// hang guard.
inline bool LabelHolds(u64 label, u64 value) {
    return GpuThreadTest::WaitFor(*reinterpret_cast<const std::atomic<u64>*>(label),
                                  [value](u64 v) { return v == value; });
}

// A GPU thread whose frames run through `link`'s renderer (made by the first one): started when
// made, stopped when it goes.
struct LinkQueue {
    LinkQueue(Zeph::GpuThread::RendererLink& link, const char* thread)
        : backend([&link] { return link.Get(); }, 0) {
        queue.SetBackend(backend);
        queue.Start(thread);
    }
    ~LinkQueue() { queue.Stop(); }
    LinkQueue(const LinkQueue&) = delete;
    LinkQueue& operator=(const LinkQueue&) = delete;

    Zeph::GpuThread::RendererBackend backend; // outlives the thread
    Zeph::GpuThread::GpuJobQueue queue;
};

// Runs `s`, placed at `at`, as one frame on a GPU thread of its own behind `link`, waits for the
// frame and then for its label at `label` to hold `value`, and stops the thread; false when
// either wait gave up.
inline bool FrameOnItsOwnQueue(Zeph::GpuThread::RendererLink& link, const GpuThreadTest::Stream& s, u64 at,
                               u64 label, u64 value, const char* thread) {
    LinkQueue gpu(link, thread);
    const bool ran = RunJob(gpu.queue, JobOf({{s.Place(at), s.size()}})) && LabelHolds(label, value);
    gpu.queue.Stop();
    return ran;
}

// What the renderer noted, a line each; empty without a renderer.
inline std::string NotedIssues(Gpu::Renderer* r) {
    std::string out;
    if (r != nullptr) {
        std::lock_guard lock(r->State().reports.issueMutex);
        for (const auto& i : r->State().reports.issues) {
            out += i + "\n";
        }
    }
    return out;
}

} // namespace DeviceFrame
