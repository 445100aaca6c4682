// The save-import offer as a new player meets it: the synthetic game opens its menu-loop file, the
// runtime offers to import the saves another runner keeps under APPDATA, and the prompts over the
// game's frame are compared with stored images (to remake them after a deliberate change, run with
// ZEPH_REMAKE_SCREENSHOTS=1 and look at the result before committing it). Enter, Enter imports the
// slot and the runtime restarts itself into a copy that has the slot and makes no offer; Escape on a
// fresh copy records the choice, and the next start makes no offer either.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "support/save_fixtures.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"

#include "play_mode.h"

namespace {

namespace fs = std::filesystem;
using EntryTest::CaptureScreen;
using EntryTest::DifferingPixels;
using EntryTest::Screen;

constexpr std::size_t kTolerance = 40;
// A prompt over the frame against the frame alone: the whole panel differs.
constexpr std::size_t kNoPrompt = 20'000;
const std::string kData = std::string(ZEPH_SOURCE_DIR) + "/tests/app/game/data/";

std::optional<Screen> LoadStored(const std::string& path) {
    int w = 0;
    int h = 0;
    int n = 0;
    stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (pixels == nullptr) {
        return std::nullopt;
    }
    Screen screen{w, h, std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(w) * h * 3)};
    stbi_image_free(pixels);
    return screen;
}

class SaveImportWindow : public GameTest::PlayMode {
protected:
    void WriteOfferingGame(const fs::path& game) {
        std::string error;
        // The triangle stands still, so that the frame behind the prompt is the same in every shot.
        ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, 0u, GameTest::FrameTimes::Off,
                                        {.menuLoop = true}))
            << error;
    }
    // The screen once it shows the stored prompt (or, while the images are remade, once it is
    // steady after the offer had time to come), compared with the stored image.
    void ExpectPrompt(const std::string& name, const Screen* unlike = nullptr, bool first = false) {
        const std::string path = kData + name;
        std::optional<Screen> shot;
        const std::optional<Screen> stored = std::getenv("ZEPH_REMAKE_SCREENSHOTS") ? std::nullopt : LoadStored(path);
        if (stored) {
            GameTest::WaitUntil([&] {
                shot = CaptureScreen(display_);
                return DifferingPixels(*shot, *stored) <= kTolerance;
            });
        } else {
            if (first) {
                std::this_thread::sleep_for(std::chrono::seconds(8));
            }
            shot = EntryTest::SteadyShot(display_, kTolerance, unlike);
        }
        ASSERT_TRUE(shot) << "no steady screen for " << name;
        EntryTest::ExpectStored(*shot, path, kTolerance);
        last_ = *shot;
    }
    // Past its menu the game plays on under no prompt. It opens its menu-loop file before its
    // first frame, so the offer's turn on the main loop comes before that of cross, pressed once
    // the triangle shows: the triangle takes cross's colour only when no prompt took the key.
    void ExpectNoOffer() {
        ASSERT_TRUE(WaitForTriangle()) << "the game shows no frame";
        const std::optional<Window> window = EntryTest::FindTopWindow(display_);
        ASSERT_TRUE(window);
        EntryTest::SendKey(display_, *window, XK_n, true);
        EXPECT_TRUE(WaitForCentre(GameTest::kHeld)) << "cross never reached the game";
        const std::optional<Screen> source = LoadStored(kData + "save_import_source.png");
        ASSERT_TRUE(source);
        const Screen now = CaptureScreen(display_);
        EXPECT_GT(DifferingPixels(now, *source), kNoPrompt);
    }
    // Closes the runtime's window and waits until no window is left.
    void CloseAndWait() {
        // The request again every half second, in case one came before the window heeded it.
        int polls = 0;
        const bool closed = GameTest::WaitUntil([&] {
            const std::optional<Window> window = EntryTest::FindTopWindow(display_);
            if (window && polls++ % 10 == 0) {
                EntryTest::CloseWindow(display_, *window);
            }
            return !window;
        });
        EXPECT_TRUE(closed) << "the window stayed";
    }
    fs::path Saves(const fs::path& game) const { return game / "_ostrevel_" / "saves"; }
    fs::path Marker(const fs::path& game) const { return game / "_ostrevel_" / "settings" / "saves.flag"; }

    Screen last_;
};

TEST_F(SaveImportWindow, EnterEnterImportsAndTheRestartedCopyHasTheSlot) {
    const fs::path game = games_.path() / "game";
    WriteOfferingGame(game);
    const fs::path appdata = games_.path() / "appdata";
    const fs::path title = TestSupport::WriteBrineLayout(appdata / "brinePS4");
    const fs::path slot = TestSupport::WriteSceSysSlot(title, "SLOT1", "the other runner's progress");
    // The summary shows the slot's time in local time: a fixed time in a fixed zone.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'709'642'040, 0}}; // 2024-03-05 12:34 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, (slot / "SAVEDATA").c_str(), times, 0), 0);
    const pid_t pid = Start(game, {"APPDATA=" + appdata.string(), "TZ=UTC"});
    ASSERT_TRUE(WaitForWindow());
    ExpectPrompt("save_import_source.png", nullptr, true);
    const std::optional<Window> window = EntryTest::FindTopWindow(display_);
    ASSERT_TRUE(window);
    EntryTest::PressKey(display_, *window, XK_Return); // brinePS4
    const Screen source = last_;
    ExpectPrompt("save_import_question.png", &source);
    EntryTest::PressKey(display_, *window, XK_Return); // Yes
    const Screen question = last_;
    ExpectPrompt("save_import_imported.png", &question); // "Saves imported: 1", "Restarting…"
    // 2 s later the replacement takes over and this copy ends.
    EXPECT_EQ(EntryTest::WaitForExit(pid, GameTest::kRunLimit), 0) << GameTest::GameLog(game);
    EXPECT_EQ(TestSupport::TempDir::Read(Saves(game) / "SLOT1" / "SAVEDATA"), "the other runner's progress");
    EXPECT_TRUE(fs::exists(Marker(game)));
    ASSERT_TRUE(WaitForWindow()) << "the restarted copy shows no window";
    ExpectNoOffer();
    CloseAndWait();
}

TEST_F(SaveImportWindow, EscapeRecordsTheChoiceAndTheNextStartMakesNoOffer) {
    const fs::path game = games_.path() / "game";
    WriteOfferingGame(game);
    pid_t pid = Start(game);
    ASSERT_TRUE(WaitForWindow());
    ExpectPrompt("save_import_source.png", nullptr, true);
    const std::optional<Window> window = EntryTest::FindTopWindow(display_);
    ASSERT_TRUE(window);
    EntryTest::PressKey(display_, *window, XK_Escape); // Skip
    EXPECT_TRUE(GameTest::WaitUntil([&] { return fs::exists(Marker(game)); }));
    CloseAndWait();
    EXPECT_EQ(EntryTest::WaitForExit(pid, GameTest::kRunLimit), 0);
    pid = Start(game);
    ASSERT_TRUE(WaitForWindow());
    ExpectNoOffer();
    CloseAndWait();
    EXPECT_EQ(EntryTest::WaitForExit(pid, GameTest::kRunLimit), 0);
}

} // namespace
