#include "orbis/core/loader/hle.h"
#include "orbis/internals/kernel/fs/file_system.h"

namespace Libraries::Kernel {

// Bound by name to the rows of file_system.hle-table.
std::span<const Core::HleBody> FileSystemHleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libkernel", "open", HleEntry<&posix_open>()},
        {"libkernel", "posix_open", HleEntry<&posix_open>()},
        {"libScePosix", "posix_open", HleEntry<&posix_open>()},
        {"libkernel", "sceKernelOpen", HleEntry<&sceKernelOpen>()},
        {"libkernel", "close", HleEntry<&posix_close>()},
        {"libkernel", "posix_close", HleEntry<&posix_close>()},
        {"libScePosix", "posix_close", HleEntry<&posix_close>()},
        {"libkernel", "sceKernelClose", HleEntry<&sceKernelClose>()},
        {"libkernel", "write", HleEntry<&posix_write>()},
        {"libkernel", "posix_write", HleEntry<&posix_write>()},
        {"libScePosix", "posix_write", HleEntry<&posix_write>()},
        {"libkernel", "sceKernelWrite", HleEntry<&sceKernelWrite>()},
        {"libkernel", "readv", HleEntry<&readv>()},
        {"libkernel", "writev", HleEntry<&writev>()},
        {"libkernel", "sceKernelWritev", HleEntry<&sceKernelWritev>()},
        {"libkernel", "posix_lseek", HleEntry<&posix_lseek>()},
        {"libScePosix", "posix_lseek", HleEntry<&posix_lseek>()},
        {"libkernel", "sceKernelLseek", HleEntry<&sceKernelLseek>()},
        {"libkernel", "read", HleEntry<&posix_read>()},
        {"libkernel", "posix_read", HleEntry<&posix_read>()},
        {"libScePosix", "posix_read", HleEntry<&posix_read>()},
        {"libkernel", "sceKernelRead", HleEntry<&sceKernelRead>()},
        {"libkernel", "posix_mkdir", HleEntry<&posix_mkdir>()},
        {"libScePosix", "posix_mkdir", HleEntry<&posix_mkdir>()},
        {"libkernel", "sceKernelMkdir", HleEntry<&sceKernelMkdir>()},
        {"libkernel", "posix_rmdir", HleEntry<&posix_rmdir>()},
        {"libScePosix", "posix_rmdir", HleEntry<&posix_rmdir>()},
        {"libkernel", "sceKernelRmdir", HleEntry<&sceKernelRmdir>()},
        {"libkernel_psmkit", "posix_access", HleEntry<&posix_access>()},
        {"libkernel", "posix_stat", HleEntry<&posix_stat>()},
        {"libScePosix", "posix_stat", HleEntry<&posix_stat>()},
        {"libkernel", "sceKernelStat", HleEntry<&sceKernelStat>()},
        {"libkernel", "sceKernelCheckReachability", HleEntry<&sceKernelCheckReachability>()},
        {"libkernel", "posix_fstat", HleEntry<&posix_fstat>()},
        {"libScePosix", "posix_fstat", HleEntry<&posix_fstat>()},
        {"libkernel", "sceKernelFstat", HleEntry<&sceKernelFstat>()},
        {"libkernel", "posix_ftruncate", HleEntry<&posix_ftruncate>()},
        {"libScePosix", "posix_ftruncate", HleEntry<&posix_ftruncate>()},
        {"libkernel", "sceKernelFtruncate", HleEntry<&sceKernelFtruncate>()},
        {"libkernel", "posix_rename", HleEntry<&posix_rename>()},
        {"libScePosix", "posix_rename", HleEntry<&posix_rename>()},
        {"libkernel", "sceKernelRename", HleEntry<&sceKernelRename>()},
        {"libkernel", "sceKernelPreadv", HleEntry<&sceKernelPreadv>()},
        {"libkernel", "posix_pread", HleEntry<&posix_pread>()},
        {"libScePosix", "posix_pread", HleEntry<&posix_pread>()},
        {"libkernel", "sceKernelPread", HleEntry<&sceKernelPread>()},
        {"libkernel", "posix_fsync", HleEntry<&posix_fsync>()},
        {"libScePosix", "posix_fsync", HleEntry<&posix_fsync>()},
        {"libkernel", "sceKernelFsync", HleEntry<&sceKernelFsync>()},
        {"libkernel", "sceKernelGetdents", HleEntry<&sceKernelGetdents>()},
        {"libkernel", "getdirentries", HleEntry<&getdirentries>()},
        {"libkernel", "posix_getdents", HleEntry<&posix_getdents>()},
        {"libkernel", "sceKernelGetdirentries", HleEntry<&sceKernelGetdirentries>()},
        {"libkernel", "posix_pwrite", HleEntry<&posix_pwrite>()},
        {"libScePosix", "posix_pwrite", HleEntry<&posix_pwrite>()},
        {"libkernel", "posix_pwritev", HleEntry<&posix_pwritev>()},
        {"libScePosix", "posix_pwritev", HleEntry<&posix_pwritev>()},
        {"libkernel", "sceKernelPwrite", HleEntry<&sceKernelPwrite>()},
        {"libkernel", "sceKernelPwritev", HleEntry<&sceKernelPwritev>()},
        {"libkernel", "posix_unlink", HleEntry<&posix_unlink>()},
        {"libkernel", "sceKernelUnlink", HleEntry<&sceKernelUnlink>()},
        {"libkernel", "posix_select", HleEntry<&posix_select>()},
        {"libScePosix", "posix_select", HleEntry<&posix_select>()},
    };
    return bodies;
}

void RegisterFileSystem(Core::Loader::SymbolsResolver* resolver) {
    Core::RegisterHleBodies(resolver, FileSystemHleBodies());
}

} // namespace Libraries::Kernel
