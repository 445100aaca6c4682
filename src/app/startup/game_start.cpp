/*
 * Takes a linker with the game loaded to a running main thread. StartGame settles which C library
 * is used, relocates the modules, reads the game's memory parameters and sets up the memory
 * regions, all before the thread starts. GameMain then runs on that thread: it starts the modules,
 * maps the graphics driver block, fills the entry parameters and enters the executable. The two
 * share their data through a copied MainThreadInputs.
 */
#include "app/startup/game_start.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "gpu/gpu_thread/cpu_seats.h"
#include "host/thread.h"
#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/linker/entry.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/signals/raw_syscall.h"
#include "orbis/internals/kernel/memory/memory.h"
#include "orbis/internals/kernel/process/process.h"
#include "orbis/internals/kernel/threads/thread.h"
#include "orbis/internals/sysmodule/sysmodule.h"

namespace Zeph {

namespace {

// Created on first use and never deleted, so no destructor runs on the thread object at process
// exit while the game may still be using it.
Libraries::Kernel::Thread& MainThread() {
    static auto* thread = new Libraries::Kernel::Thread();
    return *thread;
}

// Has static storage because the kernel code is given its address, not a copy.
Core::EntryParams g_entry_params;
std::atomic<bool> g_priority_refusal_logged{false};

// On failure `out` keeps its value, so callers that ignore the result set it to zero first. The
// copy goes through memcpy, which puts no alignment demand on the guest address.
template <typename T>
bool Read(u64 address, T& out, bool (*readable)(u64, u64, void*), void* context) {
    if (address == 0 || !readable(address, sizeof(T), context)) {
        return false;
    }
    std::memcpy(&out, reinterpret_cast<const void*>(address), sizeof(T));
    return true;
}

// A flag of the memory-parameter record: a pointer at `offset` to one byte, within `min_size`.
bool ReadFlag(u64 record, u64 record_size, u64 offset, u64 min_size, bool (*readable)(u64, u64, void*), void* ctx) {
    u64 pointer = 0;
    u8 value = 0;
    // `min_size` is the offset plus the 8-byte pointer, as in 0x18 and 0x20, so a shorter record
    // is never read past its end. A null or unreadable pointer counts as an unset flag.
    return record_size >= min_size && Read(record + offset, pointer, readable, ctx) &&
           Read(pointer, value, readable, ctx) && value != 0;
}

// Adapts IsMapped to the reader's callback form; `context` must point to a Core::Module.
bool ModuleReadable(u64 address, u64 size, void* context) {
    return static_cast<const Core::Module*>(context)->IsMapped(address, size);
}

// Linux gives ordinary users no raise above the default priority; the refusal is logged once.
void RaiseCurrentThreadPriority() {
    if (!Host::SetCurrentThreadPriority(Host::ThreadPriority::AboveNormal) &&
        !g_priority_refusal_logged.exchange(true)) {
        LOG_WARNING(Core_Linker, "The host refused an above-normal priority for Game:Main; it runs at the default");
    }
}

void StartInternalLibc(Core::Linker& linker, u64 malloc_init, u64 mutex_enable) {
    for (std::size_t i = 0; i < linker.ModuleCount(); ++i) {
        Core::Module* m = linker.GetModule(static_cast<s32>(i));
        if (m->name.find("libSceLibcInternal") != std::string::npos) {
            m->Start(0, nullptr, 0); // once per module, logged there
        }
    }
    // Runs after the library's module has started. Both addresses are needed, and the allocator is
    // initialised before its mutex is enabled.
    if (malloc_init != 0 && mutex_enable != 0) {
        const int r = reinterpret_cast<int (*)()>(malloc_init)();
        ASSERT_MSG(r == 0, "malloc_init failed");
        reinterpret_cast<void (*)()>(mutex_enable)();
    }
}

// A missing folder is normal and ends quietly. Subfolders and symbolic links are skipped, and a
// module that fails to load is logged without stopping the rest.
void LoadCustomModules(Core::Linker& linker, const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_directory(ec) || entry.is_symlink(ec)) {
            continue;
        }
        LOG_INFO(Core_Linker, "Loading custom module: {}", entry.path().string());
        if (linker.LoadAndStartModule(entry.path(), 0, nullptr, nullptr) == -1) {
            LOG_ERROR(Core_Linker, "Failed to load custom module: {}", entry.path().string());
        }
    }
}

