// Opening, closing, reading, writing and seeking guest descriptors.
#include "orbis/internals/kernel/fs/file_system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <type_traits>

#include "orbis/common/io_file.h"
#include "orbis/common/util.h"
#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/directories.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/fs/fs_internal.h"

namespace Libraries::Kernel {

using namespace Detail;
using Core::FileSys::FileDescriptor;
using Core::FileSys::FileType;
namespace OpenMode = Core::FileSys::OpenMode;

namespace {

std::mutex g_hooks_mutex;
FileOpenHooks g_hooks;

FileOpenHooks Hooks() {
    std::scoped_lock lock{g_hooks_mutex};
    return g_hooks;
}

// A name before the extension is needed: a bare ".wad" is no archive. Any case: the game names
// its archives in capitals.
bool EndsWithWad(std::string_view path) {
    return path.size() >= 5 && Common::ToLower(path.substr(path.size() - 4)) == ".wad";
}

// Reads of a file the host refused to copy into a page the GPU side guarded again meanwhile.
constexpr int kGuardedReadTries = 3;

// Reads from a descriptor's file object (which DataCall found open for reading); -1 with EIO on
// a host error. The host copies into the buffer through its guest addresses, so the GPU side's
// page tracking is told of the part the read can fill before (its write-protected pages take the
// copy) and of what was read after (its copy of guest memory takes the bytes). A read the host
// refused because the GPU side guarded a page again in between starts over where it started.
s64 ReadFileObject(FileDescriptor& file, void* buf, u64 nbytes) {
    const auto hook = Hooks().read_file;
    const VAddr at = reinterpret_cast<VAddr>(buf);
    const s64 start = file.file->Tell();
    const u64 size = file.file->Size();
    const u64 fillable =
        start >= 0 && static_cast<u64>(start) <= size ? std::min(nbytes, size - static_cast<u64>(start)) : nbytes;
    s64 read = -1;
    for (int attempt = 0; attempt < kGuardedReadTries; ++attempt) {
        Core::NoteHostWrite(at, fillable);
        read = hook ? hook(file, buf, nbytes) : file.file->ReadRaw(buf, nbytes);
        Common::IoFile* io = file.file->HostIoFile();
        if (read >= 0 || io == nullptr || io->Error() != EFAULT || start < 0 || !file.file->Seek(start, 0)) {
            break;
        }
    }
    if (read < 0) {
        return Fail(POSIX_EIO);
    }
    Core::NoteHostWrite(at, static_cast<u64>(read));
    return read;
}

s64 WriteFileObject(FileDescriptor& file, const void* buf, u64 nbytes) {
    const s64 written = file.file->WriteRaw(buf, nbytes);
    if (written < 0) {
        return Fail(POSIX_EIO);
    }
    return written;
}

constexpr u64 kMaxCount = static_cast<u64>(std::numeric_limits<s64>::max());

// `into` is true when the call writes the elements (a read), false when it reads them.
bool BadVector(const OrbisKernelIovec* iov, s32 iovcnt, bool into) {
    if (iovcnt < 0 || iovcnt > kMaxIovec) {
        GuestErrno = POSIX_EINVAL;
        return true;
    }
    if ((!iov && iovcnt > 0) || !Core::GuestReadable(iov, sizeof(*iov) * static_cast<u64>(iovcnt))) {
        GuestErrno = POSIX_EFAULT;
        return true;
    }
    // Devices and directories copy straight into the elements, so a null buffer is refused for
    // every kind of descriptor before anything moves. As on the platform, the lengths must add up
    // to a count the result can hold.
    u64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        if (!iov[i].iov_base && iov[i].iov_len > 0) {
            GuestErrno = POSIX_EFAULT;
            return true;
        }
        if (iov[i].iov_len > kMaxCount - total) {
            GuestErrno = POSIX_EINVAL;
            return true;
        }
        total += iov[i].iov_len;
    }
    for (s32 i = 0; i < iovcnt; ++i) {
        if (into ? !Core::GuestWritable(iov[i].iov_base, iov[i].iov_len)
                 : !Core::GuestReadable(iov[i].iov_base, iov[i].iov_len)) {
            GuestErrno = POSIX_EFAULT;
            return true;
        }
    }
    return false;
}

// A single buffer: null only when empty, and a length the result can hold.
bool BadBuffer(const void* buf, u64 nbytes, bool into) {
    if (nbytes > kMaxCount) {
        GuestErrno = POSIX_EINVAL;
        return true;
    }
    if (!buf && nbytes > 0) {
        GuestErrno = POSIX_EFAULT;
        return true;
    }
    if (into ? !Core::GuestWritable(const_cast<void*>(buf), nbytes) : !Core::GuestReadable(buf, nbytes)) {
        GuestErrno = POSIX_EFAULT;
        return true;
    }
    return false;
}

// Element by element; stops at the first failure, which is the answer only when nothing moved.
template <typename Op>
s64 EachElement(const OrbisKernelIovec* iov, s32 iovcnt, Op op) {
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        const s64 done = op(iov[i].iov_base, iov[i].iov_len);
        if (done < 0) {
            return total > 0 ? total : -1;
        }
        total += done;
        if (static_cast<u64>(done) < iov[i].iov_len && op.stops_short) {
            break;
        }
    }
    return total;
}

