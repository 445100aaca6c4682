/*
 * Submits flips to video output handle 1 and follows them into the presenter's queue, with the
 * test body taking a frame and running its completion by hand. A flip shows up in the flip status
 * once its completion has run, be it after showing, dropping or shutdown. Frames may reach the
 * queue some time after the submit call, so the test polls before it checks the queue's effects.
 */
#include <gtest/gtest.h>

#include "app/presenter/frame_queue.h"
#include "app/presenter/presented_video_out.h"
#include "host/clock.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"
#include "orbis/internals/videoout/video_out.h"

namespace {

using namespace Libraries::VideoOut;

// The game's flips through the presenter's queue: a stand-in presentation thread takes the
// frames; every flip completes exactly once, also those still queued when presentation stops.
class VideoOutRoad : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Zeph::Presenter::Shutdown();
        const u64 addresses[2] = {0x5000'0000, 0x5100'0000};
        ASSERT_TRUE(PresenterTest::OpenPresentedVideoOut(kPixelFormatA8R8G8B8Srgb, 64, 64, addresses));
    }
    void TearDown() override {
        // The presenter goes first because its shutdown completes queued flips, and those
        // completions update the video output's status.
        Zeph::Presenter::Shutdown();
        DestroyVideoOutDriver();
        Core::FileSys::CreateHandleTableForTest();
    }
    static OrbisVideoOutFlipStatus Status() {
        OrbisVideoOutFlipStatus s{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(1, &s), 0);
        return s;
    }
    // Waits (vblank by vblank, with a generous bound) until `n` frames wait in the queue.
    static bool WaitQueued(std::size_t n) {
        const s64 deadline = Host::SteadyNanos() + 60'000'000'000;
        while (Host::SteadyNanos() < deadline) {
            {
                // The inner scope releases the mutex before the vblank wait; holding it there
                // would keep new frames out of the queue.
                auto& f = Zeph::Presenter::Front();
                std::scoped_lock lock{f.presentationMutex};
                if (f.frameQueue.size() >= n) {
                    return true;
                }
            }
            sceVideoOutWaitVblank(1);
        }
        return false;
    }
};

TEST_F(VideoOutRoad, FlipsCompleteWhenShownOrWhenPresentationStops) {
    Zeph::Presenter::Start(nullptr, false);
    const auto eq = [] {
        Libraries::Kernel::SceKernelEqueue q = -1;
        EXPECT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&q, "road"), 0);
        return q;
    }();
    // Registered before the first flip, so that the flip's event is there for the wait further
    // down.
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), 0);

    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 100), 0);
    ASSERT_TRUE(WaitQueued(1));
    EXPECT_EQ(Status().count, 0u) << "queued, not shown yet";
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 1);

    Zeph::Presenter::QueuedFrame frame;
    ASSERT_TRUE(Zeph::Presenter::TakeFrameForTest(frame));
    EXPECT_EQ(frame.address, 0x5000'0000u);
    EXPECT_TRUE(frame.srgb);
    // Stands for the frame having been shown: the count goes from 0 to 1, and the status takes
    // over argument 100 and buffer 0.
    Zeph::Presenter::RunCompletion(frame.completion);
    OrbisVideoOutFlipStatus s = Status();
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.flipArg, 100);
    EXPECT_EQ(s.currentBuffer, 0);
    Libraries::Kernel::OrbisKernelEvent ev{};
    s32 n = 0;
    // In microseconds, so 60 seconds.
    u32 timeout = 60'000'000;
    ASSERT_EQ(Libraries::Kernel::sceKernelWaitEqueue(eq, &ev, 1, &n, &timeout), 0);
    EXPECT_EQ(n, 1);

    // Three more flips, nobody presenting: the oldest is dropped (completed) once a third arrives.
    for (s64 arg : {101, 102, 103}) {
        // The buffer index follows from the argument: 101 uses buffer 1, 102 buffer 0 and 103
        // buffer 1.
        ASSERT_EQ(sceVideoOutSubmitFlip(1, static_cast<s32>(arg % 2), 1, arg), 0);
    }
    const s64 deadline = Host::SteadyNanos() + 60'000'000'000;
    while (Status().count < 2 && Host::SteadyNanos() < deadline) {
        sceVideoOutWaitVblank(1);
    }
    ASSERT_TRUE(WaitQueued(2));
    s = Status();
    // One flip shown (100) plus one dropped (101); 102 and 103 are still pending.
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.flipArg, 101);
    EXPECT_EQ(s.flipPendingNum, 2);

    // Presentation stops with two frames queued: both complete, in order.
    Zeph::Presenter::Shutdown();
    s = Status();
    EXPECT_EQ(s.count, 4u);
    // The last completion decides the status. In order that is 103 with buffer 1; the reverse
    // order would leave 102 and buffer 0.
    EXPECT_EQ(s.flipArg, 103);
    EXPECT_EQ(s.flipPendingNum, 0);
    EXPECT_EQ(s.currentBuffer, 1);
}

} // namespace
