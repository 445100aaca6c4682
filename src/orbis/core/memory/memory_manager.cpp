#include "orbis/core/memory/memory_manager.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "host/futex.h"
#include "host/virtual_memory.h"
#include "orbis/common/assert.h"
#include "orbis/common/errno.h"
#include "orbis/common/log.h"
#include "orbis/core/memory/file_mapping.h"
#include "orbis/core/memory/memory_observer.h"

namespace Core {

namespace {

constexpr s32 kErrorENOENT = static_cast<s32>(0x80020002);
constexpr s32 kErrorEBADF = static_cast<s32>(0x80020009);
constexpr s32 kErrorENOMEM = static_cast<s32>(0x8002000c);
constexpr s32 kErrorEACCES = static_cast<s32>(0x8002000d);
constexpr s32 kErrorEBUSY = static_cast<s32>(0x80020010);
constexpr s32 kErrorEINVAL = static_cast<s32>(0x80020016);

constexpr u64 kMiB = 0x100000;
constexpr u32 kExclusive = 0x80000000u;

// Rounds up to a multiple of `a` (any non-zero value); false when the result does not fit.
bool RoundUp(u64 v, u64 a, u64* out) {
    const u64 rem = v % a;
    if (rem == 0) {
        *out = v;
        return true;
    }
    if (v > ~0ull - (a - rem)) {
        return false;
    }
    *out = v + (a - rem);
    return true;
}

// [addr, addr + size) ends at or below 1 TiB: the observer only hears of those ranges.
bool BelowBackedLimit(VAddr addr, u64 size) { return size <= kBackedLimit && addr <= kBackedLimit - size; }

bool HasPhysPieces(VMAType t) { return t == VMAType::Direct || t == VMAType::Flexible || t == VMAType::Pooled; }

bool HostUnmapped(VMAType t) { return t == VMAType::Free || t == VMAType::Reserved || t == VMAType::PoolReserved; }

MemoryProt WriteImpliesRead(MemoryProt p) {
    return Any(p, MemoryProt::CpuWrite) ? p | MemoryProt::CpuRead : p;
}

FileLookup& FileLookupHook() {
    static FileLookup lookup;
    return lookup;
}

std::mutex g_instance_mutex;
std::unique_ptr<MemoryManager> g_instance_owner;
std::atomic<MemoryManager*> g_instance{nullptr};
MemoryConfig g_config;

} // namespace

void SetFileLookup(FileLookup lookup) { FileLookupHook() = std::move(lookup); }

// ---- instance ----

MemoryManager* MemoryManager::Instance() {
    if (MemoryManager* m = g_instance.load(std::memory_order_acquire)) {
        return m;
    }
    std::scoped_lock lock{g_instance_mutex};
    if (!g_instance_owner) {
        g_instance_owner = std::make_unique<MemoryManager>(g_config);
        g_instance.store(g_instance_owner.get(), std::memory_order_release);
    }
    return g_instance_owner.get();
}

void MemoryManager::SetConfig(const MemoryConfig& config) {
    std::scoped_lock lock{g_instance_mutex};
    g_config = config;
}

MemoryManager* MemoryManager::CreateInstance(const MemoryConfig& config) {
    std::scoped_lock lock{g_instance_mutex};
    g_instance.store(nullptr, std::memory_order_release);
    // The old instance's reservations must be gone before the new one looks for free space.
    g_instance_owner.reset();
    g_instance_owner = std::make_unique<MemoryManager>(config);
    g_instance.store(g_instance_owner.get(), std::memory_order_release);
    return g_instance_owner.get();
}

void MemoryManager::DestroyInstance() {
    std::scoped_lock lock{g_instance_mutex};
    g_instance.store(nullptr, std::memory_order_release);
    g_instance_owner.reset();
}

MemoryManager::MemoryManager(const MemoryConfig& config)
    : impl_(AddressSpaceConfig{config.extra_dmem_mb, config.extra_fmem_mb, config.search_start,
                               config.user_maximum}),
      sdk_version_(config.compiled_sdk_version), extra_dmem_mb_(config.extra_dmem_mb),
      extra_fmem_mb_(config.extra_fmem_mb), neo_mode_(config.neo_mode), devkit_mode_(config.devkit_mode) {
    LOG_INFO(Kernel_Vmm, "Virtual memory space initialized with regions:");
    VAddr start = 0;
    VAddr end = 0;
    bool open = false;
    auto emit = [&] {
        VirtualMemoryArea vma;
        vma.base = start;
        vma.size = end - start;
        vma_map_.emplace(start, vma);
        LOG_INFO(Kernel_Vmm, "{:#x} - {:#x}", start, end);
    };
    for (const Region& r : impl_.Regions()) {
        if (open && r.base <= end) {
            end = std::max(end, r.base + r.size);
            continue;
        }
        if (open) {
            emit();
        }
        start = r.base;
        end = r.base + r.size;
        open = true;
    }
    if (open) {
        emit();
    }

    // Extra flexible memory lies behind the extra direct memory, up to the end of the backing,
    // so the flexible area never overlaps the direct range the set-up leaves.
    const u64 direct_base = kInitialDirectSize + static_cast<u64>(static_cast<s64>(extra_dmem_mb_) * kMiB);
    total_direct_size_ = direct_base;
    dmem_map_.emplace(0, PhysicalMemoryArea{0, total_direct_size_, 0, PhysFree});
    const u64 flexible_size = impl_.BackingSize() - total_direct_size_;
    fmem_map_.emplace(total_direct_size_, PhysicalMemoryArea{total_direct_size_, flexible_size, 0, PhysFree});
    total_flexible_size_ = flexible_size;

    // Guarded and re-protected pages split host mappings; a low per-process cap makes those
    // changes fail late and far from their cause.
    const u64 cap = Host::MaxMappingCount();
    const u64 wanted = impl_.BackingSize() / 0x10000;
    if (cap != 0 && cap < wanted) {
        LOG_WARNING(Kernel_Vmm,
                    "vm.max_map_count is {}; guest memory of {:#x} bytes may need up to {} host mappings",
                    cap, impl_.BackingSize(), wanted);
    }
}

MemoryManager::~MemoryManager() {
    vma_map_.clear();
    fmem_map_.clear();
    dmem_map_.clear();
}

void MemoryManager::SetupMemoryRegions(u64 flexible_size, bool use_extended_mem1, bool use_extended_mem2) {
    const bool neo = neo_mode_;
    u64 base_total = neo ? 0x170000000 : 0x148000000;
    if (devkit_mode_) {
        base_total = neo ? 0x1f0000000 : 0x1a0000000;
    }
    u64 total = base_total;
    if (extra_dmem_mb_ != 0) {
        total = base_total + static_cast<u64>(static_cast<s64>(extra_dmem_mb_) * kMiB);
        LOG_WARNING(Kernel_Vmm, "extraDmemInMbytes is {} MB! Old Direct Size: {:#x} -> New Direct Size: {:#x}",
                    extra_dmem_mb_, base_total, total);
    }
    if (extra_fmem_mb_ != 0) {
        const u64 extra = static_cast<u64>(static_cast<s64>(extra_fmem_mb_) * kMiB);
        LOG_WARNING(Kernel_Vmm, "extraFmemInMbytes is {} MB! Old Size: {:#x} -> New Size: {:#x}", extra_fmem_mb_,
                    kDefaultFlexibleSize, kDefaultFlexibleSize + extra);
        total += extra;
        flexible_size += extra;
    }
    if (!neo && !use_extended_mem2) {
        total -= 0x8000000;
    }
    if (neo && !use_extended_mem1) {
        total -= 0x10000000;
    }
    ASSERT_MSG(flexible_size >= 0x4000000 && flexible_size - 0x4000000 >= flexible_used_,
               "Unable to shrink flexible memory size");
    total_flexible_size_ = flexible_size - 0x4000000;
    // The budget comes from the game's own parameters; more than the flexible area holds would
    // let a mapping pass the budget and then find no memory.
    u64 flexible_area = 0;
    for (const auto& [base, a] : fmem_map_) {
        flexible_area += a.size;
    }
    if (total_flexible_size_ > flexible_area) {
        LOG_WARNING(Kernel_Vmm, "Flexible memory size {:#x} exceeds the flexible area, using {:#x}",
                    total_flexible_size_, flexible_area);
        total_flexible_size_ = flexible_area;
    }

    const u64 new_direct = total - flexible_size;
    ASSERT_MSG(total >= flexible_size && new_direct <= total_direct_size_, "Unable to shrink dmem map");
    const u64 shrink = total_direct_size_ - new_direct;
    if (shrink != 0) {
        auto it = FindPhys(dmem_map_, new_direct);
        ASSERT_MSG(it->second.state == PhysFree && it->second.size >= shrink, "Unable to shrink dmem map");
        it->second.size -= shrink;
        if (it->second.size == 0) {
            dmem_map_.erase(it);
        }
        total_direct_size_ = new_direct;
    }
    LOG_INFO(Kernel_Vmm, "Configured memory regions: flexible size = {:#x}, direct size = {:#x}",
             total_flexible_size_, total_direct_size_);
}

// ---- locking ----

void MemoryManager::LockShared() const {
    u32 w = lock_word_.load();
    if (static_cast<s32>(w) >= 0 && lock_word_.compare_exchange_strong(w, w + 1)) {
        return;
    }
    lock_waiters_.fetch_add(1);
    for (;;) {
        w = lock_word_.load();
        if (static_cast<s32>(w) >= 0) {
            if (lock_word_.compare_exchange_strong(w, w + 1)) {
                break;
            }
            continue;
        }
        Host::WaitOnAddress(&lock_word_, w);
    }
    lock_waiters_.fetch_sub(1);
}

void MemoryManager::UnlockShared() const {
    if (lock_word_.fetch_sub(1) == 1 && lock_waiters_.load() != 0) {
        Host::WakeByAddressAll(&lock_word_);
    }
}

bool MemoryManager::TryLockExclusive() const {
    u32 expected = 0;
    return lock_word_.compare_exchange_strong(expected, kExclusive);
}

void MemoryManager::LockExclusive() const {
    if (TryLockExclusive()) {
        return;
    }
    lock_waiters_.fetch_add(1);
    for (;;) {
        u32 expected = 0;
        if (lock_word_.compare_exchange_strong(expected, kExclusive)) {
            break;
        }
        Host::WaitOnAddress(&lock_word_, expected);
    }
    lock_waiters_.fetch_sub(1);
}

void MemoryManager::UnlockExclusive() const {
    lock_word_.exchange(0);
    if (lock_waiters_.load() != 0) {
        Host::WakeByAddressAll(&lock_word_);
    }
}

void MemoryManager::LockPair() const {
    for (;;) {
        LockExclusive();
        if (mutex_.try_lock()) {
            return;
        }
        UnlockExclusive();
        std::this_thread::yield();
        mutex_.lock();
        if (TryLockExclusive()) {
            return;
        }
        mutex_.unlock();
        std::this_thread::yield();
    }
}

void MemoryManager::UnlockPair() const {
    UnlockExclusive();
    mutex_.unlock();
}

namespace {
struct SharedGuard {
    const MemoryManager& m;
    explicit SharedGuard(const MemoryManager& mm) : m(mm) { m.LockShared(); }
    ~SharedGuard() { m.UnlockShared(); }
};
struct PairGuard {
    const MemoryManager& m;
    explicit PairGuard(const MemoryManager& mm) : m(mm) { m.LockPair(); }
    ~PairGuard() { m.UnlockPair(); }
};
struct ExclusiveGuard {
    const MemoryManager& m;
    bool held = true;
    explicit ExclusiveGuard(const MemoryManager& mm) : m(mm) { m.LockExclusive(); }
    void Release() {
        if (held) {
            m.UnlockExclusive();
            held = false;
        }
    }
    ~ExclusiveGuard() { Release(); }
};
} // namespace

// ---- physical maps ----

MemoryManager::PhysMap::iterator MemoryManager::FindPhys(PhysMap& map, PAddr addr) {
    auto it = map.upper_bound(addr);
    if (it != map.begin()) {
        --it;
    }
    return it;
}

MemoryManager::PhysMap::iterator MemoryManager::SplitPhys(PhysMap& map, PhysMap::iterator it, u64 offset) {
    PhysicalMemoryArea& a = it->second;
    ASSERT(offset > 0 && offset < a.size);
    const PhysicalMemoryArea right{a.base + offset, a.size - offset, a.memory_type, a.state};
    a.size = offset;
    return map.emplace_hint(std::next(it), right.base, right);
}

MemoryManager::PhysMap::iterator MemoryManager::CarvePhysArea(PhysMap& map, PAddr addr, u64 size) {
    auto it = FindPhys(map, addr);
    const PhysicalMemoryArea& a = it->second;
    ASSERT_MSG(addr <= a.End(), "Physical address not in map");
    ASSERT_MSG(addr >= a.base, "Adding an allocation to already allocated region");
    ASSERT_MSG(addr + size - a.base <= a.size, "Mapping cannot fit inside free region: size = {:#x}", size);
    if (addr + size < a.End()) {
        SplitPhys(map, it, addr + size - a.base);
    }
    if (addr > it->second.base) {
        return SplitPhys(map, it, addr - it->second.base);
    }
    return it;
}

MemoryManager::PhysMap::iterator MemoryManager::MergePhys(PhysMap& map, PhysMap::iterator it) {
    auto same = [](const PhysicalMemoryArea& l, const PhysicalMemoryArea& r) {
        return l.End() == r.base && l.memory_type == r.memory_type && l.state == r.state;
    };
    auto next = std::next(it);
    if (next != map.end() && same(it->second, next->second)) {
        it->second.size += next->second.size;
        map.erase(next);
    }
    if (it != map.begin()) {
        auto prev = std::prev(it);
        if (same(prev->second, it->second)) {
            prev->second.size += it->second.size;
            map.erase(it);
            it = prev;
        }
    }
    return it;
}

void MemoryManager::ForEachPhysPart(PhysMap& map, PAddr base, u64 size,
                                    const std::function<void(PhysMap::iterator)>& fn) {
    const PAddr end = base + size;
    for (PAddr cur = base; cur < end;) {
        const auto it = FindPhys(map, cur);
        const u64 n = std::min(it->second.End(), end) - cur;
        ASSERT_MSG(n != 0, "Physical address not in map");
        fn(CarvePhysArea(map, cur, n));
        cur += n;
    }
}

s64 MemoryManager::AllocateDirectMemory(PAddr search_start, PAddr search_end, u64 size, u64 alignment,
                                        s32 memory_type) {
    if (size == 0) {
        return -1;
    }
    PairGuard guard{*this};
    if (alignment == 0) {
        alignment = kGuestPage;
    }
    auto it = FindPhys(dmem_map_, search_start);
    PAddr candidate = std::max(search_start, it->second.base);
    for (; it != dmem_map_.end(); ++it, candidate = it == dmem_map_.end() ? 0 : it->second.base) {
        const PhysicalMemoryArea& a = it->second;
        if (a.state != PhysFree) {
            continue;
        }
        PAddr r = 0;
        if (!RoundUp(candidate, alignment, &r) || r > a.End() || size > a.End() - r) {
            continue;
        }
        if (size > search_end || r > search_end - size) {
            return -1;
        }
        auto carved = CarvePhysArea(dmem_map_, r, size);
        carved->second.memory_type = memory_type;
        carved->second.state = PhysAllocated;
        MergePhys(dmem_map_, carved);
        return static_cast<s64>(r);
    }
    LOG_ERROR(Kernel_Vmm, "Unable to find free direct memory area: size = {:#x}", size);
    return -1;
}

s32 MemoryManager::ReleaseDirectMemory(PAddr phys_addr, u64 size, bool checked) {
    const bool ends_outside = size > total_direct_size_ || phys_addr > total_direct_size_ - size;
    if (phys_addr >= total_direct_size_ || (checked && ends_outside)) {
        LOG_ERROR(Kernel_Vmm, "phys_addr {:#x}, size {:#x} goes outside dmem map", phys_addr, size);
        return checked ? kErrorENOENT : 0;
    }
    const PAddr end = ends_outside ? total_direct_size_ : phys_addr + size;
    std::unique_lock lock{mutex_};

    struct Part {
        PAddr start;
        u64 size;
    };
    std::vector<Part> parts;
    for (auto it = FindPhys(dmem_map_, phys_addr); it != dmem_map_.end() && it->second.base < end; ++it) {
        const PhysicalMemoryArea& a = it->second;
        const PAddr s = std::max(a.base, phys_addr);
        const PAddr e = std::min(a.End(), end);
        if (s >= e) {
            continue;
        }
        // Memory in the pool is not the caller's to release: the pool's budget still counts it.
        if (a.state == PhysFree || a.state == PhysPooled || a.state == PhysCommitted) {
            if (checked) {
                LOG_ERROR(Kernel_Vmm, "Attempting to release a free dmem area");
                return kErrorENOENT;
            }
            continue;
        }
        parts.push_back({s, e - s});
    }

    struct Mapping {
        VAddr addr;
        u64 size;
    };
    std::vector<Mapping> mappings;
    for (const auto& [base, vma] : vma_map_) {
        if (vma.type != VMAType::Direct) {
            continue;
        }
        for (const auto& [offset, piece] : vma.phys_areas) {
            const PAddr s = std::max(piece.base, phys_addr);
            const PAddr e = std::min(piece.End(), end);
            if (s < e) {
                mappings.push_back({vma.base + offset + (s - piece.base), e - s});
            }
        }
    }
    if (auto* obs = Observer()) {
        for (const Mapping& m : mappings) {
            if (BelowBackedLimit(m.addr, m.size)) {
                obs->OnBeforeChange(m.addr, m.size);
            }
        }
    }
    ExclusiveGuard excl{*this};
    for (const Mapping& m : mappings) {
        LOG_INFO(Kernel_Vmm, "Unmapping direct mapping {:#x} with size {:#x}", m.addr, m.size);
        UnmapMemoryImpl(m.addr, m.size);
    }
    for (const Part& p : parts) {
        ForEachPhysPart(dmem_map_, p.start, p.size, [this](PhysMap::iterator it) {
            it->second.memory_type = 0;
            it->second.state = PhysFree;
            MergePhys(dmem_map_, it);
        });
    }
    return 0;
}

s32 MemoryManager::DirectMemoryQuery(PAddr addr, bool find_next, OrbisQueryInfo* out) {
    if (addr >= total_direct_size_) {
        LOG_WARNING(Kernel_Vmm, "Unable to find allocated direct memory region to query!");
        return kErrorEACCES;
    }
    SharedGuard guard{*this};
    auto it = FindPhys(dmem_map_, addr);
    if (find_next) {
        while (it != dmem_map_.end() && it->second.state == PhysFree) {
            ++it;
        }
    }
    if (it == dmem_map_.end() || it->second.state == PhysFree) {
        LOG_WARNING(Kernel_Vmm, "Unable to find allocated direct memory region to query!");
        return kErrorEACCES;
    }
    const s32 type = it->second.memory_type;
    out->start = it->second.base;
    out->memory_type = type;
    PAddr end = it->second.End();
    for (auto next = std::next(it); next != dmem_map_.end() && next->second.base == end &&
                                    next->second.memory_type == type &&
                                    (next->second.state == PhysAllocated || next->second.state == PhysMapped);
         ++next) {
        end = next->second.End();
    }
    out->end = end;
    return 0;
}

s32 MemoryManager::GetDirectMemoryType(PAddr addr, s32* memory_type, PAddr* start, PAddr* end) {
    if (addr >= total_direct_size_) {
        LOG_ERROR(Kernel_Vmm, "Unable to find allocated direct memory region to check type!");
        return kErrorENOENT;
    }
    SharedGuard guard{*this};
    const auto it = FindPhys(dmem_map_, addr);
    if (it->second.state == PhysFree) {
        LOG_ERROR(Kernel_Vmm, "Unable to find allocated direct memory region to check type!");
        return kErrorENOENT;
    }
    *memory_type = it->second.memory_type;
    *start = it->second.base;
    *end = it->second.End();
    return 0;
}

s32 MemoryManager::SetDirectMemoryType(VAddr addr, u64 size, s32 memory_type) {
    PairGuard guard{*this};
    if (!IsValidRangeLocked(addr, size)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return kErrorEINVAL;
    }
    while (size != 0) {
        auto it = FindVMA(addr);
        const u64 d = std::min(it->second.End() - addr, size);
        if (it->second.type == VMAType::Direct || it->second.type == VMAType::Pooled) {
            it = CarveVMA(addr, d);
            for (auto& [offset, piece] : it->second.phys_areas) {
                piece.memory_type = memory_type;
                ForEachPhysPart(dmem_map_, piece.base, piece.size,
                                [memory_type](PhysMap::iterator p) { p->second.memory_type = memory_type; });
            }
            MergeVMA(it);
        }
        addr += d;
        size -= d;
    }
    return 0;
}

bool MemoryManager::TryWriteBacking(VAddr addr, const void* data, u64 size) {
    SharedGuard guard{*this};
    if (!IsValidRangeLocked(addr, size)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return false;
    }
    const auto* src = static_cast<const u8*>(data);
    u64 left = size;
    VAddr cur = addr;
    for (auto it = FindVMA(addr); left != 0 && it != vma_map_.end() && it->second.base < addr + size; ++it) {
        const VirtualMemoryArea& vma = it->second;
        if (!HasPhysPieces(vma.type)) {
            break;
        }
        const u64 offset = cur - vma.base;
        auto piece = vma.phys_areas.upper_bound(offset);
        if (piece != vma.phys_areas.begin()) {
            --piece;
        }
        for (; left != 0 && piece != vma.phys_areas.end(); ++piece) {
            const u64 in_area = cur - vma.base;
            if (in_area < piece->first || in_area >= piece->first + piece->second.size) {
                break;
            }
            const u64 in_piece = in_area - piece->first;
            const u64 n = std::min(piece->second.size - in_piece, left);
            std::memcpy(impl_.BackingBase() + piece->second.base + in_piece, src, n);
            src += n;
            cur += n;
            left -= n;
        }
    }
    return left == 0;
}

// ---- virtual areas ----

MemoryManager::VMAMap::iterator MemoryManager::FindVMA(VAddr addr) {
    auto it = vma_map_.upper_bound(addr);
    if (it != vma_map_.begin()) {
        --it;
    }
    return it;
}

MemoryManager::VMAMap::const_iterator MemoryManager::FindVMA(VAddr addr) const {
    auto it = vma_map_.upper_bound(addr);
    if (it != vma_map_.begin()) {
        --it;
    }
    return it;
}

bool MemoryManager::IsValidRangeLocked(VAddr addr, u64 size) const {
    if (vma_map_.empty() || addr < vma_map_.begin()->first || addr >= std::prev(vma_map_.end())->second.End()) {
        return false;
    }
    if (size == 0) {
        // Between two reserved ranges lies host memory that no area holds.
        return addr < FindVMA(addr)->second.End();
    }
    if (addr > ~0ull - size) {
        return false;
    }
    const VAddr end = addr + size;
    VAddr cur = addr;
    for (auto it = FindVMA(addr); it != vma_map_.end(); ++it) {
        if (it->second.base > cur) {
            return false;
        }
        cur = it->second.End();
        if (cur >= end) {
            return true;
        }
    }
    return false;
}

bool MemoryManager::IsValidRange(VAddr addr, u64 size) {
    SharedGuard guard{*this};
    return IsValidRangeLocked(addr, size);
}

MemoryManager::VMAMap::iterator MemoryManager::SplitVMA(VMAMap::iterator it, u64 offset) {
    VirtualMemoryArea& left = it->second;
    ASSERT(offset > 0 && offset < left.size);
    VirtualMemoryArea right = left;
    right.base = left.base + offset;
    right.size = left.size - offset;
    left.size = offset;
    if (HasPhysPieces(left.type)) {
        right.phys_areas.clear();
        std::map<u64, PhysicalMemoryArea> keep;
        for (const auto& [off, piece] : left.phys_areas) {
            if (off + piece.size <= offset) {
                keep.emplace(off, piece);
            } else if (off >= offset) {
                right.phys_areas.emplace(off - offset, piece);
            } else {
                const u64 cut = offset - off;
                keep.emplace(off, PhysicalMemoryArea{piece.base, cut, piece.memory_type, piece.state});
                right.phys_areas.emplace(
                    0, PhysicalMemoryArea{piece.base + cut, piece.size - cut, piece.memory_type, piece.state});
            }
        }
        left.phys_areas = std::move(keep);
    }
    return vma_map_.emplace_hint(std::next(it), right.base, std::move(right));
}

MemoryManager::VMAMap::iterator MemoryManager::CarveVMA(VAddr addr, u64 size) {
    auto it = FindVMA(addr);
    const VirtualMemoryArea& vma = it->second;
    ASSERT_MSG(addr >= vma.base, "Adding a mapping to already mapped region");
    if (vma.base == addr && vma.size == size) {
        return it;
    }
    ASSERT_MSG(addr + size - vma.base <= vma.size, "Mapping cannot fit inside free region");
    if (addr + size < vma.End()) {
        SplitVMA(it, addr + size - vma.base);
    }
    if (addr > it->second.base) {
        return SplitVMA(it, addr - it->second.base);
    }
    return it;
}

bool MemoryManager::CanMerge(const VirtualMemoryArea& l, const VirtualMemoryArea& r) const {
    if (l.disallow_merge || r.disallow_merge || l.End() != r.base || l.type != r.type || l.prot != r.prot ||
        l.name != r.name) {
        return false;
    }
    if (!HostUnmapped(l.type) && l.host_prot != r.host_prot) {
        return false;
    }
    if (l.type == VMAType::Direct) {
        if (l.phys_areas.empty() || r.phys_areas.empty()) {
            return false;
        }
        const PhysicalMemoryArea& last = std::prev(l.phys_areas.end())->second;
        const PhysicalMemoryArea& first = r.phys_areas.begin()->second;
        if (last.End() != first.base || last.memory_type != first.memory_type) {
            return false;
        }
    }
    return true;
}

MemoryManager::VMAMap::iterator MemoryManager::MergeVMA(VMAMap::iterator it) {
    // Physical pieces that continue each other become one, so that unmapping walks, frees and
    // zeroes one piece instead of one per original mapping.
    auto absorb = [](VirtualMemoryArea& l, const VirtualMemoryArea& r) {
        for (const auto& [off, piece] : r.phys_areas) {
            if (!l.phys_areas.empty()) {
                auto& [last_off, last] = *std::prev(l.phys_areas.end());
                if (last_off + last.size == off + l.size && last.End() == piece.base &&
                    last.memory_type == piece.memory_type && last.state == piece.state) {
                    last.size += piece.size;
                    continue;
                }
            }
            l.phys_areas.emplace(off + l.size, piece);
        }
        l.size += r.size;
    };
    auto next = std::next(it);
    if (next != vma_map_.end() && CanMerge(it->second, next->second)) {
        absorb(it->second, next->second);
        vma_map_.erase(next);
    }
    if (it != vma_map_.begin()) {
        auto prev = std::prev(it);
        if (CanMerge(prev->second, it->second)) {
            absorb(prev->second, it->second);
            vma_map_.erase(it);
            it = prev;
        }
    }
    return it;
}

VAddr MemoryManager::SearchFree(VAddr hint, u64 size, u32 alignment) {
    const u64 align = alignment == 0 ? kGuestPage : alignment;
    hint = std::max(hint, impl_.SystemManagedBase());
    if (vma_map_.empty() || hint < vma_map_.begin()->first || hint >= std::prev(vma_map_.end())->second.End()) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} is outside the memory map", hint);
        return static_cast<VAddr>(-1);
    }
    VAddr r = 0;
    auto fits = [&](const VirtualMemoryArea& vma, VAddr at) {
        return vma.IsFree() && at >= vma.base && at <= vma.End() && size <= vma.End() - at;
    };
    if (RoundUp(hint, align, &r)) {
        auto it = FindVMA(r);
        if (fits(it->second, r)) {
            return r;
        }
        const VAddr user_end = impl_.UserBase() + impl_.UserSize();
        for (++it; it != vma_map_.end(); ++it) {
            if (!it->second.IsFree()) {
                continue;
            }
            if (!RoundUp(it->second.base, align, &r)) {
                break;
            }
            if (r > it->second.End()) {
                continue;
            }
            if (r >= user_end) {
                break;
            }
            if (fits(it->second, r)) {
                return r;
            }
        }
    }
    LOG_ERROR(Kernel_Vmm, "Couldn't find a free mapping for address {:#x}, size {:#x}", r, size);
    return static_cast<VAddr>(-1);
}

