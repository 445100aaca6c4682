#pragma once
// The single bookkeeper of guest memory: the console's physical memory as direct and flexible
// pools, and the guest's address space as an ordered map of typed areas, each with its
// protection, name and the physical pieces that back it. The host side (reservations, the
// backing, the guest-page table) is the address space below it; every change is announced to
// one memory observer.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"
#include "orbis/core/address_space/address_space.h"

namespace Zeph {
class MemoryObserver;
}

namespace Core {

class MappableFile;

enum class MemoryProt : u32 {
    NoAccess = 0,
    CpuRead = 1,
    CpuWrite = 2,
    CpuReadWrite = 3,
    CpuExec = 4,
    GpuRead = 0x10,
    GpuWrite = 0x20,
    GpuReadWrite = 0x30,
};
constexpr MemoryProt operator|(MemoryProt a, MemoryProt b) { return MemoryProt(u32(a) | u32(b)); }
constexpr MemoryProt operator&(MemoryProt a, MemoryProt b) { return MemoryProt(u32(a) & u32(b)); }
constexpr MemoryProt operator~(MemoryProt a) { return MemoryProt(~u32(a)); }
constexpr bool Any(MemoryProt a, MemoryProt bits) { return (u32(a) & u32(bits)) != 0; }

enum class MemoryMapFlags : u32 {
    NoFlags = 0,
    Fixed = 0x10,
    NoOverwrite = 0x80,
    NoCoalesce = 0x400000,
};
constexpr MemoryMapFlags operator|(MemoryMapFlags a, MemoryMapFlags b) { return MemoryMapFlags(u32(a) | u32(b)); }
constexpr bool Any(MemoryMapFlags a, MemoryMapFlags bits) { return (u32(a) & u32(bits)) != 0; }

enum class VMAType : u32 {
    Free = 0,
    Reserved = 1,
    Direct = 2,
    Flexible = 3,
    Pooled = 4,
    PoolReserved = 5,
    Stack = 6,
    Code = 7,
    File = 8,
    SystemFlexible = 9,
};

// States of physical areas.
enum : s32 {
    PhysFree = 0,
    PhysAllocated = 1,
    PhysMapped = 2,
    PhysPooled = 3,
    PhysCommitted = 4,
    PhysFlexible = 5,
};

struct PhysicalMemoryArea {
    PAddr base = 0;
    u64 size = 0;
    s32 memory_type = 0;
    s32 state = PhysFree;

    PAddr End() const { return base + size; }
    bool operator==(const PhysicalMemoryArea&) const = default;
};

struct VirtualMemoryArea {
    VAddr base = 0;
    u64 size = 0;
    // Offset within the area -> copy of the physical area backing it.
    std::map<u64, PhysicalMemoryArea> phys_areas;
    VMAType type = VMAType::Free;
    MemoryProt prot = MemoryProt::NoAccess;
    std::string name;
    s32 fd = 0;
    bool disallow_merge = false;
    // Protection applied on the host, as read 1, write 2, execute 4.
    u32 host_prot = 0;

    VAddr End() const { return base + size; }
    bool IsFree() const { return type == VMAType::Free; }
    bool IsMapped() const {
        return type != VMAType::Free && type != VMAType::Reserved && type != VMAType::PoolReserved;
    }
    bool operator==(const VirtualMemoryArea&) const = default;
};

// The guest's direct-memory query record.
struct OrbisQueryInfo {
    PAddr start;
    PAddr end;
    s32 memory_type;
};
static_assert(sizeof(OrbisQueryInfo) == 24);

// The guest's virtual-query record; VirtualQuery writes its 65 bytes.
#pragma pack(push, 1)
struct OrbisVirtualQueryInfo {
    u64 start;
    u64 end;
    u64 offset;
    s32 protection;
    s32 memory_type;
    u8 flags; // bit 0 flexible, 1 direct, 2 stack, 3 pooled, 4 committed; 5..7 are the caller's
    char name[32];
};
#pragma pack(pop)
static_assert(sizeof(OrbisVirtualQueryInfo) == 65);

struct MemoryConfig {
    u32 compiled_sdk_version = 0;
    s32 extra_dmem_mb = 0;
    s32 extra_fmem_mb = 0;
    // The console mode the game runs in (the kernel's neo-mode answer) and the devkit setting.
    bool neo_mode = false;
    bool devkit_mode = false;
    // The host range searched for free space to reserve.
    VAddr search_start = 0x400000;
    u64 user_maximum = kDefaultUserMaximum;
};

constexpr u64 kInitialDirectSize = 0x1f0000000;
constexpr u64 kDefaultFlexibleSize = 0x20000000;
constexpr VAddr kDefaultMapBase = 0x200000000;
constexpr u64 kGuestPage = 0x4000;

class MemoryManager {
public:
    explicit MemoryManager(const MemoryConfig& config);
    ~MemoryManager();
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;

