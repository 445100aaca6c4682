// The memory calls' body list, generated from memory.hle-table.
#include "orbis/internals/kernel/memory/memory.h"

#include "memory.hle-table.inc"

namespace Libraries::Kernel {

void RegisterMemory(Core::Loader::SymbolsResolver* resolver) { Core::RegisterHleBodies(resolver, MemoryHleBodies()); }

} // namespace Libraries::Kernel
