#pragma once
// Guest code's own system calls (a raw `syscall` instruction) never reach the host kernel: the
// host's numbers differ from the platform's, so the platform's read (3) would run as the host's
// close. Trapped calls answer as the platform's kernel answers a call it does not know.
#include <csignal>
#include <ucontext.h>

#include "orbis/common/types.h"

namespace Core::Signals {

// Guest memory lies below this address; host code (the runtime, shared libraries, the vDSO, the
// code arenas) lies above it.
inline constexpr u64 kGuestCodeLimit = u64{1} << 40;
// The platform's ENOSYS.
inline constexpr u64 kGuestEnosys = 78;

// Traps the calling thread's system calls made below kGuestCodeLimit (adds the SIGSYS handler
// to the signal chain on first use). A host that refuses gets one warning per process and the
// thread runs on untrapped. Call on every thread that runs guest code, before it does.
void TrapGuestSystemCalls();

// The chain handler (exposed for tests that build a trap by hand): answers a trapped call with
// the platform's error convention (error number in rax, carry set) and resumes after it.
bool RawSystemCall(int sig, siginfo_t* info, ucontext_t* context);

} // namespace Core::Signals
