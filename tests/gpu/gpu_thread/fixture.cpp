/*
 * Sets up one memory manager on first use, shared by the whole process, and maps a guest range in
 * it for as long as a GuestArea lives.
 */
#include "fixture.h"

#include <gtest/gtest.h>

namespace GpuThreadTest {

Core::MemoryManager& Manager() {
    static Core::MemoryManager* m = [] {
        Core::MemoryConfig c;
        c.compiled_sdk_version = 0x5000000;
        Core::MemoryManager* mm = Core::MemoryManager::CreateInstance(c);
        mm->SetupMemoryRegions(0x20000000, true, true);
        return mm;
    }();
    return *m;
}

GuestArea::GuestArea(u64 addr, u64 size, Core::VMAType type, Core::MemoryProt prot) : addr_(addr), size_(size) {
    VAddr out = 0;
    // The Fixed flag asks for exactly `addr`, because tests use guest addresses as plain pointers.
    EXPECT_EQ(Manager().MapMemory(&out, addr, size, prot, Core::MemoryMapFlags::Fixed, type), 0);
    EXPECT_EQ(out, addr);
}

GuestArea::~GuestArea() { Manager().UnmapMemory(addr_, size_); }

} // namespace GpuThreadTest