s32 MemoryManager::CheckFixedNoOverwrite(VAddr addr, u64 size) {
    if (!IsValidRangeLocked(addr, size)) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} size = {:#x} is outside the memory map", addr, size);
        return kErrorENOMEM;
    }
    const VirtualMemoryArea& vma = FindVMA(addr)->second;
    if (!vma.IsFree() || vma.End() - addr < size) {
        LOG_ERROR(Kernel_Vmm, "Unable to map {:#x} bytes at address {:#x}", size, addr);
        return kErrorENOMEM;
    }
    return 0;
}

MemoryManager::VMAMap::iterator MemoryManager::CreateArea(VAddr addr, u64 size, MemoryProt prot,
                                                          MemoryMapFlags flags, VMAType type, std::string_view name) {
    if (Any(flags, MemoryMapFlags::Fixed)) {
        u64 done = 0;
        while (done < size) {
            const VirtualMemoryArea copy = FindVMA(addr + done)->second;
            done += UnmapBytesFromEntry(addr + done, copy, size - done);
        }
    }
    ASSERT_MSG(FindVMA(addr)->second.IsFree(), "VMA to map is not free");
    auto it = CarveVMA(addr, size);
    VirtualMemoryArea& vma = it->second;
    vma.disallow_merge = Any(flags, MemoryMapFlags::NoCoalesce);
    vma.prot = WriteImpliesRead(prot);
    vma.name = std::string(name);
    vma.type = type;
    vma.host_prot = HostUnmapped(type) ? 0 : ((u32(prot) & 4) | 3);
    vma.phys_areas.clear();
    return it;
}

