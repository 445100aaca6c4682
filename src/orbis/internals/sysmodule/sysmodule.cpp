/*
 * Answers the guest's requests to load, query and preload system modules, using a static table of
 * rows and one mutable RowState per row. Public calls check the id, take the lock and turn the id
 * into a row index; loadModuleById then walks that row's dependencies and loadModuleInternal
 * brings up a single row. A row counts as loaded when its load count is above zero, even if no
 * file was found for it and it holds a placeholder handle. Ids and row indexes are different
 * numbers: dependency lists and the preload list hold indexes.
 */
#include "orbis/internals/sysmodule/sysmodule.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "orbis/common/assert.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/internals/sysmodule/sysmodule_table.h"

namespace Libraries::SysModule {

namespace {

struct State {
    // Recursive because Config and Devkit lock again while a load already holds it; a plain mutex
    // would deadlock there.
    std::recursive_mutex lock;
    std::array<RowState, kSysModuleRowCount> rows;
    s32 next_placeholder = 100;
    KernelServices kernel;
    SysModuleConfig config;

    State() { Reset(); }
    // Restores rows and placeholder numbering but leaves the kernel services and the configuration
    // in place.
    void Reset() {
        rows.fill({-1, 0});
        next_placeholder = 100;
    }
};

State& S() {
    // Built on first use, so it does not depend on the initialization order of other globals.
    static State state;
    return state;
}

// Row indexes in load order, not ascending: 36 and 34 come before 3, for example.
constexpr u16 kPreloadList[] = {1,  2,  36, 34, 3,  4,  5,  6,  7,  8,  9,  37, 11, 12, 13, 14, 15, 16, 17,
                                31, 18, 35, 19, 20, 39, 40, 22, 23, 42, 24, 41, 25, 26, 27, 28, 29, 38, 30};

// Returns a copy, so callers can go on using it after the lock is released.
SysModuleConfig Config() {
    std::scoped_lock lock{S().lock};
    return S().config;
}

bool Devkit() { return Config().devkit_mode; }

bool IsNeoMode() {
    // An installed kernel service decides alone; the configuration and the game's attributes
    // matter only without one.
    if (S().kernel.is_neo_mode) {
        return S().kernel.is_neo_mode() != 0;
    }
    // The kernel answers PS4 Pro mode only for games that declare support for it (attribute bit 23).
    return Config().neo_mode && (ElfInfo::Instance().GetPSFAttributes() & (1u << 23)) != 0;
}

// The first row with this id, or -1.
s32 FindRow(u32 id) {
    for (u32 i = 0; i < kSysModuleRowCount; ++i) {
        if (kSysModuleRows[i].id == id) {
            return static_cast<s32>(i);
        }
    }
    return -1;
}

s32 IsLoadedLocked(u32 id) {
    // Takes the lock itself, so callers need not hold it.
    std::lock_guard lock(S().lock);
    const s32 row = FindRow(id);
    if (row < 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    return S().rows[row].load_count > 0 ? 0 : ORBIS_SYSMODULE_NOT_LOADED;
}

bool InPreloadList(u32 index) {
    for (u16 i : kPreloadList) {
        if (i == index) {
            return true;
        }
    }
    return false;
}

} // namespace

void SetKernelServices(const KernelServices& services) { S().kernel = services; }

void Configure(const SysModuleConfig& config) {
    std::lock_guard lock(S().lock);
    S().config = config;
}

RowState RowStateForTest(u32 index) {
    std::lock_guard lock(S().lock);
    return S().rows.at(index);
}

void ResetForTest() {
    std::lock_guard lock(S().lock);
    S().Reset();
}

// Returning 0 does not prove that the id exists: an id without a row passes here and is refused
// later by FindRow in loadModuleById.
s32 validateModuleId(u32 id) {
    // The top bit is ignored, so 0x80000000 is refused just like 0.
    if ((id & 0x7fffffff) == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    const u32 sdk = ElfInfo::Instance().CompiledSdkVer();
    // These ids are refused from a given SDK version on: 0x80 passes this test for a game built
    // with 0x2500000 but not with 0x3000000.
    if ((id == 0xb8 && sdk >= 0x7500000) || (id == 0xb0 && sdk >= 0x7000000) || (id == 0x80 && sdk >= 0x3000000)) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    for (const SysModuleRow& row : kSysModuleRows) {
        if (row.id == id && (row.flags & Flags::DebugOnly)) {
            return Devkit() ? 0 : ORBIS_SYSMODULE_INVALID_ID;
        }
    }
    return 0;
}

// The caller must hold the lock, because row states are changed without taking it here.
s32 loadModuleById(u32 id, s32 argc, const void* argv, s32* result) {
    const s32 index = id == 0 ? -1 : FindRow(id);
    if (index < 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    const SysModuleRow& row = kSysModuleRows[index];
    if (!row.dependencies) {
        return ORBIS_SYSMODULE_NO_LIST;
    }
    LOG_INFO(Lib_SysModule, "Loading {}", row.name);
    const bool devkit = Devkit();
    // Runs from the last dependency to the first, so entry 0 is loaded after those it is listed
    // with. The test comes before the decrement, which keeps the unsigned counter from wrapping: a
    // count of 3 visits 2, 1, 0.
    for (u64 i = row.dependency_count; i-- > 0;) {
        const u16 dep = row.dependencies[i];
        if ((kSysModuleRows[dep].flags & Flags::DebugOnly) && !devkit) {
            continue;
        }
        // Only entry 0 gets the caller's arguments and result pointer; the others start without
        // any.
        const s32 r = i == 0 ? loadModuleInternal(dep, argc, argv, result) : loadModuleInternal(dep, 0, nullptr, nullptr);
        if (r != 0) {
            return ORBIS_SYSMODULE_LOAD_ERROR;
        }
    }
    return 0;
}

// Needs the lock held and an index inside the table. The count is raised only on success, so a
// failed row can be tried again.
s32 loadModuleInternal(u32 index, s32 argc, const void* argv, s32* result) {
    Core::Linker* linker = Core::GetLinker();
    ElfInfo& info = ElfInfo::Instance();
    const SysModuleRow& row = kSysModuleRows[index];
    RowState& state = S().rows[index];
    // Already loaded: the module is not started a second time, and the result is left unwritten.
    if (state.load_count >= 1) {
        ++state.load_count;
        return 0;
    }
    // These libraries come from the game's own sce_module folder, and one that cannot be loaded is
    // an error. The rows handled further down get a placeholder instead when their file is absent.
    if (row.flags & Flags::GameSupplied) {
        const std::string guest = std::string("/app0/sce_module/") + row.name + ".prx";
        int start = 0;
        const s32 handle =
            linker->LoadAndStartModuleByGuestPath(Core::FileSys::GuestPath(guest), static_cast<u64>(argc), argv, &start);
        if (handle < 0) {
            LOG_ERROR(Lib_SysModule, "Failed to load game library {}", guest);
            return ORBIS_SYSMODULE_LOAD_ERROR;
        }
        state.handle = handle;
        ++state.load_count;
        if (result) {
            *result = start;
        }
        return 0;
    }
    const bool devkit = Devkit();
    std::string file = row.name;
    // The file name grows in a fixed order: row name, devkit suffix, Neo suffix, extension. Row
    // 179 on a devkit without a Neo suffix gives its name followed by "_debug.sprx".
    if (index == 179 && devkit) {
        file += "_debug";
    } else if (index == 13 && devkit) {
        file += "_padebug";
    }
    // A row flagged ForNeoMode alone asks IsNeoMode, which also considers the kernel or the game's
    // attributes. A row flagged ForNeo goes by the configured mode alone.
    if ((row.flags & Flags::ForNeoMode) && !(row.flags & Flags::ForNeo) && IsNeoMode()) {
        file += "ForNeoMode";
    } else if ((row.flags & Flags::ForNeo) && Config().neo_mode) {
        file += "ForNeo";
    }
    file += ".sprx";
    const std::filesystem::path folder = Config().sys_modules_folder;
    const std::string& serial = info.GameSerial();
    bool present = false;
    std::filesystem::path path;
    // Files are looked for in a folder named after the game's serial. Without a serial, nothing is
    // looked up and the placeholder path below is taken.
    if (!serial.empty()) {
        path = folder / serial / file;
        std::error_code ec;
        present = std::filesystem::exists(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            // A folder we may not look into holds nothing we can load.
            LOG_WARNING(Lib_SysModule, "Cannot look for {}: {}", path.string(), ec.message());
            present = false;
        }
    }
    // An absent file still counts as a successful load, with a start result of 0. Placeholder
    // handles count up from 100, so two such rows get 100 and 101 and stay distinguishable.
    if (!present) {
        ++state.load_count;
        state.handle = S().next_placeholder++;
        if (result) {
            *result = 0;
        }
        return 0;
    }
    LOG_INFO(Loader, "Loading {} from game serial file {}", file, serial);
    int start = 0;
    const s32 handle = linker->LoadAndStartModule(path, static_cast<u64>(argc), argv, &start);
    ASSERT_MSG(handle >= 0, "Failed to load module {}", file);
    if (handle < 0) {
        return ORBIS_SYSMODULE_LOAD_ERROR;
    }
    state.handle = handle;
    ++state.load_count;
    if (result) {
        *result = start;
    }
    return 0;
}

void preloadModulesForLibkernel() {
    const u32 sdk = ElfInfo::Instance().CompiledSdkVer();
    const bool devkit = Devkit();
    // The game may call this while its other threads load modules: counts and handles are
    // changed under the lock, as every other load does.
    std::lock_guard lock(S().lock);
    for (const u16 index : kPreloadList) {
        // The tests up to the load skip rows by devkit mode and SDK version. Row 37, for example,
        // is skipped below SDK 0x4500000 unless this is a devkit, while row 34 is skipped from
        // 0x2000000 on in either case.
        if ((index == 18 || index == 30 || index == 36 || index == 38) && !devkit) {
            continue;
        }
        if (index == 34 && sdk >= 0x2000000) {
            continue;
        }
        if ((index == 35 || (index == 37 && sdk < 0x4500000)) && !devkit) {
            continue;
        }
        if ((index == 40 && sdk < 0x7000000) || ((index == 41 || index == 42) && sdk < 0x7500000)) {
            continue;
        }
        // Rows 1 and 2 are only marked as loaded: no file is looked for and their handle is not
        // changed.
        if (index == 1 || index == 2) {
            ++S().rows[index].load_count;
            continue;
        }
        if (loadModuleInternal(index, 0, nullptr, nullptr) == 0) {
            continue;
        }
        // Failures do not stop the loop. Row 4 trips an assertion only if the guest needs libc,
        // row 3 fails silently, and the remaining rows log a critical message.
        if (index == 4) {
            ASSERT_MSG(!Core::LibcNeededFlag.load(),
                       "libc.prx cannot be loaded, but the guest attempted to use it. This usually indicates a "
                       "corrupted dump.");
        } else if (index != 3) {
            LOG_CRITICAL(Lib_SysModule, "Failed to preload {}, expect crashes", kSysModuleRows[index].name);
        }
    }
}

s32 sceSysmoduleGetModuleHandleInternal(u32 id, s32* handle) {
    LOG_INFO(Lib_SysModule, "called");
    if ((id & 0x7fffffff) == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    std::lock_guard lock(S().lock);
    const s32 row = FindRow(id);
    if (row < 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    if (S().rows[row].load_count <= 0) {
        return ORBIS_SYSMODULE_NOT_LOADED;
    }
    // The handle pointer may be null, in which case the call only tells whether the module is
    // loaded.
    if (handle) {
        *handle = S().rows[row].handle;
    }
    return 0;
}

s32 sceSysmoduleGetModuleInfoForUnwind(u64 address, s32 flags, void* info) {
    LOG_TRACE(Lib_SysModule, "sceSysmoduleGetModuleInfoForUnwind called");
    // Without a kernel service the address counts as not found, and the info buffer is not
    // touched.
    const s32 r = S().kernel.get_module_info_for_unwind ? S().kernel.get_module_info_for_unwind(address, flags, info)
                                                        : Libraries::Kernel::ORBIS_KERNEL_ERROR_ESRCH;
    if (r != 0) {
        return r;
    }
    // The module name starts 8 bytes into the info structure, and both the comparison and the
    // clearing stay within 256 bytes.
    char* name = static_cast<char*>(info) + 8;
    auto matches = [&](const std::string& candidate) { return std::strncmp(name, candidate.c_str(), 256) == 0; };
    for (u32 i = 0; i < kSysModuleRowCount; ++i) {
        const SysModuleRow& row = kSysModuleRows[i];
        if (!(row.flags & Flags::GameSupplied)) {
            continue;
        }
        // The name of a game-supplied library is blanked before the guest sees it. Rows 3 and 4
        // are also recognized by a .sprx name.
        if (matches(std::string(row.name) + ".prx") || (i == 3 && matches("libSceFios2.sprx")) ||
            (i == 4 && matches("libc.sprx"))) {
            std::memset(name, 0, 256);
            break;
        }
    }
    return 0;
}

s32 sceSysmoduleIsLoaded(u16 id) {
    if (id == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    return IsLoadedLocked(id);
}

s32 sceSysmoduleIsLoadedInternal(u32 id) {
    if ((id & 0x7fffffff) == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    return IsLoadedLocked(id);
}

s32 sceSysmoduleLoadModule(u16 id) {
    LOG_INFO(Lib_SysModule, "called, id = {:#x}", id);
    // Validated before the lock is taken here; the devkit setting it may read is fetched under its
    // own short lock.
    const s32 v = validateModuleId(id);
    if (v < 0) {
        return v;
    }
    std::lock_guard lock(S().lock);
    return loadModuleById(id, 0, nullptr, nullptr);
}

s32 sceSysmoduleLoadModuleInternal(u32 id) {
    LOG_INFO(Lib_SysModule, "called, id = {:#x}", id);
    const s32 v = validateModuleId(id);
    if (v < 0) {
        return v;
    }
    // Every load takes the lock, so load counts and handles never race.
    std::lock_guard lock(S().lock);
    return loadModuleById(id, 0, nullptr, nullptr);
}

s32 sceSysmoduleLoadModuleInternalWithArg(u32 id, s32 argc, const void* argv, u32 flags, s32* result) {
    LOG_INFO(Lib_SysModule, "called, id = {:#x}", id);
    const s32 v = validateModuleId(id);
    if (v < 0) {
        return v;
    }
    // Flags other than 0 are refused with the same code as a bad id.
    if (flags != 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    std::lock_guard lock(S().lock);
    return loadModuleById(id, argc, argv, result);
}

s32 sceSysmodulePreloadModuleForLibkernel() {
    LOG_DEBUG(Lib_SysModule, "called");
    preloadModulesForLibkernel();
    return 0;
}

// Changes no state: load counts and handles stay as they are, and the return value only says
// whether an unload would be accepted.
s32 sceSysmoduleUnloadModule(u16 id) {
    LOG_ERROR(Lib_SysModule, "(STUBBED) called, id = {:#x}", id);
    if (id == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    std::lock_guard lock(S().lock);
    const s32 index = FindRow(id);
    if (index < 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    // A preloaded row whose count is 1 is held by the preload alone or by a single load, and is
    // answered with success before its dependencies are looked at.
    if (S().rows[index].load_count == 1 && InPreloadList(static_cast<u32>(index))) {
        return 0;
    }
    const SysModuleRow& row = kSysModuleRows[index];
    if (!row.dependencies || row.dependency_count == 0) {
        return ORBIS_SYSMODULE_NO_LIST;
    }
    const bool devkit = Devkit();
    for (u64 i = 0; i < row.dependency_count; ++i) {
        const u16 dep = row.dependencies[i];
        // Skipped just as loadModuleById skips them; otherwise a debug-only dependency that was
        // passed over on load would be reported as not loaded.
        if ((kSysModuleRows[dep].flags & Flags::DebugOnly) && !devkit) {
            continue;
        }
        if (S().rows[dep].load_count == 0) {
            return ORBIS_SYSMODULE_NOT_LOADED;
        }
    }
    return 0;
}

} // namespace Libraries::SysModule
