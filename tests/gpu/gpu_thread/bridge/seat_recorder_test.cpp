// A frame recorded on the renderer's seats (lavapipe under Xvfb) leaves what the serial walk of the
// same frame leaves: the bytes of every target, what a dispatch stored, and the GPU thread's
// registers.
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "../fixture.h"
#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/bridge/renderer_link.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/guest_memory/page_state.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/readback.h"
#include "support/temp_dir.h"
#include "support/vulkan/renderer_harness.h"

namespace SeatRecorderTest {
namespace {

using namespace Zeph::GpuThread;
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
u32 Bits(float f) { return std::bit_cast<u32>(f); }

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
void CommonState(Stream& s) {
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
void Target(Stream& s, u64 target, bool linear) {
    s.Raw({SetContext(6), 0x318, static_cast<u32>(target >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0, 0xA << 2,
           linear ? 8u : 10u});
}

// Draw k: colour k % 32 over an 8 x 8 square that overlaps some of the earlier ones, so that the
// target's bytes depend on the order of its draws.
void Draw(Stream& s, u32 k) {
    const u32 x = (k * 2654435761u >> 8) % (kSide - 8), y = (k * 40503u >> 4) % (kSide - 8);
    s.Raw({SetContext(2), 0x090, y << 16 | x, (y + 8) << 16 | (x + 8)}); // generic scissor
    const u64 colour = kColours + 16 * (k % kColourCount);
    s.Raw({SetSh(4), 0x0C, static_cast<u32>(colour), static_cast<u32>(colour >> 32), 16, 0x27FAC});
    s.Raw({Type3(0x2D, 2), 3, 2}); // DRAW_INDEX_AUTO
}

void PipeStatDump(Stream& s, u64 address) {
    s.Raw({Type3(0x46, 3), 0x39, static_cast<u32>(address), static_cast<u32>(address >> 32)});
}

// 300 draws in runs of 10 that alternate between two tiled targets, with every tenth run on the
// linear one; a dispatch and a draw predicated on a query around the draw before it fall among
// the tiled runs.
Stream Frame() {
    Stream s;
    CommonState(s);
    u32 k = 0;
    for (u32 run = 0; run < 30; ++run) {
        const bool linear = run % 10 == 9;
        Target(s, linear ? kLinear : kTiled[run % 2], linear);
        for (u32 i = 0; i < 10; ++i, ++k) {
            if (k == 140) {
                s.Raw({SetSh(3), 0x207, kThreads, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
                s.Raw({SetSh(2), 0x20C, static_cast<u32>(kCs >> 8), static_cast<u32>(kCs >> 40)});
                s.Raw({SetSh(2), 0x212, 0x41, 4 << 1});
                s.Raw({SetSh(4), 0x240, static_cast<u32>(kOut), static_cast<u32>(kOut >> 32), kThreads * 4,
                       4u << 15 | 4u << 12 | 0xFAC});
                s.Raw({Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
            }
            if (k == 210) {
                PipeStatDump(s, kPredicate);
                Draw(s, k++);
                ++i;
                PipeStatDump(s, kPredicate | 8);
                s.Raw({Type3(0x20, 2), static_cast<u32>(kPredicate), 0x100 | static_cast<u32>(kPredicate >> 32)});
                Draw(s, k++);
                ++i;
                s.Raw({Type3(0x20, 2), 0, 0});
            }
            Draw(s, k);
        }
    }
    s.Eop(kLabel, 2, 0, 0x7373737373737373);
    return s;
}

struct Result {
    std::vector<u8> linear;
    std::vector<u8> stored;
    std::map<u64, std::vector<u8>> tiled; // by address
    Gpu::RegisterSnapshot registers;
    Gpu::StreamPosition position;
    u64 skipped = 0;
    size_t parallelBlocks = 0; // with a command buffer
    std::string issues;
};

class SeatRecording : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        context_ = TestSupport::SharedVulkan(&why);
        if (context_ == nullptr) {
            GTEST_SKIP() << why;
        }
        Zeph::GuestMemory::Testing::ClearAll();
        area_ = std::make_unique<GuestArea>(kBase, kAreaSize);
    }
    void TearDown() override {
        area_.reset();
        Zeph::GuestMemory::Testing::ClearAll();
    }

    void Fill() {
        std::memset(area_->ptr(), 0, area_->size());
        std::memcpy(area_->ptr(kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area_->ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
        std::memcpy(area_->ptr(kCs - kBase), kStoreCs, sizeof(kStoreCs));
        for (u32 c = 0; c < kColourCount; ++c) {
            const float colour[4] = {static_cast<float>(c % 4) / 3, static_cast<float>(c / 4 % 4) / 3,
                                     static_cast<float>(c / 16) / 2, 1.0f};
            std::memcpy(area_->ptr(kColours - kBase + 16 * c), colour, sizeof(colour));
        }
        for (u32 i = 0; i < kSide * kSide * 4; ++i) {
            area_->ptr()[kLinear - kBase + i] = static_cast<u8>(i * 7 + 3);
        }
    }

    // Two frames on a renderer with `seats` recording seats (seats - 1 recorder threads).
    Result Run(u32 seats, const Stream& frame) {
        Result out;
        Fill();
        RendererLinkConfig config;
        config.context = [this] { return context_; };
        config.inputs.recordingSeats = seats;
        config.inputs.userFolder = dir_.path();
        RendererLink link(config);
        RendererBackend backend([&link] { return link.Get(); }, 0);
        GpuJobQueue queue;
        queue.SetBackend(backend);
        queue.Start("seats GPU");

        // The second frame cuts its blocks by the costs the first one measured.
        for (u32 n = 0; n < 2; ++n) {
            std::memset(area_->ptr(kLabel - kBase), 0, 8);
            auto job = std::make_shared<SubmitJob>();
            job->buffers = {{frame.Place(kStream), frame.size()}};
            job->submit = SubmitCounter.fetch_add(1) + 1;
            std::atomic<u32> done{0};
            queue.Push([job, &done, &out] {
                RunFrame(*job);
                Gpu::TakeSnapshot(Gpu::ThreadRegisters(), out.registers);
                out.position = Gpu::ThreadRegisters().packetPosition;
                done.store(1);
                Host::WakeByAddressAll(&done);
            });
            EXPECT_TRUE(GpuThreadTest::WaitFor(done, [](u32 v) { return v == 1; }));
            EXPECT_TRUE(GpuThreadTest::WaitFor(*reinterpret_cast<std::atomic<u64>*>(area_->ptr(kLabel - kBase)),
                                               [](u64 v) { return v == 0x7373737373737373u; }));
        }
        queue.Stop();

        const u8* linear = area_->ptr(kLinear - kBase);
        out.linear.assign(linear, linear + kSide * kSide * 4);
        const u8* stored = area_->ptr(kOut - kBase);
        out.stored.assign(stored, stored + kThreads * 4 + 64);
        Gpu::Renderer* r = link.Renderer();
        if (r == nullptr) {
            ADD_FAILURE() << "no renderer";
            return out;
        }
        Gpu::Renderer::Impl& s = r->State();
        for (Gpu::DumpImage& image : Gpu::ReadTargets(s)) {
            if (image.address == kTiled[0] || image.address == kTiled[1]) {
                out.tiled[image.address] = std::move(image.rgba);
            }
        }
        Gpu::FrameRecord& f = Gpu::FrameOf(s);
        out.skipped = f.skippedDraws.load();
        for (const Gpu::Block& b : f.plan.blocks) {
            out.parallelBlocks += !b.serial && b.commandBuffer != VK_NULL_HANDLE ? 1 : 0;
        }
        std::lock_guard lock(s.reports.issueMutex);
        for (const auto& i : s.reports.issues) out.issues += i + "\n";
        return out;
    }

    Gpu::VulkanContext* context_ = nullptr;
    std::unique_ptr<GuestArea> area_;
    TestSupport::TempDir dir_;
};

u32 Differences(const std::vector<u8>& a, const std::vector<u8>& b) {
    if (a.size() != b.size()) {
        return static_cast<u32>(std::max(a.size(), b.size()));
    }
    u32 n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        n += a[i] != b[i] ? 1 : 0;
    }
    return n;
}

TEST_F(SeatRecording, ThreeRecorderThreadsLeaveWhatTheSerialWalkLeaves) {
    const Stream frame = Frame();
    const Result serial = Run(1, frame);
    const Result parallel = Run(4, frame);

    EXPECT_EQ(serial.parallelBlocks, 0u);
    EXPECT_GE(parallel.parallelBlocks, 4u) << parallel.issues;
    EXPECT_EQ(serial.skipped, 0u) << serial.issues;
    EXPECT_EQ(parallel.skipped, 0u) << parallel.issues;

    // Something was drawn and stored, and the seats' frame holds the same bytes.
    EXPECT_NE(Differences(serial.linear, std::vector<u8>(serial.linear.size(), 0)), 0u);
    EXPECT_EQ(Differences(serial.linear, parallel.linear), 0u) << parallel.issues;
    EXPECT_EQ(serial.stored[4], 3 + 5);
    EXPECT_EQ(Differences(serial.stored, parallel.stored), 0u);
    for (u64 address : kTiled) {
        SCOPED_TRACE(address);
        ASSERT_TRUE(serial.tiled.count(address) && parallel.tiled.count(address));
        const std::vector<u8>& a = serial.tiled.at(address);
        EXPECT_NE(Differences(a, std::vector<u8>(a.size(), 0)), 0u);
        EXPECT_EQ(Differences(a, parallel.tiled.at(address)), 0u);
    }
    EXPECT_EQ(serial.registers.bytes, parallel.registers.bytes);
    EXPECT_EQ(serial.position, parallel.position);
}

} // namespace
} // namespace SeatRecorderTest
