/*
 * Wraps the host's mapping, memory file and /proc calls so that failures come back as return
 * values. The fixed-address mappings all go through MapAt and differ mainly in their flags:
 * ReserveFixed refuses occupied addresses, while the others use MAP_FIXED and replace whatever is
 * there, so their caller must already own the range. The remaining functions size, punch and query
 * memory files, or read the kernel's own account of the process.
 */
#include "host/virtual_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Host {

namespace {

// The bits combine: 5 gives PROT_READ | PROT_EXEC, 0 gives PROT_NONE, and unknown bits are
// dropped.
int ToProt(unsigned access) {
    int prot = PROT_NONE;
    if (access & kAccessRead) {
        prot |= PROT_READ;
    }
    if (access & kAccessWrite) {
        prot |= PROT_WRITE;
    }
    if (access & kAccessExecute) {
        prot |= PROT_EXEC;
    }
    return prot;
}

// Succeeds only if the mapping lies exactly at addr; returns 0 or an errno value.
int MapAt(std::uintptr_t addr, std::size_t size, int prot, int flags, int fd, std::uint64_t offset) {
    void* want = reinterpret_cast<void*>(addr);
    void* got = mmap(want, size, prot, flags, fd, static_cast<off_t>(offset));
    if (got == MAP_FAILED) {
        return errno;
    }
    if (got != want) {
        // Kernels without MAP_FIXED_NOREPLACE treat the address as a hint: never accept a move.
        munmap(got, size);
        return EEXIST;
    }
    return 0;
}

} // namespace

int ReserveFixed(std::uintptr_t addr, std::size_t size) {
    // PROT_NONE with MAP_NORESERVE takes up addresses without committing memory to them.
    return MapAt(addr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1,
                 0);
}

int ReserveAnywhere(std::size_t size, void** out) {
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        return errno;
    }
    *out = p;
    return 0;
}

int ReleaseRange(std::uintptr_t addr, std::size_t size) {
    return munmap(reinterpret_cast<void*>(addr), size) == 0 ? 0 : errno;
}

int ResetToReserved(std::uintptr_t addr, std::size_t size) {
    // One MAP_FIXED call swaps the mapping in place. Unmapping first would open a gap in which
    // another thread's mmap could take the addresses.
    return MapAt(addr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

int MapPrivateFixed(std::uintptr_t addr, std::size_t size, unsigned access) {
    return MapAt(addr, size, ToProt(access), MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

int MapSharedFixed(std::uintptr_t addr, std::size_t size, unsigned access, int fd, std::uint64_t offset) {
    return MapAt(addr, size, ToProt(access), MAP_SHARED | MAP_FIXED, fd, offset);
}

int ProtectRange(std::uintptr_t addr, std::size_t size, unsigned access) {
    return mprotect(reinterpret_cast<void*>(addr), size, ToProt(access)) == 0 ? 0 : errno;
}

int CreateMemoryFile(const char* name, std::uint64_t size, int* fd_out) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // close may overwrite errno, and the caller needs the reason ftruncate failed.
        const int e = errno;
        close(fd);
        return e;
    }
    *fd_out = fd;
    return 0;
}

int MapSharedAnywhere(int fd, std::size_t size, void** out) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        return errno;
    }
    *out = p;
    return 0;
}

int CloseFile(int fd) {
    return close(fd) == 0 ? 0 : errno;
}

int DiscardFileRange(int fd, std::uint64_t offset, std::uint64_t size) {
    // Linux accepts PUNCH_HOLE only together with KEEP_SIZE. The file keeps its length, and shared
    // views of the range read zeros from then on.
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(size)) == 0
               ? 0
               : errno;
}

bool FileRangeIsHole(int fd, std::uint64_t offset, std::uint64_t size) {
    // SEEK_DATA finds the first data at or after the offset. For offset 0x4000 and size 0x4000, a
    // result of 0x8000 means a hole and 0x6000 does not. The call also moves the descriptor's file
    // position, which mappings do not use.
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        // No data from the offset to the file's end.
        return errno == ENXIO;
    }
    return static_cast<std::uint64_t>(data) >= offset + size;
}

int MapFilePrivateFixed(std::uintptr_t addr, std::size_t size, unsigned access, int fd, std::uint64_t offset) {
    return MapAt(addr, size, ToProt(access), MAP_PRIVATE | MAP_FIXED, fd, offset);
}

int FileLength(int fd, std::uint64_t* out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    *out = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

std::size_t HostPageSize() {
    // Asked once and kept, as the page size cannot change while the process runs.
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

std::vector<MappedRange> ReadProcessMappings() {
    std::vector<MappedRange> out;
    FILE* f = std::fopen("/proc/self/maps", "re");
    if (!f) {
        return out;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), f)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[8] = {};
        // A line beginning "7f0000000000-7f0000002000 rw-s" gives those two bounds, access 3 and
        // shared true. The end is exclusive; a line that does not parse is skipped.
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3) {
            continue;
        }
        unsigned access = 0;
        access |= perms[0] == 'r' ? kAccessRead : 0;
        access |= perms[1] == 'w' ? kAccessWrite : 0;
        access |= perms[2] == 'x' ? kAccessExecute : 0;
        out.push_back({start, end, access, perms[3] == 's'});
        // A line longer than the buffer: skip its rest.
        while (!std::strchr(line, '\n') && std::fgets(line, sizeof(line), f)) {
        }
    }
    std::fclose(f);
    return out;
}

std::uint64_t MaxMappingCount() {
    FILE* f = std::fopen("/proc/sys/vm/max_map_count", "re");
    if (!f) {
        return 0;
    }
    unsigned long long v = 0;
    // An unreadable number ends up the same as a file that cannot be opened: 0, unknown.
    if (std::fscanf(f, "%llu", &v) != 1) {
        v = 0;
    }
    std::fclose(f);
    return v;
}

bool CopyReadable(const void* src, void* dest, std::size_t size) {
    if (size == 0) {
        return true;
    }
    // The kernel copies on our behalf and reports an unreadable source instead of faulting.
    iovec local{dest, size};
    iovec remote{const_cast<void*>(src), size};
    // A short count is a failure just like -1, so the contents of dest mean something only when
    // this returns true.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

} // namespace Host