    // The process-wide instance, created with the configuration given to SetConfig on first use.
    static MemoryManager* Instance();
    static void SetConfig(const MemoryConfig& config);
    // Creates the instance, destroying an earlier one first: tests make their own this way; the
    // program's is made on first use by Instance().
    static MemoryManager* CreateInstanceForTest(const MemoryConfig& config);
    static void DestroyInstanceForTest();

    // One-time sizing before the game starts.
    void SetupMemoryRegions(u64 flexible_size, bool use_extended_mem1, bool use_extended_mem2);

    // ---- physical memory ----
    s64 AllocateDirectMemory(PAddr search_start, PAddr search_end, u64 size, u64 alignment, s32 memory_type);
    s32 ReleaseDirectMemory(PAddr phys_addr, u64 size, bool checked);
    s32 DirectMemoryQuery(PAddr addr, bool find_next, OrbisQueryInfo* out);
    s32 GetDirectMemoryType(PAddr addr, s32* memory_type, PAddr* start, PAddr* end);
    s32 SetDirectMemoryType(VAddr addr, u64 size, s32 memory_type);
    bool TryWriteBacking(VAddr addr, const void* data, u64 size);

    // ---- mapping ----
    s32 MapMemory(VAddr* out_addr, VAddr addr, u64 size, MemoryProt prot, MemoryMapFlags flags, VMAType type,
                  std::string_view name = "anon", bool no_alias = false, s64 phys_addr = -1, u64 alignment = 0);
    s32 MapFile(VAddr* out_addr, VAddr addr, u64 size, MemoryProt prot, MemoryMapFlags flags, s32 fd, s64 offset);
    s32 UnmapMemory(VAddr addr, u64 size);
    VAddr SearchFree(VAddr hint, u64 size, u32 alignment);

    // ---- protection, queries, names ----
    s32 QueryProtection(VAddr addr, VAddr* start, VAddr* end, s32* prot);
    s32 Protect(VAddr addr, u64 size, MemoryProt prot);
    // Protect for a loaded module's own segments: the host protection is the guest's as well, so
    // the guest's stores into code or read-only data fault, and the runtime's writers open the
    // pages they write (CodeWriteWindow). Other memory keeps host writes for the GPU side.
    s32 ProtectImage(VAddr addr, u64 size, MemoryProt prot);
    s32 VirtualQuery(VAddr addr, s32 flags, OrbisVirtualQueryInfo* info);
    s32 NameVirtualRange(VAddr addr, u64 size, std::string_view name);
    s32 IsStack(VAddr addr, VAddr* start, VAddr* end);
    // The area holding addr under the shared lock: false when addr is outside the area map.
    bool LookupArea(VAddr addr, VAddr* start, VAddr* end, VMAType* type, u32* host_prot);
    // True when addr lies in the area map and consecutive areas cover [addr, addr + size).
    bool IsValidRange(VAddr addr, u64 size);

    // True when [addr, addr + size) lies in the area map and every area of it has `type`.
    bool RangeIsType(VAddr addr, u64 size, VMAType type);
    // True when [addr, addr + size) lies in the area map and no area of it is free (each one is
    // mapped or reserved); for an empty range, the area at addr.
    bool RangeInUse(VAddr addr, u64 size);
    // The largest free direct piece within the search range (see the kernel's available-size
    // call); false when there is none.
    bool LargestFreeDirect(PAddr search_start, PAddr search_end, u64 alignment, PAddr* out_addr, u64* out_size);

    // ---- memory pool ----
    // Moves `length` bytes of free direct memory into the pool; -1 when nothing fits.
    s64 PoolExpand(PAddr search_start, PAddr search_end, u64 length, u64 alignment);
    s32 PoolCommit(VAddr addr, u64 length, s32 memory_type, MemoryProt prot);
    s32 PoolDecommit(VAddr addr, u64 length);
    u64 PoolCommittedBytes() const;

