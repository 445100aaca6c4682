// The runtime's writes into a linked module's code and read-only data: windows that open only
// the pages written, take turns across threads and nest on one, and the writer that goes through
// the backing where memory has one.
#include <cstring>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orbis/core/memory/code_write.h"
#include "orbis/core/memory/memory_manager.h"

// These tests reserve the guest address space; they cannot run under AddressSanitizer.

namespace {

using namespace Core;

// Whether the host takes a store at `address` (the byte is written back as it is).
bool HostTakesStores(u64 address) {
    u8 byte = *reinterpret_cast<const u8*>(address);
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(address), 1};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == 1;
}

class CodeWrite : public ::testing::Test {
protected:
    void SetUp() override {
        MemoryConfig c;
        c.compiled_sdk_version = 0x5000000;
        m = MemoryManager::CreateInstanceForTest(c);
        m->SetupMemoryRegions(0x20000000, true, true);
    }
    void TearDown() override { MemoryManager::DestroyInstanceForTest(); }
    // Two pages of code (no backing) or of flexible memory (backed), mapped and sealed read and
    // execute as a linked module's code is.
    u64 SealedCode(VMAType type) {
        VAddr out = 0;
        EXPECT_EQ(m->MapMemory(&out, 0, 0x8000, MemoryProt::CpuReadWrite | MemoryProt::CpuExec,
                               MemoryMapFlags::NoFlags, type, "code"),
                  0);
        EXPECT_EQ(m->ProtectImage(out, 0x8000, MemoryProt::CpuRead | MemoryProt::CpuExec), 0);
        EXPECT_FALSE(HostTakesStores(out));
        return out;
    }
    MemoryManager* m = nullptr;
};

TEST_F(CodeWrite, WindowsOfSeveralThreadsTakeTurns) {
    const u64 code = SealedCode(VMAType::Code);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([code, t] {
            for (int i = 0; i < kRounds; ++i) {
                const CodeWriteWindow window(code + 8 * t, 8);
                ASSERT_TRUE(window.IsOpen());
                // A window of another thread giving the page back meanwhile would fault here.
                *reinterpret_cast<volatile u64*>(code + 8 * t) = static_cast<u64>(i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(*reinterpret_cast<const u64*>(code + 8 * t), static_cast<u64>(kRounds - 1));
    }
    EXPECT_FALSE(HostTakesStores(code)) << "the page given back";
}

TEST_F(CodeWrite, WindowsNestOnOneThread) {
    const u64 code = SealedCode(VMAType::Code);
    {
        const CodeWriteWindow outer(code + 0xFF8, 16); // two pages
        ASSERT_TRUE(outer.IsOpen());
        {
            const CodeWriteWindow inner(code + 0x1000, 8);
            ASSERT_TRUE(inner.IsOpen());
            std::memset(reinterpret_cast<void*>(code + 0x1000), 0x11, 8);
        }
        // The inner window gave back nothing the outer one opened.
        std::memset(reinterpret_cast<void*>(code + 0xFF8), 0x22, 16);
        EXPECT_FALSE(HostTakesStores(code + 0x2000)) << "a page no window named";
    }
    EXPECT_FALSE(HostTakesStores(code));
    EXPECT_FALSE(HostTakesStores(code + 0x1000));
    EXPECT_EQ(*reinterpret_cast<const u8*>(code + 0x1007), 0x22);
}

TEST_F(CodeWrite, WritesWithAndWithoutBacking) {
    struct Case {
        const char* what;
        VMAType type;
    } cases[] = {{"code without backing", VMAType::Code}, {"flexible memory", VMAType::Flexible}};
    for (const Case& c : cases) {
        const u64 code = SealedCode(c.type);
        const u8 bytes[3] = {0xC3, 0x90, 0xCC};
        ASSERT_TRUE(WriteGuestCode(code + 0x3FFF, bytes, sizeof(bytes))) << c.what;
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(code + 0x3FFF), bytes, sizeof(bytes)), 0) << c.what;
        EXPECT_FALSE(HostTakesStores(code + 0x3000)) << c.what;
        EXPECT_FALSE(HostTakesStores(code + 0x4000)) << c.what;
        VAddr start = 0, end = 0;
        s32 prot = 0;
        ASSERT_EQ(m->QueryProtection(code, &start, &end, &prot), 0);
        EXPECT_EQ(prot, 5) << c.what;
    }
    // Guest memory that is not mapped takes nothing.
    VAddr reserved = 0;
    ASSERT_EQ(m->MapMemory(&reserved, 0, 0x4000, MemoryProt::NoAccess, MemoryMapFlags::NoFlags, VMAType::Reserved,
                           "reserved"),
              0);
    const u8 byte = 1;
    EXPECT_FALSE(WriteGuestCode(reserved, &byte, 1));
}

} // namespace