struct ReadOp {
    FileDescriptor& file;
    bool stops_short = false; // a short read goes on with the next element
    s64 operator()(void* base, u64 len) const { return ReadFileObject(file, base, len); }
};
struct WriteOp {
    FileDescriptor& file;
    bool stops_short = true;
    s64 operator()(void* base, u64 len) const { return WriteFileObject(file, base, len); }
};

enum class Direction { Read, Write };

// The step every data call shares: the descriptor looked up, the caller's buffers checked, the
// descriptor locked while the call runs, and the call routed by the descriptor's kind. Devices and
// directories answer platform codes; without a directory operation (writes) a directory is
// refused. A regular descriptor must hold a file object (else `no_file`) open in the call's
// direction.
template <Direction D, typename Bad, typename OnDevice, typename OnFile, typename OnDirectory = std::nullptr_t>
s64 DataCall(s32 fd, s32 no_file, Bad bad_arguments, OnDevice on_device, OnFile on_file,
             OnDirectory on_directory = nullptr) {
    auto file = Lookup(fd);
    if (!file) {
        return Fail(POSIX_EBADF);
    }
    if (bad_arguments()) {
        return -1;
    }
    std::scoped_lock lock{file->lock};
    switch (file->type.load()) {
    case FileType::Device:
        return FromCode(on_device(*file->device));
    case FileType::Directory:
        if constexpr (std::is_same_v<OnDirectory, std::nullptr_t>) {
            return Fail(POSIX_EBADF);
        } else {
            return FromCode(on_directory(*file->directory));
        }
    default:
        break;
    }
    if (!file->file) {
        return Fail(no_file);
    }
    if (D == Direction::Read ? file->file->IsWriteOnly() : file->file->IsReadOnly()) {
        return Fail(POSIX_EBADF);
    }
    return on_file(*file);
}

// What one open asked for, and the descriptor it fills.
struct OpenRequest {
    const char* raw_path;
    const Core::FileSys::GuestPath& path;
    s32 flags;
    s32 access;
    FileDescriptor& file;
};

