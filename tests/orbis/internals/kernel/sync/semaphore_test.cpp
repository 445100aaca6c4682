// Kernel and POSIX semaphores through the entries the game links to: counts, waiter order,
// time-outs, cancellation and deletion, and the POSIX limits.
#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <time.h>
#include <vector>

#include "orbis/common/error_codes.h"
#include "orbis/internals/kernel/sync/kernel_sema.h"
#include "orbis/internals/kernel/sync/posix_sem.h"
#include "support/log_capture.h"
#include "sync_fixture.h"

namespace {

using namespace Libraries::Kernel;
using SyncTest::Entry;
using SyncTest::GuestThread;
using SyncTest::Sce;

using CreateFn = s32(s32*, const char*, u32, s32, s32, const void*);
using WaitFn = s32(s32, s32, u32*);

// Typed pointers to the kernel semaphore entries. These semaphores are named by a small s32 handle
// and return platform error codes directly. The POSIX ones further down keep their handle in a
// guest word, and their sem_ entries report through errno.
struct SemaCalls {
    CreateFn* create = Entry<CreateFn>("sceKernelCreateSema");
    s32 (*destroy)(s32) = Entry<s32(s32)>("sceKernelDeleteSema");
    WaitFn* wait = Entry<WaitFn>("sceKernelWaitSema");
    s32 (*poll)(s32, s32) = Entry<s32(s32, s32)>("sceKernelPollSema");
    s32 (*signal)(s32, s32) = Entry<s32(s32, s32)>("sceKernelSignalSema");
    s32 (*cancel)(s32, s32, s32*) = Entry<s32(s32, s32, s32*)>("sceKernelCancelSema");
};

const SemaCalls& Calls() {
    static const SemaCalls calls;
    return calls;
}

// The default attribute 1 serves waiters in order of arrival, as ServiceOrder shows. If creation
// fails the failure is recorded and the handle may still be -1.
s32 Create(s32 init, s32 max, u32 attr = 1) {
    s32 h = -1;
    EXPECT_EQ(Calls().create(&h, "sema", attr, init, max, nullptr), 0);
    return h;
}

// Tests poll this to learn that a thread is really queued. The count is read under the semaphore's
// own mutex, since waiters change it from other threads. The handle must be live, because the
// result of Get is used without a check.
s32 Waiters(s32 h) {
    KernelSema* s = KernelSemaphores().Get(h);
    std::scoped_lock lock(s->mutex);
    return s->num_waiters;
}
s32 Count(s32 h) { return KernelSemaphores().Get(h)->count.load(); }

// The accepted rows cover attributes 0, 1 and 2 and an initial count equal to the maximum. Each
// refused row breaks a single rule: a count outside 0 to max, a maximum of 0, attribute 3, or no
// name.
TEST(KernelSema, CreationParameters) {
    const SemaCalls& c = Calls();
    struct {
        const char* name;
        u32 attr;
        s32 init;
        s32 max;
        s32 result;
    } const cases[] = {
        {"ok", 1, 0, 1, 0},          {"ok", 0, 1, 1, 0},
        {"ok", 2, 3, 7, 0},          {"init>max", 1, 2, 1, ORBIS_KERNEL_ERROR_EINVAL},
        {"max0", 1, 0, 0, ORBIS_KERNEL_ERROR_EINVAL}, {"attr3", 3, 0, 1, ORBIS_KERNEL_ERROR_EINVAL},
        {nullptr, 1, 0, 1, ORBIS_KERNEL_ERROR_EINVAL}, {"neg", 1, -1, 1, ORBIS_KERNEL_ERROR_EINVAL},
    };
    for (const auto& k : cases) {
        // A new capture for each case, so that a message logged by an earlier one cannot satisfy
        // the check.
        TestSupport::LogCapture log;
        s32 h = -1;
        EXPECT_EQ(c.create(&h, k.name, k.attr, k.init, k.max, nullptr), k.result) << (k.name ? k.name : "null");
        if (k.result == 0) {
            EXPECT_EQ(Count(h), k.init);
            EXPECT_EQ(c.destroy(h), 0);
        } else {
            EXPECT_TRUE(log.Contains("Semaphore creation parameters are invalid!"));
        }
    }
}

TEST(KernelSema, HandlesAreSlotIndicesReusedLastFreedFirst) {
    const SemaCalls& c = Calls();
    // Handles are compared with fixed numbers below, so the table must start out empty.
    KernelSemaphores().Reset();
    const s32 first = Create(0, 1);
    EXPECT_EQ(first, 0);
    const s32 second = Create(0, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(c.destroy(first), 0);
    EXPECT_EQ(c.signal(first, 1), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(c.destroy(first), ORBIS_KERNEL_ERROR_ESRCH);
    // Slot 1 is still in use and slot 2 was never used. Getting 0 again shows that the freed slot
    // is preferred to a new one.
    EXPECT_EQ(Create(0, 1), 0);
    // 2 is the first index past the two slots in use; the others are negative or far out of range.
    for (const s32 bad : {-1, 2, 100000, 0x7FFFFFFF}) {
        EXPECT_EQ(c.poll(bad, 1), ORBIS_KERNEL_ERROR_ESRCH) << bad;
    }
    EXPECT_EQ(c.destroy(0), 0);
    EXPECT_EQ(c.destroy(1), 0);
}

TEST(KernelSema, CountsPollsAndLimits) {
    const SemaCalls& c = Calls();
    const s32 h = Create(1, 4);
    // The semaphore holds 1 unit and 2 are asked for. A poll takes all it needs or nothing, so the
    // count is still 1 afterwards.
    EXPECT_EQ(c.poll(h, 2), ORBIS_KERNEL_ERROR_EBUSY);
    EXPECT_EQ(c.signal(h, 4), ORBIS_KERNEL_ERROR_EINVAL) << "1 + 4 is above the maximum";
    EXPECT_EQ(c.signal(h, 0x7FFFFFFF), ORBIS_KERNEL_ERROR_EINVAL) << "no wrap past the maximum";
    EXPECT_EQ(Count(h), 1);
    // 1 + 3 is exactly the maximum of 4 and is allowed, and the poll for 4 then takes everything.
    EXPECT_EQ(c.signal(h, 3), 0);
    EXPECT_EQ(c.poll(h, 4), 0);
    EXPECT_EQ(Count(h), 0);
    // Needs that could be granted at once or never are refused.
    for (const s32 need : {0, -3, 5}) {
        EXPECT_EQ(c.poll(h, need), ORBIS_KERNEL_ERROR_EINVAL) << need;
        // No time-out is given, so the refusal has to come before the wait: if it slept, this call
        // would not return.
        EXPECT_EQ(c.wait(h, need, nullptr), ORBIS_KERNEL_ERROR_EINVAL) << need;
    }
    EXPECT_EQ(Count(h), 0);
    EXPECT_EQ(c.destroy(h), 0);
}

// The time-out is read and written. It goes in as microseconds and comes back as the time left: 0
// after expiry, the remainder after a grant that had to wait, and unchanged if there was no wait.
TEST(KernelSema, TimeOuts) {
    const SemaCalls& c = Calls();
    const s32 h = Create(0, 2);
    u32 timeout = 0;
    EXPECT_EQ(c.wait(h, 1, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(Waiters(h), 0);
    timeout = 3000;
    EXPECT_EQ(c.wait(h, 1, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(Waiters(h), 0);

    // Granted before the time-out: the rest of the time is left in it.
    timeout = SyncTest::kHangGuardUs;
    std::atomic<s32> result{-1};
    std::thread waiter([&] { result = c.wait(h, 2, &timeout); });
    // Signalling before the thread is queued would let the wait succeed at once and leave the
    // time-out untouched, which is a different case.
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Waiters(h) == 1; }));
    EXPECT_EQ(c.signal(h, 2), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_GT(timeout, 0u);
    EXPECT_LE(timeout, SyncTest::kHangGuardUs); // whole microseconds elapsed are taken off
    // The two units went straight to the waiter, so none stay in the count.
    EXPECT_EQ(Count(h), 0);

    // Enough units at once: the time-out value is not touched.
    EXPECT_EQ(c.signal(h, 1), 0);
    timeout = 77;
    EXPECT_EQ(c.wait(h, 1, &timeout), 0);
    EXPECT_EQ(timeout, 77u);
    EXPECT_EQ(c.destroy(h), 0);
}

// A waiter whose need is larger than the count stays while a later, smaller one is served.
TEST(KernelSema, SignalServesEveryWaiterThatFits) {
    const SemaCalls& c = Calls();
    const s32 h = Create(0, 8);
    std::atomic<s32> big{-1};
    std::atomic<s32> small{-1};
    std::thread five([&] { big = c.wait(h, 5, nullptr); });
    // The larger need has to be queued first, or serving the smaller one would not show that a
    // waiter had been passed over.
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Waiters(h) == 1; }));
    std::thread two([&] { small = c.wait(h, 2, nullptr); });
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Waiters(h) == 2; }));
    // 3 units cannot cover the need of 5, so that waiter is passed over; the second takes 2 and
    // leaves 1. The later signal of 4 brings the count to 5, just enough for the first.
    EXPECT_EQ(c.signal(h, 3), 0);
    two.join();
    EXPECT_EQ(small.load(), 0);
    EXPECT_EQ(big.load(), -1);
    EXPECT_EQ(Count(h), 1);
    EXPECT_EQ(Waiters(h), 1);
    EXPECT_EQ(c.signal(h, 4), 0);
    five.join();
    EXPECT_EQ(big.load(), 0);
    EXPECT_EQ(Count(h), 0);
    EXPECT_EQ(c.destroy(h), 0);
}

