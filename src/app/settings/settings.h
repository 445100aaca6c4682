#pragma once
// The player's settings: the record, the tables that name its values, and the reader and writer
// of config.cfg.
#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "orbis/common/types.h"

namespace Zeph {

// A plain value, copied freely. The defaults are what a missing file and "reset to defaults" give.
struct Settings {
    s32 resolution = 4; // row of kResolutions
    s32 fps = 60;       // value of kFrameRates
    s32 anisotropy = 0; // 0 (the game's trilinear), 4, 8, 16
    s32 msaa = 2;       // 1, 2, 4
    bool skip_intro = false;
    bool skip_videos = true;
    bool cinematics_4k = false;
    s32 display_mode = 1; // kDisplayModeNames
    bool vrr = false;
    s32 vsync = 0; // kVsyncNames
    bool nvidia_reflex = false;
    bool hdr = false;
    bool hdr_auto = true;
    s32 hdr_paper_white = 200; // nits, 80 to 500
    s32 hdr_peak = 1000;       // nits, 400 to 10000
    s32 anti_aliasing = 0;     // kAntiAliasingNames
    s32 scaling_filter = 0;    // kScalingFilterNames
    s32 shader_recompilation = 1;
    s32 shader_mechanism = 1;
    bool lazy_aot = true;
    s32 controller_prompts = 0; // kControllerPromptNames
    bool keep_mouse_cursor_hidden = false;
    s32 vibration = 100; // percent, 0 to 100
    bool mute_in_background = false;
    // From here to the end: the order of the game patches' live switches 0 to 10.
    bool cheat_infinite_health = false;
    bool cheat_infinite_magic = false;
    bool cheat_infinite_item = false;
    bool cheat_infinite_rage = false;
    bool cheat_max_red_orbs = false;
    bool cheat_infinite_double_jumps = false;
    bool cheat_unlock_chaos = false;
    bool cheat_auto_qte = false;
    bool motion_blur = true;
    bool depth_of_field = true;
    bool bloom = true;

    bool operator==(const Settings&) const = default;
};

// Aspect groups of the resolution rows.
enum class AspectGroup : u8 { Wide16x9, Wide16x10, Wide21x9, Wide32x9, Standard4x3, Standard5x4 };

struct ResolutionRow {
    std::string_view name;
    s32 width;
    s32 height;
    AspectGroup group;
};

inline constexpr std::array<ResolutionRow, 36> kResolutions{{
    {"854x480", 854, 480, AspectGroup::Wide16x9},       {"1280x720", 1280, 720, AspectGroup::Wide16x9},
    {"1366x768", 1366, 768, AspectGroup::Wide16x9},     {"1600x900", 1600, 900, AspectGroup::Wide16x9},
    {"1920x1080", 1920, 1080, AspectGroup::Wide16x9},   {"2560x1440", 2560, 1440, AspectGroup::Wide16x9},
    {"3200x1800", 3200, 1800, AspectGroup::Wide16x9},   {"3840x2160", 3840, 2160, AspectGroup::Wide16x9},
    {"5120x2880", 5120, 2880, AspectGroup::Wide16x9},   {"1280x800", 1280, 800, AspectGroup::Wide16x10},
    {"1440x900", 1440, 900, AspectGroup::Wide16x10},    {"1680x1050", 1680, 1050, AspectGroup::Wide16x10},
    {"1920x1200", 1920, 1200, AspectGroup::Wide16x10},  {"2560x1600", 2560, 1600, AspectGroup::Wide16x10},
    {"2880x1800", 2880, 1800, AspectGroup::Wide16x10},  {"3840x2400", 3840, 2400, AspectGroup::Wide16x10},
    {"5120x3200", 5120, 3200, AspectGroup::Wide16x10},  {"2560x1080", 2560, 1080, AspectGroup::Wide21x9},
    {"3440x1440", 3440, 1440, AspectGroup::Wide21x9},   {"3840x1600", 3840, 1600, AspectGroup::Wide21x9},
    {"5120x2160", 5120, 2160, AspectGroup::Wide21x9},   {"3840x1080", 3840, 1080, AspectGroup::Wide32x9},
    {"5120x1440", 5120, 1440, AspectGroup::Wide32x9},   {"7680x2160", 7680, 2160, AspectGroup::Wide32x9},
    {"1024x768", 1024, 768, AspectGroup::Standard4x3},  {"1280x960", 1280, 960, AspectGroup::Standard4x3},
    {"1440x1080", 1440, 1080, AspectGroup::Standard4x3}, {"1600x1200", 1600, 1200, AspectGroup::Standard4x3},
    {"1920x1440", 1920, 1440, AspectGroup::Standard4x3}, {"2048x1536", 2048, 1536, AspectGroup::Standard4x3},
    {"2560x1920", 2560, 1920, AspectGroup::Standard4x3}, {"3200x2400", 3200, 2400, AspectGroup::Standard4x3},
    {"4096x3072", 4096, 3072, AspectGroup::Standard4x3}, {"1280x1024", 1280, 1024, AspectGroup::Standard5x4},
    {"1600x1280", 1600, 1280, AspectGroup::Standard5x4}, {"2560x2048", 2560, 2048, AspectGroup::Standard5x4},
}};

// The nominal rate and the name of the real rate (value / 60 x 59.94).
struct FrameRateRow {
    s32 value;
    std::string_view name;
};

inline constexpr std::array<FrameRateRow, 6> kFrameRates{{
    {30, "29.97"}, {40, "39.96"}, {60, "59.94"}, {120, "119.88"}, {240, "239.76"}, {480, "479.52"},
}};

// Names of the enumerated settings; the index is the stored value.
inline constexpr std::array<std::string_view, 3> kDisplayModeNames{"windowed", "borderless", "fullscreen"};
inline constexpr std::array<std::string_view, 3> kVsyncNames{"fifo", "mailbox", "off"};
inline constexpr std::array<std::string_view, 5> kAntiAliasingNames{"none", "cmaa2", "faaa", "smaa", "smaa_faaa"};
inline constexpr std::array<std::string_view, 2> kScalingFilterNames{"bilinear", "fsr1"};
inline constexpr std::array<std::string_view, 2> kShaderRecompilationNames{"sync", "async"};
inline constexpr std::array<std::string_view, 2> kShaderMechanismNames{"jit", "aot"};
inline constexpr std::array<std::string_view, 4> kControllerPromptNames{"auto", "playstation", "xbox", "pc"};

// The name of a frame rate value, or an empty text when it is not one of kFrameRates.
std::string_view FrameRateName(s32 fps);

struct ConfigEntry {
    std::string key;
    std::string value;
};

// Fills `settings` with the defaults, then applies the file at `path`. Problems of the content are
// logged as raw lines and leave the default; a missing file is silent. Throws
// std::filesystem::filesystem_error only when the existence check fails for another reason than
// "not found".
void LoadConfig(Settings& settings, const std::filesystem::path& path);

// The options that apply at once (controller_prompts ... cheat_auto_qte), in the file's key order.
std::array<ConfigEntry, 15> ExtraConfigEntries(const Settings& settings);

// Rewrites the given keys of the file at `path` and keeps every other line, its ending included;
// keys not in the file are appended. The file is replaced whole or left untouched. Throws
// std::runtime_error ("Cannot read config.cfg", "Cannot save config.cfg",
// "Save config.cfg failed (errno N: text)") or std::filesystem::filesystem_error.
void SaveConfig(const std::filesystem::path& path, std::span<const ConfigEntry> pairs);

} // namespace Zeph