s32 MemoryManager::MapMemory(VAddr* out_addr, VAddr addr, u64 size, MemoryProt prot, MemoryMapFlags flags,
                             VMAType type, std::string_view name, bool no_alias, s64 phys_addr, u64 alignment) {
    std::unique_lock lock{mutex_};
    const bool fixed = Any(flags, MemoryMapFlags::Fixed);
    // The host maps whole 4 KiB pages only.
    if (size == 0 || size % 0x1000 != 0 || (fixed && addr % 0x1000 != 0)) {
        LOG_ERROR(Kernel_Vmm, "Invalid mapping of {:#x} bytes at {:#x}", size, addr);
        return kErrorEINVAL;
    }
    if ((type == VMAType::Direct) != (phys_addr != -1)) {
        LOG_ERROR(Kernel_Vmm, "Invalid physical address {:#x} for a mapping of type {}", phys_addr, u32(type));
        return kErrorEINVAL;
    }
    if (type == VMAType::Flexible && size > total_flexible_size_ - flexible_used_) {
        LOG_ERROR(Kernel_Vmm, "Out of flexible memory, available flexible memory = {:#x} requested size = {:#x}",
                  total_flexible_size_ - flexible_used_, size);
        return kErrorEINVAL;
    }
    if (phys_addr != -1) {
        const PAddr q = static_cast<PAddr>(phys_addr);
        if (phys_addr < 0 || size > total_direct_size_ || q > total_direct_size_ - size) {
            LOG_ERROR(Kernel_Vmm, "Unable to map {:#x} bytes at physical address {:#x}", size, q);
            return kErrorENOMEM;
        }
        for (auto it = FindPhys(dmem_map_, q); it != dmem_map_.end() && it->second.base < q + size; ++it) {
            const s32 state = it->second.state;
            if (state == PhysAllocated || (state == PhysMapped && !no_alias)) {
                continue;
            }
            LOG_ERROR(Kernel_Vmm, "Unable to map {:#x} bytes at physical address {:#x}", size, q);
            return state == PhysMapped ? kErrorEBUSY : kErrorENOMEM;
        }
    }

    if (fixed && Any(flags, MemoryMapFlags::NoOverwrite)) {
        if (const s32 r = CheckFixedNoOverwrite(addr, size); r != 0) {
            return r;
        }
    } else if (fixed) {
        // What is there is replaced, but only inside the guest's own areas.
        if (!IsValidRangeLocked(addr, size)) {
            LOG_ERROR(Kernel_Vmm, "addr = {:#x} size = {:#x} is outside the memory map", addr, size);
            return kErrorENOMEM;
        }
    } else {
        addr = SearchFree(addr == 0 ? kDefaultMapBase : addr, size,
                          static_cast<u32>(alignment == 0 ? kGuestPage : alignment));
        if (addr == static_cast<VAddr>(-1)) {
            return kErrorENOMEM;
        }
    }

    const bool notify = BelowBackedLimit(addr, size);
    Zeph::MemoryObserver* obs = Observer();
    if (obs && notify) {
        obs->OnBeforeChange(addr, size);
    }
    ExclusiveGuard excl{*this};
    auto it = CreateArea(addr, size, prot, flags, type, name);
    const u32 page_prot = Any(prot, MemoryProt::CpuExec) ? PageExecuteReadWrite : PageReadWrite;

    if (type == VMAType::Flexible) {
        VAddr cur = addr;
        u64 left = size;
        for (auto f = fmem_map_.begin(); left != 0 && f != fmem_map_.end(); ++f) {
            if (f->second.state != PhysFree) {
                continue;
            }
            const u64 c = std::min(f->second.size, left);
            auto piece = CarvePhysArea(fmem_map_, f->second.base, c);
            piece->second.state = PhysFlexible;
            const PhysicalMemoryArea copy = piece->second;
            it->second.phys_areas.emplace(cur - addr, copy);
            impl_.Map(cur, static_cast<s64>(copy.base), c, page_prot);
            if (obs) {
                obs->OnBackingChanged(cur, c);
            }
            f = MergePhys(fmem_map_, piece);
            flexible_used_ += c;
            cur += c;
            left -= c;
        }
        ASSERT_MSG(left == 0, "Failed to map physical memory");
    } else if (type == VMAType::Direct) {
        const PAddr q = static_cast<PAddr>(phys_addr);
        PAddr cur = q;
        u64 left = size;
        while (left != 0) {
            auto d = FindPhys(dmem_map_, cur);
            ASSERT_MSG(d != dmem_map_.end() && cur < d->second.End(), "Failed to map physical memory");
            const PAddr start = std::max(d->second.base, cur);
            const u64 c = std::min(d->second.End() - start, left);
            auto piece = CarvePhysArea(dmem_map_, start, c);
            piece->second.state = PhysMapped;
            it->second.phys_areas.emplace(cur - q, piece->second);
            MergePhys(dmem_map_, piece);
            cur += c;
            left -= c;
        }
    }

    if (!(type == VMAType::Direct && sdk_version_ < 0x2000000)) {
        MergeVMA(it);
    }
    *out_addr = addr;

    if (type == VMAType::Reserved || type == VMAType::PoolReserved) {
        return 0;
    }
    if (type != VMAType::Flexible) {
        impl_.Map(addr, phys_addr, size, page_prot);
        if (obs) {
            obs->OnBackingChanged(addr, size);
        }
    }
    excl.Release();
    if (obs && notify) {
        obs->OnMapped(addr, size);
    }
    return 0;
}