// A producer adds units as fast as the maximum lets it while a consumer takes them, so that
// waits and signals meet every way round: a wait that finds its unit, one that queues while a
// signal adds without the lock, one that sleeps. A lost wake-up ends a wait by its time-out (the
// hang guard: a producer held off the processor must not pass for one).
TEST(KernelSema, ProducerAndConsumerLoseNoWakeUp) {
    const SemaCalls& c = Calls();
    // The low maximum keeps the count close to zero, so both sides keep running into each other
    // instead of working through a store of units.
    const s32 h = Create(0, 2);
    constexpr int kUnits = 200000;
    std::atomic<bool> lost{false};
    std::thread producer([&] {
        for (int i = 0; i < kUnits && !lost; ++i) {
            // A signal above the maximum is refused, so the producer retries until the consumer
            // has made room. Testing `lost` here lets it stop once the consumer has given up, and
            // the join below can return.
            while (c.signal(h, 1) != 0 && !lost) {
            }
        }
    });
    for (int i = 0; i < kUnits && !lost; ++i) {
        // Set anew for each unit, because a wait that slept writes the time left back into it.
        u32 timeout = SyncTest::kHangGuardUs;
        lost = c.wait(h, 1, &timeout) != 0;
    }
    producer.join();
    ASSERT_FALSE(lost.load());
    // As many units were taken as were added, 200000 each, so anything left over would be a unit
    // counted twice.
    EXPECT_EQ(Count(h), 0);
    EXPECT_EQ(Waiters(h), 0);
    EXPECT_EQ(c.destroy(h), 0);
}

