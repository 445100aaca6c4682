/*
 * Answers a game's questions about the machine, its own build and its loaded modules, loads
 * further modules and ends the process. Machine answers come from one shared settings record that
 * ConfigureProcess fills, some combined with the attributes in ElfInfo. Module queries check the
 * caller's pointers first, then find a module by handle or address and copy from it, all while
 * holding the linker's mutex, since the module pointer is used only under that lock. Failures come
 * back as kernel error codes.
 */
#include "orbis/internals/kernel/process/process.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "host/process.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/guest_path.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/memory/guest_access.h"

namespace Libraries::Kernel {

namespace {

// Names the module calls read whole: given, but unreadable before a terminator within `max`
// bytes.
bool BadName(const char* name, std::size_t max) {
    // Null is not a bad name here, so each caller tests for it separately and chooses where that
    // error ranks among its others.
    if (name == nullptr) {
        return false;
    }
    const s64 length = Core::GuestStringLength(name, max);
    // A length equal to `max` means no terminator was found in the window: with 1024, the longest
    // accepted name has 1023 characters.
    return length < 0 || length == static_cast<s64>(max);
}

// Marks an answer not computed yet. Real answers are 0 or 1, so they cannot collide with it.
constexpr u32 kNeoUnknown = 0xFFFFFFFFu;

// Each field is atomic by itself, but the record is not updated as a unit: a reader may see one
// new setting beside an old one.
struct ProcessState {
    std::atomic<bool> neo_mode{false};
    std::atomic<bool> devkit_mode{false};
    std::atomic<u32> neo_answer{kNeoUnknown};
    std::atomic<ProcessExitHook> exit_hook{nullptr};
};

// The record is built on the first call, and the language makes that construction thread-safe.
ProcessState& S() {
    static ProcessState state;
    return state;
}

// The module of a valid handle, under the linker's lock; null otherwise.
Core::Module* ModuleOf(Core::Linker& linker, s32 handle) {
    // The sign is tested before the cast, which would turn -1 into a huge index. With three
    // modules, handles 0 to 2 pass.
    if (handle < 0 || static_cast<std::size_t>(handle) >= linker.ModuleCount()) {
        return nullptr;
    }
    return linker.GetModule(handle);
}

// The first module in load order whose image holds `address`, with its handle.
Core::Module* ModuleAt(Core::Linker& linker, u64 address, s32* handle) {
    for (std::size_t i = 0; i < linker.ModuleCount(); ++i) {
        Core::Module* m = linker.GetModule(static_cast<s32>(i));
        // The range is half open: base 0x1000 with size 0x200 holds 0x11FF but not 0x1200.
        // Comparing with the base first keeps the subtraction from wrapping, and subtracting
        // avoids a base plus size that could overflow.
        if (m != nullptr && address >= m->base_virtual_addr && address - m->base_virtual_addr < m->aligned_base_size) {
            *handle = static_cast<s32>(i);
            return m;
        }
    }
    return nullptr;
}

// The module keeps the exception-frame header and table as offsets into its image; the game's
// unwinder reads them at guest addresses. A module without the header names no tables (0), not
// its base.
u64 FrameTableAddress(const Core::Module& m, u64 offset) {
    // Either field proves a header, so one at offset 0 with a size still counts. With base
    // 0x400000, offset 0x1000 then becomes 0x401000.
    const bool has_header = m.eh_frame_hdr_addr != 0 || m.eh_frame_hdr_size != 0;
    return has_header ? m.base_virtual_addr + offset : 0;
}

void FillInfoEx(const Core::Module& m, s32 handle, OrbisModuleInfoEx* info) {
    // Written here because the query by address accepts a record whose size the caller never set.
    info->size = sizeof(OrbisModuleInfoEx);
    std::memcpy(info->name, m.info.name, sizeof(info->name));
    info->handle = handle;
    info->tls_index = m.tls_module_index;
    info->tls_init_addr = m.tls_image_virtual_addr;
    info->tls_init_size = m.tls_init_size;
    info->tls_size = m.tls_size;
    info->tls_offset = m.tls_offset;
    info->tls_align = m.tls_align;
    info->init_proc_addr = m.base_virtual_addr + m.dynamic_info.init_virtual_addr;
    info->fini_proc_addr = m.base_virtual_addr + m.dynamic_info.fini_virtual_addr;
    info->reserved1 = 0;
    info->reserved2 = 0;
    info->eh_frame_hdr_addr = FrameTableAddress(m, m.eh_frame_hdr_addr);
    info->eh_frame_addr = FrameTableAddress(m, m.eh_frame_addr);
    info->eh_frame_hdr_size = m.eh_frame_hdr_size;
    info->eh_frame_size = m.eh_frame_size;
    // The segments are copied as raw bytes, and this compares only total sizes. A change to the
    // order of fields in either struct would pass it and still mix up the values.
    static_assert(sizeof(info->segments) == sizeof(m.info.segments));
    std::memcpy(info->segments, m.info.segments, sizeof(info->segments));
    info->segment_count = m.info.segment_count;
}

// Lists handles in load order. `count` is written only on success; on ENOMEM the array already
// holds the handles that fitted. With modules 0, 1 (system) and 2, skipping system ones, capacity
// 2 yields 0 and 2, while capacity 1 writes 0 and then fails.
s32 ModuleList(s32* handles, u64 capacity, u64* count, bool skip_system) {
    // Only as many handles as there are modules are ever written.
    const u64 most = std::min<u64>(capacity, Core::GetLinker()->ModuleCount());
    // Bounding the capacity also keeps the product from wrapping: 2^62 handles of 4 bytes would
    // come to 0 bytes, whereas with five modules 20 bytes are checked.
    if (Core::BadGuestOut(handles, sizeof(*handles) * most) || Core::BadGuestOut(count)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (handles == nullptr || count == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    Core::Linker& linker = *Core::GetLinker();
    std::lock_guard lock(linker.Mutex());
    u64 written = 0;
    std::size_t index = 0;
    for (; index < linker.ModuleCount(); ++index) {
        Core::Module* m = linker.GetModule(static_cast<s32>(index));
        // A null entry ends the list here, while the search by address steps over it.
        if (m == nullptr) {
            break;
        }
        if (skip_system && m->IsSystemLib()) {
            continue;
        }
        // Full only when another listed module follows: system modules after the last one the
        // second form lists do not make an array of the right size too small.
        if (written == capacity) {
            return ORBIS_KERNEL_ERROR_ENOMEM;
        }
        // The handle is the load index, not the position in the array, so a filtered list can have
        // gaps.
        handles[written++] = static_cast<s32>(index);
    }
    *count = written;
    return 0;
}

s32 ModuleInfo(s32 handle, void* info, bool refuse_system) {
    if (Core::BadGuestOut(info, sizeof(Core::GuestModuleInfo))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (info == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    u64 size = 0;
    // The caller states the record's size in its first eight bytes. They are copied out because an
    // untyped pointer promises no alignment.
    std::memcpy(&size, info, sizeof(size));
    if (size != sizeof(Core::GuestModuleInfo)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    Core::Linker& linker = *Core::GetLinker();
    std::lock_guard lock(linker.Mutex());
    Core::Module* m = ModuleOf(linker, handle);
    if (m == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    if (refuse_system && m->IsSystemLib()) {
        return ORBIS_KERNEL_ERROR_EPERM;
    }
    // Replaces the whole record, including the size field the caller filled in.
    std::memcpy(info, &m->info, sizeof(Core::GuestModuleInfo));
    return 0;
}

} // namespace

void ConfigureProcess(const ProcessConfig& config) {
    S().neo_mode = config.neo_mode;
    S().devkit_mode = config.devkit_mode;
    // Cleared after the new mode is stored, so an answer already cached from the old mode is
    // dropped and the next query computes afresh.
    S().neo_answer = kNeoUnknown;
}

void SetProcessExitHook(ProcessExitHook hook) { S().exit_hook = hook; }

// Gives 1 only when the setting is on and bit 23 of the game's attributes is set: 0x800000 gives 1
// with the mode on and 0 with it off. Threads racing on the first call may both compute, which is
// harmless while the setting stands, as they store the same value.
s32 sceKernelIsNeoMode() {
    const u32 stored = S().neo_answer.load(std::memory_order_acquire);
    if (stored != kNeoUnknown) {
        return static_cast<s32>(stored);
    }
    // Computed once: the answer stays what the game first saw, whatever the settings do later.
    const u32 answer = S().neo_mode ? (ElfInfo::Instance().GetPSFAttributes() >> 23) & 1u : 0u;
    S().neo_answer.store(answer, std::memory_order_release);
    return static_cast<s32>(answer);
}

// Reports the setting alone, so it can be 1 while sceKernelIsNeoMode gives 0 for a game without
// the attribute bit.
s32 sceKernelHasNeoMode() { return S().neo_mode ? 1 : 0; }

s32 sceKernelIsDevkit() {
    const bool devkit = S().devkit_mode;
    LOG_INFO(Lib_Kernel, "called, isDevkit: {}", devkit);
    return devkit ? 1 : 0;
}

s32 sceKernelIsCEX() {
    const bool devkit = S().devkit_mode;
    LOG_INFO(Lib_Kernel, "called, isDevkit: {}", devkit);
    return devkit ? 0 : 1;
}

s32 sceKernelIsProspero() {
    LOG_INFO(Lib_Kernel, "called: returning false");
    return 0;
}

s32 sceKernelIsInSandbox() { return 1; }

s32 sceKernelGetCompiledSdkVersion(u32* ver) {
    if (Core::BadGuestOut(ver)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // Null is EINVAL in this call, where the module queries answer EFAULT.
    if (ver == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    *ver = ElfInfo::Instance().CompiledSdkVer();
    return 0;
}

s32 sceKernelGetMainSocId() {
    LOG_DEBUG(Lib_Kernel, "called");
    // Depends on the setting, not on the game's attribute bit.
    return S().neo_mode ? 0x740F30 : 0x710F10;
}

s32 sceKernelGetCpumode() {
    LOG_DEBUG(Lib_Kernel, "called");
    const u32 attributes = ElfInfo::Instance().GetPSFAttributes();
    const bool bit15 = (attributes & (1u << 15)) != 0;
    const bool bit16 = (attributes & (1u << 16)) != 0;
    // Both bits must be tested before bit 16 alone: 0x18000 gives 2, 0x10000 gives 5, and bit 15
    // alone (0x8000) gives 0 like neither.
    if (bit15 && bit16) {
        return 2;
    }
    return bit16 ? 5 : 0;
}

s32 sceKernelGetCurrentCpu() {
    LOG_DEBUG(Lib_Kernel, "called");
    return 0;
}

u64 sceKernelGetProcParam() {
    Core::Linker& linker = *Core::GetLinker();
    std::lock_guard lock(linker.Mutex());
    // Handle 0, the first module in load order, is taken as the executable; with no modules the
    // answer is 0.
    Core::Module* executable = ModuleOf(linker, 0);
    return executable != nullptr ? executable->proc_param_virtual_addr : 0;
}

s32 posix_getuid() { return 1; }

void exit(s32 status) {
    // A game that ends itself ends normally: its status becomes the process's, and nothing is
    // reported as a crash.
    LOG_INFO(Lib_Kernel, "The game exited with status {}", status);
    // Loaded once, so the pointer tested is the pointer called even if the hook is replaced
    // meanwhile. The hook must run before the termination below.
    if (ProcessExitHook hook = S().exit_hook.load()) {
        hook(status);
    }
    Host::TerminateProcess(status);
}

s32 sceKernelLoadStartModule(const char* name, u64 args, const void* argp, u32 flags, const void* /*option*/,
                             s32* result) {
    if (BadName(name, 1024) || Core::BadGuestOut(result)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // BadName lets null through, and both the log line and the string view below would read it.
    if (name == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_INFO(Lib_Kernel, "called filename = {}, args = {}", name, args);
    if (flags != 0) {
        // No load flag has a meaning here; pretending it had would load something else.
        return ORBIS_KERNEL_ERROR_ENOTSUP;
    }
    const std::string_view text = name;
    // A bare name is looked for in the game's folder: "a.prx" becomes "/app0/a.prx". One slash
    // anywhere, as in "sub/a.prx", leaves the text as given.
    const std::string path = text.find('/') != std::string_view::npos ? std::string(text) : "/app0/" + std::string(text);
    const s32 handle = Core::GetLinker()->LoadAndStartModuleByGuestPath(Core::FileSys::GuestPath(path), args, argp, result);
    // Only -1 is translated; any other value goes back to the game unchanged.
    return handle == -1 ? ORBIS_KERNEL_ERROR_ENOENT : handle;
}

s32 sceKernelDlsym(s32 handle, const char* symbol, void** address) {
    if (BadName(symbol, 4096) || Core::BadGuestOut(address)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    Core::Linker& linker = *Core::GetLinker();
    u64 found = 0;
    {
        std::lock_guard lock(linker.Mutex());
        Core::Module* m = ModuleOf(linker, handle);
        if (m == nullptr) {
            return ORBIS_KERNEL_ERROR_ESRCH;
        }
        // Tested after the handle, so a bad handle with a null symbol answers ESRCH, not EFAULT.
        if (symbol == nullptr || address == nullptr) {
            return ORBIS_KERNEL_ERROR_EFAULT;
        }
        found = m->FindExportByName(symbol);
    }
    *address = reinterpret_cast<void*>(found);
    // A missing symbol shares its code with an invalid handle, but here `address` has been set to
    // null, while a bad handle leaves it untouched.
    return found != 0 ? 0 : ORBIS_KERNEL_ERROR_ESRCH;
}

s32 sceKernelGetModuleInfo(s32 handle, void* info) { return ModuleInfo(handle, info, false); }

s32 sceKernelGetModuleInfo2(s32 handle, void* info) { return ModuleInfo(handle, info, true); }

s32 sceKernelGetModuleInfoInternal(s32 handle, OrbisModuleInfoEx* info) {
    if (Core::BadGuestOut(info)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (info == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // The caller must fill in the size, 424, beforehand; the query by address fills the same
    // record without asking for it.
    if (info->size != sizeof(OrbisModuleInfoEx)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    Core::Linker& linker = *Core::GetLinker();
    std::lock_guard lock(linker.Mutex());
    Core::Module* m = ModuleOf(linker, handle);
    if (m == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    FillInfoEx(*m, handle, info);
    return 0;
}

namespace {

// What the queries by address check first: flags of 3 or more are refused with the caller's
// record cleared, and a null record is a fault. 0 when the query goes on.
template <typename Record>
s32 CheckAddressQuery(s32 flags, Record* info) {
    // Comes first because refusing the flags clears the record, which must be writable by then.
    if (Core::BadGuestOut(info)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (flags >= 3) {
        if (info != nullptr) {
            std::memset(info, 0, sizeof(*info));
        }
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Null is judged after the flags: with flags 3 a null record answers EINVAL, with flags 0
    // EFAULT.
    return info == nullptr ? ORBIS_KERNEL_ERROR_EFAULT : 0;
}

} // namespace

s32 sceKernelGetModuleInfoFromAddr(u64 address, s32 flags, OrbisModuleInfoEx* info) {
    if (const s32 e = CheckAddressQuery(flags, info); e != 0) {
        return e;
    }
    LOG_INFO(Lib_Kernel, "called addr = {:#x}, flags = {:#x}", address, flags);
    Core::Linker& linker = *Core::GetLinker();
    std::lock_guard lock(linker.Mutex());
    s32 handle = -1;
    Core::Module* m = ModuleAt(linker, address, &handle);
    if (m == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    FillInfoEx(*m, handle, info);
    return 0;
}

s32 sceKernelGetModuleInfoForUnwind(u64 address, s32 flags, OrbisModuleInfoForUnwind* info) {
    if (const s32 e = CheckAddressQuery(flags, info); e != 0) {
        return e;
    }
    // A minimum, not an exact match: 304 or more passes, and only the 304 bytes known here are
    // written.
    if (info->st_size < sizeof(OrbisModuleInfoForUnwind)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    LOG_INFO(Lib_Kernel, "called addr = {:#x}, flags = {:#x}", address, flags);
    Core::Linker& linker = *Core::GetLinker();
    std::lock_guard lock(linker.Mutex());
    s32 handle = -1;
    Core::Module* m = ModuleAt(linker, address, &handle);
    if (m == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    // Success leaves 0 in the size, so a caller that reuses the record must set it again or fail
    // the test above. When no module holds the address, the record stays as it was.
    info->st_size = 0;
    std::memcpy(info->name, m->info.name, sizeof(info->name));
    info->eh_frame_hdr_addr = FrameTableAddress(*m, m->eh_frame_hdr_addr);
    info->eh_frame_addr = FrameTableAddress(*m, m->eh_frame_addr);
    info->eh_frame_size = m->eh_frame_size;
    info->seg0_addr = m->info.segments[0].address;
    info->seg0_size = m->info.segments[0].size;
    return 0;
}

s32 sceKernelGetModuleList(s32* handles, u64 capacity, u64* count) { return ModuleList(handles, capacity, count, false); }

s32 sceKernelGetModuleList2(s32* handles, u64 capacity, u64* count) { return ModuleList(handles, capacity, count, true); }

} // namespace Libraries::Kernel
