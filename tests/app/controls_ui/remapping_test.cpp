/*
 * Drives a Screen's pad and key assignments and checks the rows it holds afterwards, usually along
 * with the exact text of the binding file on disk. The fixture points the input configuration at a
 * temporary folder; Load writes a file there and reads it into a new Screen before the test acts
 * on it. A table of cases covers swaps, defaults and rows that leave others alone. A second test
 * puts in a writer that fails at a chosen call, steered by two globals that SetUp clears.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SDL.h>

#include "app/controls_ui/controls_ui.h"
#include "input/binding_files.h"
#include "input/bindings.h"
#include "input/input_events.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::ControlsUi;
namespace fs = std::filesystem;

int g_writes = 0;
// The call number, counted from 1, at which FailingWriter fails; 0 never matches, because the
// counter is raised before the comparison.
int g_fail_at = 0;

// Matches the writer's signature so it can stand in for it: the chosen call returns false without
// touching the file, and the others go through to the real writer.
bool FailingWriter(std::string_view action, bool (*filter)(std::string_view), const std::vector<std::string>& values,
                   std::string_view extra) {
    if (++g_writes == g_fail_at) {
        return false;
    }
    return Input::WriteActionBindings(action, filter, values, extra);
}

class Remapping : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        Input::ResetBindingsForTest();
        Input::ResetLoadStateForTest();
        Input::ConfigureBindings({dir.path(), false, "CUSA00000", nullptr});
        SetBindingWriterForTest(nullptr);
        g_writes = 0;
        g_fail_at = 0;
    }
    void TearDown() override {
        SetBindingWriterForTest(nullptr);
        // Runs before the fixture's members are destroyed, so the configuration no longer names
        // the temporary folder when that goes away.
        Input::ConfigureBindings({});
        SDL_Quit();
    }
    // A binding file of the given text, loaded into a fresh screen.
    Screen& Load(const std::string& text) {
        dir.Write("input_config/CUSA00000.ini", text);
        // Replaces the screen of the previous Load, so a reference returned earlier dangles from
        // here on.
        screen = std::make_unique<Screen>();
        screen->LoadBindings();
        // Drops what is queued so far, so that Reloads counts only events from the change under
        // test.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        return *screen;
    }
    std::string File() const { return TestSupport::TempDir::Read(dir.path() / "input_config" / "CUSA00000.ini"); }
    // With a null buffer SDL only counts the matching events and leaves them queued. Static, so
    // that the captureless check lambdas can call it.
    static int Reloads() {
        return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, Input::kReloadBindingsEvent, Input::kReloadBindingsEvent);
    }

    TestSupport::TempDir dir;
    std::unique_ptr<Screen> screen;
};

// Lines the screen does not own, kept byte for byte through every change.
const std::string kForeign = "# keep me\r\nsquare = mousewheelup\nweird line without equals\nl1 = Q%s{}\n";

TEST_F(Remapping, AssignmentsAndTheirConflicts) {
    struct Case {
        const char* name;
        std::string file;
        std::function<void(Screen&)> act;
        std::function<void(Screen&, const std::string&)> check;
    } cases[] = {
        {"a pad button another action has is swapped",
         kForeign + "square = square\ncross = cross\n", [](Screen& s) { s.AssignPadBinding(3, "cross"); },
         [](Screen& s, const std::string& file) {
             EXPECT_EQ(s.PadBinding(3), "cross");
             EXPECT_EQ(s.PadBinding(5), "square");
             EXPECT_EQ(file, kForeign + "square = cross\ncross = square\n");
             EXPECT_GE(Reloads(), 1);
         }},
        {"a key another action has takes that action's old key",
         "triangle = c\nsquare = v\nsquare = e\n", [](Screen& s) { s.AssignKeyBinding(4, "e"); },
         [](Screen& s, const std::string& file) {
             // Triangle held c and takes e from square, which gets c in exchange: {v, e} becomes
             // {v, c}.
             EXPECT_EQ(s.keyBindings[3], (std::vector<std::string>{"v", "c"}));
             EXPECT_EQ(s.keyBindings[4], (std::vector<std::string>{"e"}));
             EXPECT_EQ(file, "triangle = e\nsquare = v\nsquare = c\n");
         }},
        {"the old key already there is not doubled",
         "triangle = c\nsquare = c\nsquare = e\n", [](Screen& s) { s.AssignKeyBinding(4, "e"); },
         [](Screen& s, const std::string&) { EXPECT_EQ(s.keyBindings[3], (std::vector<std::string>{"c"})); }},
        {"Photo Mode and Dodge touch no other row",
         "square = v\ncross = cross\n",
         [](Screen& s) {
             s.AssignPadBinding(15, "cross");
             s.AssignKeyBinding(20, "v");
         },
         [](Screen& s, const std::string& file) {
             EXPECT_EQ(s.PadBinding(5), "cross");
             EXPECT_EQ(s.keyBindings[3], (std::vector<std::string>{"v"}));
             EXPECT_EQ(file, "square = v\ncross = cross\ntouchpad_left = cross\ndodge = v\n");
         }},
        {"dodge on without a binding gets the default key",
         "cross = n\n", [](Screen& s) { s.SetSingleButtonDodge(true); },
         [](Screen& s, const std::string& file) {
             EXPECT_EQ(s.singleButtonDodge, 1);
             EXPECT_EQ(s.keyBindings[20], (std::vector<std::string>{"sidebuttonback"}));
             EXPECT_EQ(file, "cross = n\nsingle_button_dodge = true\ndodge = sidebuttonback\n");
         }},
        {"resetting Pause restores its default pad and key",
         "touchpad_right = x\ntouchpad_right = options\n", [](Screen& s) { s.ResetRow(13); },
         [](Screen& s, const std::string& file) {
             EXPECT_EQ(s.PadBinding(13), "back");
             EXPECT_EQ(s.keyBindings[13], (std::vector<std::string>{"space"}));
             EXPECT_EQ(file, "touchpad_right = space\ntouchpad_right = back\n");
         }},
        {"the old pause key moves off the touchpad's left zone",
         "touchpad_left = space\n", [](Screen&) {},
         [](Screen& s, const std::string& file) {
             // The case's action is empty, so LoadBindings alone has moved the key and rewritten
             // the file.
             EXPECT_EQ(s.keyBindings[13], (std::vector<std::string>{"space"}));
             EXPECT_TRUE(s.keyBindings[15].empty());
             EXPECT_EQ(file, "touchpad_right = space\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen& s = Load(c.file);
        c.act(s);
        c.check(s, File());
    }
}

TEST_F(Remapping, AFailedWriteStopsAndShowsTheFile) {
    Screen& s = Load("square = square\ncross = cross\ntriangle = c\nsquare = v\n");
    SetBindingWriterForTest(&FailingWriter);
    // The swap's second write (Light Attack's own) fails after Jump's was written.
    g_fail_at = 2;
    s.AssignPadBinding(3, "cross");
    EXPECT_EQ(s.bindingWriteFailed, 1);
    // A second screen read from the same file gives the expected rows, whatever the half-finished
    // swap left on disk.
    Screen fresh;
    fresh.LoadBindings();
    for (int row = 3; row < kControlsRows; ++row) {
        EXPECT_EQ(s.PadBinding(row), fresh.PadBinding(row)) << row;
        EXPECT_EQ(s.keyBindings[row], fresh.keyBindings[row]) << row;
    }
    // The swap already raised the counter to 2, so without this reset a failure at call 1 would
    // never come.
    g_writes = 0;
    g_fail_at = 1;
    s.SetSingleButtonDodge(true);
    EXPECT_EQ(s.singleButtonDodge, 0) << "dodge changes only with a saved file";
}

} // namespace
