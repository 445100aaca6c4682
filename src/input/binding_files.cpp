/*
 * Finds, creates, reads and rewrites the text files that map actions to inputs. Lookups go through
 * GetBindingFilePath and GetInputConfigFile, which make missing files on the way, so even a plain
 * read can write to disk and can throw. File content comes in through ReadBounded and goes out
 * through Replace; in between it is handled as lines, split into key and value with whitespace
 * removed. Nothing is cached here: each call reads the file again, and WriteActionBindings queues
 * an event after a rewrite so that the new lines get loaded.
 */
#include "input/binding_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/file_replace.h"
#include "input/bindings.h"
#include "input/input_events.h"
#include "input/input_names.h"
#include "orbis/common/log.h"

namespace Input {

namespace {

namespace fs = std::filesystem;

// An action may stand on several lines; ReadActionBindings collects them all, so a later line adds
// a binding and does not override an earlier one. Keyboard and controller lines share the action
// names and are told apart by their values alone.
constexpr std::string_view kDefaultInputConfig =
    "#Feeling lost? Check out the Help section!\n"
    "\n"
    "# Keyboard bindings\n"
    "\n"
    "triangle = kp8\n"
    "circle = kp6\n"
    "cross = kp2\n"
    "square = kp4\n"
    "# Alternatives for users without a keypad\n"
    "triangle = c\n"
    "circle = b\n"
    "cross = n\n"
    "square = v\n"
    "\n"
    "l1 = q\n"
    "r1 = u\n"
    "l2 = e\n"
    "r2 = o\n"
    "l3 = x\n"
    "r3 = m\n"
    "\n"
    "options = enter\n"
    "touchpad_right = space\n"
    "\n"
    "pad_up = up\n"
    "pad_down = down\n"
    "pad_left = left\n"
    "pad_right = right\n"
    "\n"
    "axis_left_x_minus = a\n"
    "axis_left_x_plus = d\n"
    "axis_left_y_minus = w\n"
    "axis_left_y_plus = s\n"
    "\n"
    "axis_right_x_minus = j\n"
    "axis_right_x_plus = l\n"
    "axis_right_y_minus = i\n"
    "axis_right_y_plus = k\n"
    "\n"
    "dodge = sidebuttonback\n"
    "\n"
    "# Controller bindings\n"
    "\n"
    "triangle = triangle\n"
    "cross = cross\n"
    "square = square\n"
    "circle = circle\n"
    "\n"
    "l1 = l1\n"
    "l2 = l2\n"
    "l3 = l3\n"
    "r1 = r1\n"
    "r2 = r2\n"
    "r3 = r3\n"
    "\n"
    "options = options\n"
    "touchpad_right = back\n"
    "\n"
    "pad_up = pad_up\n"
    "pad_down = pad_down\n"
    "pad_left = pad_left\n"
    "pad_right = pad_right\n"
    "\n"
    "axis_left_x = axis_left_x\n"
    "axis_left_y = axis_left_y\n"
    "axis_right_x = axis_right_x\n"
    "axis_right_y = axis_right_y\n"
    "\n"
    "# Range of deadzones: 1 (almost none) to 127 (max)\n"
    "analog_deadzone = leftjoystick, 5, 127\n"
    "analog_deadzone = rightjoystick, 5, 127\n"
    "\n"
    "override_controller_color = false, 0, 0, 255\n";
// Pins the length of the text, so an edit to it does not compile until the number is changed as
// well.
static_assert(kDefaultInputConfig.size() == 1098);

constexpr std::string_view kGlobalHeader = "# Anything put here will be loaded for all games,\n"
                                           "# alongside the game's config or default.ini depending on your preference.\n";
static_assert(kGlobalHeader.size() == 125);

// The name must hold no whitespace, because it is compared with keys that have had theirs removed.
// The input is written to the file as it stands.
struct HotkeyDefault {
    std::string_view name;
    std::string_view input;
};
// In name order: missing lines are appended in this order.
constexpr HotkeyDefault kDefaultHotkeys[] = {
    {"hotkey_add_virtual_user", "f5"},
    {"hotkey_capture_frame", "f12"},
    {"hotkey_emulator_settings", "f3"},
    {"hotkey_fullscreen", "f11"},
    {"hotkey_pause", "f9"},
    {"hotkey_quit", "lctrl, lshift, end"},
    {"hotkey_reload_inputs", "f8"},
    {"hotkey_remove_virtual_user", "f4"},
    {"hotkey_screenshot_with_overlays", "lalt, f12"},
    {"hotkey_show_fps", "f10"},
    {"hotkey_toggle_friends", "f2"},
    {"hotkey_toggle_mouse_to_gyro", "f6"},
    {"hotkey_toggle_mouse_to_joystick", "f7"},
    {"hotkey_toggle_mouse_to_touchpad", "delete"},
    {"hotkey_volume_down", "kpminus"},
    {"hotkey_volume_up", "kpplus"},
};

// A fixed set, independent of the locale and defined for negative char values, which std::isspace
// is not. Having '\r' in it lets files with CRLF line ends parse like others.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Drops whitespace inside the text too, not just at the ends: "lctrl, lshift, end" becomes
// "lctrl,lshift,end".
std::string WithoutSpace(std::string_view text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return !IsSpace(c); });
    return out;
}

