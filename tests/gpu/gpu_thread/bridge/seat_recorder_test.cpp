// A frame recorded on the renderer's seats (lavapipe under Xvfb) leaves what the serial walk of the
// same frame leaves: the bytes of every target, what a dispatch stored, and the GPU thread's
// registers.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/gpu_thread/bridge/device_test.h"
#include "gpu/gpu_thread/bridge/seat_frame.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/gpu_writes.h"
#include "gpu/vulkan/textures/readback.h"
#include "gpu/vulkan/textures/tsharp_words.h"

namespace SeatRecorderTest {
namespace {

using namespace SeatFrame;
using DeviceFrame::NotedIssues;

// A draw predicated on a query; with `around` the query counts the draw before it (it passes),
// else nothing (the predicated draw is not drawn).
void PredicatedDraw(Stream& s, u32& k, u32& i, bool around) {
    const u64 query = around ? kPredicate : kPredicate + 0x40;
    PipeStatDump(s, query);
    if (around) {
        Draw(s, k++);
        ++i;
    }
    PipeStatDump(s, query | 8);
    s.Raw({Type3(0x20, 2), static_cast<u32>(query), 0x100 | static_cast<u32>(query >> 32)});
    Draw(s, k++);
    ++i;
    s.Raw({Type3(0x20, 2), 0, 0});
}

// 300 draws in runs of 10 that alternate between two tiled targets, with every tenth run on the
// linear one; a dispatch, a draw predicated on a query around the draw before it and one on a
// query that counted nothing fall among the tiled runs.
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
            if (k == 210 || k == 284) {
                PredicatedDraw(s, k, i, k == 210);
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
    size_t copyingBlocks = 0;  // parallel blocks that copied predication results
    size_t passBlocks = 0;     // parallel blocks that know their first pass
    std::vector<u64> checkpoints;
    std::vector<std::string> labels;
    std::string issues;
};

// Stand-ins for the label and checkpoint calls, which this driver lacks: they keep what the seats
// mark their blocks with.
struct Marks {
    std::mutex lock;
    std::vector<u64> checkpoints;
    std::vector<std::string> labels;
    static Marks& Get() {
        static Marks marks;
        return marks;
    }
    static void VKAPI_CALL Checkpoint(VkCommandBuffer, const void* marker) {
        std::lock_guard guard(Get().lock);
        Get().checkpoints.push_back(reinterpret_cast<u64>(marker));
    }
    static void VKAPI_CALL BeginLabel(VkCommandBuffer, const VkDebugUtilsLabelEXT* label) {
        std::lock_guard guard(Get().lock);
        Get().labels.emplace_back(label->pLabelName);
    }
    static void VKAPI_CALL EndLabel(VkCommandBuffer) {}
};

class SeatRecording : public DeviceFrame::DeviceTest {
protected:
    SeatRecording() : DeviceTest(kBase, kAreaSize) {}

    // A fresh mapping, filled: the previous renderer left its watched pages write-protected.
    void Remap() {
        area.reset();
        Zeph::GuestMemory::Testing::ClearAllForTest();
        area = std::make_unique<GuestArea>(kBase, kAreaSize);
        Fill(*area);
    }
    // The blocks of the renderer's frame plan recorded on a seat.
    static size_t ParallelBlocks(Gpu::Renderer::Impl& s) {
        size_t n = 0;
        for (const Gpu::Block& b : Gpu::FrameOf(s).plan.blocks) {
            n += !b.serial && b.commandBuffer != VK_NULL_HANDLE ? 1 : 0;
        }
        return n;
    }
    // Plays `frame` to its label on `renderer` of `seats` seats and stops it: the frame's plan has
    // one block on a seat when there are several. `issues` gets what the renderer noted.
    static void PlayOnSeats(SeatRenderer& renderer, u32 seats, const Stream& frame, std::string& issues) {
        size_t parallelBlocks = 0;
        ASSERT_TRUE(renderer.Frame(frame, kStream, [&renderer, &parallelBlocks] {
            parallelBlocks += ParallelBlocks(renderer.Renderer()->State());
        }));
        ASSERT_TRUE(DeviceFrame::LabelHolds(kLabel, 0x7373737373737373));
        renderer.Stop();
        issues = NotedIssues(renderer.Renderer());
        EXPECT_EQ(parallelBlocks, seats > 1 ? 1u : 0u) << issues;
    }
    // The read-back pixels of the renderer's target at `address`; empty when it has none.
    static std::vector<u8> TargetAt(Gpu::Renderer::Impl& s, u64 address) {
        std::vector<u8> target;
        for (Gpu::DumpImage& image : Gpu::ReadTargets(s)) {
            if (image.address == address) target = std::move(image.rgba);
        }
        return target;
    }

