#include "host/syscall_dispatch.h"

#include <sys/prctl.h>

// Older C library headers lack the names; the values are the kernel's.
#ifndef PR_SET_SYSCALL_USER_DISPATCH
#define PR_SET_SYSCALL_USER_DISPATCH 59
#endif
#ifndef PR_SYS_DISPATCH_OFF
#define PR_SYS_DISPATCH_OFF 0
#endif
#ifndef PR_SYS_DISPATCH_ON
#define PR_SYS_DISPATCH_ON 1
#endif

namespace Host {

bool TrapSystemCallsOutside(std::uint64_t start, std::uint64_t length) {
    // No selector byte: every call from outside the range is trapped, always.
    return ::prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, start, length, 0UL) == 0;
}

void StopTrappingSystemCalls() { ::prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_OFF, 0UL, 0UL, 0UL); }

} // namespace Host
