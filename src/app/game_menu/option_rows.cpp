/*
 * Keeps the settings page's choices and turns them into label text. LoadOptionValues converts
 * Settings into one selection per option, the menu commands change those selections through
 * Rows(), and BuildSettingsFromOptions converts them back. The label functions format the current
 * tab's rows and write them into slots of the title copy, doing nothing while that copy is empty.
 * R() holds the state they share: the rows, the selections as loaded and the current tab.
 */
#include "app/game_menu/option_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

#include "app/game_menu/menu_state.h"
#include "app/translation/translate.h"

namespace Zeph::GameMenu {

namespace {

using Values = std::span<const std::string_view>;

// The order must match the group numbers of kResolutions and the entries of kClasses, since the
// aspect selection indexes all of them.
constexpr std::string_view kAspects[] = {"16:9", "16:10", "21:9", "32:9", "4:3", "5:4"};
constexpr std::string_view kFrameRateTexts[] = {"30 FPS", "40 FPS", "60 FPS", "120 FPS", "240 FPS", "480 FPS"};
// Runs parallel to the texts above: selection 2 shows "60 FPS" and stores 60. The MSAA and
// filtering lists are paired the same way.
constexpr s32 kFrameRateValues[] = {30, 40, 60, 120, 240, 480};
// Settings stores the selection number itself for this list, as it does for VSync, post effects,
// scaler, mechanism and recompilation. Reordering the texts would change what a stored number
// means.
constexpr std::string_view kDisplayModes[] = {"Windowed", "Borderless", "Exclusive"};
constexpr std::string_view kOffOn[] = {"Off", "On"};
constexpr std::string_view kVsyncs[] = {"FIFO", "Mailbox", "Off"};
constexpr std::string_view kMsaa[] = {"Off", "2x", "4x"};
constexpr s32 kMsaaValues[] = {1, 2, 4};
constexpr std::string_view kFiltering[] = {"Trilinear", "4x", "8x", "16x"};
constexpr s32 kAnisotropyValues[] = {0, 4, 8, 16};
constexpr std::string_view kPostEffects[] = {"Off", "CMAA2", "Fast Adaptive AA", "SMAA", "SMAA + FAAA"};
constexpr std::string_view kScalers[] = {"Bilinear / Bilinear", "FSR 1 / Lanczos 2"};
constexpr std::string_view kMechanisms[] = {"JIT", "AOT"};
constexpr std::string_view kRecompilations[] = {"Sync", "Async"};

constexpr auto kResolutionNames = [] {
    std::array<std::string_view, kResolutions.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = kResolutions[i].name;
    }
    return names;
}();

struct ResolutionClass {
    u32 first;
    u32 count;
};
// First entry and count of each aspect's run in kResolutions, so that table must stay grouped in
// this order. 21:9, aspect 2, covers entries 17 to 20.
constexpr ResolutionClass kClasses[6] = {{0, 9}, {9, 8}, {17, 4}, {21, 3}, {24, 9}, {33, 3}};

Values ClassTexts(u32 aspect) {
    return Values(kResolutionNames).subspan(kClasses[aspect].first, kClasses[aspect].count);
}

// Indexed by option number, so the order must follow the Option values. The resolution's list
// depends on the aspect ratio and is filled in by RowsState.
constexpr OptionRow kInitialRows[kOptionCount] = {
    {"Aspect Ratio", kAspects, 0, 236},
    {"Resolution", {}, 0, 201},
    {"Frame Rate", kFrameRateTexts, 2, 206},
    {"Display Mode", kDisplayModes, 1, 237},
    {"VRR", kOffOn, 0, 80},
    {"VSync", kVsyncs, 0, 106},
    {"NVIDIA Reflex", kOffOn, 0, 260},
    {"HDR10", kOffOn, 0, 110},
    {"MSAA", kMsaa, 1, 106},
    {"Texture Filtering", kFiltering, 0, 307},
    {"Post Effects", kPostEffects, 0, 228},
    {"Scaler", kScalers, 0, 116},
    {"Motion Blur", kOffOn, 1, 217},
    {"Depth of Field", kOffOn, 1, 255},
    {"Bloom", kOffOn, 1, 105},
    {"Skip Opening Logos", kOffOn, 0, 350},
    {"Skip Videos with X", kOffOn, 0, 330},
    {"4K Cinematics", kOffOn, 0, 260},
    {"Shader Mechanism", kMechanisms, 0, 338},
    {"Shader Recompilation", kRecompilations, 0, 400},
    {"Lazy AOT", kOffOn, 0, 175},
};

struct Tab {
    std::string_view name;
    float width;
    s32 rows[9];
};
// Positions matter to ChangeValue, which rewrites the row below Aspect Ratio and the one two below
// Shader Mechanism. 4K Cinematics is on no tab, so its loaded value passes through unchanged.
constexpr Tab kTabs[kTabCount] = {
    {"Display", 198, {AspectRatio, Resolution, DisplayMode, Hdr10, FrameRate, Vrr, VSync, NvidiaReflex, kEmptyRow}},
    {"Graphics", 234, {Msaa, TextureFiltering, PostEffects, Scaler, MotionBlur, DepthOfField, Bloom, kEmptyRow,
                       kEmptyRow}},
    {"Other", 181, {SkipOpeningLogos, SkipVideos, ShaderMechanism, ShaderRecompilation, LazyAot, kEmptyRow, kEmptyRow,
                    kEmptyRow, kEmptyRow}},
};

struct ValueWidth {
    std::string_view text;
    float width;
};
constexpr ValueWidth kValueWidths[] = {
    {"30 FPS", 120},    {"40 FPS", 121},    {"60 FPS", 120},
    {"120 FPS", 133},   {"240 FPS", 141},   {"480 FPS", 142},
    {"Windowed", 196},  {"Borderless", 209}, {"Exclusive", 180},
    {"FIFO", 84},       {"Mailbox", 153},   {"Off", 67},
    {"On", 57},         {"2x", 42},         {"4x", 43},
    {"8x", 43},         {"16x", 57},        {"Trilinear", 178},
    {"CMAA2", 129},     {"Fast Adaptive AA", 324}, {"SMAA", 110},
    {"SMAA + FAAA", 270}, {"Bilinear / Bilinear", 344}, {"FSR 1 / Lanczos 2", 344},
    {"Sync", 92},       {"Async", 114},     {"JIT", 50},
    {"AOT", 77},
};

// Width of the field in which RowLabel centers a value, and the width assumed for an English text
// that is not in the table.
constexpr float kWideValue = 344;

// `remembered` holds one position per aspect ratio, counted within that aspect's list, so
// switching the ratio back and forth keeps each choice. `at_load` supplies the settings that have
// no row.
struct RowsState {
    std::array<OptionRow, kOptionCount> rows;
    std::array<u32, kOptionCount> loaded{};
    Settings at_load;
    u32 remembered[6] = {4, 0, 0, 0, 0, 0};
    u32 tab = 0;

