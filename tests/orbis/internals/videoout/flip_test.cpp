/*
 * Drives the video-out entries on handle 1 through three fixtures that differ in how a submitted
 * flip or a vblank proceeds. With no presenter, the vblank thread finishes flips by itself; with
 * the holding hook, each completion is parked in globals until a test runs it; with the stalling
 * hook, the vblank thread can be delayed or blocked inside a tick. Those globals are shared with
 * threads outside the test body, so a mutex or atomics guard them, and each hook-installing
 * fixture resets them in Config before its hook is in place. Several tests then race submit,
 * close, register and event calls against these threads.
 */
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "orbis/internals/videoout/driver.h"
#include "videoout_fixture.h"

namespace VideoOutTest {
namespace {

using Libraries::Kernel::kFilterVideoOut;

class Flips : public VideoOut {
protected:
    // An ASSERT in a helper returns from the helper only, so a failure here is recorded but the
    // calling test still runs on.
    void Open() {
        ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
        const OrbisVideoOutBufferAttribute a = Attribute();
        // The result is a group index, so 0 means the first group. Start slot 0 with two addresses
        // fills slots 0 and 1.
        ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, kAddresses, 2, &a), 0);
    }
    // Uses EXPECT because ASSERT needs a void function. It is also called after sceVideoOutClose,
    // where the query must still return 0.
    static OrbisVideoOutFlipStatus FlipStatus() {
        OrbisVideoOutFlipStatus s{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(1, &s), 0);
        return s;
    }
    // Success is 16 here, not 0. The address is that of an array of 64-bit labels indexed by
    // buffer slot.
    static u64* Labels() {
        u64 address = 0;
        EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, &address), 16);
        return reinterpret_cast<u64*>(address);
    }
    // The tests only pass these on as numbers and never read or write through them.
    static constexpr u64 kAddresses[2] = {0x7000'0000, 0x7100'0000};
};

// No presenter: the vblank thread completes a flip as it hands it over.
TEST_F(Flips, FlipWithoutPresenterCompletesWithItsEvent) {
    Open();
    const auto eq = NewQueue();
    // Added before the submit, so the completion cannot come before there is a queue to receive
    // it.
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, reinterpret_cast<void*>(0xFEED)), 0);

    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0x1234), 0);
    OrbisKernelEvent ev{};
    ASSERT_EQ(WaitEvent(eq, &ev), 1);
    EXPECT_EQ(ev.ident, kFlipEventId);
    EXPECT_EQ(ev.filter, kFilterVideoOut);
    EXPECT_EQ(ev.udata, 0xFEEDu);
    EXPECT_EQ(sceVideoOutGetEventId(&ev), 0);
    u64 arg = 0;
    // The event's data carries the flip argument given at submit, here 0x1234.
    ASSERT_EQ(sceVideoOutGetEventData(&ev, &arg), 0);
    EXPECT_EQ(arg, 0x1234u);
    // Read straight after the wait with no further synchronisation, so the driver must have
    // updated the count and the pending number before it triggers the event.
    OrbisVideoOutFlipStatus s = FlipStatus();
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.flipArg, 0x1234);
    EXPECT_EQ(s.currentBuffer, 0);
    EXPECT_EQ(s.flipPendingNum, 0);
    EXPECT_NE(s.submitTsc, 0u);
    EXPECT_GE(s.tsc, s.submitTsc);

    // The buffer shown before is released (its label cleared) once the next flip is shown.
    u64* labels = Labels();
    // Both labels are set by hand, so a zero afterwards can only be the driver's write. Showing
    // buffer 1 takes buffer 0 off display: labels[0] goes to 0 while labels[1] stays 1.
    labels[0] = 1;
    labels[1] = 1;
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 1, 1, 0x5678), 0);
    ASSERT_EQ(WaitEvent(eq, &ev), 1);
    ASSERT_EQ(sceVideoOutGetEventData(&ev, &arg), 0);
    EXPECT_EQ(arg, 0x5678u);
    s = FlipStatus();
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.currentBuffer, 1);
    EXPECT_EQ(s.flipPendingNum, 0);
    EXPECT_EQ(labels[0], 0u);
    EXPECT_EQ(labels[1], 1u);
    // Remembering buffer 1 here is what lets the following flip release it.
    EXPECT_EQ(Driver()->Port().previousBuffer, 1);

    // A flip without a buffer shows none.
    ASSERT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 9), 0);
    ASSERT_EQ(WaitEvent(eq, &ev), 1);
    s = FlipStatus();
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.currentBuffer, -1);
    // Buffer 1 is released even though index -1 puts no other buffer in its place.
    EXPECT_EQ(labels[1], 0u);
}