// O_CREAT on a path that holds nothing: the empty file is made in the mount's base folder, and the
// record then names it. 0 or the guest errno.
s32 CreateMissing(const OpenRequest& r, Core::FileSys::ResolvedPath& resolved) {
    if (resolved.ReadOnly()) {
        LOG_ERROR(Kernel_Fs, "Creating {} failed, path is read-only", r.path.View());
        return POSIX_EROFS;
    }
    if (resolved.entry.host_path.empty()) {
        LOG_ERROR(Kernel_Fs, "Creating {} failed, path is not mounted", r.path.View());
        return POSIX_ENOENT;
    }
    Common::IoFile created;
    if (const int error = created.Open(resolved.entry.host_path, Common::kFileCreate, Common::kFileBinary,
                                       Common::kShareRead);
        error != 0) {
        LOG_ERROR(Kernel_Fs, "Creating {} failed, the host refused it", r.path.View());
        SetPosixErrno(error);
        return GuestErrno;
    }
    resolved.entry.kind = Core::FileSys::EntryKind::File;
    return 0;
}

// The host access mode of the guest's flags.
s32 HostMode(s32 flags, s32 access) {
    const bool append = flags & ORBIS_KERNEL_O_APPEND;
    s32 host_mode = OpenMode::Read;
    if (access == ORBIS_KERNEL_O_WRONLY) {
        host_mode = append ? OpenMode::Append : OpenMode::Write;
    } else if (access == ORBIS_KERNEL_O_RDWR) {
        host_mode = append ? OpenMode::ReadAppend : OpenMode::ReadWrite;
    }
    if ((flags & ORBIS_KERNEL_O_TRUNC) && access != ORBIS_KERNEL_O_RDONLY) {
        host_mode = OpenMode::ReadWrite;
    }
    return host_mode;
}

// A regular file. 0 or the guest errno.
s32 OpenRegular(const OpenRequest& r, const Core::FileSys::ResolvedPath& resolved, const FileOpenHooks& hooks) {
    const bool truncate = r.flags & ORBIS_KERNEL_O_TRUNC;
    const bool writes = (r.flags & (ORBIS_KERNEL_O_ACCMODE | ORBIS_KERNEL_O_TRUNC)) != 0;
    r.file.type.exchange(FileType::Regular);
    if (writes && resolved.ReadOnly()) {
        LOG_ERROR(Kernel_Fs, "Opening {} for writing failed, path is read-only", r.path.View());
        return POSIX_EROFS;
    }
    if (truncate && r.access == ORBIS_KERNEL_O_RDONLY) {
        // Truncated, but the descriptor stays read-only as the game asked.
        std::error_code ec;
        std::filesystem::resize_file(resolved.HostPath(), 0, ec);
        if (ec) {
            LOG_ERROR(Kernel_Fs, "Opening {} failed, the host refused to truncate it", r.path.View());
            SetPosixErrno(ec.value());
            return GuestErrno;
        }
    }
    r.file.file = Core::FileSys::MountTable::Open(resolved, HostMode(r.flags, r.access));
    if (!r.file.file || !r.file.file->IsOpen()) {
        r.file.file.reset();
        LOG_ERROR(Kernel_Fs, "Opening {} failed, backend did not serve the file", r.path.View());
        return resolved.ReadOnly() && writes ? POSIX_EROFS : POSIX_EIO;
    }
    if (r.access == ORBIS_KERNEL_O_RDONLY && hooks.note_language_file) {
        hooks.note_language_file(r.raw_path, r.path.Size());
    }
    if (truncate && r.access != ORBIS_KERNEL_O_RDONLY) {
        if (auto* io = r.file.file->HostIoFile(); io && !io->SetSize(0)) {
            LOG_ERROR(Kernel_Fs, "Opening {} failed, the host refused to truncate it", r.path.View());
            SetPosixErrno(io->Error());
            return GuestErrno;
        }
    }
    return 0;
}

