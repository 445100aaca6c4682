#include "orbis/internals/kernel/signals/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/cpu_flags.h"
#include "orbis/common/assert.h"
#include "orbis/common/errno.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/loader/hle_table.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/signals/fault_frames.h"
#include "orbis/core/signals/signal_chain.h"
#include "orbis/internals/kernel/threads/pthread.h"

namespace Libraries::Kernel {

// Exported to the guest, never written here; signal() reads it.
GuestSigset g_sigintr{};

namespace {

using Core::Signals::GuestSigInfo;
using Core::Signals::GuestSignalContext;

// Written without a lock and copied whole before use, as the platform does.
GuestSigaction g_actions[kSignalCount]{};
u64 g_exception_handlers[kSignalCount]{};

// Only these signals take exception handlers.
constexpr bool IsExceptionSignal(s32 sig) {
    return sig == 1 || sig == POSIX_SIGILL || sig == POSIX_SIGFPE || sig == POSIX_SIGBUS || sig == POSIX_SIGSEGV ||
           sig == POSIX_SIGUSR1;
}

constexpr bool InRange(s32 sig) { return sig >= 1 && sig <= kSignalCount; }
// The action of these cannot be changed.
constexpr bool Settable(s32 sig) {
    return InRange(sig) && sig != POSIX_SIGKILL && sig != POSIX_SIGSTOP && sig != POSIX_SIGTHR;
}

bool Has(const GuestSigset& set, s32 sig) { return (set.bits[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }
void Add(GuestSigset& set, s32 sig) { set.bits[(sig - 1) / 32] |= 1u << ((sig - 1) % 32); }

// The thread object keeps its sets as four words each.
GuestSigset& MaskOf(Pthread* t) { return *reinterpret_cast<GuestSigset*>(t->signal_mask); }
GuestSigset& WaitSetOf(Pthread* t) { return *reinterpret_cast<GuestSigset*>(t->sigwait_set); }
std::atomic_ref<s32> Pending(Pthread* t, s32 sig) { return std::atomic_ref<s32>(t->pending_signals[sig - 1]); }
static_assert(sizeof(AltStack) == sizeof(GuestStack));

// Takes one of the signal's sends; false when none is left (another taker was first).
bool TakeOne(Pthread* t, s32 sig) {
    auto counter = Pending(t, sig);
    s32 n = counter.load(std::memory_order_acquire);
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

// Whether a pending signal is neither blocked nor waited for by sigwait.
bool Deliverable(Pthread* t, s32 sig) {
    return !Has(MaskOf(t), sig) && !(t->in_sigwait != 0 && Has(WaitSetOf(t), sig));
}

// The lowest deliverable pending signal; 0 for none.
s32 FirstDeliverable(Pthread* t) {
    for (s32 sig = 1; sig <= kSignalCount; ++sig) {
        if (Deliverable(t, sig) && Pending(t, sig).load(std::memory_order_acquire) != 0) {
            return sig;
        }
    }
    return 0;
}

// The host signal that interrupts a thread for a guest signal.
int WakeSignal() { return SIGRTMIN + 4; }
// Sent instead when the wake cannot be queued: the host refuses a real-time signal once the user's
// processes hold as many pending signals as its limit allows (a busy machine), while a standard
// signal is still marked pending. Standard signals merge, so one may stand for several sends.
constexpr int kStandInWake = SIGURG;

void SendWake(s32 tid) {
    if (syscall(SYS_tgkill, getpid(), tid, WakeSignal()) != 0 && errno == EAGAIN) {
        syscall(SYS_tgkill, getpid(), tid, kStandInWake);
    }
}

constinit thread_local bool t_wake_on_return = false;
// Re-sends the wake signal to the thread while it is outside guest code. Made as the thread starts:
// a full queue of pending signals (see kStandInWake) would refuse it later; made again on first
// use when that failed, and deleted as the thread ends.
constinit thread_local timer_t t_retry_timer{};
constinit thread_local bool t_retry_timer_made = false;
constinit thread_local bool t_thread_ended = false;

bool InGuestCode(u64 rip) {
    Core::Signals::GuestModule module{};
    return Core::Signals::FindGuestModule(rip, &module);
}

bool MakeRetryTimer() {
    if (!t_retry_timer_made && !t_thread_ended) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = WakeSignal();
        event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        // The raw call: the library's wrapper is not safe inside a signal handler.
        int id = 0;
        if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &id) == 0) {
            t_retry_timer = reinterpret_cast<timer_t>(static_cast<intptr_t>(id));
            t_retry_timer_made = true;
        }
    }
    return t_retry_timer_made;
}

void OnGuestThreadStarted() {
    const int saved_errno = errno;
    MakeRetryTimer();
    errno = saved_errno;
}

void OnGuestThreadEnding() {
    t_thread_ended = true;
    if (t_retry_timer_made) {
        syscall(SYS_timer_delete, static_cast<int>(reinterpret_cast<intptr_t>(t_retry_timer)));
        t_retry_timer_made = false;
    }
}

void ArmRetry() {
    if (!MakeRetryTimer()) {
        return;
    }
    itimerspec when{};
    when.it_value.tv_nsec = 1000000;
    syscall(SYS_timer_settime, static_cast<int>(reinterpret_cast<intptr_t>(t_retry_timer)), 0, &when, nullptr);
}

[[noreturn]] void AsynchronousCancelExit() { posix_pthread_exit(reinterpret_cast<void*>(1)); }

// The interrupted guest code goes on as if it had called the exit: below its red zone, with the
// stack aligned as at a call.
void RedirectToCancelExit(ucontext_t* host) {
    greg_t* g = host->uc_mcontext.gregs;
    const u64 sp = ((static_cast<u64>(g[REG_RSP]) - 128) & ~u64{15}) - 8;
    g[REG_RSP] = static_cast<greg_t>(sp);
    g[REG_RIP] = reinterpret_cast<greg_t>(&AsynchronousCancelExit);
}

// A wake signal acts only where the thread was in guest code: in the runtime's code it may hold
// locks that the guest's handler or the exit would need. There it tries again a millisecond later.
void OnWakeSignal(int, siginfo_t*, void* raw) {
    Host::ClearGuestFlagsInHandler();
    const int saved_errno = errno;
    auto* host = static_cast<ucontext_t*>(raw);
    Pthread* t = CurrentThread();
    const bool in_guest = InGuestCode(static_cast<u64>(host->uc_mcontext.gregs[REG_RIP]));
    if (t != nullptr && AsynchronousCancelApplies(t)) {
        if (in_guest) {
            RedirectToCancelExit(host);
        } else {
            ArmRetry();
        }
    } else if (t != nullptr && FirstDeliverable(t) != 0) {
        if (in_guest) {
            // Every deliverable send, one after another as their own wakes would have them: a
            // stand-in wake may stand for several.
            do {
                SignalApc(t, host);
            } while (FirstDeliverable(t) != 0);
        } else {
            ArmRetry();
        }
    }
    errno = saved_errno;
}

// Signals whose default action ends or stops the process (bit sig - 1).
constexpr u32 kDefaultEndsMask = 0x67B37FFF;

// What ends an alertable sleep of a guest thread early: a signal it can take, or an asynchronous
// cancellation, both of which act once it is back in guest code. Any other host signal (the
// sampling profiler's, a wake with nothing left to deliver) lets the sleep go on.
bool GuestCallQueued() {
    Pthread* t = CurrentThread();
    return t != nullptr && (AsynchronousCancelApplies(t) || FirstDeliverable(t) != 0);
}

s32 Fail(s32 e) {
    GuestErrno = e;
    return -1;
}

// si_code of every signal that is not a fault.
constexpr s32 kAsynchronousCode = 0x10007;

struct HandlerCall {
    GuestSigaction action;
    s32 sig;
    GuestSigInfo* info;
    GuestSignalContext* context;
    u64 caller_frame; // where the delivering frames end (an address inside them)
};

// A delivery that ran inside a host signal handler left that handler's frames on the host's
// signal stack. Once the guest's handler runs elsewhere, the host no longer counts the signal
// stack as in use, and a signal taken meanwhile (a fault in the guest's handler, a wake) would
// start again at its top, over those frames. So the signal stack shrinks to the part below them
// for as long as the guest's handler runs.
struct SignalStackBelow {
    explicit SignalStackBelow(u64 frame) {
        if (sigaltstack(nullptr, &saved) != 0 || (saved.ss_flags & SS_DISABLE)) {
            return;
        }
        const u64 base = reinterpret_cast<u64>(saved.ss_sp);
        if (frame <= base || frame > base + saved.ss_size || (saved.ss_flags & SS_ONSTACK)) {
            return;
        }
        stack_t below{};
        below.ss_sp = saved.ss_sp;
        below.ss_size = ((frame - 512) & ~u64{15}) - base;
        active = below.ss_size >= static_cast<u64>(MINSIGSTKSZ) && sigaltstack(&below, nullptr) == 0;
        if (active) {
            // A fault of the guest's handler reaches the dispatcher, which applies the guest's
            // mask, instead of being a blocked fault that ends the process without a report.
            sigset_t faults;
            sigemptyset(&faults);
            for (const int sig : Core::Signals::kChainSignals) {
                sigaddset(&faults, sig);
            }
            pthread_sigmask(SIG_UNBLOCK, &faults, &mask);
        }
    }
    ~SignalStackBelow() {
        if (active) {
            pthread_sigmask(SIG_SETMASK, &mask, nullptr);
            sigaltstack(&saved, nullptr);
        }
    }
    stack_t saved{};
    sigset_t mask{};
    bool active = false;
};

void CallHandler(void* record) {
    const auto* call = static_cast<const HandlerCall*>(record);
    if (call->action.handler == 0) {
        return;
    }
    const SignalStackBelow below(call->caller_frame);
    if (call->action.flags & POSIX_SA_SIGINFO) {
        reinterpret_cast<void (*)(s32, GuestSigInfo*, GuestSignalContext*)>(call->action.handler)(
            call->sig, call->info, call->context);
    } else {
        reinterpret_cast<void (*)(s32)>(call->action.handler)(call->sig);
    }
}

// Runs on the faulting thread inside the fault dispatcher. Only faults of guest code are the
// guest's: a fault in the runtime's own code is a runtime fault, never a guest signal.
bool DeliverFault(void* thread, s32 sig, GuestSigInfo* info, GuestSignalContext* context) {
    if (!InGuestCode(info->address)) {
        return false;
    }
    return HandleGuestSignal(static_cast<Pthread*>(thread), sig, info, context);
}

// Takes the lowest deliverable pending signal and applies its action with the given frame.
void DeliverOne(Pthread* thread, GuestSigInfo* info, GuestSignalContext* context) {
    const s32 sig = FirstDeliverable(thread);
    if (sig == 0) {
        return;
    }
    info->signo = sig;
    if (thread->in_sigwait && Has(WaitSetOf(thread), sig)) {
        thread->signal_semaphore.release();
        return;
    }
    if (!TakeOne(thread, sig)) {
        return;
    }
    HandleGuestSignal(thread, sig, info, context);
}

// A signal the calling thread takes inside one of its own library calls (one it sent itself, or
// one a mask call let through): the frame is its guest code's state at that call, where it goes
// on once the call returns. There is no interrupted host context to write changes back to. The
// registers the call may change are left zero.
void DeliverToSelf(Pthread* self) {
    if (FirstDeliverable(self) == 0) {
        return;
    }
    GuestSigInfo info{};
    info.code = kAsynchronousCode;
    GuestSignalContext context{};
    Core::Signals::GuestMcontext& m = context.uc.mcontext;
    if (Core::Signals::GuestCaller caller{}; Core::Signals::FindGuestCaller(&caller)) {
        m.rip = caller.rip;
        m.rsp = caller.rsp;
        m.rbx = caller.rbx;
        m.rbp = caller.rbp;
        m.r12 = caller.r12;
        m.r13 = caller.r13;
        m.r14 = caller.r14;
        m.r15 = caller.r15;
        info.address = caller.rip;
    }
    asm("mov %%fs, %0" : "=r"(m.fs));
    asm("mov %%gs, %0" : "=r"(m.gs));
    context.host = nullptr;
    DeliverOne(self, &info, &context);
}

} // namespace

bool HandleGuestSignal(Pthread* thread, s32 sig, GuestSigInfo* info, GuestSignalContext* context) {
    if (thread == nullptr || !InRange(sig) || Has(MaskOf(thread), sig)) {
        return false;
    }
    HandlerCall call{g_actions[sig - 1], sig, info, context, 0};
    call.caller_frame = reinterpret_cast<u64>(&call);
    if (call.action.handler == 0) {
        if (sig <= 31 && ((kDefaultEndsMask >> (sig - 1)) & 1)) {
            return false;
        }
        LOG_DEBUG(Lib_Kernel, "called, sig: {}", sig);
        return true;
    }
    if (call.action.handler == 1) {
        LOG_DEBUG(Lib_Kernel, "called, sig: {}", sig);
        return true;
    }
    GuestSigset& mask = MaskOf(thread);
    const GuestSigset saved = mask;
    for (int w = 0; w < 4; ++w) {
        mask.bits[w] |= call.action.mask.bits[w];
    }
    if (!(call.action.flags & POSIX_SA_NODEFER)) {
        Add(mask, sig);
    }
    if (call.action.flags & POSIX_SA_RESETHAND) {
        g_actions[sig - 1] = {};
    }
    AltStack& alt = thread->alt_stack;
    // A thread that never set an alternate stack has none: the handler runs where it would without
    // SA_ONSTACK.
    if ((call.action.flags & POSIX_SA_ONSTACK) && !(alt.ss_flags & (POSIX_SS_ONSTACK | POSIX_SS_DISABLE)) &&
        alt.ss_sp != 0 && alt.ss_size != 0) {
        alt.ss_flags |= POSIX_SS_ONSTACK;
        RunOnGuestStack(&call, &CallHandler, (alt.ss_sp + alt.ss_size) & ~u64{15}, alt.ss_sp);
        alt.ss_flags &= ~POSIX_SS_ONSTACK;
    } else if (context != nullptr && context->host != nullptr) {
        // A fault is taken on the host's signal stack; the handler runs on the interrupted stack,
        // below the interrupted code's red zone.
        const u64 rsp = context->uc.mcontext.rsp;
        RunOnGuestStack(&call, &CallHandler, (rsp - 128) & ~u64{15}, 0);
    } else {
        CallHandler(&call);
    }
    if (context != nullptr) {
        Core::Signals::WriteBackGuestContext(*context);
    }
    mask = saved;
    if (thread->in_sigsuspend) {
        thread->signal_delivered = 1;
        thread->signal_semaphore.release();
    }
    return true;
}

void SignalApc(Pthread* thread, ucontext_t* host) {
    GuestSigInfo info{};
    info.code = kAsynchronousCode;
    GuestSignalContext context{};
    Core::Signals::BuildGuestContext(*host, &context);
    info.address = static_cast<u64>(host->uc_mcontext.gregs[REG_RIP]);
    DeliverOne(thread, &info, &context);
}

void WakeForSignal(Pthread* thread) {
    if (thread == CurrentThread()) {
        t_wake_on_return = true;
        return;
    }
    // A thread that is not running guest code yet takes its signals once it makes a mask call.
    if (const s32 tid = thread->host_tid.load(std::memory_order_acquire); tid != 0) {
        SendWake(tid);
    }
}

void DeliverOnReturn() {
    if (t_wake_on_return) {
        t_wake_on_return = false;
        if (Pthread* self = CurrentThread()) {
            DeliverToSelf(self);
        }
    }
}

static void InterruptForCancel(Pthread* thread) {
    if (const s32 tid = thread->host_tid.load(std::memory_order_acquire); tid != 0) {
        SendWake(tid);
    }
}

void InstallGuestSignalDelivery() {
    Core::Signals::SignalDispatch::Instance();
    Core::Signals::SetGuestSignalHook(&DeliverFault);
    SetCancelInterrupter(&InterruptForCancel);
    Common::SetSleepAlert(&GuestCallQueued);
    SetThreadSignalHooks({&OnGuestThreadStarted, &OnGuestThreadEnding});
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = &OnWakeSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        // Either wake holds the other back while its handler runs, as one signal would itself.
        sigaddset(&action.sa_mask, WakeSignal());
        sigaddset(&action.sa_mask, kStandInWake);
        return sigaction(WakeSignal(), &action, nullptr) == 0 && sigaction(kStandInWake, &action, nullptr) == 0;
    }();
    if (!installed) {
        LOG_ERROR(Lib_Kernel, "Guest signals between threads are not delivered: no host signal for them");
    }
}

