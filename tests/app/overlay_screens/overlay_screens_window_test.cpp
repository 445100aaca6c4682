// The overlay screens over a presented game frame in a real window (the presenter and its overlay
// renderer on lavapipe under Xvfb), each capture compared with a stored image by a tolerance: the
// splash's progress panel at stage 4 from a test-written board and its skip hold, the trophies
// browser with the badges of a fixture trophy package, and the toast of a trophy a guest program
// unlocks through the trophy library. To remake the stored images after a deliberate change of a
// screen's look, run with ZEPH_REMAKE_SCREENSHOTS=1 and look at them.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/overlay_screens/splash.h"
#include "app/overlay_screens/toasts.h"
#include "app/overlay_screens/trophies_ui.h"
#include "app/translation/translate.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/np_trophy/np_trophy.h"
#include "orbis/internals/np_trophy/trophy_store.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "support/trophy_package.h"
#include "support/ui_keys.h"
#include "support/vulkan/presented_overlay.h"
#include "ui/input_tracker.h"
#include "ui/key_state.h"

namespace {

namespace fs = std::filesystem;
using namespace Zeph;

// Swapchain images are captured only at a debug level above 0, fixed on first use.
const bool kDebugLevelOne = [] { return ::setenv("ZEPH_DEBUG", "1", 1) == 0; }();

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr u8 kFrame[3] = {40, 90, 160};
const std::string kData = std::string(ZEPH_SOURCE_DIR) + "/tests/app/overlay_screens/data/";

s64 g_now = 1'000'000'000;
int g_posts = 0;

// The window code's frame backend: the window's size and a steady 60 frames a second, so the
// animations stand at the same place in every run.
void Frame60() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f / 60.0f;
    g_now += 16'666'667;
}

// Pixels of the shot within 12 of the colour in every channel, inside the rectangle.
std::size_t CountNear(const TestSupport::Shot& shot, const u8 (&rgb)[3], u32 x0 = 0, u32 y0 = 0, u32 x1 = kWidth,
                      u32 y1 = kHeight) {
    std::size_t n = 0;
    for (u32 y = y0; y < y1; ++y) {
        for (u32 x = x0; x < x1; ++x) {
            const u8* p = shot.At(x, y);
            n += std::abs(p[0] - rgb[0]) <= 12 && std::abs(p[1] - rgb[1]) <= 12 && std::abs(p[2] - rgb[2]) <= 12;
        }
    }
    return n;
}

class OverlayWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kDebugLevelOne);
        ASSERT_GT(Common::DebugLevel(), 0u);
        std::string why;
        if (!window_.Open(kWidth, kHeight, kFrame, &Frame60, &why)) {
            GTEST_SKIP() << why;
        }
        Overlay::SetSteadyClockForTest([] { return g_now; });
        UiInput::Reset();
        Core::FileSys::CreateMountTableForTest();
    }
    void TearDown() override {
        Overlay::SetSteadyClockForTest(nullptr);
        Core::FileSys::CreateMountTableForTest();
    }
    bool Frames(int n) {
        for (int i = 0; i < n; ++i) {
            if (!window_.FrameAndCapture()) {
                return false;
            }
        }
        return true;
    }
    const TestSupport::Shot& Shot() const { return window_.shot; }

    TestSupport::PresentedOverlay window_;
};

