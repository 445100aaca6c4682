#pragma once
// What the kernel benchmarks need before they make guest threads: the process-wide memory manager
// with its regions and the linker, made once.
#include "orbis/core/linker/linker.h"
#include "orbis/core/memory/memory_manager.h"

namespace KernelBench {

inline void EnsureGuestEnvironment() {
    static const bool ready = [] {
        Core::MemoryConfig config;
        config.compiled_sdk_version = 0x5000000;
        Core::MemoryManager::CreateInstanceForTest(config)->SetupMemoryRegions(0x20000000, true, true);
        Core::CreateLinkerForTest();
        return true;
    }();
    (void)ready;
}

} // namespace KernelBench
