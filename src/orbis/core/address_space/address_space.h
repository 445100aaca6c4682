#pragma once
// The host side of guest memory. Guest addresses are host addresses, so every guest mapping is
// placed at its own number in this process: the free host ranges below the user maximum are
// reserved once at start-up, and guest mappings replace pieces of those reservations. One
// memory file stands for the console's physical memory ("the backing"); every physical offset
// has one host address in a permanent view of it, and guest mappings of physical memory are
// further views of the same file, so aliases need no copying.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "orbis/common/types.h"

namespace Core {

// Host page protections of guest mappings (the values the memory manager hands in).
enum : u32 {
    PageNoAccess = 0x01,
    PageReadOnly = 0x02,
    PageReadWrite = 0x04,
    PageExecute = 0x10,
    PageExecuteRead = 0x20,
    PageExecuteReadWrite = 0x40,
};

constexpr VAddr kSystemReservedBase = 0x7ffffc000;
constexpr u64 kSystemReservedSize = 0x800004000;
constexpr VAddr kUserBase = 0x1000000000;
// Guest addresses are translated to their backing below 1 TiB.
constexpr VAddr kBackedLimit = 0x10000000000;
// The guest's user range ends at 1 TiB whatever the game's SDK version: the host places the
// runtime, its libraries and its thread stacks far above that, where guest reservations must not
// reach.
constexpr u64 kDefaultUserMaximum = 0x10000000000;
constexpr u64 kBaseBackingSize = 0x210000000;
// Free host ranges of this size or less are left to the host.
constexpr u64 kMinReservedRange = 0x1000000;
constexpr u64 kAllocationGranularity = 0x10000;

struct AddressSpaceConfig {
    s32 extra_dmem_mb = 0;
    s32 extra_fmem_mb = 0;
    // The host range searched for free space. Tests narrow it; the runtime keeps the defaults.
    VAddr search_start = 0x400000;
    u64 user_maximum = kDefaultUserMaximum;
};

// One piece of the reserved host ranges.
struct Region {
    VAddr base = 0;
    s64 phys = -1; // backing offset, or the file offset of a file region; -1 none
    u64 size = 0;
    u32 prot = PageNoAccess; // as mapped; later protection changes do not update it
    s32 fd = -1;             // host descriptor of a file region
    bool mapped = false;

    bool operator==(const Region&) const = default;
};

struct FreeRange {
    VAddr base;
    u64 size;
};
struct UsedRange {
    VAddr start;
    VAddr end;
};
// The ranges to reserve between `start` and `user_maximum`, given the host's mappings in address
// order: every gap longer than 16 MiB, its base aligned up and its end aligned down to the
// allocation granularity and cut at the user maximum.
std::vector<FreeRange> FindFreeHostRanges(const std::vector<UsedRange>& used, VAddr start, u64 user_maximum);

// Translates 16 KiB guest pages below 1 TiB to the host address of their backing. Readers take
// no lock: an entry is one aligned 64-bit word, 0 meaning "no backing".
class GuestPageTable {
public:
    static constexpr u64 kPageShift = 14;
    static constexpr u64 kPageSize = 1ull << kPageShift;
    static constexpr std::size_t kLeafEntries = 1024;
    static constexpr std::size_t kRootEntries = 65536;
    static constexpr std::size_t kLeavesPerChunk = 64;

    GuestPageTable();
    ~GuestPageTable();
    GuestPageTable(const GuestPageTable&) = delete;
    GuestPageTable& operator=(const GuestPageTable&) = delete;

    // Host address of the backing of the byte at `guest`, or nullptr.
    u8* Translate(VAddr guest) const {
        if (guest >= kBackedLimit) {
            return nullptr;
        }
        const auto* leaf = root_[guest >> 24].load(std::memory_order_acquire);
        if (!leaf) {
            return nullptr;
        }
        const u64 entry = leaf[(guest >> kPageShift) & 0x3ff].load(std::memory_order_relaxed);
        return entry ? reinterpret_cast<u8*>(entry + (guest & (kPageSize - 1))) : nullptr;
    }
    // Sets the entry of the page holding `guest` (below 1 TiB), creating its leaf on first use.
    void Set(VAddr guest, u64 host);
    // Sets `pages` consecutive entries from the page holding `guest`, a leaf at a time: the first
    // to `host` and each next one a page further (all 0 when `host` is 0).
    void Fill(VAddr guest, u64 pages, u64 host);
    // Zeroes `pages` consecutive entries; pages without a leaf already read as unbacked.
    void Clear(VAddr guest, u64 pages);
    // Number of leaves handed out so far (tests' window).
    std::size_t LeafCountForTest() const;

private:
    using Entry = std::atomic<u64>;
    Entry* Leaf(VAddr guest);

