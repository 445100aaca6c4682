/*
 * Drives the option rows with encoded commands sent through the menu-command detour, then checks
 * the labels in the script copy, the settings read back and the commands that reach the fake game
 * routine. Values go in through LoadOptionValues and come out through BuildSettingsFromOptions.
 * The rows in between are shared by the whole process, so each test begins with ResetMenu,
 * directly or through the title menu fixture.
 */
#include <gtest/gtest.h>
#include <string>

#include "app/game_menu/option_rows.h"
#include "app/translation/translate.h"
#include "menu_fixtures.h"
#include "menu_test_support.h"

namespace {

using namespace Zeph::GameMenu;
using namespace MenuTest;

// The row is added from bit 4 up and the lowest bit gives the direction, so an increase on row 2
// is 0xFFFE0021 and the decrease 0xFFFE0020.
constexpr u32 kIncrease = 0xFFFE0001;
constexpr u32 kDecrease = 0xFFFE0000;
constexpr u32 kFocusDown = 0xFFFD0001;

// A context on the grown title copy, built from the fixture with the given saves answer.
struct TitleMenu {
    explicit TitleMenu(bool saves = true, bool reflex = false) {
        // Static because the service callbacks below capture nothing. Each new menu overwrites
        // both answers, so two menus alive at once would share the later one's.
        static bool s_saves;
        static bool s_reflex;
        s_saves = saves;
        s_reflex = reflex;
        MenuServices services;
        services.has_gameplay_saves = [] { return s_saves; };
        services.reflex_supported = [] { return s_reflex; };
        ResetMenu(services);
        // The block member is declared further down but is already filled here, as member
        // initialisers run before the constructor's body.
        FakeResource resource{block.data()};
        FakeLoader loader{&resource};
        OnScriptLoaded(reinterpret_cast<u64>(&loader), 0, 0, 0, 0, 0);
        // Commands must arrive on the grown copy, not on the fixture's own block, and that copy
        // exists only once the script has been loaded.
        context.block = Title().copy.Data();
    }
    void Send(u32 command) { OnMenuCommand(reinterpret_cast<u64>(&context), static_cast<s32>(command), 0, 0, 0, 0); }
    // Reads up to the first zero byte, so an empty slot gives an empty string.
    std::string Slot(u64 position) const { return reinterpret_cast<const char*>(Title().copy.Data() + position); }

