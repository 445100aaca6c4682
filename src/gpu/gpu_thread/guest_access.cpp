/*
 * Decides whether a guest range may be touched by walking the memory manager's areas across it;
 * one unsuitable area refuses the whole range.
 */
#include "gpu/gpu_thread/guest_access.h"

#include "orbis/core/memory/memory_manager.h"

namespace Zeph::GpuThread {

namespace {

constexpr u32 kHostRead = 1;
constexpr u32 kHostWrite = 2;

bool Covered(u64 addr, u64 len, u32 need) {
    if (len == 0) {
        return true;
    }
    // For a sum wrapped past 2^64, limit would lie below addr and the loop would pass the range
    // unchecked.
    if (addr + len < addr) {
        return false;
    }
    const u64 limit = addr + len;
    Core::MemoryManager* mm = Core::MemoryManager::Instance();
    for (u64 a = addr; a < limit;) {
        u64 start = 0;
        u64 end = 0;
        Core::VMAType type{};
        u32 prot = 0;
        // An area ending at or before a would keep the walk from advancing.
        if (!mm->LookupArea(a, &start, &end, &type, &prot) || end <= a) {
            return false;
        }
        if (type == Core::VMAType::Free || type == Core::VMAType::Reserved ||
            type == Core::VMAType::PoolReserved || (prot & need) != need) {
            return false;
        }
        a = end;
    }
    return true;
}

bool Readable(u64 addr, u64 len) { return Covered(addr, len, kHostRead); }
bool Writable(u64 addr, u64 len) { return Covered(addr, len, kHostRead | kHostWrite); }

} // namespace

const GuestAccess& GuestMemoryAccess() {
    static constexpr GuestAccess access{&Readable, &Writable};
    return access;
}

} // namespace Zeph::GpuThread
