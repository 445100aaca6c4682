// Directories, file status, renaming and removal.
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "orbis/common/assert.h"
#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/directories.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/kernel/fs/fs_internal.h"
#include "orbis/common/io_file.h"

namespace Libraries::Kernel {

using namespace Detail;
using Core::FileSys::FileType;
namespace fs = std::filesystem;

namespace {

// Carries out the guest's path calls on the host. A path argument is checked by BadPath, resolved
// through the mount table to a host path, tested for read-only mounts where the call would change
// something, and then handed to std::filesystem or a POSIX call. Descriptor calls start from
// Lookup instead and choose their work by the descriptor's type. Failures set GuestErrno and
// return -1, and the sceKernel wrappers at the end pass that result through SceResult. Renaming
// joins both sides: after the host move it also updates an open handle, under the same lock that
// fstat takes.
constexpr u16 kDirectoryMode = 0x41FF;
// Type bits plus octal 0777: posix_stat reports full permissions whatever the host entry's own
// are.
constexpr u16 kFileMode = 0x81FF;

// Sizes are fixed, not measured: 65536 bytes make 128 blocks of 512. The other fields are left
// alone, so the caller zeroes the record first.
void FillDirectory(OrbisFileStat* sb) {
    sb->st_mode = kDirectoryMode;
    sb->st_size = 65536;
    sb->st_blocks = 128;
    sb->st_blksize = 65536;
}

// Rounds the size up to whole 512-byte blocks, so st_size must be set before the call: 0 bytes
// give 0 blocks, 1 gives 1, and 513 gives (513 + 511) / 512 = 2.
void SetBlocks(OrbisFileStat* sb) {
    sb->st_blksize = 512;
    sb->st_blocks = (sb->st_size + 511) / 512;
}

// The error_code overload makes an entry that cannot be examined count as no directory instead of
// throwing. The empty path, which callers use for an unmounted guest path, also answers false.
bool HostIsDirectory(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// symlink_status looks at the link itself, so a link whose target is gone still counts as existing
// and can be renamed or unlinked.
bool HostExists(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

// Modification seconds of a host entry; 0 when it cannot be read.
s64 HostModificationSeconds(const fs::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mtim.tv_sec;
}

// A path argument: nothing (errno set) when it is null or too long.
bool BadPath(const char* path) {
    if (!path) {
        GuestErrno = POSIX_EFAULT;
        return true;
    }
    const s64 length = Core::GuestStringLength(path, kMaxPath);
    // The negative case must be handled before the cast below: -1 as a u64 is huge and would be
    // reported as a name too long.
    if (length < 0) {
        GuestErrno = POSIX_EFAULT;
        return true;
    }
    // The longest accepted path has kMaxPath - 1 characters.
    if (static_cast<u64>(length) >= kMaxPath) {
        GuestErrno = POSIX_ENAMETOOLONG;
        return true;
    }
    return false;
}

// Host errno of a failed removal or rename, as the guest should see it.
s32 RemovalError(int host) {
    // Errors that matter to the guest are named one by one because host and guest numbers can
    // differ: ENOTEMPTY is 39 on Linux but 66 on FreeBSD. Whatever is not listed becomes EIO, so a
    // raw host number does not slip through.
    switch (host) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS:
        return host;
    case ENOENT:
        return POSIX_ENOENT;
    case ENOTEMPTY:
        return POSIX_ENOTEMPTY;
    default:
        return POSIX_EIO;
    }
}

// The folder a mount stands on: like a mount point on the platform, it cannot be removed or
// renamed from inside.
bool IsMountRoot(const Core::FileSys::ResolvedPath& path) { return path.relative.empty(); }

// The mount table's record of a guest path; nothing when it is not mounted or leaves its mount.
std::optional<Core::FileSys::ResolvedPath> ResolveGuest(const char* path) {
    return Core::FileSys::GetMountTable().Resolve(ReadGuestPath(path));
}

// A rename between two host file systems: the entry is copied beside the target, moved over it
// in one step and only then removed from its old place, so a copy that fails half-way leaves the
// source and the target as they were. 0 or the guest errno.
s32 MoveAcross(const fs::path& from, const fs::path& to) {
    fs::path temp;
    // Looks for a free name next to the target: for "save" it tries "save.tmp", then "save.tmp1",
    // "save.tmp2" and so on. A sibling normally shares the target's file system, which lets the
    // final rename be a single step.
    for (int i = 0;; ++i) {
        temp = to.native() + ".tmp" + (i == 0 ? std::string{} : std::to_string(i));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(temp, ec))) {
            break;
        }
    }
    std::error_code ec;
    // Folders are copied with all their contents, and symbolic links are copied as links rather
    // than as the files they point to.
    fs::copy(from, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        LOG_ERROR(Kernel_Fs, "Copying {} to {} failed: {}", from.string(), temp.string(), ec.message());
        // Reuses ec, so the copy's error message has to be logged before this cleanup overwrites
        // it.
        fs::remove_all(temp, ec);
        return POSIX_EIO;
    }
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        // errno is read before remove_all, whose own system calls may change it.
        const s32 error = RemovalError(errno);
        fs::remove_all(temp, ec);
        return error;
    }
    // The source goes last, once the target holds the full copy. EIO from here therefore means
    // that the target has already been replaced.
    fs::remove_all(from, ec);
    if (ec) {
        LOG_ERROR(Kernel_Fs, "Removing {} after copying it failed: {}", from.string(), ec.message());
        return POSIX_EIO;
    }
    return 0;
}

} // namespace

