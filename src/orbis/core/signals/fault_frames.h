#pragma once
// The call chain of a faulting thread, read without ever faulting again: the host's unwind data
// walks the runtime's own frames, and the walk stops at the first frame outside host code, whose
// code and stack may be unmapped, unreadable or garbage. From there guest frames are followed
// through their frame-pointer chain with checked reads only. The unwinder itself reads the stack
// and the caller's code unchecked; a fault it takes ends the walk where it is (see
// RecoverFromWalkFault). Async-signal-safe as far as the host's unwinder is.
#include <cstddef>
#include <ucontext.h>

#include "orbis/common/types.h"

namespace Core::Signals {

// Copies `size` bytes at `address` through the kernel: false, and nothing faults, when any of
// them is unmapped, unreadable or not canonical.
bool ReadUnfaulted(u64 address, void* out, std::size_t size);

// Whether `address` lies in an executable segment of an object the host's loader loaded (the
// runtime and its shared libraries); guest modules and generated code are not.
bool IsHostCode(u64 address);

constexpr int kMaxFaultFrames = 64;

struct FaultFrames {
    u64 pcs[kMaxFaultFrames];
    int count = 0;
    // The first frame outside host code, -1 when the walk ended before one.
    int first_outside_host = -1;
    // Where the function of the host frame below that one starts (the function the outside
    // code called); 0 when unknown.
    u64 entered_function = 0;
};

// The frames of the faulting context, innermost first: the interrupted instruction, the
// return addresses of the host frames above it, and from the first frame outside host code on
// the guest's frame-pointer chain.
void CollectFaultFrames(const ucontext_t& context, FaultFrames* out);

// The same for the calling thread from its caller on (a dying path without a fault).
void CollectFrames(FaultFrames* out);

// The registers of the guest code whose call into the runtime the calling thread is inside, as
// they stand when that call returns: the return address, the stack pointer past it and the
// registers a call preserves.
struct GuestCaller {
    u64 rip, rsp, rbx, rbp, r12, r13, r14, r15;
};
// False when the calling thread's frames reach no code outside the host's (a call made by the
// runtime itself).
bool FindGuestCaller(GuestCaller* out);

// Called first by the signal chain: a fault (SIGSEGV or SIGBUS) that the host's unwinder takes
// during a walk above, on the walking thread, returns to the walk, which ends with the frames it
// has. Returns otherwise.
void RecoverFromWalkFault(int sig);

} // namespace Core::Signals