// Returns the whole content or nothing, never a part. An empty file gives an empty string, which
// callers must tell apart from nullopt.
std::optional<std::string> ReadBounded(const fs::path& path) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a link. O_NONBLOCK
    // keeps the open of a FIFO from waiting for a writer, so that the type check below is reached.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            LOG_WARNING(Input, "Binding file {} is a symbolic link and is not read", path.string());
        }
        return std::nullopt;
    }
    std::optional<std::string> out;
    // Zeroed so that after a failed fstat the mode is not that of a regular file; both branches
    // are then skipped and the result stays empty. Checking the descriptor and not the path ties
    // the answer to the file that is read.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        LOG_WARNING(Input, "Binding file {} is not a regular file and is not read", path.string());
    } else if (S_ISREG(st.st_mode)) {
        if (static_cast<std::size_t>(st.st_size) > kMaxBindingFileBytes) {
            LOG_WARNING(Input, "Binding file {} is larger than {} bytes and is not read", path.string(), kMaxBindingFileBytes);
        } else {
            std::string bytes;
            std::array<char, 16384> buffer;
            bool failed = false;
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                // The size is checked again because the file can grow after fstat. The test for a
                // negative n must come first, as the cast would turn -1 into a huge number.
                // Exactly kMaxBindingFileBytes bytes are still accepted.
                if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxBindingFileBytes) {
                    failed = true;
                    break;
                }
                if (n == 0) {
                    break;
                }
                bytes.append(buffer.data(), static_cast<std::size_t>(n));
            }
            if (!failed) {
                out = std::move(bytes);
            }
        }
    }
    ::close(fd);
    return out;
}

