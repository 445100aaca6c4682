// The frame capture's outputs and the frame records, over a fake renderer; no guest memory is
// touched, so these also run under the sanitizers.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "../fake_renderer.h"
#include "gpu/gpu_thread/bridge/gpu_reads.h"
#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/draw_checks.h"
#include "diagnostics/frame_recorder.h"
#include "gpu/gpu_thread/run_frame.h"
#include "support/temp_dir.h"

namespace BridgeTest {
namespace {

namespace fs = std::filesystem;
namespace FrameCapture = Zeph::FrameCapture;

// A request for `flags` written into `folder`, without a draw limit.
FrameCapture::Request RequestInto(const fs::path& folder, u32 flags) {
    FrameCapture::Request request{};
    request.flags = flags;
    request.drawLimit = ~0ull;
    std::snprintf(request.folder, sizeof(request.folder), "%s", folder.c_str());
    return request;
}

// The tool's side: writes the request block and asks for a capture; false when refused.
bool Post(FrameCapture::Capture& capture, const FrameCapture::Request& request) {
    capture.RequestBlock() = request;
    capture.RequestBlock().flags |= FrameCapture::kStartCapture;
    return capture.OnRequest() != 0;
}

u64 Completed(FrameCapture::Capture& capture) { return capture.Desc().completed.load(); }

FrameCapture::Result LastResult(FrameCapture::Capture& capture) {
    const FrameCapture::Descriptor& d = capture.Desc();
    return {d.status.load(), d.drawLines.load(), d.targetImages.load(), d.textureImages.load(), capture.Message()};
}

class Captures : public ::testing::Test {
protected:
    // An empty submission as the GPU thread hands it over.
    void Frame() {
        const FrameMemory memory;
        const Gpu::FrameSubmission frame{{}, &memory, ++submit, 0, false, {nullptr, &ReadGuestIfReadable}, [] {}};
        backend.SubmitFrame(frame);
    }

