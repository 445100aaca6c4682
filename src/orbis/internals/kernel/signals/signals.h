#pragma once
// Guest signals: the process-wide table of signal actions, the platform's exception handlers
// (signal actions for six fixed signals), the per-thread masks and alternate stacks, and the
// delivery of a signal to a guest handler on the thread it is meant for, whose register changes
// go back into the interrupted context.
#include <span>
#include <ucontext.h>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/signals/signals.h"

namespace Libraries::Kernel {

constexpr s32 kSignalCount = 128;
constexpr s32 POSIX_SIGILL = 4, POSIX_SIGTRAP = 5, POSIX_SIGFPE = 8, POSIX_SIGKILL = 9, POSIX_SIGBUS = 10,
              POSIX_SIGSEGV = 11, POSIX_SIGSTOP = 17, POSIX_SIGUSR1 = 30, POSIX_SIGTHR = 32;

// Action flags.
constexpr s32 POSIX_SA_ONSTACK = 0x1, POSIX_SA_RESTART = 0x2, POSIX_SA_RESETHAND = 0x4, POSIX_SA_NODEFER = 0x10,
              POSIX_SA_SIGINFO = 0x40;
// Alternate-stack flags.
constexpr s32 POSIX_SS_ONSTACK = 1, POSIX_SS_DISABLE = 4;

// The platform's sigset_t: signal s is bit (s - 1) % 32 of word (s - 1) / 32.
struct GuestSigset {
    u32 bits[4];
};
static_assert(sizeof(GuestSigset) == 16);

// The platform's struct sigaction. Handler 0 is the default action, 1 ignores.
struct GuestSigaction {
    u64 handler;
    s32 flags;
    GuestSigset mask;
    u32 padding;
};
static_assert(sizeof(GuestSigaction) == 32);

// The platform's stack_t.
struct GuestStack {
    u64 sp;
    u64 size;
    s32 flags;
    u32 padding;
};
static_assert(sizeof(GuestStack) == 24);

struct Pthread;

// Applies the action for `sig` on `thread`, which is the calling thread. True when the signal was
// handled (a handler ran or it was ignored) and the frame's context, as the handler left it, is
// where execution goes on; false when it is blocked, out of range, or its default action would end
// the process.
bool HandleGuestSignal(Pthread* thread, s32 sig, Core::Signals::GuestSigInfo* info,
                       Core::Signals::GuestSignalContext* context);

// Runs function(record) with the stack pointer and frame pointer at `top` (16-byte aligned).
void RunOnGuestStack(void* record, void (*function)(void*), u64 top, u64 limit) asm("zeph_run_on_guest_stack");

// Lets faults of guest code reach the guest's handlers (joins the fault dispatcher) and signals
// sent between threads interrupt their targets.
void InstallGuestSignalDelivery();

// Makes `thread` take one pending signal: on the calling thread when its current library call
// returns (DeliverOnReturn), on another thread as soon as it runs guest code.
void WakeForSignal(Pthread* thread);
// Delivers what WakeForSignal left for the calling thread; every call that may wake its own
// thread ends with it.
void DeliverOnReturn();
// The delivery itself on the target thread, interrupted in its guest code: takes the lowest
// pending signal that is not blocked and applies its action with a frame built from `host`.
void SignalApc(Pthread* thread, ucontext_t* host);

// The exception-handler trampoline every exception-handler action points to.
void sceCallbackHandler(s32 sig, Core::Signals::GuestSigInfo* info, Core::Signals::GuestSignalContext* context);

s32 posix_sigaction(s32 sig, const GuestSigaction* action, GuestSigaction* old);
u64 posix_signal(s32 sig, u64 handler);
s32 posix_sigemptyset(GuestSigset* set);
s32 posix_sigfillset(GuestSigset* set);
s32 posix_sigaddset(GuestSigset* set, s32 sig);
s32 posix_sigdelset(GuestSigset* set, s32 sig);
s32 posix_sigismember(const GuestSigset* set, s32 sig);
// pthread_sigmask answers the error number itself; sigprocmask (a system call) -1 with errno.
s32 posix_pthread_sigmask(s32 how, const GuestSigset* set, GuestSigset* old);
s32 posix_sigprocmask(s32 how, const GuestSigset* set, GuestSigset* old);
s32 posix_sigpending(GuestSigset* set);
s32 posix_sigaltstack(const GuestStack* stack, GuestStack* old);
s32 posix_sigsuspend(const GuestSigset* set);
s32 posix_sigwait(const GuestSigset* set, s32* sig);
s32 posix_pthread_kill(Pthread* thread, s32 sig);
s32 posix_raise(s32 sig);
s32 sceKernelRaiseException(Pthread* thread, s32 sig);
s32 sceKernelInstallExceptionHandler(s32 sig, u64 handler);
s32 sceKernelRemoveExceptionHandler(s32 sig);
s32 sceKernelDebugRaiseException(u32 error, s32 flag);
s32 sceKernelDebugRaiseExceptionOnReleaseMode(u32 error, s32 flag);

// The signal calls' bodies and the `_sigintr` data object, entered into the registry.
void RegisterSignals(Core::Loader::SymbolsResolver* resolver);
std::span<const Core::HleBody> SignalHleBodies();
std::span<const Core::HleBody> SignalDataObjects();
// The signals whose handlers interrupt system calls; the guest reads the set itself.
extern GuestSigset g_sigintr;

} // namespace Libraries::Kernel
