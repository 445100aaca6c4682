#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../fixture.h"
#include "fake_renderer.h"
#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/frame_records.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/guest_memory/page_state.h"
#include "orbis/common/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace BridgeTest {
namespace {

namespace fs = std::filesystem;
namespace FrameCapture = Zeph::FrameCapture;
using GpuThreadTest::Stream;
using TestSupport::GuestArea;

constexpr u64 kBase = 0x250000000;
constexpr u64 kData = kBase + 0x10000;

class Backend : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::GuestMemory();
        Zeph::GuestMemory::Testing::ClearAll();
        std::memset(area.ptr(), 0, area.size());
    }
    void TearDown() override { Zeph::GuestMemory::Testing::ClearAll(); }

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
            EXPECT_EQ(call.segments[i].dwords, buffers[i].first);
            EXPECT_EQ(call.segments[i].count, buffers[i].second);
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

// Command buffers the renderer must not walk are refused with a line; the captured signal still
// comes, and the GPU thread's own checked walk still writes the game's labels.
TEST_F(Backend, CommandBuffersOutsideGuestMemoryOrOverlappingAreRefused) {
    Stream s;
    s.WriteData(kData, {0x5A}).Eop(kData + 0x10, 2, 0, 9);
    static u32 host_words[8] = {};
    const CommandBuffer good = Place(s, kBase);
    struct Case {
        const char* name;
        std::vector<CommandBuffer> buffers;
        const char* reason;
        bool labelsRun;
    } cases[] = {
        {"a buffer in host memory", {{host_words, 8}}, "outside readable guest memory", false},
        {"a buffer past the end of guest memory", {{reinterpret_cast<const u32*>(kBase + 0x20000 - 8), 16}},
         "outside readable guest memory", false},
        {"a buffer that is not dword-aligned", {{reinterpret_cast<const u32*>(kBase + 0x3002), 4}},
         "outside readable guest memory", false},
        {"two buffers that overlap", {good, {good.first + 2, good.second - 2}}, "overlap", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(area.ptr(0x10000), 0, 0x100);
        renderer.calls.clear();
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        SubmitJob job = Job(c.buffers);
        RunFrame(job, backend);
        EXPECT_TRUE(renderer.calls.empty());
        const std::string text = log.Take();
        EXPECT_NE(text.find(fmt::format("submit {} not handed to the renderer", job.submit)), std::string::npos)
            << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_GE(LastCapturedSubmit.load(), job.submit);
        if (c.labelsRun) {
            EXPECT_EQ(area.word(0x10000), 0x5Au);
            EXPECT_EQ(area.qword(0x10010), 9u);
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
    FrameCapture::Capture none;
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

std::string FirstLine(const fs::path& file) {
    const std::string text = TestSupport::TempDir::Read(file);
    return text.substr(0, text.find('\n'));
}

// The PNG's signature and its IHDR size.
void ExpectPng(const fs::path& file, u32 width, u32 height) {
    const std::string bytes = TestSupport::TempDir::Read(file);
    ASSERT_GE(bytes.size(), 24u) << file;
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](size_t at) {
        return (u32(u8(bytes[at])) << 24) | (u32(u8(bytes[at + 1])) << 16) | (u32(u8(bytes[at + 2])) << 8) |
               u32(u8(bytes[at + 3]));
    };
    EXPECT_EQ(be32(16), width);
    EXPECT_EQ(be32(20), height);
}

// A capture request is taken by the next frame, writes the files its flags ask for and completes
// with its counts; the capture options hold for that one frame.
TEST_F(Backend, CaptureFlagsWriteTheirFiles) {
    renderer.drawLines = {"ps 0x1000 vs 0x2000 prim 4", "cs 0x3000"};
    renderer.spirv = {{"ps-1000", {3, 2, 0x23, 7}}};
    const std::vector<u8> red(2 * 2 * 4, 0xFF);
    std::vector<u8> ramp(4 * 1 * 4);
    for (size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<u8>(i * 10);
    }
    renderer.targets = {{0x1000, 2, 2, 10, false, red}, {0x9000, 4, 1, 13, true, ramp}, {0x5000, 8, 8, 10, false, {}}};
    renderer.textures = {{0x7000, 4, 1, 56, false, ramp}, {0x8000, 16, 16, 33, false, {}}};
    struct File {
        const char* name;
        const char* firstLine; // null: a PNG of `width` x `height`
        u32 width = 0, height = 0;
    };
    struct Case {
        const char* name;
        u32 flags;
        u64 filter;
        std::vector<File> files;
        u32 drawLines, targets, textures;
    } cases[] = {
        {"draw lines", FrameCapture::kDrawLines, 0, {{"draws.txt", "draw 0 ps 0x1000 vs 0x2000 prim 4"}}, 2, 0, 0},
        {"targets", FrameCapture::kTargets, 0, {{"rt-1000-2x2-f10.png", nullptr, 2, 2}, {"z-9000-4x1-f13.png", nullptr, 4, 1}},
         0, 2, 0},
        {"a target filter that matches nothing", FrameCapture::kTargets, 0x4444, {}, 0, 0, 0},
        {"textures", FrameCapture::kTextures, 0,
         {{"textures.txt", "tex 7000 4x1 f56 rgba min 0 10 20 30 max 120 130 140 150"},
          {"tex-7000-4x1-f56.png", nullptr, 4, 1}},
         0, 0, 1},
        {"SPIR-V", FrameCapture::kDrawLines | FrameCapture::kSpirv, 0,
         {{"draws.txt", "draw 0 ps 0x1000 vs 0x2000 prim 4"}, {"spirv/ps-1000.spv", "\x03\x02#\x07"}}, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const fs::path out = dir.path() / "capture";
        FrameCapture::Capture capture;
        backend.capture = &capture;
        FrameCapture::Request request;
        request.flags = c.flags;
        request.targetFilter = c.filter;
        std::snprintf(request.folder, sizeof(request.folder), "%s", out.c_str());
        ASSERT_TRUE(capture.Post(request));
        SubmitJob job = Job({});
        RunFrame(job, backend);
        EXPECT_TRUE(renderer.calls.back().captureDrawLines);
        ASSERT_EQ(capture.Completed(), 1u);
        const FrameCapture::Result result = capture.LastResult();
        EXPECT_EQ(result.status, 0u) << result.message;
        EXPECT_EQ(result.drawLines, c.drawLines);
        EXPECT_EQ(result.targetImages, c.targets);
        EXPECT_EQ(result.textureImages, c.textures);
        size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            files += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, c.files.size());
        for (const File& f : c.files) {
            SCOPED_TRACE(f.name);
            ASSERT_TRUE(fs::exists(out / f.name));
            if (f.firstLine != nullptr) {
                EXPECT_EQ(FirstLine(out / f.name), f.firstLine);
            } else {
                ExpectPng(out / f.name, f.width, f.height);
            }
        }
        // The next frame captures nothing.
        SubmitJob next = Job({});
        RunFrame(next, backend);
        EXPECT_FALSE(renderer.calls.back().captureDrawLines);
        EXPECT_EQ(capture.Completed(), 1u);
    }
    backend.capture = &FrameCapture::ProcessCapture();
}

TEST_F(Backend, ACaptureWithoutItsFolderFailsWithTheSystemsReason) {
    TestSupport::TempDir dir;
    const fs::path file = dir.Write("plain", "x");
    FrameCapture::Capture capture;
    backend.capture = &capture;
    FrameCapture::Request request;
    request.flags = FrameCapture::kDrawLines | FrameCapture::kTargets;
    std::snprintf(request.folder, sizeof(request.folder), "%s", (file / "below").c_str());
    ASSERT_TRUE(capture.Post(request));
    EXPECT_FALSE(capture.Post(request)) << "one pending request at a time";
    SubmitJob job = Job({});
    RunFrame(job, backend);
    ASSERT_EQ(capture.Completed(), 1u);
    const FrameCapture::Result result = capture.LastResult();
    EXPECT_EQ(result.status, FrameCapture::kStatusNoFolder);
    EXPECT_EQ(result.message, "failed to create output dir: " + std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_EQ(result.drawLines + result.targetImages + result.textureImages, 0u);
    EXPECT_EQ(capture.StatusWord(), 0u);
    backend.capture = &FrameCapture::ProcessCapture();
}

// The frames file: its header, then each ring's newest records from the oldest on.
TEST(FrameRecords, TheFramesFileHoldsTheNewestRecordsOldestFirst) {
    struct Case {
        u64 frames;
        u64 firstKept;
    } cases[] = {{3, 1}, {Zeph::Recorder::kRingRecords + 2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        Zeph::Recorder::FrameRings rings;
        for (u64 i = 1; i <= c.frames; ++i) {
            rings.Take().submit = i;
            rings.Advance();
        }
        const u8 entry[48] = {9};
        rings.AddRecorderEntry(77, entry);
        const std::vector<u8> bytes = rings.FileBytes();
        const u64 kept = std::min(c.frames, Zeph::Recorder::kRingRecords);
        ASSERT_EQ(bytes.size(), 8 + 16 + 32 + kept * 192 + 56);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "ZEPHFRM2");
        u32 sizes[4];
        u64 counts[4];
        std::memcpy(sizes, bytes.data() + 8, 16);
        std::memcpy(counts, bytes.data() + 24, 32);
        EXPECT_EQ(std::vector<u32>(sizes, sizes + 4), (std::vector<u32>{192, 32, 24, 56}));
        EXPECT_EQ(std::vector<u64>(counts, counts + 4), (std::vector<u64>{kept, 0, 0, 1}));
        u64 first = 0, last = 0, tail = 0;
        std::memcpy(&first, bytes.data() + 56, 8);
        std::memcpy(&last, bytes.data() + 56 + (kept - 1) * 192, 8);
        std::memcpy(&tail, bytes.data() + 56 + kept * 192, 8);
        EXPECT_EQ(first, c.firstKept);
        EXPECT_EQ(last, c.frames);
        EXPECT_EQ(tail, 77u);
    }
}

TEST(FrameRecords, TheFramesFileIsNamedByTheLocalTimeAndWrittenWhole) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(Zeph::Recorder::FramesFileName(1798675200), "frames-20261231-000000.bin");
    Zeph::Recorder::FrameRings rings;
    rings.Take().submit = 5;
    rings.Advance();
    TestSupport::TempDir dir;
    const fs::path written = Zeph::Recorder::WriteFramesFile(rings, dir.path());
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.parent_path(), dir.path());
    EXPECT_TRUE(written.filename().string().starts_with("frames-"));
    EXPECT_EQ(TestSupport::TempDir::Read(written).substr(0, 8), "ZEPHFRM2");
    EXPECT_EQ(fs::file_size(written), 8u + 16 + 32 + 192);
    EXPECT_TRUE(Zeph::Recorder::WriteFramesFile(rings, dir.path() / "missing" / "folder").empty());
}

} // namespace
} // namespace BridgeTest
