#pragma once
// Guest memory for tests: the process's memory manager, set up once with the guest address space
// reserved, and areas mapped through it at fixed addresses for one test.
#include <cstring>

#include "orbis/common/types.h"
#include "orbis/core/memory/memory_manager.h"

namespace TestSupport {

// The process's memory manager, created and set up on first use; lives until the process ends.
Core::MemoryManager& GuestMemory();

// A guest area mapped at a fixed address, unmapped when it goes. A mapping that fails throws, so
// the test stops there instead of touching memory that is not there.
class GuestArea {
public:
    GuestArea(u64 addr, u64 size, Core::VMAType type = Core::VMAType::Flexible,
              Core::MemoryProt prot = Core::MemoryProt::CpuReadWrite);
    ~GuestArea();
    GuestArea(const GuestArea&) = delete;
    GuestArea& operator=(const GuestArea&) = delete;

    u64 addr(u64 offset = 0) const { return addr_ + offset; }
    u64 size() const { return size_; }
    // The first 4 KiB page.
    u64 page() const { return addr_ >> 12; }
    u8* ptr(u64 offset = 0) const { return reinterpret_cast<u8*>(addr_ + offset); }
    u32* words(u64 offset = 0) const { return reinterpret_cast<u32*>(addr_ + offset); }
    u32 word(u64 offset) const { return Load<u32>(offset); }
    u64 qword(u64 offset) const { return Load<u64>(offset); }

private:
    template <typename T>
    T Load(u64 offset) const {
        T v;
        std::memcpy(&v, reinterpret_cast<const void*>(addr_ + offset), sizeof(T));
        return v;
    }

    u64 addr_;
    u64 size_;
};

} // namespace TestSupport