    RowsState() {
        std::copy(std::begin(kInitialRows), std::end(kInitialRows), rows.begin());
        rows[Resolution].values = ClassTexts(0);
        for (u32 i = 0; i < kOptionCount; ++i) {
            loaded[i] = rows[i].selection;
        }
    }
};

RowsState& R() {
    static RowsState state;
    return state;
}

// Passes on just the pointer, so the text must end in a null character; a slice of a longer string
// would not do.
std::string_view Tr(std::string_view english) {
    return Translate(UiLanguage.load(), english.data());
}

// The stored width when the text shows in English, else the estimate of what shows.
float WidthOf(std::string_view english, float stored) {
    const std::string_view shown = Tr(english);
    return shown == english ? stored : EstimatedWidth(shown);
}

float ValueWidthOf(std::string_view english) {
    const std::string_view shown = Tr(english);
    if (shown != english) {
        return EstimatedWidth(shown);
    }
    // The table is searched before the rule for digits, which "4x" would match too: it gets its
    // measured 43, not 2 * 19 = 38. A text such as "1920x1080" is not listed and gets 9 * 19 =
    // 171.
    for (const ValueWidth& row : kValueWidths) {
        if (row.text == english) {
            return row.width;
        }
    }
    if (!english.empty() && english.find_first_not_of("0123456789:x") == std::string_view::npos) {
        return 19.0f * static_cast<float>(english.size());
    }
    return kWideValue;
}

u32 IndexOf(std::span<const s32> values, s32 value, u32 otherwise) {
    const auto it = std::find(values.begin(), values.end(), value);
    return it == values.end() ? otherwise : static_cast<u32>(it - values.begin());
}

// A value out of range becomes 0, not the nearest end: 7 with a count of 3 gives 0.
u32 Clamp(s64 value, u32 count) {
    return value < 0 || value >= count ? 0 : static_cast<u32>(value);
}

u32 AspectOf(u32 resolution) { return static_cast<u32>(kResolutions[resolution].group); }

std::string_view ValueText(const OptionRow& row) {
    return row.selection < row.values.size() ? row.values[row.selection] : std::string_view();
}

// Position 0 stands for a slot that was not set and gives null, as an empty copy does.
u8* TitleSlot(u64 position) {
    TitleCopy& t = Title();
    return t.copy.Empty() || position == 0 ? nullptr : t.copy.Data() + position;
}

} // namespace

