#include "support/guest_runtime/guest_runtime.h"

#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"

namespace TestSupport {

Core::Linker* StartGuestRuntime(u32 sdk_version) {
    Core::ForgetModulePatchStates();
    Core::MemoryConfig config;
    config.compiled_sdk_version = sdk_version;
    Core::MemoryManager::CreateInstance(config)->SetupMemoryRegions(0x20000000, true, true);
    Core::Linker* linker = Core::CreateLinker();
    // Registration stores the game's compiled SDK version from the information record.
    ElfInfo& info = ElfInfo::Create();
    info.filled = true;
    info.compiled_sdk_ver = sdk_version;
    Libraries::Kernel::RegisterKernelLibrary(&linker->HleSymbols());
    return linker;
}

} // namespace TestSupport