// Guest threads of priority 700 and then 600 wait for one unit each.
std::vector<int> ServiceOrder(u32 attr) {
    const SemaCalls& c = Calls();
    const s32 h = Create(0, 2, attr);
    // Guards `order`, which both guest threads append to while the main thread reads its size.
    std::mutex lock;
    std::vector<int> order;
    auto waiter = [&](int priority) {
        return [&, priority] {
            // Each thread sets its own priority, and does so before the wait so that it is in
            // place when the thread queues.
            CurrentThread()->attr.priority = priority;
            EXPECT_EQ(c.wait(h, 1, nullptr), 0);
            std::scoped_lock l(lock);
            order.push_back(priority);
        };
    };
    // The thread of 700 is known to be queued before the one of 600 starts. Arrival order and
    // priority order then give opposite results, and the returned list tells which was used.
    GuestThread low(waiter(700));
    EXPECT_TRUE(SyncTest::WaitUntil([&] { return Waiters(h) == 1; }));
    GuestThread high(waiter(600));
    EXPECT_TRUE(SyncTest::WaitUntil([&] { return Waiters(h) == 2; }));
    EXPECT_EQ(c.signal(h, 1), 0);
    // The first thread served must have recorded itself before the second unit is given out.
    // Otherwise both would be awake together and could append in either order.
    EXPECT_TRUE(SyncTest::WaitUntil([&] {
        std::scoped_lock l(lock);
        return order.size() == 1;
    }));
    EXPECT_EQ(c.signal(h, 1), 0);
    low.Join();
    high.Join();
    EXPECT_EQ(c.destroy(h), 0);
    return order;
}

