#pragma once
// Shared set-up of the guest-memory tests: one memory manager for the process, areas mapped
// through it, and a recording stand-in for the host protection call.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/guest_memory/page_state.h"
#include "orbis/core/memory/memory_manager.h"

namespace GuestMemoryTest {

using namespace Zeph::GuestMemory;

struct ProtectCall {
    u64 first; // pages
    u64 end;
    u32 prot;
    bool operator==(const ProtectCall&) const = default;
};
std::ostream& operator<<(std::ostream& o, const ProtectCall& c);

// Records every protection call; fails those whose page count is listed in `fail_sizes`.
struct ProtectRecorder {
    ProtectRecorder();
    ~ProtectRecorder();
    static std::vector<ProtectCall>& Calls();
    static std::vector<u64>& FailSizes();
};

Core::MemoryManager& Manager();
// Maps a fixed area and unmaps it at the end of the test.
class MappedArea {
public:
    MappedArea(u64 addr, u64 size, Core::VMAType type, Core::MemoryProt prot = Core::MemoryProt::CpuReadWrite);
    ~MappedArea();
    u64 addr() const { return addr_; }
    u64 page() const { return addr_ >> kPageShift; }
    u8* ptr(u64 offset = 0) const { return reinterpret_cast<u8*>(addr_ + offset); }

private:
    u64 addr_;
    u64 size_;
};

// Every test starts and ends with an empty table, no observer and the real protection call.
class GuestMemoryFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static void SetStates(u64 first, u64 end, u8 byte);
    static std::vector<u64> TakeAll();
};

} // namespace GuestMemoryTest
