// Guest condition variables: guest threads wait, host and guest threads signal, through the
// entries the game links to.
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "orbis/internals/kernel/sync/condvar.h"
#include "orbis/internals/kernel/sync/mutex.h"
#include "orbis/internals/kernel/threads/sleepq.h"
#include "sync_fixture.h"

namespace {

using namespace Libraries::Kernel;
using SyncTest::Entry;
using SyncTest::GuestThread;
using SyncTest::Sce;

using HandleFn = int(u64*);
using WaitFn = int(u64*, u64*);
using TimedWaitFn = int(u64*, u64*, const GuestTimespec*);
using RelWaitFn = int(u64*, u64*, u64);
using SignalToFn = int(u64*, Pthread*);

// Drives guest condition variables through the entries the game links to and checks their results,
// wake order and deferred wakes. The entries are looked up once, and each test pairs a condition
// variable with a mutex that guest threads lock and wait on. A signal with nobody queued wakes
// nobody later, so a test first polls the sleep queue until its waiters are really in it, and only
// then signals, broadcasts, cancels or destroys. Several tests also read the signalling thread's
// own list of deferred wakes, which must be done on that thread.
struct CondCalls {
    int (*init)(u64*, const u64*) = Entry<int(u64*, const u64*)>("pthread_cond_init");
    HandleFn* destroy = Entry<HandleFn>("pthread_cond_destroy");
    WaitFn* wait = Entry<WaitFn>("pthread_cond_wait");
    TimedWaitFn* timedwait = Entry<TimedWaitFn>("pthread_cond_timedwait");
    RelWaitFn* sce_timedwait = Entry<RelWaitFn>("scePthreadCondTimedwait");
    HandleFn* signal = Entry<HandleFn>("pthread_cond_signal");
    SignalToFn* signalto = Entry<SignalToFn>("pthread_cond_signalto_np");
    HandleFn* broadcast = Entry<HandleFn>("pthread_cond_broadcast");
    HandleFn* lock = Entry<HandleFn>("pthread_mutex_lock");
    HandleFn* unlock = Entry<HandleFn>("pthread_mutex_unlock");
    int (*mutex_init)(u64*, const u64*) = Entry<int(u64*, const u64*)>("pthread_mutex_init");
    HandleFn* mutex_destroy = Entry<HandleFn>("pthread_mutex_destroy");
};

// The table is built on the first call, not at program start, so no entry is looked up before a
// test asks for one. Later calls return the same object, and guest threads may share it because it
// is const.
const CondCalls& Calls() {
    static const CondCalls calls;
    return calls;
}

// Number of threads queued on a condition variable.
std::size_t Blocked(u64 cond) {
    const void* address = LookupCond(cond);
    SleepqLock(address);
    const SleepQueue* q = SleepqLookup(address);
    const std::size_t n = q != nullptr ? q->blocked.size() : 0;
    SleepqUnlock(address);
    return n;
}

// A condition variable and a mutex made with default attributes. The destructor expects both
// destroys to succeed, and a destroy is refused while threads wait, so all waiters must have
// finished before the pair leaves scope. Declaring it ahead of the threads gives that order, as
// locals are destroyed in reverse.
struct Pair {
    u64 cond = 0;
    u64 mutex = 0;
    Pair() {
        EXPECT_EQ(Calls().init(&cond, nullptr), 0);
        EXPECT_EQ(Calls().mutex_init(&mutex, nullptr), 0);
    }
    ~Pair() {
        EXPECT_EQ(Calls().destroy(&cond), 0);
        EXPECT_EQ(Calls().mutex_destroy(&mutex), 0);
    }
};

// The second waiter starts only after the first is seen in the queue, which fixes the queue order
// as 1, 2. Each signal must then release just one thread, the oldest.
TEST(GuestCond, SignalsWakeWaitersInTheOrderTheyStartedWaiting) {
    const CondCalls& c = Calls();
    Pair p;
    std::mutex order_lock;
    std::vector<int> order;
    auto waiter = [&](int id) {
        return [&, id] {
            EXPECT_EQ(c.lock(&p.mutex), 0);
            EXPECT_EQ(c.wait(&p.cond, &p.mutex), 0);
            {
                std::scoped_lock lock(order_lock);
                order.push_back(id);
            }
            EXPECT_EQ(c.unlock(&p.mutex), 0);
        };
    };
    GuestThread first(waiter(1));
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(p.cond) == 1; }));
    GuestThread second(waiter(2));
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(p.cond) == 2; }));
    EXPECT_EQ(c.signal(&p.cond), 0);
    first.Join();
    // The first signal took one thread out of two, so the second must still be asleep here.
    EXPECT_EQ(Blocked(p.cond), 1u);
    EXPECT_EQ(c.signal(&p.cond), 0);
    second.Join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(c.signal(&p.cond), 0); // nobody waits
}

