// Guest mutexes through the entries the game links to: every type against every operation, the
// statically initialised handles, the attribute calls, and the handles the guest gets wrong.
#include <climits>
#include <thread>

#include "orbis/internals/kernel/sync/mutex.h"
#include "sync_fixture.h"

namespace {

using namespace Libraries::Kernel;
using SyncTest::Entry;
using SyncTest::Sce;

using InitFn = int(u64*, const u64*);
using HandleFn = int(u64*);
using TimedFn = int(u64*, const GuestTimespec*);
using RelFn = int(u64*, s64);
using AttrSetFn = int(u64*, s32);
using AttrGetFn = int(const u64*, s32*);

// Table of typed pointers to the entries under test, each looked up by its exported name while the
// table is built. The tests call the mutexes only through pointers like these. The plain POSIX and
// sce forms share one signature, HandleFn, which lets RunOp pick between them with a flag. The
// timed forms differ: timedlock takes an absolute GuestTimespec, sce_timedlock a relative count of
// microseconds.
struct MutexCalls {
    InitFn* init = Entry<InitFn>("pthread_mutex_init");
    HandleFn* destroy = Entry<HandleFn>("pthread_mutex_destroy");
    HandleFn* lock = Entry<HandleFn>("pthread_mutex_lock");
    HandleFn* trylock = Entry<HandleFn>("pthread_mutex_trylock");
    HandleFn* unlock = Entry<HandleFn>("pthread_mutex_unlock");
    HandleFn* isowned = Entry<HandleFn>("pthread_mutex_isowned_np");
    TimedFn* timedlock = Entry<TimedFn>("pthread_mutex_timedlock");
    HandleFn* sce_lock = Entry<HandleFn>("scePthreadMutexLock");
    HandleFn* sce_trylock = Entry<HandleFn>("scePthreadMutexTrylock");
    HandleFn* sce_unlock = Entry<HandleFn>("scePthreadMutexUnlock");
    HandleFn* sce_isowned = Entry<HandleFn>("scePthreadMutexIsowned");
    RelFn* sce_timedlock = Entry<RelFn>("scePthreadMutexTimedlock");
    HandleFn* attr_init = Entry<HandleFn>("pthread_mutexattr_init");
    HandleFn* attr_destroy = Entry<HandleFn>("pthread_mutexattr_destroy");
    AttrSetFn* attr_settype = Entry<AttrSetFn>("pthread_mutexattr_settype");
};

// The table is built on the first call and shared from then on. C++ makes the initialisation of a
// local static thread-safe, which matters because the holder thread of HeldElsewhere calls this as
// well.
const MutexCalls& Calls() {
    static const MutexCalls calls;
    return calls;
}

// A mutex of one type made through the attribute calls.
u64 MakeMutex(s32 type) {
    const MutexCalls& c = Calls();
    u64 attr = 0;
    EXPECT_EQ(c.attr_init(&attr), 0);
    EXPECT_EQ(c.attr_settype(&attr, type), 0);
    u64 handle = 0;
    EXPECT_EQ(c.init(&handle, &attr), 0);
    // The attribute goes before the mutex is ever used, so each test built on this helper also
    // relies on the mutex not needing its attribute after init.
    EXPECT_EQ(c.attr_destroy(&attr), 0);
    // The caller owns the mutex and has to destroy it. A failed step above is only recorded by
    // EXPECT, so the word returned may then be 0.
    return handle;
}

// Holds a mutex on another host thread for the length of a scope.
class HeldElsewhere {
public:
    // Returns once the other thread reports the lock as taken, so the caller's next operation
    // meets a held mutex and not a race for a free one.
    explicit HeldElsewhere(u64* handle) : handle_(handle) {
        // The thread starts in the body and not in the initialiser list because holder_ is
        // declared before the two flags: started earlier, it could touch them before they are
        // constructed.
        holder_ = std::thread([this] {
            EXPECT_EQ(Calls().lock(handle_), 0);
            held_.store(true);
            while (!release_.load()) {
                std::this_thread::yield();
            }
            // The holder has to unlock for itself, since an unlock from another thread gives
            // POSIX_EPERM. Expecting 0 here also shows that nothing the test did meanwhile took
            // the lock away from it.
            EXPECT_EQ(Calls().unlock(handle_), 0);
        });
        EXPECT_TRUE(SyncTest::WaitUntil([this] { return held_.load(); }));
    }
    // The flag must be set before the join, or the holder would spin for ever and the join with
    // it. After the destructor the mutex is free again.
    ~HeldElsewhere() {
        release_.store(true);
        holder_.join();
    }

private:
    u64* handle_;
    std::thread holder_;
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
};

// Each value stands for a whole situation, the state of the mutex as well as the call made. RunOp
// sets that state up, and failure messages print the value as a number.
enum class Op {
    LockTwice,       // lock, then lock again by the owner
    TrylockOwned,    // lock, then trylock by the owner
    TrylockHeld,     // trylock while another thread holds it
    TimedBadNanos,   // timedlock with 1,000,000,000 ns while another thread holds it
    TimedPast,       // timedlock with a past time while another thread holds it
    TimedZeroMicros, // scePthreadMutexTimedlock with 0 us while another thread holds it
    SelfTimedPast,   // timedlock with a past time by the owner
    UnlockNotOwner,  // unlock while another thread holds it
    IsOwnedOwner,
    IsOwnedOther,
};

struct Case {
    s32 type;
    Op op;
    s32 result; // POSIX form; the sce form gives Sce(result) except for ownership queries
};

// The order is tied to the columns of Row::by_type, because the test uses one index for both: t =
// 1 makes a kMutexRecursive mutex and expects by_type[1].
constexpr s32 kTypes[] = {kMutexErrorCheck, kMutexRecursive, kMutexNormal, kMutexAdaptive};

// The outcome of one operation for each type: error-checking, recursive, normal, adaptive.
struct Row {
    Op op;
    // POSIX results, in the order of kTypes. For the two ownership queries the number is the
    // answer, 1 or 0, and not an error.
    s32 by_type[4];
};
// Only the recursive column ever differs, and only in the three rows where the owner asks again:
// LockTwice, TrylockOwned and SelfTimedPast give 0 there because one more level is taken.
// SelfTimedPast succeeds despite its past time since nothing has to wait.
constexpr Row kRows[] = {
    {Op::LockTwice, {POSIX_EDEADLK, 0, POSIX_EDEADLK, POSIX_EDEADLK}},
    {Op::TrylockOwned, {POSIX_EBUSY, 0, POSIX_EBUSY, POSIX_EBUSY}},
    {Op::TrylockHeld, {POSIX_EBUSY, POSIX_EBUSY, POSIX_EBUSY, POSIX_EBUSY}},
    {Op::TimedBadNanos, {POSIX_EINVAL, POSIX_EINVAL, POSIX_EINVAL, POSIX_EINVAL}},
    {Op::TimedPast, {POSIX_ETIMEDOUT, POSIX_ETIMEDOUT, POSIX_ETIMEDOUT, POSIX_ETIMEDOUT}},
    {Op::TimedZeroMicros, {POSIX_ETIMEDOUT, POSIX_ETIMEDOUT, POSIX_ETIMEDOUT, POSIX_ETIMEDOUT}},
    {Op::SelfTimedPast, {POSIX_ETIMEDOUT, 0, POSIX_ETIMEDOUT, POSIX_ETIMEDOUT}},
    {Op::UnlockNotOwner, {POSIX_EPERM, POSIX_EPERM, POSIX_EPERM, POSIX_EPERM}},
    {Op::IsOwnedOwner, {1, 1, 1, 1}},
    {Op::IsOwnedOther, {0, 0, 0, 0}},
};

// Runs one operation in its POSIX or sce form and returns its result. Leaves the mutex free.
s32 RunOp(u64* m, Op op, bool sce) {
    const MutexCalls& c = Calls();
    // Chosen once, so that the setup and clean-up of a run go through the same family of entries
    // as the operation itself.
    HandleFn* lock = sce ? c.sce_lock : c.lock;
    HandleFn* unlock = sce ? c.sce_unlock : c.unlock;
    // The seconds are in the past as well. If the nanoseconds were not checked first, the call
    // would give POSIX_ETIMEDOUT, so the POSIX_EINVAL in the table proves the order of the two
    // checks.
    const GuestTimespec bad{1, 1'000'000'000};
    const GuestTimespec past{1, 0};
    // A value no row expects, so an operation that sets no result fails the comparison.
    s32 r = -12345;
    switch (op) {
    case Op::LockTwice:
        EXPECT_EQ(lock(m), 0);
        r = lock(m);
        // A second lock that succeeded added a level and needs its own unlock. A recursive mutex
        // is therefore unlocked twice, while an error-checking one got POSIX_EDEADLK and is
        // unlocked once. The trylock and timedlock cases below follow the same rule.
        if (r == 0) {
            EXPECT_EQ(unlock(m), 0);
        }
        EXPECT_EQ(unlock(m), 0);
        break;
    case Op::TrylockOwned:
        EXPECT_EQ(lock(m), 0);
        r = (sce ? c.sce_trylock : c.trylock)(m);
        if (r == 0) {
            EXPECT_EQ(unlock(m), 0);
        }
        EXPECT_EQ(unlock(m), 0);
        break;
    case Op::SelfTimedPast:
        EXPECT_EQ(lock(m), 0);
        // There is only the POSIX entry here whatever `sce` says; the test never asks for this
        // operation in the sce form.
        r = c.timedlock(m, &past);
        if (r == 0) {
            EXPECT_EQ(unlock(m), 0);
        }
        EXPECT_EQ(unlock(m), 0);
        break;
    case Op::IsOwnedOwner:
        EXPECT_EQ(lock(m), 0);
        r = (sce ? c.sce_isowned : c.isowned)(m);
        EXPECT_EQ(unlock(m), 0);
        break;
    default: {
        // The remaining operations all need another owner. The holder lives for this block only:
        // its destructor releases the mutex and joins before RunOp returns, so the caller can
        // destroy the mutex.
        HeldElsewhere held(m);
        switch (op) {
        case Op::TrylockHeld:
            r = (sce ? c.sce_trylock : c.trylock)(m);
            break;
        case Op::TimedBadNanos:
            r = c.timedlock(m, &bad);
            break;
        case Op::TimedPast:
            r = c.timedlock(m, &past);
            break;
        case Op::TimedZeroMicros:
            r = c.sce_timedlock(m, 0);
            break;
        case Op::UnlockNotOwner:
            // The refused unlock must leave the owner in place. That is checked by the holder,
            // whose own unlock still has to return 0.
            r = unlock(m);
            break;
        case Op::IsOwnedOther:
            r = (sce ? c.sce_isowned : c.isowned)(m);
            break;
        default:
            break;
        }
    }
    }
    return r;
}

// Six of the ten operations run in both forms and four in one, which makes 16 runs for each type
// and 64 in all.
TEST(GuestMutex, EveryTypeAgainstEveryOperation) {
    for (int t = 0; t < 4; ++t) {
        for (const Row& row : kRows) {
            for (const bool sce : {false, true}) {
                // Forms that only exist in one shape are run once.
                const bool posix_only = row.op == Op::TimedBadNanos || row.op == Op::TimedPast ||
                                        row.op == Op::SelfTimedPast;
                const bool sce_only = row.op == Op::TimedZeroMicros;
                // Drops the shape that does not exist. TimedPast runs with sce false only,
                // TimedZeroMicros with sce true only.
                if ((sce && posix_only) || (!sce && sce_only)) {
                    continue;
                }
                // Each run gets a fresh mutex, so a level or a waiter left behind by one
                // combination cannot change the result of the next.
                u64 m = MakeMutex(kTypes[t]);
                const s32 posix = row.by_type[t];
                // An owned mutex answers the sce ownership query with 0x80020001, as the platform does.
                const s32 expected = sce_only ? Sce(posix) : sce ? Sce(posix) : posix;
                EXPECT_EQ(RunOp(&m, row.op, sce), expected)
                    << "type " << kTypes[t] << " op " << static_cast<int>(row.op) << (sce ? " sce" : " posix");
                // Doubles as a check on RunOp: a mutex still held would give POSIX_EBUSY here.
                EXPECT_EQ(Calls().destroy(&m), 0);
            }
        }
    }
}

// Two locks and one trylock make three levels. The mutex stays owned before each of the three
// unlocks and is free after the last, and a fourth unlock is refused instead of taking the level
// below zero.
TEST(GuestMutex, RecursiveNeedsOneUnlockPerLockIncludingTrylocks) {
    const MutexCalls& c = Calls();
    u64 m = MakeMutex(kMutexRecursive);
    EXPECT_EQ(c.lock(&m), 0);
    EXPECT_EQ(c.lock(&m), 0);
    EXPECT_EQ(c.trylock(&m), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.isowned(&m), 1);
        EXPECT_EQ(c.unlock(&m), 0);
    }
    EXPECT_EQ(c.isowned(&m), 0);
    EXPECT_EQ(c.unlock(&m), POSIX_EPERM);
    EXPECT_EQ(c.destroy(&m), 0);
}

// A static handle is a marker value in the guest's word, not a record. An operation that needs a
// record makes one and overwrites the word, while unlock and destroy leave the marker as it was.
TEST(GuestMutex, StaticHandlesAreCreatedOnFirstUse) {
    const MutexCalls& c = Calls();
    auto* getspin = Entry<int(u64*, s32*)>("pthread_mutex_getspinloops_np");

    u64 def = kMutexStaticDefault;
    EXPECT_EQ(c.unlock(&def), POSIX_EPERM); // not created by an unlock
    EXPECT_EQ(def, kMutexStaticDefault);
    EXPECT_EQ(c.destroy(&def), 0);
    EXPECT_EQ(def, kMutexStaticDefault);
    EXPECT_EQ(c.lock(&def), 0);
    // The first lock has replaced the marker with a real handle. Real handles are told from the
    // markers here by lying above kMutexDestroyed.
    EXPECT_GT(def, kMutexDestroyed);
    EXPECT_EQ(c.lock(&def), POSIX_EDEADLK); // error-checking by default
    EXPECT_EQ(c.unlock(&def), 0);

    u64 adaptive = kMutexStaticAdaptive;
    s32 spins = 0;
    // Asking for the spin count creates the mutex too, without any lock. The LookupMutex call
    // below depends on that, since it uses the record without a null check.
    EXPECT_EQ(getspin(&adaptive, &spins), 0);
    EXPECT_EQ(spins, kAdaptiveSpins);
    EXPECT_EQ(LookupMutex(adaptive)->Type(), kMutexAdaptive);

    // Both words now name live, unlocked mutexes. Destroying one leaves kMutexDestroyed, and that
    // marker, unlike the static ones, does not bring a new mutex into being on the next lock.
    for (u64* m : {&def, &adaptive}) {
        EXPECT_EQ(c.destroy(m), 0);
        EXPECT_EQ(*m, kMutexDestroyed);
        EXPECT_EQ(c.destroy(m), POSIX_EINVAL);
        EXPECT_EQ(c.lock(m), POSIX_EINVAL);
        EXPECT_EQ(c.trylock(m), POSIX_EINVAL);
        EXPECT_EQ(c.unlock(m), POSIX_EINVAL);
        EXPECT_EQ(c.sce_lock(m), Sce(POSIX_EINVAL));
    }
}

// Only the step between two names is checked, as the numbers themselves depend on how many mutexes
// were made before. If the first is "Mutex7", substr(5) gives "7" and the second must be "Mutex8".
// No other unnamed mutex may be made between the two inits.
TEST(GuestMutex, UnnamedMutexesAreNumbered) {
    u64 a = 0;
    u64 b = 0;
    ASSERT_EQ(Calls().init(&a, nullptr), 0);
    ASSERT_EQ(Calls().init(&b, nullptr), 0);
    const std::string first = LookupMutex(a)->name;
    // Has to stop the test on failure, because substr and stoul below throw on a name that is too
    // short or has no digits.
    ASSERT_EQ(first.rfind("Mutex", 0), 0u);
    EXPECT_EQ(LookupMutex(b)->name, "Mutex" + std::to_string(std::stoul(first.substr(5)) + 1));
    u64 named = 0;
    ASSERT_EQ(Entry<int(u64*, const u64*, const char*)>("scePthreadMutexInit")(&named, nullptr, "Render"), 0);
    EXPECT_EQ(LookupMutex(named)->name, "Render");
    for (u64* m : {&a, &b, &named}) {
        EXPECT_EQ(Calls().destroy(m), 0);
    }
}

// Values the guest may leave in a handle word: nothing of them is used as a pointer.
TEST(GuestMutex, ForeignHandleWordsAreRefused) {
    const MutexCalls& c = Calls();
    // A live mutex supplies the near misses: live + 8 and live - 1 lie close to a real record
    // without being its handle.
    u64 live = MakeMutex(kMutexErrorCheck);
    // Readable, aligned and zeroed memory, so that following the address would not crash and the
    // test would have to catch it by the result.
    alignas(16) static u8 lookalike[256] = {};
    const u64 words[] = {3, 0x1234, reinterpret_cast<u64>(lookalike), live + 8, live - 1, ~0ull};
    for (u64 word : words) {
        // The entries work on a copy, so the last check of the loop can show that a refused word
        // was not written to.
        u64 m = word;
        EXPECT_EQ(c.lock(&m), POSIX_EINVAL) << std::hex << word;
        EXPECT_EQ(c.trylock(&m), POSIX_EINVAL);
        EXPECT_EQ(c.unlock(&m), POSIX_EINVAL);
        EXPECT_EQ(c.destroy(&m), POSIX_EINVAL);
        EXPECT_EQ(c.isowned(&m), 0);
        EXPECT_EQ(m, word);
    }
    // A destroyed record's address is refused too, even before its slot is reused.
    u64 stale = live;
    // Destroy overwrites `live` with the destroyed marker. Only the copy in `stale` still carries
    // the old handle.
    EXPECT_EQ(c.destroy(&live), 0);
    EXPECT_EQ(c.lock(&stale), POSIX_EINVAL);
    EXPECT_EQ(c.lock(nullptr), POSIX_EINVAL);
}

// Takes one mutex through each state in which it is in use: held, released with a thread queued on
// it, and held by that thread. Destroy gives POSIX_EBUSY in all of them and 0 only at the end.
TEST(GuestMutex, DestroyIsRefusedWhileHeldOrWaitedOn) {
    const MutexCalls& c = Calls();
    u64 m = MakeMutex(kMutexNormal);
    ASSERT_EQ(c.lock(&m), 0);
    EXPECT_EQ(c.destroy(&m), POSIX_EBUSY);
    std::atomic<int> waiter_result{-1};
    std::atomic<bool> release{false};
    std::thread waiter([&] {
        // The result is published as soon as the lock is granted, and the thread then keeps the
        // mutex until told to let go. That gives the test time to try a destroy against the new
        // owner.
        waiter_result = c.lock(&m);
        while (!release.load()) {
            std::this_thread::yield();
        }
        EXPECT_EQ(c.unlock(&m), 0);
    });
    PthreadMutex* record = LookupMutex(m);
    // The waiter must be counted before the unlock below. Otherwise the mutex could be free with
    // nobody on it, and the destroy that expects POSIX_EBUSY would succeed.
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return record->waiters.load() == 1; }));
    // Released, but the blocked thread has not taken it yet or has: either way it is in use.
    EXPECT_EQ(c.unlock(&m), 0);
    EXPECT_EQ(c.destroy(&m), POSIX_EBUSY);
    ASSERT_TRUE(SyncTest::WaitUntil([&] { return waiter_result.load() == 0; }));
    EXPECT_EQ(c.destroy(&m), POSIX_EBUSY); // the waiter holds it now
    release.store(true);
    waiter.join();
    EXPECT_EQ(c.destroy(&m), 0);
}

