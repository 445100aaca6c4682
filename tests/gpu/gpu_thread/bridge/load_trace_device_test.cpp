// The load trace fed by frames rendered on the device with the glitch switch on (its own test run
// with ZEPH_DEBUG=1 and ZEPH_BOOM=1; skipped elsewhere): a block changed while the renderer copies
// it is a torn snapshot, and a vertex stage that puts a vertex far off the screen is an exploded
// draw, reported once while it keeps exploding, with the loads that fed the vertex.
#include <array>
#include <cstring>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_test.h"
#include "gpu/gpu_thread/bridge/load_trace.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "support/log_capture.h"

namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;

constexpr u64 kBase = 0x268000000;
constexpr u64 kVs = kBase + 0x4000;
constexpr u64 kPs = kBase + 0x4100;
constexpr u64 kConstants = kBase + 0x4200;
constexpr u64 kPositions = kBase + 0x4400;
constexpr u64 kUpload = kBase + 0x6000;
constexpr u64 kTarget = kBase + 0x8000;
constexpr u64 kLabel = kBase + 0x10000;
constexpr u64 kStreams = kBase + 0x11000;

class LoadTraceOnTheDevice : public DeviceTest {
protected:
    LoadTraceOnTheDevice() : DeviceTest(kBase, 0x30000) {}
};

// A GPU thread at debug level 1 whose renders end with `trace`.
struct TraceQueue {
    TraceQueue(RendererLink& link, Zeph::LoadTrace::Trace& trace) : backend([&link] { return link.Get(); }, 1) {
        backend.dumper = nullptr;
        backend.loadTrace = &trace;
        queue.SetBackend(backend);
        queue.Start("load trace GPU");
    }
    ~TraceQueue() { queue.Stop(); }
    TraceQueue(const TraceQueue&) = delete;
    TraceQueue& operator=(const TraceQueue&) = delete;

    RendererBackend backend;
    GpuJobQueue queue;
};

// The renderer of `link` made on the queue's thread; null (the test skipped) without the switch.
Gpu::Renderer* BoomRenderer(RendererLink& link, TraceQueue& gpu) {
    if (!OnGpuThread(gpu.queue, [&] { link.Get(); }) || link.Renderer() == nullptr) {
        return nullptr;
    }
    return link.Renderer()->State().switches.boom ? link.Renderer() : nullptr;
}

