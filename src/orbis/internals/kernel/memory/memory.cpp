/*
 * Carries out the guest's memory calls: it checks the arguments, turns them into a MemoryManager
 * request and translates the result into the form the caller expects. The sceKernel entry points
 * return platform error codes, while most posix ones set GuestErrno and return -1, or an all-ones
 * pointer for a mapping. Named, unnamed and batch variants end in a few shared bodies, so a rule
 * changed in such a body changes for each of them. Guest pointers are probed before they are used,
 * and results are stored only once the manager has succeeded. The order of the checks decides
 * which error a call with several bad arguments gets. The state kept here is the aliasing switch,
 * the heap table pointer and the aperture records; the mappings themselves belong to the manager.
 */
#include "orbis/internals/kernel/memory/memory.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/memory_observer.h"

namespace Libraries::Kernel {

namespace {

using Core::MemoryManager;
using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::VMAType;

constexpr s32 kOk = 0;

// The three sizes are the granules of the calls below: 16 KiB for direct and flexible memory, 64
// KiB for expanding, committing and decommitting the pool, 2 MiB for reserving pool address space.
constexpr u64 k16K = 0x4000;
constexpr u64 k64K = 0x10000;
constexpr u64 k2M = 0x200000;
// Bits tested in the guest's raw flags word. The whole word is also converted to MemoryMapFlags,
// so clearing a bit here hides it from the manager as well.
constexpr s32 kFlagFixed = 0x10;
constexpr s32 kFlagReserveOnly = 0x100;
constexpr s32 kFlagStack = 0x400;
constexpr s32 kFlagAnonymous = 0x1000;
constexpr s32 kFlagSystem = 0x2000;
constexpr s32 kProtCpuExec = 0x4;
constexpr std::size_t kMaxName = 32;

// Once true it stays true. It is read when a direct mapping is made, so switching it on affects
// the mappings requested afterwards.
bool g_dmem_aliasing = false;
void** g_heap_api = nullptr;
// An aperture as the guest gave it, base and size, kept for reading back; the manager's own record
// holds start and end instead.
struct Aperture {
    u64 addr;
    u64 size;
};
Aperture g_apertures[3] = {};

MemoryManager* Mm() { return MemoryManager::Instance(); }

// Zero passes too, because 0 & (0 - 1) is 0. Callers that take an alignment of 0 as "no wish"
// depend on this; the reserve call tests for zero separately.
bool IsPowerOfTwo(u64 v) { return (v & (v - 1)) == 0; }


VAddr ToAddr(const void* p) { return reinterpret_cast<VAddr>(p); }
void* ToPtr(VAddr a) { return reinterpret_cast<void*>(a); }

// A name of 32 bytes or more does not fit the platform's name field.
bool NameTooLong(const char* name) { return strnlen(name, kMaxName) >= kMaxName; }

// Wanted address 0 with the fixed flag: games built with later SDKs are refused; earlier ones
// get an address of the manager's choosing. False when the call must be refused.
bool ApplyFixedWithoutAddress(VAddr addr, s32* flags) {
    if (addr != 0 || (*flags & kFlagFixed) == 0) {
        return true;
    }
    // 0x16fffff itself is still accepted; 0x1700000 is the first version refused.
    if (Mm()->SdkVersion() > 0x16fffff) {
        return false;
    }
    *flags &= ~kFlagFixed;
    // The caller's flags no longer hold the fixed bit, so address 0 reaches the manager as
    // "anywhere" and not as a demand for address 0.
    return true;
}

// Anything but 2 MiB or 64 KiB is printed as 16KB, so a new granule needs its own text here.
const char* UnitText(u64 unit) { return unit == k2M ? "2MB" : unit == k64K ? "64KB" : "16KB"; }

// A mapping's size: a non-zero whole number of `unit`s (16 KiB, 64 KiB or 2 MiB).
s32 CheckMapSize(u64 len, u64 unit) {
    // With a 16 KiB unit, 0x8000 passes as two units and 0x5000 is refused. Lengths are not
    // rounded up here, unlike in posix_mmap.
    if (len == 0 || len % unit != 0) {
        LOG_ERROR(Kernel_Vmm, "Map size is either zero or not {} aligned!", UnitText(unit));
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return kOk;
}

// The length and alignment of a request for physical memory, in whole `unit`s (no alignment: 0).
s32 CheckPhysicalRequest(u64 len, u64 alignment, u64 unit) {
    if (len == 0 || len % unit != 0) {
        LOG_ERROR(Kernel_Vmm, "Length {:#x} is invalid!", len);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // An alignment of 0 passes because 0 % unit is 0. A multiple need not be a power of two:
    // 0xC000 passes for a 16 KiB unit.
    if (alignment % unit != 0) {
        LOG_ERROR(Kernel_Vmm, "Alignment {:#x} is invalid!", alignment);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return kOk;
}

// Direct and pooled memory is never executable; true (and logged) when `prot` asks for it.
bool AsksExecutable(s32 prot) {
    // Only the CPU execute bit counts: a prot of 0x7 is refused and 0x3 passes. Callers choose the
    // error code, which differs between them.
    if ((prot & kProtCpuExec) == 0) {
        return false;
    }
    LOG_ERROR(Kernel_Vmm, "Executable permissions are not allowed.");
    return true;
}

// Shared body of the protect calls and of the batch operations that change protection. It widens
// the range to whole 16 KiB pages, so bytes next to the requested range change as well: address
// 0x5000 with size 0x100 becomes 0x4000 to 0x8000. The memory type is applied only when with_type
// is set; otherwise memory_type is ignored.
s32 ProtectBody(const void* addr, u64 size, s32 prot, bool with_type, s32 memory_type) {
    LOG_DEBUG(Kernel_Vmm, "called addr = {}, size = {:#x}, prot = {:#x}", fmt::ptr(addr), size, prot);
    const VAddr a = ToAddr(addr);
    const VAddr start = a & ~(k16K - 1);
    VAddr end = 0;
    // The first test catches a sum that would wrap around before it is computed; RoundUp then
    // reports an end that cannot be rounded up. Without them a range near the top of the address
    // space could come out with its end below its start.
    if (size > ~0ull - a || !Common::RoundUp(a + size, k16K, end)) {
        LOG_ERROR(Kernel_Vmm, "Range {} + {:#x} does not fit", fmt::ptr(addr), size);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const u64 len = end - start;
    // Reached only for size 0 at a page-aligned address, since any other input spans at least one
    // page.
    if (len == 0) {
        return kOk;
    }
    MemoryManager* m = Mm();
    // Protection goes first, so when the manager refuses the range its memory type is left alone
    // and the observer hears nothing.
    if (const s32 r = m->Protect(start, len, MemoryProt(static_cast<u32>(prot))); r != 0) {
        return r;
    }
    if (with_type) {
        m->SetDirectMemoryType(start, len, memory_type);
    }
    if (auto* obs = m->Observer()) {
        // The observer is told last, with the widened range, when the new protection and type are
        // already in place.
        obs->OnChanged(start, len, false);
    }
    return kOk;
}

// The argument test behind both lock calls. Address 0, an empty range and a range whose end would
// wrap are refused; no alignment is required.
s32 MlockCheck(const void* addr, u64 len) {
    const VAddr a = ToAddr(addr);
    return (a == 0 || len == 0 || len > ~0ull - a) ? ORBIS_KERNEL_ERROR_EINVAL : kOk;
}

} // namespace

// ---- direct memory ----

u64 sceKernelGetDirectMemorySize() {
    LOG_TRACE(Kernel_Vmm, "called");
    return Mm()->TotalDirectSize();
}

// Picks a physical range inside the search window and hands back its offset; nothing is mapped
// into the address space here. A window that is too small and a window without a fitting free
// range both give EAGAIN, while malformed arguments give EINVAL.
s32 sceKernelAllocateDirectMemory(s64 search_start, s64 search_end, u64 len, u64 alignment, s32 memory_type,
                                  s64* phys_addr_out) {
    if (Core::BadGuestOut(phys_addr_out)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (search_start < 0 || search_end < 0) {
        LOG_ERROR(Kernel_Vmm, "Invalid parameters!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (const s32 r = CheckPhysicalRequest(len, alignment, k16K); r != kOk) {
        return r;
    }
    if (memory_type >= 11) {
        LOG_ERROR(Kernel_Vmm, "Memory type {:#x} is invalid!", memory_type);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!phys_addr_out) {
        LOG_ERROR(Kernel_Vmm, "Result physical address pointer is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Both values are known to be non-negative here, so the conversion keeps them and the
    // arithmetic below can be unsigned.
    const u64 start = static_cast<u64>(search_start);
    const u64 end = static_cast<u64>(search_end);
    // The reversed or empty window has to be tested first: only then is end - start a true size
    // and not a wrapped one. A window from 0x10000 to 0x18000 holds 0x8000 bytes, so a request for
    // 0xC000 stops here without asking the manager.
    if (end <= start || end - start < len || end < len) {
        LOG_ERROR(Kernel_Vmm,
                  "Provided address range is too small! searchStart = {:#x}, searchEnd = {:#x}, length = {:#x}",
                  start, end, len);
        return ORBIS_KERNEL_ERROR_EAGAIN;
    }
    const s64 phys = Mm()->AllocateDirectMemory(start, end, len, alignment, memory_type);
    // -1 is the manager's "nothing found", which is why the offset is kept signed until this test.
    if (phys == -1) {
        return ORBIS_KERNEL_ERROR_EAGAIN;
    }
    *phys_addr_out = phys;
    LOG_DEBUG(Kernel_Vmm,
             "searchStart = {:#x}, searchEnd = {:#x}, len = {:#x}, alignment = {:#x}, memoryType = {:#x}, "
             "physAddrOut = {:#x}",
             start, end, len, alignment, memory_type, phys);
    return kOk;
}

s32 sceKernelAllocateMainDirectMemory(u64 len, u64 alignment, s32 memory_type, s64* phys_addr_out) {
    LOG_TRACE(Kernel_Vmm, "called");
    // The window is all of direct memory, so the remaining checks and error codes are those of the
    // general call.
    return sceKernelAllocateDirectMemory(0, static_cast<s64>(Mm()->TotalDirectSize()), len, alignment, memory_type,
                                         phys_addr_out);
}

s32 sceKernelAvailableDirectMemorySize(u64 search_start, u64 search_end, u64 alignment, u64* phys_addr_out,
                                       u64* size_out) {
    if (Core::BadGuestOut(phys_addr_out) || Core::BadGuestOut(size_out)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_DEBUG(Kernel_Vmm, "called searchStart = {:#x}, searchEnd = {:#x}, alignment = {:#x}", search_start,
             search_end, alignment);
    if (!phys_addr_out || !size_out) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // The manager fills locals, so a failed search leaves both guest values as they were.
    PAddr addr = 0;
    u64 size = 0;
    if (!Mm()->LargestFreeDirect(search_start, search_end, alignment, &addr, &size)) {
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    *phys_addr_out = addr;
    *size_out = size;
    return kOk;
}

namespace {
// Common body of the two release calls. Both refuse a misaligned range and accept an empty one
// without reaching the manager; they differ in the flag given to the manager and in whether its
// verdict is reported.
s32 ReleaseDirect(u64 start, u64 len, bool checked) {
    LOG_DEBUG(Kernel_Vmm, "called start = {:#x}, len = {:#x}", start, len);
    if (start % k16K != 0 || len % k16K != 0) {
        LOG_ERROR(Kernel_Vmm, "Misaligned start or length, start = {:#x}, length = {:#x}", start, len);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (len == 0) {
        return kOk;
    }
    const s32 r = Mm()->ReleaseDirectMemory(start, len, checked);
    // The unchecked form reports success whatever the manager answered, so a caller of it cannot
    // learn that a range was not released. The checked form passes the result on.
    return checked ? r : kOk;
}
} // namespace

s32 sceKernelReleaseDirectMemory(u64 start, u64 len) { return ReleaseDirect(start, len, false); }

s32 sceKernelCheckedReleaseDirectMemory(u64 start, u64 len) { return ReleaseDirect(start, len, true); }

s32 sceKernelDirectMemoryQuery(u64 offset, s32 flags, Core::OrbisQueryInfo* info, u64 /*info_size*/) {
    if (Core::BadGuestOut(info)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_DEBUG(Kernel_Vmm, "called offset = {:#x}, flags = {:#x}", offset, flags);
    if (!info) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Only a flags value of exactly 1 turns the manager's option on; other bits are not looked at.
    return Mm()->DirectMemoryQuery(offset, flags == 1, info);
}

s32 sceKernelGetDirectMemoryType(u64 addr, s32* memory_type, u64* start, u64* end) {
    if (Core::BadGuestOut(memory_type) || Core::BadGuestOut(start) || Core::BadGuestOut(end)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_WARNING(Kernel_Vmm, "called, direct memory addr = {:#x}", addr);
    if (!memory_type || !start || !end) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return Mm()->GetDirectMemoryType(addr, memory_type, start, end);
}

// ---- reserving and mapping ----

s32 sceKernelReserveVirtualRange(void** addr, u64 len, s32 flags, u64 alignment) {
    if (Core::BadGuestOut(addr)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_DEBUG(Kernel_Vmm, "addr = {}, len = {:#x}, flags = {:#x}, alignment = {:#x}",
             fmt::ptr(addr ? *addr : nullptr), len, flags, alignment);
    if (!addr) {
        LOG_ERROR(Kernel_Vmm, "Address is invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (const s32 r = CheckMapSize(len, k16K); r != kOk) {
        return r;
    }
    // Zero leaves the alignment to the manager. Otherwise it must be a power of two from 16 KiB to
    // 2 GiB: 0x8000 passes, 0x2000 is too small, and 0xC000 is a multiple of 16 KiB but no power
    // of two.
    if (alignment != 0 && (!IsPowerOfTwo(alignment) || alignment % k16K != 0 || alignment > 0x80000000)) {
        LOG_ERROR(Kernel_Vmm, "Alignment value is invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const VAddr in = ToAddr(*addr);
    // flags is this call's own copy, so a cleared fixed bit changes the request below and nothing
    // in the caller.
    if (!ApplyFixedWithoutAddress(in, &flags)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    VAddr out = 0;
    const s32 r = Mm()->MapMemory(&out, in, len, MemoryProt::NoAccess, MemoryMapFlags(static_cast<u32>(flags)),
                                  VMAType::Reserved, "anon", false, -1, alignment);
    if (r != 0) {
        return r;
    }
    *addr = ToPtr(out);
    LOG_DEBUG(Kernel_Vmm, "out_addr = {}", fmt::ptr(*addr));
    return kOk;
}

namespace {
// The checks the two direct mapping calls share; 0 when the arguments pass.
s32 CheckDirectMapping(u64 len, s64 direct_start, u64 alignment) {
    // The parts come in a fixed order of length, physical start and alignment, so both calls
    // report the same error for the same mistakes.
    if (const s32 r = CheckMapSize(len, k16K); r != kOk) {
        return r;
    }
    if (static_cast<u64>(direct_start) % k16K != 0) {
        LOG_ERROR(Kernel_Vmm, "Start address is not 16KB aligned!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // An alignment of 0 gets through because IsPowerOfTwo accepts it; the batch calls rely on
    // that, as they pass 0.
    if (!IsPowerOfTwo(alignment) && alignment % k16K != 0) {
        LOG_ERROR(Kernel_Vmm, "Alignment value is invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return kOk;
}
} // namespace

// Maps a physical range that the guest already has an offset for. The unnamed call and the batch
// operation for direct memory come through here, so they get the same checks in the same order.
// addr is read as the wanted address and overwritten only when the mapping succeeds.
s32 sceKernelMapNamedDirectMemory(void** addr, u64 len, s32 prot, s32 flags, s64 direct_start, u64 alignment,
                                  const char* name) {
    if (Core::BadGuestOut(addr) || Core::BadGuestString(name, kMaxName)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_DEBUG(Kernel_Vmm,
             "in_addr = {}, len = {:#x}, prot = {:#x}, flags = {:#x}, phys_addr = {:#x}, alignment = {:#x}, "
             "name = '{}'",
             fmt::ptr(addr ? *addr : nullptr), len, prot, flags, direct_start, alignment, name ? name : "");
    if (!addr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (const s32 r = CheckDirectMapping(len, direct_start, alignment); r != 0) {
        return r;
    }
    if (!name) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (NameTooLong(name)) {
        LOG_ERROR(Kernel_Vmm, "name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    if (AsksExecutable(prot)) {
        return ORBIS_KERNEL_ERROR_EACCES;
    }
    const VAddr in = ToAddr(*addr);
    if (!ApplyFixedWithoutAddress(in, &flags)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    MemoryManager* m = Mm();
    // The manager is asked to rule out aliasing only if three things hold: the game's SDK version
    // is at least 0x2500000, the stack flag is absent, and aliasing has not been switched on.
    // Version 0x2500000 with flags 0x10 and the switch off gives true; adding 0x400 to the flags
    // gives false.
    const bool no_alias = m->SdkVersion() >= 0x2500000 && (flags & kFlagStack) == 0 && !g_dmem_aliasing;
    VAddr out = 0;
    const s32 r = m->MapMemory(&out, in, len, MemoryProt(static_cast<u32>(prot)),
                               MemoryMapFlags(static_cast<u32>(flags)), VMAType::Direct, name, no_alias, direct_start,
                               alignment);
    if (r == 0) {
        *addr = ToPtr(out);
    }
    // This also runs after a failure, when *addr still holds the address the guest asked for.
    LOG_DEBUG(Kernel_Vmm, "out_addr = {}", fmt::ptr(*addr));
    return r;
}

s32 sceKernelMapDirectMemory(void** addr, u64 len, s32 prot, s32 flags, s64 direct_start, u64 alignment) {
    LOG_TRACE(Kernel_Vmm, "called, redirected to sceKernelMapNamedDirectMemory");
    return sceKernelMapNamedDirectMemory(addr, len, prot, flags, direct_start, alignment, "anon");
}

// Maps direct memory and sets its memory type in one call. It differs from the named call in two
// rules: an executable request gives EINVAL instead of EACCES, and the aliasing rule follows the
// switch alone, with neither SDK version nor stack flag considered.
s32 sceKernelMapDirectMemory2(void** addr, u64 len, s32 memory_type, s32 prot, s32 flags, s64 direct_start,
                              u64 alignment) {
    if (Core::BadGuestOut(addr)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_DEBUG(Kernel_Vmm,
             "in_addr = {}, len = {:#x}, prot = {:#x}, flags = {:#x}, phys_addr = {:#x}, alignment = {:#x}",
             fmt::ptr(addr ? *addr : nullptr), len, prot, flags, direct_start, alignment);
    if (!addr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (const s32 r = CheckDirectMapping(len, direct_start, alignment); r != 0) {
        return r;
    }
    if (AsksExecutable(prot)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    MemoryManager* m = Mm();
    VAddr out = 0;
    const s32 r = m->MapMemory(&out, ToAddr(*addr), len, MemoryProt(static_cast<u32>(prot)),
                               MemoryMapFlags(static_cast<u32>(flags)), VMAType::Direct, "anon", !g_dmem_aliasing,
                               direct_start, alignment);
    if (r != 0) {
        return r;
    }
    // The type can be set only now, because the manager may have chosen the address. The guest's
    // pointer is written after this, so a caller finds the address there once mapping and type are
    // both done.
    m->SetDirectMemoryType(out, len, memory_type);
    *addr = ToPtr(out);
    LOG_DEBUG(Kernel_Vmm, "out_addr = {:#x}", out);
    return kOk;
}

namespace {
// Body of the three flexible mapping calls. `system` picks the memory type given to the manager,
// the default placement, and when the fixed-address rule is checked. There is no physical offset
// to give, hence the -1 passed to the manager.
s32 MapFlexible(void** addr, u64 len, s32 prot, s32 flags, const char* name, bool system) {
    if (Core::BadGuestOut(addr) || Core::BadGuestString(name, kMaxName)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_DEBUG(Kernel_Vmm, "in_addr = {}, len = {:#x}, prot = {:#x}, flags = {:#x}, name = '{}'",
             fmt::ptr(addr ? *addr : nullptr), len, prot, flags, name ? name : "");
    if (!addr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (const s32 r = CheckMapSize(len, k16K); r != kOk) {
        return r;
    }
    if (!name) {
        LOG_ERROR(Kernel_Vmm, "name is invalid!");
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    VAddr in = ToAddr(*addr);
    // System mappings settle the fixed-address rule before the name length, game mappings after
    // it. The order shows only when both are wrong: the system call then answers EINVAL and the
    // game call ENAMETOOLONG. In either case a zero address no longer carries the fixed bit past
    // this point, so the default system address below is not sent as a fixed one.
    if (system && !ApplyFixedWithoutAddress(in, &flags)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (NameTooLong(name)) {
        LOG_ERROR(Kernel_Vmm, "name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    if (!system && !ApplyFixedWithoutAddress(in, &flags)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // System memory for the CPU alone goes above the game's own; memory the GPU may use is placed
    // like the game's (from the default mapping area), where the renderer mirrors guest memory.
    if (system && in == 0 && (static_cast<u32>(prot) & u32(MemoryProt::GpuReadWrite)) == 0) {
        in = 0x880000000;
    }
    VAddr out = 0;
    // An alignment of 0 states no wish of its own; the length was already checked to be whole 16
    // KiB pages.
    const s32 r = Mm()->MapMemory(&out, in, len, MemoryProt(static_cast<u32>(prot)),
                                  MemoryMapFlags(static_cast<u32>(flags)),
                                  system ? VMAType::SystemFlexible : VMAType::Flexible, name, false, -1, 0);
    if (r == 0) {
        *addr = ToPtr(out);
    }
    LOG_DEBUG(Kernel_Vmm, "out_addr = {}", fmt::ptr(*addr));
    return r;
}
} // namespace

s32 sceKernelMapNamedFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags, const char* name) {
    return MapFlexible(addr, len, prot, flags, name, false);
}

s32 sceKernelMapFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags) {
    return MapFlexible(addr, len, prot, flags, "anon", false);
}

s32 sceKernelMapNamedSystemFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags, const char* name) {
    return MapFlexible(addr, len, prot, flags, name, true);
}

// One entry point for four kinds of mapping, chosen by flags. Failure is an all-ones pointer with
// the reason in GuestErrno, never a null pointer made by an error path. sceKernelMmap is built on
// that pair, so each failing path has to set GuestErrno before it returns.
void* posix_mmap(void* addr, u64 len, s32 prot, s32 flags, s32 fd, s64 offset) {
    LOG_DEBUG(Kernel_Vmm, "called addr = {}, len = {:#x}, prot = {:#x}, flags = {:#x}, fd = {}, phys_addr = {:#x}",
             fmt::ptr(addr), len, prot, flags, fd, offset);
    void* const failed = reinterpret_cast<void*>(-1);
    if (len == 0) {
        GuestErrno = POSIX_EINVAL;
        LOG_ERROR(Kernel_Vmm, "Invalid length");
        return failed;
    }
    VAddr in = 0;
    u64 size = 0;
    // A wanted address is only a hint unless it is fixed, so 0x5000 is moved up to 0x8000. With
    // the fixed flag the same address is refused, because moving it would break the request.
    if (!Common::RoundUp(ToAddr(addr), k16K, in) || (in != ToAddr(addr) && (flags & kFlagFixed))) {
        GuestErrno = POSIX_EINVAL;
        LOG_ERROR(Kernel_Vmm, "Misaligned input address");
        return failed;
    }
    // The length is rounded up instead of refused: 0x5000 bytes become 0x8000. Zero was turned
    // away earlier, as it would round to an empty mapping.
    if (!Common::RoundUp(len, k16K, size)) {
        GuestErrno = POSIX_EINVAL;
        LOG_ERROR(Kernel_Vmm, "Invalid length");
        return failed;
    }
    MemoryManager* m = Mm();
    const auto mflags = MemoryMapFlags(static_cast<u32>(flags));
    const auto mprot = MemoryProt(static_cast<u32>(prot));
    VAddr out = 0;
    s32 r = 0;
    // The first matching flag wins, in the order anonymous, stack, reserve-only; without any of
    // them fd and offset name a file to map. Flags of 0x1400 therefore give flexible memory, not a
    // stack. The system flag counts only together with the anonymous one.
    if (flags & kFlagAnonymous) {
        r = m->MapMemory(&out, in, size, mprot, mflags,
                         (flags & kFlagSystem) ? VMAType::SystemFlexible : VMAType::Flexible, "anon", false, -1, 0);
    } else if (flags & kFlagStack) {
        r = m->MapMemory(&out, in, size, mprot, mflags, VMAType::Stack, "anon", false, -1, 0);
    } else if (flags & kFlagReserveOnly) {
        // A reservation ignores the requested protection and starts without access.
        r = m->MapMemory(&out, in, size, MemoryProt::NoAccess, mflags, VMAType::Reserved, "anon", false, -1, 0);
    } else {
        r = m->MapFile(&out, in, size, mprot, mflags, fd, offset);
    }
    if (r != 0) {
        // The manager answers with platform codes, while this call's contract is an errno.
        GuestErrno = SceKernelErrorToErrno(r);
        LOG_ERROR(Kernel_Vmm, "error = {}", GuestErrno);
        return failed;
    }
    LOG_DEBUG(Kernel_Vmm, "addr_out = {}", fmt::ptr(ToPtr(out)));
    return ToPtr(out);
}

// Wraps posix_mmap and turns its errno back into a platform code. *res is written only on success,
// so a failed call leaves the guest's variable alone.
s32 sceKernelMmap(void* addr, u64 len, s32 prot, s32 flags, s32 fd, s64 offset, void** res) {
    if (Core::BadGuestOut(res)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (!res) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    void* const mapped = posix_mmap(addr, len, prot, flags, fd, offset);
    // The comparison must be with the all-ones pointer, as that is the only failure mark
    // posix_mmap uses.
    if (mapped == reinterpret_cast<void*>(-1)) {
        return ErrnoToSceKernelError(GuestErrno);
    }
    *res = mapped;
    return kOk;
}

s32 sceKernelMunmap(void* addr, u64 len) {
    LOG_DEBUG(Kernel_Vmm, "addr = {}, len = {:#x}", fmt::ptr(addr), len);
    // An empty range is refused here and never reaches the manager. posix_munmap applies the same
    // rule but reports it through GuestErrno.
    if (len == 0) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return Mm()->UnmapMemory(ToAddr(addr), len);
}

s32 posix_munmap(void* addr, u64 len) {
    LOG_DEBUG(Kernel_Vmm, "addr = {}, len = {:#x}", fmt::ptr(addr), len);
    const s32 r = len == 0 ? ORBIS_KERNEL_ERROR_EINVAL : Mm()->UnmapMemory(ToAddr(addr), len);
    // Results that are not negative are flattened to 0, the only success value this form returns.
    if (r >= 0) {
        return 0;
    }
    LOG_ERROR(Kernel_Pthread, "posix_munmap: error = {}", r);
    GuestErrno = SceKernelErrorToErrno(r);
    return -1;
}

// Checks the request and changes nothing: the mapping and its contents stay, and the flexible
// memory counts are not touched here. Address and length must both be non-zero multiples of 16
// KiB.
s32 sceKernelReleaseFlexibleMemory(void* addr, u64 len) {
    const VAddr a = ToAddr(addr);
    if (a == 0 || len == 0 || a % k16K != 0 || len % k16K != 0) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    LOG_DEBUG(Kernel_Vmm, "addr = {}, len = {:#x}", fmt::ptr(addr), len);
    // Only the guest's own flexible memory may be given up; anything else is the runtime's or
    // aliased direct memory.
    if (!Mm()->RangeIsType(a, len, VMAType::Flexible)) {
        LOG_ERROR(Kernel_Vmm, "Range {} + {:#x} is not flexible memory", fmt::ptr(addr), len);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Flexible memory is a shared view of the backing: its contents cannot be dropped without
    // losing them, and keeping them is what the game may rely on (the range stays readable).
    return kOk;
}

s32 sceKernelAvailableFlexibleMemorySize(u64* size) {
    if (Core::BadGuestOut(size)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (!size) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    *size = Mm()->AvailableFlexibleSize();
    LOG_DEBUG(Kernel_Vmm, "called size = {:#x}", *size);
    return kOk;
}

s32 sceKernelConfiguredFlexibleMemorySize(u64* size) {
    if (Core::BadGuestOut(size)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (!size) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    *size = Mm()->TotalFlexibleSize();
    return kOk;
}

// ---- memory pool ----

s32 sceKernelMemoryPoolExpand(u64 search_start, u64 search_end, u64 len, u64 alignment, u64* phys_addr_out) {
    if (Core::BadGuestOut(phys_addr_out)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (search_end <= search_start) {
        LOG_ERROR(Kernel_Vmm, "Provided address range is invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (const s32 r = CheckPhysicalRequest(len, alignment, k64K); r != kOk) {
        return r;
    }
    if (!phys_addr_out) {
        LOG_ERROR(Kernel_Vmm, "Result physical address pointer is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // The subtraction cannot wrap, because a window with its end at or below its start was refused
    // above.
    if (search_end - search_start < len || search_end < len) {
        LOG_ERROR(Kernel_Vmm,
                  "Provided address range is too small! searchStart = {:#x}, searchEnd = {:#x}, length = {:#x}",
                  search_start, search_end, len);
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    const s64 phys = Mm()->PoolExpand(search_start, search_end, len, alignment);
    if (phys == -1) {
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    *phys_addr_out = static_cast<u64>(phys);
    LOG_DEBUG(Kernel_Vmm,
             "searchStart = {:#x}, searchEnd = {:#x}, len = {:#x}, alignment = {:#x}, physAddrOut = {:#x}",
             search_start, search_end, len, alignment, phys);
    return kOk;
}

// Sets aside pool address space without access rights; the commit call supplies memory type and
// protection later. Reserving goes by 2 MiB and committing by 64 KiB, so the smallest reservation
// has room for 32 commit units.
s32 sceKernelMemoryPoolReserve(void* addr_in, u64 len, u64 alignment, s32 flags, void** addr_out) {
    if (Core::BadGuestOut(addr_out)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_DEBUG(Kernel_Vmm, "addr_in = {}, len = {:#x}, alignment = {:#x}, flags = {:#x}", fmt::ptr(addr_in), len,
             alignment, flags);
    if (const s32 r = CheckMapSize(len, k2M); r != kOk) {
        return r;
    }
    if (!IsPowerOfTwo(alignment) && alignment % k2M != 0) {
        LOG_ERROR(Kernel_Vmm, "Alignment value is invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!addr_out) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    VAddr out = 0;
    // An alignment of 0 is replaced by 2 MiB before the manager sees it, so a pool range asked for
    // without a wish still starts on a reservation unit.
    const s32 r = Mm()->MapMemory(&out, ToAddr(addr_in), len, MemoryProt::NoAccess,
                                  MemoryMapFlags(static_cast<u32>(flags)), VMAType::PoolReserved, "anon", false, -1,
                                  alignment == 0 ? k2M : alignment);
    if (r == 0) {
        *addr_out = ToPtr(out);
    }
    return r;
}

// The batch call's opcode 1 comes through here as well. flags is only logged and has no effect on
// the commit.
s32 sceKernelMemoryPoolCommit(void* addr, u64 len, s32 memory_type, s32 prot, s32 flags) {
    if (!addr) {
        LOG_ERROR(Kernel_Vmm, "Address is invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (const s32 r = CheckMapSize(len, k64K); r != kOk) {
        return r;
    }
    if (AsksExecutable(prot)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    LOG_DEBUG(Kernel_Vmm, "addr = {}, len = {:#x}, type = {:#x}, prot = {:#x}, flags = {:#x}", fmt::ptr(addr), len,
             memory_type, prot, flags);
    return Mm()->PoolCommit(ToAddr(addr), len, memory_type, MemoryProt(static_cast<u32>(prot)));
}

// Gives committed units back in steps of 64 KiB. As in the commit call, flags is only logged.
s32 sceKernelMemoryPoolDecommit(void* addr, u64 len, s32 flags) {
    if (!addr) {
        LOG_ERROR(Kernel_Vmm, "Address is invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (const s32 r = CheckMapSize(len, k64K); r != kOk) {
        return r;
    }
    LOG_DEBUG(Kernel_Vmm, "addr = {}, len = {:#x}, flags = {:#x}", fmt::ptr(addr), len, flags);
    return Mm()->PoolDecommit(ToAddr(addr), len);
}

// Runs the entries in order and stops at the first failure. Entries already done stay in effect;
// nothing is rolled back. A null table is refused even when count is 0, unlike in
// sceKernelBatchMap2.
s32 sceKernelMemoryPoolBatch(const OrbisKernelMemoryPoolBatchEntry* entries, s32 count, s32* processed,
                             s32 /*flags*/) {
    // The count > 0 test comes first because a negative count converted to u64 would make the
    // table size enormous.
    if ((count > 0 && Core::BadGuestIn(entries, sizeof(*entries) * static_cast<u64>(count))) ||
        Core::BadGuestOut(processed)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (!entries) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (count <= 0) {
        if (processed) {
            *processed = 0;
        }
        return kOk;
    }
    s32 i = 0;
    s32 r = kOk;
    for (; i < count; ++i) {
        const OrbisKernelMemoryPoolBatchEntry& e = entries[i];
        void* const addr = ToPtr(e.addr);
        // Opcodes 3 and 4 share the protection body, but 4 also sets the memory type. The commit,
        // decommit and protect entries therefore obey the same size and alignment rules as the
        // single calls.
        switch (e.opcode) {
        case 1:
            r = sceKernelMemoryPoolCommit(addr, e.len, e.type, e.prot, static_cast<s32>(e.flags));
            break;
        case 2:
            r = sceKernelMemoryPoolDecommit(addr, e.len, static_cast<s32>(e.flags));
            break;
        case 3:
            r = ProtectBody(addr, e.len, e.prot, false, 0);
            break;
        case 4:
            r = sceKernelMtypeprotect(addr, e.len, e.type, e.prot);
            break;
        case 5:
            LOG_ERROR(Kernel_Vmm, "Unimplemented sceKernelMemoryPoolBatch opcode Move");
            r = ORBIS_KERNEL_ERROR_EINVAL;
            break;
        default:
            r = ORBIS_KERNEL_ERROR_EINVAL;
            break;
        }
        if (r != kOk) {
            break;
        }
    }
    // i is the index of the entry that failed, which equals the number completed. If the third of
    // five entries fails, *processed is 2; if none fails, it is 5.
    if (processed) {
        *processed = i;
    }
    return r;
}

// The caller states how much room it has, and at most that much is written. A smaller size
// receives the leading part of the record, a larger one only the record itself. Null with size 0
// is accepted and writes nothing.
s32 sceKernelMemoryPoolGetBlockStats(OrbisKernelMemoryPoolBlockStats* stats, u64 size) {
    if (Core::BadGuestOut(stats, std::min<u64>(size, sizeof(*stats)))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_WARNING(Kernel_Vmm, "called");
    if (!stats && size != 0) {
        LOG_ERROR(Kernel_Vmm, "Block stats cannot be null");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Committed bytes are counted in 64 KiB blocks, so 0x100000 bytes are reported as 16. The same
    // number goes into the first and third fields, and the other two are always 0.
    const s32 blocks = static_cast<s32>(Mm()->PoolCommittedBytes() / k64K);
    const OrbisKernelMemoryPoolBlockStats record{blocks, 0, blocks, 0};
    if (stats) {
        std::memcpy(stats, &record, std::min<u64>(size, sizeof(record)));
    }
    return kOk;
}

// ---- batch mapping, protection, queries, names ----

s32 sceKernelBatchMap(OrbisKernelBatchMapEntry* entries, s32 count, s32* processed) {
    // This form has no flags of its own, so its map entries are placed at exactly the addresses
    // they name.
    return sceKernelBatchMap2(entries, count, processed, kFlagFixed);
}

// Works through the table in order, stops at the first failure and keeps what earlier entries did.
// `flags` reaches only the two map operations, 0 and 3; the unmap and protect operations do not
// use it.
s32 sceKernelBatchMap2(OrbisKernelBatchMapEntry* entries, s32 count, s32* processed, s32 flags) {
    // The entries are only read, so a game may keep its table in read-only memory; a map entry's
    // start field takes the mapped address, and the map call checks that field for writing.
    if ((count > 0 && Core::BadGuestIn(entries, sizeof(*entries) * static_cast<u64>(count))) ||
        Core::BadGuestOut(processed)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // Without entries to run the call succeeds, and a null table is no error then. The null test
    // follows for a positive count.
    if (count <= 0) {
        if (processed) {
            *processed = 0;
        }
        return kOk;
    }
    if (!entries) {
        if (processed) {
            *processed = 0;
        }
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    s32 i = 0;
    s32 r = kOk;
    for (; i < count; ++i) {
        OrbisKernelBatchMapEntry e;
        // Each entry is copied when its turn comes, not only probed at the start, because an
        // earlier entry of the same batch may have unmapped or protected the memory that holds the
        // table.
        if (!Core::CopyFromGuest(&e, &entries[i], sizeof(e))) {
            r = ORBIS_KERNEL_ERROR_EFAULT;
            break;
        }
        // This bounds operation to 0 through 4, which is why the switch needs no default. A zero
        // length is refused for all five operations before their own checks run.
        if (e.length == 0 || e.operation < 0 || e.operation > 4) {
            r = ORBIS_KERNEL_ERROR_EINVAL;
            break;
        }
        // Points into the guest's table, not at the local copy, so that a map operation can store
        // the address it got where the guest looks for it.
        void** const start = reinterpret_cast<void**>(&entries[i].start);
        switch (e.operation) {
        case 0:
            r = sceKernelMapNamedDirectMemory(start, e.length, e.protection, flags, static_cast<s64>(e.offset), 0,
                                              "anon");
            break;
        case 1:
            LOG_DEBUG(Kernel_Vmm, "addr = {}, len = {:#x}", fmt::ptr(ToPtr(e.start)), e.length);
            r = Mm()->UnmapMemory(e.start, e.length);
            break;
        case 2:
            r = ProtectBody(ToPtr(e.start), e.length, e.protection, false, 0);
            break;
        case 3:
            r = sceKernelMapNamedFlexibleMemory(start, e.length, e.protection, flags, "anon");
            break;
        case 4:
            r = sceKernelMtypeprotect(ToPtr(e.start), e.length, e.type, e.protection);
            break;
        }
        if (r != kOk) {
            LOG_ERROR(Kernel_Vmm, "failed with error code {:#x}", static_cast<u32>(r));
            break;
        }
    }
    // Holds the number of entries completed before the stop, which is also the index of the
    // failing one.
    if (processed) {
        *processed = i;
    }
    return r;
}

s32 sceKernelMprotect(const void* addr, u64 size, s32 prot) { return ProtectBody(addr, size, prot, false, 0); }

s32 posix_mprotect(const void* addr, u64 size, s32 prot) {
    const s32 r = ProtectBody(addr, size, prot, false, 0);
    if (r < 0) {
        GuestErrno = SceKernelErrorToErrno(r);
        return -1;
    }
    return r;
}

// Type and protection change over the same widened 16 KiB range, protection first; ProtectBody
// describes the rounding.
s32 sceKernelMtypeprotect(const void* addr, u64 size, s32 memory_type, s32 prot) {
    return ProtectBody(addr, size, prot, true, memory_type);
}

// Each output is optional and is filled only when the query succeeds. The manager writes to
// locals, so a failed query changes none of them.
s32 sceKernelQueryMemoryProtection(void* addr, void** start, void** end, u32* prot) {
    if (Core::BadGuestOut(start) || Core::BadGuestOut(end) || Core::BadGuestOut(prot)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    VAddr s = 0;
    VAddr e = 0;
    s32 p = 0;
    const s32 r = Mm()->QueryProtection(ToAddr(addr), &s, &e, &p);
    if (r == 0) {
        if (start) {
            *start = ToPtr(s);
        }
        if (end) {
            *end = ToPtr(e);
        }
        if (prot) {
            *prot = static_cast<u32>(p);
        }
    }
    return r;
}

s32 sceKernelVirtualQuery(const void* addr, s32 flags, Core::OrbisVirtualQueryInfo* info, u64 /*info_size*/) {
    if (Core::BadGuestOut(info)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_DEBUG(Kernel_Vmm, "called addr = {}, flags = {:#x}", fmt::ptr(addr), flags);
    if (!info) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return Mm()->VirtualQuery(ToAddr(addr), flags, info);
}

// As in the protection query, start and end may each be null, and neither is written when the
// manager reports a failure.
s32 sceKernelIsStack(void* addr, void** start, void** end) {
    if (Core::BadGuestOut(start) || Core::BadGuestOut(end)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_DEBUG(Kernel_Vmm, "called, addr = {}", fmt::ptr(addr));
    VAddr s = 0;
    VAddr e = 0;
    const s32 r = Mm()->IsStack(ToAddr(addr), &s, &e);
    if (r == 0) {
        if (start) {
            *start = ToPtr(s);
        }
        if (end) {
            *end = ToPtr(e);
        }
    }
    return r;
}

// A missing name gives EFAULT, as in the mapping calls. The length limit counts the terminator, so
// 31 characters is the longest name that passes.
s32 sceKernelSetVirtualRangeName(const void* addr, u64 len, const char* name) {
    if (Core::BadGuestString(name, kMaxName)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (!name) {
        LOG_ERROR(Kernel_Vmm, "name is invalid!");
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (NameTooLong(name)) {
        LOG_ERROR(Kernel_Vmm, "name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    return Mm()->NameVirtualRange(ToAddr(addr), len, name);
}

s32 sceKernelClearVirtualRangeName(const void* addr, u64 len) {
    return Mm()->NameVirtualRange(ToAddr(addr), len, "");
}

// ---- switches, stubs, apertures ----

s32 sceKernelEnableDmemAliasing() {
    LOG_DEBUG(Kernel_Vmm, "called");
    g_dmem_aliasing = true;
    return kOk;
}

// Keeps the guest's pointer and copies nothing, so the table has to stay valid for as long as
// ApplicationHeapApi callers use it.
void _sceKernelRtldSetApplicationHeapAPI(void* heap_api[]) {
    g_heap_api = heap_api;
    // The guest's table starts with its allocator, which is where the linker's view of it
    // begins: the linker allocates thread-local blocks through it.
    Core::GetLinker()->SetHeapApi(reinterpret_cast<const Core::HeapApi*>(heap_api));
}

void** ApplicationHeapApi() { return g_heap_api; }

bool DmemAliasingEnabled() { return g_dmem_aliasing; }

s32 sceKernelIsAddressSanitizerEnabled() {
    LOG_DEBUG(Kernel, "called");
    return 0;
}

// Nothing is locked; only the arguments are checked. A refusal sets GuestErrno and also returns
// the platform code, whereas posix_mlock returns -1.
s32 sceKernelMlock(const void* addr, u64 len) {
    if (MlockCheck(addr, len) != kOk) {
        GuestErrno = POSIX_EINVAL;
        LOG_ERROR(Kernel_Vmm, "addr = {}, len = {:#x}, error = {:#x}", fmt::ptr(addr), len, POSIX_EINVAL);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    LOG_DEBUG(Kernel_Vmm, "(STUBBED) addr = {}, len = {:#x}", fmt::ptr(addr), len);
    return kOk;
}

// Unlocking has the same argument rules and no lock to undo, so the lock call serves for both.
s32 sceKernelMunlock(const void* addr, u64 len) { return sceKernelMlock(addr, len); }

s32 posix_mlock(const void* addr, u64 len) {
    if (MlockCheck(addr, len) != kOk) {
        GuestErrno = POSIX_EINVAL;
        return -1;
    }
    LOG_DEBUG(Kernel_Vmm, "(STUBBED) addr = {}, len = {:#x}", fmt::ptr(addr), len);
    return 0;
}

s32 posix_munlock(const void* addr, u64 len) { return posix_mlock(addr, len); }

// A range the manager does not report as in use gives ENOMEM through GuestErrno. flags is only
// logged.
s32 posix_msync(void* addr, u64 len, s32 flags) {
    // Nothing is written back, but a range that is not mapped is refused as the platform does.
    if (!Mm()->RangeInUse(ToAddr(addr), len)) {
        GuestErrno = POSIX_ENOMEM;
        return -1;
    }
    LOG_ERROR(Kernel_Vmm, "(STUBBED) called, addr = {}, len = {:#x}, flags = {}", fmt::ptr(addr), len, flags);
    return 0;
}

s32 sceKernelSetPrtAperture(s32 id, u64 addr, u64 size) {
    const u32 index = static_cast<u32>(id);
    // The cast sends a negative id above 2. The size limit is tested before the subtraction, which
    // would otherwise wrap. Together the tests keep the aperture between 0x1000000000 and
    // 0xfc00000000: at the lowest base the largest size is 0xec00000000. The base must also be a
    // multiple of 4 KiB.
    if (index > 2 || addr < 0x1000000000 || size > 0xfc00000000 || addr > 0xfc00000000 - size ||
        addr % 0x1000 != 0) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    LOG_WARNING(Kernel_Vmm, "PRT aperture id = {}, address = {:#x}, size = {:#x} is set but not used", id, addr,
                size);
    MemoryManager* m = Mm();
    MemoryManager::PrtAperture& record = m->PrtApertureRecord(index);
    Zeph::MemoryObserver* obs = m->Observer();
    // The old range is announced before the record is overwritten, as record is a reference and
    // its bounds would be gone afterwards. A slot that was never set has no old range to announce.
    if (record.set && obs) {
        obs->OnBeforeChange(record.start, record.end - record.start);
    }
    // The new range is stored before the observer hears of it, so an observer that looks at the
    // record finds the new bounds.
    record = {addr, addr + size, true};
    if (obs) {
        obs->OnMapped(addr, size);
    }
    // This second copy is what sceKernelGetPrtAperture reads, so both records must change
    // together.
    g_apertures[index] = {addr, size};
    return kOk;
}

s32 sceKernelGetPrtAperture(s32 id, u64* addr, u64* size) {
    if (Core::BadGuestOut(addr) || Core::BadGuestOut(size)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const u32 index = static_cast<u32>(id);
    // Only ids 0 to 2 exist. A slot that was never set is no error and reads back as address 0 and
    // size 0.
    if (index > 2) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!addr || !size) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    *addr = g_apertures[index].addr;
    *size = g_apertures[index].size;
    return kOk;
}

} // namespace Libraries::Kernel
