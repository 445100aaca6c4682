#pragma once
// What the GPU side knows about each 4 KiB page of the first 32 GiB of guest memory: one state
// byte per page, two bitmaps caching whether the guest may read a page, the lock and change
// counter of resets, and the list of pages that became dirty. Writable pages the GPU side has
// copied are write-protected ("guarded") so that the first write into them is seen.
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "orbis/core/memory/memory_observer.h"

namespace Zeph::GuestMemory {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr u64 kPageShift = 12;
inline constexpr u64 kPageSize = 1ull << kPageShift;
inline constexpr u64 kTrackedLimit = 0x800000000; // 32 GiB
inline constexpr u64 kTrackedPages = kTrackedLimit >> kPageShift;

// A state byte: bits 0-2 the state, bit 3 executable, bit 4 busy (a claimed page whose host
// protection is still being changed).
inline constexpr u8 kStateMask = 0x07;
inline constexpr u8 kExecutableBit = 0x08;
inline constexpr u8 kBusyBit = 0x10;

inline constexpr u8 kUntracked = 0;         // no copy; the host protection is the guest's
inline constexpr u8 kGuarded = 1;           // clean copy, write-protected on the host
inline constexpr u8 kDirty = 2;             // written since clean, writable again, listed as dirty
inline constexpr u8 kDirtyKeptWritable = 3; // dirty again right after re-guarding; left writable a while
inline constexpr u8 kReadOnlyTracked = 4;   // clean copy of a page the guest cannot write
inline constexpr u8 kReleased = 5;          // kept out of tracking (a frame arena); resets leave it alone
inline constexpr char kPageStateLetters[] = "UCDYFR";

// Host protections, as the page-range operations take them.
inline constexpr u32 kProtNoAccess = 0x01;
inline constexpr u32 kProtReadOnly = 0x02;
inline constexpr u32 kProtReadWrite = 0x04;
inline constexpr u32 kProtExecute = 0x10;
inline constexpr u32 kProtExecuteRead = 0x20;
inline constexpr u32 kProtExecuteReadWrite = 0x40;

// The shared state; lives from program start to process end.
extern std::atomic<u8> PageState[kTrackedPages];
extern std::atomic<u64> KnownBits[kTrackedPages / 64];    // readable bit of the page is valid
extern std::atomic<u64> ReadableBits[kTrackedPages / 64]; // the guest may read the page
// Exclusive for resets; shared while readability bits are refreshed.
extern std::shared_mutex PageStateLock;
// Incremented by every reset; readers compare snapshots to learn that a reset happened.
extern std::atomic<u32> ChangeCounter;

inline u8 StateOf(u8 byte) { return byte & kStateMask; }

// Incremented by every reset before it changes any page (the change counter moves after): a
// fault handler that finds a page untracked learns from it whether a reset came in between.
u32 ResetEpoch();

// Changes the host protection of pages [first, end), halving the range on failure down to single
// pages; failures are not reported. Async-signal-safe.
void ProtectPageRange(u64 first, u64 end, u32 protection);
// One host protection call for pages [first, end): 0 or the errno. Async-signal-safe.
int ProtectPages(u64 first, u64 end, u32 protection);

// Appends first .. end - 1 to the dirty-page list without changing states. Never blocks and never
// allocates (async-signal-safe): the list is a fixed ring; an append that does not fit marks it
// overflowed, and the next take rebuilds the list from the state table.
void MarkDirtyPages(u64 first, u64 end);

// Appends every page listed since the last take, in listing order (duplicates possible), to
// `out`. Returns true when the list had overflowed: `out` then holds every page in the dirty
// state instead, found by a scan of the table.
bool TakeDirtyPages(std::vector<u64>& out);
// Entries the list holds before it overflows.
inline constexpr u64 kDirtyListCapacity = 1ull << 18;

// Forgets the pages of [addr, addr + size) (state 0, known bits cleared; released pages keep
// their state) and increments the change counter. With restore_guarded, guarded pages first get
// their write access back: for notifications before a change that may leave the host
// protection as it is.
void ResetPages(u64 addr, u64 size, bool restore_guarded);

// Takes pages [first, end) out of write tracking (clipped at 32 GiB): guarded pages get their write
// access back first, then every page is released, whatever its state was.
void ReleasePages(u64 first, u64 end);
// Returns the released pages of [first, end) to state 0, so that the GPU side tracks them again at
// its next read and CPU writes to them reach its copy; other pages are left alone.
void UnreleasePages(u64 first, u64 end);

// Unguards a run from `page`, which must be guarded, within its aligned group of `group` pages:
// the page and the following guarded pages with the same executable bit become dirty, writable
// and listed. Returns the run's end, or `page` when the page was not (or no longer) guarded.
// Async-signal-safe.
u64 UnguardRun(u64 page, u64 group);

// Host code wrote or is about to write [addr, addr + size) through guest addresses: unguards the
// guarded pages there in runs of up to 16 pages.
void NotifyHostWrite(u64 addr, u64 size);

// Waits until the page's busy bit is clear and returns its byte.
u8 SettledState(u64 page);

// Where the listener reports the bytes of every completed guest mapping and every host write into
// guest memory: the shader cache's measure of how much the game is loading. Set by the start-up;
// null reports nothing.
using StreamedBytesSink = void (*)(u64 bytes);
void SetStreamedBytesSink(StreamedBytesSink sink);

// The one listener of the memory manager on the GPU side's behalf.
class Observer final : public Zeph::MemoryObserver {
public:
    constexpr Observer() = default;
    void OnBackingChanged(u64 addr, u64 size) override;
    void OnMapped(u64 addr, u64 size) override;
    void OnBeforeChange(u64 addr, u64 size) override;
    void OnChanged(u64 addr, u64 size, bool host_wrote) override;
};
Observer& TheObserver();

namespace Testing {
// Replaces the host protection call (returns 0 or an errno); null restores the real one.
using ProtectFunction = int (*)(u64 addr, u64 size, u32 protection);
void SetProtectFunctionForTest(ProtectFunction fn);
// Zeroes every state byte, bitmap and the dirty list.
void ClearAllForTest();
} // namespace Testing

} // namespace Zeph::GuestMemory
