#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/nid.h"
#include "orbis/internals/kernel/fs/file_system.h"

namespace Libraries::Kernel {

namespace {

enum class Libs { Kernel, Both, Psmkit };

struct FileEntry {
    const char* name;
    Libs libraries;
    u64 address;
};

} // namespace

void RegisterFileSystem(Core::Loader::SymbolsResolver* resolver) {
    using Core::HleEntry;
    const FileEntry entries[] = {
        {"open", Libs::Kernel, HleEntry<&posix_open>()},
        {"posix_open", Libs::Both, HleEntry<&posix_open>()},
        {"sceKernelOpen", Libs::Kernel, HleEntry<&sceKernelOpen>()},
        {"close", Libs::Kernel, HleEntry<&posix_close>()},
        {"posix_close", Libs::Both, HleEntry<&posix_close>()},
        {"sceKernelClose", Libs::Kernel, HleEntry<&sceKernelClose>()},
        {"write", Libs::Kernel, HleEntry<&posix_write>()},
        {"posix_write", Libs::Both, HleEntry<&posix_write>()},
        {"sceKernelWrite", Libs::Kernel, HleEntry<&sceKernelWrite>()},
        {"readv", Libs::Kernel, HleEntry<&readv>()},
        {"writev", Libs::Kernel, HleEntry<&writev>()},
        {"sceKernelWritev", Libs::Kernel, HleEntry<&sceKernelWritev>()},
        {"posix_lseek", Libs::Both, HleEntry<&posix_lseek>()},
        {"sceKernelLseek", Libs::Kernel, HleEntry<&sceKernelLseek>()},
        {"read", Libs::Kernel, HleEntry<&posix_read>()},
        {"posix_read", Libs::Both, HleEntry<&posix_read>()},
        {"sceKernelRead", Libs::Kernel, HleEntry<&sceKernelRead>()},
        {"posix_mkdir", Libs::Both, HleEntry<&posix_mkdir>()},
        {"sceKernelMkdir", Libs::Kernel, HleEntry<&sceKernelMkdir>()},
        {"posix_rmdir", Libs::Both, HleEntry<&posix_rmdir>()},
        {"sceKernelRmdir", Libs::Kernel, HleEntry<&sceKernelRmdir>()},
        {"posix_access", Libs::Psmkit, HleEntry<&posix_access>()},
        {"posix_stat", Libs::Both, HleEntry<&posix_stat>()},
        {"sceKernelStat", Libs::Kernel, HleEntry<&sceKernelStat>()},
        {"sceKernelCheckReachability", Libs::Kernel, HleEntry<&sceKernelCheckReachability>()},
        {"posix_fstat", Libs::Both, HleEntry<&posix_fstat>()},
        {"sceKernelFstat", Libs::Kernel, HleEntry<&sceKernelFstat>()},
        {"posix_ftruncate", Libs::Both, HleEntry<&posix_ftruncate>()},
        {"sceKernelFtruncate", Libs::Kernel, HleEntry<&sceKernelFtruncate>()},
        {"posix_rename", Libs::Both, HleEntry<&posix_rename>()},
        {"sceKernelRename", Libs::Kernel, HleEntry<&sceKernelRename>()},
        {"sceKernelPreadv", Libs::Kernel, HleEntry<&sceKernelPreadv>()},
        {"posix_pread", Libs::Both, HleEntry<&posix_pread>()},
        {"sceKernelPread", Libs::Kernel, HleEntry<&sceKernelPread>()},
        {"posix_fsync", Libs::Both, HleEntry<&posix_fsync>()},
        {"sceKernelFsync", Libs::Kernel, HleEntry<&sceKernelFsync>()},
        {"sceKernelGetdents", Libs::Kernel, HleEntry<&sceKernelGetdents>()},
        {"getdirentries", Libs::Kernel, HleEntry<&getdirentries>()},
        {"posix_getdents", Libs::Kernel, HleEntry<&posix_getdents>()},
        {"sceKernelGetdirentries", Libs::Kernel, HleEntry<&sceKernelGetdirentries>()},
        {"posix_pwrite", Libs::Both, HleEntry<&posix_pwrite>()},
        {"posix_pwritev", Libs::Both, HleEntry<&posix_pwritev>()},
        {"sceKernelPwrite", Libs::Kernel, HleEntry<&sceKernelPwrite>()},
        {"sceKernelPwritev", Libs::Kernel, HleEntry<&sceKernelPwritev>()},
        {"posix_unlink", Libs::Kernel, HleEntry<&posix_unlink>()},
        {"sceKernelUnlink", Libs::Kernel, HleEntry<&sceKernelUnlink>()},
        {"posix_select", Libs::Both, HleEntry<&posix_select>()},
    };
    static_assert(std::size(entries) == 47);
    for (const FileEntry& entry : entries) {
        const std::string nid = Core::Loader::NidOfSymbolName(entry.name);
        const auto add = [&](const char* library) {
            RegisterHleFunction(resolver, nid.c_str(), library, "libkernel", entry.address,
                                Core::Loader::SymbolType::Function);
        };
        switch (entry.libraries) {
        case Libs::Kernel:
            add("libkernel");
            break;
        case Libs::Both:
            add("libkernel");
            add("libScePosix");
            break;
        case Libs::Psmkit:
            add("libkernel_psmkit");
            break;
        }
    }
}

} // namespace Libraries::Kernel
