#pragma once
// Runs a copy of the built runtime executable as a child process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "own_xvfb.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"

namespace EntryTest {

struct Outcome {
    int exit_code = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
    bool timed_out = false; // killed after the deadline
};

// Copies the built executable into `folder` (so that folder is its executable folder) and returns
// the copy's path.
std::filesystem::path InstallCopy(const std::filesystem::path& folder);

// Runs `program` with `args` and no display; `keep_fds` stay open in the child. A child still
// running after a generous deadline (120 s, for a busy machine) is killed.
Outcome RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<int>& keep_fds = {});


// A synthetic game whose executable is the guest program (entered at its `entry`), run through
// the validation from a copy of the runtime in `install`.
struct GameRun {
    TestSupport::GuestProgram program;
    std::uint64_t image_end = 0; // the end of the program's image, from its base
    Outcome outcome;
    std::string log;
    std::filesystem::path game;
};
// With `debug`, the run is at `debug_option`'s level.
GameRun RunGame(const TestSupport::GuestSource& source, const TestSupport::TempDir& install,
                const TestSupport::TempDir& games, bool debug = true, const std::string& debug_option = "--debug");
// Only the game of RunGame, written to `game` (run.program, run.image_end and run.game filled);
// false, with the failure added, when the program does not build.
bool WriteGuestGame(const TestSupport::GuestSource& source, const std::filesystem::path& game, GameRun& run);

// A game of the supported version (with param.sfo) whose entry, at kPlayableEntry, is
// `entry_code`; the game's `_exit` is at kPlayableExitSlot.
inline constexpr std::uint64_t kPlayableEntry = 0x10;
inline constexpr std::uint64_t kPlayableExitSlot = 0x2000;
// `edit` may change the image (its code segment from address 0) before it is written.
void WritePlayableGame(const std::filesystem::path& game, const std::vector<std::uint8_t>& entry_code,
                       const std::function<void(std::vector<std::uint8_t>& code)>& edit = {});

// The log from its last graphics-boundary line on, or empty without one.
std::string BoundaryLine(const std::string& log);

} // namespace EntryTest
