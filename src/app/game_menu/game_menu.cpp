/*
 * Steps in at four of the game's menu routines and passes on to the game what it does not handle
 * itself. OnScriptLoaded builds the grown title and options copies once and lends them to the
 * game's load routine. Command later recognizes those copies by their address, carries out the
 * runtime's own command numbers and forwards the rest through Routines(), whose addresses must be
 * set before a detour runs. RefreshLabels rewrites the copies' texts when the UI language changes,
 * and PacePowerUpMenu ties one menu's steps to real time. The detours share Title(), Options(),
 * the settings rows and g_commands.
 */
#include "app/game_menu/game_menu.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <fmt/format.h>

#include "app/game_menu/menu_scripts.h"
#include "app/game_menu/menu_state.h"
#include "app/game_menu/option_rows.h"
#include "app/translation/translate.h"
#include "game/patches/extras.h"
#include "host/clock.h"
#include "game/patches/trampoline.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/common/splash_board.h"

namespace Zeph::GameMenu {

namespace {

using Routine = u64 (*)(u64, u64, u64, u64, u64, u64);

// `pending` is the record to go back to when the restart confirmation is dismissed, and 0 means
// that none is open. `last_language` is the language the labels were last written in; it starts at
// 0, English.
struct CommandState {
    u32 pending = 0;
    bool options_open = false;
    s32 last_language = 0;
};
CommandState g_commands;

// Copies the bytes instead of dereferencing a typed pointer, so neither alignment nor aliasing
// rules matter for the game's memory. The address itself is not checked.
template <typename T>
T Read(u64 address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(T));
    return value;
}

void DebugLine(std::string_view line) {
    if (Common::DebugLevel() > 0) {
        Common::Log::WriteLine(line);
    }
}

bool HasSaves() { return Services().has_gameplay_saves != nullptr && Services().has_gameplay_saves(); }

void SetContinueRequest(bool on) {
    if (Services().set_continue_request) {
        Services().set_continue_request(on);
    }
}

void SaveSnapshot() {
    if (!Services().save_snapshot) {
        return;
    }
    try {
        Services().save_snapshot();
    } catch (const std::exception& e) {
        Common::Log::WriteLine(fmt::format("Cannot save the live extras: {}", e.what()));
    }
}

// Script operands are stored with the high byte first, unlike the host's own words: 0x40000000 is
// written as 40 00 00 00.
void WriteBE(u8* block, u64 position, u32 value) {
    for (int i = 0; i < 4; ++i) {
        block[position + i] = static_cast<u8>(value >> (24 - 8 * i));
    }
}

// The script context as the menu command reads it.
struct Context {
    u64 address;
    u8* Block() const { return Read<u8*>(address + kContextBlock); }
    u32 Depth() const { return Read<u32>(address + kContextDepth); }
    u32 Record(u32 i) const { return Read<u32>(address + kContextRecords + 4 * u64{i}); }
    // 0 when the stack is full.
    u32 Current() const { return Depth() < 16 ? Record(Depth()) : 0; }
    // The depth is the index of the current record, so the scan includes it. The cap at 15 keeps a
    // full stack from being read past its 16 records.
    bool OnStack(u32 record) const {
        const u32 top = std::min(Depth(), 15u);
        for (u32 i = 0; i <= top; ++i) {
            if (Record(i) == record) {
                return true;
            }
        }
        return false;
    }
};

// One menu command in progress: the script context and the game's remaining arguments, kept so
// that any number of records can be forwarded with them unchanged.
class Command {
public:
    Command(Context context, u64 a2, u64 a3, u64 a4, u64 a5) : c_(context), a2_(a2), a3_(a3), a4_(a4), a5_(a5) {}

    u64 Forward(s32 command) const {
        return reinterpret_cast<Routine>(Routines().menu_command)(c_.address, static_cast<u32>(command), a2_, a3_, a4_,
                                                                   a5_);
    }
    // The load detour lends the copy itself, so a script context running it has the copy's own
    // address as its block. An empty copy matches nothing.
    bool IsTitle() const { return !Title().copy.Empty() && c_.Block() == Title().copy.Data(); }
    bool IsOptions() const { return !Options().copy.Empty() && c_.Block() == Options().copy.Data(); }
    // Recognizes the options script by content, so it also matches the game's own block when no
    // copy was lent.
    bool IsOptionsScriptLoaded() const {
        const u8* block = c_.Block();
        return block != nullptr && IsOptionsScript(block, ScriptLength(ScriptSize(block)));
    }

