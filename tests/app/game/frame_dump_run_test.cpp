// F9 in a debug run: the still triangle's next three frames land in one "F9" archive, each in its
// own folder with its draws entry, its programs and its render target as a PNG, and the game runs
// on until the test ends it. The triangle's line carries what the device measured: its colour at
// the centre of its viewport and the pixels it covered, as its edges give them.
#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "diagnostics/archive_tools.h"
#include "orbis/common/false_positives.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

using GameTest::PlayMode;

// The still triangle on the 1280 x 720 target: its corners in pixels, as its vertex program puts
// them (x squeezed by 720 / 1280, y down the screen).
struct Corner {
    double x, y;
};
constexpr double kHalfBase = 0.4330127 * 0.5625 * 640;
constexpr Corner kCorners[3] = {{640, 180}, {640 - kHalfBase, 450}, {640 + kHalfBase, 450}};

// The least signed distance of (x, y) from the triangle's edges, positive inside.
double EdgeMargin(double x, double y) {
    double least = 1e9;
    for (int k = 0; k < 3; ++k) {
        const Corner a = kCorners[k], b = kCorners[(k + 1) % 3];
        // The corners run clockwise on the screen: inside is to the right of each edge.
        const double e = ((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x)) / std::hypot(b.x - a.x, b.y - a.y);
        least = std::min(least, -e);
    }
    return least;
}

// The pixels whose centres lie inside the triangle, and those within a pixel of an edge.
struct Cover {
    int inside = 0;
    int edge = 0;
};
Cover TriangleCover() {
    Cover c;
    for (int y = 0; y < 720; ++y) {
        for (int x = 0; x < 1280; ++x) {
            const double m = EdgeMargin(x + 0.5, y + 0.5);
            c.inside += m > 0 ? 1 : 0;
            c.edge += std::abs(m) <= 1.0 ? 1 : 0;
        }
    }
    return c;
}