std::span<OptionRow> Rows() { return R().rows; }
u32 LoadedSelection(u32 option) { return R().loaded[option]; }
void SetLoadedSelection(u32 option, u32 selection) { R().loaded[option] = selection; }
u32 CurrentTab() { return R().tab; }
void SetCurrentTab(u32 tab) { R().tab = std::min(tab, kTabCount - 1); }

s32 OptionOnRow(u32 row) { return row < 9 ? kTabs[R().tab].rows[row] : kEmptyRow; }

// Estimates from UTF-8 bytes: the lead byte carries the whole character's width and continuation
// bytes add nothing. A two-byte letter counts 20 and a three-byte character 31.
float EstimatedWidth(std::string_view text) {
    float width = 0;
    for (const char c : text) {
        const u8 b = static_cast<u8>(c);
        width += b == ' ' ? 11.6f : b < 0x80 ? 19.0f : b >= 0xE0 ? 31.0f : b >= 0xC0 ? 20.0f : 0.0f;
    }
    return width;
}

// Starts from a fresh state, so the current tab and the remembered resolutions are reset too.
// Unknown numbers fall back to a listed choice, such as 60 FPS or 2x MSAA.
void LoadOptionValues(const Settings& s) {
    RowsState& st = R();
    st = RowsState();
    st.at_load = s;
    auto& r = st.rows;
    // An unknown row reads as 1920x1080, as the start-up takes it.
    const u32 resolution = s.resolution >= 0 && static_cast<u64>(s.resolution) < kResolutions.size() ? s.resolution : 4;
    const u32 aspect = AspectOf(resolution);
    r[AspectRatio].selection = aspect;
    r[Resolution].values = ClassTexts(aspect);
    // Turns the overall index into a position in the aspect's list: entry 10 belongs to 16:10,
    // whose run starts at 9, so the selection is 1.
    r[Resolution].selection = resolution - kClasses[aspect].first;
    st.remembered[aspect] = r[Resolution].selection;
    r[FrameRate].selection = IndexOf(kFrameRateValues, s.fps, 2);
    r[DisplayMode].selection = Clamp(s.display_mode, 3);
    r[Vrr].selection = s.vrr ? 1 : 0;
    r[VSync].selection = Clamp(s.vsync, 3);
    r[NvidiaReflex].selection = s.nvidia_reflex ? 1 : 0;
    r[Hdr10].selection = s.hdr ? 1 : 0;
    r[Msaa].selection = IndexOf(kMsaaValues, s.msaa, 1);
    r[TextureFiltering].selection = IndexOf(kAnisotropyValues, s.anisotropy, 0);
    r[PostEffects].selection = Clamp(s.anti_aliasing, 5);
    r[Scaler].selection = Clamp(s.scaling_filter, 2);
    r[MotionBlur].selection = s.motion_blur ? 1 : 0;
    r[DepthOfField].selection = s.depth_of_field ? 1 : 0;
    r[Bloom].selection = s.bloom ? 1 : 0;
    r[SkipOpeningLogos].selection = s.skip_intro ? 1 : 0;
    r[SkipVideos].selection = s.skip_videos ? 1 : 0;
    r[Cinematics4k].selection = s.cinematics_4k ? 1 : 0;
    r[ShaderMechanism].selection = Clamp(s.shader_mechanism, 2);
    r[ShaderRecompilation].selection = Clamp(s.shader_recompilation, 2);
    r[LazyAot].selection = s.lazy_aot ? 1 : 0;
    // Taken after the fallbacks, so an unknown stored value does not look like a change made by
    // the player.
    for (u32 i = 0; i < kOptionCount; ++i) {
        st.loaded[i] = r[i].selection;
    }
}

