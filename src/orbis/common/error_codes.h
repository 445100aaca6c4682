/*
 * Names the kernel library's result codes, each built at compile time by ErrnoToSceKernelError
 * from a platform errno. SceKernelErrorToErrno takes the errno back out by subtracting the same
 * base, so neither direction needs a table.
 */
#pragma once
// Platform result codes of the kernel library: one place for every "0x80020000 + errno" code.
// Library-specific codes (PlayGo, application content, ...) stay beside their library.
#include "orbis/common/errno.h"

namespace Libraries::Kernel {

// Success is plain 0, without the 0x80020000 base, so it has no place in SceKernelErrorToErrno.
constexpr s32 ORBIS_OK = 0;

// Errno 0 gives the bare base 0x80020000, which is an error code and differs from ORBIS_OK. As s32
// the codes below are negative too, since the top bit is set.
constexpr s32 ORBIS_KERNEL_ERROR_UNKNOWN = ErrnoToSceKernelError(0);
constexpr s32 ORBIS_KERNEL_ERROR_EPERM = ErrnoToSceKernelError(POSIX_EPERM);
constexpr s32 ORBIS_KERNEL_ERROR_ENOENT = ErrnoToSceKernelError(POSIX_ENOENT);
constexpr s32 ORBIS_KERNEL_ERROR_ESRCH = ErrnoToSceKernelError(POSIX_ESRCH);
constexpr s32 ORBIS_KERNEL_ERROR_EINTR = ErrnoToSceKernelError(POSIX_EINTR);
constexpr s32 ORBIS_KERNEL_ERROR_EIO = ErrnoToSceKernelError(POSIX_EIO);
constexpr s32 ORBIS_KERNEL_ERROR_ENXIO = ErrnoToSceKernelError(POSIX_ENXIO);
constexpr s32 ORBIS_KERNEL_ERROR_E2BIG = ErrnoToSceKernelError(POSIX_E2BIG);
constexpr s32 ORBIS_KERNEL_ERROR_ENOEXEC = ErrnoToSceKernelError(POSIX_ENOEXEC);
constexpr s32 ORBIS_KERNEL_ERROR_EBADF = ErrnoToSceKernelError(POSIX_EBADF);
constexpr s32 ORBIS_KERNEL_ERROR_ECHILD = ErrnoToSceKernelError(POSIX_ECHILD);
// The errno must be the platform's: 11 is EDEADLK here and gives 0x8002000B, while 11 on a Linux
// host is EAGAIN. A host value has to pass through TranslateHostErrno first.
constexpr s32 ORBIS_KERNEL_ERROR_EDEADLK = ErrnoToSceKernelError(POSIX_EDEADLK);
constexpr s32 ORBIS_KERNEL_ERROR_ENOMEM = ErrnoToSceKernelError(POSIX_ENOMEM);
constexpr s32 ORBIS_KERNEL_ERROR_EACCES = ErrnoToSceKernelError(POSIX_EACCES);
constexpr s32 ORBIS_KERNEL_ERROR_EFAULT = ErrnoToSceKernelError(POSIX_EFAULT);
constexpr s32 ORBIS_KERNEL_ERROR_EBUSY = ErrnoToSceKernelError(POSIX_EBUSY);
constexpr s32 ORBIS_KERNEL_ERROR_EEXIST = ErrnoToSceKernelError(POSIX_EEXIST);
constexpr s32 ORBIS_KERNEL_ERROR_EXDEV = ErrnoToSceKernelError(POSIX_EXDEV);
constexpr s32 ORBIS_KERNEL_ERROR_ENODEV = ErrnoToSceKernelError(POSIX_ENODEV);
constexpr s32 ORBIS_KERNEL_ERROR_ENOTDIR = ErrnoToSceKernelError(POSIX_ENOTDIR);
constexpr s32 ORBIS_KERNEL_ERROR_EISDIR = ErrnoToSceKernelError(POSIX_EISDIR);
// 22 is 0x16, so this is 0x80020016, or -2147352554 when printed as a signed number.
constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = ErrnoToSceKernelError(POSIX_EINVAL);
constexpr s32 ORBIS_KERNEL_ERROR_ENFILE = ErrnoToSceKernelError(POSIX_ENFILE);
constexpr s32 ORBIS_KERNEL_ERROR_EMFILE = ErrnoToSceKernelError(POSIX_EMFILE);
constexpr s32 ORBIS_KERNEL_ERROR_ENOTTY = ErrnoToSceKernelError(POSIX_ENOTTY);
constexpr s32 ORBIS_KERNEL_ERROR_EFBIG = ErrnoToSceKernelError(POSIX_EFBIG);
constexpr s32 ORBIS_KERNEL_ERROR_ENOSPC = ErrnoToSceKernelError(POSIX_ENOSPC);
constexpr s32 ORBIS_KERNEL_ERROR_ESPIPE = ErrnoToSceKernelError(POSIX_ESPIPE);
constexpr s32 ORBIS_KERNEL_ERROR_EROFS = ErrnoToSceKernelError(POSIX_EROFS);
constexpr s32 ORBIS_KERNEL_ERROR_EMLINK = ErrnoToSceKernelError(POSIX_EMLINK);
constexpr s32 ORBIS_KERNEL_ERROR_EPIPE = ErrnoToSceKernelError(POSIX_EPIPE);
constexpr s32 ORBIS_KERNEL_ERROR_EDOM = ErrnoToSceKernelError(POSIX_EDOM);
constexpr s32 ORBIS_KERNEL_ERROR_ERANGE = ErrnoToSceKernelError(POSIX_ERANGE);
// 35 is 0x23, giving 0x80020023; TranslateHostErrno turns a Linux host's 11 into this 35.
constexpr s32 ORBIS_KERNEL_ERROR_EAGAIN = ErrnoToSceKernelError(POSIX_EAGAIN);
constexpr s32 ORBIS_KERNEL_ERROR_EINPROGRESS = ErrnoToSceKernelError(POSIX_EINPROGRESS);
constexpr s32 ORBIS_KERNEL_ERROR_EALREADY = ErrnoToSceKernelError(POSIX_EALREADY);
constexpr s32 ORBIS_KERNEL_ERROR_ENOTSOCK = ErrnoToSceKernelError(POSIX_ENOTSOCK);
constexpr s32 ORBIS_KERNEL_ERROR_ENOTSUP = ErrnoToSceKernelError(POSIX_ENOTSUP);
// 60 is 0x3C, giving 0x8002003C; the Linux value 110 would give 0x8002006E, which does not compare
// equal to this code.
constexpr s32 ORBIS_KERNEL_ERROR_ETIMEDOUT = ErrnoToSceKernelError(POSIX_ETIMEDOUT);
constexpr s32 ORBIS_KERNEL_ERROR_ENAMETOOLONG = ErrnoToSceKernelError(POSIX_ENAMETOOLONG);
constexpr s32 ORBIS_KERNEL_ERROR_ENOTEMPTY = ErrnoToSceKernelError(POSIX_ENOTEMPTY);
constexpr s32 ORBIS_KERNEL_ERROR_ENOSYS = ErrnoToSceKernelError(POSIX_ENOSYS);
constexpr s32 ORBIS_KERNEL_ERROR_EOVERFLOW = ErrnoToSceKernelError(POSIX_EOVERFLOW);
constexpr s32 ORBIS_KERNEL_ERROR_ECANCELED = ErrnoToSceKernelError(POSIX_ECANCELED);

// The platform errno inside a kernel result code (the inverse of ErrnoToSceKernelError).
constexpr s32 SceKernelErrorToErrno(s32 code) {
    // Subtracts as u32, where wrapping is defined, since a signed subtraction could overflow:
    // 0x80020016 minus 0x80020000 gives 22. The result is an errno only for a kernel code;
    // ORBIS_OK would give 0x7FFE0000, so callers must rule out success first.
    return static_cast<s32>(static_cast<u32>(code) - static_cast<u32>(ErrnoToSceKernelError(0)));
}

} // namespace Libraries::Kernel