// A directory, which is only ever read. 0 or the guest errno.
s32 OpenDirectory(const OpenRequest& r, const Core::FileSys::ResolvedPath& resolved) {
    if (!resolved.IsDirectory()) {
        LOG_ERROR(Kernel_Fs, "Opening directory {} failed, file is not a directory", r.path.View());
        return POSIX_ENOTDIR;
    }
    if (r.access != ORBIS_KERNEL_O_RDONLY) {
        LOG_ERROR(Kernel_Fs, "Opening directory {} failed, cannot open directories for writing", r.path.View());
        return POSIX_EISDIR;
    }
    if (r.flags & ORBIS_KERNEL_O_TRUNC) {
        LOG_ERROR(Kernel_Fs, "Opening directory {} failed, cannot truncate directories", r.path.View());
        return POSIX_EISDIR;
    }
    if (r.path.IsUnder("/app0")) {
        r.file.directory = std::make_shared<Core::Directories::PfsDirectory>(r.path);
    } else {
        r.file.directory = std::make_shared<Core::Directories::NormalDirectory>(r.path);
    }
    r.file.type.exchange(FileType::Directory);
    return 0;
}

// A path of the mount table: resolved once, then created, opened as a file or as a directory
// over that one record. 0 or the guest errno.
s32 OpenMounted(const OpenRequest& r, const FileOpenHooks& hooks) {
    auto resolved = Core::FileSys::GetMountTable().Resolve(r.path);
    if (!resolved) {
        LOG_ERROR(Kernel_Fs, "Opening path {} failed, path is not mounted", r.path.View());
        return POSIX_ENOENT;
    }
    r.file.host_path = resolved->HostPath();
    // Counted before anything of the file can change: a truncation or a first write never starts
    // once the process's end waits for save writes.
    std::shared_ptr<void> save_write;
    if ((r.flags & (ORBIS_KERNEL_O_ACCMODE | ORBIS_KERNEL_O_TRUNC | ORBIS_KERNEL_O_CREAT)) != 0 &&
        !resolved->ReadOnly() && IsSaveMount(resolved->mount->guest_path)) {
        save_write = BeginSaveWrite();
    }
    if (!resolved->Exists()) {
        if (!(r.flags & ORBIS_KERNEL_O_CREAT)) {
            LOG_ERROR(Kernel_Fs, "Opening path {} failed, file does not exist", r.path.View());
            return POSIX_ENOENT;
        }
        if (const s32 error = CreateMissing(r, *resolved); error != 0) {
            return error;
        }
    } else if ((r.flags & ORBIS_KERNEL_O_CREAT) && (r.flags & ORBIS_KERNEL_O_EXCL)) {
        LOG_ERROR(Kernel_Fs, "Creating {} failed, file already exists", r.path.View());
        return POSIX_EEXIST;
    }
    if (!(r.flags & ORBIS_KERNEL_O_DIRECTORY) && !resolved->IsDirectory()) {
        const s32 error = OpenRegular(r, *resolved, hooks);
        if (error == 0 && r.access != ORBIS_KERNEL_O_RDONLY) {
            r.file.owned = std::move(save_write);
        }
        return error;
    }
    return OpenDirectory(r, *resolved);
}

s32 OpenPath(const char* raw_path, const Core::FileSys::GuestPath& path, s32 flags, u16 mode,
             const FileOpenHooks& hooks);

s32 OpenBody(const char* raw_path, s32 flags, u16 mode) {
    if (!raw_path || UnreadablePath(raw_path)) {
        return Fail(POSIX_EFAULT);
    }
    const Core::FileSys::GuestPath path = ReadGuestPath(raw_path);
    LOG_DEBUG(Kernel_Fs, "path = {} flags = {:#x} mode = {:#o}", path.View(), flags, mode);

    const FileOpenHooks hooks = Hooks();
    if (hooks.menu_loop_opened && path.View().find("MENU_LOOP") != std::string_view::npos) {
        hooks.menu_loop_opened();
    }
    const s32 fd = OpenPath(raw_path, path, flags, mode, hooks);
    // Only an archive that opened is one the game reads from; outside the descriptor's lock.
    if (fd >= 0 && hooks.wad_opened && EndsWithWad(path.View())) {
        hooks.wad_opened(path.View());
    }
    return fd;
}