// The broadcast comes from the host thread, which does not hold the waiters' mutex. All 60 threads
// must come back from their waits, although they can only take the mutex one after another.
TEST(GuestCond, BroadcastWakesSixtyWaiters) {
    const CondCalls& c = Calls();
    Pair p;
    constexpr int kWaiters = 60;
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<GuestThread>> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.push_back(std::make_unique<GuestThread>([&] {
            EXPECT_EQ(c.lock(&p.mutex), 0);
            EXPECT_EQ(c.wait(&p.cond, &p.mutex), 0);
            woken.fetch_add(1);
            EXPECT_EQ(c.unlock(&p.mutex), 0);
        }));
    }
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(p.cond) == kWaiters; }));
    EXPECT_EQ(c.broadcast(&p.cond), 0);
    // The queue is empty as soon as the broadcast returns, even if many waiters are still on their
    // way back to the mutex.
    EXPECT_EQ(Blocked(p.cond), 0u);
    // Dropping the threads has to wait for their ends, because the count is read right after.
    threads.clear();
    EXPECT_EQ(woken.load(), kWaiters);
}

// A broadcast by the holder of the waiters' mutex defers every wake; a full deferred list (50) is
// released before the next is added, and the unlock releases the rest.
TEST(GuestCond, BroadcastFromTheMutexHolderDefersItsWakes) {
    const CondCalls& c = Calls();
    Pair p;
    constexpr int kWaiters = 60;
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<GuestThread>> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.push_back(std::make_unique<GuestThread>([&] {
            EXPECT_EQ(c.lock(&p.mutex), 0);
            EXPECT_EQ(c.wait(&p.cond, &p.mutex), 0);
            woken.fetch_add(1);
            EXPECT_EQ(c.unlock(&p.mutex), 0);
        }));
    }
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(p.cond) == kWaiters; }));
    // The broadcast runs on a guest thread because the deferred list belongs to the calling thread
    // and is read through CurrentThread().
    GuestThread broadcaster([&] {
        EXPECT_EQ(c.lock(&p.mutex), 0);
        EXPECT_EQ(c.broadcast(&p.cond), 0);
        // With 60 waiters the first 50 wakes fill the list, the 51st makes it release those 50,
        // and wakes 51 to 60 stay: 60 - 50 = 10. The 50 released threads still cannot return from
        // their waits, as the mutex is held here.
        EXPECT_EQ(CurrentThread()->deferred_wake_count, kWaiters - 50);
        EXPECT_EQ(c.unlock(&p.mutex), 0);
        EXPECT_EQ(CurrentThread()->deferred_wake_count, 0);
    });
    broadcaster.Join();
    threads.clear();
    EXPECT_EQ(woken.load(), kWaiters);
}

