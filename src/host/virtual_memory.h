#pragma once
// Host virtual memory for the guest's fixed address ranges: reservations that are never moved,
// views of one shared memory file placed over them, and the host's own map of the process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Host {

// Access of a host range, as bits: read 1, write 2, execute 4.
constexpr unsigned kAccessNone = 0, kAccessRead = 1, kAccessWrite = 2, kAccessExecute = 4;

// Every call returns 0 or the errno of the failed host call.

// Reserves [addr, addr + size) inaccessible, only where nothing is mapped yet; a range that
// overlaps an existing mapping fails with EEXIST and the existing mapping is left alone.
int ReserveFixed(std::uintptr_t addr, std::size_t size);
// Reserves an inaccessible range wherever the host chooses.
int ReserveAnywhere(std::size_t size, void** out);
// Gives a reserved or mapped range back to the host.
int ReleaseRange(std::uintptr_t addr, std::size_t size);
// Puts a mapped range back to the inaccessible reserved state, dropping its contents.
int ResetToReserved(std::uintptr_t addr, std::size_t size);
// Replaces [addr, addr + size) with fresh private zeroed memory.
int MapPrivateFixed(std::uintptr_t addr, std::size_t size, unsigned access);
// Replaces [addr, addr + size) with a shared view of `fd` at `offset`.
int MapSharedFixed(std::uintptr_t addr, std::size_t size, unsigned access, int fd, std::uint64_t offset);
int ProtectRange(std::uintptr_t addr, std::size_t size, unsigned access);

// A memory-only file of `size` bytes (sparse: pages are allocated when first touched).
int CreateMemoryFile(const char* name, std::uint64_t size, int* fd_out);
// Maps the whole of `fd` shared, read-write, wherever the host chooses.
int MapSharedAnywhere(int fd, std::size_t size, void** out);
int CloseFile(int fd);
// Zeroes [offset, offset + size) of a memory file and gives its pages back to the host.
int DiscardFileRange(int fd, std::uint64_t offset, std::uint64_t size);
// True when the host says no page of the file lies in [offset, offset + size), so the range reads
// as zeros; false when one does or the host cannot tell. One look-up, cheaper than a discard.
bool FileRangeIsHole(int fd, std::uint64_t offset, std::uint64_t size);
// Replaces [addr, addr + size) with a private view of `fd` at `offset`: pages come from the file
// when first touched and show its later changes until the process writes them, which stay its own.
// Needs only a readable descriptor.
int MapFilePrivateFixed(std::uintptr_t addr, std::size_t size, unsigned access, int fd, std::uint64_t offset);
// The length of the file behind `fd`.
int FileLength(int fd, std::uint64_t* out);
// The host's page size.
std::size_t HostPageSize();

struct MappedRange {
    std::uintptr_t start;
    std::uintptr_t end;
    unsigned access; // kAccess* bits
    bool shared;
};
// The process's mappings in address order, from the kernel's view of it.
std::vector<MappedRange> ReadProcessMappings();

// Copies `size` bytes from `src` in this process without faulting: false when any byte of the
// source is not readable.
bool CopyReadable(const void* src, void* dest, std::size_t size);

// The host's maximum count of mappings per process (vm.max_map_count), 0 when unknown.
std::uint64_t MaxMappingCount();

} // namespace Host
