// The kernel file calls' body list, generated from file_system.hle-table.
#include "orbis/internals/kernel/fs/file_system.h"

#include "file_system.hle-table.inc"

namespace Libraries::Kernel {

void RegisterFileSystem(Core::Loader::SymbolsResolver* resolver) {
    Core::RegisterHleBodies(resolver, FileSystemHleBodies());
}

} // namespace Libraries::Kernel