s32 MemoryManager::UnmapMemory(VAddr addr, u64 size) {
    std::unique_lock lock{mutex_};
    const VAddr v = addr / kGuestPage * kGuestPage;
    u64 n = 0;
    if (size == 0 || !RoundUp(size, kGuestPage, &n) || !IsValidRangeLocked(v, n)) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} size = {:#x} is outside the memory map", v, n);
        return kErrorEINVAL;
    }
    if (auto* obs = Observer(); obs && BelowBackedLimit(v, n)) {
        obs->OnBeforeChange(v, n);
    }
    ExclusiveGuard excl{*this};
    UnmapMemoryImpl(v, n);
    return 0;
}

void MemoryManager::UnmapMemoryImpl(VAddr addr, u64 size) {
    u64 done = 0;
    while (done < size) {
        const VirtualMemoryArea copy = FindVMA(addr + done)->second;
        const u64 n = UnmapBytesFromEntry(addr + done, copy, size - done);
        ASSERT_MSG(n != 0, "Failed to unmap memory, progress is impossible");
        done += n;
    }
}

u64 MemoryManager::UnmapBytesFromEntry(VAddr addr, VirtualMemoryArea vma, u64 size) {
    const u64 k = addr - vma.base;
    const u64 m = std::min(size, vma.size - k);
    if (vma.type == VMAType::Free) {
        return m;
    }
    if (!vma.phys_areas.empty()) {
        u64 covered = 0;
        for (const auto& [off, piece] : vma.phys_areas) {
            const u64 s = std::max(off, k);
            const u64 e = std::min(off + piece.size, k + m);
            if (s >= e) {
                continue;
            }
            const PAddr phys = piece.base + (s - off);
            const u64 len = e - s;
            if (vma.type == VMAType::Flexible) {
                auto p = CarvePhysArea(fmem_map_, phys, len);
                p->second.state = PhysFree;
                MergePhys(fmem_map_, p);
                impl_.ZeroBacking(phys, len);
                flexible_used_ -= len;
            } else if (vma.type == VMAType::Direct) {
                ForEachPhysPart(dmem_map_, phys, len, [this](PhysMap::iterator p) {
                    p->second.state = PhysAllocated;
                    MergePhys(dmem_map_, p);
                });
            } else if (vma.type == VMAType::Pooled) {
                // Committed pool memory goes back to the pool, as a decommit would.
                ForEachPhysPart(dmem_map_, phys, len, [this](PhysMap::iterator p) {
                    p->second.state = PhysPooled;
                    MergePhys(dmem_map_, p);
                });
                pool_budget_ += len;
            }
            covered += len;
        }
        ASSERT_MSG(covered == m, "Failed to unmap physical memory");
    }
    auto it = CarveVMA(addr, m);
    VirtualMemoryArea& freed = it->second;
    freed.type = VMAType::Free;
    freed.prot = MemoryProt::NoAccess;
    freed.phys_areas.clear();
    freed.disallow_merge = false;
    freed.name.clear();
    freed.host_prot = 0;
    freed.fd = 0;
    MergeVMA(it);
    if (vma.type != VMAType::Reserved && vma.type != VMAType::PoolReserved) {
        impl_.Unmap(addr, m);
        if (auto* obs = Observer()) {
            obs->OnBackingChanged(addr, m);
        }
    }
    return m;
}