void SelectResolutionList() {
    RowsState& st = R();
    const u32 aspect = std::min<u32>(st.rows[AspectRatio].selection, 5);
    st.rows[Resolution].values = ClassTexts(aspect);
    // Returns to the resolution last used with this aspect ratio, kept inside the list so that the
    // row always has a value.
    st.rows[Resolution].selection = std::min(st.remembered[aspect], kClasses[aspect].count - 1);
}

void RememberResolution() {
    RowsState& st = R();
    st.remembered[std::min<u32>(st.rows[AspectRatio].selection, 5)] = st.rows[Resolution].selection;
}

// Moving the focus, changing a value and drawing the label all ask this, so a new condition takes
// effect in all three. The row that a condition depends on must also rewrite this row's label when
// it changes.
bool IsRowSelectable(u32 row) {
    if (row == 9) {
        return true;
    }
    const s32 option = OptionOnRow(row);
    const auto& r = R().rows;
    switch (option) {
    case kEmptyRow:
        return false;
    case LazyAot:
        return r[ShaderMechanism].selection == 1;
    case Vrr:
        return r[DisplayMode].selection != 0;
    case NvidiaReflex:
        return Services().reflex_supported != nullptr && Services().reflex_supported();
    default:
        return true;
    }
}

void BuildSettingsFromOptions(Settings& out) {
    const RowsState& st = R();
    const auto sel = [&](Option o) { return st.rows[o].selection; };
    // Begins with the loaded settings, so fields without a row survive. The three live effects are
    // not read from the rows here; capture_live_extras runs last and may overwrite what was set
    // before.
    out = st.at_load;
    const u32 aspect = std::min<u32>(sel(AspectRatio), 5);
    // Reverses the split made on loading: 16:10 with selection 1 gives 9 + 1 = 10.
    out.resolution = static_cast<s32>(kClasses[aspect].first + std::min(sel(Resolution), kClasses[aspect].count - 1));
    out.fps = kFrameRateValues[std::min<u32>(sel(FrameRate), 5)];
    out.vrr = sel(Vrr) != 0;
    out.nvidia_reflex = sel(NvidiaReflex) != 0;
    out.hdr = sel(Hdr10) != 0;
    out.skip_intro = sel(SkipOpeningLogos) != 0;
    out.skip_videos = sel(SkipVideos) != 0;
    out.cinematics_4k = sel(Cinematics4k) != 0;
    out.lazy_aot = sel(LazyAot) != 0;
    out.display_mode = static_cast<s32>(sel(DisplayMode));
    out.vsync = static_cast<s32>(sel(VSync));
    out.anti_aliasing = static_cast<s32>(sel(PostEffects));
    out.scaling_filter = static_cast<s32>(sel(Scaler));
    out.shader_recompilation = static_cast<s32>(sel(ShaderRecompilation));
    out.shader_mechanism = static_cast<s32>(sel(ShaderMechanism));
    out.msaa = kMsaaValues[std::min<u32>(sel(Msaa), 2)];
    out.anisotropy = kAnisotropyValues[std::min<u32>(sel(TextureFiltering), 3)];
    if (Services().capture_live_extras) {
        Services().capture_live_extras(out);
    }
}