TEST_F(Flips, VblankEventsCarryTheCountAndWaitVblankReturns) {
    Open();
    const auto eq = NewQueue();
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, 1, reinterpret_cast<void*>(0x42)), 0);
    OrbisKernelEvent ev{};
    ASSERT_EQ(WaitEvent(eq, &ev), 1);
    EXPECT_EQ(ev.ident, kVblankEventId);
    EXPECT_EQ(ev.filter, kFilterVideoOut);
    EXPECT_EQ(ev.udata, 0x42u);
    // Vblank events map to id 1, flip events to id 0.
    EXPECT_EQ(sceVideoOutGetEventId(&ev), 1);
    u64 count = 0;
    ASSERT_EQ(sceVideoOutGetEventData(&ev, &count), 0);
    OrbisVideoOutVblankStatus vs{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &vs), 0);
    EXPECT_GE(count, 1u);
    // More vblanks may pass between the event and the status query, so the status may be ahead: an
    // event carrying 5 can be followed by a status of 6, never of 4.
    EXPECT_LE(count, vs.count);

    ASSERT_EQ(sceVideoOutWaitVblank(1), 0);
    OrbisVideoOutVblankStatus after{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &after), 0);
    // Strictly greater, because the wait has to span at least one new vblank.
    EXPECT_GT(after.count, vs.count);
    EXPECT_GE(after.processTime, vs.processTime);

    // Deleted, the queue gets no more vblanks.
    ASSERT_EQ(sceVideoOutDeleteVblankEvent(eq, 1), 0);
    ASSERT_EQ(sceVideoOutWaitVblank(1), 0);
    s32 n = -1;
    u32 zero = 0;
    // A zero timeout polls instead of blocking. Since n starts at -1, a 0 shows that the call
    // wrote it and that no earlier trigger was left behind by the delete.
    Libraries::Kernel::sceKernelWaitEqueue(eq, &ev, 1, &n, &zero);
    EXPECT_EQ(n, 0);
}

// A presenter that keeps every frame: the flips stay pending until the test shows them.
std::mutex g_held_mutex;
// Filled in step with the two vectors below, in hand-over order. TakeHeld empties only this one,
// so indexes match across the three only until the first take.
std::vector<std::function<void()>> g_held;
std::vector<u64> g_held_addresses;
std::vector<bool> g_held_srgb;

// Lets a test decide when, on which thread and in which port state a flip completes.
class HeldFlips : public Flips {
protected:
    // Clearing first drops completions that an earlier test left unrun, so counts start from zero.
    VideoOutConfig Config() override {
        std::scoped_lock lock{g_held_mutex};
        g_held.clear();
        g_held_addresses.clear();
        g_held_srgb.clear();
        VideoOutConfig config;
        // Stores the completion and returns without calling it, which keeps the flip in the
        // pending count.
        config.hooks.enqueue = [](u64 address, bool srgb, u64, bool, std::function<void()> completion) {
            std::scoped_lock lock{g_held_mutex};
            g_held.push_back(std::move(completion));
            g_held_addresses.push_back(address);
            g_held_srgb.push_back(srgb);
        };
        return config;
    }
    // Polls once per vblank until n completions are parked or 120 seconds pass. The result can be
    // below n on timeout or above it, so callers compare it. Completions already taken no longer
    // count: after TakeHeld, the next one is waited for with 1.
    static std::size_t WaitHeld(std::size_t n) {
        const s64 deadline = Host::SteadyNanos() + 120'000'000'000;
        while (Host::SteadyNanos() < deadline) {
            {
                // The lock ends with this block; held across the vblank wait below, it would keep
                // the hook from adding anything.
                std::scoped_lock lock{g_held_mutex};
                if (g_held.size() >= n) {
                    return g_held.size();
                }
            }
            sceVideoOutWaitVblank(1);
        }
        std::scoped_lock lock{g_held_mutex};
        return g_held.size();
    }
    static std::vector<std::function<void()>> TakeHeld() {
        std::scoped_lock lock{g_held_mutex};
        // The returned vector is move-constructed before the lock is released, which leaves g_held
        // empty for new flips. Callers then run the completions without holding the mutex.
        return std::move(g_held);
    }
};

