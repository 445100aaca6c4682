#pragma once
// The guest's file calls. POSIX-style bodies answer -1 with the guest errno set; the sceKernel
// forms answer 0x80020000 + errno instead.
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "orbis/common/types.h"
#include "orbis/core/file_sys/file_types.h"

namespace Core::FileSys {
struct FileDescriptor;
}
namespace Core {
struct HleBody;
}
namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {

// Open flags (FreeBSD numbering).
constexpr s32 ORBIS_KERNEL_O_RDONLY = 0x0;
constexpr s32 ORBIS_KERNEL_O_WRONLY = 0x1;
constexpr s32 ORBIS_KERNEL_O_RDWR = 0x2;
constexpr s32 ORBIS_KERNEL_O_ACCMODE = 0x3;
constexpr s32 ORBIS_KERNEL_O_NONBLOCK = 0x4;
constexpr s32 ORBIS_KERNEL_O_APPEND = 0x8;
constexpr s32 ORBIS_KERNEL_O_FSYNC = 0x80;
constexpr s32 ORBIS_KERNEL_O_CREAT = 0x200;
constexpr s32 ORBIS_KERNEL_O_TRUNC = 0x400;
constexpr s32 ORBIS_KERNEL_O_EXCL = 0x800;
constexpr s32 ORBIS_KERNEL_O_DSYNC = 0x1000;
constexpr s32 ORBIS_KERNEL_O_DIRECT = 0x10000;
constexpr s32 ORBIS_KERNEL_O_DIRECTORY = 0x20000;

struct OrbisKernelFdSet {
    u64 bits[16];
};
struct OrbisKernelTimeval {
    s64 tv_sec;
    s64 tv_usec;
};

// Side hooks of the open call into subsystems above the file system; each does nothing until its
// owner installs it.
struct FileOpenHooks {
    // A path whose name ends in ".wad" in any case was opened (shadow capture, shader cache).
    void (*wad_opened)(std::string_view path) = nullptr;
    // A path containing "MENU_LOOP" was opened (menu-reached signal, launch session).
    void (*menu_loop_opened)() = nullptr;
    // A file was opened for reading (the UI language follows the game's language archive).
    void (*note_language_file)(const char* path, std::size_t length) = nullptr;
    // Reads from a file object, letting the game patches fix what was read; -1 without a file.
    s64 (*read_file)(Core::FileSys::FileDescriptor& file, void* buffer, u64 count) = nullptr;
};
void SetFileOpenHooks(const FileOpenHooks& hooks);

// Ends every wait of posix_select (tests).
void CancelSelectWaitsForTest();

// The process's end: from now on an open of a save file for writing waits for the process to
// end, and this waits up to `limit` for the save files open for writing to be closed (their
// writes under way included). False when some were still open at the limit.
inline constexpr std::chrono::milliseconds kSaveWriteExitLimit{1000};
bool FinishSaveWrites(std::chrono::milliseconds limit = kSaveWriteExitLimit);
// Lets save files be opened for writing again after FinishSaveWrites (tests).
void ReopenSaveWritesForTest();

s32 posix_open(const char* path, s32 flags, u16 mode);
s32 posix_close(s32 fd);
s64 posix_read(s32 fd, void* buf, u64 nbytes);
s64 readv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt);
s64 posix_write(s32 fd, const void* buf, u64 nbytes);
s64 writev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt);
s64 posix_preadv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
s64 posix_pwritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
s64 posix_pread(s32 fd, void* buf, u64 nbytes, s64 offset);
s64 posix_pwrite(s32 fd, const void* buf, u64 nbytes, s64 offset);
s64 posix_lseek(s32 fd, s64 offset, s32 whence);
s32 posix_fsync(s32 fd);
s32 posix_ftruncate(s32 fd, s64 length);
s32 posix_mkdir(const char* path, u16 mode);
s32 posix_rmdir(const char* path);
s32 posix_access(const char* path, s32 mode);
s32 posix_stat(const char* path, OrbisFileStat* sb);
s32 posix_fstat(s32 fd, OrbisFileStat* sb);
s32 sceKernelCheckReachability(const char* path);
s32 posix_rename(const char* from, const char* to);
s32 posix_unlink(const char* path);
s64 getdirentries(s32 fd, char* buf, u64 nbytes, s64* basep);
s64 posix_getdents(s32 fd, char* buf, u64 nbytes);
s32 posix_select(s32 nfds, OrbisKernelFdSet* readfds, OrbisKernelFdSet* writefds, OrbisKernelFdSet* exceptfds,
                 OrbisKernelTimeval* timeout);

s32 sceKernelOpen(const char* path, s32 flags, u16 mode);
s32 sceKernelClose(s32 fd);
s64 sceKernelRead(s32 fd, void* buf, u64 nbytes);
s64 sceKernelWrite(s32 fd, const void* buf, u64 nbytes);
s64 sceKernelWritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt);
s64 sceKernelLseek(s32 fd, s64 offset, s32 whence);
s64 sceKernelPread(s32 fd, void* buf, u64 nbytes, s64 offset);
s64 sceKernelPreadv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
s64 sceKernelPwrite(s32 fd, const void* buf, u64 nbytes, s64 offset);
s64 sceKernelPwritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
s32 sceKernelFsync(s32 fd);
s32 sceKernelFtruncate(s32 fd, s64 length);
s32 sceKernelMkdir(const char* path, u16 mode);
s32 sceKernelRmdir(const char* path);
s32 sceKernelStat(const char* path, OrbisFileStat* sb);
s32 sceKernelFstat(s32 fd, OrbisFileStat* sb);
s32 sceKernelRename(const char* from, const char* to);
s32 sceKernelUnlink(const char* path);
s64 sceKernelGetdents(s32 fd, char* buf, u64 nbytes);
s64 sceKernelGetdirentries(s32 fd, char* buf, u64 nbytes, s64* basep);

// The 47 file functions' bodies, bound by name to their rows (libkernel, libScePosix and
// libkernel_psmkit, all in module libkernel).
std::span<const Core::HleBody> FileSystemHleBodies();
// Enters the file functions into `resolver`.
void RegisterFileSystem(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::Kernel
