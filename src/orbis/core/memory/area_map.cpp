// The area map: the guest address space as typed areas, their mapping, protection and queries.
#include "orbis/core/memory/memory_manager.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/memory/memory_internal.h"
#include "orbis/core/memory/memory_observer.h"

namespace Core {

using namespace MemoryInternal;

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
    if (Common::RoundUp(hint, align, r)) {
        auto it = FindVMA(r);
        if (fits(it->second, r)) {
            return r;
        }
        const VAddr user_end = impl_.UserBase() + impl_.UserSize();
        for (++it; it != vma_map_.end(); ++it) {
            if (!it->second.IsFree()) {
                continue;
            }
            if (!Common::RoundUp(it->second.base, align, r)) {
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
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    const VirtualMemoryArea& vma = FindVMA(addr)->second;
    if (!vma.IsFree() || vma.End() - addr < size) {
        LOG_ERROR(Kernel_Vmm, "Unable to map {:#x} bytes at address {:#x}", size, addr);
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    return 0;
}

MemoryManager::VMAMap::iterator MemoryManager::CreateArea(VAddr addr, u64 size, MemoryProt prot,
                                                          MemoryMapFlags flags, VMAType type, std::string_view name) {
    if (Any(flags, MemoryMapFlags::Fixed)) {
        u64 done = 0;
        while (done < size) {
            done += UnmapBytesFromEntry(addr + done, FindVMA(addr + done)->second, size - done);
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
    NoteGuestWrites(vma);
    return it;
}

s32 MemoryManager::MapMemory(VAddr* out_addr, VAddr addr, u64 size, MemoryProt prot, MemoryMapFlags flags,
                             VMAType type, std::string_view name, bool no_alias, s64 phys_addr, u64 alignment) {
    std::unique_lock lock{mutex_};
    const bool fixed = Any(flags, MemoryMapFlags::Fixed);
    // The host maps whole 4 KiB pages only.
    if (size == 0 || size % 0x1000 != 0 || (fixed && addr % 0x1000 != 0)) {
        LOG_ERROR(Kernel_Vmm, "Invalid mapping of {:#x} bytes at {:#x}", size, addr);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if ((type == VMAType::Direct) != (phys_addr != -1)) {
        LOG_ERROR(Kernel_Vmm, "Invalid physical address {:#x} for a mapping of type {}", phys_addr, u32(type));
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (type == VMAType::Flexible && size > total_flexible_size_ - flexible_used_) {
        LOG_ERROR(Kernel_Vmm, "Out of flexible memory, available flexible memory = {:#x} requested size = {:#x}",
                  total_flexible_size_ - flexible_used_, size);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (phys_addr != -1) {
        const PAddr q = static_cast<PAddr>(phys_addr);
        if (phys_addr < 0 || size > total_direct_size_ || q > total_direct_size_ - size) {
            LOG_ERROR(Kernel_Vmm, "Unable to map {:#x} bytes at physical address {:#x}", size, q);
            return ORBIS_KERNEL_ERROR_ENOMEM;
        }
        for (auto it = FindPhys(dmem_map_, q); it != dmem_map_.end() && it->second.base < q + size; ++it) {
            const s32 state = it->second.state;
            if (state == PhysAllocated || (state == PhysMapped && !no_alias)) {
                continue;
            }
            LOG_ERROR(Kernel_Vmm, "Unable to map {:#x} bytes at physical address {:#x}", size, q);
            return state == PhysMapped ? ORBIS_KERNEL_ERROR_EBUSY : ORBIS_KERNEL_ERROR_ENOMEM;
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
            return ORBIS_KERNEL_ERROR_ENOMEM;
        }
    } else {
        addr = SearchFree(addr == 0 ? kDefaultMapBase : addr, size,
                          static_cast<u32>(alignment == 0 ? kGuestPage : alignment));
        if (addr == static_cast<VAddr>(-1)) {
            return ORBIS_KERNEL_ERROR_ENOMEM;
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
    if (size == 0 || !Common::RoundUp(size, kGuestPage, n) || !IsValidRangeLocked(v, n)) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} size = {:#x} is outside the memory map", v, n);
        return ORBIS_KERNEL_ERROR_EINVAL;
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
        const u64 n = UnmapBytesFromEntry(addr + done, FindVMA(addr + done)->second, size - done);
        ASSERT_MSG(n != 0, "Failed to unmap memory, progress is impossible");
        done += n;
    }
}

u64 MemoryManager::UnmapBytesFromEntry(VAddr addr, const VirtualMemoryArea& vma, u64 size) {
    const u64 k = addr - vma.base;
    const u64 m = std::min(size, vma.size - k);
    const VMAType type = vma.type;
    if (type == VMAType::Free) {
        return m;
    }
    // Freed flexible memory is zeroed once the view has no access: no guest write can reach it
    // after its zeroing. Most areas hold one piece; more go to the heap.
    struct FreedPiece {
        PAddr phys;
        u64 size;
    };
    std::array<FreedPiece, 4> freed_inline;
    std::vector<FreedPiece> freed_more;
    std::size_t freed_count = 0;
    auto note_freed = [&](PAddr phys, u64 len) {
        if (freed_count < freed_inline.size()) {
            freed_inline[freed_count] = {phys, len};
        } else {
            freed_more.push_back({phys, len});
        }
        ++freed_count;
    };
    // Everything read from the area is read before the map changes below: it may be the map's own.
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
            if (type == VMAType::Flexible) {
                auto p = CarvePhysArea(fmem_map_, phys, len);
                p->second.state = PhysFree;
                MergePhys(fmem_map_, p);
                note_freed(phys, len);
                flexible_used_ -= len;
            } else if (type == VMAType::Direct) {
                ForEachPhysPart(dmem_map_, phys, len, [this](PhysMap::iterator p) {
                    p->second.state = PhysAllocated;
                    MergePhys(dmem_map_, p);
                });
            } else if (type == VMAType::Pooled) {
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
    NoteGuestWrites(freed);
    MergeVMA(it);
    if (type != VMAType::Reserved && type != VMAType::PoolReserved) {
        impl_.Unmap(addr, m);
        for (std::size_t i = 0; i < freed_count; ++i) {
            const FreedPiece& piece = i < freed_inline.size() ? freed_inline[i] : freed_more[i - freed_inline.size()];
            impl_.ZeroBacking(piece.phys, piece.size);
        }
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
        return ORBIS_KERNEL_ERROR_EACCES;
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

s32 MemoryManager::Protect(VAddr addr, u64 size, MemoryProt prot) { return ProtectAreas(addr, size, prot, false); }

s32 MemoryManager::ProtectImage(VAddr addr, u64 size, MemoryProt prot) { return ProtectAreas(addr, size, prot, true); }

s32 MemoryManager::ProtectAreas(VAddr addr, u64 size, MemoryProt prot, bool host_as_guest) {
    PairGuard guard{*this};
    if (!IsValidRangeLocked(addr, size)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const MemoryProt c = WriteImpliesRead(prot);
    u32 host = 0;
    if (host_as_guest) {
        host = (Any(c, MemoryProt::CpuRead) ? 1 : 0) | (Any(c, MemoryProt::CpuWrite) ? 2 : 0);
    } else {
        host = Any(c, MemoryProt::CpuReadWrite | MemoryProt::GpuReadWrite) ? 3 : 0;
    }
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
                return ORBIS_KERNEL_ERROR_ENOMEM;
            }
        }
        it = CarveVMA(cur, part_end - cur);
        it->second.prot = no_exec ? (c & ~MemoryProt::CpuExec) : c;
        if (type != VMAType::Reserved) {
            it->second.host_prot = host;
        }
        NoteGuestWrites(it->second);
        MergeVMA(it);
        cur = part_end;
    }
    return 0;
}

s32 MemoryManager::VirtualQuery(VAddr addr, s32 flags, OrbisVirtualQueryInfo* info) {
    if (addr < impl_.SystemManagedBase()) {
        if (flags == 0) {
            LOG_WARNING(Kernel_Vmm, "VirtualQuery on free memory region");
            return ORBIS_KERNEL_ERROR_EACCES;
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
            return ORBIS_KERNEL_ERROR_EACCES;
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
        return ORBIS_KERNEL_ERROR_EACCES;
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
    if (!Common::RoundUp(size, kGuestPage, n) || !IsValidRangeLocked(v, n)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", v);
        return ORBIS_KERNEL_ERROR_EINVAL;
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
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const VirtualMemoryArea& vma = FindVMA(addr)->second;
    if (vma.IsFree()) {
        return ORBIS_KERNEL_ERROR_EACCES;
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

bool MemoryManager::RangeInUse(VAddr addr, u64 size) {
    SharedGuard guard{*this};
    if (!IsValidRangeLocked(addr, size)) {
        return false;
    }
    // An empty range asks about the area at addr.
    const VAddr end = addr + std::max<u64>(size, 1);
    for (auto it = FindVMA(addr); it != vma_map_.end() && it->second.base < end; ++it) {
        if (it->second.IsFree()) {
            return false;
        }
    }
    return true;
}

} // namespace Core