s32 posix_sigaction(s32 sig, const GuestSigaction* action, GuestSigaction* old) {
    if (Core::BadGuestIn(action) || Core::BadGuestOut(old)) {
        return Fail(POSIX_EFAULT);
    }
    if (!Settable(sig)) {
        return Fail(POSIX_EINVAL);
    }
    // The old value is taken before the new one is read, so both may be one record.
    if (old != nullptr) {
        std::memcpy(old, &g_actions[sig - 1], sizeof(GuestSigaction));
    }
    if (action != nullptr) {
        std::memcpy(&g_actions[sig - 1], action, sizeof(GuestSigaction));
    }
    return 0;
}

u64 posix_signal(s32 sig, u64 handler) {
    if (!Settable(sig)) {
        GuestErrno = POSIX_EINVAL;
        return ~u64{0};
    }
    const u64 previous = g_actions[sig - 1].handler;
    GuestSigaction entry{};
    entry.handler = handler;
    entry.flags = Has(g_sigintr, sig) ? 0 : POSIX_SA_RESTART;
    g_actions[sig - 1] = entry;
    return previous;
}

s32 posix_sigemptyset(GuestSigset* set) {
    if (!Core::GuestWritable(set)) {
        return Fail(POSIX_EFAULT);
    }
    std::memset(set, 0, sizeof(*set));
    return 0;
}

