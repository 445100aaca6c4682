// The controls and extras screen in the game window: the main window on lavapipe on an Xvfb server
// of its own (no other test's window takes the keyboard focus), its main loop on this thread, the
// presenter drawing the overlay over the cleared frame, and a driver thread that opens the screen
// as the game's menu would, types X key events at the window, plugs a virtual gamepad in and reads
// the presented images back through the screen capture. The pictures are compared with the stored
// ones in data/ by a tolerance; to remake them after a deliberate change of the screen's look, run
// with ZEPH_REMAKE_SCREENSHOTS=1 and look at them.
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "app/controls_ui/controls_ui.h"
#include "app/entry/own_xvfb.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/settings/settings.h"
#include "app/shell/main_loop.h"
#include "app/shell/main_window.h"
#include "input/binding_files.h"
#include "input/bindings.h"
#include "orbis/common/debug.h"
#include "support/temp_dir.h"
#include "support/virtual_gamepad.h"
#include "ui/input_tracker.h"
#include "ui/key_state.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

// Last: Xlib's macros (None, Bool, Status), which SDL's window-system header pulls in too, would
// break the headers above.
#include "app/entry/x_screen.h"
#include <SDL_syswm.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace Zeph;
using EntryTest::DifferingPixels;
using Shot = EntryTest::Screen;

// Swapchain images are captured only at a debug level above 0, fixed on first use.
const bool kDebugLevelOne = [] { return ::setenv("ZEPH_DEBUG", "1", 1) == 0; }();

const fs::path kStored = fs::path(ZEPH_SOURCE_DIR) / "tests/app/controls_ui/data";
// A row, a chip or a line of text in another place changes hundreds of pixels; the emblem's
// pulsing glow stays under the per-channel threshold.
constexpr std::size_t kTolerance = 60;

u8 g_live[11] = {1, 0, 0, 0, 0, 0, 0, 0};
const u8 g_available[11] = {1, 1, 1, 1, 1, 1, 0, 0};

// The presenter's screen capture, asked for by the driver and answered on the presentation thread.
struct Capture {
    std::mutex mutex;
    std::condition_variable answered;
    bool pending = false;
    Shot shot;
} g_capture;

// Work for the main thread, run by the loop when the wake-up event reaches the screens' seam.
struct MainThreadTasks final : OverlayScreens {
    u32 wake = 0;
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool Consume(const SDL_Event& event) override {
        if (event.type != wake) {
            return false;
        }
        std::deque<std::function<void()>> run;
        {
            std::scoped_lock lock{mutex};
            run.swap(tasks);
        }
        for (auto& task : run) {
            task();
        }
        return true;
    }
    void Post(std::function<void()> task) {
        {
            std::scoped_lock lock{mutex};
            tasks.push_back(std::move(task));
        }
        SDL_Event event{};
        event.type = wake;
        SDL_PushEvent(&event);
    }
};

void AnswerCapture(u32 w, u32 h, VkFormat format, u32 bpp, const void* data, const Presenter::HdrOutput*) {
    Shot shot{static_cast<int>(w), static_cast<int>(h), {}};
    const auto* bytes = static_cast<const u8*>(data);
    const bool bgr = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    for (std::size_t i = 0; data != nullptr && bpp == 4 && i < static_cast<std::size_t>(w) * h; ++i) {
        const u8* p = bytes + i * 4;
        shot.rgb.insert(shot.rgb.end(), {bgr ? p[2] : p[0], p[1], bgr ? p[0] : p[2]});
    }
    std::scoped_lock lock{g_capture.mutex};
    g_capture.shot = std::move(shot);
    g_capture.pending = false;
    g_capture.answered.notify_all();
}

Shot CaptureOnce() {
    std::unique_lock lock{g_capture.mutex};
    g_capture.pending = true;
    g_capture.shot = {};
    g_capture.answered.wait_for(lock, std::chrono::seconds(60), [] { return !g_capture.pending; });
    g_capture.pending = false;
    return g_capture.shot;
}

// The screen once it stopped changing: the highlight's easing settles within a few frames.
Shot Settled() {
    Shot last = CaptureOnce();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Shot next = CaptureOnce();
        const bool same = !next.rgb.empty() && next.width == last.width && next.height == last.height &&
                          DifferingPixels(next, last) <= 4;
        last = std::move(next);
        if (same) {
            break;
        }
    }
    return last;
}

std::optional<Shot> LoadStored(const fs::path& path) {
    int w = 0;
    int h = 0;
    int n = 0;
    stbi_uc* stored = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (stored == nullptr) {
        return std::nullopt;
    }
    Shot shot{w, h, std::vector<u8>(stored, stored + static_cast<std::size_t>(w) * h * 3)};
    stbi_image_free(stored);
    return shot;
}

