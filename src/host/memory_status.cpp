/*
 * Reads /proc/meminfo as text and turns two of its kB fields into byte counts. The parser takes
 * any text, so it works without the real file; if either field is missing or has no digits, there
 * is no result at all rather than a partial one.
 */
#include "host/memory_status.h"

#include <fstream>
#include <sstream>
#include <string>

namespace Host {

namespace {
std::optional<std::uint64_t> FieldKiB(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while ((at = text.find(key, at)) != std::string_view::npos) {
        // A key counts only at the start of a line, so one that is the tail of a longer field name
        // is passed over and the search goes on behind it.
        if (at == 0 || text[at - 1] == '\n') {
            std::size_t p = at + key.size();
            while (p < text.size() && text[p] == ' ') {
                ++p;
            }
            std::uint64_t value = 0;
            bool digits = false;
            for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
                value = value * 10 + static_cast<std::uint64_t>(text[p] - '0');
                digits = true;
            }
            return digits ? std::optional(value) : std::nullopt;
        }
        at += key.size();
    }
    return std::nullopt;
}
} // namespace

std::optional<MemoryStatus> ParseMemInfo(std::string_view text) {
    const auto available = FieldKiB(text, "MemAvailable:");
    const auto limit = FieldKiB(text, "CommitLimit:");
    if (!available || !limit) {
        return std::nullopt;
    }
    // The fields are in units of 1024 bytes: 2048 kB becomes 2,097,152.
    return MemoryStatus{*available * 1024, *limit * 1024};
}

std::optional<MemoryStatus> QueryMemoryStatus() {
    std::ifstream file("/proc/meminfo");
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return ParseMemInfo(text.str());
}

} // namespace Host
