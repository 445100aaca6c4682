// A guest program hammers each primitive from 8 guest threads through the entries it imports,
// as a game does: every count comes out exact, no wake-up is lost, and all of it ends well
// within a generous deadline.
#include <filesystem>
#include <string>
#include <vector>

#include "orbis/core/loader/nid.h"
#include "orbis/internals/kernel/sync/kernel_sema.h"
#include "orbis/internals/kernel/sync/posix_sem.h"
#include "support/guest_toolchain.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"
#include "sync_fixture.h"

namespace {

using Libraries::Kernel::Pthread;
using Libraries::Kernel::PthreadEntry;

// Compiles a small guest program, loads it once per process and runs its functions on eight guest
// threads at a time. The fixture clears the program's counters, a test prepares any semaphore it
// needs, and the runner sets the round count, starts the threads and waits for them with a
// deadline. The guest code reports only through its global variables, which the host reads back by
// symbol name once the threads have ended. The thread count is also written as a literal 8 in the
// guest's turn check and in the expected totals, so these must change together.
constexpr int kThreads = 8;

// Each pair names a function pointer variable in the guest source and the entry that fills it. The
// left names must match the declarations in the source, as Load() uses them as keys of its import
// table.
constexpr const char* kImports[][2] = {
    {"m_lock", "pthread_mutex_lock"},   {"m_unlock", "pthread_mutex_unlock"},
    {"c_wait", "pthread_cond_wait"},    {"c_signal", "pthread_cond_signal"},
    {"c_broadcast", "pthread_cond_broadcast"}, {"rw_rd", "pthread_rwlock_rdlock"},
    {"rw_wr", "pthread_rwlock_wrlock"}, {"rw_unlock", "pthread_rwlock_unlock"},
    {"ks_wait", "sceKernelWaitSema"},   {"ks_signal", "sceKernelSignalSema"},
    {"ps_wait", "sem_wait"},            {"ps_post", "sem_post"},
};

// The guest cannot use the test macros, so every non-zero result is added to errors. That counter
// is atomic because threads report without a common lock, and readers is atomic because several
// readers are inside together. The counter variable is left plain: two threads inside at once can
// lose an update, which shows as a total that is too low. The host finds functions and variables
// by name, so renaming one here means renaming it in the tests.
constexpr const char* kSource = R"(
typedef unsigned long u64;
int (*m_lock)(u64*);
int (*m_unlock)(u64*);
int (*c_wait)(u64*, u64*);
int (*c_signal)(u64*);
int (*c_broadcast)(u64*);
int (*rw_rd)(u64*);
int (*rw_wr)(u64*);
int (*rw_unlock)(u64*);
int (*ks_wait)(int, int, unsigned*);
int (*ks_signal)(int, int);
int (*ps_wait)(u64*);
int (*ps_post)(u64*);

/* Statically initialised: the kernel makes them on first use. */
u64 mutex, cond, rwlock;
u64 psem;  /* made by the test */
u64 psems[2];  /* made by the test */
int ksem;  /* made by the test */
long rounds;
long counter, errors, produced, consumed, items, turn, readers, writer_in;

static void bump(long* v) { __atomic_fetch_add(v, 1, __ATOMIC_RELAXED); }
static void check(int r) { if (r != 0) bump(&errors); }

void* mutex_hammer(void* arg) {
    (void)arg;
    for (long i = 0; i < rounds; ++i) {
        check(m_lock(&mutex));
        counter = counter + 1; /* plain read-modify-write: only the lock keeps it exact */
        check(m_unlock(&mutex));
    }
    return 0;
}

/* Even threads produce, odd threads consume, one signal per item. With signal_unlocked the
   producers signal after they unlock: a waiter that counted itself before its unlock must still
   be seen by a signal made without the mutex. */
long signal_unlocked;
void* cond_queue(void* arg) {
    long id = (long)arg;
    for (long i = 0; i < rounds; ++i) {
        check(m_lock(&mutex));
        if (id % 2 == 0) {
            items = items + 1;
            produced = produced + 1;
            if (signal_unlocked) {
                check(m_unlock(&mutex));
                check(c_signal(&cond));
                continue;
            }
            check(c_signal(&cond));
        } else {
            while (items == 0) {
                check(c_wait(&cond, &mutex));
            }
            items = items - 1;
            consumed = consumed + 1;
        }
        check(m_unlock(&mutex));
    }
    return 0;
}

/* The turn goes round the threads in order; every change is broadcast. */
void* cond_turns(void* arg) {
    long id = (long)arg;
    for (long i = 0; i < rounds; ++i) {
        check(m_lock(&mutex));
        while (turn % 8 != id) {
            check(c_wait(&cond, &mutex));
        }
        turn = turn + 1;
        check(c_broadcast(&cond));
        check(m_unlock(&mutex));
    }
    return 0;
}

void* rwlock_hammer(void* arg) {
    long id = (long)arg;
    for (long i = 0; i < rounds; ++i) {
        if ((i + id) % 4 == 0) {
            check(rw_wr(&rwlock));
            if (__atomic_load_n(&readers, __ATOMIC_RELAXED) != 0 || writer_in != 0) bump(&errors);
            writer_in = 1;
            counter = counter + 1;
            writer_in = 0;
        } else {
            check(rw_rd(&rwlock));
            bump(&readers);
            if (__atomic_load_n(&writer_in, __ATOMIC_RELAXED) != 0) bump(&errors);
            __atomic_fetch_sub(&readers, 1, __ATOMIC_RELAXED);
        }
        check(rw_unlock(&rwlock));
    }
    return 0;
}

void* kernel_sema_hammer(void* arg) {
    (void)arg;
    for (long i = 0; i < rounds; ++i) {
        check(ks_wait(ksem, 1, 0));
        counter = counter + 1;
        check(ks_signal(ksem, 1));
    }
    return 0;
}

/* Threads 0 and 1 hand one turn back and forth through a semaphore each, so nearly every wait
   sleeps and every post has to see its sleeper; the others have nothing to do. */
void* posix_sem_ping_pong(void* arg) {
    long id = (long)arg;
    if (id > 1) {
        return 0;
    }
    for (long i = 0; i < rounds; ++i) {
        check(ps_wait(&psems[id]));
        counter = counter + 1;
        check(ps_post(&psems[1 - id]));
    }
    return 0;
}

void* posix_sem_hammer(void* arg) {
    (void)arg;
    for (long i = 0; i < rounds; ++i) {
        check(ps_wait(&psem));
        counter = counter + 1;
        check(ps_post(&psem));
    }
    return 0;
}
)";

