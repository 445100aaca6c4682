#pragma once
// Checked access to memory a guest hands the kernel. A pointer the game passes may be unmapped,
// protected, in the host half or non-canonical; these touch it through a few fixed routines whose
// faults are turned into a failed result instead of a host crash, so each call answers EFAULT.
// A range that succeeds here was readable (or writable) when it was touched; a game that unmaps
// it from another thread meanwhile races with itself, as it would on the platform.
#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {
// The routines (guest_access.cpp): 0 (or the length) on success, -1 when a byte faulted.
std::int64_t zeph_guest_probe_read(const void* p, std::size_t n);
std::int64_t zeph_guest_probe_write(void* p, std::size_t n);
std::int64_t zeph_guest_copy(void* dst, const void* src, std::size_t n);
std::int64_t zeph_guest_strnlen(const char* s, std::size_t max);
}

namespace Core {

// Installs the fault fix-up for the routines (idempotent, thread-safe). Until it runs, a bad
// pointer faults the host as a plain access would.
bool InstallGuestAccess();

// Where the guest's own protection refuses writes: its code and read-only data (writable on the
// host while a module loads and links), and pages it protected without CPU write (the host keeps
// those writable for the GPU side). Write checks answer false there. Kept per host page below
// 1 TiB, where every guest mapping lies; set by the memory manager and the loader.
void SetGuestWritesRefused(std::uint64_t address, std::uint64_t size, bool refused);
// True when a page of [p, p + n) refuses the guest's writes. Lock-free.
bool GuestWritesRefused(const void* p, std::size_t n);
// Forgets every refusal (the guest's memory is gone).
void ClearGuestWritesRefused();

// [p, p + n) lies below the host half (addresses the guest can own) and does not wrap.
inline bool GuestRangePlausible(const void* p, std::size_t n) {
    constexpr std::uint64_t kUserLimit = 0x800000000000ull;
    const auto a = reinterpret_cast<std::uint64_t>(p);
    return a < kUserLimit && n <= kUserLimit - a;
}

// True when every byte of [p, p + n) can be read; n == 0 is always true.
inline bool GuestReadable(const void* p, std::size_t n) {
    return n == 0 || (GuestRangePlausible(p, n) && zeph_guest_probe_read(p, n) == 0);
}
// True when every byte of [p, p + n) can be written by the guest's protection. Touches each page
// with an atomic no-op write, so the contents stay as they are.
inline bool GuestWritable(void* p, std::size_t n) {
    return n == 0 ||
           (GuestRangePlausible(p, n) && !GuestWritesRefused(p, n) && zeph_guest_probe_write(p, n) == 0);
}
namespace GuestAccessDetail {

// One byte touched in line, for the small records that most calls take: a fault there resumes at
// the false return through the fix-up table (the section's entries pair each touching
// instruction with where to go on, both as offsets from the entry).
inline bool TouchRead(const void* p) {
    asm volatile goto("1: cmpb $0, (%0)\n\t"
             ".pushsection zeph_guest_fixups, \"a\"\n\t.balign 4\n\t.long 1b - ., %l[fault] - .\n\t.popsection"
             :
             : "r"(p)
             : "cc", "memory"
             : fault);
    return true;
fault:
    return false;
}
// A no-op write, locked: the record may be a word other threads change meanwhile (a once word, a
// lock), and an unlocked read and write-back would undo their change.
inline bool TouchWrite(void* p) {
    asm volatile goto("1: lock orb $0, (%0)\n\t"
             ".pushsection zeph_guest_fixups, \"a\"\n\t.balign 4\n\t.long 1b - ., %l[fault] - .\n\t.popsection"
             :
             : "r"(p)
             : "cc", "memory"
             : fault);
    return true;
fault:
    return false;
}

} // namespace GuestAccessDetail

// Loads the guest's 64-bit word at p; false when it cannot be read. For the hot calls whose only
// guest access is one handle word: what they read through the word depends on it, so a plain
// load orders like the acquire load it replaces.
// A host-half or non-canonical address faults like an unmapped one, so no range check comes first.
inline bool LoadGuestWord(const std::uint64_t* p, std::uint64_t* out) {
    std::uint64_t value;
    asm volatile goto("1: movq (%1), %0\n\t"
             ".pushsection zeph_guest_fixups, \"a\"\n\t.balign 4\n\t.long 1b - ., %l[fault] - .\n\t.popsection"
             : "=r"(value)
             : "r"(p), "m"(*p)
             :
             : fault);
    *out = value;
    return true;
fault:
    return false;
}

// A record of T: its first and last bytes cover every page it touches. No range check comes
// first: a host-half or non-canonical byte faults like an unmapped one, and a record that wraps
// around ends in the never-mapped first page.
template <typename T>
inline bool GuestReadable(const T* p) {
    if constexpr (sizeof(T) > 4096) {
        return GuestReadable(static_cast<const void*>(p), sizeof(T));
    } else {
        const auto* b = reinterpret_cast<const unsigned char*>(p);
        return GuestAccessDetail::TouchRead(b) && GuestAccessDetail::TouchRead(b + sizeof(T) - 1);
    }
}
// A record of T that the caller then writes whole.
template <typename T>
inline bool GuestWritable(T* p) {
    if constexpr (sizeof(T) > 4096) {
        return GuestWritable(static_cast<void*>(p), sizeof(T));
    } else {
        auto* b = reinterpret_cast<unsigned char*>(const_cast<std::remove_cv_t<T>*>(p));
        return GuestAccessDetail::TouchWrite(b) && GuestAccessDetail::TouchWrite(b + sizeof(T) - 1) &&
               !GuestWritesRefused(b, sizeof(T));
    }
}

// Copies n bytes from the guest; false when a source byte faulted (dst may be partly written).
inline bool CopyFromGuest(void* dst, const void* guest_src, std::size_t n) {
    return n == 0 || (GuestRangePlausible(guest_src, n) && zeph_guest_copy(dst, guest_src, n) == 0);
}
// Copies n bytes to the guest; false when a destination byte faulted (the bytes before it moved)
// or the guest's protection refuses writes there (nothing moved).
inline bool CopyToGuest(void* guest_dst, const void* src, std::size_t n) {
    return n == 0 || (GuestRangePlausible(guest_dst, n) && !GuestWritesRefused(guest_dst, n) &&
                      zeph_guest_copy(guest_dst, src, n) == 0);
}

// The length of the guest string at s, reading at most `max` bytes: `max` when no terminator lies
// within them, -1 when a byte before the terminator (or the limit) cannot be read.
inline std::int64_t GuestStringLength(const char* s, std::size_t max) {
    if (max == 0) {
        return 0;
    }
    constexpr std::uint64_t kUserLimit = 0x800000000000ull;
    const auto a = reinterpret_cast<std::uint64_t>(s);
    if (a >= kUserLimit) {
        return -1;
    }
    // A limit past the host half is cut there: the terminator must come before it anyway.
    const std::size_t bounded = max <= kUserLimit - a ? max : static_cast<std::size_t>(kUserLimit - a);
    const std::int64_t n = zeph_guest_strnlen(s, bounded);
    return n == static_cast<std::int64_t>(bounded) ? static_cast<std::int64_t>(max) : n;
}
// The guest string at s is readable up to and including its terminator within `max` bytes.
inline bool GuestStringReadable(const char* s, std::size_t max) {
    const std::int64_t n = GuestStringLength(s, max);
    return n >= 0 && static_cast<std::size_t>(n) < max;
}

// For the kernel's calls, whose null pointers each have their own answer: true when `p` is given
// but the call could not write (BadGuestOut) or read (BadGuestIn) its record, or the string at
// `s` is given but cannot be read up to its terminator or `max` bytes.
template <typename T>
inline bool BadGuestOut(T* p) {
    return p != nullptr && !GuestWritable(p);
}
template <typename T>
inline bool BadGuestIn(const T* p) {
    return p != nullptr && !GuestReadable(p);
}
inline bool BadGuestOut(void* p, std::size_t n) { return p != nullptr && !GuestWritable(p, n); }
inline bool BadGuestIn(const void* p, std::size_t n) { return p != nullptr && !GuestReadable(p, n); }
inline bool BadGuestString(const char* s, std::size_t max) {
    return s != nullptr && GuestStringLength(s, max) < 0;
}

} // namespace Core
