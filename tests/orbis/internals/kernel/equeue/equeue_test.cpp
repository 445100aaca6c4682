/*
 * These tests put the guest's event queue calls through whole round trips: make a queue, register
 * events on it, trigger them and check what a wait hands back. Two families of calls reach the
 * same queues: the sceKernel calls return an error code, while posix_kevent returns -1 and leaves
 * the reason in GuestErrno. Some tests also take the EventQueue from the registry, to look at its
 * state or to drive it directly. Waits that have to block run on another thread, and the test then
 * triggers an event or removes the queue to end them.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "host/clock.h"
#include "orbis/common/errno.h"
#include "orbis/internals/kernel/equeue/equeue.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "support/log_capture.h"
#include "equeue_fixture.h"

namespace EqueueTest {
namespace {

TEST_F(Equeue, CreateAndDeleteArguments) {
    SceKernelEqueue eq = -1;
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, "x"), kEinval);
    EXPECT_EQ(sceKernelCreateEqueue(&eq, nullptr), kEinval);
    // The longest name is 32 characters without the terminator: 33 are refused here and 32 are
    // accepted below.
    EXPECT_EQ(sceKernelCreateEqueue(&eq, std::string(33, 'n').c_str()), kEnametoolong);
    // None of the refused calls may write to the output, so it still holds its starting value.
    EXPECT_EQ(eq, -1);
    ASSERT_EQ(sceKernelCreateEqueue(&eq, std::string(32, 'n').c_str()), 0);
    EXPECT_EQ(EventQueueRegistry::Find(static_cast<s32>(eq))->Name(), std::string(32, 'n'));
    // A queue takes up a descriptor in the same table as files, which is why posix_close can end
    // one too.
    const auto file = Core::FileSys::GetHandleTable().GetFile(static_cast<s32>(eq));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type.load(), Core::FileSys::FileType::Equeue);
    EXPECT_EQ(sceKernelDeleteEqueue(eq), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(eq), kEbadf);
    EXPECT_FALSE(Core::FileSys::GetHandleTable().GetFile(static_cast<s32>(eq)));
    EXPECT_EQ(sceKernelDeleteEqueue(12345), kEbadf);
}

TEST_F(Equeue, WaitArgumentsAndEmptyPolls) {
    const SceKernelEqueue eq = NewQueue();
    OrbisKernelEvent ev[2]{};
    s32 out = -1;
    // A null time-out means no limit, so each of these calls must fail on its arguments before it
    // starts to wait; otherwise the test would block here.
    EXPECT_EQ(sceKernelWaitEqueue(9999, ev, 2, &out, nullptr), kEbadf);
    EXPECT_EQ(sceKernelWaitEqueue(eq, nullptr, 2, &out, nullptr), kEfault);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(sceKernelWaitEqueue(eq, ev, 0, &out, nullptr), kEinval);
    // Unlike the two failures above, a count of zero does write the output: no events.
    EXPECT_EQ(out, 0);
    out = -1;
    EXPECT_EQ(sceKernelWaitEqueue(eq, ev, -3, &out, nullptr), kEinval);
    const WaitResult polled = Poll(eq);
    EXPECT_EQ(polled.rc, kEtimedout);
    EXPECT_EQ(polled.count, 0);
    const u32 short_wait = 2000;
    EXPECT_EQ(Wait(eq, &short_wait).rc, kEtimedout);
    const OrbisKernelTimespec zero{0, 0};
    // The same empty queue polled through kevent is a success with 0 events, not a time-out error.
    EXPECT_EQ(posix_kevent(static_cast<s32>(eq), nullptr, 0, ev, 2, &zero), 0);
}

TEST_F(Equeue, UserEventsLevelAndEdge) {
    const SceKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), 0);
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, -2), 0);
    // Id 3 was never added, so the queue is found but the event is not; the next call fails
    // earlier, on the queue itself.
    EXPECT_EQ(sceKernelTriggerUserEvent(eq, 3, 0), kEnoent);
    EXPECT_EQ(sceKernelTriggerUserEvent(9999, 1, 0), kEbadf);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 1, 0x1111), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, -2, 0x2222), 0);

    // One poll returns both events, and the checks below rely on the level event coming before the
    // edge event.
    WaitResult first = Poll(eq);
    ASSERT_EQ(first.rc, 0);
    ASSERT_EQ(first.count, 2);
    EXPECT_EQ(first.ev[0].ident, 1u);
    EXPECT_EQ(first.ev[0].filter, kFilterUser);
    EXPECT_EQ(first.ev[0].udata, 0x1111u);
    EXPECT_EQ(first.ev[1].ident, ~u64{0} - 1); // -2 sign-extended
    EXPECT_EQ(first.ev[1].udata, 0x2222u);
    // The level event is reported by every wait; the edge event once.
    for (int i = 0; i < 2; ++i) {
        const WaitResult again = Poll(eq);
        ASSERT_EQ(again.count, 1);
        EXPECT_EQ(again.ev[0].ident, 1u);
    }
    // Adding it again keeps it triggered and resets its user data.
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), 0);
    const WaitResult readded = Poll(eq);
    // No trigger came after the second add, so this report shows that the triggered state outlived
    // it, while 0x1111 gave way to 0.
    ASSERT_EQ(readded.count, 1);
    EXPECT_EQ(readded.ev[0].udata, 0u);

    EXPECT_EQ(sceKernelDeleteUserEvent(eq, 1), 0);
    EXPECT_EQ(sceKernelDeleteUserEvent(eq, 1), kEnoent);
    // The event was still triggered when it was deleted; deletion has to drop the pending report
    // as well.
    EXPECT_EQ(Poll(eq).rc, kEtimedout);
}

TEST_F(Equeue, WaitersWakeOnTriggers) {
    const SceKernelEqueue eq = NewQueue();
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, 7), 0);
    // Without and with a time-out.
    auto untimed = WaitAsync(eq);
    // Nothing is triggered yet, so a future that is ready this early means the wait returned
    // without an event.
    ASSERT_EQ(untimed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 7, 70), 0);
    const WaitResult a = Collect(untimed);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ev[0].udata, 70u);

    auto timed = WaitAsync(eq, kGenerousUs);
    // Nothing checks that the thread is already waiting. If the trigger comes first, the edge
    // event stays pending until the wait reports it, so both orders end with 71.
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 7, 71), 0);
    const WaitResult b = Collect(timed);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.ev[0].udata, 71u);

    // Several waiters: each trigger wakes one; all are served in the end.
    std::vector<std::future<WaitResult>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(WaitAsync(eq));
    }
    std::atomic<int> served{0};
    for (int i = 0; i < 3; ++i) {
        // The next trigger is held back until this one has released a waiter, so that it cannot
        // land on an edge event that is still unreported and leave a waiter without its own.
        ASSERT_EQ(sceKernelTriggerUserEvent(eq, 7, 100 + i), 0);
        const s64 deadline = Host::SteadyNanos() + std::chrono::nanoseconds(kGenerous).count();
        for (;;) {
            int ready = 0;
            for (auto& w : waiters) {
                // A zero wait only looks at the state; the result stays in the future for Collect.
                ready += w.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            }
            // In round i = 1, for example, two waiters must have finished. Past the deadline the
            // loop ends with the smaller number and the assertion below fails.
            if (ready > i || Host::SteadyNanos() > deadline) {
                served = ready;
                break;
            }
            std::this_thread::yield();
        }
        // Exact equality also catches a trigger that released more than one waiter.
        ASSERT_EQ(served.load(), i + 1);
    }
    for (auto& w : waiters) {
        EXPECT_EQ(Collect(w).count, 1);
    }
}

// Deleting a queue, by its own call or by closing its descriptor, wakes every waiter with the
// bad-queue error; none is left on a freed queue.
TEST_F(Equeue, DeletionWakesWaiters) {
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close);
        const SceKernelEqueue eq = NewQueue();
        ASSERT_EQ(sceKernelAddUserEvent(eq, 1), 0);
        // The weak pointer watches the queue's lifetime without prolonging it.
        std::weak_ptr<EventQueue> weak = EventQueueRegistry::Find(static_cast<s32>(eq));
        auto untimed = WaitAsync(eq);
        auto timed = WaitAsync(eq, kGenerousUs);
        // Both threads must be inside the wait before the queue goes. A late one would get the
        // same error from a failed lookup and prove nothing about being woken.
        ASSERT_TRUE(WaitForWaiters(eq, 2));
        ASSERT_EQ(untimed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        if (by_close) {
            EXPECT_EQ(posix_close(static_cast<s32>(eq)), 0);
        } else {
            EXPECT_EQ(sceKernelDeleteEqueue(eq), 0);
        }
        EXPECT_FALSE(EventQueueRegistry::Find(static_cast<s32>(eq)));
        for (auto* f : {&untimed, &timed}) {
            const WaitResult r = Collect(*f);
            EXPECT_EQ(r.rc, kEbadf);
            // The fixture starts the count at -1, so 0 shows that the interrupted wait wrote it.
            EXPECT_EQ(r.count, 0);
        }
        // Both waits have returned by now, so no reference to the queue may remain.
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(sceKernelAddUserEvent(eq, 1), kEbadf);
    }
}

// A reused descriptor number belongs to the new queue only: the old one's late expiries and its
// closing do not reach it.
TEST_F(Equeue, ReusedDescriptorStartsClean) {
    const SceKernelEqueue first = NewQueue("first");
    ASSERT_EQ(sceKernelAddTimerEvent(first, 1, 5000, 0), 0);
    ASSERT_EQ(posix_close(static_cast<s32>(first)), 0);
    const SceKernelEqueue second = NewQueue("second");
    // The test depends on the number being handed out again; with another number the old timer
    // could not be mistaken for the new queue's.
    ASSERT_EQ(second, first);
    // An hour: the new queue's own timer cannot end the wait below, however late it runs.
    ASSERT_EQ(sceKernelAddTimerEvent(second, 2, 3'600'000'000u, 0), 0);
    // Ten times the first timer's 5,000 us, so an expiry that outlived its queue would fall inside
    // this wait.
    const u32 wait_us = 50'000;
    EXPECT_EQ(Wait(second, &wait_us).rc, kEtimedout);
    EXPECT_EQ(EventQueueRegistry::Find(static_cast<s32>(second))->Name(), "second");
}

TEST_F(Equeue, KeventChanges) {
    const s32 kq = posix_kqueue();
    ASSERT_GE(kq, 0);
    // posix_kqueue takes no name, so the queue is named after its own number.
    EXPECT_EQ(EventQueueRegistry::Find(kq)->Name(), "kqueue" + std::to_string(kq));
    OrbisKernelEvent out[4]{};
    const OrbisKernelTimespec zero{0, 0};

    // An unsupported filter is logged and skipped; the valid change after it applies.
    const OrbisKernelEvent changes[] = {
        {5, -1 /* Read */, kEvAdd, 0, 0, 0},
        {6, kFilterUser, kEvAdd | kEvClear, 0, 0, 0x60},
        {6, kFilterUser, 0, kNoteTrigger, 0, 0x61},
    };
    // With room for 0 events the call applies the changes and returns without waiting, despite the
    // null time-out. The skipped filter does not turn the result into an error.
    const std::string log = TestSupport::CaptureLog([&] { EXPECT_EQ(posix_kevent(kq, changes, 3, out, 0, nullptr), 0); });
    EXPECT_NE(log.find("Unsupported event filter Read"), std::string::npos) << log;
    ASSERT_EQ(posix_kevent(kq, nullptr, 0, out, 4, &zero), 1);
    EXPECT_EQ(out[0].ident, 6u);
    // The trigger's user data, 0x61, replaces the 0x60 given when the event was added.
    EXPECT_EQ(out[0].udata, 0x61u);

    const OrbisKernelEvent missing[] = {{9, kFilterUser, kEvDelete, 0, 0, 0}};
    // Cleared first, so that the value checked below comes from this call.
    GuestErrno = 0;
    EXPECT_EQ(posix_kevent(kq, missing, 1, out, 0, nullptr), -1);
    // The errno values in this test are the low parts of the fixture's codes: 2 for kEnoent, 22
    // for kEinval, 14 for kEfault and 9 for kEbadf.
    EXPECT_EQ(GuestErrno, 2);
    const OrbisKernelEvent trigger_missing[] = {{9, kFilterUser, 0, kNoteTrigger, 0, 0}};
    EXPECT_EQ(posix_kevent(kq, trigger_missing, 1, out, 0, nullptr), -1);
    EXPECT_EQ(GuestErrno, 2);

    // Counts and time-outs the guest can get wrong are refused, not trusted.
    GuestErrno = 0;
    EXPECT_EQ(posix_kevent(kq, nullptr, 0, out, -1, &zero), -1);
    EXPECT_EQ(GuestErrno, 22);
    // One negative second, and a nanosecond part of a full second, which is one more than the
    // largest valid value.
    for (const OrbisKernelTimespec bad : {OrbisKernelTimespec{-1, 0}, OrbisKernelTimespec{0, 1'000'000'000}}) {
        GuestErrno = 0;
        EXPECT_EQ(posix_kevent(kq, nullptr, 0, out, 1, &bad), -1);
        EXPECT_EQ(GuestErrno, 22);
    }
    const OrbisKernelEvent bad_record[] = {{1, kFilterHrTimer, kEvAdd, 0, 0x10, 0}};
    GuestErrno = 0;
    EXPECT_EQ(posix_kevent(kq, bad_record, 1, out, 0, nullptr), -1);
    EXPECT_EQ(GuestErrno, 14);
    GuestErrno = 0;
    EXPECT_EQ(posix_kevent(kq + 1000, nullptr, 0, out, 1, &zero), -1);
    EXPECT_EQ(GuestErrno, 9);
}

// A time-out beyond 2^32 microseconds waits, instead of wrapping to a short wait.
TEST_F(Equeue, LongKeventTimeoutDoesNotWrap) {
    const s32 kq = posix_kqueue();
    const OrbisKernelEvent add[] = {{1, kFilterUser, kEvAdd | kEvClear, 0, 0, 0}};
    ASSERT_EQ(posix_kevent(kq, add, 1, nullptr, 0, nullptr), 0);
    auto waiter = std::async(std::launch::async, [kq] {
        const OrbisKernelTimespec long_wait{4295, 0}; // wraps to about 33 ms modulo 2^32 us
        OrbisKernelEvent ev{};
        return posix_kevent(kq, nullptr, 0, &ev, 1, &long_wait);
    });
    // Without this the 300 ms below could pass before the thread had entered its wait.
    ASSERT_TRUE(WaitForWaiters(kq, 1));
    // 4295 s are 4,295,000,000 us, which is 32,704 us more than 2^32. A wrapped wait would
    // therefore end well within these 300 ms.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_EQ(sceKernelTriggerUserEvent(kq, 1, 0), 0);
    ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
    // The result is the number of events, so 1 means that the trigger ended the wait and not the
    // time-out.
    EXPECT_EQ(waiter.get(), 1);
}

TEST_F(Equeue, Accessors) {
    const OrbisKernelEvent ev{0x1234, kFilterGraphicsCore, 0, 0, -5, 0xABCD};
    EXPECT_EQ(sceKernelGetEventId(&ev), 0x1234u);
    EXPECT_EQ(sceKernelGetEventFilter(&ev), -14);
    // The data is signed and must come back negative.
    EXPECT_EQ(sceKernelGetEventData(&ev), -5);
    EXPECT_EQ(sceKernelGetEventUserData(&ev), 0xABCDu);
}

// -16 and 3 lie outside the named filters on either side, and -8 lies between them without a name;
// all three give an empty string.
TEST(EqueueRecords, FilterNames) {
    EXPECT_EQ(FilterName(-15), "HrTimer");
    EXPECT_EQ(FilterName(-13), "VideoOut");
    EXPECT_EQ(FilterName(-8), "");
    EXPECT_EQ(FilterName(0), "None");
    EXPECT_EQ(FilterName(-16), "");
    EXPECT_EQ(FilterName(3), "");
}

// Display events count their triggers in bits 12 to 15 and keep the upper bits of the last.
TEST_F(Equeue, DisplayEventCounter) {
    const SceKernelEqueue eq = NewQueue();
    const auto queue = EventQueueRegistry::Find(static_cast<s32>(eq));
    KernelEvent flip;
    flip.event = {7, kFilterVideoOut, kEvAdd, 0, 0, 0x77};
    ASSERT_TRUE(queue->AddEvent(flip));
    for (u64 i = 1; i <= 3; ++i) {
        // The low byte repeats the ident and the bits from 16 up carry the payload. After three
        // triggers the counter is 3 and the payload is that of the last one, also 3.
        queue->TriggerEvent(7, kFilterVideoOut, (i << 16) | 7);
    }
    WaitResult r = Poll(eq);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ((static_cast<u64>(r.ev[0].data) >> 12) & 0xF, 3u);
    EXPECT_EQ(static_cast<u64>(r.ev[0].data) >> 16, 3u);
    EXPECT_EQ(r.ev[0].udata, 0x77u);
    // Sixteen triggers would wrap a four-bit counter to 0; it has to stop at 15.
    for (int i = 0; i < 16; ++i) {
        queue->TriggerEvent(7, kFilterVideoOut, (u64{9} << 16) | 7);
    }
    r = Poll(eq);
    EXPECT_EQ((static_cast<u64>(r.ev[0].data) >> 12) & 0xF, 15u);
    // Trigger data 0, or a low byte that is not the ident: triggered, data untouched (0 after
    // the last report).
    for (const u64 data : {u64{0}, (u64{5} << 16) | 6}) {
        queue->TriggerEvent(7, kFilterVideoOut, data);
        r = Poll(eq);
        ASSERT_EQ(r.count, 1);
        EXPECT_EQ(r.ev[0].data, 0);
    }
    KernelEvent special;
    special.event = {254, kFilterVideoOut, kEvAdd, 0, 0, 0};
    ASSERT_TRUE(queue->AddEvent(special));
    // The low byte matches the ident here, yet the data stays 0: ident 254 is reported without a
    // counter or payload.
    queue->TriggerEvent(254, kFilterVideoOut, (u64{1} << 16) | 254);
    r = Poll(eq);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.ev[0].data, 0);
    queue->RemoveVideoOutEvent(7);
    queue->RemoveVideoOutEvent(254);
    EXPECT_EQ(queue->EventCount(), 0u);
}

} // namespace
} // namespace EqueueTest
