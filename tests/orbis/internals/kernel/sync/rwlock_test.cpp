// Guest read-write locks through the entries the game links to: sharing and exclusion, no
// writer preference, deadlines, unlocks by threads that hold nothing, and the SDK-dependent
// init check.
#include <climits>
#include <thread>

#include "orbis/core/loader/elf_info.h"
#include "orbis/internals/kernel/sync/rwlock.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "sync_fixture.h"

namespace {

using namespace Libraries::Kernel;
using SyncTest::Entry;
using SyncTest::Sce;

using HandleFn = int(u64*);
using TimedFn = int(u64*, const GuestTimespec*);
using RelFn = int(u64*, u32);

// Typed pointers to the read-write lock entries, looked up by name when the table is built. The
// POSIX timed forms take an absolute time, the sce ones a relative u32 count of microseconds. The
// unnamed namespace keeps this table and its Calls() apart from those of the other test files.
struct RwCalls {
    int (*init)(u64*, const u64*) = Entry<int(u64*, const u64*)>("pthread_rwlock_init");
    HandleFn* destroy = Entry<HandleFn>("pthread_rwlock_destroy");
    HandleFn* rdlock = Entry<HandleFn>("pthread_rwlock_rdlock");
    HandleFn* wrlock = Entry<HandleFn>("pthread_rwlock_wrlock");
    HandleFn* tryrdlock = Entry<HandleFn>("pthread_rwlock_tryrdlock");
    HandleFn* trywrlock = Entry<HandleFn>("pthread_rwlock_trywrlock");
    HandleFn* sce_trywrlock = Entry<HandleFn>("scePthreadRwlockTrywrlock");
    TimedFn* timedrdlock = Entry<TimedFn>("pthread_rwlock_timedrdlock");
    TimedFn* timedwrlock = Entry<TimedFn>("pthread_rwlock_timedwrlock");
    RelFn* sce_timedwrlock = Entry<RelFn>("scePthreadRwlockTimedwrlock");
    RelFn* sce_timedrdlock = Entry<RelFn>("scePthreadRwlockTimedrdlock");
    HandleFn* unlock = Entry<HandleFn>("pthread_rwlock_unlock");
    HandleFn* sce_unlock = Entry<HandleFn>("scePthreadRwlockUnlock");
};

const RwCalls& Calls() {
    static const RwCalls calls;
    return calls;
}

// Runs `f` on another host thread and returns its result.
template <typename F>
int Elsewhere(F f) {
    // The join comes before the return, so `r` is final and the captured references are still
    // alive. A lock taken inside `f` stays held after its thread has ended, which several tests
    // use. The start value is one no check expects.
    int r = -12345;
    std::thread([&] { r = f(); }).join();
    return r;
}

// Counts the holds through one lock. Three read holds are taken, one of them by another thread,
// and three unlocks give them back; a writer is refused while even one is left. The second half
// does the same for a write hold, which belongs to its thread.
TEST(GuestRwlock, ReadersShareAndWritersExclude) {
    const RwCalls& c = Calls();
    u64 l = kRwlockStatic; // created on the way by the first acquisition
    ASSERT_EQ(c.rdlock(&l), 0);
    ASSERT_EQ(c.tryrdlock(&l), 0);
    EXPECT_EQ(Elsewhere([&] { return c.tryrdlock(&l); }), 0);
    EXPECT_EQ(Elsewhere([&] { return c.unlock(&l); }), 0); // read holds are not tied to threads
    EXPECT_EQ(Elsewhere([&] { return c.trywrlock(&l); }), POSIX_EBUSY);
    EXPECT_EQ(Elsewhere([&] { return c.sce_trywrlock(&l); }), Sce(POSIX_EBUSY));
    EXPECT_EQ(c.unlock(&l), 0);
    // Two of the three read holds are gone and the last still keeps writers out.
    EXPECT_EQ(Elsewhere([&] { return c.trywrlock(&l); }), POSIX_EBUSY);
    EXPECT_EQ(c.unlock(&l), 0);

    ASSERT_EQ(c.wrlock(&l), 0);
    EXPECT_EQ(Elsewhere([&] { return c.tryrdlock(&l); }), POSIX_EBUSY);
    EXPECT_EQ(Elsewhere([&] { return c.trywrlock(&l); }), POSIX_EBUSY);
    EXPECT_EQ(c.sce_unlock(&l), 0);
    EXPECT_EQ(c.trywrlock(&l), 0);
    EXPECT_EQ(Elsewhere([&] { return c.unlock(&l); }), POSIX_EPERM) << "only its writer releases a write lock";
    EXPECT_EQ(Elsewhere([&] { return c.trywrlock(&l); }), POSIX_EBUSY);
    // Destroy is refused to the writer itself as well. The lock has to be free first.
    EXPECT_EQ(c.destroy(&l), POSIX_EBUSY);
    EXPECT_EQ(c.unlock(&l), 0);
    EXPECT_EQ(c.destroy(&l), 0);
}

TEST(GuestRwlock, ReadersEnterWhileAWriterWaits) {
    const RwCalls& c = Calls();
    u64 l = 0;
    ASSERT_EQ(c.init(&l, nullptr), 0);
    ASSERT_EQ(c.rdlock(&l), 0);
    std::atomic<int> writer{-1};
    std::thread w([&] {
        writer = c.wrlock(&l);
        EXPECT_EQ(c.unlock(&l), 0);
    });
    PthreadRwlock* record = LookupRwlock(l);
    // The writer must be queued before the next reader tries, or the test would say nothing about
    // whether a waiting writer holds readers back.
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return record->waiters.load() == 1; }));
    // This hold outlives its thread. It is one of two read holds at this point, and the main
    // thread releases both.
    EXPECT_EQ(Elsewhere([&] { return c.tryrdlock(&l); }), 0);
    EXPECT_EQ(writer.load(), -1);
    EXPECT_EQ(c.unlock(&l), 0);
    EXPECT_EQ(writer.load(), -1) << "one read hold remains";
    EXPECT_EQ(c.unlock(&l), 0);
    w.join();
    EXPECT_EQ(writer.load(), 0);
    EXPECT_EQ(c.destroy(&l), 0);
}

