#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/hle_table.h"
#include "support/temp_dir.h"

namespace {

using Core::Loader::SymbolRecord;
using Core::Loader::SymbolsResolver;
using Core::Loader::SymbolType;

s64 Mix(s32 a, s64 b, s32 c, s64 d, s32 e, s64 f, s32 g, s64 h) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}
s32 PosixLike(s32 e) { return e; }
int g_inner_calls = 0;
s32 Inner() {
    ++g_inner_calls;
    return 1;
}
s32 Throws() { throw std::runtime_error("body"); }
s32 Outer() { return Core::HostCallWrapperImpl<&Inner>::Call() + 1; }

struct TimingFlag {
    explicit TimingFlag(u8 on) {
        Core::SetHostCallTiming(on != 0);
        Core::TakeHostCallTotals();
    }
    ~TimingFlag() { Core::SetHostCallTiming(false); }
};

TEST(DispatchEntry, BehavesLikeDirectCallWithStackArguments) {
    for (u8 flag : {0, 1}) {
        TimingFlag timing(flag);
        using W = Core::HostCallWrapperImpl<&Mix>;
        EXPECT_EQ(W::Call(1, -2, 3, 4, -5, 6, 7, 1LL << 40), Mix(1, -2, 3, 4, -5, 6, 7, 1LL << 40));
        auto* entry = reinterpret_cast<s64 (*)(s32, s64, s32, s64, s32, s64, s32, s64)>(Core::HleEntry<&Mix>());
        EXPECT_EQ(entry(9, 8, 7, 6, 5, 4, 3, 2), Mix(9, 8, 7, 6, 5, 4, 3, 2));
    }
}

TEST(DispatchEntry, TimingOnlyWithFlagAndNestedCallsCountOnce) {
    {
        TimingFlag timing(0);
        EXPECT_EQ(Core::HostCallWrapperImpl<&Outer>::Call(), 2);
        EXPECT_EQ(Core::GetHostCallTotals().total_ns, 0);
        EXPECT_EQ(Core::GetHostCallTotals().longest_name, nullptr);
    }
    TimingFlag timing(1);
    g_inner_calls = 0;
    EXPECT_EQ(Core::HostCallWrapperImpl<&Outer>::Call(), 2);
    EXPECT_EQ(g_inner_calls, 1);
    const auto& t = Core::GetHostCallTotals();
    EXPECT_EQ(t.depth, 0);
    EXPECT_GT(t.total_ns, 0);
    EXPECT_EQ(t.total_ns, t.longest_ns); // one outermost call
    ASSERT_NE(t.longest_name, nullptr);
    EXPECT_NE(std::string(t.longest_name).find("Outer"), std::string::npos);
    EXPECT_NE(std::string(t.longest_name).find("Timed"), std::string::npos);
}

TEST(DispatchEntry, ThrowingBodyClosesItsScope) {
    TimingFlag timing(1);
    EXPECT_THROW(Core::HostCallWrapperImpl<&Throws>::Call(), std::runtime_error);
    EXPECT_EQ(Core::GetHostCallTotals().depth, 0);
}

TEST(OrbisWrapper, ErrnoBecomesPlatformCode) {
    using W = Libraries::Kernel::OrbisWrapperImpl<&PosixLike>;
    EXPECT_EQ(W::wrap(0), 0);
    EXPECT_EQ(static_cast<u32>(W::wrap(22)), 0x80020016u);
    EXPECT_EQ(static_cast<u32>(Core::HostCallWrapperImpl<&W::wrap>::Call(35)), 0x80020023u);
}

TEST(RegisterHleFunction, RecordFieldsAndFirstRegistrationWins) {
    SymbolsResolver r;
    RegisterHleFunction(&r, "D-V35OhFeIM", "libSceCommonDialog", "libSceCommonDialog", 0x10, SymbolType::Function);
    RegisterHleFunction(&r, "D-V35OhFeIM", "libSceCommonDialog", "libSceCommonDialog", 0x20, SymbolType::Object);
    ASSERT_EQ(r.Size(), 2u);
    const auto& e = r.Entries()[0];
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.library_version, 1);
    EXPECT_EQ(e.type, SymbolType::Function);
    SymbolRecord key{"D-V35OhFeIM", "", "libSceCommonDialog", 0, "libSceCommonDialog", SymbolType::Unknown};
    EXPECT_EQ(r.FindSymbol(key)->address, 0x10u);
}

std::vector<std::string> g_steps;

