/*
 * Runs the binding files through their life in a temporary folder: default texts written on first
 * use, missing hotkeys appended to the global file, action lines rewritten in place, and the
 * result loaded into the binding list. A load takes the global file and the game's file, with the
 * game's values applied last. A successful rewrite also queues a reload event in SDL, which is why
 * the fixture starts SDL's events and empties the queue. Bindings and controllers are process-wide
 * state, reset before and after each test.
 */
#include <filesystem>
#include <string>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <SDL2/SDL.h>

#include "input/binding_files.h"
#include "input/bindings.h"
#include "input/controller.h"
#include "input/input_events.h"
#include "input/input_names.h"
#include "support/temp_dir.h"

namespace {

using namespace Input;
namespace fs = std::filesystem;

// Sixteen default hotkey lines in the alphabetical order in which they are appended. A global file
// that holds them all gets nothing added, so tests that count bindings put them in themselves.
const std::string kHotkeyLines = "hotkey_add_virtual_user = f5\n"
                                 "hotkey_capture_frame = f12\n"
                                 "hotkey_emulator_settings = f3\n"
                                 "hotkey_fullscreen = f11\n"
                                 "hotkey_pause = f9\n"
                                 "hotkey_quit = lctrl, lshift, end\n"
                                 "hotkey_reload_inputs = f8\n"
                                 "hotkey_remove_virtual_user = f4\n"
                                 "hotkey_screenshot_with_overlays = lalt, f12\n"
                                 "hotkey_show_fps = f10\n"
                                 "hotkey_toggle_friends = f2\n"
                                 "hotkey_toggle_mouse_to_gyro = f6\n"
                                 "hotkey_toggle_mouse_to_joystick = f7\n"
                                 "hotkey_toggle_mouse_to_touchpad = delete\n"
                                 "hotkey_volume_down = kpminus\n"
                                 "hotkey_volume_up = kpplus\n";

class BindingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        ResetBindingsForTest();
        GameControllers::Instance().ResetForTest();
        ConfigureBindings({dir.path(), false, "CUSA09001", nullptr});
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        ResetBindingsForTest();
        GameControllers::Instance().ResetForTest();
        ConfigureBindings({});
        SDL_Quit();
    }
    fs::path Folder() const { return dir.path() / "input_config"; }
    // Call it only once the folder exists: the directory iterator throws on a missing one.
    bool NoTemporaryFiles() const {
        for (const auto& entry : fs::directory_iterator(Folder())) {
            if (entry.path().extension() == ".tmp") {
                return false;
            }
        }
        return true;
    }
    // With no buffer, SDL returns the number of matching events and leaves them in the queue.
    static int QueuedEvents(u32 type) { return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, type, type); }

    TestSupport::TempDir dir;
};

TEST_F(BindingFiles, FirstLoadWritesTheThreeFilesAndASecondAppendsNothing) {
    LoadBindings("CUSA09001");
    const std::string global = std::string{GlobalInputConfigHeader()} + kHotkeyLines;
    EXPECT_EQ(TestSupport::TempDir::Read(Folder() / "default.ini"), DefaultInputConfig());
    EXPECT_EQ(TestSupport::TempDir::Read(Folder() / "CUSA09001.ini"), DefaultInputConfig());
    EXPECT_EQ(TestSupport::TempDir::Read(Folder() / "global.ini"), global);
    EXPECT_EQ(BindingsGeneration.load(), 1u);

    LoadBindings("CUSA09001");
    EXPECT_EQ(TestSupport::TempDir::Read(Folder() / "global.ini"), global);
    // The generation counts loads, not changes: it rises though the global file stayed the same.
    EXPECT_EQ(BindingsGeneration.load(), 2u);
    EXPECT_TRUE(NoTemporaryFiles());
    // Without single_button_dodge the default dodge line binds nothing.
    for (const Binding& b : BindingList) {
        EXPECT_NE(b.output->code, kDodgeCode);
    }
}

