#pragma once
// Builds the synthetic game's folder: its executable from guest/game.c and the two GCN programs
// (assembled by llvm-mc-14), with the supported version's fingerprint bytes at their places, and a
// param.sfo naming the number of frames it runs, if given the frame from which its triangle stops
// turning, whether it times its frames and its options.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "orbis/core/file_format/psf.h"
#include "support/guest_toolchain.h"

namespace GameTest {

// A timed game writes each frame's time, flip to flip, to stderr, which the log keeps as
// "[stderr] frame N T us"; with a new program each frame its triangle's vertex program is a new
// one every frame (at a new place, one word changed), so that every frame has a program to compile.
enum class FrameTimes { Off, SameProgram, NewProgramEachFrame };

// What a second thread of the game does with its save file: nothing, write it over and over, or
// stop for good in the middle of its first write, with the file open.
enum class SaveWriter : std::uint32_t { Off = 0, Repeating = 1, Stalling = 2 };

// The pixel program the triangle is drawn with: its own, a copy of it that carries the footer of
// the game's first motion-blur pass, or the game's depth-of-field composite (named by its footer),
// which takes the triangle's colour from the first floats of an 80-byte constant buffer that also
// describes the blur the player's depth-of-field switch clears.
enum class TrianglePass { Own, MotionBlur, DepthOfField };

// What else the game does: open an audio port before its first frame, and its save writer.
struct GameOptions {
    bool audio = false;
    SaveWriter saveWriter = SaveWriter::Off;
    // The display buffers are linear sRGB render targets, whose bytes the renderer writes back to
    // guest memory every frame.
    bool linearDisplay = false;
    // Its programs carry the footer the platform's tools write, its executable holds a few dozen
    // more that it never draws, and EXEC/WAD/shaders.wad as many again: what the ahead-of-time
    // build scans for.
    bool shaderFiles = false;
    // Its executable carries the tables the ahead-of-time build's catalog reads, at the places the
    // accepted build keeps them, with the three programs it draws linked into the first embedded
    // table, and EXEC/WAD two archives of program sets, materials, textures and meshes naming
    // them: the game clears with the linked programs and draws its triangle with programs it
    // reads from the first archive (its pixel program reads the texture its material names), so
    // that the build can predict what it asks for.
    bool catalogTables = false;
    // With catalogTables: the mesh's stream names another attribute than the position the drawn
    // vertex program fetches, so that nothing in the archives describes the format of the vertex
    // buffer the game binds.
    bool catalogMeshOmitsPositions = false;
    // The frame at which the game sends its menu the quit command; 0 never.
    std::uint32_t menuQuitFrame = 0;
    // Opens a menu-loop file once its pad is open, as the game does when its menu first shows: the
    // runtime's save-import offer comes then.
    bool menuLoop = false;
    // A second thread sets up the game's save memory once, before the first frame or soon after,
    // and writes "save memory setup R" to stderr with the call's result R as an unsigned number.
    bool saveMemory = false;
    // The first of `slowFrames` frames that each spend about 20 ms in the game's function
    // slow_frame_work; 0 none.
    std::uint32_t slowFrame = 0;
    std::uint32_t slowFrames = 1;
    // Milliseconds the game sleeps after each submission (usleep and nanosleep in turn, then one
    // second with sleep before it exits), reporting "sleeps S cut short C" on stderr; 0 none.
    std::uint32_t sleepAfterSubmit = 0;
    // MiB of flexible memory each frame maps and unmaps again after its submission; 0 none.
    std::uint32_t streamMegabytes = 0;
    // The triangle's constants live in an arena the game's frame-range records describe; the
    // game's function arena_write (linked in the image's first 16 MiB) writes them before each
    // submission and again after it.
    bool arenaWriter = false;
    // The triangle's vertex user data 4 to 7 name a 2-bone palette whose first bone stands 1e5 out
    // along x (its programs never read it): what the glitch checker's bone checks report.
    bool badBones = false;
    TrianglePass trianglePass = TrianglePass::Own;
    // Beside the triangle, a frame with a game's load: a compute dispatch, then bands of tiles
    // above and below the triangle (scene.h), each its own draw with its own viewport, scissor and
    // constants, every fourth sampling a texture, every 32nd drawn once more into an offscreen
    // target between two switches of the colour target.
    bool heavyScene = false;
    // Each frame ends with an end-of-pipe label and interrupt and is flipped only once its label
    // has come, as a game bound by its GPU does (always so with heavyScene).
    bool gpuBound = false;
    // Filled with every defined symbol's offset in the executable's image, when given.
    std::map<std::string, std::uint64_t>* symbols = nullptr;
};

// How many programs the executable and the WAD file hold with shaderFiles: the three the game
// draws with and the extra ones.
inline constexpr std::uint32_t kExtraPrograms = 24;
inline constexpr std::uint32_t kShaderFilePrograms = 3 + 2 * kExtraPrograms;
// With catalogTables: the program pairs of each archive besides the two that hold the triangle's
// programs, and every distinct program of the executable's tables and the archives.
inline constexpr std::uint32_t kWadExtraPairs = 8;
inline constexpr std::uint32_t kCatalogPrograms = 3 + 2 * 2 * (2 + kWadExtraPairs);

// The game's save file below the game folder `game`: kSaveFileSize bytes, each the number of the
// write that made the file.
std::filesystem::path SaveFile(const std::filesystem::path& game);
inline constexpr std::uint64_t kSaveFileSize = 0x400000;

// False (with the reason in `error`) when a tool is missing or a source does not build.
bool WriteGame(const std::filesystem::path& game, std::uint32_t frames, std::string* error,
               std::optional<std::uint32_t> stillFrame = std::nullopt, FrameTimes times = FrameTimes::Off,
               GameOptions options = {});
// Rewrites only the param.sfo of a game WriteGame wrote; false when it cannot.
bool WriteGameParams(const std::filesystem::path& game, std::uint32_t frames, std::optional<std::uint32_t> stillFrame,
                     FrameTimes times, GameOptions options);
// The game's zeph.log; empty while there is none.
std::string GameLog(const std::filesystem::path& game);

// A game folder of the supported version whose executable is `source` (entered at its `entry`),
// with `psf` and the title id as its param.sfo.
bool WritePlayableProgram(const std::filesystem::path& game, TestSupport::GuestSource source, PSF psf,
                          std::string* error, std::map<std::string, std::uint64_t>* symbols = nullptr);

} // namespace GameTest
