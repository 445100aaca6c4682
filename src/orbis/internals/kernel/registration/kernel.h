#pragma once
// The kernel library's registration: every kernel function the runtime provides, entered once at
// start-up before the game's modules are linked.
namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {

// Starts the kernel timer service, registers the kernel's file calls, calibrates the
// time-stamp counter, registers the time and thread calls, keeps the game's compiled SDK version
// for the memory calls (the game information must be filled), registers the memory,
// event-queue, process and module calls, the signal calls (which lets faults of guest code reach
// the guest's handlers), the miscellaneous calls and the kernel's data objects, and joins guest
// file descriptors to the memory manager's file mappings.
void RegisterKernelLibrary(Core::Loader::SymbolsResolver* resolver);

// Lets the memory manager map guest files: descriptors are looked up in the handle table and
// host files are mapped as views of their host descriptor.
void InstallFileMappingLookup();

} // namespace Libraries::Kernel
