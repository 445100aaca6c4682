/*
 * Keeps the trophy list and, on each frame, handles its input and paints it as one full-screen
 * window. ShowBrowser raises input capture, loads the grade icons' bytes, sets openRequested and
 * adds the layer; Draw takes that flag and resets selection and input. Draw polls the unlock mask
 * and rebuilds the entries when the mask or the language changes, so the list stays current while
 * open. Closing takes two steps: a frame sets closing, then a later frame that finds the buttons
 * released lowers the capture, removes the layer and clears shown.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/overlay_screens/trophies_ui.h"
#include "app/translation/translate.h"
#include "ui/key_state.h"
#include "ui/list_widgets.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph::TrophiesUi {

namespace {

using UiInput::Key;

// Trophies use bits 0 to 34, so a mask holding just those bits differs from this value even with
// every trophy unlocked.
constexpr u64 kUnknownMask = ~0ull;
constexpr s32 kLastRow = static_cast<s32>(kTrophyCount) - 1;
constexpr u32 kGold = IM_COL32(201, 158, 75, 255);
constexpr u32 kCream = IM_COL32(254, 243, 199, 255);
constexpr u32 kGrey = IM_COL32(156, 145, 131, 255);
constexpr u32 kGradeColours[4] = {IM_COL32(185, 139, 107, 255), IM_COL32(175, 181, 189, 255),
                                  IM_COL32(201, 158, 75, 255), IM_COL32(189, 205, 210, 255)};
constexpr const char* kGradeNames[4] = {"Bronze", "Silver", "Gold", "Platinum"};

// A plain pointer without synchronisation: set it before a browser can be drawn on another thread.
// While it is null the mask counts as unknown.
u64 (*g_mask_source)() = nullptr;

u64 ReadMask() {
    return g_mask_source ? g_mask_source() : kUnknownMask;
}

// Tests the held state, not the press: Draw waits on it for a release, both after opening and
// before the layer goes away.
bool BackHeld() {
    return UiInput::Down(Key::Escape) || UiInput::Down(Key::GamepadFaceRight);
}
bool ConfirmHeld() {
    return UiInput::Down(Key::GamepadFaceDown) || UiInput::Down(Key::Enter) || UiInput::Down(Key::KeypadEnter) ||
           UiInput::Down(Key::Space);
}
bool ConfirmPressed() {
    return UiInput::Pressed(Key::GamepadFaceDown) || UiInput::Pressed(Key::Enter) ||
           UiInput::Pressed(Key::KeypadEnter) || UiInput::Pressed(Key::Space);
}

ImFont* DisplayFont() {
    return UiKit::Fonts().display ? UiKit::Fonts().display : ImGui::GetFont();
}
ImFont* BodyFont() {
    return UiKit::Fonts().regular ? UiKit::Fonts().regular : ImGui::GetFont();
}

int Channel(float v) {
    return static_cast<int>(std::lround(v));
}

// Higher grades come first, so Platinum (3) leads. The trophy number breaks ties, which gives one
// fixed order although std::sort is not stable.
bool ByRarity(const ListEntry& a, const ListEntry& b) {
    return a.grade != b.grade ? a.grade > b.grade : a.number < b.number;
}

// Compares bytes, not letters by language rules: the common prefix first, then the shorter name
// wins ("Ab" before "Abc"). Hidden trophies share one name and so fall back to their numbers.
bool ByName(const ListEntry& a, const ListEntry& b) {
    const size_t n = std::min(a.name.size(), b.name.size());
    const int c = std::memcmp(a.name.data(), b.name.data(), n);
    if (c != 0) {
        return c < 0;
    }
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.number < b.number;
}

} // namespace

void SortEntries(std::span<ListEntry> entries, SortMode mode) {
    std::sort(entries.begin(), entries.end(), mode == SortMode::ByName ? &ByName : &ByRarity);
}

void SetUnlockMaskSource(u64 (*mask)()) {
    g_mask_source = mask;
}

Browser& TheBrowser() {
    static Browser browser;
    return browser;
}

// The exchange tests and takes the flag in one step, so of two simultaneous callers just one opens
// the browser.
void OpenBrowserForTest() {
    if (!TheBrowser().shown.exchange(true)) {
        ShowBrowser();
    }
}

// Expects shown to be set already. A second call while the browser is up would raise the capture
// twice, against the single lowering in Draw.
void ShowBrowser() {
    Browser& b = TheBrowser();
    Overlay::RaiseInputCapture();
    // Read while the browser is hidden, so Draw never sees them change; a failed read is retried
    // at the next opening.
    for (u32 g = 0; g < 4; ++g) {
        if (b.gradeIconBytes[g].empty()) {
            b.gradeIconBytes[g] = ReadTrophyIcon(GradeIconRows[g]);
        }
    }
    // Set before the layer is added, so that the first Draw already counts as the opening one.
    b.openRequested.store(true);
    Overlay::AddLayer(&b);
}

void Browser::Rebuild(u32 language, u64 mask) {
    const auto table = TrophyTable();
    for (u32 n = 0; n < kTrophyCount; ++n) {
        ListEntry& e = entries[n];
        e.number = n;
        e.grade = table[n].grade;
        // The unlock bit is tested first, so the hidden flag matters only while the trophy is
        // locked. With a mask of 5 (binary 101), trophies 0 and 2 are unlocked whatever their
        // flags say.
        e.state = (mask >> n) & 1 ? Unlocked : table[n].hidden ? Hidden : Locked;
        e.name = e.state == Hidden ? Translate(static_cast<s32>(language), "Hidden Trophy")
                                   : std::string(TrophyName(n, static_cast<s32>(language)));
    }
    SortEntries(entries, sortMode);
}

// Decodes into the pending slots, so the badges at the old size stay on screen until the new ones
// are ready. The kept bytes spare another read of the package.
void Browser::LoadBadges(u32 pixels) {
    for (u32 g = 0; g < 4; ++g) {
        const std::vector<u8>& bytes = gradeIconBytes[g];
        pendingGradeIcons[g] = Overlay::UiTexture::Load(bytes.data(), bytes.size(), static_cast<s32>(pixels));
    }
}

void Browser::Draw() {
    if (closing) {
        // While Back or the mouse button is still held the layer draws nothing but stays in place
        // with the capture raised, so the press that closed the browser is over before the capture
        // is lowered.
        if (BackHeld() || UiInput::Down(Key::MouseLeft)) {
            return;
        }
        closing = false;
        Overlay::LowerInputCapture();
        Overlay::RemoveLayer(this);
        // Cleared last: from here another thread may call ShowBrowser, and a RemoveLayer running
        // after its AddLayer would take the reopened browser away.
        shown.store(false);
        return;
    }
    const bool opening = openRequested.exchange(false);
    const u64 mask = ReadMask();
    const u32 language = static_cast<u32>(UiLanguage.load());
    const bool known = mask != kUnknownMask;
    // A mask that was unknown on the last frame also forces a rebuild, so a language change during
    // that time is not lost even though lastLanguage is updated only here.
    if (known && (opening || !maskValid || mask != lastMask || language != lastLanguage)) {
        Rebuild(language, mask);
        lastLanguage = language;
    }
    lastMask = mask;
    maskValid = known;
    if (opening) {
        selection = 0;
        inputArmed = false;
    }
    // Input counts only after a frame with everything released; otherwise the press that opened
    // the browser could also toggle the sort or select a row.
    if (!inputArmed && !BackHeld() && !ConfirmHeld() && !UiInput::Down(Key::MouseLeft)) {
        inputArmed = true;
    }

    const ImGuiIO& io = ImGui::GetIO();
    const float W = io.DisplaySize.x;
    const float H = io.DisplaySize.y;
    // The layout unit: the screen is at least 100 units wide and 56.25 high. At 1920 x 1080 both
    // quotients are 19.2, and on other shapes the tighter side decides. The negated test below
    // also catches NaN.
    const float u = std::min(H / 56.25f, W / 100.0f);
    if (!(u > 0)) {
        return;
    }

    // Badges: decoded at the size they are drawn, swapped in once ready; a size change waits
    // until the size has been steady for a moment.
    const double now = ImGui::GetTime();
    for (u32 g = 0; g < 4; ++g) {
        if (pendingGradeIcons[g].Ready()) {
            gradeIcons[g] = std::move(pendingGradeIcons[g]);
            pendingGradeIcons[g] = {};
        }
    }
    const float fb_scale = std::max(io.DisplayFramebufferScale.x, io.DisplayFramebufferScale.y);
    // Size in framebuffer pixels, not layout pixels: with u = 19.2 the badge is 51.84 wide, so 52
    // pixels are decoded at scale 1 and 104 at scale 2.
    const u32 bp = static_cast<u32>(std::max(1.0f, std::round(2.7f * u * fb_scale)));
    if (bp != iconPixels) {
        iconPixels = bp;
        // Each further size change moves the deadline, so a window being dragged causes one reload
        // 0.12 seconds after its last change instead of one per frame.
        reloadAt = now + 0.12;
    }
    if (opening) {
        for (u32 g = 0; g < 4; ++g) {
            // Opening does not wait for the delay. At an unchanged size only badges with neither a
            // finished nor a pending texture are loaded, which covers icons whose earlier read
            // failed.
            if (bp != loadedIconPixels || (pendingGradeIcons[g].Empty() && gradeIcons[g].Empty())) {
                const std::vector<u8>& bytes = gradeIconBytes[g];
                pendingGradeIcons[g] = Overlay::UiTexture::Load(bytes.data(), bytes.size(), static_cast<s32>(bp));
            }
        }
        loadedIconPixels = bp;
    } else if (bp != loadedIconPixels && now >= reloadAt) {
        LoadBadges(bp);
        loadedIconPixels = bp;
    }

    // Centres the 89-unit column; at 1920 x 1080 that leaves 105.6 pixels on each side. The max
    // calls below give sizes a floor in pixels so that text stays legible in a small window.
    const float px = (W - 89 * u) / 2;
    const float py = 3.5f * u;
    const float r = std::max(1.4f * u, 16.0f);
    const float T = std::max(2 * u, 22.0f);
    const float band_y = py + 3.4f * u;
    const float band_h = std::max(1.15f * u, 10.0f);
    const float ks = std::max(0.95f * u, 11.0f);
    const float cs = std::max(1.06f * u, 15.0f);
    const float footer_y = H - 2.8f * u;
    const float line_y = footer_y - ks - 1.2f * u;
    const float sp = std::round(u * 0.42f);

    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {px, py});
    // The vertical spacing must equal sp: the list relies on a row's height plus this gap being
    // exactly one pitch. It is rounded so that rows keep to whole pixels.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0.7f * u, sp});
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.23f * u);
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, std::max(0.6f * u, 7.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, 2.0f);
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, IM_COL32(20, 12, 10, 200));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, IM_COL32(131, 102, 57, 230));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, IM_COL32(177, 140, 73, 245));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, IM_COL32(201, 158, 75, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(23, 13, 9, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(43, 22, 14, 255));
    ImGui::PushStyleColor(ImGuiCol_Header, IM_COL32(75, 12, 10, 255));
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({W, H});
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav;
    if (ImGui::Begin("Trophies##TrophyBrowser", nullptr, kFlags)) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        ImFont* display = DisplayFont();
        ImFont* body = BodyFont();
        UiKit::DrawPanelBackdrop(list, {W, H});
        // The sine is mapped to 0..1, one pulse taking about three seconds.
        UiKit::DrawEmblem(list, {px + r, py + r}, r, 0.5f + 0.5f * std::sin(2.1f * static_cast<float>(now)));
        const std::string title = TranslateUi("Trophies");
        list->AddText(display, T, {px + 2 * r + 1.2f * u, py + r - T / 2}, kCream, title.c_str());
        UiKit::DrawMeanderBand(list, {px, band_y}, 89 * u, band_h, kGold, 1.8f);
        list->AddLine({px + 0.5f, line_y + 0.5f}, {px + 89 * u + 0.5f, line_y + 0.5f}, IM_COL32(201, 158, 75, 73), 1.0f);

        float pen = px + 89 * u;
        const std::string back = TranslateUi("Back");
        // Only sets the flag: this frame is still drawn to its end, and the closing branch takes
        // over on the next.
        if (ControlsUi::HintButton(list, pen, footer_y, ks, 1, back.c_str(), display, cs, inputArmed)) {
            closing = true;
        }
        // Without a mask there is no list or sort control, but Back keeps working.
        if (!known) {
            const std::string text = TranslateUi("Unavailable");
            list->AddText(body, 1.48f * u, {px, band_y + band_h + u}, kGrey, text.c_str());
        } else {
            const std::string sort =
                TranslateUi(sortMode == SortMode::ByRarity ? "Sort by name" : "Sort by rarity");
            const bool sort_hint = ControlsUi::HintButton(list, pen, footer_y, ks, 0, sort.c_str(), display, cs,
                                                          inputArmed);
            const float s = 1.7f * ks;
            if (UiKit::UsePadHints()) {
                UiKit::DrawPadButtonGlyph(list, {px + 0.5f * s, footer_y}, s, UiKit::PadDpadUp);
                UiKit::DrawPadButtonGlyph(list, {px + 1.75f * s, footer_y}, s, UiKit::PadDpadDown);
            } else {
                const char* keys = "↑ / ↓ · W / S";
                const float kw = std::max(display->CalcTextSizeA(0.46f * s, FLT_MAX, 0, keys).x + 0.62f * s, s);
                UiKit::DrawKeycap(list, {px + kw / 2, footer_y}, s, keys, display, kw, {0, 0});
            }

            const ImVec2 toggle0{px + 89 * u - 2.5f * u, band_y + band_h + 0.6f * u};
            const ImVec2 toggle_size{2.5f * u, 2.35f * u};
            ImGui::SetCursorScreenPos(toggle0);
            const bool toggle_button = ImGui::InvisibleButton("##SortTrophies", toggle_size);
            const bool hovered = ImGui::IsItemHovered();
            bool toggled = false;
            // Sorting moves the entries, so the selected trophy is remembered by number and looked
            // up again afterwards; the highlight stays on the same trophy, not on the same row.
            if (!closing && inputArmed && (sort_hint || toggle_button || ConfirmPressed())) {
                const u32 number = entries[static_cast<size_t>(selection)].number;
                sortMode = sortMode == SortMode::ByRarity ? SortMode::ByName : SortMode::ByRarity;
                SortEntries(entries, sortMode);
                for (s32 i = 0; i < static_cast<s32>(kTrophyCount); ++i) {
                    if (entries[static_cast<size_t>(i)].number == number) {
                        selection = i;
                    }
                }
                toggled = true;
            }
            const ImVec2 toggle1{toggle0.x + toggle_size.x, toggle0.y + toggle_size.y};
            list->AddRect(toggle0, toggle1, hovered ? IM_COL32(201, 158, 75, 204) : IM_COL32(201, 158, 75, 84),
                          0.23f * u, 0, 1.0f);
            const ImVec2 c{(toggle0.x + toggle1.x) / 2, (toggle0.y + toggle1.y) / 2};
            if (sortMode == SortMode::ByRarity) {
                const ImVec2 diamond[4] = {{c.x, c.y - 0.6f * u}, {c.x + 0.6f * u, c.y}, {c.x, c.y + 0.6f * u},
                                           {c.x - 0.6f * u, c.y}};
                list->AddPolyline(diamond, 4, kCream, ImDrawFlags_Closed, std::max(0.1f * u, 1.0f));
            } else {
                const ImVec2 a = display->CalcTextSizeA(1.46f * u, FLT_MAX, 0, "A");
                list->AddText(display, 1.46f * u, {c.x - a.x / 2, c.y - a.y / 2}, kCream, "A");
            }

            const float list_bottom = std::floor(line_y - 1.2f * u);
            const float y0 = toggle0.y + 2.35f * u + sp;
            // One gap is added because the last row needs none below it. At 1920 x 1080, avail is
            // 749.8 and a row wants 93.5, so 8 rows fit; the pitch is floored to 93, the row
            // height is 85 and the list is 736 high.
            const float avail = std::max(list_bottom - y0, 1.0f) + sp;
            const s32 rows = std::max(1, static_cast<s32>(std::round(avail / (4.87f * u))));
            const float pitch = std::max(std::floor(avail / static_cast<float>(rows)), sp + 1);
            const float list_h = pitch * static_cast<float>(rows) - sp;
            const float row_h = pitch - sp;
            visibleRows = rows;
            if (opening || toggled || pitch != rowPitch) {
                // Set before BeginChild so that it applies on this same frame. It makes the
                // selected row the last visible one, or shows the top if it is on the first page:
                // with 8 rows and a pitch of 93, row 10 gives 3 * 93 = 279.
                ImGui::SetNextWindowScroll({0, pitch * static_cast<float>(std::max(0, selection - rows + 1))});
            }
            rowPitch = pitch;
            // Anchored at the bottom, so the pixels lost by flooring the pitch end up above the
            // list and not over the footer line.
            ImGui::SetCursorScreenPos({px, list_bottom - list_h});
            if (ImGui::BeginChild("##TrophyList", {89 * u, list_h}, false, ImGuiWindowFlags_NoNav)) {
                const float row_w = std::max(ImGui::GetContentRegionAvail().x - 16 * u / 19.2f, 1.0f);
                if (inputArmed && !toggled) {
                    const s32 up = UiInput::Pressed(Key::UpArrow, true) || UiInput::Pressed(Key::GamepadDpadUp, true) ||
                                           UiInput::Pressed(Key::W, true)
                                       ? -1
                                       : 0;
                    const s32 down = UiInput::Pressed(Key::DownArrow, true) ||
                                             UiInput::Pressed(Key::GamepadDpadDown, true) ||
                                             UiInput::Pressed(Key::S, true)
                                         ? 1
                                         : 0;
                    const s32 page = (UiInput::Pressed(Key::PageDown, true) ? 1 : 0) -
                                     (UiInput::Pressed(Key::PageUp, true) ? 1 : 0);
                    // Up and down together cancel out, and a page is as many rows as are visible.
                    // The clamp stops at the ends: from row 30, a page down of 8 lands on 34.
                    const s32 next = std::clamp(selection + up + down + rows * page, 0, kLastRow);
                    if (next != selection) {
                        selection = next;
                        const float top = static_cast<float>(next) * pitch;
                        const float scroll = ImGui::GetScrollY();
                        // Scrolls no further than needed: a row above the view is aligned to the
                        // top, one below it to the bottom. From scroll 0, moving to row 8 gives
                        // 744 + 85 - 736 = 93, one pitch.
                        if (scroll > top) {
                            ImGui::SetScrollY(top);
                        } else if (top + row_h > scroll + list_h) {
                            ImGui::SetScrollY(top + row_h - list_h);
                        }
                    }
                }
                // The start of the content in screen space, which already moves with scrolling; a
                // click's distance from it gives the row without adding the scroll offset.
                const ImVec2 origin = ImGui::GetCursorScreenPos();
                if (inputArmed && UiInput::Pressed(Key::MouseLeft)) {
                    const ImVec2 m = io.MousePos;
                    const float dy = m.y - origin.y;
                    const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
                    // The bounds are checked before the conversion to an integer, and the clip
                    // test rejects rows that are scrolled out of view.
                    if (dy >= 0 && m.x >= origin.x && m.x < origin.x + row_w && dy < 35 * pitch && clip.Contains(m)) {
                        const s32 i = static_cast<s32>(dy / pitch);
                        // The gap between rows selects nothing: with a pitch of 93 and a height of
                        // 85, dy = 180 is 87 into row 1 and is ignored.
                        if (i <= kLastRow && dy - static_cast<float>(i) * pitch < row_h) {
                            selection = i;
                        }
                    }
                }
                // Closes a share of the remaining distance each frame, about 27% at 60 frames a
                // second. The cap at 1 prevents overshoot on a slow frame, and opening jumps
                // straight to the target.
                const float rate = opening ? 1.0f : std::min(16 * io.DeltaTime, 1.0f);
                const u32 selected = entries[static_cast<size_t>(selection)].number;
                for (u32 n = 0; n < kTrophyCount; ++n) {
                    const float target = n == selected ? 1.0f : 0.0f;
                    // Indexed by trophy number, not by row, so a fade carries on undisturbed
                    // through a re-sort. The snap below ends an approach that would otherwise only
                    // creep towards its target.
                    float& a = selectionAmount[n];
                    a += rate * (target - a);
                    if (std::fabs(target - a) < 0.01f) {
                        a = target;
                    }
                }

                ImDrawList* rows_list = ImGui::GetWindowDrawList();
                ImGuiListClipper clipper;
                // Only the visible rows are submitted. The clipper computes positions from this
                // fixed pitch, so every row has to advance the cursor by exactly that much.
                clipper.Begin(static_cast<int>(kTrophyCount), pitch);
                while (clipper.Step()) {
                    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                        DrawRow(rows_list, entries[static_cast<size_t>(i)], ImGui::GetCursorScreenPos(), row_w, row_h,
                                u, fb_scale);
                        // DrawRow only paints; this item moves the cursor on by row_h, and the
                        // item spacing adds sp to complete the pitch.
                        ImGui::Dummy({row_w, row_h});
                    }
                }
            }
            // EndChild and End are required even when their Begin returned false, hence their
            // place outside the conditions.
            ImGui::EndChild();
        }
    }
    ImGui::End();
    // The counts must match the pushes above: seven colours and five variables.
    ImGui::PopStyleColor(7);
    ImGui::PopStyleVar(5);

    if (inputArmed && (UiInput::Pressed(Key::Escape) || UiInput::Pressed(Key::GamepadFaceRight))) {
        closing = true;
    }
}

// Paints one row at R without touching the layout. The highlight amount a drives the frame,
// outline, name size and colours together; the grade label is measured before the name, since it
// limits the room the name has.
void Browser::DrawRow(ImDrawList* list, const ListEntry& e, ImVec2 R, float row_w, float row_h, float u,
                      float fb_scale) const {
    const float a = selectionAmount[e.number];
    const float c = std::clamp(a, 0.0f, 1.0f);
    // The frame's inset shrinks to zero as the highlight grows, so it appears to open out to the
    // row's full size.
    const float k = u * (1 - a);
    UiKit::DrawSelectionFrame(list, {R.x + 0.46f * k, R.y + 0.28f * k}, {R.x + row_w - 0.46f * k, R.y + row_h - 0.28f * k},
                              a, u / 19.2f);
    const float box = 2.95f * u;
    const ImVec2 b0{R.x + 0.95f * u, R.y + (row_h - box) / 2};
    const ImVec2 b1{b0.x + box, b0.y + box};
    list->AddRectFilled(b0, b1, IM_COL32(16, 9, 8, 255), 0.16f * u);
    const Overlay::UiTexture& badge = gradeIcons[e.grade & 3];
    // Until the badge is decoded, or if it could not be, the row shows just the empty box.
    if (badge.Ready() && badge.Width() > 0 && badge.Height() > 0) {
        const float scale = 2.7f * u / static_cast<float>(std::max(badge.Width(), badge.Height()));
        // Rounds to whole framebuffer pixels to keep the badge sharp: at scale 2, 10.3 becomes
        // 10.5. A 52-pixel badge drawn at 51.84 comes out at 52, one texel per pixel.
        const auto to_pixels = [fb_scale](float v) { return std::round(v * fb_scale) / fb_scale; };
        const float fw = std::max(to_pixels(badge.Width() * scale), 1 / fb_scale);
        const float fh = std::max(to_pixels(badge.Height() * scale), 1 / fb_scale);
        const ImVec2 at{to_pixels(b0.x + (box - fw) / 2), to_pixels(b0.y + (box - fh) / 2)};
        list->AddImage(badge.TextureId(), at, {at.x + fw, at.y + fh}, {0, 0}, {1, 1},
                       e.state == Unlocked ? IM_COL32_WHITE : IM_COL32(255, 255, 255, 138));
    }
    // The outline goes from kGold to kCream as c rises. Unlocked rows start at alpha 150 and
    // others at 68, but both reach 255 when selected.
    const float outline_alpha = e.state == Unlocked ? 150 + 105 * c : 68 + 187 * c;
    list->AddRect(b0, b1, IM_COL32(Channel(201 + 53 * c), Channel(158 + 85 * c), Channel(75 + 124 * c), Channel(outline_alpha)),
                  0.16f * u, 0, std::max(0.065f * u, 1.0f));

    ImFont* display = DisplayFont();
    ImFont* body = BodyFont();
    const std::string grade = TranslateUi(kGradeNames[e.grade & 3]);
    const u32 grade_colour = e.state == Hidden ? kGrey : kGradeColours[e.grade & 3];
    const float grade_w = body->CalcTextSizeA(u, FLT_MAX, 0, grade.c_str()).x;
    const float label_x = R.x + row_w - 1.1f * u - grade_w;
    const float label_top = R.y + (row_h - u) / 2;
    list->AddText(body, u, {label_x, label_top}, grade_colour, grade.c_str());
    // Skipped when its radius would be under half a pixel.
    if (0.12f * u >= 0.5f) {
        list->AddCircleFilled({label_x - 0.59f * u, label_top + 0.52f * u}, 0.12f * u, grade_colour, 12);
    }

    const float name_x = b0.x + box + 1.05f * u;
    float size = (1.48f + 0.07f * a) * u;
    const float width = display->CalcTextSizeA(size, FLT_MAX, 0, e.name.c_str()).x;
    const float room = std::max(label_x - name_x - 1.1f * u, 1.0f);
    // Text width grows in proportion to size, so one scaling is enough: 800 wide in a room of 600
    // gives 0.75 of the size.
    if (width > room) {
        size *= room / width;
    }
    // Centres the name, the gap and the status line as one block. It uses the size after
    // shrinking, so it has to follow the fit above.
    const float name_top = R.y + (row_h - size - 0.24f * u - u) / 2;
    const bool hidden = e.state == Hidden;
    const float base[3] = {hidden ? 156.0f : 245.0f, hidden ? 145.0f : 238.0f, hidden ? 131.0f : 220.0f};
    const float lit[3] = {255, 248, 230};
    const u32 name_colour = IM_COL32(Channel(base[0] + c * (lit[0] - base[0])), Channel(base[1] + c * (lit[1] - base[1])),
                                     Channel(base[2] + c * (lit[2] - base[2])), 255);
    list->AddText(display, size, {name_x, name_top}, name_colour, e.name.c_str());
    // A hidden trophy reads as locked here; only its replaced name and grey colours set it apart.
    const std::string status = TranslateUi(e.state == Unlocked ? "Unlocked" : "Locked");
    list->AddText(body, u, {name_x, name_top + size + 0.24f * u}, e.state == Unlocked ? kGold : kGrey, status.c_str());
}

} // namespace Zeph::TrophiesUi