    std::unique_ptr<std::atomic<Entry*>[]> root_;
    std::vector<std::unique_ptr<Entry[]>> chunks_;
    std::size_t chunk_used_ = kLeavesPerChunk;
    std::atomic<u32> spin_{0};
};

class AddressSpace {
public:
    // Reserves every free host range of the configured search range and creates the backing.
    // Throws std::runtime_error when a reservation or the backing cannot be made.
    explicit AddressSpace(const AddressSpaceConfig& config);
    // Gives every reservation and the backing back to the host.
    ~AddressSpace();
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // Makes [virtual_addr, virtual_addr + size) one mapped region: private memory (phys -1, fd
    // -1), a view of the backing at phys, or a file region at file offset phys. A file region
    // whose protection does not allow writing is a private copy of the file's bytes. Host
    // failures of file regions are returned as errno values (0 on success); other failures are
    // fatal.
    int Map(VAddr virtual_addr, s64 phys_addr, u64 size, u32 prot, s32 fd = -1);
    // Returns every part of the range to the reserved free state and merges free neighbours. A
    // view of the backing is made inaccessible where it lies instead of being replaced, so that
    // mapping the same physical memory at the same place again only gives its access back.
    void Unmap(VAddr virtual_addr, u64 size);
    // perms: read 1, write 2, execute 4. Changes the host protection of the mapped parts.
    // Returns 0, or the errno of the first host call that failed (the host caps the count of
    // mappings a process may have, and every protection change may split one).
    int Protect(VAddr virtual_addr, u64 size, u32 perms);

    u8* BackingAddress(VAddr guest_addr) const { return page_table_.Translate(guest_addr); }

    // Zeroes physical memory [phys, phys + size) for every view of it.
    void ZeroBacking(PAddr phys, u64 size);

    u8* BackingBase() const { return backing_base_; }
    u64 BackingSize() const { return backing_size_; }
    VAddr SystemManagedBase() const { return system_managed_base_; }
    u64 SystemManagedSize() const { return system_managed_size_; }
    VAddr SystemReservedBase() const { return system_reserved_base_; }
    u64 SystemReservedSize() const { return system_reserved_size_; }
    VAddr UserBase() const { return user_base_; }
    u64 UserSize() const { return user_size_; }

    // A copy of the region map in base order.
    std::vector<Region> Regions() const;
    // The free ranges whose host pages are still an inaccessible view of the backing, in base order
    // (as regions, mapped false); tests' window into them.
    std::vector<Region> ParkedViewsForTest() const;
    const GuestPageTable& PageTable() const { return page_table_; }

private:
    using RegionMap = std::map<VAddr, Region>;
    struct ParkedView {
        VAddr base;
        u64 size;
        s64 phys;
    };
    // More of them would each cost the host one mapping more than a plain reservation.
    static constexpr std::size_t kMaxParkedViews = 256;

    void FillPageTable(VAddr virtual_addr, s64 phys_addr, u64 size, bool clear);
    RegionMap::iterator FindRegion(VAddr addr);
    RegionMap::iterator SplitRegion(VAddr virtual_addr, u64 size);
    int MapRegion(const Region& region);
    void UnmapRegion(const Region& region);
    // Leaves an unmapped view of the backing in place, inaccessible, or resets it when no more may
    // stay.
    void ParkView(const Region& region);
    // True when [base, base + size) is one parked view of phys, which then becomes mapped again
    // with `access`.
    bool ReuseParkedView(VAddr base, u64 size, s64 phys, unsigned access);
    // Forgets the parked views that overlap [base, base + size), which the caller maps anew; their
    // parts outside it become plain reservations.
    void DropParkedViews(VAddr base, u64 size);
    void CoalesceFreeRegions(VAddr virtual_addr);

    mutable std::mutex mutex_;
    int backing_fd_ = -1;
    u8* backing_base_ = nullptr;
    u64 backing_size_ = 0;
    VAddr system_managed_base_ = 0;
    u64 system_managed_size_ = 0;
    VAddr system_reserved_base_ = 0;
    u64 system_reserved_size_ = 0;
    VAddr user_base_ = 0;
    u64 user_size_ = 0;
    RegionMap regions_;
    std::vector<ParkedView> parked_; // in base order; a few, so a sorted array allocates least
    std::vector<FreeRange> reserved_;
    GuestPageTable page_table_;
};

// Host pages for other subsystems' own large buffers. Failures are fatal.
void* ReserveMemoryPages(std::size_t size);
void CommitMemoryPages(void* address, std::size_t size);
void ReleaseMemoryPages(void* address);

} // namespace Core
