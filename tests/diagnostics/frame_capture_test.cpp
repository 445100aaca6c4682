// The freeze and capture protocol over a fake game thread (which calls the real hold routine)
// and a fake GPU part, and the screen capture's pixel conversions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/frame_capture.h"
#include "host/clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace FrameCapture = Zeph::FrameCapture;
namespace LiveFrame = Zeph::LiveFrame;
using FrameCapture::Capture;

// Polls `done` until it holds; false after a minute, the hang guard.
bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Fills the capture's own request block as a tool would, then submits it. The answer is a ticket
// for an accepted capture and 0 for a refused one; a request without a capture gets the count of
// completed captures.
u64 Ask(Capture& capture, u32 flags, const char* folder = "", u32 frames = 0, u32 timeoutMs = 0, u32 stepUs = 0) {
    FrameCapture::Request& r = capture.RequestBlock();
    // The block is reused between requests, so clearing it keeps an earlier folder or option from
    // leaking into this one.
    std::memset(&r, 0, sizeof(r));
    r.flags = flags;
    r.frames = frames;
    r.timeoutMs = timeoutMs;
    r.stepUs = stepUs;
    r.drawLimit = ~0ull;
    std::snprintf(r.folder, sizeof(r.folder), "%s", folder);
    return capture.OnRequest();
}

