#pragma once
// The GPU side's questions about guest memory (may the guest read it, which area holds it, is it
// tracked, has it backing) and its writes into it, kept consistent with the page states.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Zeph::GuestMemory {

struct AreaInfo {
    std::uint64_t start = 0;
    std::uint64_t end = 0; // exclusive
    bool readable = false;
    bool writable = false;
    bool executable = false;
};

// Times QueryArea had to ask the host, counted at debug level 1 or more; the GPU thread's
// statistics read and reset it.
extern std::atomic<std::uint64_t> HostQueryFallbacks;

// True when the guest may read every byte of [addr, addr + len); true for len 0.
bool RangeReadable(std::uint64_t addr, std::uint64_t len);
// The area holding addr, from the memory manager, else from the host's map of the process.
// False when neither knows the address.
bool QueryArea(std::uint64_t addr, AreaInfo& out);
// True when every 4 KiB page touching [begin, end) is untracked; true for an empty range, false
// when the range reaches beyond 32 GiB.
bool PagesUntracked(std::uint64_t begin, std::uint64_t end);
// True when every 16 KiB guest page touching [begin, end) has backing; false for an empty range
// and beyond 1 TiB.
bool RangeBacked(std::uint64_t begin, std::uint64_t end);
// Copies into guest memory through the backing, whatever the guest protection and page states.
// Returns the piece hash of the data with want_hash (else 0), and 0 at the first piece without
// backing (the pieces before it stay written).
std::uint64_t WriteBacking(std::uint64_t addr, const void* data, std::uint64_t len, bool want_hash);
// Copies into guest memory, through the backing where a page has one and through the guest
// address otherwise (unguarding a guarded page first; unreadable and read-only pages are
// skipped), and returns the piece hash of the data.
std::uint64_t WriteAndHash(std::uint64_t addr, const void* data, std::uint64_t len);

} // namespace Zeph::GuestMemory
