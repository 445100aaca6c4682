#pragma once
// The full-screen trophies browser, and the trophy store's unlock announcements.
#include <array>
#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "app/overlay_screens/trophy_table.h"
#include "orbis/common/types.h"
#include "ui/layer.h"
#include "ui/texture.h"

struct ImDrawList;
struct ImVec2;

namespace Zeph::TrophiesUi {

enum EntryState : u32 { Unlocked = 0, Locked = 1, Hidden = 2 };
enum class SortMode : u32 { ByName = 0, ByRarity = 1 };

struct ListEntry {
    u32 number = 0;
    u32 grade = 0;
    u32 state = Locked;
    std::string name;
};

// Puts the 35 entries in display order.
void SortEntries(std::span<ListEntry> entries, SortMode mode);

// The one browser; opened from the game's menu thread, drawn on the main thread.
class Browser final : public Overlay::Layer {
public:
    void Draw() override;

    std::array<ListEntry, kTrophyCount> entries{};
    float selectionAmount[kTrophyCount] = {};
    std::vector<u8> gradeIconBytes[4];
    Overlay::UiTexture gradeIcons[4];
    Overlay::UiTexture pendingGradeIcons[4];
    double reloadAt = 0;
    float rowPitch = 0;
    u32 iconPixels = 0;
    u32 loadedIconPixels = 0;
    u64 lastMask = 0;
    bool maskValid = false;
    u32 lastLanguage = 0;
    std::atomic<bool> shown{false};
    std::atomic<bool> openRequested{false};
    s32 selection = 0;
    bool inputArmed = false;
    bool closing = false;
    SortMode sortMode = SortMode::ByRarity;
    // Rows that fit the list in the last frame drawn.
    s32 visibleRows = 1;

private:
    void Rebuild(u32 language, u64 mask);
    void LoadBadges(u32 pixels);
    void DrawRow(ImDrawList* list, const ListEntry& e, ImVec2 top_left, float row_w, float row_h, float u,
                 float fb_scale) const;
};

Browser& TheBrowser();
// The game menu's trophies entry: shows the browser unless it is up or still closing.
void OpenBrowserForTest();
// The same once the caller has set `shown` itself (the menu takes the flag before it asks).
void ShowBrowser();

// The trophy store's announcement of one unlock: the trophy's name in the UI language and its
// icon to the trophy toast.
void AnnounceUnlock(u32 trophy_id);

// Where the browser reads the trophy store's unlock mask (all ones: not read); start-up hands in
// the store's.
void SetUnlockMaskSource(u64 (*mask)());

} // namespace Zeph::TrophiesUi
