#pragma once
// Helpers shared by the file-call bodies.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/guest_path.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/memory/guest_access.h"

namespace Libraries::Kernel::Detail {

constexpr std::size_t kMaxPath = 256;
// FreeBSD's limit on the elements of one scatter/gather call.
constexpr s32 kMaxIovec = 1024;

inline s32 Fail(s32 e) {
    GuestErrno = e;
    return -1;
}

// A negative platform code of a device or directory object becomes the guest errno.
inline s64 FromCode(s64 result) {
    if (result < 0) {
        GuestErrno = SceKernelErrorToErrno(static_cast<s32>(result));
        return -1;
    }
    return result;
}

inline std::shared_ptr<Core::FileSys::FileDescriptor> Lookup(s32 fd) {
    return Core::FileSys::GetHandleTable().GetFile(fd);
}

// Host errors other than "missing" that reach a guest call.
inline s32 FailHost(const std::filesystem::filesystem_error& error) {
    LOG_ERROR(Kernel_Fs, "host error: {}", error.what());
    return Fail(error.code().value() == EACCES ? POSIX_EACCES : POSIX_EIO);
}

// The sceKernel form of a body's result.
template <typename R>
R SceResult(R result, bool log = true) {
    if (result >= 0) {
        return result;
    }
    if (log) {
        LOG_ERROR(Kernel_Fs, "error = {}", GuestErrno);
    }
    return static_cast<R>(ErrnoToSceKernelError(GuestErrno));
}

// True (errno EFAULT) when the guest path cannot be read up to its NUL or kMaxPath bytes; the
// path is then safe for ReadGuestPath.
inline bool UnreadablePath(const char* path) {
    if (Core::GuestStringLength(path, kMaxPath) < 0) {
        GuestErrno = POSIX_EFAULT;
        return true;
    }
    return false;
}

// The guest string up to its NUL, at most kMaxPath bytes (a longer path is refused).
inline Core::FileSys::GuestPath ReadGuestPath(const char* path) {
    return Core::FileSys::GuestPath(std::string_view{path, ::strnlen(path, kMaxPath)});
}

// The save library's mount points: "/savedata" and a slot number.
bool IsSaveMount(std::string_view guest_mount);
// A save file opened for writing, counted until the returned holder goes (kept by the descriptor,
// so a write still under way holds it past the close). Waits for good once the process's end has
// begun waiting for save writes.
std::shared_ptr<void> BeginSaveWrite();

} // namespace Libraries::Kernel::Detail