TEST(GuestMutex, InitOverALiveMutexReplacesItOnlyWhenUnused) {
    const MutexCalls& c = Calls();
    u64 m = MakeMutex(kMutexErrorCheck);
    const u64 first = m;
    ASSERT_EQ(c.lock(&m), 0);
    // While the mutex is held the init is refused and the guest's word keeps the old handle, so
    // the owner can still unlock it.
    EXPECT_EQ(c.init(&m, nullptr), POSIX_EBUSY);
    EXPECT_EQ(m, first);
    EXPECT_EQ(c.unlock(&m), 0);
    EXPECT_EQ(c.init(&m, nullptr), 0);
    // As the old handle no longer resolves, the new mutex cannot have been given the same one.
    EXPECT_EQ(LookupMutex(first), nullptr) << "the old record is freed, not leaked";
    EXPECT_EQ(c.destroy(&m), 0);
}

// Deadlines far in the future saturate instead of wrapping into the past.
TEST(GuestMutex, FarDeadlinesWaitUntilTheRelease) {
    const MutexCalls& c = Calls();
    // The largest second with the largest valid nanosecond part. Turned into nanoseconds it does
    // not fit in 64 bits, and neither does LLONG_MAX microseconds in the relative form.
    const GuestTimespec far{LLONG_MAX, 999'999'999};
    for (const bool relative : {false, true}) {
        u64 m = MakeMutex(kMutexErrorCheck);
        ASSERT_EQ(c.lock(&m), 0);
        std::atomic<int> result{-1};
        std::thread waiter([&] {
            result = relative ? c.sce_timedlock(&m, LLONG_MAX) : c.timedlock(&m, &far);
            EXPECT_EQ(c.unlock(&m), 0);
        });
        PthreadMutex* record = LookupMutex(m);
        ASSERT_TRUE(SyncTest::WaitUntil([&] { return record->waiters.load() == 1; }));
        // A deadline that had wrapped into the past would have ended the wait with
        // POSIX_ETIMEDOUT. The 0 checked after the join shows that the release ended it.
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(c.unlock(&m), 0);
        waiter.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(c.destroy(&m), 0);
    }
}