// A game thread that submits frame after frame through the hold routine; a held frame's replay
// runs the GPU part with `gpuStatus`.
class FakeGame {
public:
    explicit FakeGame(Capture& capture, u32 gpuStatus = 0) : capture_(capture), gpuStatus_(gpuStatus) {
        thread_ = std::jthread([this](std::stop_token stop) {
            for (u64 n = 1; !stop.stop_requested(); ++n) {
                // Blocks while the game is frozen. The callback lets a held frame be replayed so
                // that a capture can finish without the game moving on.
                capture_.Hold(n, [this] { RunGpuPart(true); });
                {
                    std::scoped_lock lock{mutex_};
                    steps_.push_back(capture_.TakeStep());
                }
                // Stored after Hold has returned and the step is recorded, so Passed() counts
                // frames that got through, and a test that sees n finds at least n steps.
                passed_.store(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~FakeGame() {
        // The stop is requested before the release, so a thread coming out of Hold finds it and
        // ends. Without Release a held thread would never return, and the join in the jthread's
        // destructor would hang.
        thread_.request_stop();
        capture_.Release();
    }

    // The GPU thread's side: a normal frame takes the part only while flag 1 is set.
    void RunGpuPart(bool replay) {
        FrameCapture::Request taken;
        // Returns false when no GPU part is waiting, and then nothing is counted or finished.
        if (capture_.TakeGpuPart(taken, replay)) {
            // Counted before the part is finished: a test that saw the capture completed reads it.
            replays_ += replay ? 1 : 0;
            FrameCapture::Result r;
            r.status = gpuStatus_;
            r.drawLines = gpuStatus_ == 0 ? 2 : 0;
            r.message = gpuStatus_ == 0 ? "" : "failed to write draws.txt";
            capture_.FinishGpuPart(r);
        }
    }

    u64 Passed() const { return passed_.load(); }
    std::vector<s32> Steps() {
        std::scoped_lock lock{mutex_};
        return steps_;
    }
    int Replays() const { return replays_.load(); }

private:
    Capture& capture_;
    u32 gpuStatus_;
    std::mutex mutex_;
    std::vector<s32> steps_;
    std::atomic<u64> passed_{0};
    std::atomic<int> replays_{0};
    // Declared last so that it is destroyed first: its destructor joins the thread while the
    // mutex, the steps and the counters still exist.
    std::jthread thread_;
};

// Bit 1 of the state means held. The refusal test below shows the others: 2 for a pending GPU part
// and 4 for a pending screen part, so 6 is both.
bool Held(Capture& c) { return (c.Desc().state.load() & 1) != 0; }

TEST(FrameProtocol, TheDescriptorAndTheRefusalsAtLevelZero) {
    const FrameCapture::Descriptor* d = zeph_frame();
    EXPECT_EQ(d->version, 1u);
    EXPECT_EQ(d->requestSize, 560u);
    EXPECT_EQ(d->step.load(), -1);
    // The descriptor carries addresses as plain integers, and they must point into the same
    // process-wide capture that handles the requests.
    EXPECT_EQ(d->request, reinterpret_cast<u64>(&FrameCapture::ProcessCapture().RequestBlock()));
    EXPECT_EQ(d->message, reinterpret_cast<u64>(FrameCapture::ProcessCapture().Message()));

    // At level 0 a request must leave no trace: no flag, no state and no freeze deadline,
    // whichever flags it carries.
    Capture off{0};
    for (const u32 flags : {0x300u, 0x200u, 0x111u, 0u}) {
        EXPECT_EQ(Ask(off, flags, "/tmp/x"), 0u);
        EXPECT_EQ(off.flags.load(), 0u);
        EXPECT_EQ(off.Desc().state.load(), 0u);
        EXPECT_FALSE(off.FreezeDeadlineForTest());
    }
}

TEST(FrameProtocol, RunFramesPassesItsFramesWithTheirStepThenHolds) {
    struct Case {
        u32 frames;
        u32 stepUs;
        u64 passes;
        s32 step;
    } cases[] = {{3, 20'000, 3, 20'000}, {0, 0, 1, 0}, {1, 5'000'000, 1, 1'000'000}};
    // Zero frames count as one, and a step of 5,000,000 microseconds is cut to 1,000,000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        Capture capture{1};
        // Asked before the game thread exists, so counting starts at its first frame and the
        // number of passes is exact.
        ASSERT_EQ(Ask(capture, FrameCapture::kRunFrames, "", c.frames, 0, c.stepUs), 0u);
        EXPECT_EQ(capture.flags.load(), LiveFrame::kFreeze);
        // Declared after the capture, so it is destroyed first and its thread never outlives the
        // object it uses.
        FakeGame game{capture};
        ASSERT_TRUE(WaitFor([&] { return Held(capture); }));
        EXPECT_EQ(game.Passed(), c.passes);
        // The counter includes the frame now held. With 3 frames to run, frames 1 to 3 have passed
        // and frame 4 is waiting.
        EXPECT_EQ(capture.Desc().frameCounter.load(), c.passes + 1);
        EXPECT_EQ(game.Steps(), std::vector<s32>(c.passes, c.step));
        // Thawing releases it at once.
        Ask(capture, FrameCapture::kThawGame);
        // Waiting for several frames beyond the held one shows that the game runs freely again,
        // not that a single frame slipped through.
        ASSERT_TRUE(WaitFor([&] { return game.Passed() > c.passes + 2; }));
        EXPECT_EQ(capture.flags.load(), 0u);
        EXPECT_FALSE(Held(capture));
    }
}

TEST(FrameProtocol, TimeOutsClampAndAnExpiredFreezeThaws) {
    struct Case {
        u32 timeoutMs;
        s64 expectMs; // 0: never
    } cases[] = {{500, 1000}, {5'000'000, 3'600'000}, {0, 0}, {20'000, 20'000}};
    // Time-outs are kept between one second and one hour, so 500 ms becomes 1,000 and 5,000,000
    // becomes 3,600,000. Zero stands outside that range and means no time-out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        Capture capture{1};
        // The capture reads the clock somewhere between these two readings, so the deadline must
        // lie between each of them plus the time-out.
        const s64 before = Host::SteadyNanos();
        Ask(capture, FrameCapture::kFreezeGame, "", 0, c.timeoutMs);
        const s64 after = Host::SteadyNanos();
        const std::optional<s64> deadline = capture.FreezeDeadlineForTest();
        ASSERT_TRUE(deadline);
        if (c.expectMs == 0) {
            EXPECT_EQ(*deadline, std::numeric_limits<s64>::max());
        } else {
            EXPECT_GE(*deadline, before + c.expectMs * 1'000'000);
            EXPECT_LE(*deadline, after + c.expectMs * 1'000'000);
        }
    }

    TestSupport::LogCapture log;
    Capture capture{1};
    Ask(capture, FrameCapture::kFreezeGame, "", 0, 1000);
    FakeGame game{capture};
    ASSERT_TRUE(WaitFor([&] { return Held(capture); }));
    // No one thaws the game here, so frames can pass only once the one-second time-out has run
    // out.
    ASSERT_TRUE(WaitFor([&] { return game.Passed() > 2; })) << "the freeze expires";
    EXPECT_EQ(capture.flags.load() & LiveFrame::kFreeze, 0u);
    EXPECT_TRUE(log.Contains("LiveFrame: freeze expired, thawing game"));
}

TEST(FrameProtocol, AFreezeWithACaptureReplaysTheHeldFrameAndStaysHeld) {
    TestSupport::TempDir dir;
    const std::string folder = dir.path().string();
    Capture capture{1};
    FakeGame game{capture};
    // The game is running before the request, so the freeze has to catch it between frames.
    ASSERT_TRUE(WaitFor([&] { return game.Passed() > 0; }));
    const u64 ticket = Ask(capture, 0x300 | FrameCapture::kDrawLines, folder.c_str());
    EXPECT_EQ(ticket, 1u);
    ASSERT_TRUE(WaitFor([&] { return capture.Desc().completed.load() == 1; }));
    EXPECT_EQ(game.Replays(), 1);
    EXPECT_EQ(capture.Desc().drawLines.load(), 2u);
    EXPECT_EQ(capture.Desc().state.load(), 1u) << "held, nothing pending";
    const u64 held = game.Passed();
    // The fake game sleeps about a millisecond per frame, so a game that was not held would pass
    // many frames in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(game.Passed(), held);
    // A request without a capture answers the completed count.
    EXPECT_EQ(Ask(capture, 0), 1u);
    // The GPU thread's stop ends the hold for good.
    capture.Release();
    ASSERT_TRUE(WaitFor([&] { return game.Passed() > held + 2; }));
    EXPECT_EQ(capture.Desc().state.load(), 0u);
    // Both ways of freezing are tried after the stop, by request and by direct call, and neither
    // may hold the game again.
    Ask(capture, FrameCapture::kFreezeGame);
    capture.RequestFreeze(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Held(capture)) << "nothing holds after the stop";
}

TEST(FrameProtocol, RefusalsAndWhereEachPartStarts) {
    TestSupport::TempDir dir;
    const std::string folder = dir.path().string();
    struct Case {
        const char* name;
        u32 flags;
        const char* folder;
        u64 answer;
        u32 status;
        const char* message;
        u32 flagsAfter;
        u32 state;
    } cases[] = {
        {"empty folder, no outputs", 0x100, "", 0, 6, "empty output directory", 0, 0},
        {"no outputs", 0x100, folder.c_str(), 0, 7, "capture requested with no outputs", 0, 0},
        {"screen only", 0x110, folder.c_str(), 1, 0, "", LiveFrame::kScreenPending, 4},
        {"GPU and screen", 0x111, folder.c_str(), 1, 0, "", LiveFrame::kGpuPending, 6},
        {"outputs without 0x100", 0x011, folder.c_str(), 0, 0, "", 0, 0},
    };
    // The first row lacks both a folder and outputs and reports status 6, so the folder is checked
    // before the outputs. With GPU and screen wanted, the flag names just the GPU part, which goes
    // first, while the state shows both as pending.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture{1};
        EXPECT_EQ(Ask(capture, c.flags, c.folder), c.answer);
        EXPECT_EQ(capture.Desc().status.load(), c.status);
        EXPECT_STREQ(capture.Message(), c.message);
        EXPECT_EQ(capture.flags.load(), c.flagsAfter);
        EXPECT_EQ(capture.Desc().state.load(), c.state);
        if (c.answer != 0) {
            // Nothing runs the first capture's parts here, so it stays open and a second one must
            // be refused without disturbing it.
            EXPECT_EQ(Ask(capture, 0x101, folder.c_str()), 0u);
            EXPECT_EQ(capture.Desc().status.load(), 1u);
            EXPECT_STREQ(capture.Message(), "capture already in progress");
        }
    }
}

TEST(FrameProtocol, ARequestOfTheRuntimesOwnLeavesTheToolsBlockAlone) {
    TestSupport::TempDir dir;
    const std::string folder = dir.path().string();
    Capture capture{1};
    // The tool has written its block but not yet asked.
    FrameCapture::Request& block = capture.RequestBlock();
    std::memset(&block, 0, sizeof block);
    block.flags = 0x300 | FrameCapture::kDrawLines;
    block.drawLimit = 7;
    std::snprintf(block.folder, sizeof block.folder, "%s", folder.c_str());
    FrameCapture::Request written;
    // Copying the raw bytes, padding included, lets memcmp below find a change anywhere in the
    // block.
    std::memcpy(&written, &block, sizeof written);

    FrameCapture::Request own{};
    own.flags = FrameCapture::kRunFrames;
    own.frames = 4;
    own.timeoutMs = 60000;
    // Submit works from its argument, where OnRequest reads the shared block.
    EXPECT_EQ(capture.Submit(own), 0u);
    EXPECT_EQ(capture.FramesToRun(), 4u) << "the runtime's request acted";
    EXPECT_EQ(std::memcmp(&block, &written, sizeof written), 0) << "the tool's block was overwritten";

    // The tool's request then acts on what it wrote.
    EXPECT_EQ(capture.OnRequest(), 1u);
    // The tool's request replaces the four frames still to run; it does not add to them.
    EXPECT_EQ(capture.FramesToRun(), 0u);
    FrameCapture::Request taken;
    ASSERT_TRUE(capture.TakeGpuPart(taken, false));
    // The limit and the folder come from the block as the tool wrote it, which shows that the
    // earlier request did not mix with it.
    EXPECT_EQ(taken.drawLimit, 7u);
    EXPECT_STREQ(taken.folder, folder.c_str());

    // The level 0 refusal covers the runtime's own requests as well as those made through the
    // block.
    Capture off{0};
    EXPECT_EQ(off.Submit(own), 0u);
    EXPECT_EQ(off.flags.load(), 0u);
}

TEST(FrameProtocol, TheScreenPartFollowsASuccessfulGpuPartOnly) {
    TestSupport::TempDir dir;
    const std::string folder = dir.path().string();
    const u8 pixel[4] = {9, 8, 7, 6};
    for (const u32 gpuStatus : {0u, 4u}) {
        SCOPED_TRACE(gpuStatus);
        Capture capture{1};
        ASSERT_EQ(Ask(capture, 0x111, folder.c_str()), 1u);
        // Nothing freezes this capture, so the thread's frames are not replayed and the explicit
        // call below is the one that takes the GPU part.
        FakeGame gpu{capture, gpuStatus};
        gpu.RunGpuPart(false);
        if (gpuStatus == 0) {
            EXPECT_EQ(capture.flags.load(), LiveFrame::kScreenPending);
            // With a screen part still to come the ticket stays open. It completes once, after
            // CaptureScreen, and not once per part.
            EXPECT_EQ(capture.Desc().completed.load(), 0u);
            capture.CaptureScreen(1, 1, 37, 4, pixel, nullptr);
            EXPECT_EQ(capture.Desc().status.load(), 0u);
            EXPECT_EQ(capture.Desc().width.load(), 1u);
            EXPECT_EQ(capture.Desc().screenFormat.load(), 37u);
        } else {
            EXPECT_EQ(capture.flags.load(), 0u) << "the screen part is cancelled";
            EXPECT_EQ(capture.Desc().status.load(), 4u);
            EXPECT_STREQ(capture.Message(), "failed to write draws.txt");
        }
        EXPECT_EQ(capture.Desc().completed.load(), 1u);
        EXPECT_EQ(capture.Desc().state.load(), 0u);
        // A later screen capture without a pending part does nothing.
        capture.CaptureScreen(1, 1, 37, 4, pixel, nullptr);
        EXPECT_EQ(capture.Desc().completed.load(), 1u);
    }
}

TEST(FrameProtocol, TheHoldKeyStepsAndReleases) {
    Capture capture{1};
    FakeGame game{capture};
    ASSERT_TRUE(WaitFor([&] { return game.Passed() > 0; }));
    capture.ToggleHold();
    ASSERT_TRUE(WaitFor([&] { return Held(capture); }));
    // This counts passed frames, so the frame being held is held + 1.
    const u64 held = game.Passed();
    ASSERT_TRUE(capture.AddFrame());
    // Both conditions are needed: right after AddFrame the state may still show the old hold, and
    // after the pass the next frame may not have been held yet.
    ASSERT_TRUE(WaitFor([&] { return game.Passed() == held + 1 && Held(capture); }));
    EXPECT_EQ(capture.Desc().frameCounter.load(), held + 2);
    EXPECT_TRUE(capture.RequestDump()) << "F9 resumes the held game";
    ASSERT_TRUE(WaitFor([&] { return game.Passed() > held + 3; }));
    // The dump flag is the only one left, so the freeze was lifted by the same call.
    EXPECT_EQ(capture.flags.load(), LiveFrame::kDump);
}

// Screen captures of the formats the presenter shows.
TEST(ScreenCapture, PixelFormatsBecomeRgba) {
    auto word = [](u32 w) {
        std::vector<u8> b(4);
        std::memcpy(b.data(), &w, 4);
        return b;
    };
    // Halves are laid out low byte first, as they lie in memory on a little-endian machine.
    auto halfs = [](std::initializer_list<u16> hs) {
        std::vector<u8> b;
        for (u16 h : hs) {
            b.push_back(static_cast<u8>(h));
            b.push_back(static_cast<u8>(h >> 8));
        }
        return b;
    };
    struct Case {
        const char* name;
        u32 format;
        u32 texel;
        std::vector<u8> in;
        u32 status;
        std::vector<u8> out;
    } cases[] = {
        {"format 64, red at its largest", 64, 4, word(0x3FF), 0, {255, 0, 0, 255}},
        {"format 58, the same word is blue", 58, 4, word(0x3FF), 0, {0, 0, 255, 255}},
        {"format 58, green 512", 58, 4, word(512u << 10), 0, {0, 128, 0, 255}},
        {"BGRA swaps", 44, 4, {1, 2, 3, 4}, 0, {3, 2, 1, 255}},
        {"RGBA as is", 37, 4, {1, 2, 3, 4}, 0, {1, 2, 3, 255}},
        {"half floats: NaN, 1.0, 0.5", 97, 8, halfs({0x7E00, 0x3C00, 0x3800, 0}), 0, {0, 255, 128, 255}},
        {"half floats clamp: -1, 2, inf", 97, 8, halfs({0xBC00, 0x4000, 0x7C00, 0}), 0, {0, 255, 255, 255}},
        {"texel size 2", 37, 2, {1, 2}, 5, {}},
    };
    // Formats 64 and 58 pack ten bits per colour and differ in which end holds red. Values are
    // rounded: 512 of 1023 gives 127.6 and so 128, and a half float of 0.5 gives 127.5 and also
    // 128. NaN becomes 0, and the output alpha is 255 whatever the input held.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> rgba;
        EXPECT_EQ(FrameCapture::ConvertScreen(1, 1, c.format, c.texel, c.in.data(), nullptr, rgba), c.status);
        if (c.status == 0) {
            EXPECT_EQ(rgba, c.out);
        }
    }
}

TEST(ScreenCapture, HalfSizeAveragesBlocksAndKeepsSmallImages) {
    std::vector<u8> rgba(4 * 2 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<u8>(i * 7);
    }
    // HalveImage shrinks the buffer in place, so the expected averages need a copy of the input.
    const std::vector<u8> source = rgba;
    u32 w = 4;
    u32 h = 2;
    FrameCapture::HalveImage(w, h, rgba);
    ASSERT_EQ(w, 2u);
    ASSERT_EQ(h, 1u);
    ASSERT_EQ(rgba.size(), 8u);
    for (u32 x = 0; x < 2; ++x) {
        for (u32 c = 0; c < 4; ++c) {
            auto at = [&](u32 px, u32 py) { return u32{source[(py * 4 + px) * 4 + c]}; };
            // For the first output byte the four sources are bytes 0, 4, 16 and 20, with values 0,
            // 28, 112 and 140. Their sum is 280, and (280 + 2) / 4 is 70.
            const u32 sum = at(2 * x, 0) + at(2 * x + 1, 0) + at(2 * x, 1) + at(2 * x + 1, 1);
            EXPECT_EQ(rgba[x * 4 + c], (sum + 2) / 4);
        }
    }
    u32 one = 1;
    u32 two = 2;
    // Halving a width of 1 would leave no pixels, so the image must stay as it is even though its
    // height could be halved.
    std::vector<u8> single(1 * 2 * 4, 50);
    FrameCapture::HalveImage(one, two, single);
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(two, 2u);

    // Through the capture: the flag is taken even when the image stays.
    TestSupport::TempDir dir;
    Capture capture{1};
    Ask(capture, 0x110, dir.path().c_str());
    capture.SetHalfSize();
    const u8 pixel[4] = {1, 2, 3, 4};
    capture.CaptureScreen(1, 1, 37, 4, pixel, nullptr);
    EXPECT_EQ(capture.Desc().width.load(), 1u);
    EXPECT_EQ(capture.Desc().height.load(), 1u);
    // A PNG file starts with one marker byte followed by these three letters.
    EXPECT_EQ(TestSupport::TempDir::Read(dir.path() / "screen.png").substr(1, 3), "PNG");
    // This image is large enough to be halved, so its unchanged width shows that the request for
    // half size lasted for one capture.
    Ask(capture, 0x110, dir.path().c_str());
    const u8 four[16] = {};
    capture.CaptureScreen(2, 2, 37, 4, four, nullptr);
    EXPECT_EQ(capture.Desc().width.load(), 2u) << "the flag was used up by the 1 x 1 image";
}

TEST(ScreenCapture, FailuresSetTheirStatusAndStillComplete) {
    TestSupport::TempDir dir;
    const std::string file = dir.Write("plain", "x").string();
    const u8 pixel[4] = {};
    struct Case {
        const char* name;
        std::string folder;
        const void* pixels;
        u32 texel;
        u32 status;
        std::string message;
    } cases[] = {
        {"no image", dir.path().string(), nullptr, 4, 2,
         "swapchain unavailable (minimized, fullscreen lost, or no transfer-src)"},
        {"texel size 2", dir.path().string(), pixel, 2, 5, "unsupported swapchain texel size 2"},
        {"a file in the way", file + "/below", pixel, 4, 3,
         "failed to create output dir: " + std::make_error_code(std::errc::not_a_directory).message()},
    };
    // The third folder lies beneath a regular file, so creating it must fail. Its expected text is
    // taken from the error code, because the wording depends on the platform.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture{1};
        Ask(capture, 0x110, c.folder.c_str());
        capture.CaptureScreen(1, 1, 37, c.texel, c.pixels, nullptr);
        EXPECT_EQ(capture.Desc().status.load(), c.status);
        EXPECT_EQ(capture.Message(), c.message);
        // A failed capture still counts as completed, so that a caller waiting on its ticket does
        // not wait for ever.
        EXPECT_EQ(capture.Desc().completed.load(), 1u);
        EXPECT_EQ(capture.Desc().state.load(), 0u);
    }
}

