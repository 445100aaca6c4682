#pragma once
// The system-module library: games load optional system libraries by id. Almost all of them are
// re-implemented, so loading mostly marks a row loaded; modules the game ships and system module
// files present in the system-modules folder become real guest modules.
#include <filesystem>
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::SysModule {

constexpr s32 ORBIS_SYSMODULE_INVALID_ID = static_cast<s32>(0x805a1000);
constexpr s32 ORBIS_SYSMODULE_NOT_LOADED = static_cast<s32>(0x805a1001);
constexpr s32 ORBIS_SYSMODULE_NO_LIST = static_cast<s32>(0x805a10ff);
constexpr s32 ORBIS_SYSMODULE_LOAD_ERROR = static_cast<s32>(0xFFFFFFFF);

s32 sceSysmoduleGetModuleHandleInternal(u32 id, s32* handle);
s32 sceSysmoduleGetModuleInfoForUnwind(u64 address, s32 flags, void* info);
s32 sceSysmoduleIsLoaded(u16 id);
s32 sceSysmoduleIsLoadedInternal(u32 id);
s32 sceSysmoduleLoadModule(u16 id);
s32 sceSysmoduleLoadModuleInternal(u32 id);
s32 sceSysmoduleLoadModuleInternalWithArg(u32 id, s32 argc, const void* argv, u32 flags, s32* result);
s32 sceSysmodulePreloadModuleForLibkernel();
s32 sceSysmoduleUnloadModule(u16 id);

s32 validateModuleId(u32 id);
s32 loadModuleById(u32 id, s32 argc, const void* argv, s32* result);
s32 loadModuleInternal(u32 index, s32 argc, const void* argv, s32* result);
void preloadModulesForLibkernel();

// What the library needs from start-up's settings.
struct SysModuleConfig {
    // System module files, one sub-folder per game serial.
    std::filesystem::path sys_modules_folder;
    bool devkit_mode = false;
    bool neo_mode = false;
};
void Configure(const SysModuleConfig& config);

// What the kernel answers for this library; until it provides them, neo mode comes from the
// settings and the game's parameters, and no module is found for an unwind query.
struct KernelServices {
    s32 (*is_neo_mode)() = nullptr;
    s32 (*get_module_info_for_unwind)(u64 address, s32 flags, void* info) = nullptr;
};
void SetKernelServices(const KernelServices& services);

// A row's run-time state (tests).
struct RowState {
    s32 handle;
    s32 load_count;
};
RowState RowStateForTest(u32 index);
// Back to the state of process start (tests).
void ResetForTest();

// The dispatch entries of the 16 functions, bound to their registration rows.
std::span<const Core::HleBody> Bodies();

} // namespace Libraries::SysModule