// The mode is only logged; it does not reach the host folder.
s32 posix_mkdir(const char* path, u16 mode) {
    if (BadPath(path)) {
        return -1;
    }
    LOG_DEBUG(Kernel_Fs, "path = {} mode = {:#o}", path, mode);
    try {
        const auto resolved = ResolveGuest(path);
        // Tested before the read-only check, so making a folder that already exists on a read-only
        // mount answers EEXIST, not EROFS.
        if (resolved && resolved->Exists()) {
            return Fail(POSIX_EEXIST);
        }
        if (resolved && resolved->ReadOnly()) {
            return Fail(POSIX_EROFS);
        }
        // An unmounted path becomes an empty host path, which ends as EIO just below.
        const fs::path host = resolved ? resolved->HostPath() : fs::path{};
        if (host.empty()) {
            return Fail(POSIX_EIO);
        }
        std::error_code ec;
        // Creates the last path component only. A missing parent makes it return false, and the
        // guest gets EIO.
        if (!fs::create_directory(host, ec)) {
            return Fail(POSIX_EIO);
        }
        if (!HostIsDirectory(host)) {
            return Fail(POSIX_ENOENT);
        }
        return 0;
    } catch (const fs::filesystem_error& error) {
        return FailHost(error);
    }
}

s32 posix_rmdir(const char* path) {
    if (BadPath(path)) {
        return -1;
    }
    try {
        const auto resolved = ResolveGuest(path);
        if (resolved && resolved->ReadOnly()) {
            return Fail(POSIX_EROFS);
        }
        const fs::path host = resolved ? resolved->HostPath() : fs::path{};
        // Unmounted and missing paths stop here too, since HostIsDirectory is false for them. Past
        // this test `resolved` is known to hold a value, which the mount root check relies on.
        if (!HostIsDirectory(host)) {
            return Fail(POSIX_ENOTDIR);
        }
        if (IsMountRoot(*resolved)) {
            return Fail(POSIX_EBUSY);
        }
        // Only an empty folder goes, as on the platform.
        if (::rmdir(host.c_str()) != 0) {
            return Fail(RemovalError(errno));
        }
        return 0;
    } catch (const fs::filesystem_error& error) {
        return FailHost(error);
    }
}

s32 posix_access(const char* path, s32 mode) {
    if (BadPath(path)) {
        return -1;
    }
    LOG_DEBUG(Kernel_Fs, "(PARTIAL) path = {}, mode = {}", path, mode);
    // The guest root is answered before the mount table is asked.
    if (std::string_view(path) == "/") {
        LOG_WARNING(Kernel_Fs, "Checking accessibility of filesystem root");
        return 0;
    }
    try {
        const auto resolved = ResolveGuest(path);
        if (!resolved || !resolved->Exists()) {
            return Fail(POSIX_ENOENT);
        }
        constexpr s32 kWriteOk = 2;
        // Only the write bit is compared with the mount; the other bits need no more than an
        // existing entry. Mode 6 on a read-only mount gives 6 & 2 = 2 and so EROFS, while mode 4
        // succeeds.
        if ((mode & kWriteOk) && resolved->ReadOnly()) {
            return Fail(POSIX_EROFS);
        }
        return 0;
    } catch (const fs::filesystem_error& error) {
        return FailHost(error);
    }
}

