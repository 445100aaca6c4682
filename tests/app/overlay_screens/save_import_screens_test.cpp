#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/overlay_screens/save_import_screens.h"
#include "app/shell/shell.h"
#include "overlay_fixture.h"
#include "support/temp_dir.h"
#include "ui/overlay.h"

namespace {

namespace fs = std::filesystem;
using namespace Zeph::SaveImport;
using Zeph::Prompt::Answer;

// A picker that answers at once with what the test set.
struct FakePicker final : FolderPicker {
    // Three outcomes: a non-empty path is a picked folder, an empty path (the default) is a
    // cancelled picker, and nullopt together with an error text is a picker that could not run.
    std::optional<fs::path> result = fs::path();
    std::string error;
    std::vector<fs::path> starts;
    void Open(const fs::path& start, Done done) override {
        starts.push_back(start);
        // The answer arrives while Open is still running, so the screens must accept it before the
        // call returns.
        done(result, error);
    }
};

// Builds a search result. The present count is stored beside the slots rather than marked on them,
// so Found(5, 2, true) means five saves found, two of them already there, three left to import,
// and an autosave that would be replaced.
SaveSet Found(std::size_t slots, u64 present, bool autosave) {
    SaveSet set;
    set.folder = "/elsewhere/CUSA09001";
    for (std::size_t i = 0; i < slots; ++i) {
        // 2024-03-05 12:34:56 UTC, newest first.
        set.slots.push_back({"S" + std::to_string(i), 133'541'156'960'000'000 - static_cast<s64>(i)});
    }
    set.alreadyPresent = present;
    set.replacesAutosave = autosave;
    return set;
}

class SaveImportScreens : public ::testing::Test {
protected:
    // The hooks capture this and the address of the picker, so they must not outlive the fixture;
    // TearDown takes them out again.
    void SetUp() override {
        OverlayFixture::Start();
        Zeph::SetUserFolder(dir_.path());
        fs::create_directories(dir_.path() / "settings");
        ScreenHooks hooks;
        hooks.scan = [this](Source source, fs::path game, fs::path folder) -> std::optional<SaveSet> {
            // Noted before the throw below, so a search that fails is still counted.
            scans.push_back({source, folder});
            EXPECT_EQ(game, fs::path("/games/pale"));
            if (scan_error) {
                throw std::runtime_error("scan broke");
            }
            return scan_result;
        };
        hooks.import = [this](Source, SaveSet set) -> u64 {
            // Set before the gate and before the error, so it tells that an import began, not that
            // it succeeded.
            imported = set.slots.size();
            if (import_gate) {
                // A promise hands out its future only once, so one gate can hold one import; a
                // second import on the same gate would throw here.
                import_gate->get_future().wait();
            }
            if (!import_error.empty()) {
                throw std::runtime_error(import_error);
            }
            return set.slots.size();
        };
        hooks.picker = &picker;
        // The screens read the overlay's test clock, so the restart delay passes only when a test
        // moves g_now.
        hooks.now = [] { return OverlayFixture::g_now; };
        hooks.restart = [this](const fs::path& game) {
            // Recorded before the throw, so a failed restart shows up as an attempt too.
            restarts.push_back(game);
            if (restart_fails) {
                throw std::runtime_error("no replacement");
            }
        };
        hooks.error_box_for_test = [this](const std::string& title, const std::string& text) {
            boxes.push_back(title + ": " + text);
        };
        SetScreenHooksForTest(std::move(hooks));
    }
    void TearDown() override {
        // An open screen is closed while the hooks and the overlay still exist. Only then are the
        // hooks removed and the overlay stopped.
        if (CurrentState() != ScreenState::Closed) {
            CloseScreen();
        }
        SetScreenHooksForTest({});
        OverlayFixture::Stop();
    }

    // Steps until the screens stop waiting for a job (jobs here end at once).
    bool Settle() {
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            // StepScreens stands on the left of the ||, so it runs on each pass even after an
            // earlier step has returned true; swapped round, the short circuit would stop the
            // stepping.
            ended = StepScreens() || ended;
            const ScreenState s = CurrentState();
            if (s != ScreenState::Searching && s != ScreenState::Importing && s != ScreenState::PickingFolder) {
                break;
            }
            // Real time, not g_now: the pause gives a job time to finish without moving the clock
            // the screens see.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < deadline);
        // After 60 s this returns with the state still waiting, so a stuck job makes the caller's
        // state check fail instead of hanging the run.
        return ended;
    }
    // Answers as a click on that button would, counted from 1. What a number means depends on the
    // current screen: 3 is Skip or Cancel on the source choice but Back on the folder choice.
    bool Press(u32 answer) {
        Answer = answer;
        return Settle();
    }
    // Tells whether the choice was recorded, by looking for the file on disk rather than asking
    // the screens.
    bool Marker() const { return fs::exists(dir_.path() / "settings" / "saves.flag"); }
    const Zeph::Prompt::Request& Shown() const { return Zeph::Prompt::Instance().request; }

    TestSupport::TempDir dir_;
    FakePicker picker;
    // nullopt makes the search find nothing, which leads to the folder choice.
    std::optional<SaveSet> scan_result;
    bool scan_error = false;
    std::vector<std::pair<Source, fs::path>> scans;
    std::size_t imported = 0;
    std::string import_error;
    // Null lets imports run through at once. A test that sets it points to a local promise and
    // must clear it before that promise goes.
    std::promise<void>* import_gate = nullptr;
    bool restart_fails = false;
    std::vector<fs::path> restarts;
    std::vector<std::string> boxes;
};

// Each row is one walk through the screens. The answers are pressed in order: {1, 3} picks the
// first source, and as nothing is found, the 3 lands on the folder choice as Back. The rows come
// in automatic and requested pairs where the two differ, since only the automatic screens record a
// refusal.
TEST_F(SaveImportScreens, Transitions) {
    struct Case {
        const char* name;
        bool manual;
        bool marker_before;
        std::optional<SaveSet> scan;
        std::vector<u32> answers;
        ScreenState end;
        bool marker_after;
        const char* message; // of the last screen, nullptr: not checked
    };
    const Case cases[] = {
        {"automatic with saves.flag shows nothing", false, true, std::nullopt, {}, ScreenState::Closed, true, nullptr},
        {"requested ignores saves.flag", true, true, std::nullopt, {}, ScreenState::ChoosingSource, true,
         "Where do you want to import from?"},
        {"Skip records the choice", false, false, std::nullopt, {3}, ScreenState::Closed, true, nullptr},
        {"Cancel records nothing", true, false, std::nullopt, {3}, ScreenState::Closed, false, nullptr},
        {"nothing found: the folder choice", false, false, std::nullopt, {1}, ScreenState::ChoosingFolder, false,
         "No compatible saves found."},
        {"a cancelled picker: Choose a save folder", false, false, std::nullopt, {2, 1},
         ScreenState::ChoosingFolder, false, "Choose a save folder"},
        {"folder choice Back: the source choice", false, false, std::nullopt, {1, 3}, ScreenState::ChoosingSource,
         false, nullptr},
        {"folder choice Skip records", false, false, std::nullopt, {1, 2}, ScreenState::Closed, true, nullptr},
        {"all present: nothing new", false, false, Found(2, 2, false), {1}, ScreenState::NothingNew, false,
         "All found saves already exist."},
        {"nothing new Done records", false, false, Found(2, 2, false), {1, 1}, ScreenState::Closed, true, nullptr},
        {"nothing new Done by request records nothing", true, false, Found(2, 2, false), {1, 1}, ScreenState::Closed,
         false, nullptr},
        {"nothing new Back", false, false, Found(2, 2, false), {1, 3}, ScreenState::ChoosingSource, false, nullptr},
        {"import question", false, false, Found(5, 2, true), {2}, ScreenState::Confirming, false,
         "Do you want to import these saves?"},
        {"No records", false, false, Found(5, 2, true), {2, 2}, ScreenState::Closed, true, nullptr},
        {"Yes imports", false, false, Found(3, 0, false), {1, 1}, ScreenState::Restarting, false, "Saves imported: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The user folder is shared by the rows, so a flag recorded by one would close the next
        // automatic row at once.
        fs::remove(dir_.path() / "settings" / "saves.flag");
        if (c.marker_before) {
            RecordChoice();
        }
        scan_result = c.scan;
        scans.clear();
        BeginScreens(c.manual, "/games/pale");
        for (const u32 answer : c.answers) {
            Press(answer);
        }
        EXPECT_EQ(CurrentState(), c.end);
        EXPECT_EQ(Marker(), c.marker_after);
        if (c.message) {
            EXPECT_EQ(Shown().message, c.message);
        }
        if (c.end != ScreenState::Closed) {
            EXPECT_TRUE(Zeph::Prompt::Shown);
            EXPECT_TRUE(Shown().stacked);
            // Only screens the user asked for are navigable.
            EXPECT_EQ(Shown().navigable, c.manual);
            // Rows that end on an open screen are closed here, so the two checks below hold for
            // each row, however it ended.
            CloseScreen();
        }
        EXPECT_FALSE(Zeph::Prompt::Shown);
        // A capture left over would go on holding back input and add up from row to row.
        EXPECT_EQ(Zeph::Overlay::InputCaptureCount.load(), 0);
    }
}

TEST_F(SaveImportScreens, TheQuestionShowsSummaryAndRemarks) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    scan_result = Found(5, 2, true);
    BeginScreens(false, "/games/pale");
    Press(2); // KelvarPort
    ASSERT_EQ(CurrentState(), ScreenState::Confirming);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].first, Source::KelvarPort);
    EXPECT_EQ(scans[0].second, fs::path());
    // The time is shown in the local zone; with TZ set to UTC above, 12:34 comes out the same on
    // any machine.
    EXPECT_EQ(Shown().detail, "Saves found: 5 · Most recent: 2024-03-05 · 12:34");
    // 5 found less 2 present leaves 3 to import. The two remarks are joined by a line break.
    EXPECT_EQ(Shown().note, "Already present: 2 · To import: 3\nThe current autosave will be kept as a separate save.");
    EXPECT_TRUE(Shown().question);
    // Only the autosave sentence, without a line break before it.
    EXPECT_EQ(FormatRemarks(Found(1, 0, true)), "The current autosave will be kept as a separate save.");
    EXPECT_EQ(FormatRemarks(Found(1, 0, false)), "");
}

// Three picks in two openings show where the picker starts each time and which source and folder
// are searched after it.
TEST_F(SaveImportScreens, APickedFolderIsSearchedWithTheSameSource) {
    BeginScreens(true, "/games/pale");
    Press(2);
    ASSERT_EQ(CurrentState(), ScreenState::ChoosingFolder);
    picker.result = fs::path("/picked/here");
    Press(1);
    // The picked folder holds nothing either, so the folder choice comes back and a further pick
    // is possible.
    EXPECT_EQ(CurrentState(), ScreenState::ChoosingFolder);
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[1], std::make_pair(Source::KelvarPort, fs::path("/picked/here")));
    // A second pick starts where the first ended; a new source choice forgets it.
    scan_result = Found(1, 0, false);
    Press(1);
    EXPECT_EQ(CurrentState(), ScreenState::Confirming);
    CloseScreen();
    BeginScreens(true, "/games/pale");
    // Back to finding nothing, so that the next two presses reach the folder choice and then the
    // picker.
    scan_result.reset();
    Press(1);
    Press(1);
    // The game folder is the start until a folder has been picked, and is so again after the
    // source was chosen anew.
    EXPECT_EQ(picker.starts, (std::vector<fs::path>{"/games/pale", "/picked/here", "/games/pale"}));
}

