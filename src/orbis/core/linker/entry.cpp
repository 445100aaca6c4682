/*
 * Jumps to the executable's entry address, passing an exit callback that only logs; control must
 * not come back from the jump.
 */
#include "orbis/core/linker/entry.h"

#include "orbis/common/assert.h"
#include "orbis/common/log.h"

extern "C" void EnterGuestEntry(Core::EntryParams* params, u64 entry, void (*exit_function)());

namespace Core {

void GuestExitFunction() { LOG_ERROR(Core_Linker, "Exit function called"); }

void RunMainEntry(EntryParams* params) {
    EnterGuestEntry(params, params->entry_addr, &GuestExitFunction);
    UNREACHABLE();
}

} // namespace Core
