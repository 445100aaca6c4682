/*
 * Reads config.cfg into Settings and writes chosen keys back while keeping the other lines.
 * Reading is driven by a table: LoadConfig splits each line, FindRule looks up the key, and Apply
 * checks the value and stores it through a pointer to member. Lines it cannot use are logged and
 * passed over. SaveConfig takes ready-made text pairs, rewrites matching lines in place, drops
 * retired keys, appends what is left and replaces the file atomically. Both directions read the
 * file through Host::ReadKeptFile under the same size limit.
 */
#include "app/settings/settings.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "app/settings/atomic_file.h"
#include "app/shell/shell.h"
#include "host/error.h"
#include "host/file_open.h"
#include "orbis/common/log.h"

namespace Zeph {

namespace {

// Some editors put these three bytes at the start of UTF-8 text; left there, they would become
// part of the first key.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The largest config.cfg read; the file holds a few dozen short lines.
constexpr u64 kMaxConfigBytes = 1 << 20;
// The carriage return is included because getline splits at '\n' only, which leaves it at the end
// of each line of a CRLF file.
constexpr std::string_view kBlanks = " \t\r\n";

// The result is a view into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        // Needed for blank text: substr with npos as its start would throw.
        return {};
    }
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Digits only, fitting in 32 bits unsigned: no sign, no inner blank.
std::optional<u32> ParseDecimal(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    u32 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too large: 4294967296 does not fit and is refused.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Matches the exact lower-case words; "True" and "1" are refused.
std::optional<bool> ParseBool(std::string_view text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return std::nullopt;
}

// `value` is stored as it stands, without a search in the rule's names.
struct Alias {
    std::string_view name;
    s32 value;
};

// Resolution aliases by size, the retired names among them.
struct SizeAlias {
    std::string_view name;
    s32 width;
    s32 height;
};
// Aliases give a size, not a row number, so rows of kResolutions can move freely. "1728x1080", for
// example, selects the row of 1920 by 1200; an alias whose size has no row is refused.
constexpr SizeAlias kResolutionAliases[] = {
    {"480p", 854, 480},    {"720p", 1280, 720},   {"900p", 1600, 900},  {"1080p", 1920, 1080},
    {"1440p", 2560, 1440}, {"1800p", 3200, 1800}, {"2160p", 3840, 2160}, {"1904x816", 2560, 1080},
    {"1728x1080", 1920, 1200},
};

constexpr s32 kAnisotropyValues[] = {0, 4, 8, 16};
constexpr s32 kMsaaValues[] = {1, 2, 4};
constexpr Alias kScalingFilterAliases[] = {{"none", 0}, {"nearest", 0}};

// Picks the branch of Apply, and with it the KeyRule fields that must be filled in.
enum class Kind {
    Flag,       // "true" / "false"
    Range,      // decimal in [min, max]
    Choice,     // decimal, one of `choices`
    Names,      // index of `names`, or one of `aliases`
    Resolution, // row name or alias
    FrameRate,  // rate name or value, compared as text
    Retired,    // inverted flag of `successor`, ignored once the successor was seen
    CheckedOnly, // "true" / "false", no effect
    Ignored,    // any value, no effect
};

// One key with what its value may be and where it goes. Apply uses `number` without a null test
// for Range, Choice, Names, Resolution and FrameRate, so a rule of these kinds must set it. The
// spans only refer to their arrays, which have to outlive the table.
struct KeyRule {
    std::string_view key;
    Kind kind;
    bool Settings::*flag = nullptr;
    s32 Settings::*number = nullptr;
    u32 min = 0;
    u32 max = 0;
    std::span<const s32> choices{};
    std::span<const std::string_view> names{};
    std::span<const Alias> aliases{};
    std::string_view successor{};
};

constexpr KeyRule FlagRule(std::string_view key, bool Settings::*field) {
    return {.key = key, .kind = Kind::Flag, .flag = field};
}
constexpr KeyRule NamesRule(std::string_view key, s32 Settings::*field, std::span<const std::string_view> names,
                            std::span<const Alias> aliases = {}) {
    return {.key = key, .kind = Kind::Names, .number = field, .names = names, .aliases = aliases};
}

// A key without a row is logged as unsupported, while an Ignored row accepts it silently. A
// Retired row points at the same field as its successor's row, so the two must be kept in step.
const KeyRule kKeyRules[] = {
    {.key = "resolution", .kind = Kind::Resolution, .number = &Settings::resolution},
    {.key = "fps", .kind = Kind::FrameRate, .number = &Settings::fps},
    {.key = "anisotropy", .kind = Kind::Choice, .number = &Settings::anisotropy, .choices = kAnisotropyValues},
    {.key = "msaa", .kind = Kind::Choice, .number = &Settings::msaa, .choices = kMsaaValues},
    FlagRule("skip_intro", &Settings::skip_intro),
    FlagRule("skip_videos", &Settings::skip_videos),
    FlagRule("cinematics_4k", &Settings::cinematics_4k),
    FlagRule("vrr", &Settings::vrr),
    FlagRule("nvidia_reflex", &Settings::nvidia_reflex),
    FlagRule("hdr", &Settings::hdr),
    FlagRule("hdr_auto", &Settings::hdr_auto),
    FlagRule("lazy_aot", &Settings::lazy_aot),
    FlagRule("keep_mouse_cursor_hidden", &Settings::keep_mouse_cursor_hidden),
    FlagRule("mute_in_background", &Settings::mute_in_background),
    FlagRule("bloom", &Settings::bloom),
    FlagRule("cheat_infinite_health", &Settings::cheat_infinite_health),
    FlagRule("cheat_infinite_magic", &Settings::cheat_infinite_magic),
    FlagRule("cheat_infinite_item", &Settings::cheat_infinite_item),
    FlagRule("cheat_infinite_rage", &Settings::cheat_infinite_rage),
    FlagRule("cheat_max_red_orbs", &Settings::cheat_max_red_orbs),
    FlagRule("cheat_infinite_double_jumps", &Settings::cheat_infinite_double_jumps),
    FlagRule("cheat_unlock_chaos", &Settings::cheat_unlock_chaos),
    FlagRule("cheat_auto_qte", &Settings::cheat_auto_qte),
    NamesRule("display_mode", &Settings::display_mode, kDisplayModeNames),
    NamesRule("vsync", &Settings::vsync, kVsyncNames),
    {.key = "hdr_paper_white", .kind = Kind::Range, .number = &Settings::hdr_paper_white, .min = 80, .max = 500},
    {.key = "hdr_peak", .kind = Kind::Range, .number = &Settings::hdr_peak, .min = 400, .max = 10000},
    NamesRule("anti_aliasing", &Settings::anti_aliasing, kAntiAliasingNames),
    NamesRule("scaling_filter", &Settings::scaling_filter, kScalingFilterNames, kScalingFilterAliases),
    NamesRule("shader_recompilation", &Settings::shader_recompilation, kShaderRecompilationNames),
    NamesRule("shader_mechanism", &Settings::shader_mechanism, kShaderMechanismNames),
    NamesRule("controller_prompts", &Settings::controller_prompts, kControllerPromptNames),
    {.key = "vibration", .kind = Kind::Range, .number = &Settings::vibration, .min = 0, .max = 100},
    FlagRule("motion_blur", &Settings::motion_blur),
    {.key = "remove_motion_blur", .kind = Kind::Retired, .flag = &Settings::motion_blur, .successor = "motion_blur"},
    FlagRule("depth_of_field", &Settings::depth_of_field),
    {.key = "remove_dof_kelvar", .kind = Kind::Retired, .flag = &Settings::depth_of_field, .successor = "depth_of_field"},
    {.key = "vrr_pacing", .kind = Kind::CheckedOnly},
    {.key = "sharpening", .kind = Kind::Ignored},
    {.key = "rcas_attenuation", .kind = Kind::Ignored},
    {.key = "language", .kind = Kind::Ignored},
};

// Keys of earlier formats that their successors replace when the file is written.
constexpr std::string_view kRetiredKeys[] = {"remove_motion_blur", "remove_dof_kelvar"};

// SaveConfig asks this to leave such lines out; reading them is the business of the Retired rules.
bool IsRetiredKey(std::string_view key) {
    for (const std::string_view retired : kRetiredKeys) {
        if (key == retired) {
            return true;
        }
    }
    return false;
}

// The pointer leads into the static table and stays valid; null means an unknown key.
const KeyRule* FindRule(std::string_view key) {
    for (const KeyRule& rule : kKeyRules) {
        if (rule.key == key) {
            return &rule;
        }
    }
    return nullptr;
}

// Row names are tried before aliases, so a row that carries an alias's name wins. The result is an
// index into kResolutions, not a size.
std::optional<s32> ResolutionRowOf(std::string_view text) {
    for (std::size_t row = 0; row < kResolutions.size(); ++row) {
        if (kResolutions[row].name == text) {
            return static_cast<s32>(row);
        }
    }
    for (const SizeAlias& alias : kResolutionAliases) {
        if (alias.name != text) {
            continue;
        }
        for (std::size_t row = 0; row < kResolutions.size(); ++row) {
            if (kResolutions[row].width == alias.width && kResolutions[row].height == alias.height) {
                return static_cast<s32>(row);
            }
        }
    }
    return std::nullopt;
}

// Gives the rate itself, where ResolutionRowOf gives a row index. As the number is compared as
// text, "060" does not match the value 60.
std::optional<s32> FrameRateOf(std::string_view text) {
    for (const FrameRateRow& row : kFrameRates) {
        if (row.name == text || fmt::format("{}", row.value) == text) {
            return row.value;
        }
    }
    return std::nullopt;
}

// Applies one value; false when the rule does not accept it.
bool Apply(const KeyRule& rule, std::string_view value, bool successor_seen, Settings& settings) {
    // Each branch stores only after the value was accepted, so a refused one leaves the field as
    // it was.
    switch (rule.kind) {
    case Kind::Flag:
    case Kind::CheckedOnly: {
        const auto flag = ParseBool(value);
        // CheckedOnly rules have no field: the word is verified, and nothing is stored.
        if (flag && rule.flag) {
            settings.*rule.flag = *flag;
        }
        return flag.has_value();
    }
    case Kind::Retired: {
        // An earlier successor line settles the matter, so the old key is accepted unread. When
        // the successor comes later, its own valid value overwrites what is stored here, so the
        // new key wins in either order.
        if (successor_seen) {
            return true;
        }
        const auto flag = ParseBool(value);
        if (flag) {
            // The old keys say "remove": remove_motion_blur=true stores false in motion_blur.
            settings.*rule.flag = !*flag;
        }
        return flag.has_value();
    }
    case Kind::Range: {
        const auto number = ParseDecimal(value);
        // Both ends are included: vibration takes 0 and 100, and refuses 101.
        if (!number || *number < rule.min || *number > rule.max) {
            return false;
        }
        settings.*rule.number = static_cast<s32>(*number);
        return true;
    }
    case Kind::Choice: {
        const auto number = ParseDecimal(value);
        if (!number) {
            return false;
        }
        for (const s32 choice : rule.choices) {
            if (static_cast<u32>(choice) == *number) {
                // Only a listed number gets here: msaa=2 is stored, msaa=3 falls through to the
                // refusal.
                settings.*rule.number = choice;
                return true;
            }
        }
        return false;
    }
    case Kind::Names: {
        for (std::size_t i = 0; i < rule.names.size(); ++i) {
            if (rule.names[i] == value) {
                // The position in the list is what gets stored, so reordering a name list changes
                // the meaning of the numbers in Settings, but not of the text in the file.
                settings.*rule.number = static_cast<s32>(i);
                return true;
            }
        }
        for (const Alias& alias : rule.aliases) {
            if (alias.name == value) {
                // For scaling_filter, "none" and "nearest" both store 0.
                settings.*rule.number = alias.value;
                return true;
            }
        }
        return false;
    }
    case Kind::Resolution: {
        const auto row = ResolutionRowOf(value);
        if (row) {
            settings.*rule.number = *row;
        }
        return row.has_value();
    }
    case Kind::FrameRate: {
        const auto fps = FrameRateOf(value);
        if (fps) {
            settings.*rule.number = *fps;
        }
        return fps.has_value();
    }
    case Kind::Ignored:
        return true;
    }
    return false;
}

bool FileExists(const std::filesystem::path& path) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) {
        // "Cannot tell" must not pass for "absent": SaveConfig would then start from an empty text
        // and lose the lines of a file it merely could not look up.
        throw std::filesystem::filesystem_error("exists", path, ec);
    }
    return exists;
}