// A final newline adds no empty line, while blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". A '\r' before the newline stays in the line.
std::vector<std::string> SplitLines(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        lines.emplace_back(bytes.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

// The process id in the temporary name keeps two runtimes from writing the same temporary file.
fs::path TemporaryFor(const fs::path& target) {
    // For process 4242, "global.ini" gives "global.ini.4242.tmp". It lies in the target's folder
    // and so on the same file system, which a rename needs.
    return fs::path{target.string() + "." + std::to_string(::getpid()) + ".tmp"};
}

bool Replace(const fs::path& target, std::string_view bytes) {
    const Host::ReplaceResult r = Host::ReplaceFileContents(target, bytes.data(), bytes.size(), TemporaryFor(target));
    if (r.stage != Host::ReplaceStage::None) {
        LOG_ERROR(Input, "Writing {} failed (errno {}: {})", target.string(), r.error, std::strerror(r.error));
        return false;
    }
    return true;
}

// Adds the hotkey lines the global file lacks, in name order; an old capture hotkey line lends
// its keys to the new name.
void CompleteHotkeys(const fs::path& global) {
    const auto bytes = ReadBounded(global);
    if (!bytes) {
        return;
    }
    std::array<bool, std::size(kDefaultHotkeys)> pending;
    pending.fill(true);
    std::optional<std::string> old_capture;
    for (const std::string& raw : SplitLines(*bytes)) {
        // Only whitespace goes here, not comments: "#hotkey_quit = end" has the key
        // "#hotkey_quit", matches no name and leaves that hotkey pending.
        const std::string line = WithoutSpace(raw);
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string_view key = std::string_view{line}.substr(0, equals);
        if (key == "hotkey_renderdoc_capture") {
            // Copied, since the line ends with this iteration. When the old name occurs more than
            // once, the last one counts.
            old_capture = line.substr(equals + 1);
        }
        for (std::size_t k = 0; k < pending.size(); ++k) {
            // The key alone decides. A line with nothing after "=" also counts as present, so a
            // hotkey the user emptied does not get its default back.
            if (kDefaultHotkeys[k].name == key) {
                pending[k] = false;
            }
        }
    }
    std::string appended;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (!pending[k]) {
            continue;
        }
        // With "hotkey_renderdoc_capture = lctrl, f12" and no line for the new name,
        // "hotkey_capture_frame = lctrl,f12" is added. The old line stays in the file, and is
        // ignored once the new name is there.
        const bool from_old = old_capture && kDefaultHotkeys[k].name == "hotkey_capture_frame";
        appended += fmt::format("{} = {}\n", kDefaultHotkeys[k].name, from_old ? std::string_view{*old_capture} : kDefaultHotkeys[k].input);
    }
    // A complete file is not rewritten, although this runs at every request for it.
    if (!appended.empty()) {
        Replace(global, *bytes + appended);
    }
}

// A serial names a file inside the folder; one that would reach elsewhere does not.
bool IsPlainName(std::string_view name) {
    // A zero byte is refused because system calls would end the path there. The empty name passes,
    // so the caller must deal with it first.
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

std::string_view DefaultInputConfig() { return kDefaultInputConfig; }
std::string_view GlobalInputConfigHeader() { return kGlobalHeader; }

fs::path GetInputConfigFile(std::string_view name) {
    const fs::path folder = GetBindingEnvironment().settings_folder / "input_config";
    if (!fs::exists(folder)) {
        fs::create_directories(folder);
    }
    const fs::path default_file = folder / "default.ini";
    // symlink_status looks at the link itself, so a dangling link counts as existing and is not
    // replaced by a new file. The default file comes before the others because a game's file is
    // copied from it.
    if (!fs::exists(fs::symlink_status(default_file))) {
        Replace(default_file, kDefaultInputConfig);
    }
    if (name == "global") {
        const fs::path global = folder / "global.ini";
        if (!fs::exists(fs::symlink_status(global))) {
            Replace(global, kGlobalHeader);
        }
        CompleteHotkeys(global);
        return global;
    }
    if (name.empty()) {
        return default_file;
    }
    if (!IsPlainName(name)) {
        LOG_WARNING(Input, "Configuration name \"{}\" is no file name; the default file is used", name);
        return default_file;
    }
    const fs::path file = folder / (std::string{name} + ".ini");
    // The copy is taken once, with whatever edits default.ini has at that moment; later changes to
    // default.ini do not reach this file. The name "default" also arrives here and means
    // default.ini itself.
    if (!fs::exists(fs::symlink_status(file))) {
        const auto bytes = ReadBounded(default_file);
        if (!bytes) {
            throw fs::filesystem_error("Cannot read the default binding file", default_file,
                                       std::make_error_code(std::errc::io_error));
        }
        if (!Replace(file, *bytes)) {
            throw fs::filesystem_error("Cannot copy the default binding file", default_file, file,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    return file;
}

fs::path GetBindingFilePath() {
    const BindingEnvironment& env = GetBindingEnvironment();
    // An empty serial leads to default.ini as well, through the empty-name case.
    return GetInputConfigFile(env.common_input_file ? std::string_view{"default"} : std::string_view{env.game_serial});
}

std::optional<std::vector<std::string>> ReadBindingFileLines(const fs::path& path) {
    const auto bytes = ReadBounded(path);
    if (!bytes) {
        return std::nullopt;
    }
    return SplitLines(*bytes);
}

// "l1 = q # note" gives "l1" and "q"; "# l1 = q" gives false, as nothing is left before the "#".
// On false, key and value keep their former content, so callers must test the result first.
bool SplitKeyValue(std::string_view line, std::string& key, std::string& value) {
    const std::string text = WithoutSpace(line.substr(0, line.find('#')));
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    key = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

// Values come back in file order with duplicates kept. The filter sees them without whitespace,
// and the action must be given without whitespace to match.
std::vector<std::string> ReadActionBindings(std::istream& stream, std::string_view action, BindingValueFilter filter) {
    std::vector<std::string> out;
    std::string line, key, value;
    while (std::getline(stream, line)) {
        if (SplitKeyValue(line, key, value) && key == action && filter(value)) {
            out.push_back(value);
        }
    }
    return out;
}

// No value passes both this filter and IsKeyboardBindingValue: a key name is refused here, and
// "unmapped" is refused there. Replacing an action's controller lines therefore leaves its
// keyboard lines alone, and the other way round.
bool IsControllerBindingValue(std::string_view value) {
    if (value == "unmapped") {
        return true;
    }
    if (FindKeyName(value)) {
        return false;
    }
    return FindGamepadButtonName(value).has_value() || FindAxisName(value).has_value();
}

// The excluded names pass neither filter, so a rewrite with either one keeps their lines in the
// file.
bool IsKeyboardBindingValue(std::string_view value) {
    return FindKeyName(value) && value != "unmapped" && value != "sidebuttonforward" && !value.starts_with("mousewheel");
}

std::vector<std::string> GetActionBindings(std::string_view action) {
    const auto bytes = ReadBounded(GetBindingFilePath());
    if (!bytes) {
        return {};
    }
    std::istringstream stream{*bytes};
    return ReadActionBindings(stream, action, &IsKeyboardBindingValue);
}

// Parses the built-in text, not default.ini, so the user's edits to that file do not show here.
std::vector<std::string> GetDefaultActionBindings(std::string_view action) {
    std::istringstream stream{std::string{kDefaultInputConfig}};
    return ReadActionBindings(stream, action, &IsKeyboardBindingValue);
}

// With the common-input-file switch on, this edits default.ini, and so changes what later copies
// for new games start from.
bool WriteActionBindings(std::string_view action, BindingValueFilter filter, const std::vector<std::string>& values,
                         std::string_view extra_line) {
    const fs::path path = GetBindingFilePath();
    const auto lines = ReadBindingFileLines(path);
    if (!lines) {
        return false;
    }
    std::vector<std::string> kept;
    std::optional<std::size_t> insert_at;
    std::string key, value;
    for (const std::string& line : *lines) {
        if (SplitKeyValue(line, key, value) && key == action && filter(value)) {
            // Holds the index among the kept lines, and value_or keeps the first one. For lines A,
            // "l1 = q", B, "l1 = w" and the new value z, kept is A, B and the index is 1, so the
            // result is A, "l1 = z", B.
            insert_at = insert_at.value_or(kept.size());
            continue;
        }
        kept.push_back(line);
    }
    const std::size_t at = insert_at.value_or(kept.size());
    std::string bytes;
    // Runs one step past the last kept line, so that an insertion point at the end is reached too.
    // With no values the action's matching lines are just removed.
    for (std::size_t k = 0; k <= kept.size(); ++k) {
        if (k == at) {
            for (const std::string& v : values) {
                bytes += fmt::format("{} = {}\n", action, v);
            }
        }
        if (k < kept.size()) {
            bytes += kept[k];
            bytes += '\n';
        }
    }
    if (!extra_line.empty()) {
        bytes += extra_line;
        bytes += '\n';
    }
    if (!Replace(path, bytes)) {
        return false;
    }
    // Queued only after the replacement succeeded, so that a reload finds the new lines.
    return PostUserEvent(kReloadBindingsEvent);
}

// An empty value removes the action's controller lines, "unmapped" ones included, and adds none.
void SetActionBindingForTest(std::string_view action, std::string_view value) {
    std::vector<std::string> values;
    if (!value.empty()) {
        values.emplace_back(value);
    }
    WriteActionBindings(action, &IsControllerBindingValue, values, {});
}

} // namespace Input
