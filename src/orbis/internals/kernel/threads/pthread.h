#pragma once
// Guest threads: the thread object behind every guest pthread_t, the process-wide registry that
// finds, counts and reclaims them, and the kernel's pthread calls. The object's address is the
// guest's thread handle; every kernel subsystem keeps its per-thread state in it.
#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orbis/common/errno.h"
#include "orbis/common/slab_heap.h"
#include "orbis/common/types.h"
#include "orbis/core/thread/native_thread.h"
#include "orbis/internals/kernel/threads/wait_semaphore.h"

namespace Libraries::Kernel {

struct Pthread;
struct SleepQueue;
struct PthreadKeyValue;

// The thread calls' short names for the platform error numbers.
inline constexpr int kESRCH = POSIX_ESRCH;
inline constexpr int kEDEADLK = POSIX_EDEADLK;
inline constexpr int kENOMEM = POSIX_ENOMEM;
inline constexpr int kEFAULT = POSIX_EFAULT;
inline constexpr int kEINVAL = POSIX_EINVAL;
inline constexpr int kEAGAIN = POSIX_EAGAIN;
inline constexpr int kENOTSUP = POSIX_ENOTSUP;
inline constexpr int kETIMEDOUT = POSIX_ETIMEDOUT;

using PthreadEntry = void* (*)(void*);

struct PthreadAttr {
    s32 policy = 1;
    s32 inherit = 4;
    s32 priority = 700;
    s32 suspended = 0;
    s32 flags = 2;
    u64 stack_addr = 0;
    u64 stack_size = 0x100000;
    u64 guard_size = 0;
    u64 mask_size = 0;
    u8* mask = nullptr; // 16 bytes when mask_size is 16
};

// Attribute flag bits.
inline constexpr s32 kAttrDetached = 1;
inline constexpr s32 kAttrSystemScope = 2;
inline constexpr s32 kAttrCallerStack = 0x100;
// Thread flag bit.
inline constexpr s32 kThreadDetached = 8;
inline constexpr u32 kThreadMagic = 0xD09BA115;
inline constexpr s32 kThreadTerminatedId = 1;
inline constexpr int kMaxDeferredWakes = 50;
// A thread name is read up to its terminator within this many bytes.
inline constexpr std::size_t kMaxNameScan = 4096;
inline constexpr u32 kJoinSleeper = 0x80000000u;

struct CleanupHandler {
    void (*routine)(void*);
    void* arg;
    s32 on_heap;
};
struct CleanupNode {
    CleanupNode* next;
    CleanupHandler* handler;
};

struct AltStack {
    u64 ss_sp;
    u64 ss_size;
    s32 ss_flags;
};

struct Pthread {
    std::atomic<s32> id{0};
    std::mutex* lock = nullptr;
    std::atomic<s32> lock_level{0};
    s32 critical_count = 0;
    s32 ref_count = 0;
    PthreadEntry start_routine = nullptr;
    void* arg = nullptr;
    Core::NativeThread* host_thread = nullptr;
    PthreadAttr attr;
    std::atomic<u8> cancel_enabled{0};
    std::atomic<u8> cancel_requested{0};
    std::atomic<u8> at_cancel_point{0};
    std::atomic<u8> cancel_blocked{0};
    std::atomic<u8> cancel_asynchronous{0};
    u8 cancelling = 0;
    u8 in_sigsuspend = 0;
    s32 state = 0; // 0 running, 1 dead
    Pthread* joiner = nullptr;
    s32 flags = 0;
    void* return_value = nullptr;
    PthreadKeyValue* specific = nullptr;
    s32 specific_count = 0;
    void* tcb = nullptr;
    CleanupNode* cleanup_stack = nullptr;
    u32 magic = 0;
    std::string name;
    WaitSemaphore wait_semaphore;
    SleepQueue* sleep_queue = nullptr;
    void* wait_channel = nullptr;
    void* wait_mutex = nullptr;
    u8 will_sleep = 0;
    s32 deferred_wake_count = 0;
    WaitSemaphore* deferred_wakes[kMaxDeferredWakes] = {};
    Pthread* joining = nullptr;
    std::mutex join_mutex;
    // Changed by the end of the thread and by the cancellation of its joiner; the joiner sleeps
    // on it, with kJoinSleeper set while it does.
    std::atomic<u32> join_word{0};
    s32 pending_signals[128] = {};
    u32 signal_mask[4] = {};
    WaitSemaphore signal_semaphore;
    u8 in_sigwait = 0;
    u8 signal_delivered = 0;
    u32 sigwait_set[4] = {};
    AltStack alt_stack{};

    // Host side. The host thread publishes its own handle under `lock` when it starts and sets
    // host_finished as its very last touch of the object, so reclamation (which joins the host
    // thread first) never frees what the ending thread still uses. `native` keeps its signal
    // stack across reuses of the object.
    Core::NativeThread native;
    pthread_t host_handle{};
    // The host thread's kernel id while it runs guest code, 0 before and after: signals are sent
    // to it.
    std::atomic<s32> host_tid{0};
    std::atomic<u32> host_finished{0};
};

// One slot of the thread heap. The host's object is larger than the platform's, and the heap keeps
// the platform's size, so it holds 99,862 objects rather than 100,003: far more than a game starts.
inline constexpr u64 kThreadObjectSize = 1832;
inline constexpr u64 kThreadHeapSize = 0xAEB8000;
inline constexpr u64 kThreadHeapObjects = kThreadHeapSize / kThreadObjectSize;
static_assert(sizeof(Pthread) <= kThreadObjectSize);

struct StackRecord {
    u64 stack_size;
    u64 guard_size;
    u64 stack_addr;
};

inline constexpr u64 kDefaultStackTop = 0x7EFDF4000;
inline constexpr u64 kMaxFreeThreads = 100;
inline constexpr s32 kMaxThreads = 100000;
inline constexpr std::size_t kCollectThreshold = 5;

class ThreadState {
public:
    ThreadState();

