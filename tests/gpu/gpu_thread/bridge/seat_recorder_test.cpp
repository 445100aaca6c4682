// A frame recorded on the renderer's seats (lavapipe under Xvfb) leaves what the serial walk of the
// same frame leaves: the bytes of every target, what a dispatch stored, and the GPU thread's
// registers.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu_thread/bridge/device_test.h"
#include "gpu/gpu_thread/bridge/seat_frame.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/readback.h"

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

    // Two frames on a renderer with `seats` recording seats; the second cuts its blocks by the
    // costs the first one measured.
    Result Run(u32 seats, const Stream& frame) {
        Result out;
        // A fresh mapping: the previous renderer left its watched pages write-protected.
        area.reset();
        Zeph::GuestMemory::Testing::ClearAll();
        area = std::make_unique<GuestArea>(kBase, kAreaSize);
        Fill(*area);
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

} // namespace
} // namespace SeatRecorderTest