    // Two frames on a renderer with `seats` recording seats; the second cuts its blocks by the
    // costs the first one measured.
    Result Run(u32 seats, const Stream& frame) {
        Result out;
        Remap();
        SeatRenderer renderer(context, seats, dir.path());
        for (u32 n = 0; n < 2; ++n) {
            std::memset(area->ptr(kLabel - kBase), 0, 8);
            EXPECT_TRUE(renderer.Frame(frame, kStream, [&out, &renderer, n] {
                Gpu::TakeSnapshot(Gpu::ThreadRegisters(), out.registers);
                out.position = Gpu::ThreadRegisters().packetPosition;
                // The second frame marks its blocks.
                if (n == 0 && renderer.Renderer() != nullptr) {
                    Gpu::Renderer::Impl& s = renderer.Renderer()->State();
                    s.vk.vkCmdSetCheckpointNV = &Marks::Checkpoint;
                    s.vk.vkCmdBeginDebugUtilsLabelEXT = &Marks::BeginLabel;
                    Gpu::FrameOf(s).barrierEnv.endLabel = &Marks::EndLabel;
                    std::lock_guard guard(Marks::Get().lock);
                    Marks::Get().checkpoints.clear();
                    Marks::Get().labels.clear();
                }
            }));
            EXPECT_TRUE(DeviceFrame::LabelHolds(kLabel, 0x7373737373737373));
        }
        renderer.Stop();

        const u8* linear = area->ptr(kLinear - kBase);
        out.linear.assign(linear, linear + kSide * kSide * 4);
        const u8* stored = area->ptr(kOut - kBase);
        out.stored.assign(stored, stored + kThreads * 4 + 64);
        Gpu::Renderer* r = renderer.Renderer();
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
            out.copyingBlocks += !b.serial && b.predicateFirst != b.predicateEnd ? 1 : 0;
            out.passBlocks += !b.serial && b.commandBuffer != VK_NULL_HANDLE && b.firstPassBegun && b.firstPass[1] != 0;
        }
        {
            std::lock_guard guard(Marks::Get().lock);
            out.checkpoints = Marks::Get().checkpoints;
            out.labels = Marks::Get().labels;
        }
        out.issues = NotedIssues(r);
        return out;
    }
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
    // Both predicated draws were recorded on seats, after copying their results at the block's
    // start.
    EXPECT_EQ(parallel.copyingBlocks, 2u) << parallel.issues;
    // Each parallel block knows its first pass, for a by-region join behind the same pass.
    EXPECT_EQ(parallel.passBlocks, parallel.parallelBlocks);

