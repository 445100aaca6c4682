#pragma once
// What start-up enters into the library registry: the re-implemented libraries that are part of
// the runtime, the services they need started in between, and the configuration the memory
// manager is created with.
#include <span>
#include <vector>

#include "orbis/core/loader/hle.h"

class EmulatorSettingsImpl;
class ElfInfo;

namespace Core {
struct MemoryConfig;
struct LinkerConfig;
}
namespace Libraries::SysModule {
struct SysModuleConfig;
struct KernelServices;
}
namespace Libraries::Kernel {
struct ProcessConfig;
}

namespace Zeph {

// The pieces of start-up registration that other subsystems provide; a null member is skipped.
struct HleRegistrars {
    using Registrar = void (*)(Core::Loader::SymbolsResolver* resolver);
    Registrar kernel = nullptr;
    Registrar user_service = nullptr;
    Registrar system_service = nullptr;
    // Bodies of the table's libraries, one list per library that has some; rows without a body
    // stay unresolved.
    std::vector<std::span<const Core::HleBody>> bodies;
    void (*create_game_controllers)() = nullptr; // creates the set when missing, then rescans
    void (*set_app_content_sdk_version)(u32 version) = nullptr;
    // Sampling profiler: block mode and coarse period from ZEPH_TEMP_PROBE.
    void (*start_profiler)(bool block_mode, bool coarse_period) = nullptr;
    void (*start_gpu_thread)() = nullptr;
    void (*start_gpu_written_tracker)() = nullptr;
    void (*create_video_out_driver)() = nullptr;
    // Last: the internal C library, unless the game brings its own copy.
    Registrar libc_internal = nullptr;
};

// Profiler modes for a ZEPH_TEMP_PROBE value (null when unset).
struct ProfilerModes {
    bool block_mode;
    bool coarse_period;
};
ProfilerModes ProfilerModesFor(const char* value);

// The registration steps in start-up order: each library after the services it needs.
std::vector<Core::HleRegistrar> RegistrationSteps(const HleRegistrars& registrars);
// Runs them into `resolver`.
void RegisterStartupLibraries(Core::Loader::SymbolsResolver* resolver, const HleRegistrars& registrars);

// The registrars of the libraries built into the runtime; a library not built yet stays out, so its
// imports reach the unresolved-import stubs.
const HleRegistrars& StartupRegistrars();

// Hands the libraries what they take from the settings and from each other: the additional-content
// folder and its system event, the system parameters, PlayGo's language query.
void ConfigureLibraries(const EmulatorSettingsImpl& settings);

// The memory manager's options from the settings object and the game-information record.
Core::MemoryConfig GuestMemoryConfig(const EmulatorSettingsImpl& settings, const ElfInfo& info);
// The linker's and the system-module library's options from the settings object.
Core::LinkerConfig LinkerSettings(const EmulatorSettingsImpl& settings);
Libraries::SysModule::SysModuleConfig SysModuleSettings(const EmulatorSettingsImpl& settings);
Libraries::Kernel::ProcessConfig ProcessSettings(const EmulatorSettingsImpl& settings);
// The kernel's answers the system-module library asks for.
Libraries::SysModule::KernelServices KernelServicesForSysModule();

} // namespace Zeph