// A signaller that holds the waiter's mutex leaves the wake for its own unlock.
TEST(GuestCond, SignalFromTheMutexHolderWakesAtItsUnlock) {
    const CondCalls& c = Calls();
    Pair p;
    std::atomic<bool> returned{false};
    GuestThread waiter([&] {
        EXPECT_EQ(c.lock(&p.mutex), 0);
        EXPECT_EQ(c.wait(&p.cond, &p.mutex), 0);
        returned.store(true);
        EXPECT_EQ(c.unlock(&p.mutex), 0);
    });
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(p.cond) == 1; }));
    GuestThread signaller([&] {
        Pthread* self = CurrentThread();
        EXPECT_EQ(c.lock(&p.mutex), 0);
        EXPECT_EQ(c.signal(&p.cond), 0);
        EXPECT_EQ(self->deferred_wake_count, 1);
        // The list holds a pointer to the waiter's own semaphore, so the waiter's thread object
        // must stay alive until the unlock has posted it.
        EXPECT_EQ(self->deferred_wakes[0], &waiter.Handle()->wait_semaphore);
        // The mutex itself is marked as well while a wake is held back for its unlock.
        EXPECT_NE(LookupMutex(p.mutex)->flags & kMutexDeferredWakes, 0);
        // A zero count shows that the semaphore has not been posted yet. The flag checked next
        // could not be set in any case while this thread holds the mutex, so the count is the
        // stricter check.
        EXPECT_EQ(waiter.Handle()->wait_semaphore.count.load(), 0u) << "released before the unlock";
        EXPECT_FALSE(returned.load());
        EXPECT_EQ(c.unlock(&p.mutex), 0);
        EXPECT_EQ(self->deferred_wake_count, 0);
    });
    signaller.Join();
    waiter.Join();
    EXPECT_TRUE(returned.load());
}

// A wait that ends in its first round without sleeping leaves the thread's wakes as a sleeping
// wait does: the waiter its signal held back runs at the signaller's unlock, whether the poll came
// before the signal or after it, and a zero-time semaphore wait releases them as a sleep would.
TEST(GuestCond, AZeroTimeWaitHoldsBackNoLaterWake) {
    const CondCalls& c = Calls();
    auto* sem_init = Entry<int(u64*, s32, u32)>("sem_init");
    auto* sem_reltimedwait = Entry<int(u64*, u32)>("sem_reltimedwait_np");
    auto* sem_destroy = Entry<HandleFn>("sem_destroy");
    auto* reltimedwait_np = Entry<RelWaitFn>("pthread_cond_reltimedwait_np");
    // Says which kind of zero-time wait the signaller makes and whether it comes before or after
    // its signal.
    enum class Poll { CondBeforeSignal, CondAfterSignal, SemAfterSignal };
    struct Case {
        const char* name;
        Poll poll;
        RelWaitFn* cond_poll;
        // The result differs by entry family: the sce entry gives the converted error code, the
        // pthread entry the plain errno value, and the semaphore entry -1.
        int timed_out;
    } const cases[] = {
        {"scePthreadCondTimedwait 0 before the signal", Poll::CondBeforeSignal, c.sce_timedwait,
         Sce(POSIX_ETIMEDOUT)},
        {"pthread_cond_reltimedwait_np 0 before the signal", Poll::CondBeforeSignal, reltimedwait_np,
         POSIX_ETIMEDOUT},
        {"scePthreadCondTimedwait 0 with the wake pending", Poll::CondAfterSignal, c.sce_timedwait,
         Sce(POSIX_ETIMEDOUT)},
        {"sem_reltimedwait_np 0 with the wake pending", Poll::SemAfterSignal, nullptr, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pair waited;
        // Nobody signals this condition variable, so a poll on it can only time out. Only its cond
        // is used: the poll passes the mutex of the other pair, which is the one the signaller
        // holds.
        Pair polled;
        u64 sem = 0;
        // The semaphore starts at zero and is never posted, so its zero-time wait has to time out
        // too.
        ASSERT_EQ(sem_init(&sem, 0, 0), 0);
        std::atomic<bool> returned{false};
        GuestThread waiter([&] {
            EXPECT_EQ(c.lock(&waited.mutex), 0);
            EXPECT_EQ(c.wait(&waited.cond, &waited.mutex), 0);
            returned.store(true);
            EXPECT_EQ(c.unlock(&waited.mutex), 0);
        });
        ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(waited.cond) == 1; }));
        GuestThread signaller([&] {
            Pthread* self = CurrentThread();
            auto poll = [&] {
                if (k.poll == Poll::SemAfterSignal) {
                    EXPECT_EQ(sem_reltimedwait(&sem, 0), k.timed_out);
                    // Here the held wake is released before the signaller unlocks, so the waiter
                    // may already be awake but still blocked on the mutex.
                    EXPECT_EQ(self->deferred_wake_count, 0) << "a sleeping wait releases the held wakes";
                } else {
                    // Reached only by the cases that carry a cond_poll; the semaphore case has a
                    // null one and takes the branch above.
                    EXPECT_EQ(k.cond_poll(&polled.cond, &waited.mutex, 0), k.timed_out);
                }
            };
            EXPECT_EQ(c.lock(&waited.mutex), 0);
            if (k.poll == Poll::CondBeforeSignal) {
                poll();
            }
            EXPECT_EQ(c.signal(&waited.cond), 0);
            if (k.poll != Poll::CondBeforeSignal) {
                poll();
            }
            EXPECT_EQ(c.unlock(&waited.mutex), 0);
            // A poll that ended without sleeping must not leave this mark set on the thread.
            EXPECT_EQ(self->will_sleep, 0);
            if (self->deferred_wake_count == 0) {
                // Only the released waiter ends this: the signaller does not sleep again.
                EXPECT_TRUE(SyncTest::WaitUntil([&] { return returned.load(); }));
            } else {
                // Records the failure, then clears the mark and releases the wakes by hand.
                // Without this the waiter would sleep on and the join below would never return.
                ADD_FAILURE() << "a wake is still held back after the unlock";
                self->will_sleep = 0;
                WakeDeferred(self);
            }
        });
        signaller.Join();
        waiter.Join();
        EXPECT_EQ(sem_destroy(&sem), 0);
    }
}

