// The external debugging tool's road through a whole run: the tool library, preloaded into zeph,
// freezes the synthetic game, captures the held frame's draws, targets and screen, presses cross,
// runs one frame and captures again, thaws and ends the game with options.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/archive_tools.h"
#include "scene.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

using GameTest::PlayMode;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// The pixel at the image's centre and at its corner (1/20 in from the top left), read by Pillow.
std::vector<int> CentreAndCorner(const fs::path& png) {
    const DiagnosticsTest::Command c = DiagnosticsTest::Shell(fmt::format(
        "/usr/bin/python3 -c \"from PIL import Image; i = Image.open('{}').convert('RGB'); w, h = i.size; "
        "print(*i.getpixel((w // 2, h // 2)), *i.getpixel((w // 20, h // 20)))\"",
        png.string()));
    std::vector<int> values;
    std::istringstream in(c.out);
    for (int v; in >> v;) {
        values.push_back(v);
    }
    return values;
}

void ExpectColour(const std::vector<int>& got, std::size_t at, GameTest::Rgb want, const char* what) {
    ASSERT_GE(got.size(), at + 3) << what;
    EXPECT_NEAR(got[at], want.r, 24) << what;
    EXPECT_NEAR(got[at + 1], want.g, 24) << what;
    EXPECT_NEAR(got[at + 2], want.b, 24) << what;
}

// The colour target the triangle's draw wrote: the game draws into two buffers in turn.
fs::path DrawnTarget(const fs::path& folder) {
    const std::vector<std::string> draws = Lines(folder / "draws.txt");
    if (draws.size() < 2) {
        return {};
    }
    const std::vector<std::string> words = Words(draws[1]);
    const auto cb0 = std::find(words.begin(), words.end(), "cb0");
    if (cb0 == words.end() || cb0 + 1 == words.end()) {
        return {};
    }
    const fs::path target = folder / ("rt-" + *(cb0 + 1) + "-1280x720-f37.png");
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("rt-" + *(cb0 + 1) + "-1280x720-")) {
            return e.path();
        }
    }
    return target;
}

TEST_F(PlayMode, TheToolFreezesCapturesAndDrivesTheGame) {
    const fs::path game = games_.path() / "tool";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error)) << error;
    TestSupport::TempDir out;
    const fs::path first = out.path() / "first";
    const fs::path second = out.path() / "second";
    const fs::path log = out.path() / "tool.log";
    // Thawed, the game is let run three frames before it is held again.
    const std::string script = fmt::format(
        "wait-window;wait-file {};freeze-after 10;capture 0x13 {};key N 1;run 1;capture 0x13 {};thaw;freeze-after +3;"
        "thaw;key Return 1",
        (out.path() / "shown").string(), first.string(), second.string());
    const pid_t pid = Start(game, {std::string("LD_PRELOAD=") + ZEPHSCOPE_TOOL, "ZEPHSCOPE_SCRIPT=" + script,
                                   "ZEPHSCOPE_LOG=" + log.string()},
                            {"--debug"});
    ASSERT_GT(pid, 0);
    // The tool freezes the game once its triangle is on the screen.
    if (WaitForTriangle()) {
        std::ofstream(out.path() / "shown") << "shown";
    }
    ExpectCleanExit(pid, game);
    const std::vector<std::string> lines = Lines(log);
    // The last key, options, ends the game, and with it the process: that may come before the
    // tool says its last two lines ("key ok", "done"). The clean exit shows the key arrived.
    ASSERT_GE(lines.size(), 10u) << ::testing::PrintToString(lines) << GameTest::GameLog(game);
    ASSERT_LE(lines.size(), 12u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "window");
    EXPECT_EQ(lines[1], "file");
    const std::vector<std::string> held = Words(lines[2]);
    ASSERT_EQ(held.size(), 3u) << lines[2];
    EXPECT_EQ(held[0], "held");
    const u64 frozen = std::stoull(held[2]);
    EXPECT_GE(frozen, 10u);
    EXPECT_EQ(lines[3].substr(0, 12), "captured 0 2") << lines[3];
    EXPECT_EQ(lines[4], "key ok");
    const std::vector<std::string> stepped = Words(lines[5]);
    ASSERT_EQ(stepped.size(), 3u) << lines[5];
    EXPECT_EQ(std::stoull(stepped[2]), frozen + 1) << "one frame ran";
    EXPECT_EQ(lines[6].substr(0, 12), "captured 0 2") << lines[6];
    EXPECT_EQ(lines[7], "thawed");
    const std::vector<std::string> later = Words(lines[8]);
    ASSERT_EQ(later.size(), 3u) << lines[8];
    EXPECT_GE(std::stoull(later[2]), frozen + 4) << "thawed, the frames moved";
    EXPECT_EQ(lines[9], "thawed");
    const char* const last[] = {"key ok", "done"};
    for (std::size_t i = 10; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], last[i - 10]);
    }

    // Two draws: the clear's and the triangle's, which names the game's vertex program.
    const std::vector<std::string> draws = Lines(first / "draws.txt");
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_TRUE(draws[0].starts_with("draw 0 "));
    EXPECT_TRUE(draws[1].starts_with("draw 1 "));
    const std::size_t vs = draws[1].find(" vs ");
    ASSERT_NE(vs, std::string::npos) << draws[1];
    EXPECT_NE(Words(draws[1].substr(vs))[1], "0") << draws[1];
    EXPECT_NE(draws[0].substr(draws[0].find(" vs ")), draws[1].substr(vs)) << "two programs";

    // The held frame's target shows its colour; the screen still shows the frame flipped before,
    // since the game is held inside its submission, ahead of its flip.
    const struct {
        fs::path folder;
        GameTest::Rgb triangle;
    } captures[] = {{first, GameTest::kTriangle}, {second, GameTest::kHeld}};
    for (const auto& c : captures) {
        SCOPED_TRACE(c.folder.string());
        const fs::path target = DrawnTarget(c.folder);
        ASSERT_TRUE(fs::exists(target)) << target;
        const std::vector<int> rt = CentreAndCorner(target);
        ExpectColour(rt, 0, c.triangle, "target centre");
        ExpectColour(rt, 3, GameTest::kClear, "target corner");
        const std::vector<int> screen = CentreAndCorner(c.folder / "screen.png");
        ExpectColour(screen, 0, GameTest::kTriangle, "screen centre");
        ExpectColour(screen, 3, GameTest::kClear, "screen corner");
    }
}

} // namespace
