#pragma once
// The guest thread pointer of the calling host thread, as patched guest code reads it. The
// variable is initial-exec TLS of the main program, so its distance from the FS base is the
// same on every thread and one `mov r, fs:[offset]` reaches it.
#include "orbis/common/types.h"

namespace Core {

extern thread_local __attribute__((tls_model("initial-exec"))) u64 g_guest_thread_pointer;

// The FS-relative offset of g_guest_thread_pointer, computed on first use.
s32 GuestThreadPointerFsOffset();

} // namespace Core
