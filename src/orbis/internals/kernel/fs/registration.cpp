#include "orbis/core/loader/hle.h"
#include "orbis/internals/kernel/fs/file_system.h"

namespace Libraries::Kernel {

// Bound by name to the rows of file_system.hle-table.
std::span<const Core::HleBody> FileSystemHleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libkernel", "_open", HleEntry<&posix_open>()},
        {"libkernel", "open", HleEntry<&posix_open>()},
        {"libScePosix", "open", HleEntry<&posix_open>()},
        {"libkernel", "sceKernelOpen", HleEntry<&sceKernelOpen>()},
        {"libkernel", "_close", HleEntry<&posix_close>()},
        {"libkernel", "close", HleEntry<&posix_close>()},
        {"libScePosix", "close", HleEntry<&posix_close>()},
        {"libkernel", "sceKernelClose", HleEntry<&sceKernelClose>()},
        {"libkernel", "_write", HleEntry<&posix_write>()},
        {"libkernel", "write", HleEntry<&posix_write>()},
        {"libScePosix", "write", HleEntry<&posix_write>()},
        {"libkernel", "sceKernelWrite", HleEntry<&sceKernelWrite>()},
        {"libkernel", "_readv", HleEntry<&readv>()},
        {"libkernel", "_writev", HleEntry<&writev>()},
        {"libkernel", "sceKernelWritev", HleEntry<&sceKernelWritev>()},
        {"libkernel", "lseek", HleEntry<&posix_lseek>()},
        {"libScePosix", "lseek", HleEntry<&posix_lseek>()},
        {"libkernel", "sceKernelLseek", HleEntry<&sceKernelLseek>()},
        {"libkernel", "_read", HleEntry<&posix_read>()},
        {"libkernel", "read", HleEntry<&posix_read>()},
        {"libScePosix", "read", HleEntry<&posix_read>()},
        {"libkernel", "sceKernelRead", HleEntry<&sceKernelRead>()},
        {"libkernel", "mkdir", HleEntry<&posix_mkdir>()},
        {"libScePosix", "mkdir", HleEntry<&posix_mkdir>()},
        {"libkernel", "sceKernelMkdir", HleEntry<&sceKernelMkdir>()},
        {"libkernel", "rmdir", HleEntry<&posix_rmdir>()},
        {"libScePosix", "rmdir", HleEntry<&posix_rmdir>()},
        {"libkernel", "sceKernelRmdir", HleEntry<&sceKernelRmdir>()},
        {"libkernel_psmkit", "access", HleEntry<&posix_access>()},
        {"libkernel", "stat", HleEntry<&posix_stat>()},
        {"libScePosix", "stat", HleEntry<&posix_stat>()},
        {"libkernel", "sceKernelStat", HleEntry<&sceKernelStat>()},
        {"libkernel", "sceKernelCheckReachability", HleEntry<&sceKernelCheckReachability>()},
        {"libkernel", "fstat", HleEntry<&posix_fstat>()},
        {"libScePosix", "fstat", HleEntry<&posix_fstat>()},
        {"libkernel", "sceKernelFstat", HleEntry<&sceKernelFstat>()},
        {"libkernel", "ftruncate", HleEntry<&posix_ftruncate>()},
        {"libScePosix", "ftruncate", HleEntry<&posix_ftruncate>()},
        {"libkernel", "sceKernelFtruncate", HleEntry<&sceKernelFtruncate>()},
        {"libkernel", "rename", HleEntry<&posix_rename>()},
        {"libScePosix", "rename", HleEntry<&posix_rename>()},
        {"libkernel", "sceKernelRename", HleEntry<&sceKernelRename>()},
        {"libkernel", "sceKernelPreadv", HleEntry<&sceKernelPreadv>()},
        {"libkernel", "pread", HleEntry<&posix_pread>()},
        {"libScePosix", "pread", HleEntry<&posix_pread>()},
        {"libkernel", "sceKernelPread", HleEntry<&sceKernelPread>()},
        {"libkernel", "fsync", HleEntry<&posix_fsync>()},
        {"libScePosix", "fsync", HleEntry<&posix_fsync>()},
        {"libkernel", "sceKernelFsync", HleEntry<&sceKernelFsync>()},
        {"libkernel", "sceKernelGetdents", HleEntry<&sceKernelGetdents>()},
        {"libkernel", "_getdirentries", HleEntry<&getdirentries>()},
        {"libkernel", "getdents", HleEntry<&posix_getdents>()},
        {"libkernel", "sceKernelGetdirentries", HleEntry<&sceKernelGetdirentries>()},
        {"libkernel", "pwrite", HleEntry<&posix_pwrite>()},
        {"libScePosix", "pwrite", HleEntry<&posix_pwrite>()},
        {"libkernel", "pwritev", HleEntry<&posix_pwritev>()},
        {"libScePosix", "pwritev", HleEntry<&posix_pwritev>()},
        {"libkernel", "sceKernelPwrite", HleEntry<&sceKernelPwrite>()},
        {"libkernel", "sceKernelPwritev", HleEntry<&sceKernelPwritev>()},
        {"libkernel", "unlink", HleEntry<&posix_unlink>()},
        {"libkernel", "sceKernelUnlink", HleEntry<&sceKernelUnlink>()},
        {"libkernel", "select", HleEntry<&posix_select>()},
        {"libScePosix", "select", HleEntry<&posix_select>()},
    };
    return bodies;
}

void RegisterFileSystem(Core::Loader::SymbolsResolver* resolver) {
    Core::RegisterHleBodies(resolver, FileSystemHleBodies());
}

} // namespace Libraries::Kernel
