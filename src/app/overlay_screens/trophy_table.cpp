/*
 * Turns the built-in text into an array of trophies indexed by number. TrophyTable parses it once,
 * on first use, and TrophyName reads from the result. The parsed names are views into the constant
 * text, so they stay valid for the whole run and nothing is copied.
 */
#include <array>
#include <cstdlib>
#include <string>

#include "app/overlay_screens/trophy_table.h"

namespace Zeph::TrophiesUi {

namespace {

// The table's text, with a header line and one tab-separated line per trophy.
constexpr std::string_view kTableText =
#include "trophy_table.inc"
    ;

// Any other word, including an empty one, counts as bronze.
u32 GradeOf(std::string_view word) {
    if (word == "silver") return Silver;
    if (word == "gold") return Gold;
    if (word == "platinum") return Platinum;
    return Bronze;
}

// Cuts the first field off line and leaves the rest there. After the last field line is empty, so
// further calls return empty fields and a short row simply has empty names.
std::string_view NextField(std::string_view& line) {
    const size_t tab = line.find('\t');
    const std::string_view field = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
    return field;
}

std::array<TrophyInfo, kTrophyCount> Parse() {
    std::array<TrophyInfo, kTrophyCount> rows{};
    std::string_view text = kTableText;
    bool header = true;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (header || line.empty()) {
            header = false;
            continue;
        }
        const std::string_view id = NextField(line);
        const u32 n = static_cast<u32>(std::strtoul(std::string(id).c_str(), nullptr, 10));
        if (n >= kTrophyCount) {
            continue;
        }
        // Placed by its id, so the order of the lines does not matter; a trophy without a line
        // keeps the default values.
        TrophyInfo& row = rows[n];
        row.grade = GradeOf(NextField(line));
        row.iconFile = NextField(line);
        row.hidden = NextField(line) == "1";
        for (std::string_view& name : row.names) {
            name = NextField(line);
        }
    }
    return rows;
}

} // namespace

std::span<const TrophyInfo, kTrophyCount> TrophyTable() {
    // Initialisation of a local static is thread-safe, so the first call may come from any thread.
    static const std::array<TrophyInfo, kTrophyCount> rows = Parse();
    return rows;
}

std::string_view TrophyName(u32 row, s32 language) {
    if (row >= kTrophyCount) {
        return {};
    }
    const TrophyInfo& info = TrophyTable()[row];
    return language >= 0 && language < static_cast<s32>(kLanguageCount) ? info.names[language] : info.names[0];
}

} // namespace Zeph::TrophiesUi
