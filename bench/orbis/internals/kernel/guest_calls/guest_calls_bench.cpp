// Library calls as a game makes them: a guest program built by the tests' guest toolchain calls
// the kernel's functions through import slots that the linker filled with their dispatch entries,
// on a guest thread. Each benchmark times blocks of the guest's calls and blocks of a reference
// doing the same work side by side (support/side_by_side.h: per-round ratios guest / reference,
// their minimum and median), with each side's mean time per call:
// - ImportCall: scePthreadEqual (each call taking the last result) and scePthreadSetspecific
//   through their import slots, against the same guest loops calling the bodies those entries
//   reach through plain function pointers (what the dispatch entry adds to a call);
// - ImportCallTrivial: sceKernelGetTscFrequency through its import slot, against the same guest
//   loop calling a guest function that returns a global through a function pointer (what a call
//   into the runtime costs beyond the guest's own cheapest call);
// - MutexLockUnlock: scePthreadMutexLock + scePthreadMutexUnlock, uncontended, against
//   pthread_mutex_lock + pthread_mutex_unlock from host code on the same thread;
// - SemaSignalWait: sceKernelSignalSema + sceKernelWaitSema that finds the unit at once, against
//   sem_post + sem_wait;
// - CondSignalNoWaiter: pthread_cond_signal of a condition variable nobody waits on, against the
//   host's pthread_cond_signal;
// - CreateJoinUnderLoad: scePthreadCreate + scePthreadJoin of a guest thread that returns at once,
//   while 24 other threads stay runnable (and, for the share of the runtime's own work, with no
//   load), against pthread_create + pthread_join under the same load;
// - MapUnmap: one sceKernelMapFlexibleMemory and one sceKernelMunmap of 16 MiB, then of 1 MiB, as a
//   game's loop makes them one size after the other on one thread; MapDirectUnmap: the same with
//   sceKernelMapDirectMemory of 1 MiB of direct memory allocated once; each against mmap + munmap
//   of anonymous memory of the same size. MapUnmapHostCalls: the host calls the flexible pair
//   makes, alone, against the same reference.
// Every pair runs on one guest thread for the whole run, as a game's main thread makes its calls,
// with guest memory watched by the GPU side as the running program has it once its renderer is
// made: its observer hears of every map and unmap.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>
#include <benchmark/benchmark.h>

#include "gpu/guest_memory/guarded_write.h"
#include "host/virtual_memory.h"
#include "orbis/common/log.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/kernel/memory/memory.h"
#include "orbis/internals/kernel/sync/condvar.h"
#include "orbis/internals/kernel/sync/kernel_sema.h"
#include "orbis/internals/kernel/sync/mutex.h"
#include "orbis/internals/kernel/threads/keys.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/kernel/threads/sched.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/side_by_side.h"
#include "support/temp_dir.h"