// The lower number is the more urgent one: attributes 0 and 2 serve 600 first although it came
// last, while attribute 1 serves in order of arrival.
TEST(KernelSema, WaitersInPriorityOrFifoOrder) {
    EXPECT_EQ(ServiceOrder(0), (std::vector<int>{600, 700}));
    EXPECT_EQ(ServiceOrder(2), (std::vector<int>{600, 700}));
    EXPECT_EQ(ServiceOrder(1), (std::vector<int>{700, 600}));
}

// Runs the same set of three waiters twice, ended once by a cancel and once by deletion. The two
// differ in the error the waiters get and in whether the semaphore can still be used.
TEST(KernelSema, CancelAndDeleteEndEveryWait) {
    const SemaCalls& c = Calls();
    for (const bool cancel : {true, false}) {
        const s32 h = Create(2, 9);
        // Takes both initial units so that the waits below block. It also leaves the count at 0,
        // so a return to 2 after the cancel can only come from the stored initial count.
        EXPECT_EQ(c.poll(h, 2), 0);
        constexpr int kWaiters = 3;
        std::atomic<int> ended{0};
        std::vector<std::thread> threads;
        std::vector<s32> results(kWaiters, -1);
        std::vector<u32> timeouts(kWaiters, SyncTest::kHangGuardUs);
        for (int i = 0; i < kWaiters; ++i) {
            threads.emplace_back([&, i] {
                // Only the first waiter has a time-out, so waits with and without one are both
                // ended. Each thread writes its own element, and the vectors are read after the
                // joins.
                results[i] = c.wait(h, 1, i == 0 ? &timeouts[i] : nullptr);
                ended.fetch_add(1);
            });
        }
        ASSERT_TRUE(SyncTest::WaitUntil([&] { return Waiters(h) == kWaiters; }));
        if (cancel) {
            s32 waiting = -1;
            EXPECT_EQ(c.cancel(h, -1, &waiting), 0);
            EXPECT_EQ(waiting, kWaiters);
        } else {
            EXPECT_EQ(c.destroy(h), 0);
        }
        for (auto& t : threads) {
            t.join();
        }
        const s32 expected = cancel ? ORBIS_KERNEL_ERROR_ECANCELED : ORBIS_KERNEL_ERROR_EACCES;
        for (const s32 r : results) {
            EXPECT_EQ(r, expected);
        }
        // A wait that was cut short reports no time left, even though its time-out had not run
        // out.
        EXPECT_EQ(timeouts[0], 0u);
        if (cancel) {
            EXPECT_EQ(Count(h), 2) << "a negative count restores the initial count";
            // The waiter count is optional. A count that is not negative replaces the present one,
            // here 2 by 5, within the maximum of 9.
            EXPECT_EQ(c.cancel(h, 5, nullptr), 0);
            EXPECT_EQ(Count(h), 5);
            EXPECT_EQ(c.destroy(h), 0);
        }
    }
}

