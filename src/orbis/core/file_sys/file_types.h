#pragma once
// Guest-visible records shared by the file objects, devices, directory listings and the kernel's
// file calls.
#include "orbis/common/types.h"

namespace Core::FileSys {

enum class FileType : u32 {
    Regular = 0,
    Directory = 1,
    Device = 2,
    Socket = 3,
    Equeue = 4,
};

} // namespace Core::FileSys

namespace Libraries::Kernel {

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};

// The guest's file-status record (FreeBSD layout).
struct OrbisFileStat {
    u32 st_dev;
    u32 st_ino;
    u16 st_mode;
    u16 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    OrbisKernelTimespec st_atim;
    OrbisKernelTimespec st_mtim;
    OrbisKernelTimespec st_ctim;
    s64 st_size;
    s64 st_blocks;
    u32 st_blksize;
    u32 st_flags;
    u32 st_gen;
    s32 st_lspare;
    OrbisKernelTimespec st_birthtim;
};
static_assert(sizeof(OrbisFileStat) == 120);

// One element of a guest scatter/gather list.
struct OrbisKernelIovec {
    void* iov_base;
    u64 iov_len;
};
static_assert(sizeof(OrbisKernelIovec) == 16);

} // namespace Libraries::Kernel