TEST(RegisterHleLibraries, StepOrderBodiesAndSharedHandlers) {
    ElfInfo& info = ElfInfo::Create();
    info.compiled_sdk_ver = 0x4508101;
    info.filled = true;
    static u32 seen_sdk = 0;
    g_steps.clear();
    const Core::HleBody bodies[] = {
        {"libSceVideoOut", "sceVideoOutGetVblankStatus", 0x111},
        {"libSceVideoOut", "sceVideoOutSysGetVblankStatus", 0x111},
        {"libSceNpTrophy", "sceNpTrophyDestroyHandle", 0x222},
        {"libSceNpTrophy", "sceNpTrophyAbortHandle", 0x222},
        {"libSceSysmodule", "sceSysmoduleIsLoaded", 0x333},
        {"libScePad", "not a row", 0x444},
    };
    Core::HleRegistrars regs;
    regs.kernel = [](SymbolsResolver* r) {
        g_steps.push_back("kernel");
        RegisterHleFunction(r, "kernelNID00", "libkernel", "libkernel", 1, SymbolType::Function);
    };
    regs.user_service = [](SymbolsResolver* r) { g_steps.push_back("user" + std::to_string(r->Size())); };
    regs.system_service = [](SymbolsResolver*) { g_steps.push_back("system"); };
    regs.bodies = {std::span<const Core::HleBody>(bodies, 3), std::span<const Core::HleBody>(bodies + 3, 3)};
    regs.create_game_controllers = [] { g_steps.push_back("pads"); };
    regs.set_app_content_sdk_version = [](u32 v) {
        seen_sdk = v;
        g_steps.push_back("sdk");
    };
    regs.start_profiler = [](bool, bool) { g_steps.push_back("profiler"); };
    regs.start_gpu_thread = [] { g_steps.push_back("gpu"); };
    regs.start_gpu_written_tracker = [] { g_steps.push_back("s4"); };
    regs.create_video_out_driver = [] { g_steps.push_back("videoout"); };

    SymbolsResolver r;
    RegisterHleLibraries(&r, regs);
    // Tests run at debug level 0: neither the profiler nor the S4 tracker starts.
    EXPECT_EQ(g_steps, (std::vector<std::string>{"kernel", "user2", "system", "pads", "sdk", "gpu", "videoout"}));
    EXPECT_EQ(seen_sdk, 0x4508101u);
    ASSERT_EQ(r.Size(), 6u); // kernel + one sysmodule + two trophy + two video-out rows
    EXPECT_EQ(r.Entries()[1].nid, Core::FindHleRow("libSceSysmodule", "sceSysmoduleIsLoaded")->nid);
    auto find = [&](const char* lib, const char* name) {
        const auto* row = Core::FindHleRow(lib, name);
        return r.FindSymbol({row->nid, "", row->library, 1, row->module, SymbolType::Function});
    };
    EXPECT_EQ(find("libSceNpTrophy", "sceNpTrophyAbortHandle")->address, 0x222u);
    EXPECT_EQ(find("libSceVideoOut", "sceVideoOutSysGetVblankStatus")->address, 0x111u);
    EXPECT_FALSE(find("libScePad", "scePadOpen"));
    // Table order inside a library, whatever the order of the bodies.
    EXPECT_EQ(r.Entries()[2].nid, Core::FindHleRow("libSceNpTrophy", "sceNpTrophyDestroyHandle")->nid);
    EXPECT_EQ(r.Entries()[4].nid, Core::FindHleRow("libSceVideoOut", "sceVideoOutGetVblankStatus")->nid);
}

TEST(RegisterHleLibraries, ProfilerModes) {
    struct Case {
        const char* value;
        bool block, coarse;
    } cases[] = {{"blocks", true, false}, {"1", false, false}, {nullptr, false, true}, {"2", false, true}};
    for (const Case& c : cases) {
        const auto m = Core::ProfilerModesFor(c.value);
        EXPECT_EQ(m.block_mode, c.block) << (c.value ? c.value : "unset");
        EXPECT_EQ(m.coarse_period, c.coarse) << (c.value ? c.value : "unset");
    }
}

using ElfInfoDeathTest = ::testing::Test;

TEST_F(ElfInfoDeathTest, GettersBeforeFillEndTheProcess) {
    ElfInfo::Create();
    EXPECT_DEATH(ElfInfo::Instance().GameSerial(), "Assertion Failed");
    SymbolsResolver r;
    EXPECT_DEATH(RegisterHleLibraries(&r, {}), "CompiledSdkVer");
}

TEST(ElfInfo, FirmwareAndTrophyIds) {
    EXPECT_EQ(ElfInfo::FirmwareFromRaw(0x05050031), 0x05000000u);
    EXPECT_EQ(ElfInfo::FirmwareFromRaw(0), 0u);
    TestSupport::TempDir dir;
    // A digit run far past any index (and past the range of a long) names no list entry.
    for (const char* name : {"TROPHY00.TRP", "trophy01.trp", "trophy02.trp", "trophy.trp", "other00.trp", "trophy00.dat",
                             "trophy18446744073709551617.trp"}) {
        dir.Write(name, "x");
    }
    const auto map = ElfInfo::TrophyNpCommIds(dir.path(), {"NPWR00001_00", "NPWR00002_00"});
    EXPECT_EQ(map, (std::map<s32, std::string>{{0, "NPWR00001_00"}, {1, "NPWR00002_00"}}));
}

} // namespace