// ---- POSIX semaphores ----

using SemFn = int(u64*);

// Typed pointers to the POSIX semaphore entries in both families. The sem_ forms return -1 and set
// GuestErrno, while the scePthreadSem forms return the platform code itself. timedwait takes an
// absolute time; the other two timed waits take relative microseconds.
struct PosixCalls {
    int (*init)(u64*, s32, u32) = Entry<int(u64*, s32, u32)>("sem_init");
    SemFn* destroy = Entry<SemFn>("sem_destroy");
    SemFn* wait = Entry<SemFn>("sem_wait");
    SemFn* trywait = Entry<SemFn>("sem_trywait");
    int (*timedwait)(u64*, const GuestTimespec*) = Entry<int(u64*, const GuestTimespec*)>("sem_timedwait");
    int (*reltimedwait)(u64*, u32) = Entry<int(u64*, u32)>("sem_reltimedwait_np");
    SemFn* post = Entry<SemFn>("sem_post");
    int (*getvalue)(u64*, s32*) = Entry<int(u64*, s32*)>("sem_getvalue");
    s32 (*sce_init)(u64*, s32, u32, const char*) = Entry<s32(u64*, s32, u32, const char*)>("scePthreadSemInit");
    SemFn* sce_trywait = Entry<SemFn>("scePthreadSemTrywait");
    int (*sce_timedwait)(u64*, u32) = Entry<int(u64*, u32)>("scePthreadSemTimedwait");
    SemFn* sce_post = Entry<SemFn>("scePthreadSemPost");
    SemFn* sce_destroy = Entry<SemFn>("scePthreadSemDestroy");
};

const PosixCalls& Posix() {
    static const PosixCalls calls;
    return calls;
}

