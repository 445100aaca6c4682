// A guest program asks the player where to save through the save dialog, as the game does, and
// creates the save the answer names; the window, drawn in headless UI frames on the test's
// thread, is answered with the pad.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

#include <imgui.h>

#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/common_dialog/common_dialog.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/save_data/dialog/save_data_dialog.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/registration.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_instance.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/overlay_frames.h"
#include "save_dialog_guest.h"
#include "support/temp_dir.h"
#include "ui/overlay.h"

namespace {

namespace fs = std::filesystem;


// save_main offers one existing save, SAVE0000, beside the new-save row, then polls until the
// status leaves 2, the running value. With 240000 polls of at least 500 microseconds each, the
// loop gives up after 120 seconds or more. A result of 0 with an empty chosen name means the
// new-save row was confirmed, and only then does the guest mount SAVE0001 itself.
const std::string kSource = std::string(SaveDialogGuest::kDeclarations) + R"(
/* [0] init codes, [1] open, [2] status while shown, [3] final status, [4] result code,
   [5] result, [6] chosen name's first byte, [7] mount, [8] unmount, [9] terminate */
long report[10];

void* save_main(void* arg) {
    (void)arg;
    report[0] = cd_init() | sdd_init();
    static struct DirName existing[1] = {{"SAVE0000"}};
    static long new_item;
    static struct Items items;
    items.user = 1;
    items.names = existing;
    items.count = 1;
    items.new_item = &new_item;
    static struct Param param;
    param.base_size = 48;
    param.size = 152;
    param.mode = 1;
    param.disp = 1;
    param.items = &items;
    param.user_data = 77;
    report[1] = sdd_open(&param);
    report[2] = sdd_update();
    int status = 2;
    /* At least two minutes of polls: a hang guard, not a time the player has. */
    for (int i = 0; i < 240000 && status == 2; ++i) {
        usleep(500);
        status = sdd_update();
    }
    report[3] = status;
    static struct DirName chosen;
    static struct Result result;
    result.name = &chosen;
    report[4] = sdd_result(&result);
    report[5] = result.result;
    report[6] = chosen.data[0];
    if (result.result == 0 && chosen.data[0] == 0) {
        /* The new-save row: the game makes its next save folder. */
        static struct DirName name = {{"SAVE0001"}};
        static struct Mount mount;
        static struct MountResult mounted;
        mount.user = 1;
        mount.name = &name;
        mount.blocks = 96;
        mount.mode = 0x2 | 0x4;
        sd_init(0);
        report[7] = sd_mount(&mount, &mounted);
        report[8] = sd_umount(mounted.point);
    }
    report[9] = sdd_term();
    return 0;
}
)";

TEST(GuestSaveDialog, TheGameSavesWhereThePlayerChose) {
    Common::Log::ResetForTest(0);
    std::string error;
    // Compiled before the guest runtime starts, so a machine without the toolchain skips the test
    // with nothing to tear down.
    const auto program = TestSupport::CompileGuestWithImports(kSource, SaveDialogGuest::kImports, &error);
    if (!program) {
        GTEST_SKIP() << "no guest toolchain: " << error;
    }
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    TestSupport::TempDir dir;
    // Kept for the last check, which looks on the host for the folder the guest's mount creates.
    const fs::path saves = SaveDialogGuest::StartRuntime(linker, dir);

    TestSupport::StartOverlayFrames(&TestSupport::HeadlessPadFrame, true);

    std::string load_error;
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &load_error);
    // Fatal, because the symbol lookup below dereferences the module.
    ASSERT_NE(module, nullptr) << load_error;
    const auto at = [&](const char* symbol) { return TestSupport::GuestSymbol(*module, *program, symbol); };
    // The guest needs its own thread: save_main stays in its polling loop until the dialog is
    // answered, while this thread has to go on drawing the frames that carry the answer.
    Libraries::Kernel::Pthread* thread = TestSupport::StartGuestThread(at("save_main"), "Game:Save");
    ASSERT_NE(thread, nullptr);
    // The main loop's part: frames while the overlay is busy; the player confirms the focused
    // new-save row once the list has been up for a few frames.
    TestSupport::FramesOnceShown();
    ASSERT_TRUE(Zeph::Overlay::HasDrawData.load()) << "the list is drawn";
    EXPECT_TRUE(Zeph::Overlay::UiWantsInput.load()) << "the list takes the pad";
    TestSupport::PressConfirm();
    void* value = nullptr;
    // The report is plain memory with no lock, so it is read only once the join shows the guest
    // has ended. If the confirm never reached the dialog, the guest's loop would still run out,
    // and report[3] would hold 2 instead of 3.
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(thread, &value), 0);

    const long* report = reinterpret_cast<const long*>(at("report"));
    EXPECT_EQ(report[0], 0) << "initialise";
    EXPECT_EQ(report[1], 0) << "open";
    EXPECT_EQ(report[2], 2) << "running while shown";
    EXPECT_EQ(report[3], 3) << "finished";
    EXPECT_EQ(report[4], 0) << "result read";
    EXPECT_EQ(report[5], 0) << "confirmed";
    // This zero byte is what sends the guest into its mount branch. Had the player picked
    // SAVE0000, the byte would be 'S', 83, and nothing would be mounted.
    EXPECT_EQ(report[6], 0) << "the new-save row names no folder";
    EXPECT_EQ(report[7], 0) << "mount with create";
    EXPECT_EQ(report[8], 0) << "unmount";
    EXPECT_EQ(report[9], 0) << "terminate";
    // The report array starts zeroed, so entries 7 and 8 read 0 even when the mount branch is not
    // taken. The file on the host is the evidence that the branch ran and created the save.
    EXPECT_TRUE(fs::is_regular_file(saves / "SAVE0001" / "sce_sys" / "param.sfo")) << "the save is there";

    // This state is shared by the whole process, so it is cleared for the next test, and only
    // after the join, when the guest thread can no longer be using it.
    Libraries::SaveData::Dialog::ResetForTest();
    Libraries::SaveData::ResetForTest();
    Zeph::Overlay::ResetForTest();
    ImGui::DestroyContext();
}

} // namespace