s32 OpenPath(const char* raw_path, const Core::FileSys::GuestPath& path, s32 flags, u16 mode,
             const FileOpenHooks& hooks) {
    auto& handles = Core::FileSys::GetHandleTable();
    const s32 access = flags & ORBIS_KERNEL_O_ACCMODE;
    if (access == 3) {
        LOG_ERROR(Kernel_Fs, "Opening path {} failed, invalid flags {:#x}", path.View(), flags);
        return Fail(POSIX_EINVAL);
    }
    if (path.Size() >= kMaxPath) {
        LOG_ERROR(Kernel_Fs, "Opening path {} failed, path is too long", path.View());
        return Fail(POSIX_ENAMETOOLONG);
    }
    if (flags & (ORBIS_KERNEL_O_NONBLOCK | ORBIS_KERNEL_O_FSYNC | ORBIS_KERNEL_O_DSYNC | ORBIS_KERNEL_O_DIRECT)) {
        LOG_WARNING(Kernel_Fs, "flags {:#x} not fully handled", flags);
    }

    const s32 fd = handles.CreateHandle();
    auto file = handles.GetFile(fd);
    // The number is visible to other threads from here on; they wait until the descriptor is
    // filled in (or released again) before they use it.
    std::scoped_lock descriptor_lock{file->lock};
    file->guest_path = path;
    auto fail = [&](s32 e) {
        handles.DeleteHandle(fd);
        return Fail(e);
    };

    if (path.View().starts_with("/dev/")) {
        if (const auto* entry = Core::Devices::FindDevice(path.View())) {
            auto device = entry->factory(static_cast<u32>(fd), file->guest_path.CStr(), flags, mode);
            if (!device) {
                // A standard stream whose descriptor the game has closed.
                LOG_ERROR(Kernel_Fs, "Opening device {} failed, its stream is closed", path.View());
                return fail(POSIX_ENXIO);
            }
            // The object before the kind: calls that do not lock the descriptor go by the kind.
            file->device = std::move(device);
            file->type.exchange(FileType::Device);
            file->is_opened.exchange(true);
            return fd;
        }
    }

    try {
        if (const s32 error = OpenMounted({raw_path, path, flags, access, *file}, hooks); error != 0) {
            file->file.reset();
            file->directory.reset();
            return fail(error);
        }
        file->is_opened.exchange(true);
        return fd;
    } catch (const std::filesystem::filesystem_error& error) {
        handles.DeleteHandle(fd);
        return FailHost(error);
    }
}

} // namespace

void SetFileOpenHooks(const FileOpenHooks& hooks) {
    std::scoped_lock lock{g_hooks_mutex};
    g_hooks = hooks;
}

s32 posix_open(const char* path, s32 flags, u16 mode) { return OpenBody(path, flags, mode); }

s32 posix_close(s32 fd) {
    auto& handles = Core::FileSys::GetHandleTable();
    auto file = handles.GetFile(fd);
    if (!file) {
        return Fail(POSIX_EBADF);
    }
    if (fd <= 2) {
        return Fail(POSIX_EPERM);
    }
    Core::FileSys::GuestPath guest_path;
    {
        // Waits for a call still inside the descriptor before the host file goes.
        std::scoped_lock lock{file->lock};
        if (file->type == FileType::Regular) {
            file->file.reset();
        }
        guest_path = file->guest_path;
    }
    file->is_opened.exchange(false);
    LOG_DEBUG(Kernel_Fs, "Closing {}", guest_path.View());
    handles.DeleteHandle(fd);
    return 0;
}

s64 posix_read(s32 fd, void* buf, u64 nbytes) {
    return DataCall<Direction::Read>(
        fd, POSIX_EBADF, [&] { return BadBuffer(buf, nbytes, true); },
        [&](Core::Devices::BaseDevice& device) { return device.read(buf, nbytes); },
        [&](FileDescriptor& file) { return ReadFileObject(file, buf, nbytes); },
        [&](Core::Directories::BaseDirectory& directory) { return directory.read(buf, static_cast<s64>(nbytes)); });
}

