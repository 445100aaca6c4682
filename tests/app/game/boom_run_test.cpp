// The glitch checker's bone checks through a whole run: the synthetic game names a palette with an
// impossible bone in its vertex user data, the tool library applies the checks with automatic
// collection off and reads the incident, and the renderer logs its own line about the palette.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

using GameTest::PlayMode;
namespace fs = std::filesystem;

std::vector<std::string> LinesOf(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(PlayMode, TheToolReadsTheBadBoneOfTheGamesPalette) {
    const fs::path game = games_.path() / "bones";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::Off, {.badBones = true}))
        << error;
    TestSupport::TempDir out;
    const fs::path log = out.path() / "tool.log";
    const fs::path shown = out.path() / "shown";
    const std::string script = fmt::format("wait-window;boom-apply 0x0F;boom-wait 0x01 60000;wait-file {};key Return 1",
                                           shown.string());
    const pid_t pid = Start(game,
                            {std::string("LD_PRELOAD=") + ZEPHSCOPE_TOOL, "ZEPHSCOPE_SCRIPT=" + script,
                             "ZEPHSCOPE_LOG=" + log.string(), "ZEPH_LIVE_BOOM=0"},
                            {"--debug=2"});
    ASSERT_GT(pid, 0);
    // Once the triangle shows, the renderer has recorded its draw.
    if (WaitForTriangle()) {
        std::ofstream(shown) << "shown";
    }
    ExpectCleanExit(pid, game);
    const std::vector<std::string> lines = LinesOf(log);
    const std::string gameLog = GameTest::GameLog(game);
    // Options, the last key, ends the game and the process with it, which may come before the
    // tool's last two lines ("key ok", "done"); the clean exit shows the key arrived.
    ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines) << gameLog;
    ASSERT_LE(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "boom applied");
    // "boom 1 frame <n> vs <hex> aux1 4 note bad bone #0/2 col=12 val=100000"
    std::istringstream words(lines[2]);
    std::string boom, reasons, frame, vs, vsHex, aux1;
    u64 submission = 0;
    u32 slot = 0;
    words >> boom >> reasons >> frame >> submission >> vs >> vsHex >> aux1 >> slot;
    EXPECT_EQ(boom + " " + reasons + " " + frame + " " + vs + " " + aux1, "boom 1 frame vs aux1") << lines[2];
    EXPECT_GE(submission, 1u);
    EXPECT_EQ(slot, 4u);
    EXPECT_TRUE(lines[2].ends_with(" note bad bone #0/2 col=12 val=100000")) << lines[2];
    EXPECT_EQ(lines[3], "file");
    const char* const last[] = {"key ok", "done"};
    for (std::size_t i = 4; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], last[i - 4]);
    }

    // The renderer's own line for the draw names the same vertex program and the palette's first
    // bone.
    std::string line;
    for (std::size_t at = gameLog.find("Renderer: BOOM bones: frame "); at != std::string::npos && line.empty();
         at = gameLog.find("Renderer: BOOM bones: frame ", at + 1)) {
        const std::string candidate = gameLog.substr(at, gameLog.find('\n', at) - at);
        if (candidate.find(fmt::format(" vs {}: ", vsHex)) != std::string::npos) {
            line = candidate;
        }
    }
    ASSERT_FALSE(line.empty()) << vsHex << "\n" << gameLog;
    const std::size_t vsharp = line.find(": 1 palettes; s4 V# ");
    ASSERT_NE(vsharp, std::string::npos) << line;
    // The triangle's program lies 0x2400 bytes below the palette in the game's memory.
    const u64 palette = std::stoull(line.substr(vsharp + 20), nullptr, 16);
    EXPECT_EQ(std::stoull(vsHex, nullptr, 16), palette - 0x2400) << line;
    EXPECT_TRUE(line.ends_with(" x2: 1 bad (first #0: 1 0 0 0 0 1 0 0 0 0 1 0 100000 0 0 1)")) << line;
}

} // namespace