// The waiter locks a recursive mutex three times, waits, and must find the same depth afterwards.
// The host's trylock in between succeeds only if the wait gave up all three levels, not just one.
TEST(GuestCond, ARecursiveMutexIsReleasedWholeAndOwnedAgainWithItsCount) {
    const CondCalls& c = Calls();
    auto* attr_init = Entry<HandleFn>("pthread_mutexattr_init");
    auto* attr_settype = Entry<int(u64*, s32)>("pthread_mutexattr_settype");
    u64 cond = 0;
    ASSERT_EQ(c.init(&cond, nullptr), 0);
    u64 attr = 0;
    ASSERT_EQ(attr_init(&attr), 0);
    ASSERT_EQ(attr_settype(&attr, kMutexRecursive), 0);
    u64 m = 0;
    ASSERT_EQ(c.mutex_init(&m, &attr), 0);
    GuestThread waiter([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(c.lock(&m), 0);
        }
        EXPECT_EQ(c.wait(&cond, &m), 0);
        // The field counts the locks beyond the first, so three locks read as 2.
        EXPECT_EQ(LookupMutex(m)->recursion, 2);
        // A timed wait that passes at once leaves the count as it was too.
        EXPECT_EQ(c.sce_timedwait(&cond, &m, 0), Sce(POSIX_ETIMEDOUT));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(c.unlock(&m), 0);
        }
        // Three unlocks used up the count, so a fourth finds the mutex no longer owned. A count
        // restored too high would let it succeed.
        EXPECT_EQ(c.unlock(&m), POSIX_EPERM);
    });
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(cond) == 1; }));
    // Fully released while it waits: another thread takes it at once.
    EXPECT_EQ(Entry<HandleFn>("pthread_mutex_trylock")(&m), 0);
    EXPECT_EQ(c.signal(&cond), 0);
    // The signalled waiter cannot come back from its wait before this, since the host has held the
    // mutex since the trylock.
    EXPECT_EQ(c.unlock(&m), 0);
    waiter.Join();
    EXPECT_EQ(c.destroy(&cond), 0);
    EXPECT_EQ(c.mutex_destroy(&m), 0);
}

