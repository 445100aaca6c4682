#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../fixture.h"
#include "fake_renderer.h"
#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/frame_tags.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/guest_memory/page_state.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "support/log_capture.h"

namespace BridgeTest {
namespace {

namespace FrameCapture = Zeph::FrameCapture;
using GpuThreadTest::Stream;
using TestSupport::GuestArea;

constexpr u64 kBase = 0x250000000;
constexpr u64 kData = kBase + 0x10000;

class Backend : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::GuestMemory();
        Zeph::GuestMemory::Testing::ClearAllForTest();
        std::memset(area.ptr(), 0, area.size());
    }
    void TearDown() override { Zeph::GuestMemory::Testing::ClearAllForTest(); }

    SubmitJob Job(std::vector<CommandBuffer> buffers, FrameMemory memory = {}) {
        SubmitJob job;
        job.buffers = std::move(buffers);
        job.frameMemory = std::move(memory);
        job.submit = SubmitCounter.fetch_add(1) + 1;
        return job;
    }
    static CommandBuffer Place(const Stream& s, u64 at) { return {s.Place(at), s.size()}; }

    GuestArea area{kBase, 0x20000};
    FakeRenderer renderer;
    FakeRenderer* source = &renderer;
    RendererBackend backend{[this] { return source; }, 0};
};

