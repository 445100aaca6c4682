// The physical maps: direct and flexible memory as ordered areas with their states.
#include "orbis/core/memory/memory_manager.h"

#include <algorithm>
#include <cstring>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/memory/memory_internal.h"
#include "orbis/core/memory/memory_observer.h"

namespace Core {

using namespace MemoryInternal;

// Steps back from the first area above addr, which gives the area starting at or below it. An addr
// below the first area yields that first area, one past the end yields the last, and an empty map
// yields end(), so callers compare the bounds themselves.
MemoryManager::PhysMap::iterator MemoryManager::FindPhys(PhysMap& map, PAddr addr) {
    auto it = map.upper_bound(addr);
    if (it != map.begin()) {
        --it;
    }
    return it;
}

// The left part keeps its key and shrinks; the right part becomes a new entry with the same type
// and state and is returned. Splitting [0x4000, 0x10000) at offset 0x4000 leaves [0x4000, 0x8000)
// and returns [0x8000, 0x10000).
MemoryManager::PhysMap::iterator MemoryManager::SplitPhys(PhysMap& map, PhysMap::iterator it, u64 offset) {
    PhysicalMemoryArea& a = it->second;
    ASSERT(offset > 0 && offset < a.size);
    const PhysicalMemoryArea right{a.base + offset, a.size - offset, a.memory_type, a.state};
    a.size = offset;
    return map.emplace_hint(std::next(it), right.base, right);
}

// Isolates the range as an entry of its own, so a caller can change its state without touching the
// rest. The range must lie within one area; ForEachPhysPart cuts longer ranges up first.
MemoryManager::PhysMap::iterator MemoryManager::CarvePhysArea(PhysMap& map, PAddr addr, u64 size) {
    auto it = FindPhys(map, addr);
    const PhysicalMemoryArea& a = it->second;
    ASSERT_MSG(addr <= a.End(), "Physical address not in map");
    ASSERT_MSG(addr >= a.base, "Adding an allocation to already allocated region");
    ASSERT_MSG(addr + size - a.base <= a.size, "Mapping cannot fit inside free region: size = {:#x}", size);
    // The tail is cut first, so `it` still names the part holding addr. For [0, 0x10000) with addr
    // and size both 0x4000, this cuts at 0x8000 and the head split then returns [0x4000, 0x8000).
    if (addr + size < a.End()) {
        SplitPhys(map, it, addr + size - a.base);
    }
    if (addr > it->second.base) {
        return SplitPhys(map, it, addr - it->second.base);
    }
    return it;
}

// Joins the area with the direct neighbours that touch it and agree in type and state. When the
// previous area absorbs it, `it` is erased, so a caller that goes on must use the returned
// iterator.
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

// Carves out each area's share of the range for fn. The area is looked up afresh on every pass
// because fn may merge the entry away, while cur, a plain address, survives that.
void MemoryManager::ForEachPhysPart(PhysMap& map, PAddr base, u64 size,
                                    const std::function<void(PhysMap::iterator)>& fn) {
    const PAddr end = base + size;
    for (PAddr cur = base; cur < end;) {
        const auto it = FindPhys(map, cur);
        const u64 n = std::min(it->second.End(), end) - cur;
        // An area ending exactly at cur would give a step of zero and an endless loop.
        ASSERT_MSG(n != 0, "Physical address not in map");
        fn(CarvePhysArea(map, cur, n));
        cur += n;
    }
}

// First fit by address: the lowest free area that can hold the aligned block wins. Returns its
// physical address, or -1.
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
    // search_start may fall inside the first area; later areas are tried from their own base.
    PAddr candidate = std::max(search_start, it->second.base);
    for (; it != dmem_map_.end(); ++it, candidate = it == dmem_map_.end() ? 0 : it->second.base) {
        const PhysicalMemoryArea& a = it->second;
        if (a.state != PhysFree) {
            continue;
        }
        PAddr r = 0;
        // Subtracting instead of adding keeps a huge size from wrapping. In a free area [0,
        // 0x10000) with search_start 0x1000 and alignment 0x4000, r becomes 0x4000 and up to
        // 0xC000 bytes fit.
        if (!Common::RoundUp(candidate, alignment, r) || r > a.End() || size > a.End() - r) {
            continue;
        }
        // Areas come in rising address order, so once one fit passes search_end, every later one
        // would too.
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

// A checked release fails on a range that leaves the map or touches free or pooled memory; an
// unchecked one clips the range and skips such parts. Both work in stages: collect the parts and
// their mappings, unmap, then free.
s32 MemoryManager::ReleaseDirectMemory(PAddr phys_addr, u64 size, bool checked) {
    const bool ends_outside = size > total_direct_size_ || phys_addr > total_direct_size_ - size;
    if (phys_addr >= total_direct_size_ || (checked && ends_outside)) {
        LOG_ERROR(Kernel_Vmm, "phys_addr {:#x}, size {:#x} goes outside dmem map", phys_addr, size);
        return checked ? ORBIS_KERNEL_ERROR_ENOENT : 0;
    }
    const PAddr end = ends_outside ? total_direct_size_ : phys_addr + size;
    std::unique_lock lock{mutex_};

    struct Part {
        PAddr start;
        u64 size;
    };
    // Kept as addresses, not iterators, because carving and merging add and erase map entries.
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
            // Nothing has been changed yet, so a refused release leaves both maps as they were.
            if (checked) {
                LOG_ERROR(Kernel_Vmm, "Attempting to release a free dmem area");
                return ORBIS_KERNEL_ERROR_ENOENT;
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
    // One physical range may be mapped at several addresses, so every direct mapping is searched.
    // The list is completed before unmapping starts, which keeps this loop clear of changes to
    // vma_map_.
    for (const auto& [base, vma] : vma_map_) {
        if (vma.type != VMAType::Direct) {
            continue;
        }
        for (const auto& [offset, piece] : vma.phys_areas) {
            const PAddr s = std::max(piece.base, phys_addr);
            const PAddr e = std::min(piece.End(), end);
            if (s < e) {
                // Turns the physical overlap back into a virtual address: with vma.base 0x100000,
                // offset 0x4000, piece.base 0x20000 and s 0x24000, the result is 0x108000.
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
        LOG_DEBUG(Kernel_Vmm, "Unmapping direct mapping {:#x} with size {:#x}", m.addr, m.size);
        UnmapMemoryImpl(m.addr, m.size);
    }
    // Freed only after the unmapping above. Resetting the type matters as well as the state, since
    // MergePhys joins free neighbours only when both agree.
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
        return ORBIS_KERNEL_ERROR_EACCES;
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
        return ORBIS_KERNEL_ERROR_EACCES;
    }
    const s32 type = it->second.memory_type;
    out->start = it->second.base;
    out->memory_type = type;
    PAddr end = it->second.End();
    // Allocated and mapped areas stay separate entries because their states differ, so the end is
    // carried across them. With [0x4000, 0x8000) allocated and [0x8000, 0xC000) mapped, both of
    // one type, a query at 0x5000 reports 0x4000 to 0xC000.
    for (auto next = std::next(it); next != dmem_map_.end() && next->second.base == end &&
                                    next->second.memory_type == type &&
                                    (next->second.state == PhysAllocated || next->second.state == PhysMapped);
         ++next) {
        end = next->second.End();
    }
    out->end = end;
    return 0;
}

// Reports the bounds of the single area holding addr, without joining neighbours as
// DirectMemoryQuery does.
s32 MemoryManager::GetDirectMemoryType(PAddr addr, s32* memory_type, PAddr* start, PAddr* end) {
    if (addr >= total_direct_size_) {
        LOG_ERROR(Kernel_Vmm, "Unable to find allocated direct memory region to check type!");
        return ORBIS_KERNEL_ERROR_ENOENT;
    }
    SharedGuard guard{*this};
    const auto it = FindPhys(dmem_map_, addr);
    if (it->second.state == PhysFree) {
        LOG_ERROR(Kernel_Vmm, "Unable to find allocated direct memory region to check type!");
        return ORBIS_KERNEL_ERROR_ENOENT;
    }
    *memory_type = it->second.memory_type;
    *start = it->second.base;
    *end = it->second.End();
    return 0;
}

// Takes a virtual range and walks it one VMA at a time; VMAs that are neither direct nor pooled
// are passed over without an error.
s32 MemoryManager::SetDirectMemoryType(VAddr addr, u64 size, s32 memory_type) {
    PairGuard guard{*this};
    if (!IsValidRangeLocked(addr, size)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    while (size != 0) {
        auto it = FindVMA(addr);
        const u64 d = std::min(it->second.End() - addr, size);
        if (it->second.type == VMAType::Direct || it->second.type == VMAType::Pooled) {
            it = CarveVMA(addr, d);
            // The type is held both in the VMA's pieces and in dmem_map_, so both are updated
            // together.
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

// Copies through the backing memory at each piece's physical address, not through addr. On false,
// bytes before the stopping point may already have been written.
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
            // With a piece at offset 0x4000 of size 0x4000, in_area 0x6000 and 0x5000 bytes left,
            // this copies 0x2000 and leaves 0x3000 for the next piece.
            const u64 n = std::min(piece->second.size - in_piece, left);
            std::memcpy(impl_.BackingBase() + piece->second.base + in_piece, src, n);
            src += n;
            cur += n;
            left -= n;
        }
    }
    return left == 0;
}


bool MemoryManager::LargestFreeDirect(PAddr search_start, PAddr search_end, u64 alignment, PAddr* out_addr,
                                      u64* out_size) {
    SharedGuard guard{*this};
    PAddr best_addr = 0;
    u64 best_size = 0;
    auto align = [alignment](u64 v, u64* out) { return Common::RoundUp(v, alignment, *out); };
    for (auto it = FindPhys(dmem_map_, search_start); it != dmem_map_.end(); ++it) {
        const PhysicalMemoryArea& a = it->second;
        if (a.state != PhysFree) {
            continue;
        }
        PAddr candidate = 0;
        u64 usable = 0;
        // Alignment costs the start of the area: for [0x1000, 0x10000) and alignment 0x4000,
        // candidate is 0x4000 and usable 0xC000.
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
        // The strict comparison keeps the lowest address among equal sizes.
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

} // namespace Core