s64 readv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt) {
    return DataCall<Direction::Read>(
        fd, POSIX_EBADF, [&] { return BadVector(iov, iovcnt, true); },
        [&](Core::Devices::BaseDevice& device) { return device.readv(iov, iovcnt); },
        [&](FileDescriptor& file) { return EachElement(iov, iovcnt, ReadOp{file}); },
        [&](Core::Directories::BaseDirectory& directory) { return directory.readv(iov, iovcnt); });
}

s64 posix_write(s32 fd, const void* buf, u64 nbytes) {
    return DataCall<Direction::Write>(
        fd, POSIX_EBADF, [&] { return BadBuffer(buf, nbytes, false); },
        [&](Core::Devices::BaseDevice& device) { return device.write(buf, nbytes); },
        [&](FileDescriptor& file) { return WriteFileObject(file, buf, nbytes); });
}

s64 writev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt) {
    return DataCall<Direction::Write>(
        fd, POSIX_EBADF, [&] { return BadVector(iov, iovcnt, false); },
        [&](Core::Devices::BaseDevice& device) { return device.writev(iov, iovcnt); },
        [&](FileDescriptor& file) { return EachElement(iov, iovcnt, WriteOp{file}); });
}

namespace {

// The positional calls: the descriptor's own position is the same afterwards.
s64 AtOffset(FileDescriptor& file, s64 offset, const auto& elements) {
    const s64 position = file.file->Tell();
    if (!file.file->Seek(offset, 0)) {
        file.file->Seek(position, 0);
        return Fail(POSIX_EIO);
    }
    const s64 result = elements();
    file.file->Seek(position, 0);
    return result;
}

} // namespace

s64 posix_preadv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) {
    if (offset < 0) {
        return Fail(POSIX_EINVAL);
    }
    return DataCall<Direction::Read>(
        fd, POSIX_EIO, [&] { return BadVector(iov, iovcnt, true); },
        [&](Core::Devices::BaseDevice& device) { return device.preadv(iov, iovcnt, offset); },
        [&](FileDescriptor& file) {
            return AtOffset(file, offset, [&] { return EachElement(iov, iovcnt, ReadOp{file}); });
        },
        [&](Core::Directories::BaseDirectory& directory) { return directory.preadv(iov, iovcnt, offset); });
}

s64 posix_pwritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) {
    if (offset < 0) {
        return Fail(POSIX_EINVAL);
    }
    return DataCall<Direction::Write>(
        fd, POSIX_EIO, [&] { return BadVector(iov, iovcnt, false); },
        [&](Core::Devices::BaseDevice& device) { return device.pwritev(iov, iovcnt, offset); },
        [&](FileDescriptor& file) {
            return AtOffset(file, offset, [&] { return EachElement(iov, iovcnt, WriteOp{file}); });
        });
}

s64 posix_pread(s32 fd, void* buf, u64 nbytes, s64 offset) {
    const OrbisKernelIovec iov{buf, nbytes};
    return posix_preadv(fd, &iov, 1, offset);
}

s64 posix_pwrite(s32 fd, const void* buf, u64 nbytes, s64 offset) {
    const OrbisKernelIovec iov{const_cast<void*>(buf), nbytes};
    return posix_pwritev(fd, &iov, 1, offset);
}

