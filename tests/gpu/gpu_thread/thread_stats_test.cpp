// The GPU thread's once-a-second statistics: what a window of jobs writes, per frame, with the
// counters of the other sides taken as they are printed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/gpu_thread/thread_stats.h"
#include "gpu/guest_memory/gpu_access.h"

namespace GpuThreadTest {
namespace {

using namespace Zeph::GpuThread;

// Take is handed its times in nanoseconds, so the test chooses clock readings freely and never has
// to wait.
constexpr s64 kSecond = 1'000'000'000;

// A backend whose renderer, when it has one, reports fixed figures.
class FiguresBackend final : public Gpu::FrameBackend {
public:
    explicit FiguresBackend(bool renderer) : renderer_(renderer) {}
    Gpu::FrameOutcome SubmitFrame(const Gpu::FrameSubmission&) override { return {}; }
    // Runs the callback at once, so no retirement is ever left pending here.
    void DeferRetirement(std::function<void()> done) override { done(); }
    bool PollFrame() override { return true; }
    bool RetiresOnItsOwn() const override { return true; }
    // False leaves the figures untouched; the report then prints zeros for them and drops the vram
    // line.
    bool TakeFigures(Gpu::BackendFigures& out) override {
        if (!renderer_) {
            return false;
        }
        // Totals for the window, halved by the test's two jobs: phases 2 to 16 print as 1.00 to
        // 8.00, and 3 MB staged as 1.50. The memory sizes and the texture count below are printed
        // undivided.
        out.phaseMs = {2, 4, 6, 8, 10, 12, 14, 16};
        out.gpuMs = {1, 3, 5, 7};
        out.stagedMb = 3;
        out.textureUploads = 5;
        out.mirrorMb = 512;
        out.imageBlocksMb = 256;
        out.imageFreeMb = 100;
        out.targetBlocksMb = 128;
        out.dedicatedImagesMb = 12;
        out.deviceBuffersMb = 64;
        out.hostBuffersMb = 32;
        out.guestTextures = 17;
        return true;
    }

private:
    bool renderer_;
};

// With two jobs each per-frame value is half its sum: render (6 + 4) / 2 = 5.00, record (4 + 2) /
// 2 = 3.00, and retire is the 2.00 between them. Page times of 0.3 and 0.2 give beginframe 0.25.
TEST(GpuThreadStatistics, ASecondOfJobsIsWrittenPerFrameWithTheOtherSidesCounters) {
    struct Case {
        const char* name;
        bool renderer;
        std::vector<std::string> lines;
    } cases[] = {
        {"with a renderer",
         true,
         {"TEMP gpu thread: 2 frames/s; per frame idle 1.50 render 5.00 (record 3.00 retire 2.00) process 0.50 ms; "
          "waits 1.50/frame 4.00 ms/frame, last 2000100 fn 3 ref 7 now 5; frame loop held for the copy 3 times "
          "4.50 ms; vblank loops 60 flips 30; late copies 1",
          "TEMP render phases ms/frame: beginframe 0.25 chain 0.10 | setup 1.00 walk 2.00 blocks 3.00 tail 4.00 "
          "xfer-submit 5.00 fence 6.00 readback 7.00 submit 8.00; guest memory queries 4/s; GPU xfer 0.50 copy 1.50 "
          "render 2.50 readback-copy 3.50 ms, staged 1.50 MB, texture uploads 2.5",
          "TEMP vram MB: mirror 512, image blocks 256 (free 100, targets 128, draining 0), dedicated images 12, device "
          "buffers 64, host buffers 32; 17 guest textures held"}},
        {"without one",
         false,
         {"TEMP gpu thread: 2 frames/s; per frame idle 1.50 render 5.00 (record 3.00 retire 2.00) process 0.50 ms; "
          "waits 1.50/frame 4.00 ms/frame, last 2000100 fn 3 ref 7 now 5; frame loop held for the copy 3 times "
          "4.50 ms; vblank loops 60 flips 30; late copies 1",
          "TEMP render phases ms/frame: beginframe 0.25 chain 0.10 | setup 0.00 walk 0.00 blocks 0.00 tail 0.00 "
          "xfer-submit 0.00 fence 0.00 readback 0.00 submit 0.00; guest memory queries 4/s; GPU xfer 0.00 copy 0.00 "
          "render 0.00 readback-copy 0.00 ms, staged 0.00 MB, texture uploads 0.0"}},
    };
    // The pair holds vblank loops, then flips, and both are printed as they stand.
    SetStatisticsSources({[] { return std::pair<u64, u64>{60, 30}; }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FiguresBackend backend(c.renderer);
        StatisticsWindow window(10 * kSecond);
        // A window without jobs keeps its start at 10 s; had it moved to 12 s, the later take at
        // 12 s would find no time elapsed.
        EXPECT_TRUE(window.Take(12 * kSecond, backend).empty()) << "no job yet";
        // Supplies the whole wait part: 3 waits and 8 ms over two jobs give 1.50 and 4.00 per
        // frame, and its late flag gives the one late copy.
        const JobFigures blocked{.renderMs = 6, .recordMs = 4, .processMs = 0.5, .pageMs = 0.3, .segmentsMs = 0.1,
                                 .waitMs = 8, .waits = 3, .waitAddress = 0x2000100, .waitFunction = 3,
                                 .waitReference = 7, .waitValue = 5, .late = true};
        // A job without blocked waits leaves the last wait as it was.
        const JobFigures plain{.renderMs = 4, .recordMs = 2, .processMs = 0.5, .pageMs = 0.2, .segmentsMs = 0.1,
                               .waitAddress = 0x9999};
        window.AddJob(blocked);
        window.AddIdle(3);
        window.AddJob(plain);
        // These counters are process-wide, so each case sets them anew; 4500 us prints as 4.50 ms.
        Zeph::GpuThread::BackPressure.waits = 3;
        Zeph::GpuThread::BackPressure.waitedUs = 4500;
        Zeph::GuestMemory::HostQueryFallbacks = 8;
        EXPECT_TRUE(window.Take(10 * kSecond + kSecond / 2, backend).empty()) << "within the second";
        // Compares the whole list, so a missing or extra line fails too.
        EXPECT_EQ(window.Take(12 * kSecond, backend), c.lines);
        EXPECT_EQ(Zeph::GpuThread::BackPressure.waits.load(), 0u);
        EXPECT_EQ(Zeph::GuestMemory::HostQueryFallbacks.load(), 0u);
        // Measured from 10 s the next take would span 2.5 s and print; it stays empty because the
        // report moved the start to 12 s.
        window.AddJob(plain);
        EXPECT_TRUE(window.Take(12 * kSecond + kSecond / 2, backend).empty()) << "the window starts over";
    }
    // The source is shared state, so it is removed before other tests run.
    SetStatisticsSources({});
}

} // namespace
} // namespace GpuThreadTest