namespace {

using namespace Libraries::Kernel;

constexpr const char* kSource = R"(
typedef long (*Fn2)(long, long);
typedef int (*SetFn)(unsigned, const void*);
Fn2 equal_entry;
Fn2 equal_body;
SetFn setspecific_entry;
SetFn setspecific_body;
int (*mutex_lock)(void*);
int (*mutex_unlock)(void*);
int (*sema_signal)(int, int);
int (*cond_signal)(void*);
int (*sema_wait)(int, int, unsigned*);
int (*thread_create)(void**, void*, void* (*)(void*), void*, const char*);
int (*thread_join)(void*, void**);
int (*map_flexible)(void**, unsigned long, int, int);
int (*map_direct)(void**, unsigned long, int, int, long, unsigned long);
int (*unmap)(void*, unsigned long);
typedef unsigned long (*Fn0)(void);
Fn0 tsc_frequency_entry;
Fn0 trivial_pointer;
unsigned long trivial_value = 3;
unsigned long trivial_function(void) { return trivial_value; }

// Both loops on the same boundary, so that the two sides differ in what they call only.
#define TRIVIAL_LOOP(name, slot) \
    __attribute__((aligned(64))) unsigned long name(long n) { \
        unsigned long acc = 0; for (long i = 0; i < n; ++i) acc += slot(); return acc; }
TRIVIAL_LOOP(tsc_via_entry, tsc_frequency_entry)
TRIVIAL_LOOP(trivial_via_pointer, trivial_pointer)

#define EQUAL_LOOP(name, slot) \
    long name(long n) { long acc = 0; for (long i = 0; i < n; ++i) acc += slot(acc, i); return acc; }
EQUAL_LOOP(equal_via_entry, equal_entry)
EQUAL_LOOP(equal_via_body, equal_body)

#define SET_LOOP(name, slot) \
    long name(unsigned key, long n) { long bad = 0; for (long i = 0; i < n; ++i) bad += slot(key, (void*)i) != 0; return bad; }
SET_LOOP(set_via_entry, setspecific_entry)
SET_LOOP(set_via_body, setspecific_body)

long lock_loop(void* mutex, long n) {
    long bad = 0;
    for (long i = 0; i < n; ++i) {
        bad += mutex_lock(mutex) != 0;
        bad += mutex_unlock(mutex) != 0;
    }
    return bad;
}

long sema_loop(int sema, long n) {
    long bad = 0;
    for (long i = 0; i < n; ++i) {
        bad += sema_signal(sema, 1) != 0;
        bad += sema_wait(sema, 1, 0) != 0;
    }
    return bad;
}

long cond_signal_loop(void* cond, long n) {
    long bad = 0;
    for (long i = 0; i < n; ++i) {
        bad += cond_signal(cond) != 0;
    }
    return bad;
}

static void* child(void* arg) { return arg; }

long create_join_loop(long n) {
    long bad = 0;
    for (long i = 0; i < n; ++i) {
        void* t = 0;
        bad += thread_create(&t, 0, child, 0, "bench") != 0;
        bad += thread_join(t, 0) != 0;
    }
    return bad;
}

long map_loop(unsigned long size, long n) {
    long bad = 0;
    for (long i = 0; i < n; ++i) {
        void* at = 0;
        if (map_flexible(&at, size, 3, 0) != 0) {
            ++bad;
            continue;
        }
        bad += unmap(at, size) != 0;
    }
    return bad;
}

long map_direct_loop(long direct, unsigned long size, long n) {
    long bad = 0;
    for (long i = 0; i < n; ++i) {
        void* at = 0;
        if (map_direct(&at, size, 3, 0, direct, 0) != 0) {
            ++bad;
            continue;
        }
        bad += unmap(at, size) != 0;
    }
    return bad;
}
int init(void) { return 0; }
)";

constexpr TestSupport::GuestImportSlot kSlots[] = {
    {"equal_entry", "scePthreadEqual", "libkernel"},
    {"setspecific_entry", "scePthreadSetspecific", "libkernel"},
    {"mutex_lock", "scePthreadMutexLock", "libkernel"},
    {"mutex_unlock", "scePthreadMutexUnlock", "libkernel"},
    {"sema_signal", "sceKernelSignalSema", "libkernel"},
    {"sema_wait", "sceKernelWaitSema", "libkernel"},
    {"cond_signal", "pthread_cond_signal", "libkernel"},
    {"thread_create", "scePthreadCreate", "libkernel"},
    {"thread_join", "scePthreadJoin", "libkernel"},
    {"map_flexible", "sceKernelMapFlexibleMemory", "libkernel"},
    {"map_direct", "sceKernelMapDirectMemory", "libkernel"},
    {"unmap", "sceKernelMunmap", "libkernel"},
    {"tsc_frequency_entry", "sceKernelGetTscFrequency", "libkernel"},
};

struct Guest {
    TestSupport::GuestProgram program;
    Core::Module* module = nullptr;
    std::string error;

    template <typename F>
    F* Function(const char* name) const {
        return reinterpret_cast<F*>(TestSupport::GuestSymbol(*module, program, name));
    }
    template <typename T>
    T& Variable(const char* name) const {
        return *reinterpret_cast<T*>(TestSupport::GuestSymbol(*module, program, name));
    }
};

// One runtime and one loaded program for the whole run.
const Guest& LoadedGuest() {
    static const Guest* guest = [] {
        auto* g = new Guest();
        Common::Log::ResetForTest(0);
        auto program = TestSupport::CompileGuestWithImports(kSource, kSlots, &g->error);
        if (!program) {
            return g;
        }
        g->program = *program;
        static TestSupport::TempDir dir;
        Core::Linker* linker = TestSupport::StartGuestRuntime();
        g->module = TestSupport::LoadGuestProgram(linker, g->program, dir, &g->error);
        if (g->module != nullptr && !Zeph::GuestMemory::WatchGuestMemory()) {
            g->error = "guest memory could not be watched";
            g->module = nullptr;
        }
        if (g->module != nullptr) {
            // The references call the bodies the entries reach.
            g->Variable<void*>("equal_body") = reinterpret_cast<void*>(&posix_pthread_equal);
            g->Variable<void*>("setspecific_body") =
                reinterpret_cast<void*>(&OrbisWrapperImpl<&posix_pthread_setspecific>::wrap);
            g->Variable<u64>("trivial_pointer") = TestSupport::GuestSymbol(*g->module, g->program, "trivial_function");
        }
        return g;
    }();
    return *guest;
}

