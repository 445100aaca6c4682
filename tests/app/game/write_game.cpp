// Writes the synthetic game's folder for a run by hand:
//   synthetic_game DIR [FRAMES [STILL_FRAME]]
// then `zeph --game-dir DIR` plays it (n holds cross, enter is options).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "synthetic_game.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s DIR [FRAMES [STILL_FRAME]]\n", argv[0]);
        return 2;
    }
    const unsigned long frames = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000'000ul;
    std::optional<std::uint32_t> still;
    if (argc > 3) {
        still = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    }
    if (frames == 0 || frames > 0x7FFFFFFFul) {
        std::fprintf(stderr, "FRAMES must be from 1 to 2147483647\n");
        return 2;
    }
    std::string error;
    // ZEPH_LINEAR_DISPLAY=1: the display buffers are linear sRGB targets.
    const char* linear = std::getenv("ZEPH_LINEAR_DISPLAY");
    // ZEPH_ARENA_WRITER=1: the game writes into its submitted arena (the glitch checker's case).
    const char* arena = std::getenv("ZEPH_ARENA_WRITER");
    // ZEPH_CATALOG=1: the executable's catalog tables and the two archives the game draws from.
    const char* catalog = std::getenv("ZEPH_CATALOG");
    // ZEPH_HEAVY_SCENE=1: the heavy scene beside the triangle (the frame benchmark's load).
    const char* heavy = std::getenv("ZEPH_HEAVY_SCENE");
    if (!GameTest::WriteGame(argv[1], static_cast<std::uint32_t>(frames), &error, still, GameTest::FrameTimes::Off,
                             {.linearDisplay = linear != nullptr && *linear == '1',
                              .catalogTables = catalog != nullptr && *catalog == '1',
                              .arenaWriter = arena != nullptr && *arena == '1',
                              .heavyScene = heavy != nullptr && *heavy == '1'})) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}