s32 posix_sigfillset(GuestSigset* set) {
    if (!Core::GuestWritable(set)) {
        return Fail(POSIX_EFAULT);
    }
    std::memset(set, 0xFF, sizeof(*set));
    return 0;
}

s32 posix_sigaddset(GuestSigset* set, s32 sig) {
    if (!Core::GuestWritable(set)) {
        return Fail(POSIX_EFAULT);
    }
    if (!InRange(sig)) {
        return Fail(POSIX_EINVAL);
    }
    Add(*set, sig);
    return 0;
}

s32 posix_sigdelset(GuestSigset* set, s32 sig) {
    if (!Core::GuestWritable(set)) {
        return Fail(POSIX_EFAULT);
    }
    if (!InRange(sig)) {
        return Fail(POSIX_EINVAL);
    }
    set->bits[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32));
    return 0;
}

s32 posix_sigismember(const GuestSigset* set, s32 sig) {
    if (!Core::GuestReadable(set)) {
        return Fail(POSIX_EFAULT);
    }
    if (!InRange(sig)) {
        return Fail(POSIX_EINVAL);
    }
    return Has(*set, sig) ? 1 : 0;
}

s32 posix_pthread_sigmask(s32 how, const GuestSigset* set, GuestSigset* old) {
    if (Core::BadGuestIn(set) || Core::BadGuestOut(old)) {
        return POSIX_EFAULT;
    }
    Pthread* self = CurrentThread();
    if (self == nullptr) {
        return POSIX_EINVAL;
    }
    if (old != nullptr) {
        *old = MaskOf(self);
    }
    if (set == nullptr) {
        return 0;
    }
    GuestSigset mask = MaskOf(self);
    for (int w = 0; w < 4; ++w) {
        switch (how) {
        case 1:
            mask.bits[w] |= set->bits[w];
            break;
        case 2:
            mask.bits[w] &= ~set->bits[w];
            break;
        case 3:
            mask.bits[w] = set->bits[w];
            break;
        default:
            return POSIX_EINVAL;
        }
    }
    MaskOf(self) = mask;
    // One wake for whatever the new mask lets through.
    if (FirstDeliverable(self) != 0) {
        WakeForSignal(self);
        DeliverOnReturn();
    }
    return 0;
}