// The guest's block and the reference's block of one pair; each returns the number of calls that
// failed.
struct PairBlocks {
    long (*guest)(void* context);
    long (*reference)(void* context);
    void* context;
};

struct PairRun {
    benchmark::State* state;
    PairBlocks blocks;
    long operations; // per block
};

// Runs the rounds on a guest thread, as a game's calls are made.
void* PairLoop(void* arg) {
    auto* run = static_cast<PairRun*>(arg);
    benchmark::State& state = *run->state;
    Bench::SideBySide side;
    long failed = 0;
    for (auto _ : state) {
        side.Round([&] { failed += run->blocks.guest(run->blocks.context); },
                   [&] { failed += run->blocks.reference(run->blocks.context); });
    }
    if (failed != 0) {
        state.SkipWithError("a call failed");
        return nullptr;
    }
    side.Report(state);
    // And per call, in nanoseconds.
    const double per_call = 1e6 / static_cast<double>(run->operations);
    state.counters["ours_ns"] = state.counters["ours_ms"] * per_call;
    state.counters["reference_ns"] = state.counters["reference_ms"] * per_call;
    return nullptr;
}

// The one guest thread every pair runs on. A thread made per benchmark would take guest memory
// of its own between two benchmarks, and a game's loop that maps one size after another finds
// nothing of the kind between them.
class GuestMainThread {
public:
    static GuestMainThread* Get() {
        static GuestMainThread* thread = [] {
            auto* t = new GuestMainThread();
            Pthread* handle = nullptr;
            return posix_pthread_create_name_np(&handle, nullptr, &Loop, t, "bench main") == 0 ? t : nullptr;
        }();
        return thread;
    }