// Every submission reaches the renderer, an empty one too, with its captured signal, its query
// window and the frame-rate scale of the game's frame time.
TEST_F(Backend, TheRendererGetsEachSubmissionWithItsFrameInputs) {
    struct Case {
        const char* name;
        u32 buffers;
        u64 queryArea;
        f32 frameTime;
        u64 queryEnd;
        f32 scale;
    } cases[] = {
        {"no buffers, no frame time", 0, 0, 0.0f, 0, 1.0f},
        {"a 30 Hz game", 2, kData, 1.0f / 30, kData + 8192, 1.0f},
        {"a 120 Hz game", 1, 0, 1.0f / 119.88f, 0, 2.0f},
        {"a frame time that is not a number", 1, 0, std::numeric_limits<f32>::quiet_NaN(), 0, 1.0f},
        {"an infinite frame time", 1, 0, std::numeric_limits<f32>::infinity(), 0, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer.calls.clear();
        std::vector<CommandBuffer> buffers;
        Stream s;
        s.Nop(2);
        for (u32 i = 0; i < c.buffers; ++i) {
            buffers.push_back(Place(s, kBase + 0x100 * i));
        }
        FrameMemory memory;
        memory.queryArea = c.queryArea;
        memory.gameFrameTime = c.frameTime;
        memory.captureRanges = {{kData, kData + 0x1000}};
        SubmitJob job = Job(buffers, memory);
        RunFrame(job, backend);
        ASSERT_EQ(renderer.calls.size(), 1u);
        const FakeRenderer::SubmitCall& call = renderer.calls[0];
        ASSERT_EQ(call.segments.size(), c.buffers);
        for (u32 i = 0; i < c.buffers; ++i) {
            ASSERT_EQ(call.segments[i].count, buffers[i].second);
            EXPECT_TRUE(std::equal(buffers[i].first, buffers[i].first + buffers[i].second, call.segments[i].dwords));
        }
        EXPECT_TRUE(call.hadCaptured);
        EXPECT_FALSE(call.replay);
        EXPECT_EQ(call.captureRanges, memory.captureRanges);
        EXPECT_EQ(call.queryBegin, c.queryArea);
        EXPECT_EQ(call.queryEnd, c.queryEnd);
        EXPECT_NEAR(call.scale, c.scale, 0.01f);
        EXPECT_GE(LastCapturedSubmit.load(), job.submit);
    }
}

// A flip submitted while the frame renders shows that frame; one submitted later, from another
// thread or after the job, shows the last rendered frame.
TEST_F(Backend, FlipsCarryThePresentIdOfTheFrameRenderedLast) {
    u64 during = 0;
    bool paced = false;
    renderer.onSubmit = [&] { CurrentFrameTags(&during, &paced); };
    SubmitJob job = Job({});
    job.presentId = 41;
    RunFrame(job, backend);
    EXPECT_EQ(during, 41u);
    EXPECT_EQ(CurrentPresentId, 0u) << "the thread records no frame now";
    u64 after = 0;
    std::thread([&] { CurrentFrameTags(&after, &paced); }).join();
    EXPECT_EQ(after, 41u);
    SubmitJob next = Job({});
    next.presentId = 42;
    RunFrame(next, backend);
    CurrentFrameTags(&after, &paced);
    EXPECT_EQ(after, 42u);
}

// A replay renders the held submission again without raising its captured signal or running its
// packets.
TEST_F(Backend, AReplayLeavesTheLastCapturedSubmissionAndThePacketsAlone) {
    GpuJobQueue queue;
    queue.SetBackend(backend);
    queue.Start("bridge test");
    Stream first;
    first.WriteData(kData, {1});
    SubmitJob frame = Job({Place(first, kBase)});
    std::atomic<u32> done{0};
    queue.Push([&] {
        RunFrame(frame);
        done.store(1);
        Host::WakeByAddressAll(&done);
    });
    ASSERT_TRUE(GpuThreadTest::WaitFor(done, [](u32 v) { return v == 1; }));
    ASSERT_EQ(area.word(0x10000), 1u);
    const u64 captured = LastCapturedSubmit.load();

    Stream again;
    again.WriteData(kData, {2}).Eop(kData + 0x10, 2, 0, 7);
    SubmitJob held = Job({Place(again, kBase + 0x1000)});
    RequestReplay(queue, backend, held);
    queue.Stop();

    ASSERT_EQ(renderer.calls.size(), 2u);
    EXPECT_TRUE(renderer.calls[1].replay);
    EXPECT_FALSE(renderer.calls[1].hadCaptured);
    EXPECT_EQ(LastCapturedSubmit.load(), captured);
    EXPECT_EQ(area.word(0x10000), 1u);
    EXPECT_EQ(area.qword(0x10010), 0u);
    EXPECT_FALSE(renderer.debug.replay) << "the flag is for the one frame";
}

// The game thread that asked for a replay waits for it: a replay whose render fails must still
// let it go on, or the held game would stay frozen for good.
TEST_F(Backend, AReplayWhoseRenderFailsStillReturnsToTheGameThread) {
    GpuJobQueue queue;
    queue.SetBackend(backend);
    queue.Start("bridge test");
    renderer.throws = true;
    Stream s;
    s.Nop(2);
    SubmitJob held = Job({Place(s, kBase)});
    std::atomic<u32> returned{0};
    std::thread game([&] {
        RequestReplay(queue, backend, held);
        returned.store(1);
        Host::WakeByAddressAll(&returned);
    });
    const bool back = GpuThreadTest::WaitFor(returned, [](u32 v) { return v == 1; });
    if (!back) {
        game.detach(); // stuck on its own stack for good; nothing else of the test is touched
    } else {
        game.join();
    }
    queue.Stop();
    ASSERT_TRUE(back);
    EXPECT_EQ(renderer.calls.size(), 1u);
    EXPECT_FALSE(renderer.debug.replay) << "the flag is for the one frame";
}

// Command buffers the renderer cannot read are refused with a line; the captured signal still
// comes.
TEST_F(Backend, CommandBuffersOutsideGuestMemoryAreRefused) {
    static u32 host_words[8] = {};
    struct Case {
        const char* name;
        std::vector<CommandBuffer> buffers;
    } cases[] = {
        {"a buffer in host memory", {{host_words, 8}}},
        {"a buffer past the end of guest memory", {{reinterpret_cast<const u32*>(kBase + 0x20000 - 8), 16}}},
        {"a buffer that is not dword-aligned", {{reinterpret_cast<const u32*>(kBase + 0x3002), 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer.calls.clear();
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        SubmitJob job = Job(c.buffers);
        RunFrame(job, backend);
        EXPECT_TRUE(renderer.calls.empty());
        const std::string text = log.Take();
        EXPECT_NE(text.find(fmt::format("submit {} not handed to the renderer", job.submit)), std::string::npos)
            << text;
        EXPECT_NE(text.find("outside readable guest memory"), std::string::npos) << text;
        EXPECT_GE(LastCapturedSubmit.load(), job.submit);
    }
}

// Buffers that overlap (one listed twice, one the tail of another, one inside another) reach the
// renderer each in turn, in the game's order, read from one copy of the memory they cover; the
// packets set aside from any of them run from the game's buffers.
TEST_F(Backend, BuffersThatOverlapReachTheRendererFromOneCopy) {
    Stream s;
    s.Nop(3).WriteData(kData, {0x5A}).Eop(kData + 0x10, 2, 0, 9);
    const CommandBuffer whole = Place(s, kBase);
    const CommandBuffer tail{whole.first + 4, whole.second - 4};
    const CommandBuffer label{whole.first + 9, 6};
    struct Case {
        const char* name;
        std::vector<CommandBuffer> buffers;
    } cases[] = {
        {"one buffer listed twice", {whole, whole}},
        {"a buffer and then its tail", {whole, tail}},
        {"a tail and then the whole buffer", {tail, whole}},
        {"one inside another, between two that do not overlap", {label, {whole.first + 0x400, 4}, whole}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(area.ptr(0x10000), 0, 0x100);
        renderer.calls.clear();
        // The last buffer's WRITE_DATA and end-of-pipe packets, at their places in its segment.
        renderer.setAside = [](std::span<const Gpu::Segment> segments) {
            const Gpu::Segment& last = segments.back();
            return std::vector<const u32*>{last.dwords + last.count - 11, last.dwords + last.count - 6};
        };
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        SubmitJob job = Job(c.buffers);
        RunFrame(job, backend);
        renderer.setAside = nullptr;
        ASSERT_EQ(renderer.calls.size(), 1u) << log.Take();
        const std::vector<Gpu::Segment>& segments = renderer.calls[0].segments;
        ASSERT_EQ(segments.size(), c.buffers.size());
        for (size_t i = 0; i < segments.size(); ++i) {
            ASSERT_EQ(segments[i].count, c.buffers[i].second);
            EXPECT_TRUE(std::equal(c.buffers[i].first, c.buffers[i].first + c.buffers[i].second, segments[i].dwords))
                << i;
            for (size_t j = 0; j < i; ++j) {
                // Where two buffers share guest dwords they share the copy's.
                const ptrdiff_t guest = c.buffers[i].first - c.buffers[j].first;
                const bool shared = guest > -static_cast<ptrdiff_t>(c.buffers[i].second) &&
                                    guest < static_cast<ptrdiff_t>(c.buffers[j].second);
                if (shared) {
                    EXPECT_EQ(segments[i].dwords - segments[j].dwords, guest) << i << " and " << j;
                }
            }
        }
        EXPECT_EQ(area.word(0x10000), 0x5Au);
        EXPECT_EQ(area.qword(0x10010), 9u);
    }
}

// The renderer walks a copy of the command buffers, so a game that unmaps one while the renderer
// walks it costs nothing but the packets the GPU thread can no longer read from the game's buffer;
// the packets it set aside run from the game's buffers, where a packet may have changed a later one.
TEST_F(Backend, TheRendererWalksACopyAndTheSetAsidePacketsRunFromTheGame) {
    constexpr u64 kCommands = kBase + 0x40000;
    struct Case {
        const char* name;
        bool unmapDuringTheWalk;
    } cases[] = {{"kept", false}, {"unmapped during the walk", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(area.ptr(0x10000), 0, 0x100);
        renderer.calls.clear();
        std::optional<GuestArea> commands;
        commands.emplace(kCommands, 0x4000);
        Stream s;
        s.WriteData(kData, {0x77}).Eop(kData + 0x10, 2, 2, 5);
        const CommandBuffer buffer = Place(s, kCommands);
        std::vector<u32> walked;
        renderer.onSubmit = [&] {
            if (c.unmapDuringTheWalk) {
                commands.reset();
            }
            const Gpu::Segment& seg = renderer.calls.back().segments.at(0);
            walked.assign(seg.dwords, seg.dwords + seg.count);
        };
        renderer.setAside = [](std::span<const Gpu::Segment> segments) {
            return std::vector<const u32*>{segments[0].dwords, segments[0].dwords + 5};
        };
        const u64 skipped = SkippedSubmissionCount();
        SubmitJob job = Job({buffer});
        RunFrame(job, backend);
        renderer.onSubmit = nullptr;
        renderer.setAside = nullptr;
        EXPECT_EQ(walked, s.d);
        EXPECT_NE(renderer.calls.at(0).segments.at(0).dwords, buffer.first) << "the renderer walks a copy";
        EXPECT_GE(LastCapturedSubmit.load(), job.submit);
        if (c.unmapDuringTheWalk) {
            EXPECT_EQ(SkippedSubmissionCount(), skipped + 1);
            EXPECT_NE(LastSkippedSubmissionForTest().reason.find("outside readable guest memory"), std::string::npos)
                << LastSkippedSubmissionForTest().reason;
            EXPECT_EQ(area.word(0x10000), 0u);
        } else {
            EXPECT_EQ(SkippedSubmissionCount(), skipped);
            EXPECT_EQ(area.word(0x10000), 0x77u);
            EXPECT_EQ(area.qword(0x10010), 5u);
        }
    }
}

// Without a renderer the frame is captured at once and every label is written before the job ends.
TEST_F(Backend, WithoutARendererLabelsAreWrittenAtOnce) {
    source = nullptr;
    Stream s;
    s.Eop(kData, 2, 0, 0x1234).ReleaseMem(kData + 8, 2, 0, 0x5678);
    SubmitJob job = Job({Place(s, kBase)});
    RunFrame(job, backend);
    EXPECT_EQ(area.qword(0x10000), 0x1234u);
    EXPECT_EQ(area.qword(0x10008), 0x5678u);
    EXPECT_GE(LastCapturedSubmit.load(), job.submit);
    EXPECT_TRUE(backend.PollFrame());
}

// The renderer's distinct issues are logged once each; its messages once and then dropped.
TEST_F(Backend, TheIssueLogWritesEachIssueOnceAtDebugLevels) {
    RendererBackend debugging{[this] { return &renderer; }, 1};
    FrameCapture::Capture none{1};
    debugging.capture = &none;
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    renderer.debug.issues = {"PM4 opcode 0x99 not handled"};
    renderer.debug.messages = {"frame note"};
    SubmitJob one = Job({});
    RunFrame(one, debugging);
    renderer.debug.issues.push_back("draw without pixel shader");
    SubmitJob two = Job({});
    RunFrame(two, debugging);
    const std::vector<std::string> lines = log.TakeLines();
    const std::vector<std::string> expected = {"Renderer: PM4 opcode 0x99 not handled", "Renderer: frame note",
                                               "Renderer: draw without pixel shader"};
    std::vector<std::string> renderer_lines;
    for (const std::string& l : lines) {
        if (l.rfind("Renderer: ", 0) == 0) {
            renderer_lines.push_back(l);
        }
    }
    EXPECT_EQ(renderer_lines, expected);
}

// At a debug level the load trace ends each render with the frame memory's regions and its offer,
// the uploaded ranges followed by the captured ones; a replay leaves the record's lists alone.
TEST_F(Backend, TheLoadTraceEndsEachRenderButAReplay) {
    RendererBackend debugging{[this] { return &renderer; }, 1};
    FrameCapture::Capture none{1};
    debugging.capture = &none;
    Zeph::LoadTrace::Trace trace;
    debugging.loadTrace = &trace;
    FrameMemory memory;
    memory.arenas = {{kData, kData + 0x2000}};
    memory.uploadRanges = {{kData, kData + 0x100}};
    memory.captureRanges = {{kData + 0x1000, kData + 0x1100}};
    const std::vector<Zeph::LoadTrace::DrawRead> reads = {{kData + 0x80, kData + 0x1200, 0x77}};
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    renderer.debug.frameNumber = 5;
    renderer.debug.drawReads = reads;
    SubmitJob frame = Job({}, memory);
    RunFrame(frame, debugging);
    EXPECT_TRUE(renderer.debug.drawReads.empty());
    const std::vector<std::string> stale = {fmt::format(
        "Stale read: frame 5 vs 77: 1 reads, 4096 bytes in a region outside the frame's offer, first [{:x}, {:x}) page "
        "R; region 0 [{:x}, {:x}) offered [{:x}, {:x}) [{:x}, {:x})",
        kData + 0x80, kData + 0x1200, kData, kData + 0x2000, kData, kData + 0x100, kData + 0x1000, kData + 0x1100)};
    std::vector<std::string> lines;
    for (const std::string& l : log.TakeLines()) {
        if (l.starts_with("Stale read")) {
            lines.push_back(l);
        }
    }
    EXPECT_EQ(lines, stale);

    renderer.debug.drawReads = reads;
    debugging.Replay(Job({}, memory));
    EXPECT_EQ(renderer.debug.drawReads, reads);
    EXPECT_FALSE(log.Contains("Stale read"));
}

// The renderer the running program makes keeps the pipeline log in debug mode (ZEPH_TEMP_PIPELOG
// unset counts as on) and not in a normal run; CTest runs this once at each.
TEST(HostSetupInputs, ThePipelineLogIsOnInDebugModeOnly) {
    EXPECT_EQ(Zeph::GpuThread::HostSetupInputs().pipelineLogOn, Common::DebugLevel() > 0);
}

} // namespace
} // namespace BridgeTest