// The system call's form of the same change: -1 with the error in errno.
s32 posix_sigprocmask(s32 how, const GuestSigset* set, GuestSigset* old) {
    const s32 e = posix_pthread_sigmask(how, set, old);
    return e == 0 ? 0 : Fail(e);
}

s32 posix_sigpending(GuestSigset* set) {
    if (!Core::GuestWritable(set)) {
        return Fail(POSIX_EFAULT);
    }
    GuestSigset pending{};
    if (Pthread* self = CurrentThread()) {
        for (s32 sig = 1; sig <= kSignalCount; ++sig) {
            if (Pending(self, sig).load(std::memory_order_acquire) != 0) {
                Add(pending, sig);
            }
        }
    }
    *set = pending;
    return 0;
}

s32 posix_sigaltstack(const GuestStack* stack, GuestStack* old) {
    if (Core::BadGuestIn(stack) || Core::BadGuestOut(old)) {
        return Fail(POSIX_EFAULT);
    }
    Pthread* self = CurrentThread();
    if (self == nullptr) {
        return Fail(POSIX_EINVAL);
    }
    AltStack& current = self->alt_stack;
    if (old != nullptr) {
        std::memcpy(old, &current, sizeof(GuestStack));
    }
    if (stack == nullptr) {
        return 0;
    }
    const GuestStack next = *stack;
    if ((next.flags & ~(POSIX_SS_ONSTACK | POSIX_SS_DISABLE)) != 0 ||
        ((next.flags & POSIX_SS_ONSTACK) && !(current.ss_flags & POSIX_SS_ONSTACK))) {
        return Fail(POSIX_EINVAL);
    }
    if (!(next.flags & POSIX_SS_DISABLE) && next.size < 2048) {
        return Fail(POSIX_ENOMEM);
    }
    std::memcpy(&current, &next, sizeof(GuestStack));
    if (!(next.flags & POSIX_SS_DISABLE)) {
        current.ss_flags &= ~POSIX_SS_ONSTACK;
    }
    return 0;
}

