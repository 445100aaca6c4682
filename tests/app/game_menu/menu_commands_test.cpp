/*
 * Sends command numbers to the menu's command handler from fake script contexts and checks two
 * results: what reaches the game's own routine, recorded in Seen(), and what the menu services
 * were asked to do, recorded in World. SetUp first passes both fixture scripts through the load
 * handler, so a grown title copy and a grown options copy exist, each with a context running it.
 * The last tests call the power-up pacing and the label refresh directly, with the game's routine
 * replaced by one that counts. The menu state is global, so the order is reset, option values,
 * script loads, then clearing Seen().
 */
#include <atomic>
#include <bit>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "app/game_menu/option_rows.h"
#include "app/translation/translate.h"
#include "game/patches/extras.h"
#include "game/patches/trampoline.h"
#include "orbis/common/splash_board.h"
#include "menu_fixtures.h"
#include "menu_test_support.h"
#include "support/log_capture.h"

namespace {

using namespace Zeph::GameMenu;
using namespace MenuTest;

// What the fake services saw.
struct World {
    bool saves = true;
    bool muted = false;
    u32 vibration = 100;
    // Kept apart from `vibration` so that a test can tell a write from no write: it stays empty
    // when a step clamps to the value already set.
    std::optional<u32> vibration_set;
    int rumbles = 0;
    int snapshots = 0;
    int browsers = 0;
    // The services get its address as trophies_shown. The fakes here never set it.
    std::atomic<bool> browser_shown{false};
    std::optional<std::pair<u32, bool>> controls;
    std::optional<Zeph::Settings> restart;
    // Makes post_restart return false. The settings are stored in `restart` first, so a refused
    // request can still be inspected.
    bool restart_refused = false;
    std::optional<u32> quit_ms;
    bool continue_request = false;
    u64 now = 0;
};
// The service lambdas capture nothing and find the running test's World through this pointer, so
// it has to be set before a service is called.
World* g_world = nullptr;

MenuServices FakeServices() {
    MenuServices s;
    s.has_gameplay_saves = [] { return g_world->saves; };
    s.is_muted = [] { return g_world->muted; };
    s.set_muted = [](bool m) { g_world->muted = m; };
    s.vibration = [] { return g_world->vibration; };
    s.set_vibration = [](u32 v) { g_world->vibration = v, g_world->vibration_set = v; };
    s.preview_rumble = [] { ++g_world->rumbles; };
    s.set_continue_request = [](bool on) { g_world->continue_request = on; };
    s.trophies_shown = &g_world->browser_shown;
    s.show_trophies = [] { ++g_world->browsers; };
    s.open_controls = [](u32 tab, bool from_title) { g_world->controls = {tab, from_title}; };
    s.post_restart = [](const Zeph::Settings& settings) {
        g_world->restart = settings;
        return !g_world->restart_refused;
    };
    s.save_snapshot = [] { ++g_world->snapshots; };
    s.quit_after = [](u32 ms) { g_world->quit_ms = ms; };
    s.now_ns_for_test = [] { return g_world->now; };
    return s;
}

// Both copies grown from the fixtures, and a context on each.
class MenuCommands : public testing::Test {
protected:
    // The order matters: the services read g_world, both loads need the reset state and the option
    // values, and Seen() is cleared last so that the two loads made here do not count in a test.
    void SetUp() override {
        g_world = &world;
        ResetMenu(FakeServices());
        LoadOptionValues(Zeph::Settings());
        for (const Bytes* block : {&title_block, &options_block}) {
            FakeResource resource{block->data()};
            FakeLoader loader{&resource};
            OnScriptLoaded(reinterpret_cast<u64>(&loader), 0, 0, 0, 0, 0);
        }
        ASSERT_FALSE(Title().copy.Empty());
        ASSERT_FALSE(Options().copy.Empty());
        // A context's block pointer tells which script is running, so each context points at the
        // grown copy and not at the fixture block it came from.
        title.block = Title().copy.Data();
        options.block = Options().copy.Data();
        Seen() = Calls();
    }
    void TearDown() override { g_world = nullptr; }
    u64 Send(FakeContext& context, s32 command) {
        return OnMenuCommand(reinterpret_cast<u64>(&context), command, 0, 0, 0, 0);
    }
    std::vector<s32>& Forwarded() { return Seen().commands; }