    // Every block carries its label and checkpoint: kind 2 parallel, 3 serial, with the frame
    // number and the block's index.
    std::set<u64> kinds;
    for (u64 marker : parallel.checkpoints) {
        kinds.insert(marker >> 56);
    }
    EXPECT_EQ(kinds, (std::set<u64>{1, 2, 3})); // 1: the passes' own
    const auto labelled = [&parallel](const std::string& prefix) {
        return std::count_if(parallel.labels.begin(), parallel.labels.end(),
                             [&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_GT(labelled("serial"), 0);
    EXPECT_EQ(static_cast<size_t>(labelled("block ")), parallel.parallelBlocks);
}

// exports red and stores green into texel (0, 0) of the T# its user data points at:
//   s_load_dwordx8 s[4:11], s[0:1], 0x0 / v_mov_b32 v0..v2, 0 / v_mov_b32 v3, 1.0 / v_mov_b32 v4, 0
//   v_mov_b32 v5, 1.0 / s_waitcnt lgkmcnt(0) / image_store v[2:5], v[0:1], s[4:11] dmask:0xf unorm
//   s_waitcnt vmcnt(0) / exp mrt0 v3, v2, v2, v3 done vm / s_endpgm
constexpr u32 kImageStoringPs[] = {0xBEEB03FF, 7,          0xC0C20100, 0x7E000280, 0x7E020280, 0x7E040280,
                                   0x7E0602F2, 0x7E080280, 0x7E0A02F2, 0xBF8C007F, 0xF0201F00, 0x00010200,
                                   0xBF8C0F70, 0xF800180F, 0x03020203, 0xBF810000};
constexpr u64 kStoringPs = kBase + 0x4400;
constexpr u64 kTable = kBase + 0xC000;   // the T#s of the stored textures
constexpr u64 kTextures = kBase + 0x10000; // four 64 x 64 RGBA8 linear guest textures no draw renders to
constexpr u32 kStored = 4;

// Tiled draws, among which every 40th stores into one of the guest textures as a storage image.
Stream StoringFrame() {
    Stream s;
    CommonState(s);
    Target(s, kTiled[0], false);
    for (u32 k = 0; k < 200; ++k) {
        if (k % 40 != 20) {
            Draw(s, k);
            continue;
        }
        const u64 table = kTable + 32 * (k / 40);
        s.Raw({SetSh(4), 0x08, static_cast<u32>(kStoringPs >> 8), static_cast<u32>(kStoringPs >> 40), 0x41, 4 << 1});
        s.Raw({SetSh(2), 0x0C, static_cast<u32>(table), static_cast<u32>(table >> 32)});
        s.Raw({Type3(0x2D, 2), 3, 2});
        s.Raw({SetSh(4), 0x08, static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 0x41, 4 << 1});
    }
    s.Eop(kLabel, 2, 0, 0x7373737373737373);
    return s;
}

// A draw that writes a guest texture as a storage image on a seat: its write stays in its block's
// list until the join hands it to the frame's (the read-back brings the texel to the guest), and
// the next frame records that draw on the GPU thread, in stream order.
TEST_F(SeatRecording, AStorageWritingDrawOnASeatKeepsToStreamOrderInTheNextFrame) {
    Remap();
    std::memcpy(area->ptr(kStoringPs - kBase), kImageStoringPs, sizeof(kImageStoringPs));
    for (u32 n = 0; n <= 200 / 40; ++n) {
        // 64 x 64 RGBA8 unorm, linear; the draws past the fourth store into the first again.
        const u64 image = kTextures + 0x4000ull * (n % kStored);
        const u32 tsharp[8] = {static_cast<u32>(image >> 8), static_cast<u32>(image >> 40) | 10u << 20,
                               (kSide - 1) | (kSide - 1) << 14, 4 | 5 << 3 | 6 << 6 | 7 << 9 | 8u << 20 | 9u << 28,
                               (kSide - 1) << 13, 0, 0, 0};
        std::memcpy(area->ptr(kTable - kBase + 32 * n), tsharp, sizeof(tsharp));
    }
    const Stream frame = StoringFrame();
    SeatRenderer renderer(context, 4, dir.path());
    struct Seen {
        size_t parallelBlocks = 0;
        size_t serialBlocks = 0;
        std::vector<u64> written; // the stored textures' writes in the frame's list, in its order
    };
    std::array<Seen, 2> seen;
    for (u32 n = 0; n < 2; ++n) {
        std::memset(area->ptr(kLabel - kBase), 0, 8);
        std::memset(area->ptr(kTextures - kBase), 0x22, 0x4000 * kStored);
        ASSERT_TRUE(renderer.Frame(frame, kStream, [&renderer, &seen, n] {
            Gpu::FrameRecord& f = Gpu::FrameOf(renderer.Renderer()->State());
            for (const Gpu::Block& b : f.plan.blocks) {
                (b.serial ? seen[n].serialBlocks : seen[n].parallelBlocks) += b.commandBuffer != VK_NULL_HANDLE;
            }
            for (const Gpu::GpuWrite& w : f.currentWrites) {
                if (w.writer != nullptr && w.begin >= kTextures && w.begin < kTextures + 0x4000 * kStored) {
                    seen[n].written.push_back(w.begin);
                }
            }
        }));
        ASSERT_TRUE(DeviceFrame::LabelHolds(kLabel, 0x7373737373737373));
        SCOPED_TRACE(n);
        const u8 green[4] = {0, 0xFF, 0, 0xFF};
        for (u32 t = 0; t < kStored; ++t) {
            EXPECT_EQ(std::memcmp(area->ptr(kTextures - kBase + 0x4000 * t), green, 4), 0) << "texture " << t;
            EXPECT_EQ(area->ptr(kTextures - kBase + 0x4000 * t)[4], 0x22) << "texture " << t;
        }
    }
    renderer.Stop();
    const std::string issues = NotedIssues(renderer.Renderer());
    // The first frame records the storing draws on the seats, in blocks of their own kind.
    EXPECT_GE(seen[0].parallelBlocks, 2u) << issues;
    EXPECT_EQ(seen[0].serialBlocks, 0u) << issues;
    // Its writes reach the frame's list in stream order, whichever seat finished first.
    const std::vector<u64> inOrder = {kTextures, kTextures + 0x4000, kTextures + 0x8000, kTextures + 0xC000,
                                      kTextures};
    EXPECT_EQ(seen[0].written, inOrder);
    // The next frame keeps them on the GPU thread.
    EXPECT_GE(seen[1].serialBlocks, 1u) << issues;
    EXPECT_EQ(seen[1].written, inOrder);
}

//   v_mov_b32 v0, 0 / v_mov_b32 v1, 1.0 / buffer_store_dword v1, v0, s[0:3], 0 offen
//   s_waitcnt vmcnt(0) / v_mov_b32 v2, 0 / exp mrt0 v1, v2, v2, v1 done vm / s_endpgm
// stores 1.0 into the first dword of the V# in its user data.
constexpr u32 kBufferStoringPs[] = {0xBEEB03FF, 5,          0x7E000280, 0x7E0202F2, 0xE0701000, 0x80000100,
                                    0xBF8C0F70, 0x7E040280, 0xF800180F, 0x01020201, 0xBF810000, 0xBF810000};
constexpr u64 kBufferStoringPsAt = kBase + 0x4500;
constexpr u64 kConstants = kBase + 0x7000; // four floats, the first of them stored by a draw

// A draw of a parallel block whose constants lie in bytes an earlier draw of the same block
// stored reads what was stored, as the serial walk's draw does: the seat patches its table from
// its block's own writes.
TEST_F(SeatRecording, ADrawReadsAsConstantsWhatAnEarlierDrawOfItsBlockStored) {
    Stream frame;
    CommonState(frame);
    Target(frame, kTiled[0], false);
    frame.Raw({SetContext(2), 0x090, 0, kSide << 16 | kSide}); // generic scissor: the whole target
    const std::array<u32, 4> constants = DeviceFrame::FloatsAt(kConstants, 4);
    frame.Raw({SetSh(8), 0x08, static_cast<u32>(kBufferStoringPsAt >> 8), static_cast<u32>(kBufferStoringPsAt >> 40),
               0x41, 4 << 1, constants[0], constants[1], constants[2], constants[3]});
    frame.Raw({Type3(0x2D, 2), 3, 2});
    frame.Raw({SetSh(8), 0x08, static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 0x41, 4 << 1, constants[0],
               constants[1], constants[2], constants[3]});
    frame.Raw({Type3(0x2D, 2), 3, 2});
    frame.Eop(kLabel, 2, 0, 0x7373737373737373);
    for (u32 seats : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("{} seats", seats));
        Remap();
        std::memcpy(area->ptr(kBufferStoringPsAt - kBase), kBufferStoringPs, sizeof(kBufferStoringPs));
        const float held[4] = {0.0f, 0.0f, 1.0f, 1.0f}; // the first becomes 1.0
        std::memcpy(area->ptr(kConstants - kBase), held, sizeof(held));
        SeatRenderer renderer(context, seats, dir.path());
        std::string issues;
        ASSERT_NO_FATAL_FAILURE(PlayOnSeats(renderer, seats, frame, issues));
        const std::vector<u8> target = TargetAt(renderer.Renderer()->State(), kTiled[0]);
        ASSERT_EQ(target.size(), kSide * kSide * 4) << issues;
        const u8 want[4] = {0xFF, 0, 0xFF, 0xFF};
        u32 wrong = 0;
        for (u32 i = 0; i < target.size(); ++i) wrong += target[i] != want[i % 4] ? 1 : 0;
        EXPECT_EQ(wrong, 0u) << fmt::format("first texel {} {} {} {}\n", target[0], target[1], target[2], target[3])
                             << issues;
    }
}


// A draw on a seat whose constants lie in bytes the frame's stream-order work wrote back before it
// (a linear target's draw, with the planning walk) reads what was written there.
TEST_F(SeatRecording, ADrawOnASeatReadsAsConstantsWhatStreamOrderWorkWroteBeforeIt) {
    constexpr u64 kColour = kColours + 16 * kColourCount; // past the table
    Stream frame;
    CommonState(frame);
    frame.Raw({SetContext(2), 0x090, 0, kSide << 16 | kSide}); // generic scissor: the whole target
    Target(frame, kLinear, true);
    const std::array<u32, 4> colour = DeviceFrame::FloatsAt(kColour, 4);
    frame.Raw({SetSh(4), 0x0C, colour[0], colour[1], colour[2], colour[3]});
    frame.Raw({Type3(0x2D, 2), 3, 2});
    Target(frame, kTiled[0], false);
    const std::array<u32, 4> constants = DeviceFrame::FloatsAt(kLinear, 4); // four of its pixels
    frame.Raw({SetSh(4), 0x0C, constants[0], constants[1], constants[2], constants[3]});
    frame.Raw({Type3(0x2D, 2), 3, 2});
    frame.Eop(kLabel, 2, 0, 0x7373737373737373);
    for (u32 seats : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("{} seats", seats));
        Remap();
        // The linear target's pixels as 8-bit unorm bytes 00 00 80 3F: each one the float 1.0.
        const float pixel[4] = {0.0f, 0.0f, 128.0f / 255, 63.0f / 255};
        std::memcpy(area->ptr(kColour - kBase), pixel, sizeof(pixel));
        SeatRenderer renderer(context, seats, dir.path());
        std::string issues;
        ASSERT_NO_FATAL_FAILURE(PlayOnSeats(renderer, seats, frame, issues));
        u32 written;
        std::memcpy(&written, area->ptr(kLinear - kBase), 4);
        ASSERT_EQ(written, 0x3F800000u) << issues;
        const std::vector<u8> target = TargetAt(renderer.Renderer()->State(), kTiled[0]);
        ASSERT_EQ(target.size(), kSide * kSide * 4) << issues;
        const u32 wrong = static_cast<u32>(std::count_if(target.begin(), target.end(), [](u8 b) { return b != 0xFF; }));
        EXPECT_EQ(wrong, 0u) << fmt::format("first texel {} {} {} {}\n", target[0], target[1], target[2], target[3])
                             << issues;
    }
}

//   v_mov_b32 v1, 0 / image_load v[2:5], v[0:1], s[0:7] dmask:0xf unorm / v_lshlrev_b32 v6, 4, v0
//   s_waitcnt vmcnt(0) / buffer_store_dwordx4 v[2:5], v6, s[8:11], 0 offen / s_waitcnt vmcnt(0)
//   s_endpgm
// stores texel (x, 0) of the T# in s[0:7] into element x of the V# in s[8:11], in thread x.
constexpr u32 kSamplingCs[] = {0xBEEB03FF, 5,          0x7E020280, 0xF0001F00, 0x00000200, 0x340C0084,
                               0xBF8C0F70, 0xE0781000, 0x80020206, 0xBF8C0F70, 0xBF810000, 0xBF810000};
constexpr u64 kSamplingPsAt = kBase + 0x4600;
constexpr u64 kSamplingCsAt = kBase + 0x4700;
constexpr u64 kSampled = kBase + 0x7400; // the texels the sampling dispatch stores, as floats
constexpr u32 kSampledBytes = kThreads * 16;

// How the sampling frame samples its tiled target.
enum class Sampler {
    LinearDraw, // a draw into the linear target, after the target's draws
    Dispatch,   // a dispatch, after them
    SeatDraw,   // a draw into the other tiled target, recorded on a seat, ahead of them
};

// 130 draws into a tiled target, recorded on the seats, and the sampler of that target.
Stream SamplingFrame(Sampler sampler) {
    Stream s;
    const std::array<u32, 8> tsharp = TestSupport::TSharpWords({.address = kTiled[0], .tileIndex = 10});
    if (sampler == Sampler::SeatDraw) {
        DeviceFrame::DrawSampled(s, {.vs = kVs, .ps = kSamplingPsAt, .tsharp = tsharp, .target = kTiled[1],
                                     .tileIndex = 10});
    }
    CommonState(s);
    Target(s, kTiled[0], false);
    for (u32 k = 0; k < 130; ++k) {
        Draw(s, k);
    }
    if (sampler == Sampler::Dispatch) {
        s.Raw({SetSh(3), 0x207, kThreads, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
        s.Raw({SetSh(2), 0x20C, static_cast<u32>(kSamplingCsAt >> 8), static_cast<u32>(kSamplingCsAt >> 40)});
        s.Raw({SetSh(2), 0x212, 0x41, 12 << 1});
        s.Raw({SetSh(12), 0x240, tsharp[0], tsharp[1], tsharp[2], tsharp[3], tsharp[4], tsharp[5], tsharp[6],
               tsharp[7], static_cast<u32>(kSampled), static_cast<u32>(kSampled >> 32), kSampledBytes,
               4u << 15 | 4u << 12 | 0xFAC});
        s.Raw({Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
    } else if (sampler == Sampler::LinearDraw) {
        DeviceFrame::DrawSampled(s, {.vs = kVs, .ps = kSamplingPsAt, .tsharp = tsharp, .target = kLinear});
    }
    s.Eop(kLabel, 2, 0, 0x7373737373737373);
    return s;
}

// What samples a tiled target the seats draw in the frame reads what the serial walk's sampler
// reads there: the target as drawn for stream-order work after its draws, its guest bytes for a
// seat's draw ahead of them; in the target's first frame, and in a frame two after the last one
// that drew it.
TEST_F(SeatRecording, WhatSamplesATargetTheSeatsDrawReadsWhatTheSerialWalkReads) {
    const Stream idle = [] {
        Stream s;
        s.Eop(kLabel, 2, 0, 0x7373737373737373);
        return s;
    }();
    struct Case {
        const char* name;
        Sampler sampler;
        bool drawn; // the serial walk's sampler reads the drawn target, else the guest bytes
    } cases[] = {
        {"a linear target's draw after the target's draws", Sampler::LinearDraw, true},
        {"a dispatch after them", Sampler::Dispatch, true},
        {"a seat's draw ahead of them", Sampler::SeatDraw, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stream frame = SamplingFrame(c.sampler);
        std::array<std::array<std::vector<u8>, 2>, 2> seen; // by seats (1, 4), then by sampling frame
        std::string issues;
        for (u32 run = 0; run < 2; ++run) {
            Remap();
            std::memcpy(area->ptr(kSamplingPsAt - kBase), DeviceFrame::kSamplingPs, sizeof(DeviceFrame::kSamplingPs));
            std::memcpy(area->ptr(kSamplingCsAt - kBase), kSamplingCs, sizeof(kSamplingCs));
            // The tiled target's guest bytes, which differ from anything drawn.
            for (u32 i = 0; i < kSide * kSide * 4; ++i) {
                area->ptr(kTiled[0] - kBase)[i] = static_cast<u8>(i * 5 + 1);
            }
            SeatRenderer renderer(context, run == 0 ? 1 : 4, dir.path());
            size_t parallelBlocks = 0;
            const Stream* frames[3] = {&frame, &idle, &frame};
            for (u32 n = 0; n < 3; ++n) {
                SCOPED_TRACE(n);
                std::memset(area->ptr(kLabel - kBase), 0, 8);
                std::memset(area->ptr(kLinear - kBase), 0x5A, kSide * kSide * 4);
                std::memset(area->ptr(kSampled - kBase), 0x5A, kSampledBytes);
                std::vector<u8>* into = n == 1 ? nullptr : &seen[run][n / 2];
                ASSERT_TRUE(renderer.Frame(*frames[n], kStream, [&, into] {
                    Gpu::Renderer::Impl& r = renderer.Renderer()->State();
                    parallelBlocks += ParallelBlocks(r);
                    if (into != nullptr && c.sampler == Sampler::SeatDraw) {
                        *into = TargetAt(r, kTiled[1]);
                    }
                }));
                ASSERT_TRUE(DeviceFrame::LabelHolds(kLabel, 0x7373737373737373));
                if (into != nullptr && c.sampler != Sampler::SeatDraw) {
                    const u8* result = area->ptr((c.sampler == Sampler::Dispatch ? kSampled : kLinear) - kBase);
                    into->assign(result, result + (c.sampler == Sampler::Dispatch ? kSampledBytes : kSide * kSide * 4));
                }
            }
            renderer.Stop();
            issues += NotedIssues(renderer.Renderer());
            EXPECT_EQ(parallelBlocks != 0, run == 1) << issues;
        }
        for (u32 n = 0; n < 2; ++n) {
            SCOPED_TRACE(n == 0 ? "the target's first frame" : "two frames after it was drawn");
            const std::vector<u8>& serial = seen[0][n];
            ASSERT_FALSE(serial.empty()) << issues;
            // The serial walk's sampler read the drawn target (whose untouched texels are zero)
            // or the guest bytes, whose first texel is not.
            const bool guestBytes = serial[0] == 1 && serial[1] == 6;
            EXPECT_NE(guestBytes, c.drawn) << fmt::format("{} {} {} {}", serial[0], serial[1], serial[2], serial[3]);
            EXPECT_EQ(Differences(serial, seen[1][n]), 0u) << issues;
        }
    }
}

} // namespace
} // namespace SeatRecorderTest