// Allocates 64 KiB of direct memory with 64 KiB alignment and asks for it at 0xFE0000000. `r`
// carries the first failure past the mapping, so the single assertion covers both calls.
void MapGraphicsDriverBlock() {
    s64 physical = 0;
    s32 r = Libraries::Kernel::sceKernelAllocateDirectMemory(
        0, static_cast<s64>(Libraries::Kernel::sceKernelGetDirectMemorySize()), 0x10000, 0x10000, 3, &physical);
    if (r == 0) {
        void* address = reinterpret_cast<void*>(0xFE0000000);
        r = Libraries::Kernel::sceKernelMapNamedDirectMemory(&address, 0x10000, 0x13, 0, physical, 0x10000,
                                                             "SceGnmDriver");
    }
    ASSERT_MSG(r == 0, "Unable to emulate libSceGnmDriver initialization");
}

// `start` is held by value so its paths and strings stay alive on the new thread; `linker` is a
// plain pointer and must outlive that thread.
struct MainThreadInputs {
    Core::Linker* linker;
    GameStart start;
    bool real_libc;
    u64 malloc_init;
    u64 mutex_enable;
};

void GameMain(const MainThreadInputs& in) {
    Common::SetCurrentThreadName("Game:Main");
    // Before any guest code runs here: the module starts and the executable.
    Core::Signals::TrapGuestSystemCalls();
    const auto& seats = GpuThread::HostCpuSeats();
    if (seats.raisePriority) {
        RaiseCurrentThreadPriority();
    }
    if (!seats.seats.empty()) {
        // No ideal processor on this host: the preferred seat is recorded only.
        LOG_INFO(Core_Linker, "Game:Main seat: logical processor {}", seats.seats[0].group * 64 + seats.seats[0].number);
    }
    if (in.real_libc) {
        StartInternalLibc(*in.linker, in.malloc_init, in.mutex_enable);
    }
    LOG_DEBUG(Lib_SysModule, "called");
    Libraries::SysModule::preloadModulesForLibkernel();
    if (!in.start.custom_modules_folder.empty()) {
        LoadCustomModules(*in.linker, in.start.custom_modules_folder);
    }
    MapGraphicsDriverBlock();
    // Arguments beyond the first 33 are dropped.
    const std::size_t argc = std::min<std::size_t>(in.start.arguments.size(), 33);
    g_entry_params.argc = static_cast<s32>(argc);
    for (std::size_t i = 0; i < argc; ++i) {
        // Stores pointers into the strings held by `in`, which must therefore live as long as the
        // game uses its arguments.
        g_entry_params.argv[i] = in.start.arguments[i].c_str();
    }
    Core::Module* main = in.linker->GetModule(0);
    g_entry_params.entry_addr = main->base_virtual_addr + main->elf.GetElfHeader().e_entry;
    Libraries::Kernel::SetEntryParams(&g_entry_params);
    Core::RunMainEntry(&g_entry_params);
}

} // namespace

