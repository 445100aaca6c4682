/*
 * Exercises the queue between the code that flips and the presentation thread, with no window and
 * no device. Start opens the queue, Enqueue adds a frame, TakeFrameForTest plays the part of the
 * presentation thread, and Shutdown empties the queue. The tests share the one FrontState behind
 * Front(), whose fields are read and written under presentationMutex, so the fixture resets it
 * around each test. The rule behind most checks is that a completion runs exactly once, whether
 * its frame is shown, dropped, overtaken or left over at the stop.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "app/presenter/frame_queue.h"
#include "app/presenter/pacer.h"
#include "host/clock.h"
#include "orbis/common/log.h"
#include "support/log_capture.h"

namespace {

using namespace Zeph::Presenter;

// Completions that count their runs, so that every test can say each ran exactly once.
struct Counted {
    std::vector<int> runs;
    // The indices in the order their completions ran, which the counts alone cannot show.
    std::vector<int> order;
    explicit Counted(int n) : runs(n, 0) {}
    // The completion points back at this object, so a test must empty the queue with Shutdown
    // before its Counted goes out of scope.
    Completion operator[](int i) {
        return [this, i] {
            ++runs[i];
            order.push_back(i);
        };
    }
};

class FrameQueue : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Shutdown();
        FrontState& f = Front();
        std::scoped_lock lock{f.presentationMutex};
        f.lastFrame = {};
        f.redrawRequested = false;
        // A test's Pacer lives on its stack, so the pointer must not survive into the next test.
        f.pacer = nullptr;
    }
    void TearDown() override { Shutdown(); }

    // Copies the addresses out under the lock, so that a test compares them after the lock is
    // released and can call the queue again in the same statement block.
    static std::vector<u64> QueuedAddresses() {
        FrontState& f = Front();
        std::scoped_lock lock{f.presentationMutex};
        std::vector<u64> out;
        for (const QueuedFrame& frame : f.frameQueue) {
            out.push_back(frame.address);
        }
        return out;
    }
    static LastFrame Last() {
        FrontState& f = Front();
        std::scoped_lock lock{f.presentationMutex};
        return f.lastFrame;
    }
};

TEST_F(FrameQueue, BeforeThePresenterRunsEveryFrameCompletesAtOnce) {
    Counted c(3);
    for (int i = 0; i < 3; ++i) {
        // Start has not been called, so the frame has nobody to show it and its completion runs
        // inside Enqueue itself.
        Enqueue(0x1000 * (i + 1), false, 0, false, c[i]);
        EXPECT_EQ(c.runs[i], 1) << i;
    }
    EXPECT_TRUE(QueuedAddresses().empty());
    Enqueue(0x9000, false, 0, false, Completion{}); // an empty completion is simply not run
    EXPECT_TRUE(QueuedAddresses().empty());
}

TEST_F(FrameQueue, AThirdFrameDropsTheOldest) {
    Start(nullptr, false);
    Counted c(4);
    Enqueue(0xA000, true, 11, true, c[0]);
    Enqueue(0xB000, false, 12, false, c[1]);
    EXPECT_EQ(c.runs, (std::vector<int>{0, 0, 0, 0}));
    // Two frames may wait. The third pushes out 0xA000, whose completion runs inside this call, so
    // the caller is never held up by a frame that will not be shown.
    Enqueue(0xC000, false, 13, false, c[2]);
    EXPECT_EQ(c.runs, (std::vector<int>{1, 0, 0, 0})) << "the dropped frame completes at once";
    EXPECT_EQ(QueuedAddresses(), (std::vector<u64>{0xB000, 0xC000}));
    // The dropped frame is recorded as the last frame with its own flags, just as a frame that was
    // taken would be.
    EXPECT_EQ(Last().address, 0xA000u);
    EXPECT_TRUE(Last().srgb);
    EXPECT_TRUE(Last().paced);

    // The presentation thread takes the oldest; its completion runs once when it is shown.
    QueuedFrame frame;
    ASSERT_TRUE(TakeFrameForTest(frame));
    EXPECT_EQ(frame.address, 0xB000u);
    EXPECT_EQ(frame.presentId, 12u);
    EXPECT_EQ(Last().address, 0xB000u);
    RunCompletion(frame.completion);
    // Run twice on purpose: the second call must find nothing left to run.
    RunCompletion(frame.completion);
    EXPECT_EQ(c.runs, (std::vector<int>{1, 1, 0, 0}));

    // Stopped with frames in it: each remaining completion runs once, oldest first, and later
    // frames complete at once.
    Enqueue(0xD000, false, 14, false, c[3]);
    Shutdown();
    EXPECT_EQ(c.runs, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(c.order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(QueuedAddresses().empty());
    // A second stop has an empty queue before it and must not run any completion again.
    Shutdown();
    EXPECT_EQ(c.runs, (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(FrameQueue, SlowDisplayCompletesTheFlipAtOnce) {
    Pacer pacer;
    pacer.vblankPeriodNs = 8'341'675; // 120 fps
    struct Case {
        const char* what;
        // Time between two refreshes of the display, or 0 when it reports none. The limit is 0.5 %
        // above the pacing period: 8'341'675 / 200 = 41'708, so 8'383'383 is still fast enough and
        // 8'383'384 is slow.
        s64 display_refresh;
        bool fifo;
        bool paced;
        bool slow;
    } cases[] = {
        {"60 Hz display, 120 fps pacing", 16'666'666, true, false, true},
        {"exactly 0.5 % slower", 8'341'675 + 8'341'675 / 200, true, false, false},
        {"one ns beyond 0.5 %", 8'341'675 + 8'341'675 / 200 + 1, true, false, true},
        {"paced frames are never slow", 16'666'666, true, true, false},
        {"not presenting in FIFO mode", 16'666'666, false, false, false},
        {"no refresh reported", 0, true, false, false},
    };
    for (const Case& k : cases) {
        // The queue is stopped before the shared Pacer is changed, and started again so that each
        // case begins with an empty one.
        Shutdown();
        pacer.displayRefreshNs = k.display_refresh;
        Start(&pacer, k.fifo);
        Counted c(3);
        // Two paced frames wait (paced frames never count as slow).
        Enqueue(0x1, false, 0, true, c[0]);
        Enqueue(0x2, false, 0, true, c[1]);
        {
            std::scoped_lock lock{Front().presentationMutex};
            // A marker address that no frame of the test uses. It shows whether Enqueue touched
            // the last frame: the ordinary drop replaces it, the slow path must leave it alone.
            Front().lastFrame = {0x77, false, false};
        }
        Enqueue(0x3, false, 0, k.paced, c[2]);
        // On a slow display the two waiting frames complete and leave the queue, and the new one
        // completes too but stays queued to be drawn.
        if (k.slow) {
            EXPECT_EQ(c.runs, (std::vector<int>{1, 1, 1})) << k.what;
            EXPECT_EQ(QueuedAddresses(), (std::vector<u64>{0x3})) << k.what << ": the newest frame is still drawn";
            EXPECT_EQ(Last().address, 0x77u) << k.what;
            QueuedFrame frame;
            ASSERT_TRUE(TakeFrameForTest(frame));
            // The completion has already run, so the queued frame must carry none, or showing it
            // would run it a second time.
            EXPECT_FALSE(frame.completion) << k.what;
        } else {
            EXPECT_EQ(c.runs, (std::vector<int>{1, 0, 0})) << k.what;
            EXPECT_EQ(QueuedAddresses(), (std::vector<u64>{0x2, 0x3})) << k.what;
        }
        Shutdown();
        // Holds in both branches: the stop runs what was still waiting and repeats nothing.
        EXPECT_EQ(c.runs, (std::vector<int>{1, 1, 1})) << k.what;
    }
}

TEST_F(FrameQueue, EnqueueAndRedrawWakeThePresentationThread) {
    Start(nullptr, false);
    FrontState& f = Front();
    // A stand-in presentation thread: waits on the condition until the predicate holds.
    auto waiter = [&](std::atomic<bool>& woke, auto predicate) {
        return std::thread([&woke, &f, predicate] {
            // conditionMutex is held from the check until the wait releases it, so a notifier that
            // takes it cannot slip in between. presentationMutex is taken inside it and given back
            // before the wait.
            std::unique_lock lock{f.conditionMutex};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                {
                    std::scoped_lock state{f.presentationMutex};
                    if (predicate()) {
                        woke = true;
                        return;
                    }
                }
                // May return without a notification, so the loop tests the predicate again. The
                // deadline turns a missing wake-up into a failed check instead of a hang.
                f.presentationCondition.wait_until(lock, deadline);
            }
        });
    };
    std::atomic<bool> redraw_seen{false}, frame_seen{false};
    std::thread redraw = waiter(redraw_seen, [&f] { return f.redrawRequested; });
    // Nothing orders this call against the new thread: a request made before the thread looks is
    // found by its first check, a later one has to wake it.
    RequestRedraw();
    redraw.join();
    EXPECT_TRUE(redraw_seen);
    std::thread frame_waiter = waiter(frame_seen, [&f] { return !f.frameQueue.empty(); });
    Enqueue(0x10, false, 0, false, {});
    frame_waiter.join();
    EXPECT_TRUE(frame_seen);
    QueuedFrame frame;
    ASSERT_TRUE(TakeFrameForTest(frame));
    std::scoped_lock lock{f.presentationMutex};
    EXPECT_FALSE(f.redrawRequested) << "taking a frame answers the redraw";
}

// Fake Reflex entry points record what reaches the driver.
struct MarkerCall {
    u64 presentId;
    u32 marker;
};
// Global because the fakes below are lambdas without captures; only those convert to the plain
// function pointers that Vulkan entry points are.
std::vector<MarkerCall> g_markers;
std::vector<VkLatencySleepModeInfoNV> g_sleep_modes;

TEST_F(FrameQueue, LatencyMarkersOnlyWhileReflexIsActive) {
    g_markers.clear();
    g_sleep_modes.clear();
    Pacer pacer;
    // The device and swapchain handles are only tested for being set; the fakes ignore them.
    pacer.device = reinterpret_cast<VkDevice>(0x10);
    pacer.vkSetLatencyMarkerNV = [](VkDevice, VkSwapchainKHR, const VkSetLatencyMarkerInfoNV* info) {
        EXPECT_EQ(info->sType, VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV);
        g_markers.push_back({info->presentID, static_cast<u32>(info->marker)});
    };
    pacer.vkSetLatencySleepModeNV = [](VkDevice, VkSwapchainKHR, const VkLatencySleepModeInfoNV* info) {
        g_sleep_modes.push_back(*info);
        return VK_SUCCESS;
    };
    SetLatencyMarker(&pacer, 5, 4);
    EXPECT_TRUE(g_markers.empty()) << "Reflex not active";
    pacer.reflexActive = true;
    SetLatencyMarker(&pacer, 5, 4);
    EXPECT_TRUE(g_markers.empty()) << "no swapchain";
    pacer.swapchain = reinterpret_cast<VkSwapchainKHR>(0x20);
    SetLatencyMarker(&pacer, 0, 4);
    SetLatencyMarker(&pacer, 7, 4);
    SetLatencyMarker(&pacer, 7, 5);
    ASSERT_EQ(g_markers.size(), 2u) << "present id 0 marks nothing";
    EXPECT_EQ(g_markers[0].presentId, 7u);
    EXPECT_EQ(g_markers[0].marker, 4u);
    EXPECT_EQ(g_markers[1].marker, 5u);

    // Any number but 0 will do, so that the reset to 0 can be seen.
    pacer.markedPresentId = 99;
    const std::string log = TestSupport::CaptureLog([&] {
        DisableReflex(&pacer);
        // The second call finds Reflex already off, so it must neither log nor call the driver
        // again.
        DisableReflex(&pacer);
    });
    std::size_t lines = 0;
    // Counts the occurrences: stepping one character past each match keeps the search from finding
    // the same one again.
    for (std::size_t at = 0; (at = log.find("NVIDIA Reflex sleep failed; using normal presentation pacing", at)) !=
                             std::string::npos;
         ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(pacer.markedPresentId.load(), 0u);
    ASSERT_EQ(g_sleep_modes.size(), 1u);
    EXPECT_EQ(g_sleep_modes[0].lowLatencyMode, VK_FALSE);
    EXPECT_EQ(g_sleep_modes[0].minimumIntervalUs, 0u);
    SetLatencyMarker(&pacer, 8, 4);
    EXPECT_EQ(g_markers.size(), 2u) << "no marker after Reflex was turned off";
}

} // namespace
