#pragma once
// File times as the platform counts them: 100 ns ticks since 1601-01-01 UTC. The host keeps
// nanoseconds; a tick value turns into a host time and back unchanged, so stamps compared after a
// copy match when the copy was given the source's host time.
#include <cstdint>
#include <filesystem>
#include <time.h>

namespace Host {

// Ticks from 1601-01-01 to 1970-01-01.
inline constexpr std::int64_t kFileTimeUnixOffset = 116'444'736'000'000'000;

std::int64_t FileTimeTicks(const timespec& time);
timespec FileTimeSpec(std::int64_t ticks);

// The last write time of `path` (of a link's target when `follow`); false with `error` set.
bool LastWriteTime(const std::filesystem::path& path, bool follow, timespec& time, int& error);

} // namespace Host
