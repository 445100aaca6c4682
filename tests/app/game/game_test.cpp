// The synthetic game through the built runtime: play mode on an Xvfb screen of its own shows its
// frames as screenshots of the expected picture, follows cross and runs it to
// its exit after the param.sfo's frames, options (its default key) ends it early, and the
// validation runs it to its exit too. The expected picture of its triangle is checked on pixels
// whose colour is plain from the geometry.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <regex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "scene.h"
#include "support/temp_dir.h"
#include "support/trophy_package.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

using GameTest::ExpectedPixel;

TEST(ExpectedImage, TriangleTurnsWithTheFramesAndFitsTheWindow) {
    struct Case {
        const char* name;
        std::uint32_t frame;
        bool held;
        std::uint32_t windowWidth, windowHeight, x, y;
        GameTest::Rgb colour;
        bool edge;
    } cases[] = {
        {"centre", 0, false, 1280, 720, 640, 380, GameTest::kTriangle, false},
        {"centre with cross", 0, true, 1280, 720, 640, 380, GameTest::kHeld, false},
        {"below the top corner", 0, false, 1280, 720, 640, 200, GameTest::kTriangle, false},
        {"above the top corner", 0, false, 1280, 720, 640, 150, GameTest::kClear, false},
        {"at the top corner", 0, false, 1280, 720, 640, 180, GameTest::kClear, true},
        {"left of the left edge", 0, false, 1280, 720, 480, 360, GameTest::kClear, false},
        // A quarter turn (60 steps of 1/240) turns the top corner to the left.
        {"the turned corner", 60, false, 1280, 720, 480, 360, GameTest::kTriangle, false},
        {"where the top was", 60, false, 1280, 720, 640, 200, GameTest::kClear, false},
        {"a corner of the screen", 0, false, 1280, 720, 5, 5, GameTest::kClear, false},
        // Scaled by 1.5 into 1920x1080.
        {"scaled centre", 0, false, 1920, 1080, 960, 570, GameTest::kTriangle, false},
        {"scaled above the corner", 0, false, 1920, 1080, 960, 225, GameTest::kClear, false},
        // 1280x1024 keeps the picture at full size between bands of 152 rows.
        {"upper band", 0, false, 1280, 1024, 640, 100, GameTest::kBorder, false},
        {"lower band", 0, false, 1280, 1024, 640, 900, GameTest::kBorder, false},
        {"letterboxed centre", 0, false, 1280, 1024, 640, 532, GameTest::kTriangle, false},
        {"letterboxed top row", 0, false, 1280, 1024, 5, 152, GameTest::kClear, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GameTest::Expected e = ExpectedPixel(c.frame, c.held, c.windowWidth, c.windowHeight, c.x, c.y);
        EXPECT_EQ(e.colour, c.colour);
        EXPECT_EQ(e.edge, c.edge);
    }
}

using GameTest::Comparison;
using GameTest::CompareWithExpected;
using GameTest::GameLog;
using GameTest::PlayMode;

// Waits until the screen shows the expected picture (the game may still be turning towards it),
// with its triangle in `triangle` when given.
Comparison WaitForPicture(Display* display, Window window, std::uint32_t frame, bool held,
                          std::optional<GameTest::Rgb> triangle = std::nullopt, bool heavy = false) {
    Comparison c;
    GameTest::WaitUntil([&] {
        c = CompareWithExpected(display, window, frame, held, triangle, heavy);
        return c.compared != 0 && c.differing == 0;
    });
    return c;
}


TEST_F(PlayMode, RunsTheGameToItsExit) {
    // Far more frames than the run could show before the deadline: only options, or the quit the
    // game's menu is sent, ends it in time.
    struct Case {
        const char* name;
        std::uint32_t frames;
        bool pushOptions;
        std::uint32_t menuQuitFrame;
    } cases[] = {{"its frames", 30, false, 0},
                 {"options", GameTest::kEndless, true, 0},
                 {"its menu's quit", GameTest::kEndless, false, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto game = games_.path() / c.name;
        std::string error;
        GameTest::GameOptions options;
        options.menuQuitFrame = c.menuQuitFrame;
        ASSERT_TRUE(GameTest::WriteGame(game, c.frames, &error, std::nullopt, GameTest::FrameTimes::Off, options)) << error;
        const pid_t pid = Start(game, {"ZEPH_NULL_GPU=1"});
        ASSERT_GT(pid, 0);
        if (c.pushOptions) {
            EndGame(pid, game);
            continue;
        }
        if (c.menuQuitFrame == 0) {
            ExpectCleanExit(pid, game);
            continue;
        }
        // The window system's quit ends the run through the exit sequence; the game never exits.
        const int exit_code = EntryTest::WaitForExit(pid, GameTest::kRunLimit);
        const std::string log = GameTest::GameLog(game);
        EXPECT_EQ(exit_code, 0) << log;
        EXPECT_EQ(log.find("RUNTIME_GAME_EXIT"), std::string::npos) << log;
        EXPECT_EQ(EntryTest::BoundaryLine(log), "") << log;
    }
}

TEST_F(PlayMode, ShowsTheGamesFramesAndFollowsThePad) {
    // The triangle stops turning at these frames; the second run also holds cross (its default
    // key, n) and ends with options; the third draws the heavy scene's tiles beside it.
    struct Case {
        const char* name;
        std::uint32_t stillFrame;
        bool pad;
        bool heavy;
    } cases[] = {{"frame 20", 20, false, false}, {"frame 75", 75, true, false}, {"heavy scene", 30, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto game = games_.path() / c.name;
        std::string error;
        ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, c.stillFrame, GameTest::FrameTimes::Off,
                                        {.heavyScene = c.heavy}))
            << error;
        const pid_t pid = Start(game);
        ASSERT_GT(pid, 0);
        std::optional<Window> window = WaitForWindow();
        ASSERT_TRUE(window.has_value()) << "no game window\n" << GameLog(game);
        Comparison shown = WaitForPicture(display_, *window, c.stillFrame, false, std::nullopt, c.heavy);
        // The window system's first window may have been a passing one.
        if (shown.compared == 0) {
            window = EntryTest::FindTopWindow(display_).value_or(*window);
            shown = WaitForPicture(display_, *window, c.stillFrame, false, std::nullopt, c.heavy);
        }
        EXPECT_GT(shown.compared, 10'000u);
        EXPECT_EQ(shown.differing, 0u) << shown.first << "\n" << GameLog(game);
        if (c.pad) {
            EntryTest::SendKey(display_, *window, XK_n, true);
            const Comparison held = WaitForPicture(display_, *window, c.stillFrame, true);
            EXPECT_EQ(held.differing, 0u) << "cross held: " << held.first;
            EntryTest::SendKey(display_, *window, XK_n, false);
            const Comparison released = WaitForPicture(display_, *window, c.stillFrame, false);
            EXPECT_EQ(released.differing, 0u) << "cross released: " << released.first;
        }
        EndGame(pid, game);
    }
}

TEST_F(PlayMode, TheEffectSwitchesOfItsSettingsActOnThePicture) {
    // The triangle is the game's motion-blur pass, or its depth-of-field composite, which with
    // depth of field off loses the constants that give it its colour. Draws wait for their
    // programs, so that a frame drawn before they are built cannot pass for one without the pass.
    constexpr GameTest::Rgb kBlack{0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        GameTest::TrianglePass pass;
        const char* settings;
        GameTest::Rgb triangle;
    } cases[] = {
        {"motion blur on", GameTest::TrianglePass::MotionBlur, "motion_blur = true\n", GameTest::kTriangle},
        {"motion blur off", GameTest::TrianglePass::MotionBlur, "motion_blur = false\n", GameTest::kClear},
        {"depth of field on", GameTest::TrianglePass::DepthOfField, "depth_of_field = true\n", GameTest::kTriangle},
        {"depth of field off", GameTest::TrianglePass::DepthOfField, "depth_of_field = false\n", kBlack},
        {"the other switch off", GameTest::TrianglePass::DepthOfField, "motion_blur = false\n", GameTest::kTriangle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto game = games_.path() / c.name;
        std::string error;
        ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, 20, GameTest::FrameTimes::Off,
                                        {.trianglePass = c.pass}))
            << error;
        games_.Write(game / "_ostrevel_" / "settings" / "config.cfg",
                     std::string("shader_recompilation = sync\n") + c.settings);
        const pid_t pid = Start(game);
        ASSERT_GT(pid, 0);
        std::optional<Window> window = WaitForWindow();
        ASSERT_TRUE(window.has_value()) << "no game window\n" << GameLog(game);
        Comparison shown = WaitForPicture(display_, *window, 20, false, c.triangle);
        if (shown.compared == 0) {
            window = EntryTest::FindTopWindow(display_).value_or(*window);
            shown = WaitForPicture(display_, *window, 20, false, c.triangle);
        }
        EXPECT_GT(shown.compared, 10'000u);
        EXPECT_EQ(shown.differing, 0u) << shown.first << "\n" << GameLog(game);
        EndGame(pid, game);
    }
}

TEST_F(PlayMode, TheRecompilationSettingIsTheRenderersCompileMode) {
    // The game makes its triangle's vertex program anew every frame, so every frame has a program
    // to compile; either mode runs it to its exit.
    struct Case {
        const char* name;
        const char* settings;
        const char* line;
    } cases[] = {
        {"sync", "shader_recompilation = sync\n", "Renderer compile mode: sync"},
        {"async", "shader_recompilation = async\n", "Renderer compile mode: async"},
        {"default", "", "Renderer compile mode: async"},
    };
    // The renderer is made once the window's device exists, which on a loaded machine can be
    // after many frames: the game runs until the line and some timed frames are in its log, then
    // the test ends it. With --debug the log is written as it goes, so it can be watched.
    constexpr std::size_t kFrames = 20;
    const auto count = [](const std::string& log, const char* what) {
        std::size_t n = 0;
        for (std::size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) {
            ++n;
        }
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto game = games_.path() / c.name;
        std::string error;
        ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::NewProgramEachFrame))
            << error;
        games_.Write(game / "_ostrevel_" / "settings" / "config.cfg", c.settings);
        const pid_t pid = Start(game, {}, {"--debug"});
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(GameTest::WaitUntil([&] {
            const std::string log = GameLog(game);
            return count(log, "Renderer compile mode: ") != 0 && count(log, "[stderr] frame ") >= kFrames;
        })) << GameLog(game);
        EndGame(pid, game);
        const std::string log = GameLog(game);
        const std::size_t at = log.find("Renderer compile mode: ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.substr(at, log.find('\n', at) - at), c.line);
        EXPECT_EQ(log.find("Renderer compile mode: ", at + 1), std::string::npos) << "written once";
        EXPECT_GE(count(log, "[stderr] frame "), kFrames) << log;
    }
}

TEST_F(PlayMode, AGameStreamingDataInHasItsNewShadersWrittenWhileItLoads) {
    // 140 MiB mapped each frame: any half second with a frame streams more than the 128 MiB that
    // mean loading, and the shaders its first frames compiled are written then.
    const auto game = games_.path() / "streaming";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::Off,
                                    {.streamMegabytes = 140}))
        << error;
    // The on-demand cache: what a run translates waits there to be written.
    games_.Write(game / "_ostrevel_" / "settings" / "config.cfg", "shader_mechanism = jit\n");
    const auto errors = games_.path() / "streaming.err";
    const pid_t pid = EntryTest::StartOnDisplay(exe_, game, server_.name(), {}, {"--debug"}, errors);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(GameTest::WaitUntil([&] {
        return TestSupport::TempDir::Read(errors).find(" MB streamed, ") != std::string::npos;
    })) << TestSupport::TempDir::Read(errors) << GameLog(game);
    EndGame(pid, game);
    const std::string err = TestSupport::TempDir::Read(errors);
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(Shader cache: wrote \d+ shaders \(loading: \d{3,} MB streamed)")))
        << err;
}