// HDR10 words coded with the perceptual quantiser, as a double-precision reference reads them.
u32 PqWord(double rNits, double gNits, double bNits) {
    // Luminance is encoded to a fraction from 0 to 1 and rounded to the nearest ten-bit code. Red
    // takes the lowest ten bits, then green, then blue.
    auto code = [](double nits) { return static_cast<u32>(std::lround(FrameCapture::NitsToPq(nits) * 1023.0)); };
    return code(rNits) | (code(gNits) << 10) | (code(bNits) << 20);
}

// Works out the expected pixel step by step: ten-bit codes to nits, wide-gamut colour to the
// display's primaries, the tone map if the peak is low, then gamma and scaling to 255.
std::vector<double> Reference(u32 word, double paper, double peak) {
    const double r = FrameCapture::PqToNits((word & 0x3FF) / 1023.0);
    const double g = FrameCapture::PqToNits(((word >> 10) & 0x3FF) / 1023.0);
    const double b = FrameCapture::PqToNits(((word >> 20) & 0x3FF) / 1023.0);
    // Converts BT.2020 primaries to BT.709. Each row sums to about 1, so greys stay grey, while a
    // strongly coloured input can give negative values that are clamped at the end.
    std::vector<double> rgb = {1.6605 * r - 0.5876 * g - 0.0728 * b, -0.1246 * r + 1.1329 * g - 0.0083 * b,
                               -0.0182 * r - 0.1006 * g + 1.1187 * b};
    const double ls = FrameCapture::NitsToPq(1.5 * paper);
    const double m = FrameCapture::NitsToPq(peak) / ls;
    const double ks = 1.5 * m - 0.5;
    // m is below 1 exactly when the peak is under 1.5 times paper white. For a paper white of 200
    // the border is 300 nits: a peak of 250 is mapped, 300 is not.
    if (m < 1.0) {
        const double knee = FrameCapture::PqToNits(std::clamp(ls * ks, 0.0, 1.0));
        // The brightest channel decides, and all three are scaled by the same factor, which keeps
        // the ratios between them.
        const double y = std::max({rgb[0], rgb[1], rgb[2]});
        if (y > knee) {
            const double e = FrameCapture::NitsToPq(y) / ls;
            // The divisor is (1 - m) / 2, above zero because m is below 1. t runs from 1 at the
            // knee down to 0 at m, and the clamp holds it there for brighter input.
            const double t = std::clamp((m - e) / (m - ks), 0.0, 1.0);
            // At the knee t is 1 and this gives ls * ks, the unmapped value, so the curve has no
            // jump there.
            const double e2 = std::clamp(ls * (1.0 - std::cbrt(t) * (1.0 - ks)), 0.0, 1.0);
            for (double& c : rgb) {
                c *= FrameCapture::PqToNits(e2) / y;
            }
        }
    }
    for (double& c : rgb) {
        // Paper white becomes 255. Anything brighter is clipped, and negative channels become 0.
        c = 255.0 * std::pow(std::clamp(c / paper, 0.0, 1.0), 1.0 / 2.2);
    }
    return rgb;
}