    Bytes block = TitleScript();
    FakeContext context;
};

u32 Row(u32 row) { return 16 * row; }

TEST(OptionRows, SettingsRoundTripThroughTheRows) {
    Zeph::Settings changed;
    changed.resolution = 18;
    changed.fps = 240;
    changed.anisotropy = 16;
    changed.msaa = 4;
    changed.skip_intro = true;
    changed.skip_videos = false;
    changed.cinematics_4k = true;
    changed.display_mode = 0;
    changed.vrr = true;
    changed.vsync = 2;
    changed.nvidia_reflex = true;
    changed.hdr = true;
    changed.anti_aliasing = 4;
    changed.scaling_filter = 1;
    changed.shader_recompilation = 0;
    changed.shader_mechanism = 0;
    changed.lazy_aot = false;
    changed.vibration = 30;
    Zeph::Settings first_rows;
    first_rows.resolution = 24;
    first_rows.fps = 30;
    first_rows.msaa = 1;
    Zeph::Settings last_rows;
    last_rows.resolution = 35;
    last_rows.fps = 480;
    for (const Zeph::Settings& in : {Zeph::Settings(), changed, first_rows, last_rows}) {
        ResetMenu();
        LoadOptionValues(in);
        Zeph::Settings out;
        // A value no row holds: without it the default settings would compare equal even if the
        // resolution were never written.
        out.resolution = -1;
        BuildSettingsFromOptions(out);
        EXPECT_EQ(out, in) << in.resolution;
    }
    // Values outside the tables read as the defaults' rows.
    Zeph::Settings odd;
    // The rows still hold 35 and 480 from the last round, so the 4 and 60 expected below cannot be
    // leftovers.
    odd.resolution = 99;
    odd.fps = 50;
    odd.msaa = 3;
    LoadOptionValues(odd);
    Zeph::Settings out;
    BuildSettingsFromOptions(out);
    EXPECT_EQ(out.resolution, 4);
    EXPECT_EQ(out.fps, 60);
    EXPECT_EQ(out.msaa, 2);
}

TEST(OptionRows, AspectRatioKeepsEachClassesResolution) {
    TitleMenu menu;
    Zeph::Settings s;
    s.resolution = 7; // 3840x2160
    LoadOptionValues(s);
    menu.Send(kIncrease | Row(0));
    menu.Send(kIncrease | Row(0));
    // Two steps on the aspect row have replaced the resolution row's list with the four 21:9
    // sizes, and its label already shows the first of them.
    EXPECT_EQ(Rows()[Resolution].values.size(), 4u) << "21:9";
    EXPECT_NE(menu.Slot(Title().row_slots[1]).find("[ArrowSelectionL] 2560x1080"), std::string::npos);
    menu.Send(kIncrease | Row(1)); // 3440x1440
    menu.Send(kDecrease | Row(0));
    menu.Send(kDecrease | Row(0));
    Zeph::Settings out;
    BuildSettingsFromOptions(out);
    // Back in the first class, its own choice 7 returns although 3440x1440 was picked in between;
    // going forward again must likewise give 18, not the 2560x1080 first shown.
    EXPECT_EQ(out.resolution, 7);
    menu.Send(kIncrease | Row(0));
    menu.Send(kIncrease | Row(0));
    BuildSettingsFromOptions(out);
    EXPECT_EQ(out.resolution, 18);
    EXPECT_TRUE(menu.context.block == Title().copy.Data() && Seen().commands.empty()) << "value changes forward nothing";
}

TEST(OptionRows, LabelsCentreTheValueByItsWidth) {
    ResetMenu();
    LoadOptionValues(Zeph::Settings());
    EXPECT_EQ(RowLabel(4), "Frame Rate" + std::string(31, ' ') + "[ArrowSelectionL] 60 FPS [ArrowSelectionR]");
    EXPECT_EQ(TabHeader(), std::string(10, ' ') + "Display 1/3 [ArrowSelectionR]");
    // HDR10 is not translated; its value is, and the estimate of the translation centres it.
    struct Case {
        s32 language;
        const char* value;
        // Spaces between the name and the left arrow: the wider Russian value leaves 40, where
        // "Off" and the two kana leave 41.
        int spaces;
    } cases[] = {{0, "Off", 41}, {6, "\xE3\x82\xAA\xE3\x83\x95", 41}, {12, "\xD0\x92\xD1\x8B\xD0\xBA\xD0\xBB.", 40}};
    for (const Case& c : cases) {
        Zeph::UiLanguage.store(c.language);
        EXPECT_EQ(RowLabel(3), "HDR10" + std::string(c.spaces, ' ') + "[ArrowSelectionL] " + c.value +
                                   " [ArrowSelectionR]")
            << c.language;
    }
    // The language is global to the process, and the other tests compare English labels.
    Zeph::UiLanguage.store(0);
    // The width is summed by character, not by byte: these seven bytes are four characters, of 19,
    // 11.6, 20 and 31.
    EXPECT_FLOAT_EQ(EstimatedWidth("a \xC3\xA9\xE3\x82\xAA"), 19 + 11.6f + 20 + 31);
}

TEST(OptionRows, WindowedModeMakesVrrUnavailableAndSkipsIt) {
    TitleMenu menu;
    LoadOptionValues(Zeph::Settings()); // borderless
    WriteAllRowLabels();
    EXPECT_NE(menu.Slot(Title().row_slots[5]).find("[ArrowSelectionL] Off"), std::string::npos);
    // One step down from borderless is windowed. The VRR row was not touched itself, yet its label
    // in the script has to change with this command.
    menu.Send(kDecrease | Row(2));
    EXPECT_EQ(menu.Slot(Title().row_slots[5]), "VRR (Full Screen only)") << "rewritten at once";
    EXPECT_FALSE(IsRowSelectable(5));
    // Down from Frame Rate: VRR is skipped; so are Reflex (no support here) and the empty row.
    menu.Send(kFocusDown | Row(4));
    menu.Send(kFocusDown | Row(6));
    // Low bit 0 moves the focus up, and from row 0 it wraps round to the last row, 9.
    menu.Send(0xFFFD0000 | Row(0));
    // A focus move is forwarded as the record of the row it lands on, 49,876 + 68 for each row:
    // 50,284 for row 6, 50,488 for row 9.
    EXPECT_EQ(Seen().commands, (std::vector<s32>{49'876 + 68 * 6, 49'876 + 68 * 9, 49'876 + 68 * 9}));
    EXPECT_EQ(RowLabel(7), "NVIDIA Reflex (Unavailable)");
}

TEST(OptionRows, TheReflexRowCountsOnlyWhereTheGpuSupportsIt) {
    struct Case {
        bool supported;
        const char* label;
        // Row 8 is empty, so with row 7 out of use as well the focus goes from 6 straight to 9.
        s32 focus; // reached down from VSync
        bool changed; // by a value change on the row
    } cases[] = {
        {false, "NVIDIA Reflex (Unavailable)", 49'876 + 68 * 9, false},
        {true, "NVIDIA Reflex                             [ArrowSelectionL] On [ArrowSelectionR]", 49'876 + 68 * 7,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.supported);
        TitleMenu menu(true, c.supported);
        LoadOptionValues(Zeph::Settings());
        menu.Send(kFocusDown | Row(6));
        EXPECT_EQ(Seen().commands, std::vector<s32>{c.focus});
        // The same command goes to both cases: it turns the supported row from Off to On and
        // leaves the setting false where the row is unavailable.
        menu.Send(kIncrease | Row(7));
        EXPECT_EQ(RowLabel(7), c.label);
        Zeph::Settings out;
        BuildSettingsFromOptions(out);
        EXPECT_EQ(out.nvidia_reflex, c.changed);
    }
}

TEST(OptionRows, TitleItemsFollowTheSavesAnswer) {
    struct Case {
        bool saves;
        const char* first;
        const char* seventh;
        // Without saves the name at index 5 carries 4 instead of 5, while the name at index 0
        // stays the same in both cases.
        char digit; // of the Ostrevel element's name
        u32 first_target;
    } cases[] = {{true, "Continue", "[msg_A[4012]]", '5', 49'732}, {false, "[msg_A[8001]]", "", '4', 276}};
    for (const Case& c : cases) {
        // A new menu for each case, since its constructor sets the saves answer before it loads
        // the script.
        TitleMenu menu(c.saves);
        const TitleCopy& t = Title();
        EXPECT_EQ(menu.Slot(t.item_slots[0]), c.first) << c.saves;
        EXPECT_EQ(menu.Slot(t.item_slots[6]), c.seventh) << c.saves;
        EXPECT_EQ(menu.Slot(t.item_names[5]), std::string("menuItem") + c.digit + "Select") << c.saves;
        EXPECT_EQ(menu.Slot(t.item_names[0]), "menuItem0Select") << c.saves;
        // Operands in the script are big-endian, so the target is read with BE32 and not through a
        // plain pointer.
        EXPECT_EQ(BE32(t.copy.Data() + t.first_item_operand), c.first_target) << c.saves;
    }
}

} // namespace
