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
    Testing::SetProtectFunction(&RecordProtect);
}
ProtectRecorder::~ProtectRecorder() {
    Testing::SetProtectFunction(nullptr);
}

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

MappedArea::MappedArea(u64 addr, u64 size, Core::VMAType type, Core::MemoryProt prot) : addr_(addr), size_(size) {
    VAddr out = 0;
    EXPECT_EQ(Manager().MapMemory(&out, addr, size, prot, Core::MemoryMapFlags::Fixed, type), 0);
    EXPECT_EQ(out, addr);
}
MappedArea::~MappedArea() {
    Manager().UnmapMemory(addr_, size_);
}

void GuestMemoryFixture::SetUp() {
    Manager();
    Testing::ClearAll();
    Testing::ResetThreadFaultState();
}
void GuestMemoryFixture::TearDown() {
    Manager().SetObserver(nullptr);
    Testing::SetProtectFunction(nullptr);
    Testing::ClearAll();
}
void GuestMemoryFixture::SetStates(u64 first, u64 end, u8 byte) {
    for (u64 p = first; p < end; ++p) {
        PageState[p].store(byte);
    }
}
std::vector<u64> GuestMemoryFixture::TakeAll() {
    std::vector<u64> out;
    EXPECT_FALSE(TakeDirtyPages(out));
    return out;
}

} // namespace GuestMemoryTest
