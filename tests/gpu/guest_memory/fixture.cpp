/*
 * Clears the page tracking state around each test and lets tests watch protection changes without
 * making them. While a recorder lives, requests go to a plain function that logs page ranges in
 * static lists and fails chosen sizes. Those lists outlast the recorder, so its constructor
 * empties them first.
 */
#include "fixture.h"

#include <ostream>

#include "gpu/guest_memory/guarded_write.h"

namespace GuestMemoryTest {

std::ostream& operator<<(std::ostream& o, const ProtectCall& c) {
    return o << std::hex << "[" << c.first << ", " << c.end << ") prot " << c.prot;
}

namespace {
int RecordProtect(u64 addr, u64 size, u32 prot) {
    const u64 first = addr >> kPageShift;
    const u64 pages = size >> kPageShift;
    // Logged before the failure check, so refused attempts appear in the list as well.
    ProtectRecorder::Calls().push_back({first, first + pages, prot});
    for (u64 n : ProtectRecorder::FailSizes()) {
        if (n == pages) {
            return 12;
        }
    }
    return 0;
}
} // namespace

std::vector<ProtectCall>& ProtectRecorder::Calls() {
    static std::vector<ProtectCall> calls;
    return calls;
}
std::vector<u64>& ProtectRecorder::FailSizes() {
    static std::vector<u64> sizes;
    return sizes;
}
ProtectRecorder::ProtectRecorder() {
    Calls().clear();
    FailSizes().clear();
    Testing::SetProtectFunctionForTest(&RecordProtect);
}
ProtectRecorder::~ProtectRecorder() {
    Testing::SetProtectFunctionForTest(nullptr);
}

void GuestMemoryFixture::SetUp() {
    GuestMemory();
    Testing::ClearAllForTest();
    Testing::ResetThreadFaultStateForTest();
}
void GuestMemoryFixture::TearDown() {
    // Tests that attach an observer leave detaching it to this line.
    GuestMemory().SetObserver(nullptr);
    Testing::SetProtectFunctionForTest(nullptr);
    Testing::ClearAllForTest();
}
void GuestMemoryFixture::SetStates(u64 first, u64 end, u8 byte) {
    for (u64 p = first; p < end; ++p) {
        PageState[p].store(byte);
    }
}
std::vector<u64> GuestMemoryFixture::TakeAll() {
    std::vector<u64> out;
    // True would mean the list overflowed and was rebuilt from the table, so the overflow test
    // calls TakeDirtyPages directly.
    EXPECT_FALSE(TakeDirtyPages(out));
    return out;
}

} // namespace GuestMemoryTest
