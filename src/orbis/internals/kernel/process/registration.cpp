// The process, module and information calls' body lists and the kernel's data objects,
// generated from process.hle-table.
#include "orbis/internals/kernel/process/process.h"

namespace Libraries::Kernel {
namespace {

// What the game finds behind the kernel's data objects.
u64 g_stack_chk_guard = 0;
const char* g_environment[1] = {nullptr};
const char** g_environ = g_environment;
const char* g_progname = "eboot.bin";

} // namespace
} // namespace Libraries::Kernel

#include "process.hle-table.inc"

namespace Libraries::Kernel {

void RegisterProcessDataObjects(Core::Loader::SymbolsResolver* resolver) {
    g_stack_chk_guard = StackGuardWord();
    Core::RegisterHleBodies(resolver, ProcessDataObjects());
}

} // namespace Libraries::Kernel
