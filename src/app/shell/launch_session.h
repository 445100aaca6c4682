#pragma once
// The launch session: a small record of the current run, mirrored to `launch.session` in the user
// folder, that survives a crash. The next start reads it to tell whether this run ended in order
// or died before the game reached its menu, and it carries a one-shot request to build the
// shaders ahead of time at the next start. Every operation may be called from any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "orbis/common/types.h"

namespace Zeph {

struct LaunchSessionRecord {
    static constexpr u32 kMagic = 0x534C505A; // "ZPLS"
    static constexpr u32 kVersion = 2;
    static constexpr u32 kClosed = 0;
    static constexpr u32 kRunning = 1; // started, the menu loop not reached yet
    static constexpr u32 kInGame = 2;
    static constexpr u32 kPrebuildRequested = 1; // flags bit 0
    static constexpr u64 kPrebuildMarker = 5;

    u32 magic = kMagic;
    u32 version = kVersion;
    u32 state = kClosed;
    u32 flags = 0;
    s64 time = 0; // seconds since 1970 (system clock) of the last pre-build mark; 0 none
    u64 marker = 0;

    bool operator==(const LaunchSessionRecord&) const = default;
};

inline constexpr std::size_t kLaunchSessionSize = 32;
inline constexpr std::size_t kLaunchSessionV1Size = 24;

// The record a whole file holds: version 2 of 32 bytes, or version 1 of 24 (marker 0). Anything
// else (another magic, state or version, a negative time, a shorter or longer file) is none.
std::optional<LaunchSessionRecord> ParseLaunchSession(std::span<const u8> bytes);
// The 32 little-endian bytes of version 2.
std::array<u8, kLaunchSessionSize> EncodeLaunchSession(const LaunchSessionRecord& record);

namespace LaunchSession {

// Start of a play run: the session file becomes `user_folder`/launch.session, its record is taken
// over, and unless the last run ended uncleanly (state 1 on disk, or no valid file but a
// `launch.flag`), the state becomes 1 and is written. True when the last run crashed; nothing is
// written then.
bool OpenForRun(const std::filesystem::path& user_folder);

// Mirrors the record to the file through launch.session.tmp; false without a path or when the
// write failed (logged). A successful write removes the legacy launch.flag.
bool Write();
void MarkClosed();
void BeginPrebuild();
void EndPrebuild();
// Sets flags bit 0 and writes; on a failed write the flags are restored and false is returned.
bool RequestPrebuild();
// Bit 0 as it was; a set bit is cleared together with the time, and written.
bool TakePrebuildRequest();
void ClearPrebuildTime();
void MarkInGame();

LaunchSessionRecord Snapshot();
std::filesystem::path FilePath();
// The clock of the time stamps (seconds since 1970, truncated), for tests.
using Clock = s64 (*)();
void SetClock(Clock clock);
// Back to the process start: no path, an empty record, the mark cleared (tests).
void Reset();

} // namespace LaunchSession
} // namespace Zeph
