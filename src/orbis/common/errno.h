#pragma once
// The guest errno and the translation of host (Linux) errno values into the platform's.
#include "orbis/common/types.h"

namespace Libraries::Kernel {

// The calling thread's guest errno, read by the guest's errno accessor.
extern thread_local s32 GuestErrno;

// Host errno -> platform errno. Values the two agree on pass unchanged; EAGAIN, EDEADLK and
// ETIMEDOUT are renumbered; anything else is logged and kept.
s32 TranslateHostErrno(s32 host);
// Translates and stores into GuestErrno.
void SetPosixErrno(s32 host);

// Platform errno values used by the library code.
namespace Errno {
constexpr s32 EPERM = 1, ENOENT = 2, ESRCH = 3, EINTR = 4, EIO = 5, ENXIO = 6, E2BIG = 7, ENOEXEC = 8,
              EBADF = 9, ECHILD = 10, EDEADLK = 11, ENOMEM = 12, EACCES = 13, EFAULT = 14, EBUSY = 16,
              EEXIST = 17, EXDEV = 18, ENODEV = 19, ENOTDIR = 20, EISDIR = 21, EINVAL = 22, ENFILE = 23,
              EMFILE = 24, ENOTTY = 25, EFBIG = 27, ENOSPC = 28, ESPIPE = 29, EROFS = 30, EMLINK = 31,
              EPIPE = 32, EDOM = 33, ERANGE = 34, EAGAIN = 35, EINPROGRESS = 36, EALREADY = 37,
              ENOTSOCK = 38, ENAMETOOLONG = 63, ENOTEMPTY = 66, ETIMEDOUT = 60, ENOSYS = 78, ENOTSUP = 45;
}

// sceKernel-style result of a platform errno: 0x80020000 + errno.
constexpr s32 ErrnoToSceKernelError(s32 e) { return static_cast<s32>(0x80020000u + static_cast<u32>(e)); }

} // namespace Libraries::Kernel