TEST_F(HeldFlips, FullQueueRefusesBufferFlipsOnly) {
    Open();
    for (int i = 0; i < kMaxPendingFlips; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, i % 2, 1, i), 0) << i;
    }
    EXPECT_EQ(sceVideoOutIsFlipPending(1), kMaxPendingFlips);
    // The limit counts flips not yet completed, so with none completed the next buffer flip is
    // refused.
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 99), kErrorFlipQueueFull);
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 99), 0) << "a flip without a buffer is never refused";
    EXPECT_EQ(sceVideoOutIsFlipPending(1), kMaxPendingFlips + 1);

    // All of them reach the hook although none has completed, so handing over a flip does not wait
    // for the one before.
    ASSERT_EQ(WaitHeld(kMaxPendingFlips + 1), kMaxPendingFlips + 1u);
    for (auto& completion : TakeHeld()) {
        completion();
    }
    const OrbisVideoOutFlipStatus s = FlipStatus();
    // The refused flip also carried 99, so the argument alone would not tell them apart; the count
    // shows that only the accepted one went through.
    EXPECT_EQ(s.count, kMaxPendingFlips + 1u);
    EXPECT_EQ(s.flipPendingNum, 0);
    EXPECT_EQ(s.flipArg, 99);
}

TEST_F(HeldFlips, SrgbOnlyForTheOneSrgbFormat) {
    // Opens without the helper, so that no buffers are registered yet and the groups below get
    // indexes 0, 1 and 2.
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const u64 a0 = 0x1000, a1 = 0x2000, a2 = 0x3000;
    const OrbisVideoOutBufferAttribute srgb = Attribute(0x80000000), abgr = Attribute(0x80002200),
                                       ten = Attribute(0x88000000);
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 3, &a0, 1, &srgb), 0);
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 4, &a1, 1, &abgr), 1);
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 5, &a2, 1, &ten), 2);
    for (s32 slot : {3, 4, 5, -1}) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, slot, 1, slot), 0);
    }
    // The first four must be handed over before the attribute changes, or their recorded format
    // could depend on timing.
    ASSERT_EQ(WaitHeld(4), 4u);
    // The next flip of a slot uses its group's replaced attribute.
    ASSERT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 0, &abgr), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 3, 1, 3), 0);
    ASSERT_EQ(WaitHeld(5), 5u);
    std::scoped_lock lock{g_held_mutex};
    // Index -1 is handed over with address 0, and slot 3 appears twice with the same address.
    EXPECT_EQ(g_held_addresses, (std::vector<u64>{a0, a1, a2, 0, a0}));
    // Slot 3 is true at first and false at the end, because its group 0 was switched from
    // 0x80000000 to 0x80002200 in between.
    EXPECT_EQ(g_held_srgb, (std::vector<bool>{true, false, false, false, false}));
}

TEST_F(HeldFlips, CompletionsAfterCloseOrTeardownChangeNothing) {
    Open();
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 1), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 1, 1, 2), 0);
    ASSERT_EQ(WaitHeld(2), 2u);
    // One completion is kept for the closed port and one for the reopened port.
    auto held = TakeHeld();
    ASSERT_EQ(sceVideoOutClose(1), 0);
    held[0]();
    OrbisVideoOutFlipStatus s = FlipStatus();
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.flipArg, -1);

    // Opened again, the port still takes nothing from a flip submitted before the Close.
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    held[1]();
    s = FlipStatus();
    EXPECT_EQ(s.count, 0u);
    // A late completion that still decremented the count would show up here as -1.
    EXPECT_EQ(s.flipPendingNum, 0);

    // Close dropped the registered buffers, so only a flip without a buffer can be submitted here.
    ASSERT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 3), 0);
    ASSERT_EQ(WaitHeld(1), 1u);
    held = TakeHeld();
    DestroyVideoOutDriver();
    held[0](); // the driver is gone; the completion only finds its gate closed
    CreateVideoOutDriver({});
}