// ---- protection, queries, names ----

s32 MemoryManager::QueryProtection(VAddr addr, VAddr* start, VAddr* end, s32* prot) {
    SharedGuard guard{*this};
    const bool inside = IsValidRangeLocked(addr, 0);
    if (addr < impl_.SystemManagedBase() || !inside || FindVMA(addr)->second.IsFree()) {
        LOG_ERROR(Kernel_Vmm, "Address {:#x} is not mapped", addr);
        return kErrorEACCES;
    }
    const VirtualMemoryArea& vma = FindVMA(addr)->second;
    if (start) {
        *start = vma.base;
    }
    if (end) {
        *end = vma.End();
    }
    if (prot) {
        *prot = static_cast<s32>(vma.prot);
    }
    return 0;
}

s32 MemoryManager::Protect(VAddr addr, u64 size, MemoryProt prot) {
    PairGuard guard{*this};
    if (!IsValidRangeLocked(addr, size)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return kErrorEINVAL;
    }
    const MemoryProt c = WriteImpliesRead(prot);
    u32 host = Any(c, MemoryProt::CpuReadWrite | MemoryProt::GpuReadWrite) ? 3 : 0;
    host |= u32(prot) & 4;
    const VAddr end = addr + size;
    VAddr cur = addr;
    while (cur < end) {
        auto it = FindVMA(cur);
        const VAddr part_end = std::min(it->second.End(), end);
        const VMAType type = it->second.type;
        if (type == VMAType::Free || type == VMAType::PoolReserved) {
            cur = part_end;
            continue;
        }
        const bool no_exec = type == VMAType::Direct || type == VMAType::Pooled || type == VMAType::File;
        if (type != VMAType::Reserved) {
            // Applied even when unchanged: pages the GPU side guarded must not stay write-protected
            // once the observer forgets them.
            if (impl_.Protect(cur, part_end - cur, host) != 0) {
                // The parts before this one keep their new protection, as the host's own call does.
                return kErrorENOMEM;
            }
        }
        it = CarveVMA(cur, part_end - cur);
        it->second.prot = no_exec ? (c & ~MemoryProt::CpuExec) : c;
        if (type != VMAType::Reserved) {
            it->second.host_prot = host;
        }
        MergeVMA(it);
        cur = part_end;
    }
    return 0;
}