// The loaded module with the symbol table of its compilation. The module stays null when compiling
// or loading fails, and addresses may be taken only once it is set.
struct Program {
    Core::Module* module = nullptr;
    TestSupport::GuestProgram program;
    std::string error;

    // Symbols are stored as offsets, so the address is the module's base plus the offset. An
    // unknown name throws from at().
    u64 Address(const char* symbol) const { return module->base_virtual_addr + program.symbols.at(symbol); }
    template <typename T>
    T& Var(const char* symbol) const {
        return *reinterpret_cast<T*>(Address(symbol));
    }
};

// The program is built on the first call and kept for the whole process. A failure is kept as
// well, so each later test reports the same error without another attempt. An unresolved import
// leaves both a module and an error, which is why SetUp checks the two separately.
const Program& Load() {
    static const Program* loaded = [] {
        auto* p = new Program();
        Core::Linker* linker = SyncTest::Kernel();
        TestSupport::GuestSource source;
        source.code = kSource;
        for (const auto& [slot, name] : kImports) {
            source.imports[slot] = TestSupport::GuestImport(name);
        }
        auto program = TestSupport::CompileGuest(source, &p->error);
        if (!program) {
            return p;
        }
        p->program = *program;
        // Static, so the directory outlives this function along with the module written into it.
        static TestSupport::TempDir dir;
        const auto built = TestSupport::BuildSelf(p->program.spec);
        const auto path =
            dir.Write("eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
        const s32 index = linker->LoadModule(path);
        if (index < 0) {
            p->error = "the guest module does not load";
            return p;
        }
        p->module = linker->GetModule(index);
        // Relocation has to come after the load and before the list of unresolved imports is read,
        // because it binds the imports to the kernel's entries.
        linker->RelocateAll();
        if (!linker->UnresolvedImports().empty()) {
            p->error = "unresolved import " + linker->UnresolvedImports().front().name;
        }
        return p;
    }();
    return *loaded;
}

// All tests share one loaded program. SetUp clears its counters, but the mutex, condition variable
// and read-write lock keep their state from test to test, so each run must leave them unlocked.
class GuestHammer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Load().module, nullptr) << Load().error;
        ASSERT_TRUE(Load().error.empty()) << Load().error;
        for (const char* v : {"counter", "errors", "produced", "consumed", "items", "turn", "readers", "writer_in",
                              "signal_unlocked"}) {
            Load().Var<long>(v) = 0;
        }
    }

    // Runs `entry` on 8 guest threads with arguments 0..7; false when they do not all end in time.
    static bool RunOnEightThreads(const char* entry, long rounds) {
        const Program& p = Load();
        // Written before any thread starts, as the guest loops read it without a lock.
        p.Var<long>("rounds") = rounds;
        std::vector<Pthread*> threads(kThreads, nullptr);
        std::atomic<int> started{0};
        for (long i = 0; i < kThreads; ++i) {
            const int r = Libraries::Kernel::posix_pthread_create_name_np(
                &threads[i], nullptr, reinterpret_cast<PthreadEntry>(p.Address(entry)), reinterpret_cast<void*>(i),
                "Hammer");
            EXPECT_EQ(r, 0);
            // Counts the threads that were really created. One that failed makes the run return
            // false even if all the others end.
            started += r == 0;
        }
        // The threads' ends are seen through their ids, so that a hang fails instead of blocking.
        // Eight contending threads on a machine that other work shares can take minutes.
        const bool ended = SyncTest::WaitUntil(
            [&] {
                for (Pthread* t : threads) {
                    // A slot is still null when its thread could not be created, and such a slot
                    // does not hold up the wait.
                    if (t != nullptr && t->id.load() != Libraries::Kernel::kThreadTerminatedId) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(300));
        for (Pthread* t : threads) {
            if (t != nullptr) {
                // After a time-out a join could block forever, so the threads are detached and
                // left running. Joining is done only when all of them have ended.
                EXPECT_EQ(ended ? Libraries::Kernel::posix_pthread_join(t, nullptr)
                                : Libraries::Kernel::posix_pthread_detach(t),
                          0);
            }
        }
        return ended && started.load() == kThreads;
    }
    // Meant for use after a run has succeeded, when the guest threads are joined and no longer
    // write.
    static long Var(const char* name) { return Load().Var<long>(name); }
};

// Eight threads add 1 under the mutex 20000 times each, so the total is exactly 160000 when no two
// were ever inside together.
TEST_F(GuestHammer, Mutex) {
    ASSERT_TRUE(RunOnEightThreads("mutex_hammer", 20000));
    EXPECT_EQ(Var("counter"), 8 * 20000);
    EXPECT_EQ(Var("errors"), 0);
}

// Threads 0, 2, 4 and 6 produce and the other four consume, 5000 items each, so both totals are
// 20000 and none is left over. A lost signal could leave a consumer asleep with an item waiting,
// and the run would then miss its deadline.
TEST_F(GuestHammer, ConditionVariableQueueLosesNoSignal) {
    ASSERT_TRUE(RunOnEightThreads("cond_queue", 5000));
    EXPECT_EQ(Var("produced"), 4 * 5000);
    EXPECT_EQ(Var("consumed"), 4 * 5000);
    EXPECT_EQ(Var("items"), 0);
    EXPECT_EQ(Var("errors"), 0);
}

TEST_F(GuestHammer, ConditionVariableSignalsMadeAfterTheUnlockLoseNone) {
    // Set after SetUp, which clears it, and before the threads start, so every producer signals
    // without holding the mutex.
    Load().Var<long>("signal_unlocked") = 1;
    ASSERT_TRUE(RunOnEightThreads("cond_queue", 5000));
    EXPECT_EQ(Var("produced"), 4 * 5000);
    EXPECT_EQ(Var("consumed"), 4 * 5000);
    EXPECT_EQ(Var("items"), 0);
    EXPECT_EQ(Var("errors"), 0);
}

// Only one thread can use each turn, so the change must wake all waiters: a single signal could
// pick a thread whose turn it is not. With 1000 rounds each, the turn ends at 8000.
TEST_F(GuestHammer, ConditionVariableTurnsGoRoundWithBroadcasts) {
    ASSERT_TRUE(RunOnEightThreads("cond_turns", 1000));
    EXPECT_EQ(Var("turn"), 8 * 1000);
    EXPECT_EQ(Var("errors"), 0);
}

TEST_F(GuestHammer, ReadWriteLock) {
    ASSERT_TRUE(RunOnEightThreads("rwlock_hammer", 20000));
    // A thread writes when (i + id) % 4 is 0. As 20000 is a multiple of 4, that is 5000 rounds for
    // each thread whatever its id, and 8 * 5000 = 40000. Another round count must be a multiple of
    // 4 for this formula to hold.
    EXPECT_EQ(Var("counter"), 8 * 20000 / 4);
    EXPECT_EQ(Var("errors"), 0);
}

TEST_F(GuestHammer, KernelSemaphoreAsALock) {
    s32 sema = -1;
    // The semaphore starts with one count, so one thread at a time gets through and its signal
    // lets in the next.
    ASSERT_EQ(Libraries::Kernel::sceKernelCreateSema(&sema, "hammer", 1, 1, 1, nullptr), 0);
    Load().Var<int>("ksem") = sema;
    ASSERT_TRUE(RunOnEightThreads("kernel_sema_hammer", 3000));
    EXPECT_EQ(Var("counter"), 8 * 3000);
    EXPECT_EQ(Var("errors"), 0);
    EXPECT_EQ(Libraries::Kernel::sceKernelDeleteSema(sema), 0);
}

TEST_F(GuestHammer, PosixSemaphoreAsALock) {
    // A reference into guest memory: the semaphore is made in the very variable the guest code
    // waits on and posts.
    u64& sem = Load().Var<u64>("psem");
    ASSERT_EQ(Libraries::Kernel::posix_sem_init(&sem, 0, 1), 0);
    ASSERT_TRUE(RunOnEightThreads("posix_sem_hammer", 10000));
    EXPECT_EQ(Var("counter"), 8 * 10000);
    EXPECT_EQ(Var("errors"), 0);
    EXPECT_EQ(Libraries::Kernel::posix_sem_destroy(&sem), 0);
}

TEST_F(GuestHammer, PosixSemaphoresHandATurnBackAndForth) {
    u64* sems = &Load().Var<u64>("psems");
    // Only the first semaphore starts with a count, so thread 0 goes first and thread 1 sleeps
    // until it is posted. The turn itself keeps the plain counter exact: two threads with 20000
    // rounds each give 40000, while the other six return at once.
    ASSERT_EQ(Libraries::Kernel::posix_sem_init(&sems[0], 0, 1), 0);
    ASSERT_EQ(Libraries::Kernel::posix_sem_init(&sems[1], 0, 0), 0);
    ASSERT_TRUE(RunOnEightThreads("posix_sem_ping_pong", 20000));
    EXPECT_EQ(Var("counter"), 2 * 20000);
    EXPECT_EQ(Var("errors"), 0);
    EXPECT_EQ(Libraries::Kernel::posix_sem_destroy(&sems[0]), 0);
    EXPECT_EQ(Libraries::Kernel::posix_sem_destroy(&sems[1]), 0);
}

} // namespace
