#pragma once
// What the memory manager's own files share: result codes, range helpers and the lock guards.
// Not for use outside src/orbis/core/memory.
#include "orbis/common/error_codes.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/memory_manager.h"

namespace Core::MemoryInternal {

using Libraries::Kernel::ORBIS_KERNEL_ERROR_ENOENT;
using Libraries::Kernel::ORBIS_KERNEL_ERROR_EBADF;
using Libraries::Kernel::ORBIS_KERNEL_ERROR_ENOMEM;
using Libraries::Kernel::ORBIS_KERNEL_ERROR_EACCES;
using Libraries::Kernel::ORBIS_KERNEL_ERROR_EBUSY;
using Libraries::Kernel::ORBIS_KERNEL_ERROR_EINVAL;

constexpr u64 kMiB = 0x100000;

// [addr, addr + size) ends at or below 1 TiB: the observer only hears of those ranges.
inline bool BelowBackedLimit(VAddr addr, u64 size) { return size <= kBackedLimit && addr <= kBackedLimit - size; }

inline bool HasPhysPieces(VMAType t) { return t == VMAType::Direct || t == VMAType::Flexible || t == VMAType::Pooled; }

inline bool HostUnmapped(VMAType t) {
    return t == VMAType::Free || t == VMAType::Reserved || t == VMAType::PoolReserved;
}

inline MemoryProt WriteImpliesRead(MemoryProt p) {
    return Any(p, MemoryProt::CpuWrite) ? p | MemoryProt::CpuRead : p;
}

// Tells the checked access what the area's protection says of the guest's writes; called
// wherever an area's type or protection is set.
inline void NoteGuestWrites(const VirtualMemoryArea& vma) {
    SetGuestWritesRefused(vma.base, vma.size, !HostUnmapped(vma.type) && !Any(vma.prot, MemoryProt::CpuWrite));
}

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

} // namespace Core::MemoryInternal