s32 posix_sigsuspend(const GuestSigset* set) {
    if (Core::BadGuestIn(set)) {
        return Fail(POSIX_EFAULT);
    }
    Pthread* self = CurrentThread();
    if (self == nullptr || set == nullptr) {
        return Fail(POSIX_EINVAL);
    }
    const GuestSigset saved = MaskOf(self);
    self->signal_delivered = 0;
    self->in_sigsuspend = 1;
    MaskOf(self) = *set;
    // As in sigwait: a sender that counts its signal after this sees the flag and the new mask.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Signals already pending that the new mask lets through are delivered now; otherwise the
    // call could wait for them forever.
    DeliverToSelf(self);
    while (!self->signal_delivered) {
        self->signal_semaphore.Acquire();
        // A send while suspended wakes the semaphore; the delivery happens here, on this thread.
        if (!self->signal_delivered) {
            DeliverToSelf(self);
        }
    }
    self->in_sigsuspend = 0;
    MaskOf(self) = saved;
    return Fail(POSIX_EINTR);
}

s32 posix_sigwait(const GuestSigset* set, s32* sig) {
    if (Core::BadGuestIn(set) || Core::BadGuestOut(sig)) {
        return POSIX_EFAULT;
    }
    Pthread* self = CurrentThread();
    if (set == nullptr || sig == nullptr || self == nullptr) {
        return POSIX_EINVAL;
    }
    WaitSetOf(self) = *set;
    self->in_sigwait = 1;
    // The flag is seen by a sender that counts its signal after this, or the signal is seen by
    // the look below: a store then a load on each side, which the processor would otherwise
    // reorder, and the wait would miss a signal sent between its look and its sleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (;;) {
        for (s32 s = 1; s <= kSignalCount; ++s) {
            if (Has(*set, s) && TakeOne(self, s)) {
                *sig = s;
                self->in_sigwait = 0;
                WaitSetOf(self) = {};
                return 0;
            }
        }
        self->signal_semaphore.Acquire();
    }
}

