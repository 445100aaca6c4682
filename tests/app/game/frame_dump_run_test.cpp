// F9 in a debug run: the still triangle's next three frames land in one "F9" archive, each in its
// own folder with its draws entry and its render target as a PNG, and the game runs on to its exit.
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "diagnostics/archive_tools.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

using GameTest::PlayMode;

TEST_F(PlayMode, FrameDumpKeyDumpsThreeFramesIntoTheF9Archive) {
    const auto game = games_.path() / "dump";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, 480, &error, 0)) << error;
    // Compiles that block, so that every dumped frame draws its triangle.
    games_.Write(game / "_ostrevel_" / "settings" / "config.cfg", "shader_recompilation = sync\n");
    const pid_t pid = Start(game, {}, {"--debug"});
    ASSERT_GT(pid, 0);
    std::optional<Window> window = WaitForWindow();
    ASSERT_TRUE(window.has_value()) << "no game window\n" << GameTest::GameLog(game);
    // The dumped frames show the triangle once it is drawn.
    ASSERT_TRUE(WaitForTriangle()) << GameTest::GameLog(game);
    // The window system's first window may have been a passing one.
    window = EntryTest::FindTopWindow(display_).value_or(*window);
    EntryTest::PressKey(display_, *window, XK_F9);
    ExpectCleanExit(pid, game);

    std::vector<std::filesystem::path> f9;
    for (const auto& a : DiagnosticsTest::ArchivesIn(game / "_ostrevel_")) {
        if (a.filename().string().starts_with("ZEPH-F9-")) f9.push_back(a);
    }
    ASSERT_EQ(f9.size(), 1u) << GameTest::GameLog(game);
    EXPECT_EQ(DiagnosticsTest::Shell("unzip -tq '" + f9[0].string() + "' >/dev/null").status, 0);
    const DiagnosticsTest::ReadBack back = DiagnosticsTest::ReadArchive(f9);
    ASSERT_TRUE(back.ok);
    std::set<std::string> folders;
    u32 targets = 0;
    for (const DiagnosticsTest::Member& m : back.members) {
        if (m.name.ends_with("/draws.txt")) {
            folders.insert(m.name.substr(0, m.name.size() - 10));
        }
        if (m.name.find("/rt-") != std::string::npos && m.name.find("-1280x720-f") != std::string::npos) {
            const std::string png = DiagnosticsTest::Unhex(m.hex);
            int w = 0, h = 0, n = 0;
            stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                                    static_cast<int>(png.size()), &w, &h, &n, 4);
            ASSERT_NE(pixels, nullptr) << m.name;
            EXPECT_EQ(w, 1280);
            EXPECT_EQ(h, 720);
            // The triangle on its background: more than one colour.
            std::set<u32> colours;
            for (int i = 0; i < w * h && colours.size() < 2; i += 97) {
                colours.insert(reinterpret_cast<const u32*>(pixels)[i]);
            }
            EXPECT_EQ(colours.size(), 2u) << m.name;
            stbi_image_free(pixels);
            ++targets;
        }
    }
    ASSERT_EQ(folders.size(), 3u) << ::testing::PrintToString(folders);
    // Each frame's folder is named by its time, "-2" and "-3" for later ones in the same second.
    for (const std::string& folder : folders) {
        EXPECT_TRUE(std::regex_match(folder, std::regex(R"(trace/\d{6}(-[23])?)"))) << folder;
    }
    EXPECT_GE(targets, 3u);
    EXPECT_NE(GameTest::GameLog(game).find("Frame dump: "), std::string::npos);
}

} // namespace
