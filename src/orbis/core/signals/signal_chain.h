#pragma once
// The process's one ordered chain of fault handlers over SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP
// and SIGSYS. The host allows one disposition per signal, so every subsystem that wants a first look
// at faults (guarded guest pages, instruction patching, guest signal delivery) adds a plain
// function here instead of calling sigaction itself. Handlers run inside the signal handler, on
// the faulting thread's alternate stack: they must be async-signal-safe (no allocation, no
// blocking lock).
#include <csignal>
#include <cstddef>
#include <ucontext.h>

namespace Core::Signals {

// Returns true when it dealt with the fault; execution then resumes with the context as the
// handler left it. False passes the fault on to the next handler. A signal that a process sent
// (IsSentSignal) reaches no handler, only the unhandled filter.
using Handler = bool (*)(int sig, siginfo_t* info, ucontext_t* context);
// Called when no handler took the fault (the crash filter). Returns the exit status with which
// the chain ends the process at once, or -1 to leave the fault to the host's default action.
using UnhandledFilter = int (*)(int sig, siginfo_t* info, ucontext_t* context);

enum class Position { First, Last };

// The handled signals, in a fixed order.
inline constexpr int kChainSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
inline constexpr int kMaxHandlers = 32;

// Adds `handler` at the front or the back of the chain and installs the chain's dispositions on
// first use. A handler already in the chain is not added twice. Returns false when the chain is
// full or the dispositions could not be installed. Not for use inside a signal handler.
bool AddHandler(Handler handler, Position position);
// Returns false when `handler` was not in the chain. Safe while other threads take faults.
bool RemoveHandler(Handler handler);
bool HasHandler(Handler handler);
// Where `handler` stands in the chain, the first being 1; 0 when it is not in it.
int HandlerPlace(Handler handler);
// True when `handler` is the chain's last handler (a fault it passes on goes to the unhandled
// filter).
bool IsLastHandler(Handler handler);

// The last stop of an unhandled fault. Without one, a disposition that was installed before the
// chain (a sanitizer's, say) gets the fault, else the host's default action ends the process.
void SetUnhandledFilter(UnhandledFilter filter);

// Installs the dispositions (idempotent). Also gives the calling thread an alternate stack.
bool InstallChain();

// Gives the calling thread an alternate signal stack (idempotent per thread; freed when the
// thread ends). Every thread that can run guest code needs one, so that a fault on an exhausted
// guest stack still reaches the chain.
bool InstallAltStack();
// Gives the calling thread [base, base + size) as its alternate signal stack, owned by the caller
// (kept with a record that outlives the thread, so the next thread needs no new mapping);
// InstallAltStack then finds it in place. Nothing changes when the thread already has one.
bool UseAltStack(void* base, std::size_t size);
// Size of each alternate stack; it must hold the crash filter's formatting and dialog.
inline constexpr unsigned long kAltStackSize = 256 * 1024;

} // namespace Core::Signals
