#pragma once
// Shared set-up of the guest-memory tests: the process's guest memory, and a recording stand-in
// for the host protection call.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/guest_memory/page_state.h"
#include "support/guest_memory/guest_area.h"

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

using TestSupport::GuestArea;
using TestSupport::GuestMemory;

// Every test starts and ends with an empty table, no observer and the real protection call.
class GuestMemoryFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static void SetStates(u64 first, u64 end, u8 byte);
    static std::vector<u64> TakeAll();
};

} // namespace GuestMemoryTest