    World world;
    // Both blocks live as long as the test, because tests load them again or let a context run
    // them directly.
    Bytes title_block = TitleScript();
    Bytes options_block = OptionsScript();
    FakeContext title;
    FakeContext options;
};

// The setting starts at 100 and moves in steps of 10. A step up stays at 100, and a step that
// changes nothing has no side effects at all. A step down gives 90, and the slider operand in the
// copy becomes 90 / 30 = 3.0 as a big-endian float. The number forwarded is then the row's record,
// not the command that came in.
TEST_F(MenuCommands, VibrationStepsClampAndPreview) {
    Send(options, -2'303);
    EXPECT_TRUE(Forwarded().empty()) << "100 + 10 changes nothing";
    EXPECT_FALSE(world.vibration_set);
    EXPECT_EQ(world.rumbles, 0);
    EXPECT_EQ(world.snapshots, 0);
    Send(options, -2'304);
    EXPECT_EQ(world.vibration_set, 90u);
    EXPECT_EQ(world.rumbles, 1);
    EXPECT_EQ(world.snapshots, 1) << "config.cfg is written at once";
    EXPECT_EQ(BE32(Options().copy.Data() + Options().slider_operand), std::bit_cast<u32>(3.0f));
    EXPECT_EQ(Forwarded(), std::vector<s32>{static_cast<s32>(Options().vibration_record)});
    // Only in the options copy.
    Send(title, -2'304);
    EXPECT_EQ(Forwarded().back(), -2'304);
}

// The fake show_trophies only counts and leaves browser_shown alone, so the single opening has to
// come from the code under test.
TEST_F(MenuCommands, ScreensOpenOnce) {
    Send(title, -3'072);
    Send(title, -3'072);
    EXPECT_EQ(world.browsers, 1);
    EXPECT_TRUE(Forwarded().empty());
    Send(options, -1'021);
    ASSERT_TRUE(world.controls);
    EXPECT_EQ(*world.controls, (std::pair<u32, bool>{2, true})) << "Cheats and Patches, from the title menu";
    Send(options, -1'018);
    EXPECT_EQ(*world.controls, (std::pair<u32, bool>{1, false})) << "Remap Controls";
    EXPECT_TRUE(Forwarded().empty());
}

// In these commands the high digit of the low byte is the row and the low digit the direction.
// 0x91 is row 9 forward, which turns to the next tab; 0x60 is row 6 back, which switches Bloom
// off. A live row writes its flag immediately, so leaving with -512 finds nothing to confirm,
// forwards 248 and returns to the first tab.
TEST_F(MenuCommands, LiveRowsActAtOnceAndAskNoRestart) {
    Send(title, static_cast<s32>(0xFFFE0091)); // to the Graphics tab
    EXPECT_EQ(CurrentTab(), 1u);
    ASSERT_EQ(OptionOnRow(6), Bloom);
    // Set by hand, so that the 0 expected below can only come from the command.
    Zeph::Patches::LiveFlags[10] = 1;
    Send(title, static_cast<s32>(0xFFFE0060)); // Bloom off
    EXPECT_EQ(Zeph::Patches::LiveFlags[10], 0);
    EXPECT_EQ(world.snapshots, 1) << "config.cfg is written at once";
    Send(title, -512);
    EXPECT_EQ(Forwarded(), std::vector<s32>{248});
    EXPECT_EQ(PendingConfirmation(), 0u);
    EXPECT_EQ(CurrentTab(), 0u);
}

TEST_F(MenuCommands, ARestartIsConfirmedThenPosted) {
    Send(title, static_cast<s32>(0xFFFE0091));
    Send(title, static_cast<s32>(0xFFFE0001)); // MSAA 2x -> 4x
    // The context's current record at its current depth is the page to come back to, which is why
    // 49,876 turns up as the pending confirmation.
    title.records[2] = 49'876;
    title.depth = 2;
    Send(title, -512);
    EXPECT_EQ(Forwarded(), std::vector<s32>{50'620});
    EXPECT_EQ(PendingConfirmation(), 49'876u);
    const u8* options_copy = Options().copy.Data();
    // 0xB18C is 45,452, the operand of the text reference the fixture puts at 45,451. 0xF425 is
    // 62,501, and with the code base of 7,652 it lands on 70,153, the slot holding the restart
    // question.
    EXPECT_EQ(options_copy[0xB18C] << 8 | options_copy[0xB18D], 0xF425);

    // A refused request is logged and schedules no quit. The confirmation stays pending, which the
    // "No" step below relies on to find its way back to 49,876.
    world.restart_refused = true;
    TestSupport::LogCapture log;
    Send(options, -256);
    ASSERT_TRUE(world.restart);
    EXPECT_EQ(world.restart->msaa, 4);
    EXPECT_NE(log.Take().find("Cannot request settings restart"), std::string::npos);
    EXPECT_FALSE(world.quit_ms);

    // "No": the game's text comes back and the page is shown again.
    Send(title, -2'560);
    EXPECT_EQ(options_copy[0xB18C] << 8 | options_copy[0xB18D], 0xE14D);
    EXPECT_EQ(Forwarded().back(), 49'876);
    EXPECT_EQ(PendingConfirmation(), 0u);
    Send(options, -256);
    EXPECT_EQ(world.quit_ms, 600u) << "without a pending confirmation -256 quits";
}

// The options script running (the grown copy or the game's own one with the brightness row) tells
// the splash that the game reached its menu; the title script does not.
TEST_F(MenuCommands, TheOptionsScriptRunningMarksTheMenuReached) {
    FakeContext loaded;
    loaded.block = options_block.data();
    struct Case {
        const char* what;
        FakeContext* context;
        bool reached;
    } cases[] = {
        {"title copy", &title, false},
        {"options copy", &options, true},
        {"the game's options script", &loaded, true},
    };
    for (const Case& c : cases) {
        // Cleared for each case, because the flag is global and the case before may have set it.
        Zeph::Splash::MenuReached = false;
        Send(*c.context, 6'460);
        EXPECT_EQ(Zeph::Splash::MenuReached.load(), c.reached) << c.what;
        EXPECT_EQ(Forwarded().back(), 6'460) << c.what;
    }
    // The last case leaves the flag set, and it outlives this test.
    Zeph::Splash::MenuReached = false;
}

// The restart question is shown by the options script, so without that copy nothing can ask it.
// Leaving then puts the VRR row back to its first choice and forwards 248, as if nothing had
// changed.
TEST_F(MenuCommands, ChangesWithoutTheOptionsCopyAreDiscarded) {
    Options().copy.Clear();
    Send(title, static_cast<s32>(0xFFFE0041)); // VRR on
    TestSupport::LogCapture log;
    Send(title, -512);
    EXPECT_EQ(Forwarded(), std::vector<s32>{248});
    EXPECT_EQ(Rows()[Vrr].selection, 0u);
    EXPECT_NE(log.Take().find("Settings requiring a restart discarded: confirmation dialog unavailable"),
              std::string::npos);
}

// -1,536 and -1,280 move to an item that depends on whether saves exist: 49,732 with saves,
// otherwise 49,680 or 276. -1,792 forwards two records and sets the continue request. Commands
// such as 328 and 12,345 pass through unchanged.
TEST_F(MenuCommands, TitleNavigationFollowsTheSavesAnswer) {
    struct Case {
        bool saves;
        s32 command;
        std::vector<s32> forwarded;
    } cases[] = {
        {true, -1'536, {49'732}}, {false, -1'536, {49'680}}, {true, -1'280, {49'732}},
        {false, -1'280, {276}},   {true, -2'048, {}},        {false, 328, {328}},
        {true, 12'345, {12'345}}, {true, -1'792, {49'732, 49'784}},
    };
    // The answer is set before the reload, because loading is what writes it into the items, and
    // Forwarded() is cleared after it. The final case leaves saves shown as present, which the
    // check after the loop needs.
    for (const Case& c : cases) {
        world.saves = c.saves;
        FakeResource resource{title_block.data()};
        FakeLoader loader{&resource};
        OnScriptLoaded(reinterpret_cast<u64>(&loader), 0, 0, 0, 0, 0); // shows the answer
        Forwarded().clear();
        Send(title, c.command);
        EXPECT_EQ(Forwarded(), c.forwarded) << c.command << " saves " << c.saves;
    }
    EXPECT_TRUE(world.continue_request) << "set by -1,792";
    // The answer changed since it was shown: the items are rewritten and the menu re-entered.
    world.saves = false;
    Forwarded().clear();
    Send(title, -2'048);
    EXPECT_EQ(Forwarded(), (std::vector<s32>{228, 248}));
    EXPECT_FALSE(Title().saves_shown);
    EXPECT_FALSE(world.continue_request);
}

// Value slots are 96 bytes apart. The copy was built unmuted, naming 0xF485 + 96, so the toggle
// moves the reference two slots on, to + 288.
TEST_F(MenuCommands, MuteToggleSwitchesTheShownValueAndSaves) {
    Send(options, -2'816);
    EXPECT_TRUE(world.muted);
    const u64 p = Options().value_references[0];
    EXPECT_EQ(Options().copy.Data()[p] << 8 | Options().copy.Data()[p + 1], 0xF485 + 288);
    EXPECT_EQ(Forwarded(), std::vector<s32>{static_cast<s32>(Options().mute_record)});
    EXPECT_EQ(world.snapshots, 1);
}

// The power-up menu's script as the pacing recognises it, and a routine that counts its runs.
struct PowerUp {
    PowerUp() {
        PutLE32(block, 8, 25'275);
        PutLE32(block, 12, 7'648);
        // These nine bytes run from 25,266 to 25,275, the number in the size field.
        PutBytes(block, 25'266, {0x03, 0xE0, 0x56, 0x0B, 0xE0, 0x26, 0x0B, 0x00, 0x94});
        context.block = block.data();
        context.records[0] = 1'252;
        context.state = 312;
        Routines().power_up = reinterpret_cast<u64>(&Run);
    }
    static u64 Run(u64 context, u64, u64, u64, u64, u64) {
        ++Seen().power_ups;
        // Compared with the total count of runs, not the runs of one call, so a test sets
        // leave_after relative to the current total. The default of -1 never matches.
        if (Seen().power_ups == leave_after) {
            reinterpret_cast<FakeContext*>(context)->records[0] = 1'300;
        }
        return 1;
    }
    // Returns how many times this one call ran the game's routine.
    int Call(u64 now, u16 operation = 100) {
        g_world->now = now;
        const int before = Seen().power_ups;
        PacePowerUpMenu(reinterpret_cast<u64>(&context), &operation, 0, 0, 0, 0);
        return Seen().power_ups - before;
    }
    static inline int leave_after = -1;
    Bytes block = Bytes(25'280, 0);
    FakeContext context;
};

// One run is due every 8,333,333 ns. At 240 fps a step of 4,166,667 is too short, but two make
// 8,333,334, hence 0, 1, 0, 1. At 30 fps each step holds four. A pause of 3 s would make 360 runs
// due, but a single call is held to 120.
TEST_F(MenuCommands, PowerUpMenuAdvancesAt120PerSecond) {
    PowerUp menu;
    struct Case {
        const char* name;
        u64 step;
        std::vector<int> runs; // per call after the first
    } cases[] = {
        {"240 fps", 4'166'667, {0, 1, 0, 1, 0, 1}},
        {"30 fps", 33'333'334, {4, 4, 4}},
        {"a 3 s pause", 3'000'000'000, {120}},
    };
    u64 now = 1'000;
    for (const Case& c : cases) {
        menu.context.records[0] = 1'300; // leaving the menu starts the next entry afresh
        menu.Call(now += 1'000'000);
        menu.context.records[0] = 1'252;
        EXPECT_EQ(menu.Call(now += 1'000'000), 1) << c.name << ": the first call runs once";
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(menu.Call(now += c.step), c.runs[i]) << c.name << " call " << i;
        }
    }
    EXPECT_EQ(menu.Call(now += 3'000'000'000, 99), 1) << "another operation runs once";
    // Leaving the menu inside the loop stops it.
    PowerUp::leave_after = Seen().power_ups + 2;
    EXPECT_EQ(menu.Call(now += 3'000'000'000), 2);
    PowerUp::leave_after = -1;
}

TEST_F(MenuCommands, ALanguageChangeRewritesEveryLabelOnce) {
    u32 game_flag = 0;
    // Chosen so that GameBase plus the flag's offset is the address of the local variable; the
    // refresh code then writes the test's flag.
    Zeph::Patches::GameBase = reinterpret_cast<u64>(&game_flag) - kTextRefreshFlagRva;
    Routines().refresh_labels = reinterpret_cast<u64>(+[](u64, u64, u64, u64, u64, u64) -> u64 {
        ++Seen().refreshes;
        return 9;
    });
    const auto refresh = [] { return RefreshLabels(0, 0, 0, 0, 0, 0); };
    EXPECT_EQ(refresh(), 9u);
    EXPECT_EQ(game_flag, 0u) << "the same language does nothing";
    Zeph::UiLanguage.store(2);
    refresh();
    // Put back at once because the language is global. No refresh runs in between, so the later
    // refresh with 2 finds the language it last wrote and leaves the flag at 0.
    Zeph::UiLanguage.store(0);
    EXPECT_EQ(game_flag, 1u);
    const auto slot = [](const u8* copy, u64 position) { return std::string(reinterpret_cast<const char*>(copy + position)); };
    const u8* t = Title().copy.Data();
    EXPECT_NE(slot(t, Title().row_slots[9]).find("Anzeige 1/3"), std::string::npos);
    EXPECT_NE(slot(t, Title().row_slots[3]).find("Aus"), std::string::npos);
    EXPECT_EQ(slot(t, Title().item_slots[0]), "Fortsetzen");
    EXPECT_EQ(slot(t, Title().trophies_slot), "Trophäen");
    EXPECT_EQ(slot(Options().copy.Data(), 69'673), "Werkzeuge");
    EXPECT_EQ(slot(Options().copy.Data(), 70'057), "Vibrationsstärke");
    game_flag = 0;
    Zeph::UiLanguage.store(2);
    refresh();
    Zeph::UiLanguage.store(0);
    EXPECT_EQ(game_flag, 0u) << "rewritten once";
    EXPECT_EQ(Seen().refreshes, 3);
    // The base was derived from a local variable that is about to go out of scope.
    Zeph::Patches::GameBase = 0;
}

} // namespace