s32 posix_stat(const char* path, OrbisFileStat* sb) {
    if (BadPath(path)) {
        return -1;
    }
    LOG_DEBUG(Kernel_Fs, "(PARTIAL) path = {}", path);
    if (!sb || !Core::GuestWritable(sb)) {
        return Fail(POSIX_EFAULT);
    }
    try {
        // Fields that no branch below fills read as 0. The record is already cleared when a
        // missing path answers ENOENT.
        std::memset(sb, 0, sizeof(*sb));
        if (std::string_view(path) == "/") {
            LOG_WARNING(Kernel_Fs, "Attempting to access filesystem root");
            FillDirectory(sb);
            return 0;
        }
        const auto resolved = ResolveGuest(path);
        if (!resolved || !resolved->Exists()) {
            return Fail(POSIX_ENOENT);
        }
        const fs::path& host = resolved->HostPath();
        const bool is_directory = resolved->IsDirectory();
        const s64 host_seconds = HostModificationSeconds(host);
        if (is_directory) {
            FillDirectory(sb);
            sb->st_mtim.tv_sec = host_seconds;
            return 0;
        }
        sb->st_mode = kFileMode;
        // Size and times come from the file object the mount opens. If it cannot be opened, the
        // host's file size is used, or 0 when that fails as well.
        if (auto file = Core::FileSys::MountTable::Open(*resolved, Core::FileSys::OpenMode::Read)) {
            Core::FileSys::HostFileStatus status{};
            file->Stat(status);
            sb->st_size = static_cast<s64>(status.size);
            // A modification time of zero in both parts is taken as "not known": the host entry's
            // seconds stand in for it, and access and change times stay 0.
            if (status.mtime_sec != 0 || status.mtime_nsec != 0) {
                sb->st_atim = {status.atime_sec, status.atime_nsec};
                sb->st_mtim = {status.mtime_sec, status.mtime_nsec};
                sb->st_ctim = {status.ctime_sec, status.ctime_nsec};
            } else {
                sb->st_mtim.tv_sec = host_seconds;
            }
        } else {
            std::error_code ec;
            const auto size = fs::file_size(host, ec);
            sb->st_size = ec ? 0 : static_cast<s64>(size);
            sb->st_mtim.tv_sec = host_seconds;
        }
        SetBlocks(sb);
        return 0;
    } catch (const fs::filesystem_error& error) {
        return FailHost(error);
    }
}

s32 posix_fstat(s32 fd, OrbisFileStat* sb) {
    LOG_DEBUG(Kernel_Fs, "(PARTIAL) fd = {}", fd);
    if (!sb || !Core::GuestWritable(sb)) {
        return Fail(POSIX_EFAULT);
    }
    auto file = Lookup(fd);
    if (!file) {
        return Fail(POSIX_EBADF);
    }
    std::memset(sb, 0, sizeof(*sb));
    const FileType type = file->type.load();
    switch (type) {
    case FileType::Regular: {
        // posix_rename swaps file->file under this lock, so the object cannot be replaced between
        // the test and the Stat call.
        std::scoped_lock lock{file->lock};
        sb->st_mode = kFileMode;
        // A regular descriptor without a file object still succeeds, with size 0 and therefore 0
        // blocks.
        if (file->file) {
            Core::FileSys::HostFileStatus status{};
            file->file->Stat(status);
            sb->st_size = static_cast<s64>(status.size);
            sb->st_atim = {status.atime_sec, status.atime_nsec};
            sb->st_mtim = {status.mtime_sec, status.mtime_nsec};
            sb->st_ctim = {status.ctime_sec, status.ctime_nsec};
        }
        SetBlocks(sb);
        return 0;
    }
    case FileType::Directory: {
        std::scoped_lock lock{file->lock};
        return static_cast<s32>(FromCode(file->directory->fstat(sb)));
    }
    case FileType::Device:
        return static_cast<s32>(FromCode(file->device->fstat(sb)));
    case FileType::Equeue:
        LOG_ERROR(Kernel_Fs, "(STUBBED) file type {}", "Equeue");
        // The guest sees success with a record of zeros.
        return 0;
    default:
        UNREACHABLE_MSG("{}", static_cast<u32>(type));
    }
}