    void Run(PairRun* run) {
        std::unique_lock lock{mutex_};
        job_ = run;
        changed_.notify_all();
        changed_.wait(lock, [this] { return job_ == nullptr; });
    }

private:
    static void* Loop(void* arg) {
        auto* self = static_cast<GuestMainThread*>(arg);
        std::unique_lock lock{self->mutex_};
        for (;;) {
            self->changed_.wait(lock, [self] { return self->job_ != nullptr; });
            lock.unlock();
            PairLoop(self->job_);
            lock.lock();
            self->job_ = nullptr;
            self->changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    PairRun* job_ = nullptr;
};

void RunPairs(benchmark::State& state, PairBlocks blocks, long operations) {
    const Guest& guest = LoadedGuest();
    if (guest.module == nullptr) {
        state.SkipWithError(guest.error.c_str());
        return;
    }
    GuestMainThread* thread = GuestMainThread::Get();
    if (thread == nullptr) {
        state.SkipWithError("the guest thread was not made");
        return;
    }
    PairRun run{&state, blocks, operations};
    thread->Run(&run);
}

constexpr long kCalls = 20000;

void ImportCallEqual(benchmark::State& state) {
    RunPairs(state,
             {[](void*) -> long {
                  benchmark::DoNotOptimize(LoadedGuest().Function<long(long)>("equal_via_entry")(kCalls));
                  return 0;
              },
              [](void*) -> long {
                  benchmark::DoNotOptimize(LoadedGuest().Function<long(long)>("equal_via_body")(kCalls));
                  return 0;
              },
              nullptr},
             kCalls);
}
BENCHMARK(ImportCallEqual)->Iterations(400);

void ImportCallTrivial(benchmark::State& state) {
    RunPairs(state,
             {[](void*) -> long {
                  benchmark::DoNotOptimize(LoadedGuest().Function<unsigned long(long)>("tsc_via_entry")(kCalls));
                  return 0;
              },
              [](void*) -> long {
                  benchmark::DoNotOptimize(LoadedGuest().Function<unsigned long(long)>("trivial_via_pointer")(kCalls));
                  return 0;
              },
              nullptr},
             kCalls);
}
BENCHMARK(ImportCallTrivial)->Iterations(400);

struct KeyContext {
    u32 key = 0;
};

void ImportCallSetspecific(benchmark::State& state) {
    KeyContext context;
    posix_pthread_key_create(&context.key, nullptr);
    RunPairs(state,
             {[](void* c) -> long {
                  return LoadedGuest().Function<long(u32, long)>("set_via_entry")(static_cast<KeyContext*>(c)->key,
                                                                                   kCalls);
              },
              [](void* c) -> long {
                  return LoadedGuest().Function<long(u32, long)>("set_via_body")(static_cast<KeyContext*>(c)->key,
                                                                                  kCalls);
              },
              &context},
             kCalls);
    posix_pthread_key_delete(context.key);
}
BENCHMARK(ImportCallSetspecific)->Iterations(400);

constexpr long kLocks = 10000;

struct MutexContext {
    MutexHandle guest = 0;
    pthread_mutex_t host = PTHREAD_MUTEX_INITIALIZER;
};

void MutexLockUnlock(benchmark::State& state) {
    MutexContext context;
    scePthreadMutexInit(&context.guest, nullptr, "bench");
    RunPairs(state,
             {[](void* c) -> long {
                  return LoadedGuest().Function<long(void*, long)>("lock_loop")(&static_cast<MutexContext*>(c)->guest,
                                                                                kLocks);
              },
              [](void* c) -> long {
                  pthread_mutex_t* m = &static_cast<MutexContext*>(c)->host;
                  long bad = 0;
                  for (long i = 0; i < kLocks; ++i) {
                      bad += pthread_mutex_lock(m) != 0;
                      bad += pthread_mutex_unlock(m) != 0;
                  }
                  return bad;
              },
              &context},
             kLocks);
    posix_pthread_mutex_destroy(&context.guest);
}
BENCHMARK(MutexLockUnlock)->Iterations(400);

struct SemaContext {
    s32 guest = -1;
    sem_t host;
};

void SemaSignalWait(benchmark::State& state) {
    SemaContext context;
    sem_init(&context.host, 0, 0);
    LoadedGuest();
    sceKernelCreateSema(&context.guest, "bench", 1, 0, 1, nullptr);
    RunPairs(state,
             {[](void* c) -> long {
                  return LoadedGuest().Function<long(s32, long)>("sema_loop")(static_cast<SemaContext*>(c)->guest,
                                                                              kLocks);
              },
              [](void* c) -> long {
                  sem_t* s = &static_cast<SemaContext*>(c)->host;
                  long bad = 0;
                  for (long i = 0; i < kLocks; ++i) {
                      bad += sem_post(s) != 0;
                      bad += sem_wait(s) != 0;
                  }
                  return bad;
              },
              &context},
             kLocks);
    sceKernelDeleteSema(context.guest);
    sem_destroy(&context.host);
}
BENCHMARK(SemaSignalWait)->Iterations(400);

struct CondContext {
    CondHandle guest = 0;
    pthread_cond_t host = PTHREAD_COND_INITIALIZER;
};

void CondSignalNoWaiter(benchmark::State& state) {
    CondContext context;
    LoadedGuest();
    posix_pthread_cond_init(&context.guest, nullptr);
    RunPairs(state,
             {[](void* c) -> long {
                  return LoadedGuest().Function<long(void*, long)>("cond_signal_loop")(
                      &static_cast<CondContext*>(c)->guest, kCalls);
              },
              [](void* c) -> long {
                  pthread_cond_t* cond = &static_cast<CondContext*>(c)->host;
                  long bad = 0;
                  for (long i = 0; i < kCalls; ++i) {
                      bad += pthread_cond_signal(cond) != 0;
                      benchmark::ClobberMemory();
                  }
                  return bad;
              },
              &context},
             kCalls);
    posix_pthread_cond_destroy(&context.guest);
    pthread_cond_destroy(&context.host);
}
BENCHMARK(CondSignalNoWaiter)->Iterations(400);

// Threads that stay runnable for as long as it lives.
class BusyLoad {
public:
    explicit BusyLoad(int threads) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                u64 spins = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    benchmark::DoNotOptimize(++spins);
                }
            });
        }
    }
    ~BusyLoad() {
        stop_.store(true);
        for (auto& t : threads_) {
            t.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

constexpr long kThreads = 20;

void CreateJoinUnderLoad(benchmark::State& state) {
    LoadedGuest();
    BusyLoad load(static_cast<int>(state.range(0)));
    RunPairs(state,
             {[](void*) -> long { return LoadedGuest().Function<long(long)>("create_join_loop")(kThreads); },
              [](void*) -> long {
                  long bad = 0;
                  for (long i = 0; i < kThreads; ++i) {
                      pthread_t t;
                      if (pthread_create(&t, nullptr, [](void* a) -> void* { return a; }, nullptr) != 0) {
                          ++bad;
                          continue;
                      }
                      bad += pthread_join(t, nullptr) != 0;
                  }
                  return bad;
              },
              nullptr},
             kThreads);
}
BENCHMARK(CreateJoinUnderLoad)->Iterations(200)->Arg(24)->Arg(0);

constexpr long kMaps = 50;

long HostMapUnmap(u64 size) {
    long bad = 0;
    for (long i = 0; i < kMaps; ++i) {
        void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) {
            ++bad;
            continue;
        }
        bad += munmap(at, size) != 0;
    }
    return bad;
}

u64 g_map_size = 0;

void MapUnmap(benchmark::State& state) {
    g_map_size = static_cast<u64>(state.range(0));
    RunPairs(state,
             {[](void*) -> long { return LoadedGuest().Function<long(u64, long)>("map_loop")(g_map_size, kMaps); },
              [](void*) -> long { return HostMapUnmap(g_map_size); }, nullptr},
             kMaps);
}
BENCHMARK(MapUnmap)->Iterations(400)->Arg(16 << 20)->Arg(1 << 20);

constexpr u64 kDirectSize = 1 << 20;

void MapDirectUnmap(benchmark::State& state) {
    static s64 direct = -1;
    LoadedGuest();
    if (direct < 0 && sceKernelAllocateMainDirectMemory(kDirectSize, 0, 0, &direct) != 0) {
        direct = -1;
        state.SkipWithError("no direct memory");
        return;
    }
    RunPairs(state,
             {[](void*) -> long {
                  return LoadedGuest().Function<long(s64, u64, long)>("map_direct_loop")(direct, kDirectSize, kMaps);
              },
              [](void*) -> long { return HostMapUnmap(kDirectSize); }, nullptr},
             kMaps);
}
BENCHMARK(MapDirectUnmap)->Iterations(400);

// What stands below the guest's map and unmap: the host calls they make, alone, on a memory file
// set up as the guest's backing is (16 GiB, mapped whole at a host address), with a view of it in
// a reserved range as an unmapping leaves it: the view's access given back, taken away again, the
// file's pages let go where it holds any. Against the same mmap + munmap.
void MapUnmapHostCalls(benchmark::State& state) {
    g_map_size = static_cast<u64>(state.range(0));
    constexpr u64 kBacking = u64{16} << 30;
    static int fd = -1;
    static std::uintptr_t base = 0;
    if (fd < 0) {
        void* reserved = nullptr;
        void* host_view = nullptr;
        if (Host::CreateMemoryFile("bench-backing", kBacking, &fd) != 0 ||
            Host::MapSharedAnywhere(fd, kBacking, &host_view) != 0 || Host::ReserveAnywhere(1u << 30, &reserved) != 0) {
            state.SkipWithError("no memory file or reservation");
            return;
        }
        base = reinterpret_cast<std::uintptr_t>(reserved);
    }
    if (Host::MapSharedFixed(base, g_map_size, Host::kAccessNone, fd, 0) != 0) {
        state.SkipWithError("no view of the memory file");
        return;
    }
    RunPairs(state,
             {[](void*) -> long {
                  long bad = 0;
                  for (long i = 0; i < kMaps; ++i) {
                      bad += Host::ProtectRange(base, g_map_size, Host::kAccessRead | Host::kAccessWrite) != 0;
                      bad += Host::ProtectRange(base, g_map_size, Host::kAccessNone) != 0;
                      if (!Host::FileRangeIsHole(fd, 0, g_map_size)) {
                          bad += Host::DiscardFileRange(fd, 0, g_map_size) != 0;
                      }
                  }
                  return bad;
              },
              [](void*) -> long { return HostMapUnmap(g_map_size); }, nullptr},
             kMaps);
    Host::ResetToReserved(base, g_map_size);
}
BENCHMARK(MapUnmapHostCalls)->Iterations(400)->Arg(16 << 20)->Arg(1 << 20);

} // namespace