TEST_F(PlayMode, ASimulatedSmallGpuDrawsWhateverTheMachinesOwnMemoryUse) {
    // The machine's memory in use past the simulated 1 GiB, held by this test while the game
    // starts: a software device counts all of the machine's memory as its heap's.
    std::vector<char> held(std::size_t{1} << 30);
    for (std::size_t i = 0; i < held.size(); i += 4096) {
        held[i] = 1;
    }
    const auto game = games_.path() / "small-gpu";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error)) << error;
    const pid_t pid = Start(game, {"ZEPH_DEDORA_GPU=vram:1024"}, {"--debug"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForDrawnCentre()) << GameLog(game);
    EndGame(pid, game);
    const std::string log = GameLog(game);
    EXPECT_NE(log.find("Memory: heap 0 1024 MB"), std::string::npos) << log;
    EXPECT_EQ(log.find("the GPU stays null"), std::string::npos) << log;
}

TEST_F(PlayMode, EachPipelinePathKeepsThePipelineCacheOfItsShortRuns) {
    const auto game = games_.path() / "pipeline-cache";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error)) << error;
    // Runs the game on `path` until its draw has its pipelines (a loaded machine may draw
    // nothing for many frames), then ends it; the log lines of that run.
    std::size_t seen = 0;
    const auto run = [&](const std::string& path) {
        const pid_t pid = Start(game, {"ZEPH_SHADER_PATH=" + path}, {"--debug"});
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(WaitForDrawnCentre()) << GameLog(game);
        EndGame(pid, game);
        const std::string log = GameLog(game);
        const std::string lines = log.substr(std::min(seen, log.size()));
        seen = log.size();
        return lines;
    };
    const auto file = game / "_ostrevel_" / "shader_cache" / "pipeline-cache-hash2-aes.bin";
    const auto other = game / "_ostrevel_" / "shader_cache" / "pipeline-cache-hash2-xxh.bin";
    const std::string monolithic = run("monolithic");
    EXPECT_NE(monolithic.find("Pipeline cache: saved "), std::string::npos) << monolithic;
    ASSERT_TRUE(std::filesystem::exists(file) || std::filesystem::exists(other)) << monolithic;
    // The file is the other path's: the first library-part run says so, and keeps its own.
    const std::string first = run("gpl");
    EXPECT_NE(first.find("not loaded: written for another driver or another pipeline path"), std::string::npos)
        << first;
    EXPECT_NE(first.find("Pipeline cache: saved "), std::string::npos) << first;
    const std::string second = run("gpl");
    EXPECT_NE(second.find("Pipeline cache: loaded "), std::string::npos) << second;
    EXPECT_EQ(second.find("not loaded"), std::string::npos) << second;
}

