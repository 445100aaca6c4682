// The save dialog over the game's frame in a real window: a guest program opens the save list
// (its new-save row and two saves with their icons), the presenter draws the frame at the flipped
// address with the overlay over it (on lavapipe under Xvfb), the capture of the presented image
// shows the save screen over the frame with the icons drawn, and a confirm from the pad makes the
// guest create its new save. To remake the stored image after a
// deliberate change of the dialog's look, run with ZEPH_REMAKE_SCREENSHOTS=1 and look at it.
#include <SDL.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include <imgui.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "app/presenter/overlay_renderer.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/settings/settings.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/clock.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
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
#include "support/vulkan/presented_overlay.h"
#include "ui/overlay.h"

namespace {

namespace fs = std::filesystem;
using namespace Zeph::Presenter;

// Swapchain images are captured only at a debug level above 0, fixed on first use.
const bool kDebugLevelOne = [] { return ::setenv("ZEPH_DEBUG", "1", 1) == 0; }();

const std::string kStored =
    std::string(ZEPH_SOURCE_DIR) + "/tests/orbis/internals/save_data/dialog/guest/data/save_dialog_over_frame.png";
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr u8 kFrame[3] = {40, 90, 160};


// Opens the save list (the new-save row first, then SAVE0000 and SAVE0002), waits for the player,
// and creates SAVE0001 when the new-save row was confirmed. report: [0] open, [1] final status,
// [2] result, [3] mount.
const std::string kSource = std::string(SaveDialogGuest::kDeclarations) + R"(
long report[4] = {-1, -1, -1, -1};

void* save_main(void* arg) {
    (void)arg;
    cd_init();
    sdd_init();
    static long new_item;
    static struct Items items;
    static struct DirName names[2] = {{"SAVE0000"}, {"SAVE0002"}};
    items.user = 1;
    items.names = names;
    items.count = 2;
    items.new_item = &new_item;
    static struct Param param;
    param.base_size = 48;
    param.size = 152;
    param.mode = 1;
    param.disp = 1;
    param.items = &items;
    report[0] = sdd_open(&param);
    int status = 2;
    /* At least two minutes of polls: a hang guard, not a time the player has. */
    for (int i = 0; i < 240000 && status == 2; ++i) {
        usleep(500);
        status = sdd_update();
    }
    report[1] = status;
    static struct DirName chosen;
    static struct Result result;
    result.name = &chosen;
    sdd_result(&result);
    report[2] = result.result;
    if (result.result == 0 && chosen.data[0] == 0) {
        static struct DirName name = {{"SAVE0001"}};
        static struct Mount mount;
        static struct MountResult mounted;
        mount.user = 1;
        mount.name = &name;
        mount.blocks = 96;
        mount.mode = 0x2 | 0x4;
        sd_init(0);
        report[3] = sd_mount(&mount, &mounted);
        sd_umount(mounted.point);
    }
    sdd_term();
    return 0;
}
)";

// A save as the game left it, with a 228 x 128 icon of `pattern`'s colours.
void WriteSave(const fs::path& saves, const char* name, const char* title, u8 (*pattern)(u32 x, u32 y, int c)) {
    const fs::path sys = saves / name / "sce_sys";
    fs::create_directories(sys);
    PSF psf;
    psf.AddString("MAINTITLE", title);
    ASSERT_TRUE(psf.Encode(sys / "param.sfo"));
    constexpr u32 kW = 228, kH = 128;
    std::vector<u8> rgb;
    for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < kW; ++x) {
            for (int c = 0; c < 3; ++c) {
                rgb.push_back(pattern(x, y, c));
            }
        }
    }
    ASSERT_NE(stbi_write_png((sys / "icon0.png").c_str(), kW, kH, 3, rgb.data(), kW * 3), 0);
}

// A sunset: red to yellow left to right, a white diagonal band.
u8 Sunset(u32 x, u32 y, int c) {
    if (x > y + 40 && x < y + 70) {
        return 250;
    }
    const u8 warm[3] = {230, static_cast<u8>(40 + x * 180 / 228), 30};
    return warm[c];
}

// A green and blue checker of 16-pixel squares.
u8 Checker(u32 x, u32 y, int c) {
    const bool green = ((x / 16) + (y / 16)) % 2 == 0;
    const u8 colour[2][3] = {{20, 60, 200}, {40, 190, 70}};
    return colour[green ? 1 : 0][c];
}

// The window code's frame backend: the window's size, and the pad's confirm while pressed.
void PadFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f / 60.0f;
    io.NavInputs[ImGuiNavInput_Activate] = TestSupport::PadConfirm ? 1.0f : 0.0f;
}