    FakeRenderer renderer;
    RendererBackend backend{[this] { return &renderer; }, 0};
    u64 submit = 0;
};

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
TEST_F(Captures, FlagsWriteTheirFiles) {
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
        FrameCapture::Capture capture{1};
        backend.capture = &capture;
        FrameCapture::Request request = RequestInto(out, c.flags);
        request.targetFilter = c.filter;
        ASSERT_TRUE(Post(capture, request));
        Frame();
        EXPECT_TRUE(renderer.calls.back().captureDrawLines);
        ASSERT_EQ(Completed(capture), 1u);
        const FrameCapture::Result result = LastResult(capture);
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
        Frame();
        EXPECT_FALSE(renderer.calls.back().captureDrawLines);
        EXPECT_EQ(Completed(capture), 1u);
    }
}

TEST_F(Captures, AFolderThatCannotBeMadeFailsWithTheSystemsReason) {
    TestSupport::TempDir dir;
    const fs::path file = dir.Write("plain", "x");
    FrameCapture::Capture capture{1};
    backend.capture = &capture;
    const FrameCapture::Request request =
        RequestInto(file / "below", FrameCapture::kDrawLines | FrameCapture::kTargets);
    ASSERT_TRUE(Post(capture, request));
    EXPECT_FALSE(Post(capture, request)) << "one pending request at a time";
    Frame();
    ASSERT_EQ(Completed(capture), 1u);
    const FrameCapture::Result result = LastResult(capture);
    EXPECT_EQ(result.status, FrameCapture::kStatusNoFolder);
    EXPECT_EQ(result.message, "failed to create output dir: " + std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_EQ(result.drawLines + result.targetImages + result.textureImages, 0u);
    EXPECT_EQ(capture.Desc().state.load(), 0u);
}

// A frame whose walk fails still completes the capture it took, so its requester is not left
// waiting.
TEST_F(Captures, AFrameThatFailsStillCompletesItsCapture) {
    TestSupport::TempDir dir;
    FrameCapture::Capture capture{1};
    backend.capture = &capture;
    const FrameCapture::Request request = RequestInto(dir.path(), FrameCapture::kDrawLines);
    ASSERT_TRUE(Post(capture, request));
    renderer.throws = true;
    EXPECT_THROW(Frame(), std::runtime_error);
    EXPECT_EQ(Completed(capture), 1u);
    EXPECT_EQ(capture.Desc().state.load(), 0u);
    EXPECT_FALSE(renderer.debug.replay);
    EXPECT_FALSE(renderer.debug.captureDrawLines);
}

// A texture that could not be read back is listed as such and makes no image.
TEST_F(Captures, TexturesThatCannotBeReadAreListedWithoutAnImage) {
    renderer.textures = {{0x8000, 16, 16, 33, false, {}}};
    TestSupport::TempDir dir;
    FrameCapture::Capture capture{1};
    backend.capture = &capture;
    const FrameCapture::Request request = RequestInto(dir.path(), FrameCapture::kTextures);
    ASSERT_TRUE(Post(capture, request));
    Frame();
    EXPECT_EQ(LastResult(capture).textureImages, 0u);
    EXPECT_EQ(TestSupport::TempDir::Read(dir.path() / "textures.txt"),
              "tex 8000 16x16 f33 not read (volume, integer format or no blit)\n");
    EXPECT_FALSE(fs::exists(dir.path() / "tex-8000-16x16-f33.png"));
}

// A request made while a capture is in progress is refused; the screen part of a capture waits
// for its GPU part and completes the capture.
TEST_F(Captures, RequestsDuringACaptureAreRefusedAndTheScreenPartComesLast) {
    TestSupport::TempDir dir;
    FrameCapture::Capture capture{1};
    backend.capture = &capture;
    const FrameCapture::Request request = RequestInto(dir.path(), FrameCapture::kDrawLines | FrameCapture::kScreenImage);
    ASSERT_TRUE(Post(capture, request));
    EXPECT_EQ(capture.flags.load(), Zeph::LiveFrame::kGpuPending) << "the screen part waits for the GPU part";
    bool refused = false;
    renderer.onSubmit = [&] {
        if (!refused) {
            EXPECT_EQ(capture.Desc().state.load(), 2u + 4u) << "GPU part running, screen part pending";
            refused = !Post(capture, request);
        }
    };
    Frame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(LastResult(capture).status, FrameCapture::kStatusBusy);
    EXPECT_STREQ(capture.Message(), "capture already in progress");
    EXPECT_EQ(Completed(capture), 0u) << "the screen part completes it";
    EXPECT_EQ(capture.flags.load(), Zeph::LiveFrame::kScreenPending);
    EXPECT_EQ(capture.Desc().state.load(), 4u);
    const u8 pixel[4] = {1, 2, 3, 4};
    capture.CaptureScreen(1, 1, 37, 4, pixel, nullptr);
    EXPECT_EQ(Completed(capture), 1u);
    EXPECT_EQ(capture.Desc().state.load(), 0u);
    ExpectPng(dir.path() / "screen.png", 1, 1);
}

// The rings as the frames file reads them: the counts so far, and record n at index n % capacity,
// so the newest capacity records survive.
TEST(FrameRecords, TheRingsKeepTheNewestRecordsInPlace) {
    constexpr u64 kCap = Zeph::Recorder::kRingRecords;
    struct Case {
        u64 frames;
    } cases[] = {{3}, {kCap + 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        Zeph::Recorder::FrameRings rings;
        for (u64 i = 1; i <= c.frames; ++i) {
            Zeph::Recorder::Frame& f = rings.Take();
            EXPECT_EQ(f.submit, 0u) << "taken zeroed";
            f.submit = i;
            rings.Advance();
        }
        const u8 entry[48] = {9};
        rings.AddRecorderEntry(77, entry);
        EXPECT_EQ(rings.FrameCount(), c.frames);
        EXPECT_EQ(rings.EntryCount(), 1u);
        ASSERT_EQ(rings.FrameBytes().size(), kCap * 192);
        ASSERT_EQ(rings.EntryBytes().size(), kCap * 56);
        auto submitAt = [&](u64 n) {
            u64 v = 0;
            std::memcpy(&v, rings.FrameBytes().data() + (n % kCap) * 192, 8);
            return v;
        };
        EXPECT_EQ(submitAt(c.frames - 1), c.frames) << "record n holds submission n + 1";
        const u64 oldest = c.frames > kCap ? c.frames - kCap : 0;
        EXPECT_EQ(submitAt(oldest), oldest + 1);
        u64 tail = 0;
        std::memcpy(&tail, rings.EntryBytes().data(), 8);
        EXPECT_EQ(tail, 77u);
        EXPECT_EQ(rings.EntryBytes()[8], 9);
    }
}

// The renderer's reads reach the current submission's list only while the checker is armed with
// its arena guards, and only a slot that submission opened; a replay records nothing.
TEST(GpuReads, ReadsAreRecordedForTheOpenSubmissionOnly) {
    namespace LB = Zeph::LiveBoom;
    using Range = LB::ReadRange;
    struct Case {
        const char* name;
        u32 mode;
        u64 opened;  // the submission Render opened (0: a replay)
        u64 current; // the current submission when the read comes
        std::vector<Range> reads;
        u64 slotOf;
        std::vector<Range> list;
    } cases[] = {
        {"armed with guards", LB::kOn | LB::kGuards, 9, 9, {{0x100, 0x200}, {0x150, 0x180}}, 9,
         {{0x100, 0x200}, {0x150, 0x180}}},
        {"armed without guards", LB::kOn, 9, 9, {{0x100, 0x200}}, 9, {}},
        {"a slot owned by another submission", LB::kOn | LB::kGuards, 9, 17, {{0x100, 0x200}}, 17, {}},
        {"an empty range", LB::kOn | LB::kGuards, 9, 9, {{0x200, 0x200}}, 9, {}},
        {"a replay", LB::kOn | LB::kGuards, 0, 0, {{0x100, 0x200}}, 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LB::ReadLists& lists = LB::TheReadLists();
        for (LB::ReadSlot& slot : lists.slots) {
            slot = {};
        }
        lists.current.store(0);
        LB::ModeWord.store(c.mode);
        OpenReadList(c.opened);
        if (c.current != c.opened) {
            lists.current.store(c.current);
        }
        for (const Range& r : c.reads) {
            RecordGpuRead(r.begin, r.end);
        }
        EXPECT_EQ(lists.slots[c.slotOf & 7].list, c.list);
        LB::ModeWord.store(0);
    }
}

// A changed range is named by the shortest read overlapping it; a slot another submission owns
// tells nothing.
TEST(GpuReads, TheShortestOverlappingReadNamesAChangedRange) {
    namespace LB = Zeph::LiveBoom;
    LB::ReadLists& lists = LB::TheReadLists();
    LB::ModeWord.store(LB::kOn | LB::kGuards);
    OpenReadList(12);
    for (const auto& [b, e] : {std::pair<u64, u64>{0x1000, 0x9000}, {0x3000, 0x3100}, {0x3000, 0x3100}, {0x2000, 0x3080}, {0x8000, 0x8800}}) {
        RecordGpuRead(b, e);
    }
    struct Case {
        const char* name;
        u64 submission;
        std::vector<LB::Run> runs; // offsets from 0x3000
        u8 known, read;
        u64 lo, hi;
    } cases[] = {
        {"inside two reads and the whole", 12, {{0x10, 0x20}}, 1, 1, 0x3000, 0x3100},
        {"past every short read", 12, {{0x2000, 0x2010}}, 1, 1, 0x1000, 0x9000},
        {"nothing read there", 12, {{0x7000, 0x7010}}, 1, 0, 0, 0},
        {"another submission's slot", 20, {{0x10, 0x20}}, 0, 0, 0, 0},
        {"a replay", 0, {{0x10, 0x20}}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        LB::GpuReadInfo info;
        LB::FindGpuReads(info, c.submission, 0x3000, c.runs);
        EXPECT_EQ(info.gpuReadsKnown, c.known) << c.name;
        EXPECT_EQ(info.readByGpu, c.read) << c.name;
        EXPECT_EQ(info.gpuLo, c.lo) << c.name;
        EXPECT_EQ(info.gpuHi, c.hi) << c.name;
        EXPECT_EQ(info.drawReadsKnown, 0) << c.name;
    }
    lists.current.store(0);
    LB::ModeWord.store(0);
}

// The draws whose buffers overlap a changed range are counted, the first named; without the
// submission's draw-read list nothing is known of them.
TEST(GpuReads, TheDrawsThatReadAChangedRangeAreCounted) {
    namespace LB = Zeph::LiveBoom;
    LB::DrawReadLists& draws = LB::TheDrawReads();
    draws.Lock();
    draws.slots[13 & 7] = {13, {{0x3100, 0x3200, 0xAA00, 4}, {0x2000, 0x3010, 0xBB00, 6}, {0x3180, 0x3190, 0xCC00, 9}}};
    draws.Unlock();
    struct Case {
        const char* name;
        u64 submission;
        std::vector<LB::Run> runs; // offsets from 0x3000
        u8 known;
        u32 count, first;
        u64 vs;
    } cases[] = {
        {"three draws, the first in the list named", 13, {{0x0, 0x20}, {0x180, 0x181}}, 1, 3, 4, 0xAA00},
        {"one draw", 13, {{0x100, 0x101}}, 1, 1, 4, 0xAA00},
        {"no draw read there", 13, {{0x400, 0x410}}, 1, 0, 0xFFFFFFFF, 0},
        {"another submission's list", 21, {{0x100, 0x101}}, 0, 0, 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        LB::GpuReadInfo info;
        LB::FindGpuReads(info, c.submission, 0x3000, c.runs);
        EXPECT_EQ(info.drawReadsKnown, c.known) << c.name;
        EXPECT_EQ(info.drawReads, c.count) << c.name;
        EXPECT_EQ(info.firstDrawIdx, c.first) << c.name;
        EXPECT_EQ(info.firstVsAddr, c.vs) << c.name;
    }
    draws.Lock();
    draws.slots[13 & 7] = {};
    draws.Unlock();
}

} // namespace
} // namespace BridgeTest