    // ---- state ----
    u64 TotalDirectSize() const { return total_direct_size_; }
    u64 TotalFlexibleSize() const { return total_flexible_size_; }
    u64 FlexibleUsed() const { return flexible_used_; }
    u64 AvailableFlexibleSize() const { return total_flexible_size_ - flexible_used_; }
    u64& PoolBudget() { return pool_budget_; }
    u32 SdkVersion() const { return sdk_version_; }
    AddressSpace& GetAddressSpace() { return impl_; }
    u8* BackingBase() const { return impl_.BackingBase(); }

    void SetObserver(Zeph::MemoryObserver* observer) { observer_.store(observer, std::memory_order_release); }
    Zeph::MemoryObserver* Observer() const { return observer_.load(std::memory_order_acquire); }

    struct PrtAperture {
        VAddr start = 0;
        VAddr end = 0;
        bool set = false;
    };
    PrtAperture& PrtApertureRecord(std::size_t id) { return prt_apertures_[id]; }

    // Copies of the maps, tests' window into them.
    std::vector<VirtualMemoryArea> AreasForTest() const;
    std::vector<PhysicalMemoryArea> DirectAreasForTest() const;
    std::vector<PhysicalMemoryArea> FlexibleAreasForTest() const;

    // ---- locking ----
    // The reader/writer word over the maps; the mapping mutex serialises every change and is
    // always taken before the exclusive lock.
    void LockShared() const;
    void UnlockShared() const;
    void LockExclusive() const;
    bool TryLockExclusive() const;
    void UnlockExclusive() const;
    // Mapping mutex and exclusive lock together, without ever blocking on the mutex while
    // holding the word.
    void LockPair() const;
    void UnlockPair() const;
    std::mutex& MappingMutex() const { return mutex_; }

private:
    using PhysMap = std::map<PAddr, PhysicalMemoryArea>;
    using VMAMap = std::map<VAddr, VirtualMemoryArea>;

    PhysMap::iterator FindPhys(PhysMap& map, PAddr addr);
    PhysMap::iterator CarvePhysArea(PhysMap& map, PAddr addr, u64 size);
    PhysMap::iterator SplitPhys(PhysMap& map, PhysMap::iterator it, u64 offset);
    PhysMap::iterator MergePhys(PhysMap& map, PhysMap::iterator it);
    // Carves [base, base + size) area by area (the range may span several) and hands each part on.
    void ForEachPhysPart(PhysMap& map, PAddr base, u64 size, const std::function<void(PhysMap::iterator)>& fn);

    VMAMap::iterator FindVMA(VAddr addr);
    s32 ProtectAreas(VAddr addr, u64 size, MemoryProt prot, bool host_as_guest);
    VMAMap::const_iterator FindVMA(VAddr addr) const;
    VMAMap::iterator CarveVMA(VAddr addr, u64 size);
    VMAMap::iterator SplitVMA(VMAMap::iterator it, u64 offset);
    VMAMap::iterator MergeVMA(VMAMap::iterator it);
    bool CanMerge(const VirtualMemoryArea& left, const VirtualMemoryArea& right) const;
    bool IsValidRangeLocked(VAddr addr, u64 size) const;

    s32 CheckFixedNoOverwrite(VAddr addr, u64 size);
    VMAMap::iterator CreateArea(VAddr addr, u64 size, MemoryProt prot, MemoryMapFlags flags, VMAType type,
                                std::string_view name);
    void UnmapMemoryImpl(VAddr addr, u64 size);
    // `vma` is the area holding addr; it may be the map's own entry, which this changes.
    u64 UnmapBytesFromEntry(VAddr addr, const VirtualMemoryArea& vma, u64 size);

    AddressSpace impl_;
    PhysMap dmem_map_;
    PhysMap fmem_map_;
    VMAMap vma_map_;
    mutable std::atomic<u32> lock_word_{0};
    mutable std::atomic<u32> lock_waiters_{0};
    mutable std::mutex mutex_;
    u64 total_direct_size_ = 0;
    u64 total_flexible_size_ = 0;
    u64 flexible_used_ = 0;
    u64 pool_budget_ = 0;
    u32 sdk_version_ = 0;
    s32 extra_dmem_mb_ = 0;
    s32 extra_fmem_mb_ = 0;
    bool neo_mode_ = false;
    bool devkit_mode_ = false;
    std::atomic<Zeph::MemoryObserver*> observer_{nullptr};
    PrtAperture prt_apertures_[3];
};

// Host code writes, or has written, [addr, addr + size) through its guest addresses (a host read
// into a guest buffer): the memory observer learns of it, so that the GPU side's copy takes the
// new bytes and the pages it write-protects take the write. Nothing before there is a manager.
void NoteHostWrite(VAddr addr, u64 size);

} // namespace Core