std::string RowLabel(u32 row) {
    if (row == 9) {
        return TabHeader();
    }
    const s32 option = OptionOnRow(row);
    if (option == kEmptyRow) {
        return {};
    }
    const OptionRow& o = R().rows[static_cast<u32>(option)];
    if (!IsRowSelectable(row)) {
        const std::string_view why = option == LazyAot ? "AOT only" : option == Vrr ? "Full Screen only" : "Unavailable";
        return fmt::format("{} ({})", Tr(o.name), Tr(why));
    }
    const std::string_view value = ValueText(o);
    const float d = ValueWidthOf(value);
    const float c = WidthOf(o.name, o.width);
    const float v = (kWideValue - d) / 2;
    // Fills the gap with spaces 11.6 wide, so that values of different widths share one center.
    // "Resolution" (201) with "1920x1080" (171) has v = 86.5, and 335.5 / 11.6 rounds to 29
    // spaces. At least one space keeps a long name apart from the arrow.
    const long p = std::max(1L, std::lround((v + 450.0f - c) / 11.6f));
    return fmt::format("{}{:{}}[ArrowSelectionL] {} [ArrowSelectionR]", Tr(o.name), "", p, Tr(value));
}

std::string TabHeader() {
    const u32 tab = R().tab;
    const float w = WidthOf(kTabs[tab].name, kTabs[tab].width);
    // From the second tab on, a left arrow precedes the name, and 45 makes room for it. "Display"
    // gets 111 / 11.6, or 10 spaces; "Graphics" gets 48 / 11.6, or 4. The arrows are missing at
    // the ends because the tabs do not wrap.
    const float t = tab == 0 ? 0.0f : 45.0f;
    const long p = std::max(0L, std::lround((210.0f - w / 2 - t) / 11.6f));
    return fmt::format("{:{}}{}{} {}/{}{}", "", p, tab == 0 ? "" : "[ArrowSelectionL] ", Tr(kTabs[tab].name), tab + 1,
                       kTabCount, tab + 1 == kTabCount ? "" : " [ArrowSelectionR]");
}

std::string FormatOptionLogLine(u32 option) {
    const OptionRow& o = R().rows[option];
    // Uses the untranslated texts, so the log reads the same in each UI language.
    return fmt::format("Title menu: {} = {}", o.name, ValueText(o));
}

void WriteRowLabel(u32 row) {
    // An empty row is cleared, so the row of another tab does not show through.
    if (u8* slot = TitleSlot(row < 10 ? Title().row_slots[row] : 0)) {
        WriteLabelSlot(slot, 192, RowLabel(row));
    }
}

void WriteAllRowLabels() {
    for (u32 row = 0; row < kRowsPerTab; ++row) {
        WriteRowLabel(row);
    }
}

// Without saves the "Continue" item drops out and the others move up one slot. Labels, item names
// and the first item's target must change together, or a slot would show one item and act as
// another.
void WriteTitleItemLabels(bool saves) {
    TitleCopy& t = Title();
    if (t.copy.Empty()) {
        return;
    }
    static constexpr std::string_view kItems[7] = {"Continue",      "[msg_A[8001]]", "[msg_A[8002]]", "[msg_A[8003]]",
                                                   "[msg_A[8004]]", "Ostrevel",      "[msg_A[4012]]"};
    const u32 first = saves ? 0 : 1;
    for (u32 slot = 0; slot < 7; ++slot) {
        const u32 item = first + slot;
        // Without saves the last slot asks for item 7, which does not exist, and is written empty.
        WriteLabelSlot(t.copy.Data() + t.item_slots[slot], 96, item < 7 ? Tr(kItems[item]) : std::string_view());
    }
    for (u32 copy = 1; copy < 7; ++copy) {
        // Offset 8 is the digit in "menuItem0Select". Copy 1 gets '1' with saves and '0' without;
        // copy 0 is left alone.
        t.copy.Data()[t.item_names[copy] + 8] = static_cast<u8>('0' + (saves ? 1 : 0) + copy - 1);
    }
    // Written high byte first: 276 becomes 00 00 01 14 and 49'732 becomes 00 00 C2 44.
    const u32 target = saves ? 49'732 : 276;
    u8* operand = t.copy.Data() + t.first_item_operand;
    for (int i = 0; i < 4; ++i) {
        operand[i] = static_cast<u8>(target >> (24 - 8 * i));
    }
    // The menu commands compare later saves answers with this, so it is updated once the labels
    // match.
    t.saves_shown = saves;
}

} // namespace Zeph::GameMenu