s32 MemoryManager::VirtualQuery(VAddr addr, s32 flags, OrbisVirtualQueryInfo* info) {
    if (addr < impl_.SystemManagedBase()) {
        if (flags == 0) {
            LOG_WARNING(Kernel_Vmm, "VirtualQuery on free memory region");
            return kErrorEACCES;
        }
        addr = impl_.SystemManagedBase();
    }
    SharedGuard guard{*this};
    auto it = FindVMA(addr);
    if (!IsValidRangeLocked(addr, 0)) {
        // The next area is still found from an address between two reserved ranges.
        const bool between = flags == 1 && !vma_map_.empty() && addr >= vma_map_.begin()->first &&
                             addr < std::prev(vma_map_.end())->second.End();
        if (!between) {
            LOG_WARNING(Kernel_Vmm, "VirtualQuery on free memory region");
            return kErrorEACCES;
        }
        it = vma_map_.upper_bound(addr);
    }
    if (flags == 1) {
        while (it != vma_map_.end() && it->second.IsFree()) {
            ++it;
        }
    }
    if (it == vma_map_.end() || it->second.IsFree()) {
        LOG_WARNING(Kernel_Vmm, "VirtualQuery on free memory region");
        return kErrorEACCES;
    }
    const VirtualMemoryArea& vma = it->second;
    u64 offset = 0;
    s32 memory_type = 0;
    if (vma.type == VMAType::Direct) {
        ASSERT_MSG(!vma.phys_areas.empty(), "No physical backing for direct mapping?");
        offset = vma.phys_areas.begin()->second.base;
        memory_type = vma.phys_areas.begin()->second.memory_type;
    }
    const bool reserved = vma.type == VMAType::Reserved || vma.type == VMAType::PoolReserved;
    u8 bits = 0;
    bits |= vma.type == VMAType::Flexible ? 0x01 : 0;
    bits |= vma.type == VMAType::Direct ? 0x02 : 0;
    bits |= vma.type == VMAType::Stack ? 0x04 : 0;
    bits |= (vma.type == VMAType::Pooled || vma.type == VMAType::PoolReserved) ? 0x08 : 0;
    bits |= vma.IsMapped() ? 0x10 : 0;
    info->start = vma.base;
    info->end = vma.End();
    info->offset = offset;
    info->protection = reserved ? 0 : static_cast<s32>(vma.prot);
    info->memory_type = memory_type;
    info->flags = static_cast<u8>((info->flags & 0xe0) | bits);
    std::memset(info->name, 0, sizeof(info->name));
    std::memcpy(info->name, vma.name.data(), std::min(vma.name.size(), sizeof(info->name)));
    return 0;
}

s32 MemoryManager::NameVirtualRange(VAddr addr, u64 size, std::string_view name) {
    PairGuard guard{*this};
    const VAddr v = addr / kGuestPage * kGuestPage;
    u64 n = 0;
    if (!RoundUp(size, kGuestPage, &n) || !IsValidRangeLocked(v, n)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", v);
        return kErrorEINVAL;
    }
    const VAddr end = v + n;
    VAddr cur = v;
    while (cur < end) {
        auto it = FindVMA(cur);
        const VAddr part_end = std::min(it->second.End(), end);
        if (!it->second.IsFree()) {
            it = CarveVMA(cur, part_end - cur);
            it->second.name = std::string(name);
            MergeVMA(it);
        }
        cur = part_end;
    }
    return 0;
}