// A dumped 1280 x 720 target against the screen that showed it, scaled into the game's window:
// the screen pixels compared, those differing by more than 24 in a channel, and those whose place
// in the target lies within a pixel and a half of the triangle's edges.
struct Shown {
    int compared = 0;
    int differing = 0;
    int nearEdge = 0;
};
Shown CompareShown(const unsigned char* rgba, const EntryTest::Screen& screen, const XWindowAttributes& window) {
    Shown s;
    for (int sy = std::max(0, window.y); sy < std::min(screen.height, window.y + window.height); ++sy) {
        for (int sx = std::max(0, window.x); sx < std::min(screen.width, window.x + window.width); ++sx) {
            const double tx = (sx - window.x + 0.5) * 1280.0 / window.width;
            const double ty = (sy - window.y + 0.5) * 720.0 / window.height;
            const unsigned char* d = rgba + (static_cast<int>(ty) * 1280 + static_cast<int>(tx)) * 4;
            const std::uint8_t* p = screen.rgb.data() + (static_cast<std::size_t>(sy) * screen.width + sx) * 3;
            bool differs = false;
            for (int k = 0; k < 3; ++k) {
                differs |= std::abs(d[k] - p[k]) > 24;
            }
            ++s.compared;
            s.differing += differs ? 1 : 0;
            s.nearEdge += std::abs(EdgeMargin(tx, ty)) <= 1.5 ? 1 : 0;
        }
    }
    return s;
}

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
TEST_F(PlayMode, FrameDumpKeyDumpsThreeFramesIntoTheF9Archive) {
    const auto game = games_.path() / "dump";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, 0)) << error;
    // Compiles that block, so that every dumped frame draws its triangle.
    games_.Write(game / "_ostrevel_" / "settings" / "config.cfg", "shader_recompilation = sync\n");
    const pid_t pid = Start(game, {}, {"--debug"});
    ASSERT_GT(pid, 0);
    std::optional<Window> window = WaitForWindow();
    ASSERT_TRUE(window.has_value()) << "no game window\n" << GameTest::GameLog(game);
    // The still frame as presented, and where the window shows it, for the dumped targets: a
    // screen that shows the frame's picture in the window where it then stood. On a loaded
    // machine a window may show nothing for a while after the window system's first, passing
    // one went away, until the next frame is presented.
    EntryTest::Screen presented;
    XWindowAttributes placed{};
    const bool shown = GameTest::WaitUntil([&] {
        window = EntryTest::FindTopWindow(display_).value_or(*window);
        if (XGetWindowAttributes(display_, *window, &placed) == 0) {
            return false;
        }
        presented = EntryTest::CaptureScreen(display_);
        const GameTest::Comparison c = GameTest::CompareWithExpected(presented, placed, 0, false);
        return c.compared > 10'000 && c.differing == 0;
    });
    ASSERT_TRUE(shown) << "the still frame never showed\n" << GameTest::GameLog(game);
    EntryTest::PressKey(display_, *window, XK_F9);
    // The archive is written once the last dumped frame's images are encoded; then the game ends.
    std::vector<std::filesystem::path> f9;
    const auto dumped = [&] {
        f9.clear();
        for (const auto& a : DiagnosticsTest::ArchivesIn(game / "_ostrevel_")) {
            if (a.filename().string().starts_with("ZEPH-F9-")) f9.push_back(a);
        }
        return !f9.empty();
    };
    EXPECT_TRUE(GameTest::WaitUntil(dumped)) << GameTest::GameLog(game);
    EndGame(pid, game);
    dumped();
    ASSERT_EQ(f9.size(), 1u) << GameTest::GameLog(game);
    EXPECT_EQ(DiagnosticsTest::Shell("unzip -tq '" + f9[0].string() + "' >/dev/null").status, 0);
    const DiagnosticsTest::ReadBack back = DiagnosticsTest::ReadArchive(f9);
    ASSERT_TRUE(back.ok);
    std::set<std::string> folders;
    u32 targets = 0, programs = 0, triangles = 0;
    const Cover cover = TriangleCover();
    ASSERT_GT(EdgeMargin(640.5, 360.5), 1.0); // the centre probe looks inside the triangle
    const TestSupport::TempDir spirv;
    for (const DiagnosticsTest::Member& m : back.members) {
        if (m.name.ends_with("/draws.txt")) {
            folders.insert(m.name.substr(0, m.name.size() - 10));
            // The triangle's colour in either byte order of the target's format.
            const std::string text = DiagnosticsTest::Unhex(m.hex);
            const std::regex probe(R"( px (\d+) c (ff0080ff|ffff8000))");
            u32 found = 0;
            for (std::sregex_iterator it(text.begin(), text.end(), probe), end; it != end; ++it, ++found) {
                const int px = std::stoi((*it)[1]);
                EXPECT_LE(std::abs(px - cover.inside), cover.edge) << m.name << ": px " << px;
            }
            EXPECT_EQ(found, 1u) << m.name << "\n" << text;
            triangles += found;
        }
        if (m.name.find("/spirv/") != std::string::npos && m.name.ends_with(".spv")) {
            const std::filesystem::path file = spirv.path() / ("p" + std::to_string(programs++) + ".spv");
            const std::string words = DiagnosticsTest::Unhex(m.hex);
            std::ofstream(file, std::ios::binary).write(words.data(), static_cast<std::streamsize>(words.size()));
            const DiagnosticsTest::Command check =
                DiagnosticsTest::Shell("spirv-val --target-env vulkan1.3 '" + file.string() + "' 2>&1");
            EXPECT_EQ(check.status, 0) << m.name << ": " << check.out;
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
            const Shown shown = CompareShown(pixels, presented, placed);
            EXPECT_GT(shown.compared, 100'000);
            EXPECT_LE(shown.differing, shown.nearEdge) << m.name;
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
    EXPECT_EQ(triangles, 3u);
    EXPECT_GE(programs, 2u); // at least the triangle's two stages
    EXPECT_NE(GameTest::GameLog(game).find("Frame dump: "), std::string::npos);
}
ZEPH_GCC_FALSE_POSITIVE_END

} // namespace