TEST_F(PlayMode, ThePipelineLogOfADebugRunIsWrittenAtItsEnd) {
    const auto game = games_.path() / "pipelog";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error)) << error;
    const pid_t pid = Start(game, {"ZEPH_SHADER_PATH=gpl", "ZEPH_TEMP_PIPELOG=1"}, {"--debug"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForDrawnCentre()) << GameLog(game);
    EndGame(pid, game);
    const std::string log = GameLog(game);
    const std::size_t at = log.find("TEMP pipelines: ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.find("(not written)"), std::string::npos) << line;
    const std::size_t file = line.rfind("; ");
    ASSERT_NE(file, std::string::npos) << line;
    EXPECT_TRUE(std::filesystem::exists(line.substr(file + 2))) << line;
}

// The screen shows the square picture of `colour` fitted into the window on black: every visible
// pixel away from the picture's edges is checked.
bool ShowsFittedPicture(Display* display, Window window, GameTest::Rgb colour) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, window, &a) == 0 || a.width < 640) {
        return false;
    }
    const EntryTest::Screen screen = EntryTest::CaptureScreen(display);
    const int side = std::min(a.width, a.height);
    const int left = (a.width - side) / 2;
    const int top = (a.height - side) / 2;
    std::size_t inside = 0;
    std::size_t outside = 0;
    for (int y = 0; y < a.height; y += 8) {
        for (int x = 0; x < a.width; x += 8) {
            const int sx = a.x + x;
            const int sy = a.y + y;
            const bool near_edge = std::abs(x - left) < 3 || std::abs(x - (left + side)) < 3 ||
                                   std::abs(y - top) < 3 || std::abs(y - (top + side)) < 3;
            if (sx < 0 || sy < 0 || sx >= screen.width || sy >= screen.height || near_edge) {
                continue;
            }
            const bool in = x > left && x < left + side && y > top && y < top + side;
            const GameTest::Rgb expected = in ? colour : GameTest::kBorder;
            const std::uint8_t* p = &screen.rgb[(static_cast<std::size_t>(sy) * screen.width + sx) * 3];
            if (std::abs(p[0] - expected.r) > 8 || std::abs(p[1] - expected.g) > 8 || std::abs(p[2] - expected.b) > 8) {
                return false;
            }
            ++(in ? inside : outside);
        }
    }
    return inside > 1000 && outside > 100;
}