// Completions run on a presenter thread while the game closes and reopens the port: each sees the
// port open or closed, never half reset, so the pending count never goes below zero.
TEST_F(HeldFlips, CompletionsRacingCloseSeeAWholePort) {
    Open();
    std::atomic<bool> stop{false};
    std::thread presenter([&] {
        while (!stop.load()) {
            for (auto& completion : TakeHeld()) {
                completion();
            }
            std::this_thread::yield();
        }
    });
    const OrbisVideoOutBufferAttribute a = Attribute();
    for (int round = 0; round < 200; ++round) {
        sceVideoOutSubmitFlip(1, -1, 1, round);
        // Rounds 9, 19 and so on up to 199 close the port, which gives 20 resets with up to ten
        // flips outstanding at each.
        if (round % 10 == 9) {
            ASSERT_EQ(sceVideoOutClose(1), 0);
            ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
            // Close frees the slots, so they have to be registered again after each reopen.
            ASSERT_GE(sceVideoOutRegisterBuffers(1, 0, kAddresses, 2, &a), 0);
        }
        const OrbisVideoOutFlipStatus s = FlipStatus();
        ASSERT_GE(s.flipPendingNum, 0) << round;
        // Only 200 flips are ever submitted, so a larger count would mean one was counted twice.
        ASSERT_LE(s.count, 200u) << round;
    }
    stop.store(true);
    presenter.join();
}

// Game threads unregister and flip the same buffers at once: every flip is either accepted or
// refused with the invalid-index code, and the process goes on.
TEST_F(Flips, UnregisterRacingFlipsIsRefusedNotFatal) {
    // No buffers are registered up front, because the loop below needs slots 0 and 1 free on its
    // first pass.
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const OrbisVideoOutBufferAttribute a = Attribute();
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop.load()) {
            const s32 rc = sceVideoOutSubmitFlip(1, 0, 1, 0);
            // A full queue is a valid answer too, since this loop submits without waiting for
            // vblanks.
            EXPECT_TRUE(rc == 0 || rc == kErrorInvalidIndex || rc == kErrorFlipQueueFull) << rc;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const s32 group = sceVideoOutRegisterBuffers(1, 0, kAddresses, 2, &a);
        ASSERT_GE(group, 0);
        ASSERT_EQ(sceVideoOutUnregisterBuffers(1, group), 0);
    }
    stop.store(true);
    flipper.join();
}

// Game threads add and delete vblank and flip events while the vblank thread walks the lists.
TEST_F(Flips, EventListsChangeWhileTheVblankThreadWalksThem) {
    Open();
    const auto eq1 = NewQueue();
    const auto eq2 = NewQueue();
    std::atomic<bool> stop{false};
    // Submits a flip per vblank so that the flip event list is walked as well, not just the vblank
    // list.
    std::thread flipper([&] {
        while (!stop.load()) {
            sceVideoOutSubmitFlip(1, -1, 1, 0);
            sceVideoOutWaitVblank(1);
        }
    });
    OrbisVideoOutVblankStatus before{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &before), 0);
    const s64 end = Host::SteadyNanos() + 100'000'000;
    while (Host::SteadyNanos() < end) {
        for (auto eq : {eq1, eq2}) {
            ASSERT_EQ(sceVideoOutAddVblankEvent(eq, 1, nullptr), 0);
            ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), 0);
        }
        // Deleting starts only after both queues were added, so each list grows to two entries and
        // shrinks to none on every pass.
        for (auto eq : {eq1, eq2}) {
            ASSERT_EQ(sceVideoOutDeleteVblankEvent(eq, 1), 0);
            ASSERT_EQ(sceVideoOutDeleteFlipEvent(eq, 1), 0);
        }
    }
    stop.store(true);
    flipper.join();
    // The queues end as they began: every registration was taken back.
    EXPECT_TRUE(Driver()->Port().vblankEventQueues.empty());
    EXPECT_TRUE(Driver()->Port().flipEventQueues.empty());
    EXPECT_EQ(Libraries::Kernel::EventQueueRegistry::Find(static_cast<s32>(eq1))->EventCount(), 0u);
}

