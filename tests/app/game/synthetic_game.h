#pragma once
// Builds the synthetic game's folder: its executable from guest/game.c and the two GCN programs
// (assembled by llvm-mc-14), with the supported version's fingerprint bytes at their places, and a
// param.sfo naming the number of frames it runs, if given the frame from which its triangle stops
// turning, and whether it times its frames.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "orbis/core/file_format/psf.h"
#include "support/guest_toolchain.h"

namespace GameTest {

// A timed game writes each frame's time, flip to flip, to stderr, which the log keeps as
// "[stderr] frame N T us"; with a new program each frame its triangle's vertex program is a new
// one every frame (at a new place, one word changed), so that every frame has a program to compile.
enum class FrameTimes { Off, SameProgram, NewProgramEachFrame };

// False (with the reason in `error`) when a tool is missing or a source does not build.
bool WriteGame(const std::filesystem::path& game, std::uint32_t frames, std::string* error,
               std::optional<std::uint32_t> stillFrame = std::nullopt, FrameTimes times = FrameTimes::Off);

// A game folder of the supported version whose executable is `source` (entered at its `entry`),
// with `psf` and the title id as its param.sfo.
bool WritePlayableProgram(const std::filesystem::path& game, TestSupport::GuestSource source, PSF psf,
                          std::string* error);

} // namespace GameTest