TEST_F(OverlayWindow, SplashPanelAtStageFourAndItsSkipHold) {
    TestSupport::TempDir game;
    TestSupport::WriteSplashPicture(game.path(), "pic0.png", 160, 90, 60, 110, 70);
    Splash::ResetForTest();
    Splash::SetCacheSourceForTest({[] { return true; }, [] { return Splash::CounterSnapshot{420, 1300, 0, 0, 420, 1300}; }});
    Splash::PublishStage(4, {100, 200, 0, 0, 100, 200});
    g_posts = 0;
    Splash::Create({game.path(), false, [] { return ++g_posts > 0; }});
    ASSERT_TRUE(Frames(6));
    EXPECT_EQ(Splash::Instance()->shown.stage, "Stage IV · Shaders");
    EXPECT_EQ(Splash::Instance()->shown.counts, "320 / 1 100");
    const u8 picture[3] = {60, 110, 70};
    EXPECT_GT(CountNear(Shot(), picture, 0, 0, kWidth, kHeight / 3), 100'000u) << "the picture above the panel";
    EXPECT_EQ(CountNear(Shot(), kFrame), 0u) << "the game's frame is covered";
    const long panel = TestSupport::DifferingFromStored(Shot(), kData + "splash_stage4.png");
    EXPECT_GE(panel, 0) << "no stored image";
    // Text moved or a line missing changes hundreds of pixels; the glow pulses within this.
    EXPECT_LE(panel, 150);

    // Escape held, as the window's key events bring it: the ring is full after 1.2 s, the restart
    // is asked for once and the label changes.
    SDL_Event down = TestSupport::KeyEvent(SDL_SCANCODE_ESCAPE, true);
    Overlay::HandleEvent(down);
    ASSERT_TRUE(Frames(60));
    EXPECT_EQ(g_posts, 0);
    ASSERT_TRUE(Frames(14));
    EXPECT_EQ(g_posts, 1);
    EXPECT_TRUE(Splash::Instance()->restarting);
    EXPECT_EQ(Splash::Instance()->shown.hint, "Restarting…");
    const long restarting = TestSupport::DifferingFromStored(Shot(), kData + "splash_restarting.png");
    EXPECT_GE(restarting, 0) << "no stored image";
    EXPECT_LE(restarting, 150);
    SDL_Event up = TestSupport::KeyEvent(SDL_SCANCODE_ESCAPE, false);
    Overlay::HandleEvent(up);

    Splash::MenuReached = true;
    ASSERT_TRUE(Frames(3));
    Splash::SetCacheSourceForTest({});
    Splash::ResetForTest();
}

TEST_F(OverlayWindow, TrophiesBrowserWithTheBadgesOfTheGamesPackage) {
    TestSupport::TempDir game;
    TestSupport::WriteTrophyPackage(game.path());
    Core::FileSys::GetMountTable().Mount(game.path(), "/app0", true);
    // The platinum trophy and two gold ones unlocked.
    TrophiesUi::SetUnlockMaskSource([]() -> u64 { return 0x3 << 30 | 1; });
    TrophiesUi::OpenBrowserForTest();
    ASSERT_TRUE(Frames(6));
    // Every grade's badge hue is on the screen (the boxes are 35 pixels square at this size).
    for (u32 n : TrophiesUi::GradeIconRows) {
        u8 rgb[3];
        TestSupport::TrophyIconColour(n, rgb);
        const u8 hue[3] = {rgb[0], rgb[1], rgb[2]};
        // Locked badges are drawn dimmed over the dark box; the unlocked ones in their own colour.
        if (n == 0 || n == 30) {
            EXPECT_GT(CountNear(Shot(), hue), 500u) << "badge of trophy " << n;
        }
    }
    const long differing = TestSupport::DifferingFromStored(Shot(), kData + "trophies_browser.png");
    EXPECT_GE(differing, 0) << "no stored image";
    EXPECT_LE(differing, 150);
    TrophiesUi::TheBrowser().closing = true;
    ASSERT_TRUE(Frames(2));
    TrophiesUi::SetUnlockMaskSource(nullptr);
}

// Unlocks trophy `id` the way the game does: context, handle, registration, unlock.
constexpr TestSupport::GuestImportSlot kTrophyImports[] = {
    {"create_context", "sceNpTrophyCreateContext", "libSceNpTrophy"},
    {"create_handle", "sceNpTrophyCreateHandle", "libSceNpTrophy"},
    {"register_context", "sceNpTrophyRegisterContext", "libSceNpTrophy"},
    {"unlock", "sceNpTrophyUnlockTrophy", "libSceNpTrophy"},
};
constexpr const char* kUnlockSource = R"(
int (*create_context)(int*, unsigned, unsigned, unsigned long);
int (*create_handle)(int*);
int (*register_context)(int, int, unsigned long);
int (*unlock)(int, int, int, int*);
long report[2] = {-1, -1};

void* unlock_main(void* arg) {
    (void)arg;
    int context = 0, handle = 0, platinum = 0;
    create_context(&context, 1000, 0, 0);
    create_handle(&handle);
    report[0] = register_context(context, handle, 0);
    report[1] = unlock(context, handle, 3, &platinum);
    return 0;
}
)";

TEST_F(OverlayWindow, AGuestUnlockPutsTheToastTopRightWithItsNameAndIcon) {
    std::string error;
    const auto program = TestSupport::CompileGuestWithImports(kUnlockSource, kTrophyImports, &error);
    if (!program) {
        GTEST_SKIP() << "no guest toolchain: " << error;
    }
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::NpTrophy::HleBodies());
    TestSupport::TempDir dir;
    TestSupport::TempDir game;
    TestSupport::WriteTrophyPackage(game.path());
    Core::FileSys::GetMountTable().Mount(game.path(), "/app0", true);
    Libraries::NpTrophy::Configure({dir.path() / "saves"});
    Libraries::NpTrophy::Toasts().SetSink(&TrophiesUi::AnnounceUnlock);

    std::string load_error;
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &load_error);
    ASSERT_NE(module, nullptr) << load_error;
    ASSERT_TRUE(TestSupport::RunGuestThread(TestSupport::GuestSymbol(*module, *program, "unlock_main"), "Game:Unlock",
                                            &error))
        << error;
    const long* report = reinterpret_cast<const long*>(TestSupport::GuestSymbol(*module, *program, "report"));
    EXPECT_EQ(report[0], 0) << "registered";
    EXPECT_EQ(report[1], 0) << "unlocked";

    // Half a second in: the toast is at full opacity.
    ASSERT_TRUE(Frames(30));
    ASSERT_TRUE(TrophyToast::Instance().drawn.visible);
    EXPECT_EQ(TrophyToast::Instance().drawn.name, "Trophy 3");
    EXPECT_TRUE(TrophyToast::Instance().drawn.icon);
    u8 rgb[3];
    TestSupport::TrophyIconColour(3, rgb);
    const u8 icon[3] = {rgb[0], rgb[1], rgb[2]};
    // The icon well: about 30 pixels square at this size, in the top-right quarter only.
    EXPECT_GT(CountNear(Shot(), icon, kWidth / 2, 0, kWidth, kHeight / 4), 600u);
    EXPECT_EQ(CountNear(Shot(), icon, 0, kHeight / 4, kWidth, kHeight), 0u);
    const long differing = TestSupport::DifferingFromStored(Shot(), kData + "trophy_toast.png");
    EXPECT_GE(differing, 0) << "no stored image";
    EXPECT_LE(differing, 100);

    // After its 3.75 s the toast is gone and the frame shows whole again.
    ASSERT_TRUE(Frames(210));
    EXPECT_EQ(CountNear(Shot(), kFrame), static_cast<std::size_t>(kWidth) * kHeight);
    Libraries::NpTrophy::Toasts().SetSink(nullptr);
    Libraries::NpTrophy::Configure({});
}

} // namespace