TEST_F(Flips, CloseRemovesTheEventsAndResetsThePort) {
    Open();
    const auto eq = NewQueue();
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, 1, nullptr), 0);
    // A rate other than 0 is set so that the reset by Close is visible.
    ASSERT_EQ(sceVideoOutSetFlipRate(1, 2), 0);
    ASSERT_EQ(sceVideoOutClose(1), 0);
    // Close takes the events out of the queue but leaves the queue itself registered, so it can
    // still be found.
    auto queue = Libraries::Kernel::EventQueueRegistry::Find(static_cast<s32>(eq));
    EXPECT_EQ(queue->EventCount(), 0u);
    EXPECT_EQ(Driver()->Port().flipRate.load(), 0);
    EXPECT_EQ(Driver()->Port().buffers[0].group, -1);
    EXPECT_EQ(FlipStatus().currentBuffer, -1);
}

// A closed queue is skipped at trigger time and keeps its place in the list.
TEST_F(Flips, ClosedQueueIsSkipped) {
    Open();
    const auto gone = NewQueue();
    const auto eq = NewQueue();
    // The closed queue is added ahead of the live one, so a trigger that gave up at it would leave
    // the wait below without an event.
    ASSERT_EQ(sceVideoOutAddFlipEvent(gone, 1, nullptr), 0);
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), 0);
    ASSERT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(gone), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 3), 0);
    OrbisKernelEvent ev{};
    ASSERT_EQ(WaitEvent(eq, &ev), 1);
    EXPECT_EQ(ev.ident, kFlipEventId);
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(gone, 1), kErrorInvalidEventQueue);
}

} // namespace
} // namespace VideoOutTest

namespace VideoOutTest {
namespace {

// The vblank thread takes the display timing's correction once per tick; a correction hook that
// sleeps stalls the thread right there.
std::atomic<s64> g_stall_ns{0};
// While true, the vblank thread stays parked in the hook. Storing false is not enough to wake it;
// notify_all must follow.
std::atomic<bool> g_hold{false};

class StalledVblanks : public VideoOut {
protected:
    VideoOutConfig Config() override {
        g_stall_ns = 0;
        g_hold = false;
        VideoOutConfig config;
        config.hooks.take_vblank_correction = []() -> s64 {
            // The exchange takes the stall and clears it in one step, so a single tick sleeps and
            // later ones run normally.
            if (const s64 stall = g_stall_ns.exchange(0); stall > 0) {
                Host::SleepUntil(Host::SteadyNanos() + stall);
            }
            while (g_hold.load()) {
                g_hold.wait(true);
            }
            return 0;
        };
        return config;
    }
    // A test that ends early may leave the vblank thread parked, so it is released before the base
    // teardown runs.
    void TearDown() override {
        g_hold = false;
        g_hold.notify_all();
        VideoOut::TearDown();
    }
    static u64 Count() {
        OrbisVideoOutVblankStatus s{};
        EXPECT_EQ(sceVideoOutGetVblankStatus(1, &s), 0);
        return s.count;
    }
};

TEST_F(StalledVblanks, StallAddsTheMissedVblanksWithoutTicks) {
    ASSERT_EQ(sceVideoOutWaitVblank(1), 0);
    TakeVideoOutCounters();
    const u64 before = Count();
    g_stall_ns = 100'000'000; // six periods at 60 fps
    const s64 deadline = Host::SteadyNanos() + 120'000'000'000;
    // Eight is more than the six periods slept through, so the loop also covers ordinary ticks
    // after the stall.
    while (Count() < before + 8 && Host::SteadyNanos() < deadline) {
        sceVideoOutWaitVblank(1);
    }
    // Ticks are taken before the count is read, so a vblank falling between the two can only widen
    // the gap checked below.
    const u64 ticks = TakeVideoOutCounters().vblank_ticks;
    const u64 advanced = Count() - before;
    EXPECT_GE(advanced, 8u);
    EXPECT_LT(ticks, advanced) << "the missed vblanks were counted, not replayed";
}

TEST_F(StalledVblanks, WaitForAVblankThatNeverComesIsBounded) {
    ASSERT_EQ(sceVideoOutWaitVblank(1), 0);
    g_hold = true;
    // Past the tick that takes the hold, no vblank comes any more; the wait still returns.
    ASSERT_EQ(sceVideoOutWaitVblank(1), 0);
    const u64 stuck = Count();
    // The result is 0 even without a vblank, so 0 does not prove that one passed; the unchanged
    // count shows that none did.
    EXPECT_EQ(sceVideoOutWaitVblank(1), 0);
    EXPECT_EQ(Count(), stuck);
    g_hold = false;
    g_hold.notify_all();
}

} // namespace
} // namespace VideoOutTest