s32 posix_pthread_kill(Pthread* thread, s32 sig) {
    if (!InRange(sig)) {
        return POSIX_EINVAL;
    }
    // The guest's handle is only trusted once the registry knows it as a live thread.
    if (const int r = GetThreadState().FindThread(CurrentThread(), thread, false); r != 0) {
        return r;
    }
    LOG_INFO(Lib_Kernel, "Raising signal {} on thread '{}'", sig, thread->name);
    Pending(thread, sig).fetch_add(1, std::memory_order_acq_rel);
    // Pairs with the waiters' fences: the count is visible before their flags are read here.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (thread->in_sigwait) {
        thread->signal_semaphore.release();
    }
    if (!Has(MaskOf(thread), sig)) {
        // A suspended thread delivers itself after its semaphore wakes it.
        if (thread->in_sigsuspend) {
            thread->signal_semaphore.release();
        } else {
            WakeForSignal(thread);
        }
    }
    thread->lock->unlock();
    DeliverOnReturn();
    return 0;
}

s32 posix_raise(s32 sig) {
    Pthread* self = CurrentThread();
    if (self == nullptr) {
        return POSIX_EINVAL;
    }
    return posix_pthread_kill(self, sig);
}

s32 sceKernelRaiseException(Pthread* thread, s32 sig) {
    if (sig != POSIX_SIGUSR1) {
        return ErrnoToSceKernelError(POSIX_EINVAL);
    }
    const s32 e = posix_pthread_kill(thread, sig);
    return e == 0 ? 0 : ErrnoToSceKernelError(e);
}

