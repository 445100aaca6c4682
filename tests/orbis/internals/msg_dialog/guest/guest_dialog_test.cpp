// A guest program opens a Yes/No message dialog through the entries its import slots were linked
// to and polls it as a game does; the overlay window, drawn in headless UI frames on the test's
// thread, is answered with the pad, and the game reads the answer.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

#include <imgui.h>

#include "orbis/common/log.h"
#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/common_dialog/common_dialog.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/msg_dialog/msg_dialog.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/overlay_frames.h"
#include "support/temp_dir.h"
#include "ui/msg_dialog_window.h"
#include "ui/overlay.h"

namespace {

// Each row holds the pointer variable in kSource, the imported function and its library. The first
// column must match the names declared in kSource, or the slot has nothing to link to.
constexpr TestSupport::GuestImportSlot kImports[] = {
    {"cd_init", "sceCommonDialogInitialize", "libSceCommonDialog"},
    {"md_init", "sceMsgDialogInitialize", "libSceMsgDialog"},
    {"md_open", "sceMsgDialogOpen", "libSceMsgDialog"},
    {"md_update", "sceMsgDialogUpdateStatus", "libSceMsgDialog"},
    {"md_result", "sceMsgDialogGetResult", "libSceMsgDialog"},
    {"md_term", "sceMsgDialogTerminate", "libSceMsgDialog"},
    {"usleep", "sceKernelUsleep", "libkernel"},
};

// The structs repeat the platform's layout by hand. Param takes 48 bytes for the base, 16 for
// size, mode and pad, 24 for three pointers and 48 for the tail, 136 together, the value stored in
// param.size. It is static, so the fields left unset are zero. The results go into a global array,
// which the test can find by symbol and check after the thread has ended.
constexpr const char* kSource = R"(
int (*cd_init)(void);
int (*md_init)(void);
int (*md_open)(const void*);
int (*md_update)(void);
int (*md_result)(void*);
int (*md_term)(void);
int (*usleep)(unsigned);

struct User { int type; int pad; const char* msg; const void* buttons; };
struct Param {
    unsigned long base_size; unsigned char base[40];
    unsigned long size; int mode; int pad;
    const struct User* user; const void* progress; const void* system;
    unsigned char tail[48];
};
struct Result { int mode; int result; int button; unsigned char reserved[32]; };
/* [0] init codes, [1] open, [2] status seen while shown, [3] final status, [4] result code,
   [5] button, [6] result, [7] terminate */
long report[8];

void* dialog_main(void* arg) {
    (void)arg;
    report[0] = cd_init() | md_init();
    static struct User user = {1, 0, "Overwrite the save?", 0};
    static struct Param param;
    param.base_size = 48;
    param.size = 136;
    param.mode = 1;
    param.user = &user;
    report[1] = md_open(&param);
    report[2] = md_update();
    int status = 2;
    /* At least two minutes of polls: a hang guard, not a time the player has. */
    for (int i = 0; i < 240000 && status == 2; ++i) {
        usleep(500);
        status = md_update();
    }
    report[3] = status;
    struct Result result;
    report[4] = md_result(&result);
    report[5] = result.button;
    report[6] = result.result;
    report[7] = md_term();
    return 0;
}
)";

// Show and the hide hook capture nothing, so they reach the window through this pointer. It must
// be set before the hooks are installed.
Zeph::Overlay::MsgDialogWindow* g_window = nullptr;

// Copies the dialog's state into the window and gives it the way back: the player's answer goes to
// FinishFromWindow, which ends the dialog the guest is polling.
void Show(const Libraries::MsgDialog::MsgDialogState& s) {
    g_window->Bind({s.mode, s.button_type, s.text, s.button1, s.button2, s.bar_type, s.value, s.system_type},
                   [serial = s.serial](Zeph::Overlay::MessageAnswer a) {
                       Libraries::MsgDialog::FinishFromWindow(serial, a.button, a.result);
                   });
}

// Two threads take part: the guest thread opens the dialog and polls, while this one draws frames
// and presses the button. Neither can finish the dialog alone.
TEST(GuestDialog, TheGameReadsThePlayersAnswer) {
    Common::Log::ResetForTest(0);
    std::string error;
    const auto program = TestSupport::CompileGuestWithImports(kSource, kImports, &error);
    if (!program) {
        // Without a compiler for guest code there is nothing to run, so the test is skipped and
        // not failed.
        GTEST_SKIP() << "no guest toolchain: " << error;
    }
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    // Both libraries are registered before the program is loaded, so that its import slots have
    // something to link to.
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::CommonDialog::HleBodies());
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::MsgDialog::HleBodies());
    Libraries::CommonDialog::ResetForTest();
    Libraries::MsgDialog::ResetForTest();

    TestSupport::StartOverlayFrames(&TestSupport::HeadlessPadFrame, true);
    Zeph::Overlay::MsgDialogWindow window;
    g_window = &window;
    // The hooks are show, update and hide, in that order. Update stays null because this dialog
    // has no progress bar to move.
    Libraries::MsgDialog::SetWindowHooks({&Show, nullptr, [] { g_window->Unbind(); }});

    TestSupport::TempDir dir;
    std::string load_error;
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &load_error);
    ASSERT_NE(module, nullptr) << load_error;

    const auto at = [&](const char* symbol) { return TestSupport::GuestSymbol(*module, *program, symbol); };
    Libraries::Kernel::Pthread* thread = TestSupport::StartGuestThread(at("dialog_main"), "Game:Dialog");
    ASSERT_NE(thread, nullptr);
    // The main loop's part: frames while the overlay is busy; the player presses once the dialog
    // has been on screen for a few frames.
    TestSupport::FramesOnceShown();
    // Checked before the press, because the dialog may be gone once it is answered.
    ASSERT_TRUE(Zeph::Overlay::HasDrawData.load()) << "the dialog is drawn";
    EXPECT_TRUE(Zeph::Overlay::UiWantsInput.load()) << "the dialog takes the pad";
    TestSupport::PressConfirm();
    void* value = nullptr;
    // The join waits until dialog_main has returned, so all eight report entries are written
    // before they are read.
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(thread, &value), 0);

    const long* report = reinterpret_cast<const long*>(at("report"));
    EXPECT_EQ(report[0], 0) << "initialise";
    EXPECT_EQ(report[1], 0) << "open";
    // The guest polls for as long as it sees 2, so 3 in the next entry means the loop ended on an
    // answer and not on its limit.
    EXPECT_EQ(report[2], 2) << "running while shown";
    EXPECT_EQ(report[3], 3) << "finished";
    EXPECT_EQ(report[4], 0) << "result read";
    EXPECT_EQ(report[5], 1) << "the focused first button (Yes)";
    EXPECT_EQ(report[6], 0);
    EXPECT_EQ(report[7], 0) << "terminate";

    // One more frame is drawn after the guest has terminated the dialog, and the overlay must then
    // be idle.
    Zeph::Overlay::DrawFrame();
    EXPECT_FALSE(Zeph::Overlay::IsBusy());
    // The library's state is reset while the local window that g_window points to still exists.
    Libraries::MsgDialog::ResetForTest();
    Zeph::Overlay::ResetForTest();
    ImGui::DestroyContext();
}

} // namespace