// Returns its error code directly and leaves GuestErrno alone, which is why it repeats the path
// checks instead of calling BadPath.
s32 sceKernelCheckReachability(const char* path) {
    if (!path || UnreadablePath(path)) {
        return ErrnoToSceKernelError(POSIX_EFAULT);
    }
    const Core::FileSys::GuestPath guest = ReadGuestPath(path);
    if (guest.Size() >= kMaxPath) {
        return ErrnoToSceKernelError(POSIX_ENAMETOOLONG);
    }
    // Device names are looked up before the mount table, so a device is reachable without being in
    // any mount.
    if (Core::Devices::FindDevice(guest.View())) {
        return 0;
    }
    try {
        return Core::FileSys::GetMountTable().Exists(guest) ? 0 : ErrnoToSceKernelError(POSIX_ENOENT);
    } catch (const fs::filesystem_error&) {
        return ErrnoToSceKernelError(POSIX_EIO);
    }
}

s32 posix_rename(const char* from, const char* to) {
    if (BadPath(from) || BadPath(to)) {
        return -1;
    }
    try {
        const auto from_path = ResolveGuest(from);
        const fs::path from_host = from_path ? from_path->HostPath() : fs::path{};
        // Also catches an unmounted source, whose host path is empty; from_path can be
        // dereferenced from here on.
        if (!HostExists(from_host)) {
            return Fail(POSIX_ENOENT);
        }
        if (from_path->ReadOnly()) {
            return Fail(POSIX_EROFS);
        }
        const auto to_path = ResolveGuest(to);
        if (to_path && to_path->ReadOnly()) {
            return Fail(POSIX_EROFS);
        }
        const fs::path to_host = to_path ? to_path->HostPath() : fs::path{};
        // Does the same for the target: later uses of to_path depend on this return.
        if (to_host.empty()) {
            return Fail(POSIX_ENOENT);
        }
        if (IsMountRoot(*from_path) || IsMountRoot(*to_path)) {
            return Fail(POSIX_EBUSY);
        }
        const bool from_dir = HostIsDirectory(from_host);
        // An existing target is replaced only by its own kind: a file over a file, or a folder
        // over an empty folder.
        if (HostExists(to_host)) {
            const bool to_dir = HostIsDirectory(to_host);
            if (from_dir && !to_dir) {
                return Fail(POSIX_ENOTDIR);
            }
            if (!from_dir && to_dir) {
                return Fail(POSIX_EISDIR);
            }
            std::error_code ec;
            // is_empty answers false on an error, so a target folder that cannot be read is
            // refused as not empty.
            if (from_dir && to_dir && !fs::is_empty(to_host, ec)) {
                return Fail(POSIX_ENOTEMPTY);
            }
        }
        // One atomic step on the host; between two host file systems see MoveAcross.
        if (::rename(from_host.c_str(), to_host.c_str()) != 0) {
            // EXDEV is the host's answer for a move between file systems and the only failure with
            // a second way; the others go to the guest.
            if (errno != EXDEV) {
                return Fail(RemovalError(errno));
            }
            if (const s32 error = MoveAcross(from_host, to_host); error != 0) {
                return Fail(error);
            }
        }
        // A file the game holds open keeps working under its new name.
        auto& handles = Core::FileSys::GetHandleTable();
        // Looked up by the old host path, which the handle still carries until it is updated
        // below.
        if (auto open = handles.GetFileByHostPath(from_host); open && open->type == FileType::Regular) {
            std::scoped_lock lock{open->lock};
            // Used when there is no host file to ask for its access mode.
            s32 mode = Core::FileSys::OpenMode::ReadWrite;
            s64 position = 0;
            if (open->file) {
                if (auto* io = open->file->HostIoFile()) {
                    mode = io->GetAccessMode();
                }
                // Taken from the old object before it is replaced, so a guest that had read up to
                // byte 4096 goes on from there.
                position = open->file->Tell();
            }
            if (mode == Core::FileSys::OpenMode::CreateTruncate) {
                mode = Core::FileSys::OpenMode::ReadWrite; // never truncate what was just renamed
            }
            // The record of the target was taken before the move; it names a file now.
            Core::FileSys::ResolvedPath moved = *to_path;
            moved.entry.kind = Core::FileSys::EntryKind::File;
            // If reopening fails, the old object stays in the handle; the names below are updated
            // either way.
            if (auto reopened = Core::FileSys::MountTable::Open(moved, mode)) {
                reopened->Seek(position, 0);
                open->file = std::move(reopened);
            }
            open->guest_path = ReadGuestPath(to);
            open->host_path = to_host;
        }
        return 0;
    } catch (const fs::filesystem_error& error) {
        return FailHost(error);
    }
}

