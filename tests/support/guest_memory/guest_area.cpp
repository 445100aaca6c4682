/*
 * Creates one memory manager on first use and maps each area through it at a fixed address;
 * constructor and destructor pair the mapping with its removal.
 */
#include "support/guest_memory/guest_area.h"

#include <stdexcept>

#include <fmt/format.h>

namespace TestSupport {

Core::MemoryManager& GuestMemory() {
    static Core::MemoryManager* m = [] {
        Core::MemoryConfig c;
        c.compiled_sdk_version = 0x5000000;
        Core::MemoryManager* mm = Core::MemoryManager::CreateInstanceForTest(c);
        mm->SetupMemoryRegions(Core::kDefaultFlexibleSize, true, true);
        return mm;
    }();
    return *m;
}

GuestArea::GuestArea(u64 addr, u64 size, Core::VMAType type, Core::MemoryProt prot) : addr_(addr), size_(size) {
    VAddr out = 0;
    const int r = GuestMemory().MapMemory(&out, addr, size, prot, Core::MemoryMapFlags::Fixed, type);
    // The address is checked as well as the result, because the accessors build raw host pointers
    // straight from addr_.
    if (r != 0 || out != addr) {
        throw std::runtime_error(fmt::format("guest area {:#x}+{:#x} could not be mapped ({}, at {:#x})", addr, size,
                                             r, out));
    }
}

GuestArea::~GuestArea() { GuestMemory().UnmapMemory(addr_, size_); }

} // namespace TestSupport