    u64 Run(s32 command);

private:
    // Stores the fresh answer in `saves` even when it equals the one the labels show, so callers
    // can use it either way.
    bool SavesChanged(bool& saves) const {
        saves = HasSaves();
        return saves != Title().saves_shown;
    }
    // The title items follow a changed saves answer.
    u64 ResetItems(bool saves) const {
        // The labels are rewritten between the two records. WriteTitleItemLabels also updates
        // saves_shown, so a later 248 finds no change and does not reset again.
        Forward(228);
        WriteTitleItemLabels(saves);
        return Forward(248);
    }
    u64 LeaveSettingsPage();
    u64 ChangeValue(u32 row, bool increase);
    u64 MoveFocus(u32 row, bool down);
    u64 ChangeVibration(s32 step);
    u64 ToggleMute();

    Context c_;
    u64 a2_, a3_, a4_, a5_;
};

// Screen tab by command pair. For -1'021 the index is 3 / 2 = 1, which gives tab 2, and the odd
// number passes true as the second argument.
constexpr u32 kScreenTabs[4] = {0, 2, 3, 1};
constexpr u32 kFirstRowRecord = 49'876;

// Cases that `break` go on to the game with their original number; cases that return have either
// forwarded what they need or swallowed the command.
u64 Command::Run(s32 command) {
    const u32 word = static_cast<u32>(command);
    // The low half holds the row in bits 4 and up and the direction in bit 0: 0xFFFD0031 moves
    // down from row 3. The commands in the switch from -3'072 to -256 have 0xFFFF in the high
    // half, so they cannot be mistaken for these.
    if ((word & 0xFFFF0000u) == 0xFFFD0000u && ((word & 0xFFFF) >> 4) < 10 && (word & 0xE) == 0) {
        return MoveFocus((word & 0xFFFF) >> 4, (word & 1) != 0);
    }
    // Same layout for a value change: 0xFFFE0031 raises the value on row 3 and 0xFFFE0030 lowers
    // it.
    if ((word & 0xFFFF0000u) == 0xFFFE0000u && ((word & 0xFFFF) >> 4) < 10 && (word & 0xE) == 0) {
        return ChangeValue((word & 0xFFFF) >> 4, (word & 1) != 0);
    }
    bool saves = false;
    switch (command) {
    case -3'072:
        if (!IsTitle()) {
            break;
        }
        // A second command while the browser is up does nothing.
        if (Services().trophies_shown && Services().show_trophies && !Services().trophies_shown->exchange(true)) {
            Services().show_trophies();
        }
        return 0;
    case 248:
        if (!IsTitle()) {
            break;
        }
        SetContinueRequest(false);
        if (SavesChanged(saves)) {
            // ResetItems forwards 248 itself, so this path returns. With 248 not on the stack, new
            // labels are enough and the command goes on as usual.
            if (c_.OnStack(248)) {
                return ResetItems(saves);
            }
            WriteTitleItemLabels(saves);
        }
        break;
    case 328:
        if (IsTitle()) {
            SetContinueRequest(false);
        }
        break;
    case 6'460:
        if (IsOptions() || IsOptionsScriptLoaded()) {
            const u64 result = Forward(command);
            g_commands.options_open = true;
            // The options menu is up, so the game has reached its menu: the splash may end.
            Splash::MenuReached.exchange(true, std::memory_order_acq_rel);
            return result;
        }
        break;
    case -512:
        return LeaveSettingsPage();
    case -1'024: case -1'023: case -1'022: case -1'021: case -1'020: case -1'019: case -1'018: case -1'017:
        if (!IsOptions()) {
            break;
        }
        if (Services().open_controls) {
            Services().open_controls(kScreenTabs[(command + 1'024) / 2], (command & 1) != 0);
        }
        return 0;
    case -2'304:
    case -2'303:
        if (!IsOptions()) {
            break;
        }
        return ChangeVibration(command == -2'304 ? -10 : 10);
    case -2'816:
        if (!IsOptions()) {
            break;
        }
        return ToggleMute();
    case -2'560:
        // Leaves the confirmation: replaces the text reference that LeaveSettingsPage wrote and
        // returns to the record it remembered. `pending` is cleared before the forward, so the
        // record runs with no confirmation open.
        if (IsTitle() && g_commands.pending != 0) {
            if (!Options().copy.Empty()) {
                Options().copy.Data()[0xB18C] = 0xE1;
                Options().copy.Data()[0xB18D] = 0x4D;
            }
            const u32 record = g_commands.pending;
            g_commands.pending = 0;
            return Forward(static_cast<s32>(record));
        }
        break;
    case -256:
        // With a confirmation pending this asks for a restart with the chosen settings, and a
        // refusal is logged. In any other state the same command ends the run after 600 ms.
        if (IsOptions() && g_commands.pending != 0) {
            Settings settings;
            BuildSettingsFromOptions(settings);
            if (Services().post_restart == nullptr || !Services().post_restart(settings)) {
                Common::Log::WriteLine("Cannot request settings restart");
            }
            return 0;
        }
        if (Services().quit_after) {
            Services().quit_after(600);
        }
        return 0;
    case -768:
        return ChangeValue(9, true);
    case -2'048:
        SetContinueRequest(false);
        return SavesChanged(saves) ? ResetItems(saves) : 0;
    case -1'792:
        // If the saves answer changed since the labels were written, the items no longer match it,
        // so they are reset instead. Otherwise the request is set before the two records run.
        if (SavesChanged(saves)) {
            SetContinueRequest(false);
            return ResetItems(saves);
        }
        SetContinueRequest(true);
        Forward(49'732);
        return Forward(49'784);
    case -1'536:
    case -1'280:
        // With saves shown both commands lead to 49'732. Without them, -1'536 leads to 49'680 and
        // -1'280 to 276, the record the first item then points at.
        return Forward(Title().saves_shown ? 49'732 : command == -1'536 ? 49'680 : 276);
    default:
        break;
    }
    return Forward(command);
}

// Compares the rows with the loaded selections. A difference opens the confirmation and remembers
// where to return; no difference goes back to the title items. Motion Blur, Depth of Field and
// Bloom do not count, since ChangeValue updates their loaded selection at once.
u64 Command::LeaveSettingsPage() {
    bool differs = false;
    for (u32 i = 0; i < kOptionCount; ++i) {
        differs = differs || Rows()[i].selection != LoadedSelection(i);
    }
    if (differs && !Options().copy.Empty()) {
        // Current() gives 0 for a full stack, which would read as no confirmation pending, so the
        // first row's record stands in.
        g_commands.pending = c_.Depth() >= 16 ? kFirstRowRecord : c_.Current();
        const u16 text = Options().confirmation_label ? 0xF425 : 0xE21C;
        Options().copy.Data()[0xB18C] = static_cast<u8>(text >> 8);
        Options().copy.Data()[0xB18D] = static_cast<u8>(text);
        return Forward(50'620);
    }
    if (differs) {
        // Without the game's dialog nothing can ask first, so the choices go back to the loaded ones.
        Settings settings;
        // This resets just the selections. LoadOptionValues then rebuilds what depends on them,
        // such as the resolution list of the loaded aspect ratio.
        for (u32 i = 0; i < kOptionCount; ++i) {
            Rows()[i].selection = LoadedSelection(i);
        }
        BuildSettingsFromOptions(settings);
        LoadOptionValues(settings);
        Common::Log::WriteLine("Settings requiring a restart discarded: confirmation dialog unavailable");
    }
    SetCurrentTab(0);
    WriteAllRowLabels();
    bool saves = false;
    if (SavesChanged(saves)) {
        WriteTitleItemLabels(saves);
    }
    return Forward(248);
}

// Steps around a ring of ten rows, where adding 9 means one up. Row 9, the tab header, always ends
// the search, so it stops even when no option can be selected. On the Display tab, down from row 7
// skips the empty row 8 and forwards 49'876 + 68 * 9 = 50'488.
u64 Command::MoveFocus(u32 row, bool down) {
    u32 next = row;
    do {
        next = (next + (down ? 1 : 9)) % 10;
    } while (next != 9 && !IsRowSelectable(next));
    return Forward(static_cast<s32>(kFirstRowRecord + 68 * next));
}

// Gives -1 when the current tab does not show the option.
s32 RowOf(u32 option) {
    for (u32 row = 0; row < 9; ++row) {
        if (OptionOnRow(row) == static_cast<s32>(option)) {
            return static_cast<s32>(row);
        }
    }
    return -1;
}

// Tabs stop at both ends, while option values wrap around. After the change, rows whose text
// depends on this option are rewritten too.
u64 Command::ChangeValue(u32 row, bool increase) {
    if (row == 9) {
        const u32 tab = CurrentTab();
        if (increase && tab + 1 < kTabCount) {
            SetCurrentTab(tab + 1);
        } else if (!increase && tab > 0) {
            SetCurrentTab(tab - 1);
        }
        WriteAllRowLabels();
        return 0;
    }
    if (!IsRowSelectable(row)) {
        return 0;
    }
    const u32 option = static_cast<u32>(OptionOnRow(row));
    OptionRow& o = Rows()[option];
    const u32 count = static_cast<u32>(o.values.size());
    // Adding count - 1 steps down without going below zero: with 3 values, 0 becomes (0 + 2) % 3 =
    // 2. The value list must not be empty.
    o.selection = (o.selection + (increase ? 1 : count - 1)) % count;
    WriteRowLabel(row);
    switch (option) {
    case AspectRatio:
        SelectResolutionList();
        // The resolution must be the row right below the aspect ratio in the tab table; its list
        // and selection have just changed.
        WriteRowLabel(row + 1);
        break;
    case Resolution:
        RememberResolution();
        break;
    case DisplayMode:
        // VRR can be selected or not depending on the display mode, so its label may have to
        // change with it.
        if (const s32 vrr = RowOf(Vrr); vrr >= 0) {
            WriteRowLabel(static_cast<u32>(vrr));
        }
        break;
    case ShaderMechanism:
        // Lazy AOT sits two rows below the mechanism and depends on it; moving either in the tab
        // table requires changing this offset.
        WriteRowLabel(row + 2);
        break;
    case MotionBlur:
    case DepthOfField:
    case Bloom:
        // These act at once: live switches 8 to 10, and config.cfg keeps them.
        Patches::LiveFlags[8 + option - MotionBlur] = o.selection != 0 ? 1 : 0;
        // Marks the value as loaded, so leaving the page does not ask for a restart because of it.
        SetLoadedSelection(option, o.selection);
        SaveSnapshot();
        break;
    default:
        break;
    }
    if (Services().dialog_trace && Services().dialog_trace()) {
        Common::Log::WriteLine(FormatOptionLogLine(option));
    }
    return 0;
}

// A missing service counts as 100. At either end the clamp leaves the value as it was, so nothing
// is set, rumbled or saved: 95 + 10 becomes 100, and the next step up does nothing.
u64 Command::ChangeVibration(s32 step) {
    const s32 old = static_cast<s32>(Services().vibration ? Services().vibration() : 100);
    const s32 now = std::clamp(old + step, 0, 100);
    if (now == old) {
        return 0;
    }
    if (Services().set_vibration) {
        Services().set_vibration(static_cast<u32>(now));
    }
    if (Services().preview_rumble) {
        Services().preview_rumble();
    }
    // The slider operand is a float of a thirtieth of the percentage: 60 gives 2.0, written as 40
    // 00 00 00. It must be in place before the vibration record is forwarded.
    WriteBE(Options().copy.Data(), Options().slider_operand, std::bit_cast<u32>(static_cast<float>(now) / 30.0f));
    const u64 result = Forward(static_cast<s32>(Options().vibration_record));
    // The strength acts at once, so config.cfg keeps it at once: nothing else may come to save it.
    SaveSnapshot();
    return result;
}

u64 Command::ToggleMute() {
    const bool muted = !(Services().is_muted && Services().is_muted());
    if (Services().set_muted) {
        Services().set_muted(muted);
    }
    // The value references come first, so the record forwarded next finds the new answer.
    WriteSilenceValueRefs(muted);
    const u64 result = Forward(static_cast<s32>(Options().mute_record));
    SaveSnapshot();
    return result;
}

u32* TextRefreshFlag() {
    return Patches::GameBase == 0 ? nullptr : reinterpret_cast<u32*>(Patches::GameBase + kTextRefreshFlagRva);
}

std::mutex& BuildMutex() { return Options().build_mutex; }

// Lends `copy` to the game for one call of its load routine.
u64 LoadWith(u64 resource, const GrownCopy& copy, u64 loader, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    // The resource gets its own address back after the call, so it does not keep pointing at the
    // copy and a later load is recognized from the game's block.
    const u64 own = Read<u64>(resource + kResourceData);
    const u64 lent = reinterpret_cast<u64>(copy.Data());
    std::memcpy(reinterpret_cast<void*>(resource + kResourceData), &lent, 8);
    const u64 result = reinterpret_cast<Routine>(Routines().script_load)(loader, a1, a2, a3, a4, a5);
    std::memcpy(reinterpret_cast<void*>(resource + kResourceData), &own, 8);
    return result;
}

constexpr u32 kPowerUpRecord = 1'252;

// Pacing of one thread's menu. `last_ns` of 0 means that the next call starts afresh; `remainder`
// carries the unused part of a step to the next call.
struct Pacing {
    u64 context = 0;
    u64 last_ns = 0;
    u64 remainder = 0; // nanoseconds x 120
};
thread_local Pacing t_pacing;

bool PacedMenuScript(const u8* block) {
    constexpr u8 kMark[9] = {0x03, 0xE0, 0x56, 0x0B, 0xE0, 0x26, 0x0B, 0x00, 0x94};
    // 25'275 is the end of the nine compared bytes, 25'266 + 9, so the comparison stays inside the
    // script.
    if (block == nullptr || ScriptSize(block) < 25'275) {
        return false;
    }
    u32 base = 0;
    std::memcpy(&base, block + 12, 4);
    return base == 7'648 && std::memcmp(block + 25'266, kMark, sizeof(kMark)) == 0;
}

} // namespace

GameRoutines& Routines() {
    static GameRoutines routines;
    return routines;
}

u32 PendingConfirmation() { return g_commands.pending; }
bool OptionsMenuOpened() { return g_commands.options_open; }

u64 OnScriptLoaded(u64 loader, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    const auto game = [&] { return reinterpret_cast<Routine>(Routines().script_load)(loader, a1, a2, a3, a4, a5); };
    const u64 resource = Read<u64>(loader + kLoaderResource);
    if (Read<u32>(loader + kLoaderStatus) != 0 || resource == 0) {
        return game();
    }
    const u8* block = Read<const u8*>(resource + kResourceData);
    if (block == nullptr) {
        return game();
    }
    const u32 size = ScriptSize(block);
    const u64 length = ScriptLength(size);
    if (size == kOptionsScriptSize && IsOptionsScript(block, length)) {
        OptionsCopy& o = Options();
        {
            std::scoped_lock lock(BuildMutex());
            if (!o.tried) {
                // Set before the build, so a script that is not recognized is not tried again on
                // later loads.
                o.tried = true;
                const bool built = GrowOptionsScript(block, length);
                DebugLine(built ? "Options menu: Tools, Cheats and Patches, Help and Remap Controls added"
                                : "Options menu: script not recognized");
            }
        }
        return o.copy.Empty() ? game() : LoadWith(resource, o.copy, loader, a1, a2, a3, a4, a5);
    }
    if (size != kTitleScriptSize) {
        return game();
    }
    TitleCopy& t = Title();
    {
        std::scoped_lock lock(BuildMutex());
        if (!t.tried) {
            t.tried = true;
            const bool built = GrowTitleScript(block, length);
            DebugLine(built ? "Title menu: Ostrevel and Quit entries added" : "Title menu: script not recognized");
            if (built) {
                // The settings rows live in the title copy, so they get their first labels as soon
                // as it exists.
                WriteAllRowLabels();
            }
        }
    }
    if (t.copy.Empty()) {
        return game();
    }
    // Done on each title load, since the saves may have changed since the copy was built, and
    // before the game sees the copy.
    WriteTitleItemLabels(HasSaves());
    return LoadWith(resource, t.copy, loader, a1, a2, a3, a4, a5);
}

u64 OnMenuCommand(u64 context, s32 command, u64 a2, u64 a3, u64 a4, u64 a5) {
    return Command({context}, a2, a3, a4, a5).Run(command);
}

u64 RefreshLabels(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    const u64 result = reinterpret_cast<Routine>(Routines().refresh_labels)(a0, a1, a2, a3, a4, a5);
    const MenuServices& s = Services();
    u32* flag = TextRefreshFlag();
    // Taking the change also clears it, so it is asked for only once the prompt cache is ready;
    // otherwise the change would be used up too early.
    if (s.prompt_swap_ready && s.prompt_swap_ready() && s.take_prompt_labels_changed &&
        s.take_prompt_labels_changed() && flag) {
        *flag = 1;
    }
    const s32 language = UiLanguage.load(std::memory_order_relaxed);
    if (language == g_commands.last_language) {
        return result;
    }
    g_commands.last_language = language;
    if (!Title().copy.Empty()) {
        // Uses the saves answer already shown, so a language change does not shift the items of a
        // menu that is up.
        WriteTitleItemLabels(Title().saves_shown);
        WriteAllRowLabels();
        WriteTrophiesLabel();
    }
    WriteOptionsLabels();
    if ((!Title().copy.Empty() || !Options().copy.Empty()) && flag) {
        *flag = 1;
    }
    return result;
}

// Runs the power-up menu's routine 120 times per second of real time, whatever the frame rate. A
// call may therefore run it several times or not at all, in which case the result is 0. Other
// operations, states and records go straight to the game.
u64 PacePowerUpMenu(u64 context, const u16* operation, u64 a2, u64 a3, u64 a4, u64 a5) {
    const auto game = [&] {
        return reinterpret_cast<Routine>(Routines().power_up)(context, reinterpret_cast<u64>(operation), a2, a3, a4,
                                                              a5);
    };
    if (*operation != 100 || Read<u32>(context + kContextState) != 312) {
        return game();
    }
    const Context c{context};
    Pacing& p = t_pacing;
    if (c.Depth() >= 16 || c.Current() != kPowerUpRecord || !PacedMenuScript(c.Block())) {
        p.last_ns = 0;
        return game();
    }
    const u64 now = Services().now_ns_for_test ? Services().now_ns_for_test() : static_cast<u64>(Host::SteadyNanos());
    u64 n = 1;
    if (p.context == context && p.last_ns != 0) {
        const u64 elapsed = now > p.last_ns ? now - p.last_ns : 0;
        // One step is due per 1'000'000'000 units. A frame of 16'666'667 ns adds 2'000'000'040, so
        // two steps run and 40 carry over. A gap above one second counts as one second, which
        // limits the catch-up to about 120 steps.
        p.remainder += elapsed > 1'000'000'000ull ? 120'000'000'000ull : elapsed * 120;
        n = p.remainder / 1'000'000'000ull;
        p.remainder %= 1'000'000'000ull;
    } else {
        p.remainder = 0;
        p.context = context;
    }
    p.last_ns = now;
    u64 result = 0;
    for (u64 i = 0; i < n; ++i) {
        result = game();
        // Once a step leaves the power-up record, the remaining steps would act on a different
        // one, so the loop ends and pacing starts afresh.
        if (c.Depth() >= 16 || c.Current() != kPowerUpRecord) {
            p.last_ns = 0;
            break;
        }
    }
    return result;
}

void ResetMenuForTest() {
    std::scoped_lock lock(BuildMutex());
    Title().copy.Clear();
    Title().tried = false;
    Title().saves_shown = false;
    Options().copy.Clear();
    Options().tried = false;
    g_commands = CommandState();
    // Pacing is kept per thread, so this resets just the calling thread's. The settings rows keep
    // their state.
    t_pacing = Pacing();
}

} // namespace Zeph::GameMenu