    // 0 with the thread's lock held, or 22 (null), 3 (not a live thread, or dead unless
    // include_dead).
    int FindThread(Pthread* current, Pthread* thread, bool include_dead);
    // Called with the thread's lock held; releases it. Hands a dead, detached, unreferenced thread
    // to reclamation.
    void TryCollect(Pthread* current, Pthread* thread);
    void CollectDead(Pthread* current);
    void FreeThread(Pthread* current, Pthread* thread);
    // A reset thread object, or null (no slot, or no thread block).
    Pthread* AllocThread(Pthread* current);
    // Gives the thread a stack from the caches or a new mapping; false when none can be had.
    bool CreateStack(PthreadAttr& attr);

    Common::SlabHeap heap;
    std::set<Pthread*> live_threads;
    std::vector<Pthread*> free_threads;
    std::list<Pthread*> dead_threads;
    std::mutex free_threads_lock;
    std::mutex tcb_lock;
    std::mutex thread_list_lock;
    std::atomic<s32> total_threads{0};
    std::atomic<s32> active_threads{0};
    std::deque<StackRecord*> default_stacks;
    std::list<StackRecord*> other_stacks;
    u64 next_stack_top = 0;
    // Stacks mapped so far (kept mapped for reuse), for the counters.
    std::atomic<u64> mapped_stacks{0};
};

ThreadState& GetThreadState();

// The calling host thread's guest thread, null on host threads that never ran guest code.
Pthread* CurrentThread();
// Lets the host's thread-name helpers read and set the current guest thread's name, so that the
// name the runtime gives a thread is the one the game reads back.
void InstallGuestThreadNames();

// Counters for tests and diagnostics.
struct ThreadCounters {
    s32 total_threads;   // thread objects taken from the heap
    s32 active_threads;  // started and not exited
    u64 live_threads;    // in the live set (including dead joinable ones)
    u64 dead_threads;    // waiting for reclamation
    u64 free_threads;    // cached objects
    u64 cached_stacks;   // stacks in the caches
    u64 mapped_stacks;   // stacks ever mapped
};
ThreadCounters GetThreadCountersForTest();

// Called on the new host thread for guest threads the platform seats (named "WorkerThread0" to
// "WorkerThread4"), with the seat ordinal; the placement lives above the kernel.
using ThreadPlacementHook = void (*)(u32 ordinal, const std::string& name);
void SetThreadPlacementHook(ThreadPlacementHook hook);

// ---- creation, exit, join ----
int posix_pthread_create_name_np(Pthread** thread, PthreadAttr** attr, PthreadEntry start_routine, void* arg,
                                 const char* name);
int posix_pthread_create(Pthread** thread, PthreadAttr** attr, PthreadEntry start_routine, void* arg);
[[noreturn]] void posix_pthread_exit(void* value);
int posix_pthread_join(Pthread* thread, void** value);
int posix_pthread_timedjoin_np(Pthread* thread, void** value, const void* abstime);
int posix_pthread_detach(Pthread* thread);
int posix_pthread_once(s32* once, void (*init)());
int posix_pthread_cancel(Pthread* thread);
int posix_pthread_setcancelstate(int state, int* old_state);
int posix_pthread_setcanceltype(int type, int* old_type);
void posix_pthread_testcancel();
// Exits the calling thread with 1 when a cancellation may act now.
void TestCancel(Pthread* current);
// Cleanup handlers of the calling thread (the join and once paths use them; so will the C
// library's push and pop).
void CleanupPush(Pthread* current, CleanupHandler* handler);
void CleanupPop(Pthread* current, bool run);

// ---- attributes ----
int posix_pthread_attr_init(PthreadAttr** attr);
int posix_pthread_attr_destroy(PthreadAttr** attr);

// ---- keys ----
void RunKeyDestructors();
// The thread-dtors hook the guest sets; called by every exiting thread.
void SetThreadDtorsHook(void (*hook)());

// Interrupts a thread other than the caller after its cancellation was requested, so that it tests
// an asynchronous cancellation itself (set by the guest signals).
using CancelInterrupter = void (*)(Pthread* thread);
void SetCancelInterrupter(CancelInterrupter interrupter);
// Run on a guest thread's host thread as it starts and as it ends (set by the guest signals, which
// keep host state per thread).
struct ThreadSignalHooks {
    void (*started)() = nullptr;
    void (*ending)() = nullptr;
};
void SetThreadSignalHooks(ThreadSignalHooks hooks);
// True when the thread, tested on itself, is to exit now for an asynchronous cancellation: the
// request stands, the type is asynchronous, cancellation is enabled and it is neither at a
// cancellation point, already exiting, nor in a critical section.
bool AsynchronousCancelApplies(const Pthread* t);

// ---- thread control blocks ----
void* TcbCtor(Pthread* thread, bool primary);
void TcbDtor(void* tcb);

// Calls `fn(arg)` on the stack ending at `stack_top` (16-byte aligned) and returns its result.
extern "C" void* RunOnStack(PthreadEntry fn, void* arg, u64 stack_top);

// Calls `fn(arg)` on the calling thread's host stack, which its guest code never runs on: for host
// library calls that must not depend on the guest's stack (one that blocks every signal would end
// the process without a report on a fault). A guest thread uses what its start left of its host
// thread's own stack; another thread gets a small stack on its first such call. In place when
// the call already runs there or no stack could be had.
void CallOnHostStack(PthreadEntry fn, void* arg);

} // namespace Libraries::Kernel
