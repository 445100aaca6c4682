// The memory pool: direct memory set aside, then committed and decommitted in blocks.
#include "orbis/core/memory/memory_manager.h"

#include <algorithm>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/memory/memory_internal.h"
#include "orbis/core/memory/memory_observer.h"

namespace Core {

using namespace MemoryInternal;

namespace {
// Default alignment for PoolExpand, and the step to which commit and decommit round the address
// up. The length is not rounded: address 0x204000 with length 0x10000 means [0x210000, 0x220000).
constexpr u64 kPoolBlock = 0x10000;
}

// First-fit search in address order, starting with the piece that holds search_start. A free piece
// [0x14000, 0x40000) with alignment 0x10000 gives candidate 0x20000 and just fits a length of
// 0x20000. The memory is only set aside here; no guest address is mapped until PoolCommit.
s64 MemoryManager::PoolExpand(PAddr search_start, PAddr search_end, u64 length, u64 alignment) {
    PairGuard guard{*this};
    if (alignment == 0) {
        alignment = kPoolBlock;
    }
    auto it = FindPhys(dmem_map_, search_start);
    PAddr candidate = 0;
    bool ok =
        Common::RoundUp(it->second.base < search_start ? search_start : it->second.base, alignment, candidate);
    auto fits = [&](const PhysicalMemoryArea& a) {
        // Rounding up can push the candidate past the piece's end, so that is tested before the
        // subtraction, which would otherwise wrap. A failed rounding makes ok false and the piece
        // is passed over.
        return ok && a.state == PhysFree && candidate >= a.base && candidate <= a.End() && length <= a.End() - candidate;
    };
    while (it != dmem_map_.end() && !fits(it->second)) {
        if (++it == dmem_map_.end()) {
            break;
        }
        ok = Common::RoundUp(it->second.base, alignment, candidate);
    }
    // Memory beyond the search end is not what the game asked for.
    if (it == dmem_map_.end() || length > search_end || candidate > search_end - length) {
        LOG_ERROR(Kernel_Vmm, "Unable to find free direct memory area: size = {:#x}", length);
        return -1;
    }
    auto piece = CarvePhysArea(dmem_map_, candidate, length);
    piece->second.memory_type = 3;
    piece->second.state = PhysPooled;
    // The budget moves with the PhysPooled state: expanding and decommitting add to it, committing
    // takes from it.
    pool_budget_ += length;
    return static_cast<s64>(candidate);
}

// Turns part of one PoolReserved area into Pooled memory backed by whatever pooled pieces come
// first. The checks all come before the budget is touched, so a refused commit changes nothing.
s32 MemoryManager::PoolCommit(VAddr addr, u64 length, s32 memory_type, MemoryProt prot) {
    std::unique_lock lock{mutex_};
    ExclusiveGuard excl{*this};
    VAddr start = 0;
    if (!Common::RoundUp(addr, kPoolBlock, start) || !IsValidRangeLocked(addr, length) ||
        !IsValidRangeLocked(start, length)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    auto it = FindVMA(start);
    if (it->second.type != VMAType::PoolReserved) {
        LOG_ERROR(Kernel_Vmm, "Attempting to commit non-pooled memory at {:#x}", start);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // The range must fit inside this single area; a following PoolReserved area does not count
    // towards it. Comparing with the remaining size avoids overflow in start + length.
    if (start < it->second.base || length > it->second.End() - start) {
        LOG_ERROR(Kernel_Vmm, "Pooled region {:#x} to {:#x} is not large enough to commit from {:#x} to {:#x}",
                  it->second.base, it->second.End(), start, start + length);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // A commit of exactly the remaining budget is fine.
    if (pool_budget_ < length) {
        LOG_ERROR(Kernel_Vmm, "Not enough pooled memory to perform mapping");
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    pool_budget_ -= length;

    const MemoryProt c = WriteImpliesRead(prot);
    // Any CPU or GPU read or write right opens the pages for both on the host, so CpuRead alone
    // still gives 3. The guest's missing write right is recorded by NoteGuestWrites instead.
    const u32 host = Any(c, MemoryProt::CpuReadWrite | MemoryProt::GpuReadWrite) ? 3 : 0;
    it = CarveVMA(start, length);
    VirtualMemoryArea& vma = it->second;
    vma.type = VMAType::Pooled;
    vma.prot = c;
    vma.name = "anon";
    vma.disallow_merge = false;
    vma.host_prot = host;
    vma.phys_areas.clear();
    NoteGuestWrites(vma);

    Zeph::MemoryObserver* obs = Observer();
    VAddr cur = start;
    u64 left = length;
    // Takes pooled pieces from the lowest address up, so the backing may be scattered. With pieces
    // of 0x10000 and 0x30000 bytes, a commit of 0x20000 uses all of the first and 0x10000 of the
    // second, recorded at offsets 0 and 0x10000.
    for (auto p = dmem_map_.begin(); left != 0 && p != dmem_map_.end(); ++p) {
        if (p->second.state != PhysPooled) {
            continue;
        }
        const u64 part = std::min(p->second.size, left);
        auto piece = CarvePhysArea(dmem_map_, p->second.base, part);
        piece->second.state = PhysCommitted;
        piece->second.memory_type = memory_type;
        // Copied after state and type are set, so that the area's record matches the physical map.
        vma.phys_areas.emplace(cur - start, piece->second);
        impl_.Map(cur, static_cast<s64>(piece->second.base), part, host ? PageReadWrite : PageNoAccess);
        if (obs) {
            // Runs with the exclusive lock held, so the observer must not take the shared lock in
            // this callback.
            obs->OnBackingChanged(cur, part);
        }
        // Merging may remove the carved entry, so the loop goes on from the iterator the merge
        // returns.
        p = MergePhys(dmem_map_, piece);
        cur += part;
        left -= part;
    }
    // Holds as long as the budget never exceeds the bytes in PhysPooled pieces.
    ASSERT_MSG(left == 0, "Failed to commit pooled memory");
    MergeVMA(it);
    // Readers may enter again before the observer is told, while the mapping mutex still keeps
    // other changes out.
    excl.Release();
    if (obs && BelowBackedLimit(start, length)) {
        obs->OnMapped(start, length);
    }
    return 0;
}

s32 MemoryManager::PoolDecommit(VAddr addr, u64 length) {
    // The mutex alone is enough for the checks, because every change to the maps takes it first.
    // The exclusive lock follows only when the maps are about to change.
    std::unique_lock lock{mutex_};
    VAddr start = 0;
    // The same rounding as a commit, so a decommit undoes exactly what the commit made.
    if (!Common::RoundUp(addr, kPoolBlock, start) || !IsValidRangeLocked(start, length)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const VAddr end = start + length;
    for (auto it = FindVMA(start); it != vma_map_.end() && it->second.base < end; ++it) {
        // Parts that are already PoolReserved are accepted, so a range may include blocks that are
        // not committed; they add nothing to the budget.
        if (it->second.type != VMAType::Pooled && it->second.type != VMAType::PoolReserved) {
            LOG_ERROR(Kernel_Vmm, "Attempting to decommit non-pooled memory!");
            return ORBIS_KERNEL_ERROR_EINVAL;
        }
    }
    Zeph::MemoryObserver* obs = Observer();
    if (obs && BelowBackedLimit(start, length)) {
        obs->OnBeforeChange(start, length);
    }
    ExclusiveGuard excl{*this};
    VAddr cur = start;
    while (cur < end) {
        // Looked up afresh on each pass, since the merge at the end may have joined the previous
        // entry with its neighbours.
        auto it = FindVMA(cur);
        const u64 offset = cur - it->second.base;
        const u64 part = std::min(it->second.size - offset, end - cur);
        if (it->second.type == VMAType::Pooled) {
            pool_budget_ += part;
            u64 covered = 0;
            for (const auto& [off, piece] : it->second.phys_areas) {
                // Clips each backing piece to the part being decommitted. A piece at offset
                // 0x10000 of size 0x20000, against a part at offset 0x20000 of size 0x10000, gives
                // 0x20000 to 0x30000, which starts 0x10000 into the piece. This must come before
                // the area's phys_areas are cleared.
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
        NoteGuestWrites(vma);
        MergeVMA(carved);
        cur += part;
    }
    // One host unmap covers the whole range, still under the exclusive lock, so no reader sees
    // reserved areas whose pages are still mapped.
    impl_.Unmap(start, length);
    if (obs) {
        obs->OnBackingChanged(start, length);
    }
    return 0;
}

u64 MemoryManager::PoolCommittedBytes() const {
    // Takes the shared lock itself, so it must not be called with the exclusive lock held.
    SharedGuard guard{*this};
    u64 total = 0;
    for (const auto& [base, a] : dmem_map_) {
        if (a.state == PhysCommitted) {
            total += a.size;
        }
    }
    return total;
}

} // namespace Core
