// A frame recorded on the renderer's seats (lavapipe under Xvfb) leaves what the serial walk of the
// same frame leaves: the bytes of every target, what a dispatch stored, and the GPU thread's
// registers.
#include <map>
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
            EXPECT_TRUE(renderer.Frame(frame, kStream, [&out] {
                Gpu::TakeSnapshot(Gpu::ThreadRegisters(), out.registers);
                out.position = Gpu::ThreadRegisters().packetPosition;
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
}

} // namespace
} // namespace SeatRecorderTest