// The screen once it shows data/<name>.png (a loaded machine may still be easing towards it), or
// the last one after the hang guard; once it stopped changing while the images are remade.
Shot Showing(const std::string& name) {
    const std::optional<Shot> stored =
        std::getenv("ZEPH_REMAKE_SCREENSHOTS") ? std::nullopt : LoadStored(kStored / (name + ".png"));
    if (!stored) {
        return Settled();
    }
    Shot shot;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        shot = CaptureOnce();
    } while ((shot.width != stored->width || shot.height != stored->height || DifferingPixels(shot, *stored) > kTolerance) &&
             std::chrono::steady_clock::now() < deadline);
    return shot;
}

// The drawn screen against data/<name>.png.
void ExpectLooksLike(const Shot& shot, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(shot.rgb.empty()) << "no capture";
    const fs::path path = kStored / (name + ".png");
    if (std::getenv("ZEPH_REMAKE_SCREENSHOTS")) {
        fs::create_directories(kStored);
        ASSERT_NE(stbi_write_png(path.c_str(), shot.width, shot.height, 3, shot.rgb.data(), shot.width * 3), 0);
    }
    const std::optional<Shot> expected = LoadStored(path);
    ASSERT_TRUE(expected) << "no stored image " << path;
    ASSERT_EQ(expected->width, shot.width);
    ASSERT_EQ(expected->height, shot.height);
    EXPECT_LE(DifferingPixels(shot, *expected), kTolerance);
}

// The pixels of the box [x0, x1) x [y0, y1) that differ between two pictures.
std::size_t DifferingIn(const Shot& a, const Shot& b, int x0, int y0, int x1, int y1) {
    std::size_t off = 0;
    for (int y = y0; y < y1 && y < a.height; ++y) {
        for (int x = x0; x < x1 && x < a.width; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3;
            for (int c = 0; c < 3; ++c) {
                if (i + c < b.rgb.size() && std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])) > 24) {
                    ++off;
                    break;
                }
            }
        }
    }
    return off;
}

// Polls until `done` holds (the main loop takes events at its own pace); false after a minute.
bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Driver {
public:
    Driver(Display* display, Window window, MainThreadTasks& main) : display_(display), window_(window), main_(main) {}

    // A key press and release, then the wait until the screen shows what it did.
    void Key(KeySym key, const std::function<bool()>& done) {
        EntryTest::PressKey(display_, window_, key);
        XSync(display_, False);
        EXPECT_TRUE(WaitFor(done)) << "key " << key;
    }

    void Run(const fs::path& bindings) {
        // Opened from a thread of its own, as the game's menu does.
        std::thread menu([] { ControlsUi::Open(0, true); });
        menu.join();
        const Shot tools = Showing("tools");
        ASSERT_EQ(tools.width, 1280);
        ASSERT_EQ(tools.height, 720);
        ExpectLooksLike(tools, "tools");
        ControlsUi::ListState& list = ControlsUi::TheScreen().list;
        const char* const tabs[] = {"controls", "cheats", "help"};
        for (int tab = 1; tab <= 3; ++tab) {
            Key(XK_Next, [&] { return list.tab == tab; });
            ExpectLooksLike(Showing(tabs[tab - 1]), tabs[tab - 1]);
        }
        Key(XK_Prior, [&] { return list.tab == 2; });
        Key(XK_Prior, [&] { return list.tab == 1; });

        // Light Attack, row 3: Enter starts the capture and E is the new key.
        for (int row = 1; row <= 3; ++row) {
            Key(XK_Down, [&] { return list.selectedRow[1] == row; });
        }
        const Shot unbound = Settled();
        Key(XK_Return, [&] { return list.captureRow == 3; });
        Key(XK_e, [&] { return list.captureRow == -1 && !list.waitForRelease; });
        const std::string file = TestSupport::TempDir::Read(bindings);
        EXPECT_NE(file.find("\nsquare = e\n"), std::string::npos) << file;
        EXPECT_EQ(file.find("\nsquare = v\n"), std::string::npos) << file;
        const Shot bound = Showing("controls_key_bound");
        ExpectLooksLike(bound, "controls_key_bound");
        // The keycap is the change in Light Attack's row: its key chip, at the right of the list.
        EXPECT_GT(DifferingIn(unbound, bound, 694, 336, 752, 369), 20u);

        // A press on a plugged-in pad (the left stick's click, which the tab does nothing with)
        // turns the header's and the hint bar's keycaps into pad glyphs.
        main_.Post([this] {
            Attach("Virtual Controller", 0, 0);
            attached_ = true;
        });
        ASSERT_TRUE(WaitFor([this] { return attached_.load(); }));
        ASSERT_NE(joystick_, nullptr) << SDL_GetError();
        EXPECT_FALSE(UiKit::UsePadHints());
        main_.Post([this] { SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_LEFTSTICK, 1); });
        EXPECT_TRUE(WaitFor([] { return UiKit::UsePadHints(); }));
        main_.Post([this] { SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_LEFTSTICK, 0); });
        EXPECT_TRUE(WaitFor([] { return !UiInput::Down(UiInput::Key::GamepadL3); }));
        ExpectLooksLike(Showing("controls_pad_hints"), "controls_pad_hints");
        EXPECT_EQ(ControlsUi::TheScreen().list.captureRow, -1) << "the click started nothing";
        main_.Post([this] {
            SDL_GameControllerClose(pad_);
            SDL_JoystickDetachVirtual(device_);
        });

        // A PlayStation pad's press gives the PlayStation glyphs, as SDL tells the pad's kind.
        EXPECT_FALSE(Overlay::GamepadIsPlayStation);
        main_.Post([this] {
            Attach("Wireless Controller", 0x054C, 0x09CC); // a DualShock 4
            if (joystick_) {
                SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_LEFTSTICK, 1);
            }
        });
        EXPECT_TRUE(WaitFor([] { return Overlay::GamepadIsPlayStation.load(); })) << "the pad's kind";
        main_.Post([this] {
            SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_LEFTSTICK, 0);
            SDL_GameControllerClose(pad_);
            SDL_JoystickDetachVirtual(device_);
        });
    }

