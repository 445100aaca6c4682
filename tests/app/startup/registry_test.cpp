/*
 * Checks that start-up registers library functions and starts its services in a fixed order, and
 * that settings and events reach the libraries behind them. The registration tests hand
 * RegisterStartupLibraries a set of callbacks and function bodies, then read the order from a step
 * log and the result from the symbol resolver. The library tests go through ConfigureLibraries or
 * the program's own registrars and then call the guest-facing functions as a game would. Much of
 * this state is process-wide, so the game record must be filled before registration, and several
 * tests reset a library before or after using it.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "app/settings/emulator_settings.h"
#include "app/startup/registry.h"
#include "gpu/gpu_thread/cpu_seats.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/internals/app_content/app_content.h"
#include "orbis/internals/system_service/system_service.h"
#include "orbis/internals/user_service/user_service.h"
#include "orbis/internals/videodec/videodec.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/hle_table.h"

namespace {

using Core::Loader::SymbolsResolver;
using Core::Loader::SymbolType;

// Lives at namespace scope so that the callbacks can append to it without capturing anything. The
// test that uses it clears it first.
std::vector<std::string> g_steps;

TEST(StartupRegistration, StepOrderBodiesAndSharedHandlers) {
    ElfInfo& info = ElfInfo::Create();
    // Registration needs a filled game record, and this version number is the one the SDK step
    // must receive further down.
    info.compiled_sdk_ver = 0x4508101;
    info.filled = true;
    static u32 seen_sdk = 0;
    g_steps.clear();
    // The addresses are plain markers that are compared and never called. Two pairs share one
    // address, which must yield two symbols each, and the last name matches no table row, so it
    // must add none.
    const Core::HleBody bodies[] = {
        {"libSceVideoOut", "sceVideoOutGetVblankStatus", 0x111},
        {"libSceVideoOut", "sceVideoOutSysGetVblankStatus", 0x111},
        {"libSceNpTrophy", "sceNpTrophyDestroyHandle", 0x222},
        {"libSceNpTrophy", "sceNpTrophyAbortHandle", 0x222},
        {"libSceSysmodule", "sceSysmoduleIsLoaded", 0x333},
        {"libScePad", "not a row", 0x444},
    };
    Zeph::HleRegistrars regs;
    regs.kernel = [](SymbolsResolver* r) {
        g_steps.push_back("kernel");
        RegisterHleFunction(r, "kernelNID00", "libkernel", "libkernel", 1, SymbolType::Function);
    };
    // The resolver's size goes into the step name to show what came earlier: "user2" means the
    // kernel's row and the one sysmodule row were already in, so the sysmodule bodies go in
    // between those two steps.
    regs.user_service = [](SymbolsResolver* r) { g_steps.push_back("user" + std::to_string(r->Size())); };
    regs.system_service = [](SymbolsResolver*) { g_steps.push_back("system"); };
    // The split puts the two trophy bodies in different lists, so a library's bodies have to be
    // gathered across lists.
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
    Zeph::RegisterStartupLibraries(&r, regs);
    // Tests run at debug level 0: neither the profiler nor the S4 tracker starts.
    EXPECT_EQ(g_steps, (std::vector<std::string>{"kernel", "user2", "system", "pads", "sdk", "gpu", "videoout"}));
    EXPECT_EQ(seen_sdk, 0x4508101u);
    ASSERT_EQ(r.Size(), 6u); // kernel + one sysmodule + two trophy + two video-out rows
    // Entry 0 is the kernel's own row. The sysmodule row follows although its body comes fifth in
    // the array, so the steps decide the order of the libraries.
    EXPECT_EQ(r.Entries()[1].nid, Core::FindHleRow("libSceSysmodule", "sceSysmoduleIsLoaded")->nid);
    // Builds the lookup key from the table row, with the version fixed at 1. The name must have a
    // row, because the row is dereferenced.
    auto find = [&](const char* lib, const char* name) {
        const auto* row = Core::FindHleRow(lib, name);
        return r.FindSymbolForTest({row->nid, "", row->library, 1, row->module, SymbolType::Function});
    };
    EXPECT_EQ(find("libSceNpTrophy", "sceNpTrophyAbortHandle")->address, 0x222u);
    EXPECT_EQ(find("libSceVideoOut", "sceVideoOutSysGetVblankStatus")->address, 0x111u);
    // This name has a table row but no body was handed in for it, so it must stay unresolved.
    EXPECT_FALSE(find("libScePad", "scePadOpen"));
    // Table order inside a library, whatever the order of the bodies.
    EXPECT_EQ(r.Entries()[2].nid, Core::FindHleRow("libSceNpTrophy", "sceNpTrophyDestroyHandle")->nid);
    EXPECT_EQ(r.Entries()[4].nid, Core::FindHleRow("libSceVideoOut", "sceVideoOutGetVblankStatus")->nid);
}

TEST(StartupRegistration, ProfilerModes) {
    // A null value stands for the setting being absent. "2" gives the same modes as no value at
    // all, so coarse is the fallback, while "blocks" and "1" each turn it off.
    struct Case {
        const char* value;
        bool block, coarse;
    } cases[] = {{"blocks", true, false}, {"1", false, false}, {nullptr, false, true}, {"2", false, true}};
    for (const Case& c : cases) {
        const auto m = Zeph::ProfilerModesFor(c.value);
        EXPECT_EQ(m.block_mode, c.block) << (c.value ? c.value : "unset");
        EXPECT_EQ(m.coarse_period, c.coarse) << (c.value ? c.value : "unset");
    }
}

// The program's registration takes every step in its place: none of them is left to a later
// call of the start-up's own.
TEST(StartupRegistration, TheProgramFillsEveryStep) {
    const Zeph::HleRegistrars& r = Zeph::StartupRegistrars();
    // Presence is turned into a bool for each step first, so the loop can name every step that is
    // not set instead of ending at the first.
    const struct {
        const char* step;
        bool set;
    } steps[] = {{"kernel", bool(r.kernel)},
                 {"user service", bool(r.user_service)},
                 {"system service", bool(r.system_service)},
                 {"controllers", r.create_game_controllers != nullptr},
                 {"app content SDK version", r.set_app_content_sdk_version != nullptr},
                 {"profiler", r.start_profiler != nullptr},
                 {"GPU thread", r.start_gpu_thread != nullptr},
                 {"GPU-written tracker", r.start_gpu_written_tracker != nullptr},
                 {"video-out driver", r.create_video_out_driver != nullptr},
                 {"internal C library", bool(r.libc_internal)}};
    for (const auto& s : steps) {
        EXPECT_TRUE(s.set) << s.step;
    }
}

using StartupRegistrationDeathTest = ::testing::Test;

TEST_F(StartupRegistrationDeathTest, BeforeTheGameRecordIsFilled) {
    ElfInfo::Create();
    SymbolsResolver r;
    // The registrars are empty, so the death must come from start-up itself and not from a
    // callback. The statement runs in a child process, and the quoted text must appear in its
    // error output.
    EXPECT_DEATH(Zeph::RegisterStartupLibraries(&r, {}), "CompiledSdkVer");
}


// What the libraries hand each other through start-up: the additional-content scan's system event
// reaches the game through the system-service queue, and PlayGo's language mask follows the
// system language.
TEST(StartupLibraries, ServiceEventsAndLanguageReachTheGame) {
    namespace fs = std::filesystem;
    TestSupport::TempDir tmp;
    // The middle folder has to match the TITLE_ID set below, and its parent is the folder the
    // settings name for additional content.
    const fs::path package = tmp.path() / "addcont/CUSA09001/first";
    fs::create_directories(package / "sce_sys");
    PSF psf;
    psf.AddString("CATEGORY", "ac");
    psf.AddString("CONTENT_ID", "UP0000-CUSA09001_00-ABCDEFGHIJKLMNOP");
    ASSERT_TRUE(psf.Encode(package / "sce_sys/param.sfo"));
    Libraries::AppContent::ResetForTest();
    InitGameParamSfo();
    GameParamSfo().AddString("TITLE_ID", "CUSA09001");
    // An event left by an earlier test would otherwise be received first, in place of the scan's.
    Libraries::SystemService::ClearEventsForTest();
    Core::FileSys::CreateMountTableForTest();

    EmulatorSettingsImpl settings;
    settings.addcont_folder = tmp.path() / "addcont";
    settings.system_language = 2;
    // Must come before sceAppContentInitialize, whose scan needs the folder set above.
    Zeph::ConfigureLibraries(settings);

    ASSERT_EQ(Libraries::AppContent::sceAppContentInitialize(nullptr, nullptr), 0);
    auto event = std::make_unique<Libraries::SystemService::OrbisSystemServiceEvent>();
    // The first receive takes the scan's event and the second finds the queue empty, so one
    // package gives exactly one event.
    ASSERT_EQ(Libraries::SystemService::sceSystemServiceReceiveEvent(event.get()), 0);
    EXPECT_EQ(event->event_type, 0x10000003u);
    EXPECT_EQ(Libraries::SystemService::sceSystemServiceReceiveEvent(event.get()),
              Libraries::SystemService::ORBIS_SYSTEM_SERVICE_ERROR_NO_EVENT);

    // Starts at a value that no expected answer uses, so a call that returns 0 without writing is
    // noticed.
    s32 language = -1;
    ASSERT_EQ(Libraries::SystemService::sceSystemServiceParamGetInt(1, &language), 0);
    EXPECT_EQ(language, 2);
    // The enter-button answer follows the settings object's swapped-confirm flag.
    for (const bool swapped : {true, false}) {
        settings.swapped_confirm_button = swapped;
        // The settings are handed over again after each change. Swapped gives 0 and not swapped
        // gives 1.
        Zeph::ConfigureLibraries(settings);
        s32 enter = -1;
        ASSERT_EQ(Libraries::SystemService::sceSystemServiceParamGetInt(1000, &enter), 0);
        EXPECT_EQ(enter, swapped ? 0 : 1) << swapped;
    }
    // Puts the defaults back, so that later tests in this process do not keep a path into this
    // test's temporary folder.
    Libraries::AppContent::Configure({});
    Libraries::SystemService::Configure({});
    Libraries::AppContent::ResetForTest();
    Core::FileSys::CreateMountTableForTest();
}

// A video decoder runs as many frame threads as the processor seats give it, the number the
// start-up line shows.
TEST(StartupLibraries, TheVideoDecoderRunsTheSeatsDecodeThreads) {
    Zeph::ConfigureLibraries(EmulatorSettingsImpl{});
    // Has to exist before the decoder is created, or the line with the thread count would be
    // missed.
    TestSupport::LogCapture log;
    Libraries::Videodec::OrbisVideodecCtrl ctrl{};
    ASSERT_EQ(Libraries::Videodec::sceVideodecCreateDecoder(nullptr, nullptr, &ctrl), 0);
    ASSERT_EQ(Libraries::Videodec::sceVideodecDeleteDecoder(&ctrl), 0);
    const u32 threads = Zeph::GpuThread::HostCpuSeats().videoDecodeThreads;
    // The count depends on the host, so it is read and not written down. The leading comma and
    // space stop a count of 2 from matching "12 frame threads".
    EXPECT_TRUE(log.Contains(", " + std::to_string(threads) + " frame threads,")) << threads;
}

// The start-up's controller scan logs the local user in once, without any gamepad.
TEST(StartupLibraries, FirstScanPushesTheLoginOnce) {
    Libraries::UserService::ResetForTest();
    const Zeph::HleRegistrars& regs = Zeph::StartupRegistrars();
    ASSERT_TRUE(regs.create_game_controllers);
    regs.create_game_controllers();
    // The second scan must add nothing: the queue below gives one login and then reports that it
    // is empty.
    regs.create_game_controllers();
    Libraries::UserService::OrbisUserServiceEvent event;
    ASSERT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event), 0);
    EXPECT_EQ(event.user_id, 1000);
    EXPECT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event), Libraries::UserService::ORBIS_USER_SERVICE_ERROR_NO_EVENT);
    Libraries::UserService::ResetForTest();
}

} // namespace
