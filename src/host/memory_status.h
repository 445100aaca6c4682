#pragma once
// The host's memory figures: physical memory available now and the commit limit.
#include <cstdint>
#include <optional>
#include <string_view>

namespace Host {

struct MemoryStatus {
    std::uint64_t availableBytes;
    std::uint64_t commitLimitBytes;
};
// Empty when the figures cannot be read.
std::optional<MemoryStatus> QueryMemoryStatus();
// The figures of a meminfo text ("MemAvailable:" and "CommitLimit:" in kB).
std::optional<MemoryStatus> ParseMemInfo(std::string_view text);

} // namespace Host