TEST(GuestRwlock, Deadlines) {
    const RwCalls& c = Calls();
    u64 l = 0;
    ASSERT_EQ(c.init(&l, nullptr), 0);
    // The second is in the past too, so POSIX_EINVAL on a held lock shows that the nanoseconds are
    // checked before the deadline is compared.
    const GuestTimespec bad{1, 1'000'000'000};
    const GuestTimespec past{1, 0};
    // On a free lock the time is not looked at.
    EXPECT_EQ(c.timedrdlock(&l, &bad), 0);
    EXPECT_EQ(c.unlock(&l), 0);
    EXPECT_EQ(c.timedwrlock(&l, &past), 0);
    EXPECT_EQ(c.unlock(&l), 0);
    EXPECT_EQ(c.timedwrlock(&l, nullptr), 0);
    EXPECT_EQ(c.unlock(&l), 0);

    ASSERT_EQ(c.wrlock(&l), 0);
    // The main thread keeps the write lock, so the attempts have to come from another one. They
    // run one after the other, and the join ensures that they are all over before the record is
    // examined.
    std::thread([&] {
        EXPECT_EQ(c.timedrdlock(&l, &bad), POSIX_EINVAL);
        EXPECT_EQ(c.timedwrlock(&l, &bad), POSIX_EINVAL);
        EXPECT_EQ(c.timedrdlock(&l, &past), POSIX_ETIMEDOUT);
        EXPECT_EQ(c.timedwrlock(&l, &past), POSIX_ETIMEDOUT);
        EXPECT_EQ(c.sce_timedwrlock(&l, 0), Sce(POSIX_ETIMEDOUT));
        EXPECT_EQ(c.sce_timedrdlock(&l, 500), Sce(POSIX_ETIMEDOUT));
        EXPECT_EQ(c.sce_timedwrlock(&l, 3000), Sce(POSIX_ETIMEDOUT));
    }).join();
    PthreadRwlock* record = LookupRwlock(l);
    // A wait that ends by its time-out has to take itself off the count. The WaitUntil further
    // down, which looks for exactly one waiter, relies on starting from zero.
    EXPECT_EQ(record->waiters.load(), 0);
    EXPECT_EQ(record->state.load(), kRwlockWriter) << "failed acquisitions change nothing";

    // A deadline far in the future saturates and waits for the release.
    const GuestTimespec far{LLONG_MAX, 0};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        result = c.timedrdlock(&l, &far);
        EXPECT_EQ(c.unlock(&l), 0);
    });
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return record->waiters.load() == 1; }));
    // Had the far deadline wrapped into the past, the waiter would have finished with
    // POSIX_ETIMEDOUT by now.
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(c.unlock(&l), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(c.destroy(&l), 0);
}

// The lock keeps no record of readers: an unlock that has nothing to release is refused and
// leaves the lock usable.
TEST(GuestRwlock, UnlockWithoutAHoldIsRefused) {
    const RwCalls& c = Calls();
    u64 l = 0;
    ASSERT_EQ(c.init(&l, nullptr), 0);
    EXPECT_EQ(c.unlock(&l), POSIX_EPERM);
    // The refused unlock must not take the state below zero, where it would no longer read as a
    // free lock.
    EXPECT_EQ(LookupRwlock(l)->state.load(), 0u);
    EXPECT_EQ(c.wrlock(&l), 0);
    EXPECT_EQ(c.unlock(&l), 0);
    EXPECT_EQ(c.unlock(&l), POSIX_EPERM);
    // Taking the lock for writing shows that the two refused unlocks left nothing behind.
    EXPECT_EQ(c.trywrlock(&l), 0);
    EXPECT_EQ(c.unlock(&l), 0);
    EXPECT_EQ(c.destroy(&l), 0);
}

