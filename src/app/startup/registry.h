#pragma once
// What start-up enters into the library registry: the re-implemented libraries that are part of
// the runtime, and the configuration the memory manager is created with.
#include "orbis/core/loader/hle.h"

class EmulatorSettingsImpl;
class ElfInfo;

namespace Core {
struct MemoryConfig;
struct LinkerConfig;
}
namespace Libraries::SysModule {
struct SysModuleConfig;
}

namespace Zeph {

// The registrars of the libraries built into the runtime; a library not built yet stays out, so its
// imports reach the unresolved-import stubs.
const Core::HleRegistrars& StartupRegistrars();

// The memory manager's options from the settings object and the game-information record.
Core::MemoryConfig GuestMemoryConfig(const EmulatorSettingsImpl& settings, const ElfInfo& info);
// The linker's and the system-module library's options from the settings object.
Core::LinkerConfig LinkerSettings(const EmulatorSettingsImpl& settings);
Libraries::SysModule::SysModuleConfig SysModuleSettings(const EmulatorSettingsImpl& settings);

} // namespace Zeph