std::string_view BoolText(bool value) { return value ? "true" : "false"; }

} // namespace

// Looks for the value alone and gives an empty view when no row has it.
std::string_view FrameRateName(s32 fps) {
    for (const FrameRateRow& row : kFrameRates) {
        if (row.value == fps) {
            return row.name;
        }
    }
    return {};
}

void LoadConfig(Settings& settings, const std::filesystem::path& path) {
    // Resetting first means that each early return leaves the defaults, not values from a previous
    // load.
    settings = Settings{};
    if (!FileExists(path)) {
        // Having no file is normal and is not logged.
        return;
    }
    // Only a regular file inside its folder is read: a FIFO or device in its place would block
    // start-up or never end, and a huge one would be read whole.
    std::istringstream in;
    {
        std::vector<u8> bytes;
        int error = 0;
        std::string why;
        if (!Host::ReadKeptFile(path, path.parent_path(), kMaxConfigBytes, bytes, error, why)) {
            Common::Log::WriteLine(error == Host::kNotRegularFile
                                       ? "Error reading config.cfg; unspecified options use defaults"
                                       : "Cannot read config.cfg; using defaults");
            return;
        }
        in.str(std::string(bytes.begin(), bytes.end()));
    }
    // std::less<> allows lookups with a string_view without building a string each time.
    std::set<std::string, std::less<>> seen;
    std::string raw;
    // Blank and comment lines are counted too, so the number in the log matches the one an editor
    // shows.
    for (u64 number = 1; std::getline(in, raw); ++number) {
        std::string_view line = raw;
        if (number == 1 && line.starts_with(kByteOrderMark)) {
            line.remove_prefix(kByteOrderMark.size());
        }
        // A '#' or ';' starts a comment anywhere in the line, so a value cannot contain either:
        // "vibration=50 # half" leaves "vibration=50". Without a mark the search gives npos and
        // substr keeps the whole line.
        line = Trim(line.substr(0, line.find_first_of("#;")));
        if (line.empty()) {
            continue;
        }
        // The first '=' divides the line; further ones belong to the value, so "a=b=c" has the
        // value "b=c".
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            Common::Log::WriteLine(fmt::format("Invalid config line {}", number));
            continue;
        }
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));
        // A duplicate is only reported and then applied as usual: vibration=20 followed by
        // vibration=50 ends at 50.
        if (seen.contains(key)) {
            Common::Log::WriteLine(fmt::format("Duplicate config option: {}", key));
        }
        const KeyRule* rule = FindRule(key);
        const bool successor_seen = rule && !rule->successor.empty() && seen.contains(rule->successor);
        // Recorded before the value is judged, so a successor with a refused value still switches
        // off its retired key further down.
        seen.emplace(key);
        if (!rule || !Apply(*rule, value, successor_seen, settings)) {
            Common::Log::WriteLine(
                fmt::format("Invalid or unsupported config option: {}={}; using default", key, value));
        }
    }
    if (in.bad()) {
        Common::Log::WriteLine("Error reading config.cfg; unspecified options use defaults");
    }
}