private:
    // A virtual gamepad plugged in and opened, on the main thread; `vendor` and `product` tell SDL
    // its kind.
    void Attach(const char* name, u16 vendor, u16 product) {
        const SDL_VirtualJoystickDesc desc = TestSupport::GamepadDesc(name, vendor, product);
        device_ = SDL_JoystickAttachVirtualEx(&desc);
        pad_ = device_ >= 0 ? SDL_GameControllerOpen(device_) : nullptr;
        joystick_ = pad_ ? SDL_GameControllerGetJoystick(pad_) : nullptr;
        // A virtual joystick's triggers are full-range axes: released is the bottom.
        for (const auto axis : {SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_CONTROLLER_AXIS_TRIGGERRIGHT}) {
            SDL_JoystickSetVirtualAxis(joystick_, axis, SDL_JOYSTICK_AXIS_MIN);
        }
    }

    Display* display_;
    Window window_;
    MainThreadTasks& main_;
    int device_ = -1;
    SDL_GameController* pad_ = nullptr;
    SDL_Joystick* joystick_ = nullptr;
    std::atomic<bool> attached_{false};
};

TEST(ControlsWindow, TabsBindingAndPadHintsOnTheScreen) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    ASSERT_EQ(::setenv("DISPLAY", server.name().c_str(), 1), 0);
    ASSERT_TRUE(kDebugLevelOne);
    ASSERT_GT(Common::DebugLevel(), 0u);
    TestSupport::TempDir dir;
    Input::ConfigureBindings({dir.path(), false, "CUSA00000", nullptr});
    const fs::path bindings = Input::GetBindingFilePath();

    // The capture hooks are in place before the presentation thread starts.
    Presenter::Hooks().capturePending = [] {
        std::scoped_lock lock{g_capture.mutex};
        return g_capture.pending;
    };
    Presenter::Hooks().captureScreen = &AnswerCapture;
    Settings settings;
    settings.display_mode = 0;
    settings.resolution = 1; // 1280 x 720, the whole Xvfb screen
    settings.skip_intro = true;
    CreateMainWindow(settings, false);
    ASSERT_NE(MainWindow, nullptr);
    if (fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")) {
        EXPECT_NE(UiFonts.title->FindGlyphNoFallback(0x2191), nullptr) << "the navigation hint's arrows";
    }
    ControlsUi::ExtrasHooks extras;
    extras.live_flags = g_live;
    extras.live_available = g_available;
    ControlsUi::SetExtrasHooks(extras);

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(MainWindow, &info), SDL_TRUE) << SDL_GetError();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // The pointer rests in the empty corner above the header, so that nothing is hovered.
    XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 1279, 0);
    XSync(display, False);

    MainThreadTasks tasks;
    tasks.wake = SDL_RegisterEvents(1);
    Driver driver(display, info.info.x11.window, tasks);
    std::thread drive([&] {
        driver.Run(bindings);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    });
    LoopContext context;
    context.game_folder = dir.path();
    context.debug_level = 0;
    EXPECT_EQ(RunMainLoop(tasks, context), 0);
    drive.join();

    ControlsUi::TheScreen().closeRequested = 1;
    Overlay::DrawFrame();
    Presenter::StopPresentationThread();
    Presenter::TeardownForTest();
    ControlsUi::SetExtrasHooks({});
    Input::ConfigureBindings({});
    XCloseDisplay(display);
}

} // namespace