TEST_F(BindingFiles, GlobalFileGetsOnlyTheMissingHotkeys) {
    // The old name hotkey_renderdoc_capture hands its keys to hotkey_capture_frame, so the default
    // f12 is left out. A hotkey behind # counts as missing and gets its default line, while one
    // set to other keys, such as hotkey_pause = f1, is left alone.
    struct Case {
        const char* global;
        const char* appended_line; // expected among the appended lines
        const char* absent;        // a default line that must not be appended
    } cases[] = {
        {"hotkey_renderdoc_capture = lalt, f5\n", "hotkey_capture_frame = lalt,f5\n", "hotkey_capture_frame = f12\n"},
        {"#hotkey_quit = f1\n", "hotkey_quit = lctrl, lshift, end\n", ""},
        {"hotkey_pause = f1\n", "hotkey_quit = lctrl, lshift, end\n", "hotkey_pause = f9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.global);
        dir.Write("input_config/global.ini", c.global);
        GetInputConfigFile("global");
        const std::string text = TestSupport::TempDir::Read(Folder() / "global.ini");
        EXPECT_EQ(text.rfind(c.global, 0), 0u) << "the old lines stay first";
        EXPECT_NE(text.find(c.appended_line), std::string::npos) << text;
        if (*c.absent) {
            EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
        }
    }
}

TEST_F(BindingFiles, WritingActionBindingsReplacesTheLinesInPlace) {
    // New lines take the place of the first matching line and later matches go: b and c become x
    // and y above l1. With no match they go to the end. circle = cross is no keyboard value and
    // stays. An empty list of values just removes the line, its CRLF ending included, and the
    // other lines keep their spacing.
    struct Case {
        const char* before;
        std::vector<std::string> values;
        const char* extra;
        const char* after;
    } cases[] = {
        {"cross = n\n# keep\n", {"m"}, "", "cross = n\n# keep\ncircle = m\n"},
        {"circle = b\nl1 = q\ncircle = c\nr1 = u\n", {"x", "y"}, "", "circle = x\ncircle = y\nl1 = q\nr1 = u\n"},
        {"circle = b\ncircle = cross\n", {"v"}, "single_button_dodge = true", "circle = v\ncircle = cross\nsingle_button_dodge = true\n"},
        {"circle=b\r\n  spaced   =  kept\n", {}, "", "  spaced   =  kept\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        GetInputConfigFile("CUSA09001");
        dir.Write("input_config/CUSA09001.ini", c.before);
        ASSERT_TRUE(WriteActionBindings("circle", &IsKeyboardBindingValue, c.values, c.extra));
        EXPECT_EQ(TestSupport::TempDir::Read(Folder() / "CUSA09001.ini"), c.after);
        EXPECT_TRUE(NoTemporaryFiles());
        EXPECT_EQ(QueuedEvents(kReloadBindingsEvent), 1);
    }
}

TEST_F(BindingFiles, ControllerAndKeyboardValuesAreToldApart) {
    dir.Write("input_config/CUSA09001.ini",
              "cross = n\ncross = cross\ncross = lshift, n\ncross = mousewheelup\ncross = sidebuttonforward\ncross = unmapped\n");
    // Of the six lines only the single key is listed: the combination, the wheel and the side
    // button are left out too.
    EXPECT_EQ(GetActionBindings("cross"), std::vector<std::string>{"n"});
    EXPECT_EQ(GetDefaultActionBindings("circle"), (std::vector<std::string>{"kp6", "b"}));
    // This one works on the other group: cross = cross and the unmapped line go, the four keyboard
    // and mouse lines stay.
    SetActionBindingForTest("cross", "");
    EXPECT_EQ(TestSupport::TempDir::Read(Folder() / "CUSA09001.ini"),
              "cross = n\ncross = lshift, n\ncross = mousewheelup\ncross = sidebuttonforward\n");
}

TEST_F(BindingFiles, UnreadableFileIsRefusedAndKept) {
    GetInputConfigFile("CUSA09001");
    const fs::path game = Folder() / "CUSA09001.ini";
    fs::remove(game);
    // The link leads to a regular file, so the refusal is due to the link itself, which must be
    // neither followed nor replaced.
    fs::create_symlink(Folder() / "default.ini", game);
    EXPECT_FALSE(WriteActionBindings("cross", &IsKeyboardBindingValue, {"m"}, ""));
    EXPECT_TRUE(fs::is_symlink(game));
    EXPECT_EQ(QueuedEvents(kReloadBindingsEvent), 0);

    fs::remove(game);
    dir.Write("input_config/CUSA09001.ini", std::string(kMaxBindingFileBytes + 1, '#'));
    EXPECT_FALSE(WriteActionBindings("cross", &IsKeyboardBindingValue, {"m"}, ""));
    EXPECT_EQ(fs::file_size(game), kMaxBindingFileBytes + 1);
}

TEST_F(BindingFiles, GameFileThatIsNoRegularFileGivesNoLines) {
    GetInputConfigFile("CUSA09001");
    dir.Write("input_config/global.ini", std::string{"cross = n\n"} + kHotkeyLines);
    const fs::path game = Folder() / "CUSA09001.ini";
    // A FIFO with no writer would hold up a plain open for reading; the link leads to real binding
    // lines that would raise the count if followed.
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
    } cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "default.ini", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(game);
        c.make(game);
        // The list is rebuilt by the load, so the count is 1 + 16 = 17 in all three rounds and
        // does not add up.
        LoadBindings("CUSA09001");
        // The global file's cross line and its hotkeys, nothing of the default text.
        EXPECT_EQ(BindingList.size(), 17u);
    }
}

TEST_F(BindingFiles, LoadAppliesTheGameFileAfterTheGlobalOne) {
    GetInputConfigFile("CUSA09001");
    dir.Write("input_config/CUSA09001.ini", "analog_deadzone = l2, 9, 99\ncross = n\nsingle_button_dodge = true\ndodge = v\n");
    dir.Write("input_config/global.ini", std::string{"analog_deadzone = l2, 3, 33\ncross = n\nl1 = lshift, q\n"} + kHotkeyLines);
    LoadBindings("CUSA09001");
    // The game file's 9 beats the global 3, but bindings add up: both cross = n lines are kept, so
    // code 0 appears twice.
    EXPECT_EQ(AnalogDeadzones[kL2Deadzone][0].min, 9);
    std::size_t cross = 0, dodge = 0;
    for (const Binding& b : BindingList) {
        cross += b.output->code == 0 ? 1 : 0;
        dodge += b.output->code == kDodgeCode ? 1 : 0;
    }
    EXPECT_EQ(cross, 2u);
    EXPECT_EQ(dodge, 1u);
    EXPECT_EQ(BindingList.front().inputs.KeyCount(), 3) << "hotkey_quit's three keys come first";
    for (std::size_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(GameControllers::Instance()[slot]->dodge_enabled, 1);
    }

    // A reload keeps no option of the last one: without its option line dodge is off again, and
    // the deadzone falls back to the global file's 3.
    dir.Write("input_config/CUSA09001.ini", "dodge = v\n");
    LoadBindings("CUSA09001");
    EXPECT_EQ(GameControllers::Instance()[0]->dodge_enabled, 0);
    EXPECT_EQ(AnalogDeadzones[kL2Deadzone][0].min, 3);
}

} // namespace
