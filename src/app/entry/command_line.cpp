/*
 * Turns the argument list into a CommandLine in one pass from left to right. A fault only clears
 * `valid` and parsing goes on, so flags seen before or after it are still set for the caller.
 */
#include "app/entry/command_line.h"

#include <charconv>
#include <climits>
#include <filesystem>

namespace Zeph {

namespace {
// A descriptor number: digits only, not 0, within int.
std::optional<int> ParseHandle(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // A number too large for int fails in from_chars and is refused like any other bad text.
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}
} // namespace

std::string UsageText(std::string_view program) {
    std::string name = std::filesystem::path(program).filename().string();
    if (name.empty()) {
        name = "zeph";
    }
    return "Usage: " + name + " [--inspect | --validate-runtime] [--debug | --debug=2] [--game-dir <directory>]";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    std::size_t i = 1;
    // Accepted only as the first argument and with a version after it; anywhere else it falls
    // through to the last branch and makes the list invalid.
    if (args.size() >= 3 && args[1] == "--update-offer") {
        line.update_offer_version = args[2];
        i = 3;
    }
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--inspect") {
            line.inspect = true;
        } else if (arg == "--validate-runtime") {
            line.validate = true;
        } else if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--debug" || arg == "--debug=2") {
            // The debug level reads the command line itself.
        } else if (arg == "--game-dir") {
            if (i + 1 >= args.size()) {
                line.valid = false;
                continue;
            }
            // The next argument is taken whatever it looks like: `--game-dir --inspect` names a
            // folder "--inspect".
            line.game_dir = args[++i];
        } else if (arg == "--restart-after") {
            if (i + 3 >= args.size()) {
                line.valid = false;
                // Ends the loop, so the values that are there aren't read as options.
                i = args.size();
                continue;
            }
            const auto process = ParseHandle(args[i + 1]);
            const auto cancel = ParseHandle(args[i + 2]);
            const auto ready = ParseHandle(args[i + 3]);
            i += 3;
            if (!process || !cancel || !ready) {
                line.valid = false;
                continue;
            }
            line.restart = RestartHandles{*process, *cancel, *ready};
        } else {
            line.valid = false;
        }
    }
    // The two modes exclude each other, but both flags stay set.
    if (line.inspect && line.validate) {
        line.valid = false;
    }
    return line;
}

} // namespace Zeph