TEST(PosixSem, ErrorsThroughErrnoAndPlatformCodes) {
    const PosixCalls& c = Posix();
    u64 sem = 0;
    ASSERT_EQ(c.init(&sem, 0, 0), 0);
    // Cleared before a call whose errno is checked, so the value seen afterwards must come from
    // that call.
    GuestErrno = 0;
    EXPECT_EQ(c.trywait(&sem), -1);
    EXPECT_EQ(GuestErrno, POSIX_EAGAIN);
    EXPECT_EQ(c.sce_trywait(&sem), ORBIS_KERNEL_ERROR_EAGAIN);
    const GuestTimespec bad{0, 1'000'000'000};
    GuestErrno = 0;
    EXPECT_EQ(c.timedwait(&sem, &bad), -1);
    EXPECT_EQ(GuestErrno, POSIX_EINVAL);
    EXPECT_EQ(c.post(&sem), 0);
    EXPECT_EQ(c.timedwait(&sem, &bad), 0) << "a free unit is taken before the time is read";

    u64 null_word = 0;
    // The four entries are tried with a word of 0, which names no semaphore, and with no word at
    // all. Both must fail without a crash.
    for (SemFn* f : {c.wait, c.trywait, c.post, c.destroy}) {
        GuestErrno = 0;
        EXPECT_EQ(f(&null_word), -1);
        EXPECT_EQ(GuestErrno, POSIX_EINVAL);
        EXPECT_EQ(f(nullptr), -1);
    }
    EXPECT_EQ(c.sce_post(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(c.sce_destroy(&null_word), ORBIS_KERNEL_ERROR_EINVAL);

    // Nowhere to keep the semaphore: refused instead of reported as made.
    GuestErrno = 0;
    EXPECT_EQ(c.init(nullptr, 0, 1), -1);
    EXPECT_EQ(GuestErrno, POSIX_EINVAL);
    // 0x80000000 is 2^31, one more than an s32 can hold, so such a count could not be given back
    // by getvalue.
    EXPECT_EQ(c.init(&null_word, 0, 0x80000000u), -1);
    EXPECT_EQ(c.sce_init(&null_word, 0, 0x80000000u, "s"), ORBIS_KERNEL_ERROR_EINVAL);
    GuestErrno = 0;
    EXPECT_EQ(c.sce_init(&null_word, 1, 0, "s"), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(GuestErrno, 0) << "a bad flag leaves errno alone";
    // None of the refused inits may leave a handle behind in the word.
    EXPECT_EQ(null_word, 0u);
    EXPECT_EQ(c.destroy(&sem), 0);
    EXPECT_EQ(sem, 0u);
}

// The two refused posts leave the count at kSemValueMax. Once a trywait has taken a unit there is
// room again, and the same post succeeds.
TEST(PosixSem, PostAtTheMaximumOverflows) {
    const PosixCalls& c = Posix();
    u64 sem = 0;
    ASSERT_EQ(c.init(&sem, 0, kSemValueMax), 0);
    GuestErrno = 0;
    EXPECT_EQ(c.post(&sem), -1);
    EXPECT_EQ(GuestErrno, POSIX_EOVERFLOW);
    EXPECT_EQ(c.sce_post(&sem), ORBIS_KERNEL_ERROR_EOVERFLOW);
    s32 value = 0;
    EXPECT_EQ(c.getvalue(&sem, &value), 0);
    EXPECT_EQ(value, kSemValueMax);
    EXPECT_EQ(c.trywait(&sem), 0);
    EXPECT_EQ(c.post(&sem), 0);
    EXPECT_EQ(c.destroy(&sem), 0);
}

TEST(PosixSem, WaitsOnGuestThreads) {
    const PosixCalls& c = Posix();
    u64 sem = 0;
    ASSERT_EQ(c.init(&sem, 0, 0), 0);
    GuestThread timeouts([&] {
        // A relative time of 0 gives up at once. The next call really sleeps, for 2000
        // microseconds, before it reports the same code.
        EXPECT_EQ(c.sce_timedwait(&sem, 0), ORBIS_KERNEL_ERROR_ETIMEDOUT);
        EXPECT_EQ(c.sce_timedwait(&sem, 2000), ORBIS_KERNEL_ERROR_ETIMEDOUT);
        GuestErrno = 0;
        EXPECT_EQ(c.reltimedwait(&sem, 1500), -1);
        EXPECT_EQ(GuestErrno, POSIX_ETIMEDOUT);
        const GuestTimespec past{1, 0};
        EXPECT_EQ(c.timedwait(&sem, &past), -1);
        EXPECT_EQ(GuestErrno, POSIX_ETIMEDOUT);
    });
    timeouts.Join();

    std::atomic<int> result{-1};
    GuestThread sleeper([&] { result = c.wait(&sem); });
    PthreadSem* record = LookupSem(sem);
    // The waiter list is changed by other threads, so its size is read under the record's mutex.
    // The test goes on only once the sleeper is queued, as the busy check below needs it there.
    ASSERT_TRUE(SyncTest::WaitUntil([&] {
        std::scoped_lock lock(record->mutex);
        return record->waiters.size() == 1;
    }));
    // Sleepers would wake on freed memory.
    GuestErrno = 0;
    EXPECT_EQ(c.destroy(&sem), -1);
    EXPECT_EQ(GuestErrno, POSIX_EBUSY);
    EXPECT_EQ(c.post(&sem), 0);
    sleeper.Join();
    EXPECT_EQ(result.load(), 0);
    s32 value = -1;
    EXPECT_EQ(c.getvalue(&sem, &value), 0);
    // The posted unit went to the sleeper and is not counted a second time.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(c.destroy(&sem), 0);
}

// The thread's host thread is blocked in an address wait, as its /proc entry says.
bool InAddressWait(const Pthread* t) {
    std::ifstream entry("/proc/self/task/" + std::to_string(t->host_tid.load()) + "/syscall");
    // The first field of that entry is the number of the system call the thread is blocked in. For
    // a running thread Linux writes a word instead, the extraction fails and stores 0; if the
    // entry cannot be opened the -1 stays. Neither equals SYS_futex.
    long number = -1;
    entry >> number;
    return number == SYS_futex;
}

// A deadline further ahead than the nanosecond count can hold is a wait without end: the waiter
// sleeps until the post.
TEST(PosixSem, AFarDeadlineWaitsForThePost) {
    const PosixCalls& c = Posix();
    struct Case {
        const char* what;
        s64 seconds_ahead;
        // 2^63 ns is about 9,223,372,036.85 seconds, so 9,223,372,036 seconds and 999,999,999 ns
        // is the first case's step just beyond it. The second case takes the seconds to the top of
        // their range.
        s64 nanos_ahead;
    } cases[] = {
        {"just past 2^63 ns ahead", 9'223'372'036, 999'999'999},
        {"the largest second", std::numeric_limits<s64>::max(), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        u64 sem = 0;
        ASSERT_EQ(c.init(&sem, 0, 0), 0);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Adding to the present time could overflow the seconds, so the step is cut to what still
        // fits. In the second case the sum is exactly the largest s64.
        GuestTimespec deadline{now.tv_sec + std::min(k.seconds_ahead, std::numeric_limits<s64>::max() - now.tv_sec),
                               now.tv_nsec + k.nanos_ahead};
        // Carries a full second out of the nanoseconds: 5 + 999,999,999 becomes one more second
        // and 4 ns. At the largest second there is no room for the carry, so it is left out and
        // the limit below keeps the field valid.
        if (deadline.tv_nsec >= 1'000'000'000 && deadline.tv_sec < std::numeric_limits<s64>::max()) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000;
        }
        deadline.tv_nsec = std::min<s64>(deadline.tv_nsec, 999'999'999);
        std::atomic<int> result{-2};
        s32 error = 0;
        GuestThread waiter([&] {
            result = c.timedwait(&sem, &deadline);
            error = GuestErrno;
        });
        // Stops on either outcome, so a wait that ended too early is reported by the next check
        // and not by a time-out here. host_tid is tested first because it is 0 until the host
        // thread has been recorded.
        ASSERT_TRUE(SyncTest::WaitUntil([&] {
            return waiter.Finished() || (waiter.Handle()->host_tid.load() != 0 && InAddressWait(waiter.Handle()));
        }));
        EXPECT_FALSE(waiter.Finished()) << "the wait ended before the post with errno " << error;
        EXPECT_EQ(c.post(&sem), 0);
        waiter.Join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(c.destroy(&sem), 0);
    }
}

// Cancels a guest thread asleep in sem_wait. The thread has to end with the cancelled value 1, and
// its entry has to leave the waiter list.
TEST(PosixSem, CancellationEndsAWait) {
    const PosixCalls& c = Posix();
    u64 sem = 0;
    ASSERT_EQ(c.init(&sem, 0, 0), 0);
    GuestThread sleeper([&] { c.wait(&sem); });
    PthreadSem* record = LookupSem(sem);
    ASSERT_TRUE(SyncTest::WaitUntil([&] {
        std::scoped_lock lock(record->mutex);
        return record->waiters.size() == 1;
    }));
    EXPECT_EQ(Libraries::Kernel::posix_pthread_cancel(sleeper.Handle()), 0);
    EXPECT_EQ(sleeper.Join(), reinterpret_cast<void*>(1));
    // A leftover entry would make the destroy below fail with a busy semaphore. No lock is needed
    // for this read, as the only other thread has been joined.
    EXPECT_TRUE(record->waiters.empty());
    EXPECT_EQ(c.destroy(&sem), 0);
}

} // namespace
