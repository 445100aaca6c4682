#pragma once
// The guest side of a run as start-up makes it, for tests that load and run guest modules.
#include <optional>
#include <string>

#include "orbis/common/types.h"

namespace Core {
class Linker;
class Module;
}

namespace Libraries::Kernel {
struct Pthread;
}

namespace TestSupport {

struct GuestProgram;
class TempDir;

// Forgets earlier patch records, creates the memory manager over the guest address space, a
// linker and a filled game-information record (both with `sdk_version` as the game's compiled
// SDK version), and registers the kernel library into the linker's registry.
Core::Linker* StartGuestRuntime(u32 sdk_version = 0x5000000);

// Writes the compiled program as eboot.bin into `dir`, loads it with its red-zone patching, gives
// it its static TLS block and relocates every module, as start-up does for the executable. The
// loaded module, or null with `*error` saying why (a refused load, the first unresolved import).
Core::Module* LoadGuestProgram(Core::Linker* linker, const GuestProgram& program, const TempDir& dir,
                               std::string* error);

// Compiles `code`, a guest C source whose `k_open`, `k_read` and `k_close` are the kernel's file
// calls and whose start function is `init`, into `*program`, starts the runtime and loads it. The
// loaded module, or null with `*error` saying why.
Core::Module* LoadFileReaderGuest(std::string code, const TempDir& dir, std::optional<GuestProgram>* program,
                                  std::string* error);

// The guest address of a symbol of the loaded program.
u64 GuestSymbol(const Core::Module& module, const GuestProgram& program, const char* symbol);

// Starts the guest function at `entry` on a new guest thread named `name`; null when the thread
// could not be made. The caller joins it.
Libraries::Kernel::Pthread* StartGuestThread(u64 entry, const char* name);

// Runs the guest function at `entry` on a new guest thread named `name` and joins it. False with
// `*error` when the thread could not be made or joined.
bool RunGuestThread(u64 entry, const char* name, std::string* error, void** value = nullptr);

} // namespace TestSupport
