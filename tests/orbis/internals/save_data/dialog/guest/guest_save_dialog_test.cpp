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
#include "support/temp_dir.h"
#include "ui/overlay.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kImports[][3] = {
    {"cd_init", "sceCommonDialogInitialize", "libSceCommonDialog"},
    {"sdd_init", "sceSaveDataDialogInitialize", "libSceSaveDataDialog"},
    {"sdd_open", "sceSaveDataDialogOpen", "libSceSaveDataDialog"},
    {"sdd_update", "sceSaveDataDialogUpdateStatus", "libSceSaveDataDialog"},
    {"sdd_result", "sceSaveDataDialogGetResult", "libSceSaveDataDialog"},
    {"sdd_term", "sceSaveDataDialogTerminate", "libSceSaveDataDialog"},
    {"sd_init", "sceSaveDataInitialize3", "libSceSaveData"},
    {"sd_mount", "sceSaveDataMount2", "libSceSaveData"},
    {"sd_umount", "sceSaveDataUmount", "libSceSaveData"},
    {"usleep", "sceKernelUsleep", "libkernel"},
};

constexpr const char* kSource = R"(
int (*cd_init)(void);
int (*sdd_init)(void);
int (*sdd_open)(const void*);
int (*sdd_update)(void);
int (*sdd_result)(void*);
int (*sdd_term)(void);
int (*sd_init)(const void*);
int (*sd_mount)(const void*, void*);
int (*sd_umount)(const void*);
int (*usleep)(unsigned);

struct DirName { char data[32]; };
struct Items {
    int user; int pad0; const char* title; const struct DirName* names; unsigned count; unsigned pad1;
    const void* new_item; unsigned focus; unsigned pad2; const struct DirName* focus_name; unsigned style;
    unsigned char reserved[36];
};
struct Param {
    unsigned long base_size; unsigned char base[40];
    unsigned size; unsigned mode; unsigned disp; unsigned pad;
    const void* anim; const struct Items* items; const void* user; const void* sys; const void* error;
    const void* progress; unsigned long user_data; const void* option; unsigned char reserved[24];
};
struct Result {
    unsigned mode; int result; unsigned button; unsigned pad;
    struct DirName* name; void* param; unsigned long user_data; unsigned char reserved[32];
};
struct Mount { int user; int pad; const struct DirName* name; unsigned long blocks; unsigned mode; unsigned pad1;
               unsigned char reserved[32]; };
struct MountResult { char point[16]; unsigned long required; unsigned unused; unsigned status;
                     unsigned char reserved[28]; };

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
    for (int i = 0; i < 40000 && status == 2; ++i) {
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

bool g_press = false;

void HeadlessFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60.0f;
    io.NavInputs[ImGuiNavInput_Activate] = g_press ? 1.0f : 0.0f;
}

TEST(GuestSaveDialog, TheGameSavesWhereThePlayerChose) {
    Common::Log::ResetForTest(0);
    TestSupport::GuestSource source;
    source.code = kSource;
    for (const auto& [slot, name, library] : kImports) {
        source.imports[slot] = TestSupport::GuestImport(name, library);
    }
    std::string error;
    const auto program = TestSupport::CompileGuest(source, &error);
    if (!program) {
        GTEST_SKIP() << "no guest toolchain: " << error;
    }
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    ElfInfo& info = ElfInfo::Instance();
    info.game_serial = "CUSA09001";
    info.firmware_ver = 0x4500000;
    InitGameParamSfo();
    Core::FileSys::CreateMountTable();
    TestSupport::TempDir dir;
    const fs::path saves = dir.path() / "saves";
    Libraries::SaveData::ResetForTest();
    Libraries::SaveData::Configure({saves, 1});
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::CommonDialog::HleBodies());
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::SaveData::Dialog::HleBodies());
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::SaveData::HleBodies());
    Libraries::CommonDialog::ResetForTest();
    Libraries::SaveData::Dialog::ResetForTest();

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    Zeph::Overlay::ResetForTest();
    Zeph::Overlay::SetFrameBackend({&HeadlessFrame});

    std::string load_error;
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &load_error);
    ASSERT_NE(module, nullptr) << load_error;
    const auto at = [&](const char* symbol) { return TestSupport::GuestSymbol(*module, *program, symbol); };
    Libraries::Kernel::Pthread* thread = nullptr;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_create_name_np(
                  &thread, nullptr, reinterpret_cast<Libraries::Kernel::PthreadEntry>(at("save_main")), nullptr,
                  "Game:Save"),
              0);
    // The main loop's part: frames while the overlay is busy; the player confirms the focused
    // new-save row once the list has been up for a few frames.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Zeph::Overlay::IsBusy() && std::chrono::steady_clock::now() < deadline) {
    }
    for (int frame = 0; frame < 4; ++frame) {
        Zeph::Overlay::DrawFrame();
    }
    ASSERT_TRUE(Zeph::Overlay::HasDrawData.load()) << "the list is drawn";
    EXPECT_TRUE(Zeph::Overlay::UiWantsInput.load()) << "the list takes the pad";
    g_press = true;
    Zeph::Overlay::DrawFrame();
    g_press = false;
    Zeph::Overlay::DrawFrame();
    void* value = nullptr;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(thread, &value), 0);

    const long* report = reinterpret_cast<const long*>(at("report"));
    EXPECT_EQ(report[0], 0) << "initialise";
    EXPECT_EQ(report[1], 0) << "open";
    EXPECT_EQ(report[2], 2) << "running while shown";
    EXPECT_EQ(report[3], 3) << "finished";
    EXPECT_EQ(report[4], 0) << "result read";
    EXPECT_EQ(report[5], 0) << "confirmed";
    EXPECT_EQ(report[6], 0) << "the new-save row names no folder";
    EXPECT_EQ(report[7], 0) << "mount with create";
    EXPECT_EQ(report[8], 0) << "unmount";
    EXPECT_EQ(report[9], 0) << "terminate";
    EXPECT_TRUE(fs::is_regular_file(saves / "SAVE0001" / "sce_sys" / "param.sfo")) << "the save is there";

    Libraries::SaveData::Dialog::ResetForTest();
    Libraries::SaveData::ResetForTest();
    Zeph::Overlay::ResetForTest();
    ImGui::DestroyContext();
}

} // namespace