// A failed search, picker or import ends on one and the same screen; only the detail line differs,
// taken from the exception's or the picker's text.
TEST_F(SaveImportScreens, FailuresShowTheFailedScreen) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<u32> answers;
        const char* detail;
    };
    const Case cases[] = {
        {"the search throws", [this] { scan_error = true; }, {1}, "scan broke"},
        {"the picker cannot run",
         [this] {
             picker.result.reset();
             picker.error = "The folder picker needs zenity, which is not installed.";
         },
         {1, 1},
         "The folder picker needs zenity, which is not installed."},
        {"the import throws",
         [this] {
             scan_result = Found(1, 0, false);
             import_error = "There are no new saves to import.";
         },
         {1, 1},
         "There are no new saves to import."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What a row arranges stays in the fixture, so it is undone before the next row arranges
        // its own failure.
        scan_error = false;
        scan_result.reset();
        import_error.clear();
        picker.result = fs::path();
        c.arrange();
        BeginScreens(false, "/games/pale");
        for (const u32 answer : c.answers) {
            Press(answer);
        }
        ASSERT_EQ(CurrentState(), ScreenState::Failed);
        EXPECT_EQ(Shown().message, "Import could not be completed.");
        EXPECT_EQ(Shown().detail, c.detail);
        EXPECT_EQ(Shown().button1, "Try again");
        Press(1);
        // Trying again goes back to the source choice and does not repeat the step that failed.
        EXPECT_EQ(CurrentState(), ScreenState::ChoosingSource);
        CloseScreen();
    }
    // Back from the failed screen closes without recording the choice.
    scan_error = true;
    BeginScreens(false, "/games/pale");
    Press(1);
    Press(3);
    EXPECT_EQ(CurrentState(), ScreenState::Closed);
    EXPECT_FALSE(Marker());
}

