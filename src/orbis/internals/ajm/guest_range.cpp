/*
 * Decides whether a guest range may be touched by walking the mapped areas it spans. GuestRangeOk
 * refuses a null address with a non-zero size itself and leaves the rest to the installed check,
 * whose pointer is atomic so that it can be set while other threads read it.
 */
#include "orbis/internals/ajm/guest_range.h"

#include <atomic>

#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/memory_manager.h"

namespace Libraries::Ajm {

namespace {
std::atomic<GuestRangeCheck> g_check{nullptr};
} // namespace

bool MemoryManagerRangeCheck(u64 address, u64 size, bool write) {
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    if (size == 0) {
        return true;
    }
    // Keeps address + size from wrapping, which would make end smaller than address and skip the
    // walk.
    if (address > ~0ull - size) {
        return false;
    }
    const u64 end = address + size;
    u64 cur = address;
    while (cur < end) {
        VAddr start = 0;
        VAddr area_end = 0;
        Core::VMAType type{};
        u32 prot = 0;
        if (!memory->LookupArea(cur, &start, &area_end, &type, &prot)) {
            return false;
        }
        const u32 need = write ? 3u : 1u;
        // An area that ends at or before cur would keep the loop from advancing.
        if ((prot & need) != need || area_end <= cur) {
            return false;
        }
        cur = area_end;
    }
    return !write || !Core::GuestWritesRefused(reinterpret_cast<const void*>(address), size);
}

void SetGuestRangeCheck(GuestRangeCheck check) { g_check.store(check, std::memory_order_release); }

bool GuestRangeOk(u64 address, u64 size, bool write) {
    if (size != 0 && address == 0) {
        return false;
    }
    if (const GuestRangeCheck check = g_check.load(std::memory_order_acquire)) {
        return check(address, size, write);
    }
    return true;
}

} // namespace Libraries::Ajm
