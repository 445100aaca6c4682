#pragma once
// The guest side of a run as start-up makes it, for tests that load and run guest modules.
#include "orbis/common/types.h"

namespace Core {
class Linker;
}

namespace TestSupport {

// Forgets earlier patch records, creates the memory manager over the guest address space, a
// linker and a filled game-information record (both with `sdk_version` as the game's compiled
// SDK version), and registers the kernel library into the linker's registry.
Core::Linker* StartGuestRuntime(u32 sdk_version = 0x5000000);

} // namespace TestSupport