TEST(GuestRwlock, HandleWords) {
    const RwCalls& c = Calls();
    u64 l = kRwlockStatic;
    // A static word that was never used holds no lock, and unlock answers POSIX_EINVAL here, where
    // a static mutex gives POSIX_EPERM. Neither call creates the object.
    EXPECT_EQ(c.unlock(&l), POSIX_EINVAL);
    EXPECT_EQ(c.destroy(&l), 0);
    EXPECT_EQ(l, kRwlockStatic);
    ASSERT_EQ(c.init(&l, nullptr), 0);
    EXPECT_EQ(c.destroy(&l), 0);
    EXPECT_EQ(l, kRwlockDestroyed);
    // No operation turns the destroyed marker into a new lock, unlike kRwlockStatic. Only init
    // does, as shown below.
    for (HandleFn* f : {c.rdlock, c.wrlock, c.tryrdlock, c.trywrlock, c.unlock, c.destroy}) {
        EXPECT_EQ(f(&l), POSIX_EINVAL);
    }
    EXPECT_EQ(Entry<HandleFn>("scePthreadRwlockRdlock")(&l), Sce(POSIX_EINVAL));
    ASSERT_EQ(c.init(&l, nullptr), 0); // a destroyed word can be made again
    EXPECT_EQ(c.rdlock(&l), 0);
    EXPECT_EQ(c.unlock(&l), 0);
    EXPECT_EQ(c.destroy(&l), 0);
    // The address of the handle variable is valid memory but no lock record, so the word must be
    // refused without being followed.
    u64 foreign = reinterpret_cast<u64>(&l);
    EXPECT_EQ(c.rdlock(&foreign), POSIX_EINVAL);
}

TEST(GuestRwlock, InitChecksTheAttributeTypeFromSdk45On) {
    const RwCalls& c = Calls();
    auto* attr_init = Entry<HandleFn>("pthread_rwlockattr_init");
    auto* attr_destroy = Entry<HandleFn>("pthread_rwlockattr_destroy");
    auto* settype = Entry<int(u64*, s32)>("pthread_rwlockattr_settype_np");
    auto* gettype = Entry<int(const u64*, s32*)>("pthread_rwlockattr_gettype_np");
    auto* setpshared = Entry<int(u64*, s32)>("pthread_rwlockattr_setpshared");
    auto* getpshared = Entry<int(const u64*, s32*)>("pthread_rwlockattr_getpshared");
    u64 attr = 0;
    ASSERT_EQ(attr_init(&attr), 0);
    EXPECT_EQ(settype(&attr, 3), POSIX_EINVAL);
    EXPECT_EQ(settype(&attr, 2), 0);
    s32 value = -1;
    EXPECT_EQ(gettype(&attr, &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(setpshared(&attr, 1), POSIX_EINVAL);
    EXPECT_EQ(getpshared(&attr, &value), 0);
    EXPECT_EQ(value, 0);
    // A type the setter refuses can still reach the record; init judges it by the SDK version.
    LookupRwlockAttr(attr)->type = 3;

    struct {
        u32 sdk;
        s32 result;
    } const cases[] = {{0x4500000, POSIX_EINVAL}, {0x5000000, POSIX_EINVAL}, {0x44FFFFF, 0}};
    // ElfInfo is one shared instance for the process. The old version is put back after the loop
    // so that later tests see the value they started with.
    const u32 before = ElfInfo::Instance().compiled_sdk_ver;
    for (const auto& k : cases) {
        ElfInfo::Instance().compiled_sdk_ver = k.sdk;
        // Needed after every write to compiled_sdk_ver, the restoring one included, so that init
        // judges by the new version.
        StoreRwlockSdkVersion();
        // A start value other than 0 makes it visible that a refused init clears the word instead
        // of leaving it alone.
        u64 l = 0x55;
        EXPECT_EQ(c.init(&l, &attr), k.result) << std::hex << k.sdk;
        if (k.result == 0) {
            EXPECT_EQ(c.destroy(&l), 0);
        } else {
            EXPECT_EQ(l, 0u);
        }
    }
    ElfInfo::Instance().compiled_sdk_ver = before;
    StoreRwlockSdkVersion();
    EXPECT_EQ(attr_destroy(&attr), 0);
}

} // namespace
