// Guest files mapped into guest memory.
#include "orbis/core/memory/memory_manager.h"

#include <algorithm>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/core/memory/file_mapping.h"
#include "orbis/core/memory/memory_internal.h"
#include "orbis/core/memory/memory_observer.h"

namespace Core {

using namespace MemoryInternal;

namespace {

// Built on the first call, so an installer that runs during static initialization still finds a
// constructed object.
FileLookup& FileLookupHook() {
    static FileLookup lookup;
    return lookup;
}

} // namespace

void SetFileLookup(FileLookup lookup) { FileLookupHook() = std::move(lookup); }

// The steps run from refusals to changes: arguments, descriptor, protection and address are
// settled before the area is created, so these early returns leave the area map alone. `out_addr`
// is written on success only.
s32 MemoryManager::MapFile(VAddr* out_addr, VAddr addr, u64 size, MemoryProt prot, MemoryMapFlags flags, s32 fd,
                           s64 offset) {
    std::unique_lock lock{mutex_};
    if (size == 0 || size % kGuestPage != 0 || addr % kGuestPage != 0 || offset < 0) {
        LOG_ERROR(Kernel_Vmm, "Invalid file mapping of {:#x} bytes at {:#x}, offset {:#x}", size, addr, offset);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    std::shared_ptr<MappableFile> file;
    // With no lookup installed, every descriptor counts as Invalid and the call answers EBADF.
    const FileLookupStatus status = FileLookupHook() ? FileLookupHook()(fd, file) : FileLookupStatus::Invalid;
    if (status == FileLookupStatus::Invalid || (status == FileLookupStatus::Ok && !file)) {
        LOG_WARNING(Kernel_Vmm, "Invalid file for mmap, fd {}", fd);
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (status == FileLookupStatus::NotRegular) {
        LOG_WARNING(Kernel_Vmm, "Unsupported file type for mmap, fd {}", fd);
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    MemoryProt p = WriteImpliesRead(prot);
    u64 handle = 0;
    if (!file->HasHostFile()) {
        p = p & ~MemoryProt::CpuWrite;
    } else {
        const s64 host = file->HostMappingHandle();
        if (host < 0) {
            // A view of another descriptor would show another file.
            LOG_ERROR(Kernel_Vmm, "No host view of the file of fd {}", fd);
            return Libraries::Kernel::ORBIS_KERNEL_ERROR_EIO;
        }
        handle = static_cast<u64>(host);
        // A writable request on a file opened read-only is not refused: it succeeds with the write
        // bit dropped.
        if (!file->HostWritable()) {
            p = p & ~MemoryProt::CpuWrite;
        }
    }
    // Bits from 0x10 up are refused, so 0x3 passes and 0x13 does not. This comes after the lookup:
    // a bad descriptor with such bits answers EBADF, not EINVAL.
    if (u32(p) >= 0x10) {
        LOG_ERROR(Kernel_Vmm, "A file cannot be mapped to GPU memory, prot {:#x}", u32(p));
        return ORBIS_KERNEL_ERROR_EINVAL;
    }

    // Without Fixed, `addr` is just where the search starts, and NoOverwrite is not looked at.
    if (!Any(flags, MemoryMapFlags::Fixed)) {
        addr = SearchFree(addr == 0 ? kDefaultMapBase : addr, size, static_cast<u32>(kGuestPage));
        if (addr == static_cast<VAddr>(-1)) {
            return ORBIS_KERNEL_ERROR_ENOMEM;
        }
    } else if (Any(flags, MemoryMapFlags::NoOverwrite)) {
        if (const s32 r = CheckFixedNoOverwrite(addr, size); r != 0) {
            return r;
        }
    } else if (!IsValidRangeLocked(addr, size)) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} size = {:#x} is outside the memory map", addr, size);
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }

    Zeph::MemoryObserver* obs = Observer();
    if (obs && BelowBackedLimit(addr, size)) {
        obs->OnBeforeChange(addr, size);
    }
    ExclusiveGuard excl{*this};
    // Execute is dropped from both the area's record and the protection that `file->Map` receives.
    const MemoryProt stored = p & ~MemoryProt::CpuExec;
    auto it = CreateArea(addr, size, stored, flags, VMAType::File, "anon");
    it->second.fd = fd;
    // Read is 1 and write is 2; write is stored together with read, so the value is 3, 1 or 0,
    // never 2.
    it->second.host_prot = Any(p, MemoryProt::CpuWrite) ? 3 : (Any(p, MemoryProt::CpuRead) ? 1 : 0);
    MergeVMA(it);

    int failure = 0;
    FileMapRequest request;
    request.host_mapping_handle = handle;
    // The callback returns nothing, so the first error is kept in `failure` for the check after
    // `file->Map`. It captures that local by reference, so the file must not keep the request
    // beyond the call.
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
            // Write wins over read: 0x2 and 0x3 both give PageReadWrite, 0x1 gives PageReadOnly,
            // and 0x5 takes the branch above to PageExecuteRead.
            page = write ? PageReadWrite : (read ? PageReadOnly : PageNoAccess);
        }
        const int e = impl_.Map(v, static_cast<s64>(off), n, page, static_cast<s32>(h));
        if (e != 0 && failure == 0) {
            failure = e;
        }
    };
    request.map_private_memory = [this](VAddr v, u64 n) { impl_.Map(v, -1, n, PageReadWrite); };
    request.change_protection = [this](VAddr v, u64 n, u32 vp) {
        // Read or write alone becomes both, and execute is kept: 1 gives 3, 5 gives 7, 4 stays 4,
        // 0 stays 0.
        impl_.Protect(v, n, (vp & 3) ? ((vp & 4) | 3) : (vp & 4));
    };
    // The cast keeps the value, since negative offsets were refused at the top.
    file->Map(addr, size, static_cast<u64>(offset), u32(stored), request);
    if (failure != 0) {
        // A file that could not be placed leaves no area behind.
        UnmapMemoryImpl(addr, size);
        return Libraries::Kernel::ErrnoToSceKernelError(Libraries::Kernel::TranslateHostErrno(failure));
    }
    if (obs) {
        obs->OnBackingChanged(addr, size);
    }
    // Exclusive access ends here, while `mutex_` stays held until the return.
    excl.Release();
    *out_addr = addr;
    return 0;
}

} // namespace Core