s32 MemoryManager::IsStack(VAddr addr, VAddr* start, VAddr* end) {
    SharedGuard guard{*this};
    if (!IsValidRangeLocked(addr, 0)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return kErrorEINVAL;
    }
    const VirtualMemoryArea& vma = FindVMA(addr)->second;
    if (vma.IsFree()) {
        return kErrorEACCES;
    }
    const bool stack = vma.type == VMAType::Stack;
    if (start) {
        *start = stack ? vma.base : 0;
    }
    if (end) {
        *end = stack ? vma.End() : 0;
    }
    return 0;
}

bool MemoryManager::LookupArea(VAddr addr, VAddr* start, VAddr* end, VMAType* type, u32* host_prot) {
    SharedGuard guard{*this};
    if (!IsValidRangeLocked(addr, 0)) {
        return false;
    }
    const VirtualMemoryArea& vma = FindVMA(addr)->second;
    *start = vma.base;
    *end = vma.End();
    *type = vma.type;
    *host_prot = vma.host_prot;
    return true;
}

// ---- file mappings ----

s32 MemoryManager::MapFile(VAddr* out_addr, VAddr addr, u64 size, MemoryProt prot, MemoryMapFlags flags, s32 fd,
                           s64 offset) {
    std::unique_lock lock{mutex_};
    if (size == 0 || size % kGuestPage != 0 || addr % kGuestPage != 0 || offset < 0) {
        LOG_ERROR(Kernel_Vmm, "Invalid file mapping of {:#x} bytes at {:#x}, offset {:#x}", size, addr, offset);
        return kErrorEINVAL;
    }
    std::shared_ptr<MappableFile> file;
    const FileLookupStatus status = FileLookupHook() ? FileLookupHook()(fd, file) : FileLookupStatus::Invalid;
    if (status == FileLookupStatus::Invalid || (status == FileLookupStatus::Ok && !file)) {
        LOG_WARNING(Kernel_Vmm, "Invalid file for mmap, fd {}", fd);
        return kErrorEBADF;
    }
    if (status == FileLookupStatus::NotRegular) {
        LOG_WARNING(Kernel_Vmm, "Unsupported file type for mmap, fd {}", fd);
        return kErrorEBADF;
    }
    MemoryProt p = WriteImpliesRead(prot);
    u64 handle = 0;
    if (!file->HasHostFile()) {
        p = p & ~MemoryProt::CpuWrite;
    } else {
        handle = file->HostMappingHandle();
        if (!file->HostWritable()) {
            p = p & ~MemoryProt::CpuWrite;
        }
    }
    if (u32(p) >= 0x10) {
        LOG_ERROR(Kernel_Vmm, "A file cannot be mapped to GPU memory, prot {:#x}", u32(p));
        return kErrorEINVAL;
    }

    if (!Any(flags, MemoryMapFlags::Fixed)) {
        addr = SearchFree(addr == 0 ? kDefaultMapBase : addr, size, static_cast<u32>(kGuestPage));
        if (addr == static_cast<VAddr>(-1)) {
            return kErrorENOMEM;
        }
    } else if (Any(flags, MemoryMapFlags::NoOverwrite)) {
        if (const s32 r = CheckFixedNoOverwrite(addr, size); r != 0) {
            return r;
        }
    } else if (!IsValidRangeLocked(addr, size)) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} size = {:#x} is outside the memory map", addr, size);
        return kErrorENOMEM;
    }

    Zeph::MemoryObserver* obs = Observer();
    if (obs && BelowBackedLimit(addr, size)) {
        obs->OnBeforeChange(addr, size);
    }
    ExclusiveGuard excl{*this};
    const MemoryProt stored = p & ~MemoryProt::CpuExec;
    auto it = CreateArea(addr, size, stored, flags, VMAType::File, "anon");
    it->second.fd = fd;
    it->second.host_prot = Any(p, MemoryProt::CpuWrite) ? 3 : (Any(p, MemoryProt::CpuRead) ? 1 : 0);
    MergeVMA(it);

    int failure = 0;
    FileMapRequest request;
    request.host_mapping_handle = handle;
    request.map_file_view = [this, &failure](VAddr v, u64 n, u64 off, u32 vp, u64 h) {
        const bool write = (vp & 0x22) != 0;
        const bool read = (vp & 0x11) != 0;
        if (write && !read) {
            LOG_WARNING(Core, "Converting write-only mapping to read-write");
        }
        u32 page = 0;
        if (vp & 4) {
            page = write ? PageExecuteReadWrite : (read ? PageExecuteRead : PageExecute);
        } else {
            page = write ? PageReadWrite : (read ? PageReadOnly : PageNoAccess);
        }
        const int e = impl_.Map(v, static_cast<s64>(off), n, page, static_cast<s32>(h));
        if (e != 0 && failure == 0) {
            failure = e;
        }
    };
    request.map_private_memory = [this](VAddr v, u64 n) { impl_.Map(v, -1, n, PageReadWrite); };
    request.change_protection = [this](VAddr v, u64 n, u32 vp) {
        impl_.Protect(v, n, (vp & 3) ? ((vp & 4) | 3) : (vp & 4));
    };
    file->Map(addr, size, static_cast<u64>(offset), u32(stored), request);
    if (failure != 0) {
        // A file that could not be placed leaves no area behind.
        UnmapMemoryImpl(addr, size);
        return Libraries::Kernel::ErrnoToSceKernelError(Libraries::Kernel::TranslateHostErrno(failure));
    }
    if (obs) {
        obs->OnBackingChanged(addr, size);
    }
    excl.Release();
    *out_addr = addr;
    return 0;
}

// ---- range tests ----

bool MemoryManager::RangeIsType(VAddr addr, u64 size, VMAType type) {
    SharedGuard guard{*this};
    if (size == 0 || !IsValidRangeLocked(addr, size)) {
        return false;
    }
    for (auto it = FindVMA(addr); it != vma_map_.end() && it->second.base < addr + size; ++it) {
        if (it->second.type != type) {
            return false;
        }
    }
    return true;
}

bool MemoryManager::LargestFreeDirect(PAddr search_start, PAddr search_end, u64 alignment, PAddr* out_addr,
                                      u64* out_size) {
    SharedGuard guard{*this};
    PAddr best_addr = 0;
    u64 best_size = 0;
    auto align = [alignment](u64 v, u64* out) { return alignment == 0 ? (*out = v, true) : RoundUp(v, alignment, out); };
    for (auto it = FindPhys(dmem_map_, search_start); it != dmem_map_.end(); ++it) {
        const PhysicalMemoryArea& a = it->second;
        if (a.state != PhysFree) {
            continue;
        }
        PAddr candidate = 0;
        u64 usable = 0;
        if (align(a.base, &candidate) && candidate <= a.End()) {
            usable = a.size - (candidate - a.base);
        }
        if (a.base < search_start) {
            const u64 below = search_start - a.base;
            usable = usable > below ? usable - below : 0;
            if (!align(search_start, &candidate)) {
                usable = 0;
            }
        }
        if (a.End() > search_end) {
            const u64 above = a.End() - search_end;
            usable = usable > above ? usable - above : 0;
        }
        if (usable > best_size) {
            best_size = usable;
            best_addr = candidate;
        }
    }
    if (best_size == 0) {
        return false;
    }
    *out_addr = best_addr;
    *out_size = best_size;
    return true;
}

// ---- memory pool ----

namespace {
constexpr u64 kPoolBlock = 0x10000;
}