size_t Matches(const std::string& log, const std::regex& line) {
    return static_cast<size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

TEST_F(LoadTraceOnTheDevice, ABlockChangedDuringItsCopyIsATornSnapshot) {
    RendererLink link(LinkConfig());
    Zeph::LoadTrace::Trace trace;
    TraceQueue gpu(link, trace);
    Gpu::Renderer* r = BoomRenderer(link, gpu);
    if (r == nullptr) {
        GTEST_SKIP() << "needs the glitch switch (ZEPH_BOOM) on the device";
    }
    for (u32 i = 0; i < 0x1000; ++i) {
        area->ptr(kUpload - kBase)[i] = static_cast<u8>(i * 13 + 1);
    }
    // The game writes bytes 0x10 to 0x1F of the upload's second block while the renderer copies it.
    bool changed = false;
    r->State().upload.afterCopyForTest = [&](u64 guest, u64 size) {
        if (!changed && guest <= kUpload + 0x200 && kUpload + 0x220 <= guest + size) {
            for (u32 i = 0x10; i < 0x20; ++i) {
                area->ptr(kUpload - kBase + 0x200)[i] ^= 0xFF;
            }
            changed = true;
        }
    };
    TestSupport::LogCapture log;
    Stream s;
    s.Eop(kLabel, 2, 0, 0x77);
    auto job = JobOf({{s.Place(kStreams), s.size()}});
    job->frameMemory.uploadRanges = {{kUpload, kUpload + 0x1000}};
    ASSERT_TRUE(RunJob(gpu.queue, job));
    ASSERT_TRUE(LabelHolds(kLabel, 0x77));
    gpu.queue.Stop();
    r->State().upload.afterCopyForTest = nullptr;
    EXPECT_TRUE(changed);
    const std::string lines = log.Take();
    const std::regex torn(fmt::format(R"(Torn snapshot: frame \d+ page [UCDYFR] {:x}\+200: 16 bytes changed during the copy, )"
                                      R"(\+10 to \+1f; 0 reads of the frame cover them)",
                                      kUpload + 0x200));
    EXPECT_EQ(Matches(lines, torn), 1u) << lines;
    EXPECT_EQ(lines.find("Torn snapshot: frame"), lines.rfind("Torn snapshot: frame")) << lines;
}

TEST_F(LoadTraceOnTheDevice, AnExplodingVertexIsReportedOnceWithItsLoads) {
    std::memcpy(area->ptr(kVs - kBase), kFetchedVs, sizeof(kFetchedVs));
    std::memcpy(area->ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
    const float colour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    std::memcpy(area->ptr(kConstants - kBase), colour, sizeof(colour));
    // Vertex 1 lands at x = 1e12, far beyond the clip factor times w.
    const float positions[3][4] = {{-1, -1, 0, 1}, {1e12f, -1, 0, 1}, {0, 1, 0, 1}};
    std::memcpy(area->ptr(kPositions - kBase), positions, sizeof(positions));
    const std::array<u32, 4> vsharp{static_cast<u32>(kPositions), static_cast<u32>(kPositions >> 32) | 16u << 16, 3,
                                    0x77FAC};

    RendererLink link(LinkConfig());
    Zeph::LoadTrace::Trace trace;
    TraceQueue gpu(link, trace);
    if (BoomRenderer(link, gpu) == nullptr) {
        GTEST_SKIP() << "needs the glitch switch (ZEPH_BOOM) on the device";
    }
    TestSupport::LogCapture log;
    const std::regex exploded(fmt::format(R"(Exploded vertices: frame \d+ vs {:x} ps {:x}, 3 vertices drawn: \d+ )"
                                          R"(exploded, first #1 \(1e\+12 -1 0 1\), 4 loads)",
                                          kVs, kPs));
    std::string lines;
    auto frame = [&](u32 n) {
        Stream s;
        DrawLinear(s, {.vs = kVs, .vsUser = vsharp, .ps = kPs, .psUser = FloatsAt(kConstants, 4), .target = kTarget});
        s.Eop(kLabel + 8 * n, 2, 0, n + 1);
        EXPECT_TRUE(RunJob(gpu.queue, JobOf({{s.Place(kStreams + 0x1000 * (n % 16)), s.size()}})));
        EXPECT_TRUE(LabelHolds(kLabel + 8 * n, n + 1));
        lines += log.Take();
    };
    // The stage may still compile for the first frames; a frame's findings come when it retires.
    u32 n = 0;
    for (; n < 40 && Matches(lines, exploded) == 0; ++n) {
        frame(n);
    }
    ASSERT_EQ(Matches(lines, exploded), 1u) << lines;
    // Three more frames that explode as well: not reported again.
    for (u32 k = 0; k < 3; ++k, ++n) {
        frame(n);
    }
    gpu.queue.Stop();
    EXPECT_EQ(Matches(lines, exploded), 1u) << lines;
    // The vertex's four loads follow the line, the first its x of 1e12 from the vertex buffer.
    const std::regex firstLoad(fmt::format(R"(  load   0 pc [0-9a-f]{{5}} @{:x} = 5368d4a5 \(1e\+12\) BAD guest now 5368d4a5 )"
                                           R"(page [UCDYFR] region -1 offered false)",
                                           kPositions + 16));
    EXPECT_EQ(Matches(lines, firstLoad), 1u) << lines;
    EXPECT_EQ(Matches(lines, std::regex("  load   [0-3] pc ")), 4u) << lines;
}

} // namespace
