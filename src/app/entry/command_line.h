#pragma once
// The runtime's command line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph {

// "Usage: zeph [--inspect | --validate-runtime] [--debug | --debug=2] [--game-dir <directory>]", with
// the file name the program was started as ("zeph" when there is none).
std::string UsageText(std::string_view program);

// The descriptors a replacement copy receives from the copy it takes over from.
struct RestartHandles {
    int process = 0; // readable once the previous copy has ended
    int cancel = 0;  // readable once the hand-over is called off
    int ready = 0;   // written once this copy can take over
};

struct CommandLine {
    bool valid = true;
    // Set as soon as the option was seen, also on an invalid list: they decide whether errors are
    // shown in a box.
    bool inspect = false;
    bool validate = false;
    bool help = false; // --help or -h: the usage on standard output, whatever else the list holds
    std::optional<std::string> game_dir;   // the last --game-dir
    std::string update_offer_version;      // --update-offer <version> as the first argument
    std::optional<RestartHandles> restart; // --restart-after <process> <cancel> <ready>

    // 1 inspect, 2 validate, 0 play.
    u32 Mode() const { return inspect ? 1 : validate ? 2 : 0; }
};

// `args` holds the program first. Parsing goes on after a fault; the verdict is in `valid`.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

} // namespace Zeph