std::array<ConfigEntry, 15> ExtraConfigEntries(const Settings& s) {
    // The unsigned cast turns a negative number into a huge one, so the single comparison below
    // covers both ends, and anything outside falls back to the first name.
    const auto prompts = static_cast<std::size_t>(s.controller_prompts);
    // The array has a fixed length: adding or removing an entry means changing the 15 in the
    // return type and in the declaration.
    return {{
        {"controller_prompts", std::string(prompts < kControllerPromptNames.size() ? kControllerPromptNames[prompts]
                                                                                   : kControllerPromptNames[0])},
        {"keep_mouse_cursor_hidden", std::string(BoolText(s.keep_mouse_cursor_hidden))},
        {"vibration", fmt::format("{}", s.vibration)},
        {"mute_in_background", std::string(BoolText(s.mute_in_background))},
        {"motion_blur", std::string(BoolText(s.motion_blur))},
        {"depth_of_field", std::string(BoolText(s.depth_of_field))},
        {"bloom", std::string(BoolText(s.bloom))},
        {"cheat_infinite_health", std::string(BoolText(s.cheat_infinite_health))},
        {"cheat_infinite_magic", std::string(BoolText(s.cheat_infinite_magic))},
        {"cheat_infinite_item", std::string(BoolText(s.cheat_infinite_item))},
        {"cheat_infinite_rage", std::string(BoolText(s.cheat_infinite_rage))},
        {"cheat_max_red_orbs", std::string(BoolText(s.cheat_max_red_orbs))},
        {"cheat_infinite_double_jumps", std::string(BoolText(s.cheat_infinite_double_jumps))},
        {"cheat_unlock_chaos", std::string(BoolText(s.cheat_unlock_chaos))},
        {"cheat_auto_qte", std::string(BoolText(s.cheat_auto_qte))},
    }};
}