s32 sceKernelInstallExceptionHandler(s32 sig, u64 handler) {
    if (!IsExceptionSignal(sig)) {
        return ErrnoToSceKernelError(POSIX_EINVAL);
    }
    if (g_exception_handlers[sig - 1] != 0) {
        return ErrnoToSceKernelError(POSIX_EAGAIN);
    }
    g_exception_handlers[sig - 1] = handler;
    LOG_INFO(Lib_Kernel, "Installing signal handler for {}", sig);
    GuestSigaction action{};
    action.handler = reinterpret_cast<u64>(&sceCallbackHandler);
    action.flags = POSIX_SA_SIGINFO | POSIX_SA_RESTART;
    if (posix_sigaction(sig, &action, nullptr) != 0) {
        LOG_ERROR(Lib_Kernel, "Failed to add handler for signal {}: {}", sig, std::strerror(EINVAL));
        return ErrnoToSceKernelError(GuestErrno);
    }
    return 0;
}

s32 sceKernelRemoveExceptionHandler(s32 sig) {
    if (!IsExceptionSignal(sig)) {
        return ErrnoToSceKernelError(POSIX_EINVAL);
    }
    g_exception_handlers[sig - 1] = 0;
    const GuestSigaction action{};
    if (posix_sigaction(sig, &action, nullptr) != 0) {
        LOG_ERROR(Lib_Kernel, "Failed to remove handler for signal {}: {}", sig, std::strerror(EINVAL));
        return ErrnoToSceKernelError(GuestErrno);
    }
    return 0;
}

void sceCallbackHandler(s32 sig, GuestSigInfo*, GuestSignalContext* context) {
    const u64 handler = InRange(sig) ? g_exception_handlers[sig - 1] : 0;
    if (handler == 0) {
        Common::ReportUnreachable(__FILE__, __LINE__, "sceCallbackHandler", "");
    }
    reinterpret_cast<void (*)(s32, Core::Signals::GuestUcontext*)>(handler)(sig, &context->uc);
}

s32 sceKernelDebugRaiseException(u32 error, s32 flag) {
    if (flag != 0) {
        return ErrnoToSceKernelError(POSIX_EINVAL);
    }
    Common::UnreachableFormat(__FILE__, __LINE__, "sceKernelDebugRaiseException", "error {:#x}", error);
}

s32 sceKernelDebugRaiseExceptionOnReleaseMode(u32 error, s32 flag) {
    if (flag != 0) {
        return ErrnoToSceKernelError(POSIX_EINVAL);
    }
    Common::UnreachableFormat(__FILE__, __LINE__, "sceKernelDebugRaiseExceptionOnReleaseMode", "error {:#x}", error);
}

void RegisterSignals(Core::Loader::SymbolsResolver* resolver) {
    Core::RegisterHleBodies(resolver, SignalHleBodies());
    // A data object: the guest reads the set itself.
    Core::RegisterHleBodies(resolver, SignalDataObjects());
    InstallGuestSignalDelivery();
}

} // namespace Libraries::Kernel