// Runs the success path twice, once with a restart that works and once with one that throws.
TEST_F(SaveImportScreens, SuccessRestartsAfterTwoSeconds) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        restart_fails = fails;
        restarts.clear();
        boxes.clear();
        scan_result = Found(1, 0, false);
        BeginScreens(false, "/games/pale");
        Press(1);
        Press(1);
        ASSERT_EQ(CurrentState(), ScreenState::Restarting);
        EXPECT_EQ(Shown().title, "Saves imported");
        EXPECT_EQ(Shown().detail, "Restarting…");
        // One nanosecond short of the delay nothing may happen; the single nanosecond added below
        // reaches it exactly and triggers the restart.
        OverlayFixture::g_now += kRestartDelayNs - 1;
        EXPECT_FALSE(StepScreens());
        EXPECT_TRUE(restarts.empty());
        OverlayFixture::g_now += 1;
        // StepScreens returns true when the restart went through. When it throws, the step returns
        // false, shows an error box and closes the screens.
        EXPECT_EQ(StepScreens(), !fails);
        EXPECT_EQ(restarts, std::vector<fs::path>{"/games/pale"});
        if (fails) {
            EXPECT_EQ(boxes, std::vector<std::string>{"Could not restart the game: no replacement"});
            EXPECT_EQ(CurrentState(), ScreenState::Closed);
            EXPECT_EQ(Zeph::Overlay::InputCaptureCount.load(), 0);
        } else {
            CloseScreen();
        }
    }
}