TEST(GuestCond, WaitErrorsAndTimeOuts) {
    const CondCalls& c = Calls();
    Pair p;
    GuestThread t([&] {
        u64 uncreated = 0;
        EXPECT_EQ(c.wait(&p.cond, &uncreated), POSIX_EPERM);
        EXPECT_EQ(uncreated, 0u) << "the wait does not create the mutex";
        EXPECT_EQ(c.wait(&p.cond, &p.mutex), POSIX_EPERM); // not owned

        u64 destroyed = kCondDestroyed;
        // Nanoseconds must stay below 1'000'000'000, so this is the smallest value out of range.
        const GuestTimespec bad{0, 1'000'000'000};
        EXPECT_EQ(c.timedwait(&destroyed, &p.mutex, &bad), POSIX_EINVAL);
        // The mutex is not locked yet, and a plain wait gave EPERM for that. EINVAL here and for
        // the null time shows that the time is checked before the ownership.
        const GuestTimespec negative{-1, 0};
        EXPECT_EQ(c.timedwait(&p.cond, &p.mutex, &negative), POSIX_EINVAL);
        EXPECT_EQ(c.timedwait(&p.cond, &p.mutex, nullptr), POSIX_EINVAL);

        EXPECT_EQ(c.lock(&p.mutex), 0);
        // The deadline is absolute: one second after the clock's zero, long gone.
        const GuestTimespec past{1, 0};
        EXPECT_EQ(c.timedwait(&p.cond, &p.mutex, &past), POSIX_ETIMEDOUT);
        // A wait that times out still hands the mutex back to its caller, which the later waits
        // and the unlock depend on.
        EXPECT_EQ(Entry<HandleFn>("pthread_mutex_isowned_np")(&p.mutex), 1);
        EXPECT_EQ(c.sce_timedwait(&p.cond, &p.mutex, 0), Sce(POSIX_ETIMEDOUT));
        EXPECT_EQ(c.sce_timedwait(&p.cond, &p.mutex, 2000), Sce(POSIX_ETIMEDOUT));
        EXPECT_EQ(c.unlock(&p.mutex), 0);
    });
}

// A directed signal works only on a thread queued on that same condition variable. The waiter
// sleeps on one pair while the other is used for the refused call, and neither refusal may wake
// it.
TEST(GuestCond, SignaltoNeedsTheTargetToWaitHere) {
    const CondCalls& c = Calls();
    Pair here;
    Pair there;
    EXPECT_EQ(c.signalto(&here.cond, nullptr), 0); // behaves as a signal
    GuestThread waiter([&] {
        EXPECT_EQ(c.lock(&there.mutex), 0);
        EXPECT_EQ(c.wait(&there.cond, &there.mutex), 0);
        EXPECT_EQ(c.unlock(&there.mutex), 0);
    });
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(there.cond) == 1; }));
    EXPECT_EQ(c.signalto(&here.cond, waiter.Handle()), POSIX_EPERM);
    // Memory that is no thread. Its target condition variable does have a waiter, so ESRCH can
    // only come from the check of the target.
    alignas(16) static u8 not_a_thread[64];
    EXPECT_EQ(c.signalto(&there.cond, reinterpret_cast<Pthread*>(not_a_thread)), POSIX_ESRCH);
    EXPECT_EQ(Entry<SignalToFn>("scePthreadCondSignalto")(&there.cond, waiter.Handle()), 0);
    waiter.Join();
}

// Both destroy entries refuse while a thread is queued, each with its own form of EBUSY. The
// signal that follows shows that a refused destroy leaves the condition variable working.
TEST(GuestCond, DestroyIsRefusedWhileThreadsWait) {
    const CondCalls& c = Calls();
    Pair p;
    GuestThread waiter([&] {
        EXPECT_EQ(c.lock(&p.mutex), 0);
        EXPECT_EQ(c.wait(&p.cond, &p.mutex), 0);
        EXPECT_EQ(c.unlock(&p.mutex), 0);
    });
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(p.cond) == 1; }));
    EXPECT_EQ(c.destroy(&p.cond), POSIX_EBUSY);
    EXPECT_EQ(Entry<HandleFn>("scePthreadCondDestroy")(&p.cond), Sce(POSIX_EBUSY));
    EXPECT_EQ(c.signal(&p.cond), 0);
    waiter.Join();

    // A static handle that was never used has no object behind it, so destroying it succeeds and
    // leaves the value unchanged.
    u64 fresh = kCondStatic;
    EXPECT_EQ(c.destroy(&fresh), 0);
    EXPECT_EQ(fresh, kCondStatic);
    EXPECT_EQ(c.signal(&fresh), 0); // created on first use
    EXPECT_EQ(c.destroy(&fresh), 0);
    // After a real destroy the handle holds a destroyed value instead of the static one. It is not
    // created again on use, so a second destroy and a signal both fail.
    EXPECT_EQ(c.destroy(&fresh), POSIX_EINVAL);
    EXPECT_EQ(c.signal(&fresh), POSIX_EINVAL);
}