s32 posix_unlink(const char* path) {
    if (BadPath(path)) {
        return -1;
    }
    try {
        const auto resolved = ResolveGuest(path);
        const fs::path host = resolved ? resolved->HostPath() : fs::path{};
        if (host.empty()) {
            return Fail(POSIX_ENOENT);
        }
        if (resolved->ReadOnly()) {
            return Fail(POSIX_EROFS);
        }
        if (HostIsDirectory(host)) {
            // Folders are refused here and have to go through posix_rmdir.
            return Fail(POSIX_EPERM);
        }
        if (!HostExists(host)) {
            return Fail(POSIX_ENOENT);
        }
        // Descriptors still open on the file keep reading and writing it until they close.
        if (::unlink(host.c_str()) != 0) {
            return Fail(RemovalError(errno));
        }
        LOG_DEBUG(Kernel_Fs, "Unlinked {}", path);
        return 0;
    } catch (const fs::filesystem_error& error) {
        return FailHost(error);
    }
}

s64 getdirentries(s32 fd, char* buf, u64 nbytes, s64* basep) {
    if (!buf || !Core::GuestWritable(buf, nbytes) || (basep != nullptr && !Core::GuestWritable(basep))) {
        return Fail(POSIX_EFAULT);
    }
    auto file = Lookup(fd);
    if (!file) {
        return Fail(POSIX_EBADF);
    }
    // The descriptor is checked first, so a bad one answers EBADF even with a small buffer. With a
    // good one, 511 bytes fail and 512 pass.
    if (nbytes < 512) {
        return Fail(POSIX_EINVAL);
    }
    switch (file->type.load()) {
    case FileType::Device:
        return FromCode(file->device->getdents(buf, nbytes, basep));
    case FileType::Directory: {
        std::scoped_lock lock{file->lock};
        // Listing may touch the host, whose exceptions must become a guest errno and not leave
        // this call.
        try {
            return FromCode(file->directory->getdents(buf, nbytes, basep));
        } catch (const fs::filesystem_error& error) {
            return FailHost(error);
        }
    }
    default:
        // Regular files and the remaining types have no entries to list.
        return Fail(POSIX_EINVAL);
    }
}

s64 posix_getdents(s32 fd, char* buf, u64 nbytes) { return getdirentries(fd, buf, nbytes, nullptr); }

// These wrappers add no checks of their own; a change to a posix body changes the matching
// sceKernel form as well.
s32 sceKernelMkdir(const char* path, u16 mode) { return SceResult(posix_mkdir(path, mode)); }
s32 sceKernelRmdir(const char* path) { return SceResult(posix_rmdir(path)); }
s32 sceKernelStat(const char* path, OrbisFileStat* sb) { return SceResult(posix_stat(path, sb)); }
s32 sceKernelFstat(s32 fd, OrbisFileStat* sb) { return SceResult(posix_fstat(fd, sb)); }
s32 sceKernelRename(const char* from, const char* to) { return SceResult(posix_rename(from, to)); }
s32 sceKernelUnlink(const char* path) { return SceResult(posix_unlink(path)); }
// Takes the same route as posix_getdents, with no base position to report.
s64 sceKernelGetdents(s32 fd, char* buf, u64 nbytes) { return SceResult(getdirentries(fd, buf, nbytes, nullptr)); }
s64 sceKernelGetdirentries(s32 fd, char* buf, u64 nbytes, s64* basep) {
    return SceResult(getdirentries(fd, buf, nbytes, basep));
}

} // namespace Libraries::Kernel
