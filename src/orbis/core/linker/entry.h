#pragma once
// Entering the executable: the parameter record its entry point reads and the jump into it.
#include "orbis/common/types.h"

namespace Core {

struct EntryParams {
    s32 argc = 0;
    u32 pad = 0;
    const char* argv[33] = {};
    u64 entry_addr = 0; // host-side copy of the address jumped to
};
static_assert(sizeof(EntryParams) == 280);

// The exit function handed to the entry point: logs and returns.
void GuestExitFunction();

// Enters the executable with the stack and registers its entry expects; never returns.
[[noreturn]] void RunMainEntry(EntryParams* params);

} // namespace Core