// Three ways of giving a timed call no usable time: none at all, zero microseconds, and an invalid
// nanosecond count. Each succeeds because the mutex is free.
TEST(GuestMutex, TimedlockWithoutATimeIsALockAndFreeMutexesNeedNoTime) {
    const MutexCalls& c = Calls();
    u64 m = MakeMutex(kMutexErrorCheck);
    EXPECT_EQ(c.timedlock(&m, nullptr), 0);
    EXPECT_EQ(c.unlock(&m), 0);
    EXPECT_EQ(c.sce_timedlock(&m, 0), 0);
    EXPECT_EQ(c.sce_unlock(&m), 0);
    const GuestTimespec bad{0, 1'000'000'000};
    EXPECT_EQ(c.timedlock(&m, &bad), 0); // the time is only read when the lock must wait
    EXPECT_EQ(c.unlock(&m), 0);
    EXPECT_EQ(c.destroy(&m), 0);
}

TEST(GuestMutex, ProtocolMutexesLockWithoutSpinning) {
    const MutexCalls& c = Calls();
    auto* setprotocol = Entry<AttrSetFn>("pthread_mutexattr_setprotocol");
    for (const s32 protocol : {1, 2}) {
        u64 attr = 0;
        ASSERT_EQ(c.attr_init(&attr), 0);
        // The adaptive type is the one the static handle test finds with kAdaptiveSpins, which is
        // why it is the type combined with each protocol here.
        ASSERT_EQ(c.attr_settype(&attr, kMutexAdaptive), 0);
        ASSERT_EQ(setprotocol(&attr, protocol), 0);
        u64 m = 0;
        ASSERT_EQ(c.init(&m, &attr), 0);
        EXPECT_EQ(LookupMutex(m)->protocol, protocol);
        EXPECT_EQ(c.lock(&m), 0);
        // The caller is already the owner, so this is the TrylockOwned case: refused at once, as
        // for an adaptive mutex without a protocol.
        EXPECT_EQ(c.trylock(&m), POSIX_EBUSY);
        EXPECT_EQ(c.unlock(&m), 0);
        EXPECT_EQ(c.destroy(&m), 0);
        EXPECT_EQ(c.attr_destroy(&attr), 0);
    }
}

// One attribute is carried through all the steps, so their order counts: the ceiling calls depend
// on the protocol set last, and the invalid kind comes at the end because it makes the attribute
// useless for init.
TEST(GuestMutexAttr, ArgumentChecks) {
    const MutexCalls& c = Calls();
    auto* setprotocol = Entry<AttrSetFn>("scePthreadMutexattrSetprotocol");
    auto* setceiling = Entry<AttrSetFn>("scePthreadMutexattrSetprioceiling");
    auto* getceiling = Entry<AttrGetFn>("scePthreadMutexattrGetprioceiling");
    auto* gettype = Entry<AttrGetFn>("pthread_mutexattr_gettype");
    auto* setpshared = Entry<AttrSetFn>("pthread_mutexattr_setpshared");
    auto* getpshared = Entry<AttrGetFn>("pthread_mutexattr_getpshared");
    auto* setkind = Entry<AttrSetFn>("pthread_mutexattr_setkind_np");
    // The two kind getters take the attribute handle itself, not its address, and give the kind as
    // their return value.
    auto* getkind = Entry<int(u64)>("pthread_mutexattr_getkind_np");
    auto* sce_getkind = Entry<int(u64)>("scePthreadMutexattrGetkind");

    u64 attr = 0;
    ASSERT_EQ(c.attr_init(&attr), 0);
    s32 value = -1;
    EXPECT_EQ(gettype(&attr, &value), 0);
    EXPECT_EQ(value, kMutexErrorCheck);
    // The ceiling is only there under protocol 2, and setting a protocol resets it to 767.
    EXPECT_EQ(setceiling(&attr, 300), Sce(POSIX_EINVAL));
    EXPECT_EQ(setprotocol(&attr, 2), 0);
    EXPECT_EQ(getceiling(&attr, &value), 0);
    EXPECT_EQ(value, 767);
    // Both edges of the accepted range from each side: 256 and 767 are taken, 255 and 768 are
    // refused.
    struct {
        s32 ceiling;
        s32 result;
    } const ceilings[] = {{255, Sce(POSIX_EINVAL)}, {256, 0}, {767, 0}, {768, Sce(POSIX_EINVAL)}};
    for (const auto& k : ceilings) {
        EXPECT_EQ(setceiling(&attr, k.ceiling), k.result) << k.ceiling;
    }
    EXPECT_EQ(setprotocol(&attr, 3), Sce(POSIX_EINVAL));
    EXPECT_EQ(setprotocol(&attr, 1), 0);
    EXPECT_EQ(getceiling(&attr, &value), Sce(POSIX_EINVAL));
    for (const s32 type : {0, 5}) {
        EXPECT_EQ(c.attr_settype(&attr, type), POSIX_EINVAL);
    }
    EXPECT_EQ(setpshared(&attr, 1), POSIX_EINVAL);
    EXPECT_EQ(setpshared(&attr, 0), 0);
    EXPECT_EQ(getpshared(&attr, &value), 0);
    EXPECT_EQ(value, 0);

    EXPECT_EQ(getkind(attr), kMutexErrorCheck);
    // The sce form treats the returned kind like an error number and adds it to 0x80020000. The
    // same sum explains the result for a zero handle below: -1 gives 0x8001FFFF.
    EXPECT_EQ(static_cast<u32>(sce_getkind(attr)), 0x80020001u);
    GuestErrno = 0;
    EXPECT_EQ(getkind(0), -1);
    EXPECT_EQ(GuestErrno, POSIX_EINVAL);
    EXPECT_EQ(static_cast<u32>(sce_getkind(0)), 0x8001FFFFu);
    // A kind is stored unchecked; the mutex made from it is refused.
    EXPECT_EQ(setkind(&attr, 9), 0);
    EXPECT_EQ(getkind(attr), 9);
    // The checked getter refuses the kind that getkind has just returned as it was stored.
    EXPECT_EQ(gettype(&attr, &value), POSIX_EINVAL);
    u64 m = 0;
    EXPECT_EQ(c.init(&m, &attr), POSIX_EINVAL);
    EXPECT_EQ(m, 0u);

    EXPECT_EQ(c.attr_destroy(&attr), 0);
    // Destroy clears the word, and the second destroy is refused because it finds 0 there.
    EXPECT_EQ(attr, 0u);
    EXPECT_EQ(c.attr_destroy(&attr), POSIX_EINVAL);
    EXPECT_EQ(c.attr_destroy(nullptr), POSIX_EINVAL);
}

} // namespace