// A wait is a cancellation point: the cancelled waiter leaves the queue, takes its mutex back
// and ends with the cancelled value.
TEST(GuestCond, CancellationEndsAWait) {
    const CondCalls& c = Calls();
    // Made by hand instead of with Pair, whose destructor expects the mutex destroy to succeed;
    // here the mutex stays locked and its destroy gives EBUSY.
    u64 cond = 0;
    ASSERT_EQ(c.init(&cond, nullptr), 0);
    u64 m = 0;
    ASSERT_EQ(c.mutex_init(&m, nullptr), 0);
    std::atomic<bool> returned{false};
    GuestThread waiter([&] {
        EXPECT_EQ(c.lock(&m), 0);
        // The result is not checked because a cancelled wait does not return: the store below must
        // not run.
        c.wait(&cond, &m);
        returned.store(true);
    });
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return Blocked(cond) == 1; }));
    EXPECT_EQ(Libraries::Kernel::posix_pthread_cancel(waiter.Handle()), 0);
    EXPECT_EQ(waiter.Join(), reinterpret_cast<void*>(1));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(Blocked(cond), 0u);
    EXPECT_EQ(c.destroy(&cond), 0);
    // The ended thread owns the mutex again, as the platform leaves it.
    EXPECT_EQ(Entry<HandleFn>("pthread_mutex_trylock")(&m), POSIX_EBUSY);
    EXPECT_EQ(c.mutex_destroy(&m), POSIX_EBUSY);
}

TEST(GuestCondAttr, ClockAndSharingChecks) {
    auto* init = Entry<HandleFn>("pthread_condattr_init");
    auto* destroy = Entry<HandleFn>("pthread_condattr_destroy");
    auto* setclock = Entry<int(u64*, s32)>("pthread_condattr_setclock");
    auto* getclock = Entry<int(const u64*, s32*)>("pthread_condattr_getclock");
    auto* setpshared = Entry<int(u64*, s32)>("scePthreadCondattrSetpshared");
    u64 attr = 0;
    ASSERT_EQ(init(&attr), 0);
    struct {
        s32 clock;
        s32 result;
    } const clocks[] = {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {3, POSIX_EINVAL}, {5, POSIX_EINVAL}, {-1, POSIX_EINVAL}};
    // The order matters: 4 is the last accepted clock, and the refused values after it (3, 5 and
    // -1) must not change the attribute, so it reads back as 4.
    for (const auto& k : clocks) {
        EXPECT_EQ(setclock(&attr, k.clock), k.result) << k.clock;
    }
    s32 clock = -1;
    EXPECT_EQ(getclock(&attr, &clock), 0);
    EXPECT_EQ(clock, 4);
    u64 cond = 0;
    ASSERT_EQ(Calls().init(&cond, &attr), 0);
    // The clock reaches the condition variable when it is created with the attribute.
    EXPECT_EQ(LookupCond(cond)->clock_id, 4);
    EXPECT_EQ(Calls().destroy(&cond), 0);
    EXPECT_EQ(setpshared(&attr, 1), Sce(POSIX_EINVAL));
    EXPECT_EQ(destroy(&attr), 0);
    EXPECT_EQ(getclock(&attr, &clock), POSIX_EINVAL);
}

} // namespace
