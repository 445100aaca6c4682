#include <cstring>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "support/temp_dir.h"
#include "support/registered_entry.h"

namespace {

class KernelLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        tmp.Write("game/data.bin", std::string(0x4000, 'a') + std::string(0x4000, 'b'));
        Core::FileSys::GetMountTable().Mount(tmp.path() / "game", "/app0", true);
        mm = Core::MemoryManager::CreateInstanceForTest(Core::MemoryConfig{});
        mm->SetupMemoryRegions(0x20000000, true, true);
        ElfInfo& info = ElfInfo::Create();
        info.filled = true;
        info.compiled_sdk_ver = 0x5000000;
        Libraries::Kernel::RegisterKernelLibrary(&resolver);
    }
    void TearDown() override {
        Core::MemoryManager::DestroyInstanceForTest();
        Core::FileSys::CreateHandleTableForTest();
        Core::FileSys::CreateMountTableForTest();
    }

    template <typename F>
    F* Entry(const char* name) const {
        F* entry = TestSupport::RegisteredEntry<F>(resolver, name, "libkernel", "libkernel");
        EXPECT_TRUE(entry) << name;
        return entry;
    }

    TestSupport::TempDir tmp;
    Core::Loader::SymbolsResolver resolver;
    Core::MemoryManager* mm = nullptr;
};

using OpenFn = s32(const char*, s32, u16);
using MmapFn = s32(void*, u64, s32, s32, s32, s64, void**);
using MunmapFn = s32(void*, u64);

// A guest file descriptor from the file calls reaches the memory manager's file mapping: the
// game's bytes appear at the mapped address, from the requested offset.
TEST_F(KernelLibrary, GuestFileMapsIntoGuestMemory) {
    const s32 fd = Entry<OpenFn>("sceKernelOpen")("/app0/data.bin", 0, 0);
    ASSERT_GE(fd, 0);
    void* out = nullptr;
    constexpr s32 kCpuRead = 1;
    ASSERT_EQ(Entry<MmapFn>("sceKernelMmap")(nullptr, 0x4000, kCpuRead, 0, fd, 0x4000, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out, std::string(0x4000, 'b').data(), 0x4000), 0);
    EXPECT_EQ(Entry<MunmapFn>("sceKernelMunmap")(out, 0x4000), 0);
}

TEST_F(KernelLibrary, BadDescriptorsAreRefused) {
    void* out = nullptr;
    // A descriptor that was never opened, and one of a directory.
    EXPECT_EQ(Entry<MmapFn>("sceKernelMmap")(nullptr, 0x4000, 1, 0, 40, 0, &out), static_cast<s32>(0x80020009));
    tmp.Write("game/dir/x", "x");
    const s32 dir = Entry<OpenFn>("sceKernelOpen")("/app0/dir", 0x20000 /* O_DIRECTORY */, 0);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(Entry<MmapFn>("sceKernelMmap")(nullptr, 0x4000, 1, 0, dir, 0, &out), static_cast<s32>(0x80020009));
}

// Registration calibrates the time-stamp counter and keeps the game's compiled SDK version for
// the memory calls.
TEST_F(KernelLibrary, CalibratesTheClockAndKeepsTheSdkVersion) {
    const Libraries::Kernel::TscClock* clock = Libraries::Kernel::GetTscClock();
    ASSERT_NE(clock, nullptr);
    EXPECT_GT(clock->frequency, 0u);
    EXPECT_EQ(clock->frequency % 100'000, 0u);
    EXPECT_EQ(Libraries::Kernel::MemoryCallsSdkVersion(), 0x5000000u);
}

// A queue made through the registered entries is a descriptor the file calls close, and the
// time calls answer through theirs.
TEST_F(KernelLibrary, EventQueueAndTimeEntries) {
    using CreateFn = s32(s64*, const char*);
    using AddUserFn = s32(s64, s32);
    using CloseFn = s32(s32);
    using ClockFn = s32(s32, Libraries::Kernel::OrbisKernelTimespec*);
    // The standard descriptors come first; the guest cannot close them.
    for (int i = 0; i < 3; ++i) {
        Core::FileSys::GetHandleTable().CreateHandle();
    }
    s64 eq = -1;
    ASSERT_EQ(Entry<CreateFn>("sceKernelCreateEqueue")(&eq, "registered"), 0);
    ASSERT_EQ(Entry<AddUserFn>("sceKernelAddUserEvent")(eq, 1), 0);
    ASSERT_EQ(Entry<CloseFn>("sceKernelClose")(static_cast<s32>(eq)), 0);
    EXPECT_EQ(Entry<AddUserFn>("sceKernelAddUserEvent")(eq, 1), static_cast<s32>(0x80020009));
    Libraries::Kernel::OrbisKernelTimespec ts{};
    EXPECT_EQ(Entry<ClockFn>("clock_gettime")(15, &ts), 0);
    EXPECT_EQ(Entry<ClockFn>("sceKernelClockGettime")(3, &ts), static_cast<s32>(0x8002000E));
}

} // namespace