TEST_F(PlayMode, TheSplashShowsThePictureUntilTwoSecondsAfterTheGamesFirstFrame) {
    const auto game = games_.path() / "splash";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, 20)) << error;
    // A square picture in the wide window: fitted, it leaves black bands left and right.
    constexpr GameTest::Rgb kPicture{0x28, 0xA0, 0x50};
    TestSupport::WriteSplashPicture(game, "pic0.png", 64, 64, kPicture.r, kPicture.g, kPicture.b);
    using Clock = std::chrono::steady_clock;
    // The splash shows between two looks that do not see it: the last before its first sighting
    // (or the start, before which there is nothing) and the first after its last one. However
    // seldom a busy machine lets this test look, that span holds the two seconds.
    Clock::time_point before_splash = Clock::now();
    const pid_t pid = Start(game);
    ASSERT_GT(pid, 0);
    std::optional<Window> window = WaitForWindow();
    ASSERT_TRUE(window.has_value()) << "no game window\n" << GameLog(game);
    bool seen = false;
    std::optional<Clock::time_point> after_splash;
    // Until the game's own picture shows once the splash has been seen.
    const bool ended = GameTest::WaitUntil([&] {
        window = EntryTest::FindTopWindow(display_).value_or(*window);
        const Clock::time_point look = Clock::now();
        if (ShowsFittedPicture(display_, *window, kPicture)) {
            seen = true;
            after_splash.reset();
            return false;
        }
        if (!seen) {
            before_splash = look;
            return false;
        }
        after_splash = after_splash.value_or(Clock::now());
        const Comparison shown = CompareWithExpected(display_, *window, 20, false);
        return shown.compared != 0 && shown.differing == 0;
    });
    ASSERT_TRUE(seen) << "the picture was never shown fitted on black\n" << GameLog(game);
    ASSERT_TRUE(ended) << "the game's picture never followed the splash\n" << GameLog(game);
    EXPECT_GE(*after_splash - before_splash, std::chrono::seconds(2)) << "shown for two seconds of frames";
    const Comparison shown = WaitForPicture(display_, *window, 20, false);
    EXPECT_GT(shown.compared, 10'000u);
    EXPECT_EQ(shown.differing, 0u) << shown.first << "\n" << GameLog(game);
    EndGame(pid, game);
}