bool IsFrame(const u8* p) {
    for (int c = 0; c < 3; ++c) {
        if (std::abs(int(p[c]) - int(kFrame[c])) > 2) {
            return false;
        }
    }
    return true;
}

class SaveDialogWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kDebugLevelOne);
        ASSERT_GT(Common::DebugLevel(), 0u);
        Common::Log::ResetForTest(0);
        std::string why;
        if (!window.Open(kWidth, kHeight, kFrame, &PadFrame, &why)) {
            GTEST_SKIP() << why;
        }
    }

    // One UI frame (the main loop's part) and the flipped frame drawn and captured.
    void FrameAndCapture() { ASSERT_TRUE(window.FrameAndCapture()) << "the capture was answered at the window's size"; }

    TestSupport::PresentedOverlay window;
    const TestSupport::Shot& shot = window.shot;
};

TEST_F(SaveDialogWindow, TheListIsShownOverTheGameFrameAndAConfirmCreatesTheSave) {
    std::string error;
    const auto program = TestSupport::CompileGuestWithImports(kSource, SaveDialogGuest::kImports, &error);
    if (!program) {
        GTEST_SKIP() << "no guest toolchain: " << error;
    }
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    TestSupport::TempDir dir;
    const fs::path saves = SaveDialogGuest::StartRuntime(linker, dir);
    WriteSave(saves, "SAVE0000", "Chapter One", &Sunset);
    WriteSave(saves, "SAVE0002", "Chapter Two", &Checker);

    std::string load_error;
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &load_error);
    ASSERT_NE(module, nullptr) << load_error;
    const auto at = [&](const char* symbol) { return TestSupport::GuestSymbol(*module, *program, symbol); };

    // Before the dialog: the frame alone.
    FrameAndCapture();
    EXPECT_TRUE(IsFrame(shot.At(kWidth / 2, kHeight / 2)));

    Libraries::Kernel::Pthread* thread = TestSupport::StartGuestThread(at("save_main"), "Game:Save");
    ASSERT_NE(thread, nullptr);
    TestSupport::WaitForOverlayBusy();
    ASSERT_TRUE(Zeph::Overlay::IsBusy()) << "the dialog's layer came up";
    for (int frame = 0; frame < 4; ++frame) {
        FrameAndCapture();
    }
    ASSERT_TRUE(Zeph::Overlay::HasDrawData.load()) << "the list is drawn";

    // The save screen takes the whole window over the frame.
    std::size_t covered = 0;
    for (u32 y = 0; y < shot.height; ++y) {
        for (u32 x = 0; x < shot.width; ++x) {
            covered += !IsFrame(shot.At(x, y));
        }
    }
    EXPECT_EQ(covered, static_cast<std::size_t>(kWidth) * kHeight) << "the dialog covers the frame";
    // The icons are drawn: the checker's two colours, which nothing else on the screen has, fill
    // its thumbnail in the list (about 84 x 46 pixels).
    std::size_t blue = 0;
    std::size_t green = 0;
    for (u32 y = 0; y < shot.height; ++y) {
        for (u32 x = 0; x < shot.width; ++x) {
            const u8* p = shot.At(x, y);
            const auto near = [&](int r, int g, int b) {
                return std::abs(p[0] - r) <= 12 && std::abs(p[1] - g) <= 12 && std::abs(p[2] - b) <= 12;
            };
            blue += near(20, 60, 200);
            green += near(40, 190, 70);
        }
    }
    EXPECT_GT(blue, 1200u);
    EXPECT_GT(green, 1200u);
    const long differing = TestSupport::DifferingFromStored(shot, kStored);
    ASSERT_GE(differing, 0) << "no stored image " << kStored;
    // A row of the list moved or missing changes thousands of pixels.
    EXPECT_LE(differing, 200);

    TestSupport::PadConfirm = true;
    FrameAndCapture();
    TestSupport::PadConfirm = false;
    FrameAndCapture();
    void* value = nullptr;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(thread, &value), 0);
    const long* report = reinterpret_cast<const long*>(at("report"));
    EXPECT_EQ(report[0], 0) << "open";
    EXPECT_EQ(report[1], 3) << "finished";
    EXPECT_EQ(report[2], 0) << "confirmed";
    EXPECT_EQ(report[3], 0) << "mount with create";
    EXPECT_TRUE(fs::is_regular_file(saves / "SAVE0001" / "sce_sys" / "param.sfo")) << "the save is there";

    Libraries::SaveData::Dialog::ResetForTest();
    Libraries::SaveData::ResetForTest();
}

} // namespace
