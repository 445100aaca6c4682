#pragma once
// The in-game menu's process state: the two grown script copies with the positions their label
// writers and commands use, the settings page's rows, and what the menu reaches outside itself.
#include <atomic>
#include <mutex>

#include "app/game_menu/script_writer.h"
#include "app/settings/settings.h"
#include "orbis/common/types.h"

namespace Zeph::GameMenu {

struct TitleCopy {
    GrownCopy copy;
    u64 trophies_slot = 0;
    u64 item_slots[7] = {};
    u64 item_names[7] = {}; // the "menuItem0Select" copies, whose digit follows the saves answer
    u64 first_item_operand = 0;
    u64 row_slots[10] = {};
    bool saves_shown = false;
    bool tried = false; // recognition ran; an empty copy then stays empty
};

struct OptionsCopy {
    GrownCopy copy;
    u64 slider_operand = 0;
    u32 vibration_record = 0; // forwarded after a vibration change
    u32 mute_record = 0;      // forwarded after a mute toggle
    u64 value_references[2] = {};
    // Which label groups were written, so a refresh rewrites only those.
    bool entry_labels = false;
    bool vibration_label = false;
    bool confirmation_label = false;
    bool silence_labels = false;
    bool tried = false;
    std::mutex build_mutex; // the first options load builds once, whichever thread loads it
};

// What the menu reaches in the rest of the runtime, handed in by start-up. A null entry does
// nothing (or answers false / 0).
struct MenuServices {
    bool (*has_gameplay_saves)() = nullptr;
    bool (*dialog_trace)() = nullptr;
    bool (*reflex_supported)() = nullptr;
    // The mute-in-background switch, read and written under the audio output's lock.
    bool (*is_muted)() = nullptr;
    void (*set_muted)(bool muted) = nullptr;
    u32 (*vibration)() = nullptr;
    void (*set_vibration)(u32 percent) = nullptr;
    // The first controller rumbles for 150 ms from now.
    void (*preview_rumble)() = nullptr;
    // The game's save dialog opens in its continue mode at its next opening while set.
    void (*set_continue_request)(bool on) = nullptr;
    // The trophies browser: its shown flag and what shows it (loads the icons it lacks, adds its
    // layer).
    std::atomic<bool>* trophies_shown = nullptr;
    void (*show_trophies)() = nullptr;
    // The controls and extras screen on a tab, unless it is up already.
    void (*open_controls)(u32 tab, bool from_title_menu) = nullptr;
    // Queues a restart with these settings; false when refused.
    bool (*post_restart)(const Settings& settings) = nullptr;
    // The live extras (vibration, mute, prompts, cursor, the eleven switches) into a record.
    void (*capture_live_extras)(Settings& settings) = nullptr;
    // Writes config.cfg's extras; throws on failure.
    void (*save_snapshot)() = nullptr;
    // Ends the run through the window system's quit event after `ms` milliseconds.
    void (*quit_after)(u32 ms) = nullptr;
    // Exchanges the prompt models' labels-changed flag with 0; whether the prompt cache is loaded.
    bool (*take_prompt_labels_changed)() = nullptr;
    bool (*prompt_swap_ready)() = nullptr;
    // The clock tests replace; the host's steady clock while null.
    u64 (*now_ns_for_test)() = nullptr;
};
void SetMenuServices(const MenuServices& services);
const MenuServices& Services();

TitleCopy& Title();
OptionsCopy& Options();

// Forgets both copies and the command state (tests).
void ResetMenuForTest();

} // namespace Zeph::GameMenu