// Reads each structure's own size first and touches a field only if that size covers it. Whatever
// is absent or unreadable leaves the defaults of GameMemoryParams in place.
GameMemoryParams ReadGameMemoryParams(u64 process_params, bool (*readable)(u64, u64, void*), void* ctx) {
    GameMemoryParams p;
    u64 size = 0;
    u64 sdk = 0;
    Read(process_params, size, readable, ctx);
    // 0x18 is the end of the 8-byte field at 0x10; the 0x48 below covers the pointer at 0x40 in
    // the same way.
    if (size >= 0x18) {
        Read(process_params + 0x10, sdk, readable, ctx);
    }
    u64 record = 0;
    u64 record_size = 0;
    const bool has_record = size >= 0x48 && Read(process_params + 0x40, record, readable, ctx) && record != 0 &&
                            Read(record, record_size, readable, ctx);
    if (has_record && record_size >= 0x18) {
        u64 pointer = 0;
        u64 flexible = 0;
        if (Read(record + 0x10, pointer, readable, ctx) && Read(pointer, flexible, readable, ctx)) {
            // Adds 64 MiB to the requested size: a request of 256 MiB gives 320 MiB.
            p.flexible_size = flexible + 0x4000000;
        }
    }
    // From this SDK value on, both extensions are on without looking at the flags; below it the
    // record decides each one.
    if (sdk >= 0x5000000) {
        p.extended1 = p.extended2 = true;
    } else if (has_record) {
        p.extended1 = ReadFlag(record, record_size, 0x18, 0x20, readable, ctx);
        p.extended2 = ReadFlag(record, record_size, 0x28, 0x30, readable, ctx);
    }
    return p;
}

void StartGame(Core::Linker& linker, const GameStart& start) {
    // The internal C library: the game's own copy from the system-modules folder, else ours.
    const std::filesystem::path folder =
        start.sys_modules_folder.empty() ? start.user_folder / "sys_modules" : start.sys_modules_folder;
    const std::filesystem::path libc = folder / "libSceLibcInternal.sprx";
    bool real_libc = false;
    for (std::size_t i = 0; i < linker.ModuleCount() && !real_libc; ++i) {
        // A copy that is already loaded is used as it is instead of being loaded a second time.
        real_libc = linker.GetModule(static_cast<s32>(i))->file == libc;
    }
    if (!real_libc) {
        std::error_code ec;
        const bool exists = std::filesystem::exists(libc, ec);
        // Only a missing file may lead to the built-in functions. Any other error, such as denied
        // access, ends the start, since it does not show whether the file exists.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw std::filesystem::filesystem_error("exists", libc, ec);
        }
        // Without the file the registration has entered our functions in its place (and said so);
        // with it, none are there, so a copy that does not load leaves the game without a C library.
        if (exists) {
            if (linker.LoadModule(libc) < 0) {
                throw std::runtime_error("Cannot load the system module " + libc.string());
            }
            real_libc = true;
        }
    }
    // Comes after the library is loaded, so that imports of the other modules can be bound to its
    // exports.
    linker.RelocateAll();
    u64 malloc_init = 0;
    u64 mutex_enable = 0;
    // Looks up the two set-up functions now and passes their addresses on; they are called later,
    // on the game's main thread. A name not found as an export leads StartInternalLibc to skip
    // both calls if its address is 0.
    if (real_libc) {
        for (std::size_t i = 0; i < linker.ModuleCount(); ++i) {
            Core::Module* m = linker.GetModule(static_cast<s32>(i));
            if (m->name.find("libSceLibcInternal.sprx") != std::string::npos) {
                malloc_init = m->FindExportByName("_malloc_init");
                mutex_enable = m->FindExportByName("sceLibcInternalMemoryMutexEnable");
                break;
            }
        }
    }
    Core::Module* main = linker.GetModule(0);
    if (main->proc_param_virtual_addr == 0) {
        throw std::runtime_error("eboot.bin has no process parameters");
    }
    const GameMemoryParams memory = ReadGameMemoryParams(main->proc_param_virtual_addr, &ModuleReadable, main);
    // The regions must be set before the thread starts, because the game's code and the driver
    // block allocate from them.
    Core::MemoryManager::Instance()->SetupMemoryRegions(memory.flexible_size, memory.extended1, memory.extended2);

    MainThreadInputs inputs{&linker, start, real_libc, malloc_init, mutex_enable};
    // The lambda holds its own copy of the inputs, so they stay valid after this function returns.
    MainThread().Run([inputs](std::stop_token) { GameMain(inputs); });
}

} // namespace Zeph