// The source choice's first button and the import question's Yes share their place: a double-click
// on the source must not import with its second click, which lands on the question.
TEST_F(SaveImportScreens, TheSecondClickOfADoubleClickDoesNotImport) {
    using OverlayFixture::Mouse;
    using OverlayFixture::Step;
    scan_result = Found(3, 0, false);
    // The first button, searched for down its slot's centre line (9 L left of the middle).
    BeginScreens(false, "/games/pale");
    Step();
    std::optional<ImVec2> button;
    // Clicks at y = 540, 544, 548 and so on at x = 960 - 224.64 = 735.36 until the answer turns 1,
    // so the test needs no knowledge of the button's height on the screen.
    for (float y = 540; y < 1080 && !button; y += 4) {
        OverlayFixture::g_mouse = {960 - 9 * 1.3f * 19.2f, y};
        Mouse(true);
        Step();
        Mouse(false);
        Step();
        if (Answer.load() == 1) {
            button = OverlayFixture::g_mouse;
        }
    }
    ASSERT_TRUE(button);
    // The pointer stays where the button was found, and both cases below click there without
    // moving it.
    CloseScreen();

    struct Case {
        const char* name;
        bool shownWhileDown; // the search ends before the first click's release
    } cases[] = {
        {"the question shows under the held first click", true},
        {"the question shows between the clicks", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imported = 0;
        BeginScreens(false, "/games/pale");
        Step();
        Mouse(true, 1);
        Step();
        // The answer is there while the button is still down, so a choice is made on the press,
        // not on the release.
        ASSERT_EQ(Answer.load(), 1u) << "the first click chose the source";
        if (c.shownWhileDown) {
            // The search ends and the question replaces the source choice while the mouse button
            // is held; the release then falls on the new screen.
            Settle();
            Step();
            Mouse(false);
        } else {
            Mouse(false);
            Step();
            Settle();
        }
        ASSERT_EQ(CurrentState(), ScreenState::Confirming);
        Step();
        // The 2 marks this press as the second of a double-click. It lies on Yes, and must leave
        // the question open.
        Mouse(true, 2);
        Step();
        Mouse(false);
        Step();
        Settle();
        EXPECT_EQ(CurrentState(), ScreenState::Confirming) << "the second click answered";
        EXPECT_EQ(imported, 0u);

        // A click of its own imports.
        Mouse(true, 1);
        Step();
        Mouse(false);
        Step();
        Settle();
        EXPECT_EQ(CurrentState(), ScreenState::Restarting);
        EXPECT_EQ(imported, 3u);
        CloseScreen();
    }
    // The pointer is a global that outlives this test, so it is moved off the screen again.
    OverlayFixture::g_mouse = {-FLT_MAX, -FLT_MAX};
}

TEST_F(SaveImportScreens, TheExitWaitsForARunningImport) {
    std::promise<void> gate;
    import_gate = &gate;
    scan_result = Found(2, 0, false);
    BeginScreens(false, "/games/pale");
    Press(1);
    // Stepped by hand, not through Press: Settle would wait for the import, which the gate holds,
    // until its 60 s ran out.
    Answer = 1;
    StepScreens();
    ASSERT_EQ(CurrentState(), ScreenState::Importing);
    std::atomic<bool> released{false};
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the gate opens, so if WaitForImport returns with this still false, it did not
        // wait.
        released = true;
        gate.set_value();
    });
    WaitForImport();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(imported, 2u);
    // The thread uses locals of this test and must end before they do; the gate pointer is cleared
    // for the same reason.
    later.join();
    import_gate = nullptr;
}

} // namespace
