#pragma once
// The guest thread pointer of each host thread. Patched guest code reads it with one
// `mov reg, fs:[GuestTlsSlot()]`: the value lives in an initial-exec thread_local of the
// executable, whose offset from the host thread pointer is the same on every thread.
#include "orbis/common/types.h"

namespace Core {

namespace Detail {
extern constinit thread_local u64 t_guest_tls_base __attribute__((tls_model("initial-exec")));
}

// Computes the slot once per process and returns it: the fs-relative offset of the guest thread
// pointer (negative on this host). Safe to call from several threads at once.
s64 AllocateTlsSlot();
// The slot, or kNoTlsSlot before AllocateTlsSlot.
inline constexpr s64 kNoTlsSlot = -1;
s64 GuestTlsSlot();

// Guest thread start, on the new host thread: stores the thread's TCB pointer once per thread
// (a second call on the same thread keeps the first) and allocates the slot when needed.
void SetTcbBase(void* tcb);
// The calling thread's TCB pointer, null before SetTcbBase.
inline void* GetTcbBase() { return reinterpret_cast<void*>(Detail::t_guest_tls_base); }

} // namespace Core