TEST(ScreenCapture, PqTableFollowsTheCurve) {
    const std::array<f32, 1024>& table = FrameCapture::PqToNitsTable();
    struct Case {
        u32 code;
        f64 nits;
        f64 tolerance;
    } cases[] = {
        {0, 0.0, 0.0}, {1023, 10000.0, 0.01}, {512, 92.7, 0.1}, {769, 1000.0, 10.0}, {520, 100.0, 2.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(table[c.code], c.nits, c.tolerance) << c.code;
    }
    // Encoding each entry's luminance gives its code back, so the table is the curve's inverse.
    for (u32 code : {1u, 64u, 300u, 512u, 800u, 1000u}) {
        // Code 0 is left to the table of cases above; these codes are spread over the rest of the
        // range.
        EXPECT_NEAR(FrameCapture::NitsToPq(table[code]) * 1023.0, code, 1e-3) << code;
    }
    for (u32 i = 1; i < table.size(); ++i) {
        // An assertion, so the first pair out of order ends the test instead of filling the log.
        ASSERT_GT(table[i], table[i - 1]) << i;
    }
}

TEST(ScreenCapture, Hdr10DecodesMapsAndClips) {
    struct Case {
        const char* name;
        u32 word;
        f32 paper;
        f32 peak;
        bool clipsWhite;
    } cases[] = {
        {"peak 1.5 x paper white: no tone map, clips", PqWord(1000, 1000, 1000), 200, 300, true},
        {"bright pixel under a low peak: tone-mapped", PqWord(900, 400, 100), 200, 250, false},
        {"dark pixel under the knee", PqWord(20, 40, 10), 200, 250, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameCapture::HdrParams hdr{64, 0, c.paper, c.peak};
        std::vector<u8> rgba;
        // The plain format argument is 0 here: with HDR parameters given, the order of the
        // channels follows the format in those.
        ASSERT_EQ(FrameCapture::ConvertScreen(1, 1, 0, 4, reinterpret_cast<const u8*>(&c.word), &hdr, rgba), 0u);
        if (c.clipsWhite) {
            EXPECT_EQ(rgba, (std::vector<u8>{255, 255, 255, 255}));
            // A white far above paper white saturates every channel, so the result is known
            // without the reference.
            continue;
        }
        const std::vector<double> ref = Reference(c.word, c.paper, c.peak);
        for (int k = 0; k < 3; ++k) {
            // One step of difference is allowed for rounding to whole bytes and for single against
            // double precision.
            EXPECT_NEAR(rgba[k], ref[k], 1.0) << k;
        }
        EXPECT_EQ(rgba[3], 255);
    }
    // The tone map does change what the plain clip would show.
    const u32 bright = PqWord(900, 400, 100);
    const FrameCapture::HdrParams low{64, 0, 200, 250};
    // A peak of 10,000 nits is far above 1.5 times paper white, so this call clips without a tone
    // map.
    const FrameCapture::HdrParams high{64, 0, 200, 10000};
    std::vector<u8> mapped;
    std::vector<u8> clipped;
    FrameCapture::ConvertScreen(1, 1, 0, 4, reinterpret_cast<const u8*>(&bright), &low, mapped);
    FrameCapture::ConvertScreen(1, 1, 0, 4, reinterpret_cast<const u8*>(&bright), &high, clipped);
    EXPECT_NE(mapped, clipped);
    // Red sits at the top for any other swapchain format; a NaN paper white shows black.
    const u32 swapped = (PqWord(900, 400, 100) & 0x3FF) << 20;
    const FrameCapture::HdrParams other{58, 0, 200, 10000};
    FrameCapture::ConvertScreen(1, 1, 0, 4, reinterpret_cast<const u8*>(&swapped), &other, clipped);
    EXPECT_GT(clipped[0], 200);
    const FrameCapture::HdrParams nan{64, 0, std::numeric_limits<f32>::quiet_NaN(), 300};
    FrameCapture::ConvertScreen(1, 1, 0, 4, reinterpret_cast<const u8*>(&bright), &nan, clipped);
    // Alpha stays opaque, so the pixel is plain black and not transparent.
    EXPECT_EQ(clipped, (std::vector<u8>{0, 0, 0, 255}));
}

} // namespace