s64 MemoryManager::PoolExpand(PAddr search_start, PAddr search_end, u64 length, u64 alignment) {
    PairGuard guard{*this};
    if (alignment == 0) {
        alignment = kPoolBlock;
    }
    auto it = FindPhys(dmem_map_, search_start);
    PAddr candidate = 0;
    bool ok = RoundUp(it->second.base < search_start ? search_start : it->second.base, alignment, &candidate);
    auto fits = [&](const PhysicalMemoryArea& a) {
        return ok && a.state == PhysFree && candidate >= a.base && candidate <= a.End() && length <= a.End() - candidate;
    };
    while (it != dmem_map_.end() && !fits(it->second)) {
        if (++it == dmem_map_.end()) {
            break;
        }
        ok = RoundUp(it->second.base, alignment, &candidate);
    }
    // Memory beyond the search end is not what the game asked for.
    if (it == dmem_map_.end() || length > search_end || candidate > search_end - length) {
        LOG_ERROR(Kernel_Vmm, "Unable to find free direct memory area: size = {:#x}", length);
        return -1;
    }
    auto piece = CarvePhysArea(dmem_map_, candidate, length);
    piece->second.memory_type = 3;
    piece->second.state = PhysPooled;
    pool_budget_ += length;
    return static_cast<s64>(candidate);
}

s32 MemoryManager::PoolCommit(VAddr addr, u64 length, s32 memory_type, MemoryProt prot) {
    std::unique_lock lock{mutex_};
    ExclusiveGuard excl{*this};
    VAddr start = 0;
    if (!RoundUp(addr, kPoolBlock, &start) || !IsValidRangeLocked(addr, length) ||
        !IsValidRangeLocked(start, length)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return kErrorEINVAL;
    }
    auto it = FindVMA(start);
    if (it->second.type != VMAType::PoolReserved) {
        LOG_ERROR(Kernel_Vmm, "Attempting to commit non-pooled memory at {:#x}", start);
        return kErrorEINVAL;
    }
    if (start < it->second.base || length > it->second.End() - start) {
        LOG_ERROR(Kernel_Vmm, "Pooled region {:#x} to {:#x} is not large enough to commit from {:#x} to {:#x}",
                  it->second.base, it->second.End(), start, start + length);
        return kErrorEINVAL;
    }
    // A commit of exactly the remaining budget is fine.
    if (pool_budget_ < length) {
        LOG_ERROR(Kernel_Vmm, "Not enough pooled memory to perform mapping");
        return kErrorENOMEM;
    }
    pool_budget_ -= length;

    const MemoryProt c = WriteImpliesRead(prot);
    const u32 host = Any(c, MemoryProt::CpuReadWrite | MemoryProt::GpuReadWrite) ? 3 : 0;
    it = CarveVMA(start, length);
    VirtualMemoryArea& vma = it->second;
    vma.type = VMAType::Pooled;
    vma.prot = c;
    vma.name = "anon";
    vma.disallow_merge = false;
    vma.host_prot = host;
    vma.phys_areas.clear();

    Zeph::MemoryObserver* obs = Observer();
    VAddr cur = start;
    u64 left = length;
    for (auto p = dmem_map_.begin(); left != 0 && p != dmem_map_.end(); ++p) {
        if (p->second.state != PhysPooled) {
            continue;
        }
        const u64 part = std::min(p->second.size, left);
        auto piece = CarvePhysArea(dmem_map_, p->second.base, part);
        piece->second.state = PhysCommitted;
        piece->second.memory_type = memory_type;
        vma.phys_areas.emplace(cur - start, piece->second);
        impl_.Map(cur, static_cast<s64>(piece->second.base), part, host ? PageReadWrite : PageNoAccess);
        if (obs) {
            obs->OnBackingChanged(cur, part);
        }
        p = MergePhys(dmem_map_, piece);
        cur += part;
        left -= part;
    }
    ASSERT_MSG(left == 0, "Failed to commit pooled memory");
    MergeVMA(it);
    excl.Release();
    if (obs && BelowBackedLimit(start, length)) {
        obs->OnMapped(start, length);
    }
    return 0;
}

s32 MemoryManager::PoolDecommit(VAddr addr, u64 length) {
    std::unique_lock lock{mutex_};
    VAddr start = 0;
    // The same rounding as a commit, so a decommit undoes exactly what the commit made.
    if (!RoundUp(addr, kPoolBlock, &start) || !IsValidRangeLocked(start, length)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return kErrorEINVAL;
    }
    const VAddr end = start + length;
    for (auto it = FindVMA(start); it != vma_map_.end() && it->second.base < end; ++it) {
        if (it->second.type != VMAType::Pooled && it->second.type != VMAType::PoolReserved) {
            LOG_ERROR(Kernel_Vmm, "Attempting to decommit non-pooled memory!");
            return kErrorEINVAL;
        }
    }
    Zeph::MemoryObserver* obs = Observer();
    if (obs && BelowBackedLimit(start, length)) {
        obs->OnBeforeChange(start, length);
    }
    ExclusiveGuard excl{*this};
    VAddr cur = start;
    while (cur < end) {
        auto it = FindVMA(cur);
        const u64 offset = cur - it->second.base;
        const u64 part = std::min(it->second.size - offset, end - cur);
        if (it->second.type == VMAType::Pooled) {
            pool_budget_ += part;
            u64 covered = 0;
            for (const auto& [off, piece] : it->second.phys_areas) {
                const u64 s = std::max(off, offset);
                const u64 e = std::min(off + piece.size, offset + part);
                if (s >= e) {
                    continue;
                }
                ForEachPhysPart(dmem_map_, piece.base + (s - off), e - s, [this](PhysMap::iterator p) {
                    p->second.state = PhysPooled;
                    MergePhys(dmem_map_, p);
                });
                covered += e - s;
            }
            ASSERT_MSG(covered == part, "Failed to decommit pooled memory");
        }
        auto carved = CarveVMA(cur, part);
        VirtualMemoryArea& vma = carved->second;
        vma.type = VMAType::PoolReserved;
        vma.prot = MemoryProt::NoAccess;
        vma.disallow_merge = false;
        vma.name = "anon";
        vma.phys_areas.clear();
        vma.host_prot = 0;
        MergeVMA(carved);
        cur += part;
    }
    impl_.Unmap(start, length);
    if (obs) {
        obs->OnBackingChanged(start, length);
    }
    return 0;
}

u64 MemoryManager::PoolCommittedBytes() const {
    SharedGuard guard{*this};
    u64 total = 0;
    for (const auto& [base, a] : dmem_map_) {
        if (a.state == PhysCommitted) {
            total += a.size;
        }
    }
    return total;
}

// ---- copies ----

std::vector<VirtualMemoryArea> MemoryManager::Areas() const {
    SharedGuard guard{*this};
    std::vector<VirtualMemoryArea> out;
    for (const auto& [base, vma] : vma_map_) {
        out.push_back(vma);
    }
    return out;
}

std::vector<PhysicalMemoryArea> MemoryManager::DirectAreas() const {
    SharedGuard guard{*this};
    std::vector<PhysicalMemoryArea> out;
    for (const auto& [base, a] : dmem_map_) {
        out.push_back(a);
    }
    return out;
}

std::vector<PhysicalMemoryArea> MemoryManager::FlexibleAreas() const {
    SharedGuard guard{*this};
    std::vector<PhysicalMemoryArea> out;
    for (const auto& [base, a] : fmem_map_) {
        out.push_back(a);
    }
    return out;
}

} // namespace Core
