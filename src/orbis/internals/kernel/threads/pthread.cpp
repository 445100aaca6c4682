#include "orbis/internals/kernel/threads/pthread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

#include "host/clock.h"
#include "host/futex.h"
#include "host/thread.h"
#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/signals/raw_syscall.h"
#include "orbis/core/signals/signal_chain.h"
#include "orbis/core/signals/signals.h"
#include "orbis/core/tls/tls.h"
#include "orbis/internals/kernel/threads/attr.h"
#include "orbis/internals/kernel/threads/sleepq.h"

namespace Libraries::Kernel {

namespace {

constinit thread_local Pthread* t_current = nullptr;
std::atomic<s32> g_thread_id{1};
std::atomic<ThreadPlacementHook> g_placement{nullptr};
std::atomic<void (*)()> g_thread_dtors{nullptr};
std::atomic<bool> g_priority_refusal_logged{false};

std::atomic<CancelInterrupter> g_cancel_interrupter{nullptr};
std::atomic<void (*)()> g_thread_started{nullptr};
std::atomic<void (*)()> g_thread_ending{nullptr};

bool MayCancelNow(const Pthread* t) {
    return t->cancel_requested.load() != 0 && t->cancel_enabled.load() != 0 && t->cancel_blocked.load() == 0;
}
bool InCriticalSection(const Pthread* t) { return t->lock_level.load() > 0 || t->critical_count > 0; }

// The name is copied only from memory the guest's map holds, up to its terminator; a name the
// host can read elsewhere gets the default. A name nobody can read is refused before.
bool CopyGuestString(const char* text, std::string& out) {
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    if (text == nullptr || memory == nullptr) {
        return false;
    }
    u64 addr = reinterpret_cast<u64>(text);
    std::string copy;
    for (;;) {
        VAddr start = 0;
        VAddr end = 0;
        Core::VMAType type{};
        u32 host_prot = 0;
        if (!memory->LookupArea(addr, &start, &end, &type, &host_prot) || (host_prot & 1) == 0) {
            return false;
        }
        const char* p = reinterpret_cast<const char*>(addr);
        const std::size_t span = end - addr;
        const void* nul = std::memchr(p, 0, span);
        if (nul != nullptr) {
            copy.append(p, static_cast<const char*>(nul) - p);
            out = std::move(copy);
            return true;
        }
        copy.append(p, span);
        addr = end;
    }
}

// A host thread starts with its creator's nice value (Game:Main's raised one, say); a guest
// thread gets the default instead, and only these names run higher. The guest's own priority is
// never applied. The host refuses a raise to ordinary users, which is logged once and otherwise
// ignored.
void SetHostPriorityByName(const std::string& name) {
    static constexpr const char* kRaised[] = {"snd_stream_parsing_thread", "snd_stream_reader_thread", "brbDriver",
                                              "brbClient"};
    if (std::none_of(std::begin(kRaised), std::end(kRaised), [&](const char* n) { return name == n; })) {
        Host::SetCurrentThreadPriority(Host::ThreadPriority::Normal);
        return;
    }
    if (!Host::SetCurrentThreadPriority(Host::ThreadPriority::Highest) && !g_priority_refusal_logged.exchange(true)) {
        LOG_WARNING(Kernel_Pthread, "The host refused a higher priority for thread {}; it runs at the default",
                    name);
    }
}

void PlaceByName(const std::string& name) {
    // "WorkerThread" and one digit 0..4 take seats 2..6.
    if (name.size() != 13 || !name.starts_with("WorkerThread") || name[12] < '0' || name[12] > '4') {
        return;
    }
    if (ThreadPlacementHook hook = g_placement.load()) {
        hook(static_cast<u32>(name[12] - '0') + 2, name);
    }
}

void SetGuestFloatingPointState() {
    const u32 mxcsr = 0x9FC0;
    const u16 fpucw = 0x037F;
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
    asm volatile("fldcw %0" : : "m"(fpucw));
}

// The host thread of a guest thread runs on a stack of this size; its guest code on its own.
constexpr u64 kHostThreadStackSize = 256 * 1024;
// What a thread other than a guest thread gets for its host calls.
constexpr std::size_t kSmallHostStackSize = 64 * 1024;

// The calling thread's stack for host calls, [bottom, top).
struct HostStack {
    u64 top = 0;
    u64 bottom = 0;
    void* mapping = nullptr; // when the stack is one of its own: a guard page, then the stack
    ~HostStack() {
        if (mapping != nullptr) {
            munmap(mapping, kSmallHostStackSize + static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
        }
    }
};
thread_local HostStack t_host_stack;

u64 StackPointer() {
    u64 sp;
    asm volatile("mov %%rsp, %0" : "=r"(sp));
    return sp;
}

void RunGuestEntry(void* arg) {
    Pthread* t = static_cast<Pthread*>(arg);
    // Below this frame the host thread's stack stays unused while the guest runs: host calls
    // that must not run on the guest's stack go there. The start's frames sit in the top few KiB.
    const u64 below = (StackPointer() - 256) & ~u64{15};
    t_host_stack.top = below;
    t_host_stack.bottom = below - kHostThreadStackSize / 2;
    const u64 top = (t->attr.stack_addr + t->attr.stack_size) & ~u64{15};
    void* result = RunOnStack(t->start_routine, t->arg, top);
    posix_pthread_exit(result);
}

void* HostThreadEntry(void* arg) {
    Pthread* t = static_cast<Pthread*>(arg);
    // Faults of the thread's guest code become its guest signals; a fault on an exhausted guest
    // stack still needs a stack to be reported on. The record keeps its stack for the next thread.
    t->native.InstallSignalStack();
    t_current = t;
    t->host_tid.store(static_cast<s32>(gettid()), std::memory_order_release);
    Core::Signals::InstallAltStack();
    Core::Signals::SetCurrentGuestThread(t);
    Core::Signals::TrapGuestSystemCalls();
    if (void (*started)() = g_thread_started.load()) {
        started();
    }
    std::string name;
    {
        // The thread publishes its own handle, so the creator need not hand it over: reclamation
        // joins it only after host_finished, and a rename sees either no handle (and this thread
        // then takes the new name) or one it can name.
        std::lock_guard lock(*t->lock);
        t->host_handle = pthread_self();
        name = t->name;
        // The host name only: the guest record already holds it, and its lock is held here.
        Host::SetCurrentThreadName(name);
    }
    PlaceByName(name);
    t->native.Initialize();
    Core::SetTcbBase(t->tcb);
    SetGuestFloatingPointState();
    SetHostPriorityByName(name);
    t->native.Run(&RunGuestEntry, t);
    if (void (*ending)() = g_thread_ending.load()) {
        ending();
    }
    Core::Signals::SetCurrentGuestThread(nullptr);
    t->host_tid.store(0, std::memory_order_release);
    t_current = nullptr;
    // The last touch of the object: from here on reclamation may join this thread and reuse it.
    t->host_finished.store(1, std::memory_order_release);
    return nullptr;
}

struct HostThreadStart {
    Pthread* thread;
    int result;
};

void* StartHostThread(void* arg) {
    auto* start = static_cast<HostThreadStart*>(arg);
    pthread_attr_t host_attr;
    pthread_attr_init(&host_attr);
    // The host stack only runs the start routine's own frames and host calls; guest code has its
    // own stack.
    pthread_attr_setstacksize(&host_attr, kHostThreadStackSize);
    // The new thread stores its handle itself (see HostThreadEntry).
    pthread_t host;
    start->result = pthread_create(&host, &host_attr, &HostThreadEntry, start->thread);
    pthread_attr_destroy(&host_attr);
    return nullptr;
}

void BackOutJoinFrom(Pthread* self, Pthread* target) {
    if (self != nullptr) {
        std::lock_guard lock(*self->lock);
        self->joining = nullptr;
    }
    std::lock_guard lock(*target->lock);
    target->joiner = nullptr;
}

void BackOutJoin(void* arg) { BackOutJoinFrom(CurrentThread(), static_cast<Pthread*>(arg)); }

void ResetOnceOnExit(void* arg) {
    auto* word = static_cast<std::atomic<u32>*>(arg);
    u32 expected = 2;
    if (!word->compare_exchange_strong(expected, 0) && expected == 3) {
        word->store(0);
        Host::WakeByAddressAll(word);
    }
}

// Tells the joiner of `t` that the end of `t`, or its own cancellation, may have come: the word
// changes, and the host is called only when the joiner sleeps.
void WakeJoiner(Pthread* t) {
    if ((t->join_word.fetch_add(1, std::memory_order_acq_rel) & kJoinSleeper) != 0) {
        Host::WakeByAddressAll(&t->join_word);
    }
}

// A stack the caller supplies must take the new thread's first frames at its top, or the thread
// would fault on the host before any guest code ran.
bool CallerStackUsable(const PthreadAttr& attr) {
    const u64 base = attr.stack_addr;
    if (!Core::GuestRangePlausible(reinterpret_cast<const void*>(base), attr.stack_size)) {
        return false;
    }
    const u64 top = (base + attr.stack_size) & ~u64{15};
    if (top <= base) {
        return false;
    }
    const u64 n = std::min<u64>(top - base, 4096);
    return Core::GuestWritable(reinterpret_cast<void*>(top - n), n);
}

s64 RealtimeUnits100ns() { return Host::RealtimeNanos() / 100; }

int Join(Pthread* thread, void** value, const GuestTimespec* abstime) {
    Pthread* self = CurrentThread();
    if (thread == nullptr) {
        return kEINVAL;
    }
    if (thread == self) {
        return kEDEADLK;
    }
    // Checked before the join takes the thread, so a refused join leaves it joinable.
    if (Core::BadGuestOut(value)) {
        return kEFAULT;
    }
    ThreadState& state = GetThreadState();
    if (state.FindThread(self, thread, true) != 0) {
        return kESRCH;
    }
    if ((thread->flags & kThreadDetached) != 0) {
        thread->lock->unlock();
        return kEINVAL;
    }
    if (thread->joiner != nullptr) {
        thread->lock->unlock();
        return kENOTSUP;
    }
    thread->joiner = self;
    if (self != nullptr) {
        std::lock_guard lock(*self->lock);
        self->joining = thread;
    }
    thread->lock->unlock();

    CleanupHandler backout{&BackOutJoin, thread, 0};
    if (self != nullptr) {
        CleanupPush(self, &backout);
        self->at_cancel_point.store(1);
        TestCancel(self);
    }
    bool timed_out = false;
    s64 deadline = 0;
    if (abstime != nullptr) {
        // Saturates: a far deadline must not wrap into the past.
        const s64 sec = abstime->tv_sec;
        deadline = sec > (std::numeric_limits<s64>::max() - abstime->tv_nsec) / 1'000'000'000
                       ? std::numeric_limits<s64>::max() / 100
                       : (sec * 1'000'000'000 + abstime->tv_nsec) / 100;
    }
    for (;;) {
        // The word is read before the conditions: an end or a cancellation after this read
        // changes it, so the wait below cannot miss either.
        u32 seen = thread->join_word.load(std::memory_order_acquire);
        if (thread->id.load(std::memory_order_acquire) == kThreadTerminatedId) {
            break;
        }
        if (self != nullptr && MayCancelNow(self) && !InCriticalSection(self)) {
            posix_pthread_exit(reinterpret_cast<void*>(1));
        }
        s64 wait_ns = -1;
        if (abstime != nullptr) {
            const s64 remaining = deadline - RealtimeUnits100ns();
            if (remaining <= 0) {
                timed_out = true;
                break;
            }
            wait_ns = std::min<s64>((remaining + 9'999) / 10'000, 86'400'000) * 1'000'000;
        }
        if ((seen & kJoinSleeper) == 0) {
            if (!thread->join_word.compare_exchange_strong(seen, seen | kJoinSleeper, std::memory_order_acq_rel)) {
                continue;
            }
            seen |= kJoinSleeper;
        }
        Host::WaitOnAddress(&thread->join_word, seen, wait_ns);
    }
    if (self != nullptr) {
        self->at_cancel_point.store(0);
        {
            std::lock_guard lock(*self->lock);
            self->joining = nullptr;
        }
        CleanupPop(self, false);
    }
    if (timed_out) {
        BackOutJoinFrom(self, thread);
        return kETIMEDOUT;
    }
    void* result = thread->return_value;
    thread->lock->lock();
    thread->flags |= kThreadDetached;
    thread->joiner = nullptr;
    state.TryCollect(self, thread);
    // The game may have unmapped the value's page while it waited.
    if (value != nullptr && !Core::CopyToGuest(value, &result, sizeof(result))) {
        return kEFAULT;
    }
    return 0;
}

// Exit steps from the running count on: dead state, reclamation hand-over, the terminated id and
// the wake-ups, then the end of the host thread.
[[noreturn]] void FinishExit(Pthread* t) {
    GetThreadState().active_threads.fetch_sub(1, std::memory_order_acq_rel);
    t->lock->lock();
    t->state = 1;
    t->ref_count -= 1;
    GetThreadState().TryCollect(t, t);
    {
        std::lock_guard join(t->join_mutex);
        t->id.store(kThreadTerminatedId, std::memory_order_release);
    }
    // The joiner first: it is the one waiting to go on.
    WakeJoiner(t);
    Host::WakeByAddressAll(&t->id);
    Core::ExitNativeThread(t->native);
    UNREACHABLE();
}

} // namespace

Pthread* CurrentThread() { return t_current; }

namespace {
bool CopyCurrentName(std::string& out) {
    Pthread* t = t_current;
    if (t == nullptr) {
        return false;
    }
    std::lock_guard lock(*t->lock);
    out = t->name;
    return true;
}
bool RenameCurrent(std::string_view name) {
    Pthread* t = t_current;
    if (t == nullptr) {
        return false;
    }
    std::lock_guard lock(*t->lock);
    t->name.assign(name);
    return true;
}
} // namespace

void InstallGuestThreadNames() { Common::SetGuestThreadNames({&CopyCurrentName, &RenameCurrent}); }

void CallOnHostStack(PthreadEntry fn, void* arg) {
    HostStack& stack = t_host_stack;
    if (stack.top == 0) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapping = mmap(nullptr, kSmallHostStackSize + page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping != MAP_FAILED) {
            // A guard page below, so an overflow faults instead of writing past the stack.
            mprotect(mapping, page, PROT_NONE);
            stack.mapping = mapping;
            stack.bottom = reinterpret_cast<u64>(mapping) + page;
            stack.top = stack.bottom + kSmallHostStackSize;
        }
    }
    const u64 sp = StackPointer();
    if (stack.top == 0 || (sp >= stack.bottom && sp < stack.top)) {
        fn(arg);
        return;
    }
    RunOnStack(fn, arg, stack.top);
}

void SetCancelInterrupter(CancelInterrupter interrupter) { g_cancel_interrupter.store(interrupter); }

void SetThreadSignalHooks(ThreadSignalHooks hooks) {
    g_thread_started.store(hooks.started);
    g_thread_ending.store(hooks.ending);
}

bool AsynchronousCancelApplies(const Pthread* t) {
    return t->cancel_asynchronous.load() != 0 && t->at_cancel_point.load() == 0 && t->cancelling == 0 &&
           MayCancelNow(t) && !InCriticalSection(t);
}

void SetThreadPlacementHook(ThreadPlacementHook hook) { g_placement.store(hook); }

void CleanupPush(Pthread* current, CleanupHandler* handler) {
    current->cleanup_stack = new CleanupNode{current->cleanup_stack, handler};
}

void CleanupPop(Pthread* current, bool run) {
    CleanupNode* node = current->cleanup_stack;
    if (node == nullptr) {
        return;
    }
    current->cleanup_stack = node->next;
    CleanupHandler* handler = node->handler;
    delete node;
    if (run) {
        handler->routine(handler->arg);
    }
    if (handler->on_heap != 0) {
        delete handler;
    }
}

void TestCancel(Pthread* current) {
    if (current != nullptr && MayCancelNow(current) && !InCriticalSection(current)) {
        posix_pthread_exit(reinterpret_cast<void*>(1));
    }
}

int posix_pthread_create_name_np(Pthread** out, PthreadAttr** attr, PthreadEntry start_routine, void* arg,
                                 const char* name) {
    if (Core::BadGuestOut(out) || Core::BadGuestIn(attr) || Core::BadGuestString(name, kMaxNameScan)) {
        return kEFAULT;
    }
    // A handle that names no attribute record is refused, not followed, before anything is taken.
    const PthreadAttr* record = nullptr;
    if (attr != nullptr && *attr != nullptr) {
        record = LiveAttrRecord(*attr);
        if (record == nullptr) {
            return kEINVAL;
        }
    }
    Pthread* current = CurrentThread();
    ThreadState& state = GetThreadState();
    Pthread* t = state.AllocThread(current);
    if (t == nullptr) {
        return kEAGAIN;
    }
    t->attr = record != nullptr ? *record : PthreadAttr{};
    t->attr.mask_size = 0;
    t->attr.mask = nullptr;
    if (current != nullptr && t->attr.inherit == 4) {
        t->attr.priority = current->attr.priority;
        t->attr.policy = current->attr.policy;
        t->attr.flags = (t->attr.flags & ~kAttrSystemScope) | (current->attr.flags & kAttrSystemScope);
    }
    if (t->attr.stack_addr != 0 && !CallerStackUsable(t->attr)) {
        state.FreeThread(current, t);
        return kEFAULT;
    }
    const s32 id = g_thread_id.fetch_add(1, std::memory_order_acq_rel) + 1;
    t->id.exchange(id);
    if (!state.CreateStack(t->attr)) {
        state.FreeThread(current, t);
        return kEAGAIN;
    }
    t->magic = kThreadMagic;
    t->start_routine = start_routine;
    t->arg = arg;
    t->cancel_enabled.store(1);
    t->cancel_asynchronous.store(0);
    if (!CopyGuestString(name, t->name)) {
        t->name = "Thread" + std::to_string(id);
    }
    // Threads are never created suspended; a suspended request starts the thread normally.
    t->state = 0;
    if ((t->attr.flags & kAttrDetached) != 0) {
        t->flags |= kThreadDetached;
    }
    t->ref_count = 1;
    {
        std::lock_guard list(state.thread_list_lock);
        state.live_threads.insert(t);
    }
    state.active_threads.fetch_add(1, std::memory_order_acq_rel);
    if (out != nullptr) {
        *out = t;
    }
    // The host's thread creation blocks every signal while it runs, so a fault in it would end
    // the process without a report: it runs on the host stack, whatever the guest's stack is.
    HostThreadStart start{t, 0};
    CallOnHostStack(&StartHostThread, &start);
    ASSERT_MSG(start.result == 0, "Failed to create thread with error {}", start.result);
    return 0;
}

int posix_pthread_create(Pthread** thread, PthreadAttr** attr, PthreadEntry start_routine, void* arg) {
    return posix_pthread_create_name_np(thread, attr, start_routine, arg, nullptr);
}

void posix_pthread_exit(void* value) {
    Pthread* t = CurrentThread();
    ASSERT_MSG(t != nullptr, "Thread exit on a host thread");
    if (t->cancelling != 0) {
        // Exit again from a cleanup handler, the dtors hook or a key destructor: the handlers and
        // destructors still pending are skipped and the thread ends once, with the first value.
        FinishExit(t);
    }
    t->cancelling = 1;
    t->cancel_blocked.store(1);
    t->cancel_asynchronous.store(0);
    t->at_cancel_point.store(0);
    t->return_value = value;
    while (t->cleanup_stack != nullptr) {
        CleanupPop(t, true);
    }
    if (auto hook = g_thread_dtors.load()) {
        hook();
    }
    if (t->specific != nullptr) {
        RunKeyDestructors();
    }
    FinishExit(t);
}

int posix_pthread_join(Pthread* thread, void** value) { return Join(thread, value, nullptr); }

int posix_pthread_timedjoin_np(Pthread* thread, void** value, const void* abstime) {
    if (Core::BadGuestIn(static_cast<const GuestTimespec*>(abstime))) {
        return kEFAULT;
    }
    const auto* time = static_cast<const GuestTimespec*>(abstime);
    if (time == nullptr || time->tv_sec < 0 || time->tv_nsec < 0 || time->tv_nsec > 999'999'999) {
        return kEINVAL;
    }
    return Join(thread, value, time);
}

int posix_pthread_detach(Pthread* thread) {
    if (thread == nullptr) {
        return kEINVAL;
    }
    ThreadState& state = GetThreadState();
    Pthread* self = CurrentThread();
    if (const int r = state.FindThread(self, thread, true); r != 0) {
        return r;
    }
    if ((thread->flags & kThreadDetached) != 0 || thread->joiner != nullptr) {
        thread->lock->unlock();
        return kEINVAL;
    }
    thread->flags |= kThreadDetached;
    state.TryCollect(self, thread);
    return 0;
}

int posix_pthread_once(s32* once, void (*init)()) {
    if (Core::BadGuestOut(once)) {
        return kEFAULT;
    }
    if (once == nullptr || init == nullptr) {
        return kEINVAL;
    }
    auto* word = reinterpret_cast<std::atomic<u32>*>(once);
    for (;;) {
        u32 s = word->load(std::memory_order_acquire);
        if (s > 3) {
            return kEINVAL;
        }
        if (s == 1) {
            return 0;
        }
        if (s == 0) {
            if (!word->compare_exchange_strong(s, 2)) {
                continue;
            }
            Pthread* self = CurrentThread();
            CleanupHandler reset{&ResetOnceOnExit, word, 0};
            if (self != nullptr) {
                CleanupPush(self, &reset);
            }
            init();
            if (self != nullptr) {
                CleanupPop(self, false);
            }
            u32 expected = 2;
            if (!word->compare_exchange_strong(expected, 1) && expected == 3) {
                word->store(1);
                Host::WakeByAddressAll(word);
            }
            return 0;
        }
        if (s == 2 && !word->compare_exchange_strong(s, 3)) {
            continue;
        }
        while (word->load(std::memory_order_acquire) == 3) {
            Host::WaitOnAddress(word, 3);
        }
    }
}

int posix_pthread_cancel(Pthread* thread) {
    Pthread* self = CurrentThread();
    ThreadState& state = GetThreadState();
    if (const int r = state.FindThread(self, thread, false); r != 0) {
        return r;
    }
    Pthread* joined = thread->joining;
    u8 was;
    if (joined != nullptr) {
        std::lock_guard join(joined->join_mutex);
        was = thread->cancel_requested.exchange(1);
    } else {
        was = thread->cancel_requested.exchange(1);
    }
    if (was == 0) {
        thread->wait_semaphore.release();
        thread->signal_semaphore.release();
        if (joined != nullptr) {
            WakeJoiner(joined);
        }
        // A running thread with the asynchronous type is interrupted to test it itself; without
        // an interrupter it acts at the target's next cancellation point.
        if (thread != self) {
            if (const CancelInterrupter interrupt = g_cancel_interrupter.load()) {
                interrupt(thread);
            }
        }
    }
    if (thread == self && self->cancel_asynchronous.load() != 0) {
        thread->lock->unlock();
        if (self->at_cancel_point.load() == 0) {
            TestCancel(self);
        }
        return 0;
    }
    thread->lock->unlock();
    return 0;
}

int posix_pthread_setcancelstate(int state, int* old_state) {
    if (Core::BadGuestOut(old_state)) {
        return kEFAULT;
    }
    Pthread* self = CurrentThread();
    if (self == nullptr || (state != 0 && state != 1)) {
        return kEINVAL;
    }
    const u8 old = self->cancel_enabled.load();
    if (state == 0) {
        self->cancel_enabled.exchange(1);
    } else {
        self->cancel_enabled.exchange(0);
    }
    if (old_state != nullptr) {
        *old_state = old != 0 ? 0 : 1;
    }
    if (state == 0) {
        TestCancel(self);
    }
    return 0;
}

int posix_pthread_setcanceltype(int type, int* old_type) {
    if (Core::BadGuestOut(old_type)) {
        return kEFAULT;
    }
    Pthread* self = CurrentThread();
    if (self == nullptr || (type != 0 && type != 2)) {
        return kEINVAL;
    }
    const u8 old = self->cancel_asynchronous.exchange(type == 2 ? 1 : 0);
    if (old_type != nullptr) {
        *old_type = old != 0 ? 2 : 0;
    }
    if (type == 2) {
        TestCancel(self);
    }
    return 0;
}

void posix_pthread_testcancel() { TestCancel(CurrentThread()); }

void SetThreadDtorsHook(void (*hook)()) { g_thread_dtors.store(hook); }

} // namespace Libraries::Kernel