TEST_F(PlayMode, AnAheadOfTimeStartCompilesTheRecordedStagesBeforeTheGameDraws) {
    const auto number = [](const std::string& log, const std::string& before) -> long {
        const std::size_t at = log.find(before);
        return at == std::string::npos ? -1 : std::strtol(log.c_str() + at + before.size(), nullptr, 10);
    };
    // Shader objects (the driver's choice here), and pipelines linked from library parts.
    const struct Case {
        const char* name;
        std::vector<std::string> env;
        bool pipelines;
    } cases[] = {{"objects", {}, false}, {"gpl", {"ZEPH_SHADER_PATH=gpl"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto game = games_.path() / c.name;
        std::string error;
        ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::Off,
                                        {.shaderFiles = true}))
            << error;
        // The first start has no recipes yet: the game's stages are compiled on demand and recorded.
        games_.Write(game / "_ostrevel_" / "settings" / "config.cfg", "shader_mechanism = aot\n");
        PlayUntilLogged(game, {"AOT: done ("}, c.env);
        const std::string first = GameLog(game);
        const long stages = number(first, "Recipes: ");
        ASSERT_GT(stages, 0) << first;
        EXPECT_EQ(number(first, "Renderer stage compiles: "), stages) << first;

        // The next start compiles them before the game draws; the log goes on from the first one's.
        PlayUntilLogged(game, {"AOT: done ("}, c.env);
        const std::string log = GameLog(game).substr(first.size());
        EXPECT_NE(log.find(fmt::format("AOT: {} programs in 2 files of the game", GameTest::kShaderFilePrograms)),
                  std::string::npos)
            << log;
        const std::size_t phase = log.find("AOT: recipes: ");
        ASSERT_NE(phase, std::string::npos) << log;
        const std::string summary = log.substr(phase, log.find('\n', phase) - phase);
        EXPECT_EQ(number(summary, "AOT: recipes: "), stages) << summary;
        EXPECT_NE(summary.find(", 0 without code, 0 failed"), std::string::npos) << summary;
        if (c.pipelines) {
            // The recorded pipelines are built too.
            std::smatch built;
            ASSERT_TRUE(std::regex_search(log, built, std::regex(R"(AOT: pipelines: (\d+) graphics)"))) << log;
            EXPECT_GT(std::stol(built[1]), 0) << log;
            EXPECT_NE(log.find(" skipped, 0 failed), 0 compute"), std::string::npos) << log;
        }
        EXPECT_NE(log.find("AOT: done ("), std::string::npos) << log;
        // Its play translates nothing: every stage comes from the cache, made ready by the
        // read-ahead or found by the stage compile.
        EXPECT_EQ(number(log, "Renderer stage compiles: "), 0) << log;
        // Each read-ahead of a used-shader list says how many it made ready (those that already
        // were came from the stage compile, counted below); a list may be read ahead more than
        // once, in any order, an empty one among them. A stage the draw asks for while the
        // read-ahead makes it ready can be counted by both, so the sum is at least the stages.
        long readAhead = 0;
        for (std::size_t at = log.find(" used shaders "); at != std::string::npos; at = log.find(" used shaders ", at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            readAhead = std::max(readAhead, number(line, " used shaders "));
        }
        const long fromCache = readAhead + number(log, " translated, ") + number(log, " from cached SPIR-V, ");
        EXPECT_GE(fromCache, stages) << log;
    }
}

TEST(SyntheticGame, ValidationRunsItToItsExit) {
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    const auto game = games.path() / "game";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, 20, &error)) << error;
    const EntryTest::Outcome outcome = EntryTest::RunProcess(exe, {"--validate-runtime", "--game-dir", game.string()});
    const std::string log = GameLog(game);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err << log;
    EXPECT_EQ(EntryTest::BoundaryLine(log), "") << log;
}

} // namespace

