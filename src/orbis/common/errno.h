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

// Platform (FreeBSD) errno values; prefixed because the host's <errno.h> names are macros.
constexpr s32 POSIX_EPERM = 1, POSIX_ENOENT = 2, POSIX_ESRCH = 3, POSIX_EINTR = 4, POSIX_EIO = 5,
              POSIX_ENXIO = 6, POSIX_E2BIG = 7, POSIX_ENOEXEC = 8, POSIX_EBADF = 9, POSIX_ECHILD = 10,
              POSIX_EDEADLK = 11, POSIX_ENOMEM = 12, POSIX_EACCES = 13, POSIX_EFAULT = 14, POSIX_EBUSY = 16,
              POSIX_EEXIST = 17, POSIX_EXDEV = 18, POSIX_ENODEV = 19, POSIX_ENOTDIR = 20, POSIX_EISDIR = 21,
              POSIX_EINVAL = 22, POSIX_ENFILE = 23, POSIX_EMFILE = 24, POSIX_ENOTTY = 25, POSIX_EFBIG = 27,
              POSIX_ENOSPC = 28, POSIX_ESPIPE = 29, POSIX_EROFS = 30, POSIX_EMLINK = 31, POSIX_EPIPE = 32,
              POSIX_EDOM = 33, POSIX_ERANGE = 34, POSIX_EAGAIN = 35, POSIX_EINPROGRESS = 36,
              POSIX_EALREADY = 37, POSIX_ENOTSOCK = 38, POSIX_ENOTSUP = 45, POSIX_ETIMEDOUT = 60,
              POSIX_ENAMETOOLONG = 63, POSIX_ENOTEMPTY = 66, POSIX_ENOSYS = 78,
              POSIX_EOVERFLOW = 84, POSIX_ECANCELED = 85;

// sceKernel-style result of a platform errno: 0x80020000 + errno.
constexpr s32 ErrnoToSceKernelError(s32 e) { return static_cast<s32>(0x80020000u + static_cast<u32>(e)); }

} // namespace Libraries::Kernel