void SaveConfig(const std::filesystem::path& path, std::span<const ConfigEntry> pairs) {
    std::string old_text;
    if (FileExists(path)) {
        std::vector<u8> bytes;
        int error = 0;
        std::string why;
        if (!Host::ReadKeptFile(path, path.parent_path(), kMaxConfigBytes, bytes, error, why)) {
            // Going on with an empty text would replace the user's comments and other keys with
            // nothing but `pairs`.
            throw std::runtime_error("Cannot read config.cfg");
        }
        old_text.assign(bytes.begin(), bytes.end());
    }

    std::string text;
    text.reserve(old_text.size() + pairs.size() * 32);
    std::string_view rest = old_text;
    // The mark goes straight to the output and is taken off the input, so that the key on the
    // first line can match.
    if (rest.starts_with(kByteOrderMark)) {
        text += kByteOrderMark;
        rest.remove_prefix(kByteOrderMark.size());
    }
    // Lets the append loop tell real content from a file that holds only the mark.
    const std::size_t bom_size = text.size();
    std::vector<bool> written(pairs.size(), false);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        // Stays empty for a last line without a newline, so that such a line is written back as it
        // was.
        std::string_view ending;
        if (newline == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(newline + 1);
            // The ending is decided line by line, so a file with mixed line ends keeps them.
            const bool crlf = line.ends_with('\r');
            if (crlf) {
                line.remove_suffix(1);
            }
            ending = crlf ? "\r\n" : "\n";
        }
        const auto equals = line.find('=');
        const auto comment = line.find_first_of("#;");
        // An '=' behind a comment mark makes no key: "#fps=60" is kept word for word. With no
        // mark, `comment` is npos, the largest value, and the comparison still holds.
        const bool has_key = equals != std::string_view::npos && equals < comment;
        const std::string_view key = has_key ? Trim(line.substr(0, equals)) : std::string_view{};
        std::size_t match = pairs.size();
        if (has_key) {
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (pairs[i].key == key) {
                    match = i;
                    break;
                }
            }
        }
        // The whole line is written anew, including its spacing, and a comment behind the value
        // goes. Every duplicate of the key gets the same value, so whichever line LoadConfig
        // applies last, it reads the new one.
        if (match < pairs.size()) {
            text += pairs[match].key;
            text += '=';
            text += pairs[match].value;
            text += ending;
            written[match] = true;
            continue;
        }
        // Comments, blank lines and unknown keys pass through. Retired keys are dropped; their
        // successors motion_blur and depth_of_field are among the pairs of ExtraConfigEntries.
        if (!(has_key && IsRetiredKey(key))) {
            text += line;
            text += ending;
        }
    }
    // Keys that the file did not have yet follow at the end, in the order of `pairs`.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (written[i]) {
            continue;
        }
        // A last line without a newline would otherwise merge with the new key, as in
        // "fps=60vibration=50". The size test avoids a blank first line in a new file.
        if (text.size() > bom_size && text.back() != '\n') {
            text += '\n';
        }
        text += pairs[i].key;
        text += '=';
        text += pairs[i].value;
        text += '\n';
    }

    std::filesystem::path temp = path;
    // The process number keeps two running processes from writing the same temporary file; the
    // result looks like "config.cfg.123.tmp", in the target's folder.
    temp += fmt::format(".{}.tmp", ::getpid());
    try {
        WriteFileAtomically(path, text, temp);
    } catch (const AtomicWriteError& e) {
        // At this stage the old file is still in place. A failure at the Replace stage is reported
        // with the system's reason instead.
        if (e.stage() == AtomicWriteError::Stage::Write) {
            throw std::runtime_error("Cannot save config.cfg");
        }
        throw std::runtime_error(Host::FailureText("Save config.cfg", e.error_number()));
    }
}

} // namespace Zeph
