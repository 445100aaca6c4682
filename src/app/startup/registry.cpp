#include "app/startup/registry.h"

#include <vector>

#include "app/settings/emulator_settings.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/app_content/app_content.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/playgo/playgo.h"
#include "orbis/internals/sysmodule/sysmodule.h"

namespace Zeph {

const Core::HleRegistrars& StartupRegistrars() {
    static const Core::HleRegistrars registrars = [] {
        Core::HleRegistrars r;
        r.kernel = &Libraries::Kernel::RegisterKernelLibrary;
        r.bodies = {Libraries::PlayGo::HleBodies(), Libraries::AppContent::HleBodies(), Libraries::SysModule::Bodies()};
        r.set_app_content_sdk_version = &Libraries::AppContent::SetCompiledSdkVersion;
        return r;
    }();
    return registrars;
}

Core::MemoryConfig GuestMemoryConfig(const EmulatorSettingsImpl& settings, const ElfInfo& info) {
    Core::MemoryConfig config;
    config.compiled_sdk_version = info.compiled_sdk_ver;
    config.extra_dmem_mb = settings.extra_direct_memory_mib;
    config.extra_fmem_mb = settings.extra_flexible_memory_mib;
    // The kernel answers PS4 Pro mode only for games that declare support for it (attribute bit 23).
    config.neo_mode = settings.neo_mode && (info.psf_attributes & (1u << 23)) != 0;
    config.devkit_mode = settings.devkit_mode;
    return config;
}

Core::LinkerConfig LinkerSettings(const EmulatorSettingsImpl& settings) {
    return Core::LinkerConfig{settings.sys_modules_folder};
}

Libraries::SysModule::SysModuleConfig SysModuleSettings(const EmulatorSettingsImpl& settings) {
    Libraries::SysModule::SysModuleConfig config;
    config.sys_modules_folder = settings.sys_modules_folder;
    config.devkit_mode = settings.devkit_mode;
    config.neo_mode = settings.neo_mode;
    return config;
}

} // namespace Zeph
