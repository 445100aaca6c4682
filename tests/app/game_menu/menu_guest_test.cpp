/*
 * Checks the two menu detours with real guest code instead of direct calls. A small guest program
 * calls the routines at their offsets in the loaded module, the installer places the detours
 * there, and hand-assembled bodies store what they were handed at two fixed offsets. The test then
 * reads those values back to prove that the load routine saw the grown copy and the command
 * routine saw the translated command. Bodies must be written and the menu reset before the patches
 * go in, and the script must be loaded before a command is sent.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app/game_menu/game_menu.h"
#include "app/game_menu/menu_state.h"
#include "app/game_menu/option_rows.h"
#include "game/patches/code_stubs.h"
#include "game/patches/extras.h"
#include "game/patches/installer.h"
#include "game/patches/memory_patch.h"
#include "menu_fixtures.h"
#include "menu_test_support.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/memory/code_write.h"
#include "support/game_sites/game_sites.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::GameMenu;
using namespace MenuTest;

// The game's code calling its own menu routines, as the game's interpreter does.
constexpr const char* kMenuCaller = R"(
unsigned long long base;
void* loader;
void* context;
int command;
unsigned long long loaded;
void* load_script(void* arg) {
    loaded = ((unsigned long long (*)(void*))(base + 0x154c40))(loader);
    return arg;
}
void* send_command(void* arg) {
    ((unsigned long long (*)(void*, int))(base + 0x154970))(context, command);
    return arg;
}
int init(void) { return 0; }
)";

// Offsets from the module's base, 8 bytes apart, so the 8-byte pointer stored at the first does
// not reach the second.
constexpr u64 kSeenBlock = 0x1A7F000; // where the game's routines leave what they were handed
constexpr u64 kSeenCommand = 0x1A7F008;

// Appends the 64-bit address that the absolute store instructions carry inside the code.
void PutLE64(std::vector<u8>& code, u64 v) {
    for (int i = 0; i < 8; ++i) {
        code.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

TEST(MenuGuest, TheGamesRoutinesSeeTheGrownCopyAndTheForwardedCommand) {
    TestSupport::TempDir dir;
    TestSupport::GuestSource source;
    source.code = kMenuCaller;
    source.init = "init";
    TestSupport::UseGameSites(source);
    std::string error;
    std::optional<TestSupport::GuestProgram> program = TestSupport::CompileGuest(source, &error);
    ASSERT_TRUE(program) << error;
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &error);
    ASSERT_NE(module, nullptr) << error;
    // These are globals that an earlier install in the same process may have left set, so they are
    // cleared before this one.
    std::memset(Zeph::Patches::LiveFlagAvailable, 0, sizeof(Zeph::Patches::LiveFlagAvailable));
    Zeph::Patches::MotionSoundArea = nullptr;
    Zeph::Patches::ClearAppliedPatchesForTest();
    const u64 base = module->base_virtual_addr;
    const auto at = [&](u64 rva) { return reinterpret_cast<u8*>(base + rva); };

    // Behind each prologue, the rest of the game's routine: it stores what it was handed and
    // returns through the prologue's frame.
    std::vector<u8> load{0x49, 0x8B, 0x06, 0x48, 0x8B, 0x00, 0x48, 0xA3}; // rax = [[r14]]; mov [abs], rax
    PutLE64(load, base + kSeenBlock);
    // mov eax, 0x77 gives a return value the test can recognise, then add rsp, 0x28 releases the
    // prologue's stack space.
    for (const u8 b : {0xB8, 0x77, 0x00, 0x00, 0x00, 0x48, 0x83, 0xC4, 0x28}) {
        load.push_back(b);
    }
    // The command is the second integer argument, which the calling convention passes in esi.
    std::vector<u8> menu{0x89, 0xF0, 0xA3}; // eax = esi; mov [abs], eax
    PutLE64(menu, base + kSeenCommand);
    // add rsp, 0x68: this routine's frame is larger than the other one's, so the two bodies part
    // here and share only the pops below.
    for (const u8 b : {0x48, 0x83, 0xC4, 0x68}) {
        menu.push_back(b);
    }
    // Pops rbx, r12 to r15 and rbp, then returns. The order has to mirror the pushes in the
    // prologue, or the caller gets the wrong registers back.
    for (std::vector<u8>* body : {&load, &menu}) {
        for (const u8 b : {0x5B, 0x41, 0x5C, 0x41, 0x5D, 0x41, 0x5E, 0x41, 0x5F, 0x5D, 0xC3}) {
            body->push_back(b);
        }
    }
    // The linked image's code takes no plain stores: the routines go in through the runtime's writer.
    ASSERT_TRUE(Core::WriteGuestCode(base + 0x154c40 + 20, load.data(), load.size()));
    // Like the load body, this one starts 20 bytes in and leaves the routine's first 20 bytes as
    // the guest image has them.
    ASSERT_TRUE(Core::WriteGuestCode(base + 0x154970 + 20, menu.data(), menu.size()));

    // Comes before the install, because the installer writes the addresses of the game's routines
    // into Routines() and those have to be the ones in place when the guest runs.
    ResetMenu();
    Zeph::Patches::InstallSettings settings;
    GameRoutines& routines = Routines();
    // Each pair is the function to run in place of the game's routine and the variable that
    // receives the way back to it.
    settings.menu_script_loaded = {reinterpret_cast<const void*>(&OnScriptLoaded), &routines.script_load};
    settings.menu_command = {reinterpret_cast<const void*>(&OnMenuCommand), &routines.menu_command};
    settings.load_option_values = [] { LoadOptionValues(Zeph::Settings()); };
    ASSERT_NO_THROW(Zeph::Patches::InstallGamePatches(*module, settings));
    ASSERT_NE(routines.script_load, reinterpret_cast<u64>(&FakeLoad)) << "the trampoline to the game's routine";

    const Bytes block = TitleScript();
    FakeResource resource{block.data()};
    FakeLoader fake_loader{&resource};
    const auto symbol = [&](const char* name) { return TestSupport::GuestSymbol(*module, *program, name); };
    *reinterpret_cast<u64*>(symbol("base")) = base;
    *reinterpret_cast<void**>(symbol("loader")) = &fake_loader;
    ASSERT_TRUE(TestSupport::RunGuestThread(symbol("load_script"), "LoadScript", &error)) << error;
    // The value from the hand-written body comes back through the detour to the guest caller
    // unchanged.
    EXPECT_EQ(*reinterpret_cast<u64*>(symbol("loaded")), 0x77u);
    ASSERT_FALSE(Title().copy.Empty());
    EXPECT_EQ(*reinterpret_cast<u64*>(at(kSeenBlock)), reinterpret_cast<u64>(Title().copy.Data()));
    // The copy is lent only for the length of the call; afterwards the resource points at its own
    // data again.
    EXPECT_EQ(resource.data, block.data());

    // Without saves the wrap below the last item goes to Quit's record.
    FakeContext context;
    context.block = Title().copy.Data();
    *reinterpret_cast<void**>(symbol("context")) = &context;
    *reinterpret_cast<s32*>(symbol("command")) = -1'536;
    ASSERT_TRUE(TestSupport::RunGuestThread(symbol("send_command"), "SendCommand", &error)) << error;
    EXPECT_EQ(*reinterpret_cast<u32*>(at(kSeenCommand)), 49'680u);
    // The menu state is global and still refers to this module's routines.
    ResetMenuForTest();
}

} // namespace
