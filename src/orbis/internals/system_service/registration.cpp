// The system-service family's body list, generated from system_service.hle-table.
#include "orbis/core/loader/elf_info.h"
#include "orbis/internals/system_service/system_service.h"

#include "system_service.hle-table.inc"

namespace Libraries::SystemService {

void RegisterSystemServiceLibraries(Core::Loader::SymbolsResolver* resolver) {
    SetCompiledSdkVersion(ElfInfo::Instance().CompiledSdkVer());
    Core::RegisterHleBodies(resolver, HleBodies());
}

} // namespace Libraries::SystemService