s64 posix_lseek(s32 fd, s64 offset, s32 whence) {
    auto file = Lookup(fd);
    if (!file) {
        return Fail(POSIX_EBADF);
    }
    std::scoped_lock lock{file->lock};
    switch (file->type.load()) {
    case FileType::Device:
        return FromCode(file->device->lseek(offset, whence));
    case FileType::Directory:
        return FromCode(file->directory->lseek(offset, whence));
    default:
        break;
    }
    if (whence == 3 || whence == 4) {
        return Fail(POSIX_ENOTTY);
    }
    if (static_cast<u32>(whence) > 4) {
        return Fail(POSIX_EINVAL);
    }
    if (!file->file) {
        return Fail(POSIX_EBADF);
    }
    if (!file->file->Seek(offset, whence)) {
        const int error = file->file->HostIoFile() ? file->file->HostIoFile()->Error() : 0;
        if (error != 0) {
            SetPosixErrno(error);
        } else {
            GuestErrno = POSIX_EINVAL;
        }
        return -1;
    }
    const s64 position = file->file->Tell();
    if (position < 0) {
        SetPosixErrno(file->file->HostIoFile() ? file->file->HostIoFile()->Error() : EIO);
        return -1;
    }
    return position;
}

s32 posix_fsync(s32 fd) {
    auto file = Lookup(fd);
    if (!file) {
        return Fail(POSIX_EBADF);
    }
    switch (file->type.load()) {
    case FileType::Device:
        return static_cast<s32>(FromCode(file->device->fsync()));
    case FileType::Directory:
        return 0;
    default:
        break;
    }
    std::scoped_lock lock{file->lock};
    if (file->file && !file->file->Flush()) {
        return Fail(POSIX_EIO);
    }
    return 0;
}

s32 posix_ftruncate(s32 fd, s64 length) {
    auto file = Lookup(fd);
    if (!file) {
        return Fail(POSIX_EBADF);
    }
    if (file->type == FileType::Device) {
        return static_cast<s32>(FromCode(file->device->ftruncate(length)));
    }
    if (length < 0) {
        return Fail(POSIX_EINVAL);
    }
    std::scoped_lock lock{file->lock};
    if (file->host_path.empty()) {
        return Fail(POSIX_EACCES);
    }
    Common::IoFile* io = file->file ? file->file->HostIoFile() : nullptr;
    if (file->type == FileType::Directory || !io) {
        return Fail(POSIX_EROFS);
    }
    if (file->file->IsReadOnly()) {
        return Fail(POSIX_EINVAL); // not open for writing
    }
    if (!io->SetSize(static_cast<u64>(length))) {
        return Fail(POSIX_EIO);
    }
    return 0;
}

s32 sceKernelOpen(const char* path, s32 flags, u16 mode) { return SceResult(posix_open(path, flags, mode), false); }
s32 sceKernelClose(s32 fd) { return SceResult(posix_close(fd)); }
s64 sceKernelRead(s32 fd, void* buf, u64 nbytes) { return SceResult(posix_read(fd, buf, nbytes)); }
s64 sceKernelWrite(s32 fd, const void* buf, u64 nbytes) { return SceResult(posix_write(fd, buf, nbytes)); }
s64 sceKernelWritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt) { return SceResult(writev(fd, iov, iovcnt)); }
s64 sceKernelLseek(s32 fd, s64 offset, s32 whence) { return SceResult(posix_lseek(fd, offset, whence)); }
s64 sceKernelPread(s32 fd, void* buf, u64 nbytes, s64 offset) {
    return SceResult(posix_pread(fd, buf, nbytes, offset));
}
s64 sceKernelPreadv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) {
    return SceResult(posix_preadv(fd, iov, iovcnt, offset));
}
s64 sceKernelPwrite(s32 fd, const void* buf, u64 nbytes, s64 offset) {
    return SceResult(posix_pwrite(fd, buf, nbytes, offset));
}
s64 sceKernelPwritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) {
    return SceResult(posix_pwritev(fd, iov, iovcnt, offset));
}
s32 sceKernelFsync(s32 fd) { return SceResult(posix_fsync(fd)); }
s32 sceKernelFtruncate(s32 fd, s64 length) { return SceResult(posix_ftruncate(fd, length)); }

} // namespace Libraries::Kernel
