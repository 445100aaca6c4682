/*
 * Draws and drives a full-screen ImGui screen of four tabs, each a list of rows with a detail pane
 * beside it. Open puts the one Screen on the overlay as a layer; from then on Draw lays out the
 * frame, lets the current tab draw itself, collects a mouse action and passes it to HandleInput,
 * which turns mouse, keys and pad into RunAction calls. Changed settings are marked in
 * settingsDirty and saved on the way out. Closing takes two steps: an action sets closeRequested,
 * and Draw removes the layer once no input is held. Costly shapes are recorded under a key and
 * copied while it matches.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/controls_ui/controls_tables.h"
#include "app/controls_ui/controls_ui.h"
#include "app/translation/translate.h"
#include "ui/key_labels.h"
#include "ui/key_state.h"
#include "ui/input_tracker.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph::ControlsUi {

namespace {

using UiInput::Key;
using UiInput::Pressed;

// Each hook is tested before use, so an empty one makes its action fail or do nothing.
ExtrasHooks g_hooks;

constexpr u32 kBright = IM_COL32(254, 243, 199, 255);
constexpr u32 kGold = IM_COL32(201, 158, 75, 255);
constexpr u32 kMuted = IM_COL32(156, 145, 131, 255);
constexpr u32 kShadow = IM_COL32(0, 0, 0, 220);
constexpr u32 kDark = IM_COL32(18, 5, 5, 255);
constexpr const char* kFailed = "Could not complete the action. Try again.";

// The clamp keeps the alpha inside its byte, so a blend that overshoots cannot spill into the
// other channels. An alpha of 0.35 gives 89.25, rounded to 89.
u32 Gold(float alpha) {
    return IM_COL32(201, 158, 75, static_cast<int>(std::lround(std::clamp(alpha, 0.0f, 1.0f) * 255)));
}

std::string Tr(const char* english) {
    return TranslateUi(english);
}

// Falls back to ImGui's current font, and BodyFont falls back to this one, so callers can measure
// and draw without testing for a missing font.
ImFont* DisplayFont() {
    return UiKit::Fonts().display ? UiKit::Fonts().display : ImGui::GetFont();
}
ImFont* BodyFont() {
    return UiKit::Fonts().regular ? UiKit::Fonts().regular : DisplayFont();
}

bool KeyboardStyle() {
    return !UiKit::UsePadHints();
}

// Does not check the index: callers pass 0 to 7, from a loop or a clamp. CheatOn builds on this
// test, so an unavailable cheat reads as off even when its flag is set.
bool CheatAvailable(s32 i) {
    return g_hooks.live_flags && g_hooks.live_available && g_hooks.live_available[i] != 0;
}
bool CheatOn(s32 i) {
    return CheatAvailable(i) && g_hooks.live_flags[i] != 0;
}

bool PressedLeft() {
    return Pressed(Key::LeftArrow) || Pressed(Key::A) || Pressed(Key::GamepadDpadLeft);
}
bool PressedRight() {
    return Pressed(Key::RightArrow) || Pressed(Key::D) || Pressed(Key::GamepadDpadRight);
}
// Leaves out A and D, which PressedLeft and PressedRight accept: HandleInput uses this to cancel
// ImGui's own navigation, which the arrows and the D-pad move.
bool SidewaysHeld() {
    return UiInput::Down(Key::LeftArrow) || UiInput::Down(Key::RightArrow) || UiInput::Down(Key::GamepadDpadLeft) ||
           UiInput::Down(Key::GamepadDpadRight);
}

// A section title: a layout item with its text in gold; G is 10 for the first title, 41 later.
void SectionTitle(float s, const char* text, bool first, float* top = nullptr) {
    const float g = first ? 10.0f : 41.0f;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 at = window->DC.CursorPos;
    const float width = std::max(ImGui::GetContentRegionAvail().x - 16 * s, 1.0f);
    // Reserves the height without submitting an item, so a title moves the rows down but cannot be
    // hovered or selected. At scale 1 the first title takes 34.75 pixels and a later one 65.75.
    ImGui::ItemSize(ImVec2(width, (1 + g + 23.75f) * s));
    ImGui::GetWindowDrawList()->AddText(DisplayFont(), 19 * s, {at.x + 8 * s, at.y + g * s}, kGold, Tr(text).c_str());
    if (top) {
        *top = at.y + g * s;
    }
}

} // namespace

// Copies the hooks, not what they point to: the flag arrays need at least eight entries and must
// outlive the screen's use of them.
void SetExtrasHooks(const ExtrasHooks& hooks) {
    g_hooks = hooks;
}

ScreenGeometry LayoutFor(float W, float H) {
    ScreenGeometry g{};
    // The unit is a hundredth of the width of the largest 16:9 frame that fits. At 1920x1080 it is
    // 19.2; at 2560x1080 the height limits it to 19.2 too, so the content is 1920 wide with a
    // margin of 320 on both sides.
    g.unit = std::min(W / 100.0f, H / 56.25f);
    const float u = g.unit;
    const float content = std::min(100 * u, W);
    g.margin = (W - content) / 2;
    g.left = g.margin + 5.5f * u;
    g.right = g.margin + content - 5.5f * u;
    g.header_top = 3.5f * u;
    g.band_top = g.header_top + 3.4f * u;
    g.band_height = std::max(1.15f * u, 10.0f);
    g.body_top = g.band_top + g.band_height + 1.6f * u;
    // The body takes the height left between the band and the hint line, so a screen taller than
    // 16:9 gets a longer list. At 1920x1080 it starts at 185.28 and is 814.08 high.
    g.body_height = H - g.body_top - 4.2f * u;
    g.list_width = 55 * u;
    // The pane starts 3.2 units right of the list and runs to the right margin. At 1920x1080 that
    // is x 1223.04 and a width of 591.36.
    g.detail_x = g.left + 55 * u + 3.2f * u;
    g.detail_width = g.right - g.detail_x;
    g.hint_y = H - 2.8f * u;
    return g;
}

Screen& TheScreen() {
    static Screen screen;
    return screen;
}

void Open(u32 tab, bool fromTitleMenu) {
    Screen& screen = TheScreen();
    // The exchange lets one caller in: while the screen is open, a second call returns without
    // touching its tab or its state. Draw sets the flag back to 0 as the last step of closing.
    if (screen.open.exchange(1) != 0) {
        return;
    }
    screen.initialTab = std::min(tab, 3u);
    screen.fromTitleMenu = fromTitleMenu ? 1 : 0;
    Overlay::RaiseInputCapture();
    // Raised after the tab and the title menu flag are stored and before the layer is added, so
    // the first Draw finds it set and starts from those values.
    screen.justOpened.exchange(1);
    Overlay::AddLayer(&screen);
}

// Carries out one action, whichever device asked for it. It changes state and draws nothing; the
// result shows when the tab is next drawn.
void Screen::RunAction(s32 action) {
    ListState& l = list;
    auto set_tab = [&](s32 tab) {
        // The list is told to reveal its selection only on a real change. The callers limit the
        // tab to 0 and 3, so paging stops at the ends and does not wrap.
        if (tab != l.tab) {
            l.tab = tab;
            l.revealSelection = 1;
        }
    };
    switch (action) {
    case Close:
        // Settings are written once, on leaving, however many changes were made. The mark is
        // cleared even when there is no save hook.
        if (settingsDirty) {
            if (g_hooks.save_settings) {
                g_hooks.save_settings();
            }
            settingsDirty = 0;
        }
        // Only a request: Draw takes the layer away later, when the button that asked for it is
        // up.
        closeRequested = 1;
        break;
    case PreviousTab: set_tab(std::max(l.tab - 1, 0)); break;
    case NextTab: set_tab(std::min(l.tab + 1, 3)); break;
    case StartCapture:
        // Rows 0 to 2 are switches with nothing to bind, so a capture can start from row 3 on.
        // Starting one also clears the message of an earlier failed write.
        if (l.selectedRow[1] > 2) {
            l.captureRow = l.selectedRow[1];
            bindingWriteFailed = 0;
        }
        break;
    case ResetRowAction:
        bindingWriteFailed = 0;
        ResetRow(l.selectedRow[1]);
        break;
    case PreviousPromptStyle:
    case NextPromptStyle: {
        const s32 style = UiKit::PromptStyle.load();
        // Steps through the four styles with wrap-around. Adding 3 goes back by one without a
        // negative remainder: from 0, (0 + 3) % 4 is 3, and the next step from 3 gives 0.
        UiKit::PromptStyle = action == NextPromptStyle ? (style + 1) % 4 : (style + 3) % 4;
        settingsDirty = 1;
        break;
    }
    case ToggleSingleButtonDodge:
        // Cleared before the write, so a message in the pane speaks of this attempt and not of an
        // earlier one.
        bindingWriteFailed = 0;
        SetSingleButtonDodge(singleButtonDodge == 0);
        break;
    case ToggleCursorHidden:
        Overlay::KeepCursorHidden = Overlay::KeepCursorHidden.load() ? 0 : 1;
        settingsDirty = 1;
        break;
    case ToggleCheat: {
        const s32 r = std::clamp(l.selectedRow[2], 0, 7);
        if (CheatAvailable(r)) {
            g_hooks.live_flags[r] = g_hooks.live_flags[r] == 0 ? 1 : 0;
            settingsDirty = 1;
        }
        break;
    }
    case ResetCheats:
        // Clears all eight flags, those of unavailable cheats included. Without a flag array the
        // loop does not run.
        for (s32 i = 0; g_hooks.live_flags && i < 8; ++i) {
            g_hooks.live_flags[i] = 0;
        }
        settingsDirty = 1;
        break;
    case CompileShaders:
        // A request that was accepted is not made twice. Draw's reset on opening leaves
        // compileScheduled alone, so the button still reads as scheduled after the screen is
        // closed and opened again.
        if (!compileScheduled) {
            compileScheduled = g_hooks.request_prebuild && g_hooks.request_prebuild() ? 1 : 0;
            // Zero stands for no action, here as in mouse_action. After a refusal DrawTools finds
            // its row's action here and shows the failure message.
            failedAction = compileScheduled ? 0 : CompileShaders;
        }
        break;
    case ImportSaves:
    case ResetSettings:
        // The request goes first, 0 for the import and 1 for the reset. Only when it is accepted
        // are pending settings saved and the screen closed; a refusal leaves the screen open, the
        // settings still marked, and the message under the button.
        if (g_hooks.post_ui_request && g_hooks.post_ui_request(action == ImportSaves ? 0 : 1)) {
            if (settingsDirty) {
                if (g_hooks.save_settings) {
                    g_hooks.save_settings();
                }
                settingsDirty = 0;
            }
            closeRequested = 1;
        } else {
            failedAction = action;
        }
        break;
    default:
        break;
    }
}

// Draws a title, a rule and a wrapped text, and returns the height where the text ends, so callers
// can stack more below it.
float Screen::DrawDetail(float u, float x, float top, float width, const std::string& title, const std::string& text) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImFont* font = DisplayFont();
    const float sd = std::max(1.45f * u, 18.0f);
    float size = sd;
    ImVec2 measured = font->CalcTextSizeA(size, FLT_MAX, 0.0f, title.c_str());
    // A title too wide for the pane shrinks to fit: one 600 wide in a pane of 400 at size 18 is
    // drawn at size 12.
    if (measured.x > width && measured.x > 0) {
        size *= width / measured.x;
    }
    // Centres a shrunk title in the height of a full-sized one. The rule below is placed from the
    // full size too, so it stays put as the selection moves between short and long titles.
    const float ty = top + (sd - size) / 2;
    dl->AddText(font, size, {x + 1.5f, ty + 1.5f}, kShadow, title.c_str());
    dl->AddText(font, size, {x, ty}, kBright, title.c_str());
    // The half puts the one-pixel line on the middle of a pixel row; on a boundary it would blur
    // over two.
    const float rule = std::floor(top + sd + 0.8f * u) + 0.5f;
    dl->AddLine({std::floor(x) + 0.5f, rule}, {std::floor(x + width) + 0.5f, rule}, Gold(55 / 255.0f), 1.0f);
    const float sb = std::max(1.24f * u, 17.0f);
    return DrawWrappedText(dl, BodyFont(), sb, {x, rule + 1.2f * u}, width, kMuted, text.c_str());
}

// Draw has already opened the list. This method, like those of the other tabs, must reach EndList
// on every path, which is why rows out of view are skipped inside the loop and never by returning.
void Screen::DrawTools(float u, float x, float top, float width, float right, s32& mouse_action) {
    const float s = list.uiScale;
    for (s32 row = 0; row < 3; ++row) {
        Rect r;
        const float h = ListRow(list, row, 62 * s, r, false);
        if (h >= 0) {
            DrawRowLabel(list, DisplayFont(), r.min.x, r.min.y, r.max.x, h, Tr(ToolRows[row].label).c_str(), false);
        }
    }
    EndList();
    const s32 row = std::clamp(list.selectedRow[0], 0, 2);
    const ToolRow& tool = ToolRows[row];
    float y = DrawDetail(u, x, top, width, Tr(tool.label), Tr(tool.description));
    // The first tool is available until it is scheduled, the second only when the screen came from
    // the title menu, the third always. HandleInput repeats these conditions for keys and pad, so
    // a change here has to be made there as well.
    const bool available = row == 0 ? !compileScheduled : row == 1 ? (fromTitleMenu & 1) != 0 : true;
    const float sb = std::max(1.24f * u, 17.0f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    y += 0.8f * sb;
    dl->AddLine({x, y}, {right, y}, Gold(58 / 255.0f), s);
    y += 0.8f * sb;
    const std::string label = Tr(row == 0 && compileScheduled ? "Compilation scheduled" : tool.button);
    const float sbt = std::max(1.15f * u, 16.0f);
    const float m = 13 * s;
    ImFont* font = DisplayFont();
    const float text_w = font->CalcTextSizeA(sbt, FLT_MAX, 0.0f, label.c_str()).x;
    const ImVec2 a{x, y};
    // The button fits its label plus padding but never passes the pane's width; when the cap
    // applies, the label is shrunk further down to fit.
    const ImVec2 b{x + std::min(text_w + 2 * m, width), y + 2.3f * sbt};
    bool hovered = false;
    bool held = false;
    bool pressed = false;
    // An unavailable button is drawn but not submitted to ImGui, so it cannot be hovered, focused
    // or pressed.
    if (available) {
        const ImGuiID id = ImGui::GetID("##ToolAction");
        const ImRect rect(a, b);
        ImGui::ItemSize(rect);
        if (ImGui::ItemAdd(rect, id)) {
            pressed = ImGui::ButtonBehavior(rect, id, &hovered, &held);
        }
    }
    dl->AddRectFilled(a, b, !available ? IM_COL32(30, 7, 5, 255) : (hovered || held) ? IM_COL32(185, 28, 28, 255)
                                                                                        : IM_COL32(80, 7, 7, 255),
                      2 * s);
    dl->AddRect({std::floor(a.x) + 0.5f, std::floor(a.y) + 0.5f}, {std::floor(b.x) - 0.5f, std::floor(b.y) - 0.5f},
                Gold(available ? 191 / 255.0f : 81 / 255.0f), 0.0f, ImDrawFlags_None, 1.0f);
    float size = sbt;
    const float room = std::max(b.x - a.x - 2 * m, 1.0f);
    if (text_w > room && text_w > 0) {
        size *= room / text_w;
    }
    dl->AddText(font, size, {a.x + m, (a.y + b.y - size) / 2}, available ? kBright : kMuted, label.c_str());
    y = b.y + 0.8f * sb;
    const char* message = nullptr;
    // Being unavailable comes before a failure, so the second row shows no stale error while it
    // cannot be used.
    if (row == 1 && !available) {
        message = "Available from the title menu.";
    } else if (failedAction == tool.action) {
        message = kFailed;
    }
    if (message) {
        DrawWrappedText(dl, BodyFont(), sb, {x, y}, width, kMuted, Tr(message).c_str());
    }
    // The press is passed back, not run here, so that the state does not change halfway through
    // the frame. Presses made before the input is armed are dropped.
    if (pressed && inputArmed) {
        mouse_action = tool.action;
    }
}

void Screen::DrawHelp(float u, float x, float top, float width) {
    const float s = list.uiScale;
    for (s32 row = 0; row < 29; ++row) {
        // A title is drawn where the category differs from the row before, so the rows of one
        // category must be adjacent in the table or its title appears twice. The comparison is by
        // text, not by pointer.
        if (row == 0 || std::string_view(HelpRows[row].category) != HelpRows[row - 1].category) {
            SectionTitle(s, HelpRows[row].category, row == 0);
        }
        Rect r;
        const float h = ListRow(list, row, 62 * s, r, false);
        if (h >= 0) {
            DrawRowLabel(list, DisplayFont(), r.min.x, r.min.y, r.max.x, h, Tr(HelpRows[row].option).c_str(), false);
        }
    }
    EndList();
    const HelpRow& help = HelpRows[std::clamp(list.selectedRow[3], 0, 28)];
    const float y = DrawDetail(u, x, top, width, Tr(help.option), Tr(help.help));
    const float sb = std::max(1.24f * u, 17.0f);
    DrawWrappedText(ImGui::GetWindowDrawList(), BodyFont(), sb, {x, y + 0.6f * sb}, width, kMuted,
                    Tr("Settings are applied automatically when you leave the menu, and the game restarts.").c_str());
}

void Screen::DrawCheats(float u, float x, float top, float width) {
    const float s = list.uiScale;
    s32 active = 0;
    for (s32 i = 0; i < 8; ++i) {
        active += CheatOn(i) ? 1 : 0;
    }
    float title_top = 0;
    // Taken before SectionTitle, which moves the cursor below the title; the count further down is
    // aligned to this position.
    const ImVec2 title_at = ImGui::GetCurrentWindow()->DC.CursorPos;
    SectionTitle(s, "Cheats", true, &title_top);
    if (active > 0) {
        const std::string count = fmt::format(fmt::runtime(Tr("Active: {}")), active);
        const float size = 14 * s;
        ImFont* font = DisplayFont();
        const ImVec2 m = font->CalcTextSizeA(size, FLT_MAX, 0.0f, count.c_str());
        // The right end of the title's width, less the 8 units by which the title text is set in
        // from the left. The count is drawn to end there, with its bottom 2 units above the
        // title's.
        const float end = title_at.x + std::max(ImGui::GetContentRegionAvail().x - 16 * s, 1.0f) - 8 * s;
        ImGui::GetWindowDrawList()->AddText(font, size, {end - m.x, title_top + 23.75f * s - 2 * s - m.y},
                                            IM_COL32(168, 138, 77, 255), count.c_str());
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    for (s32 row = 0; row < 8; ++row) {
        Rect r;
        const float h = ListRow(list, row, 62 * s, r, false);
        if (h < 0) {
            continue;
        }
        const bool available = CheatAvailable(row);
        std::string label = Tr(CheatRows[row].label);
        if (!available) {
            label += " (" + Tr("Unavailable") + ")";
        }
        const ImVec2 a{r.max.x - 214 * s, r.min.y + 6 * s};
        const ImVec2 b{r.max.x, r.min.y + 56 * s};
        DrawRowLabel(list, DisplayFont(), r.min.x, r.min.y, a.x - 22 * s, h, label.c_str(), !available);
        dl->AddRectFilled(a, b, kDark, 3 * s);
        // The border brightens with the row's highlight, from 0.35 at 0 to 0.75 at 1. An
        // unavailable cheat keeps a faint border whatever the highlight.
        const float alpha = available ? std::clamp(0.35f + 0.4f * h, 0.0f, 1.0f) : 0.18f;
        if (std::lround(alpha * 255) > 0) {
            dl->AddRect(a, b, Gold(alpha), 3 * s, ImDrawFlags_None, 1.2f);
        }
        const bool on = CheatOn(row);
        DrawOnOffPill(dl, a, b, s, h, Tr(on ? "On" : "Off").c_str(), on, available, DisplayFont());
        // The upper bounds are exclusive, so a click on the far edge is outside the switch. The
        // flag is changed on the spot here instead of through mouse_action.
        if (available && inputArmed && Pressed(Key::MouseLeft) && mouse.x >= a.x && mouse.y >= a.y &&
            mouse.x < b.x && mouse.y < b.y) {
            list.selectedRow[2] = row;
            g_hooks.live_flags[row] = g_hooks.live_flags[row] == 0 ? 1 : 0;
            settingsDirty = 1;
            // HandleInput runs later in the same frame and would take the row click as a second
            // toggle, undoing this one.
            list.clickedRow = -1;
            // The switch takes this click whole: the row under it (the last item submitted) would
            // report the same click when the button comes up and toggle the cheat back.
            if (ImGui::GetActiveID() == ImGui::GetItemID()) {
                ImGui::ClearActiveID();
            }
        }
    }
    EndList();
    const s32 row = std::clamp(list.selectedRow[2], 0, 7);
    const CheatRow& cheat = CheatRows[row];
    const float sb = std::max(1.24f * u, 17.0f);
    const float yd = DrawDetail(u, x, top, width, Tr(cheat.label), Tr(cheat.description));
    const float y1 = yd + 0.55f * sb;
    dl->AddLine({x, y1}, {x + width, y1}, Gold(31 / 255.0f), 1.0f);
    const float ya = y1 + std::max(0.46f * u, 6.0f);
    const float sc = std::max(0.8f * u, 12.0f);
    const float sa = std::max(1.05f * u, 14.0f);
    dl->AddText(DisplayFont(), sc, {x, ya + (1.2f * sa - sc) / 2}, kGold, Tr("Author").c_str());
    // The author starts 9.6 units in, beside its label, and is drawn as stored, without
    // translation. In a narrow pane the text still gets 60 pixels to wrap in.
    const float text_bottom = DrawWrappedText(dl, BodyFont(), sa, {x + 9.6f * u, ya}, std::max(width - 9.6f * u, 60.0f),
                                              IM_COL32(207, 196, 176, 255), cheat.author);
    // Takes the lower of the author text's end and the label's, so a one-line author does not pull
    // the rule up into the label.
    const float ye = std::max(text_bottom - 0.25f * sa, ya + 1.4f * sc);
    float y2 = ye + std::max(0.46f * u, 6.0f);
    dl->AddLine({x, y2}, {x + width, y2}, Gold(31 / 255.0f), 1.0f);
    // Without a note y2 stays at the rule, and the closing text moves up to it; with one, the text
    // follows the note's last line.
    if (cheat.note) {
        const float yn = y2 + 0.65f * sb;
        dl->AddText(DisplayFont(), sc, {x + 0.9f * u, yn}, kGold, Tr("Note").c_str());
        const float ns = std::max(1.1f * u, 15.0f);
        const float bottom = DrawWrappedText(dl, BodyFont(), ns, {x + 0.9f * u, yn + 1.35f * sc},
                                             std::max(width - 0.9f * u, 60.0f), IM_COL32(180, 168, 146, 255),
                                             Tr(cheat.note).c_str());
        // Drawn after the note because its length depends on how many lines the note wrapped to.
        dl->AddLine({x, yn}, {x, bottom - 0.35f * ns}, Gold(140 / 255.0f), std::max(0.12f * u, 1.8f));
        y2 = bottom;
    }
    DrawWrappedText(dl, BodyFont(), sb, {x, y2 + 0.6f * sb}, width, kMuted,
                    Tr("Cheats and patches apply as soon as you change them, and stay as you left them for the next launch.")
                        .c_str());
}

namespace {

// A chip's content: the first key of the row, or its pad input.
void DrawKeyChip(ImDrawList* dl, ImVec2 a, ImVec2 b, float s, const std::vector<std::string>& keys) {
    const ImVec2 c{(a.x + b.x) / 2, (a.y + b.y) / 2};
    const float kc = 26 * s;
    ImFont* font = DisplayFont();
    // An empty list of keys means the row is unbound, and the test must come before front() is
    // called.
    if (keys.empty()) {
        const std::string none = Tr("None");
        const ImVec2 m = font->CalcTextSizeA(13 * s, FLT_MAX, 0.0f, none.c_str());
        dl->AddText(font, 13 * s, {c.x - m.x / 2, c.y - m.y / 2}, kMuted, none.c_str());
        return;
    }
    // Only the first key is shown. DrawControls relies on this when it puts only that key into the
    // row's shape key.
    const std::string& name = keys.front();
    const KeyLabelEntry* entry = FindKeyLabel(name);
    // Entries with a mouse button from 0 up are drawn as a small mouse with that button lit; a
    // negative value marks an ordinary key.
    if (entry && entry->mouse_button >= 0) {
        const float h = 1.1f * kc;
        const float w = 0.66f * h;
        const ImVec2 top{c.x - w / 2, c.y - h / 2};
        const ImVec2 bottom{c.x + w / 2, c.y + h / 2};
        const float split = top.y + 0.42f * h;
        const u32 lit = kBright;
        const u32 unlit = IM_COL32(21, 21, 26, 255);
        const u32 edge = IM_COL32(54, 54, 68, 255);
        dl->AddRectFilled(top, bottom, unlit, w / 2);
        // Buttons 0 and 1 light the left and right upper halves, and 3 lights a tab sticking out
        // of the left side. Button 2 is the wheel, drawn below, so that it covers the line between
        // the halves.
        if (entry->mouse_button == 0) {
            dl->AddRectFilled(top, {c.x, split}, lit, w / 2, ImDrawFlags_RoundCornersTopLeft);
        } else if (entry->mouse_button == 1) {
            dl->AddRectFilled({c.x, top.y}, {bottom.x, split}, lit, w / 2, ImDrawFlags_RoundCornersTopRight);
        } else if (entry->mouse_button == 3) {
            dl->AddRectFilled({top.x - 0.12f * w, split + 0.1f * h}, {top.x + 0.08f * w, split + 0.3f * h}, lit, 1.0f);
        }
        dl->AddRect(top, bottom, edge, w / 2, ImDrawFlags_None, 1.2f);
        dl->AddLine({top.x, split}, {bottom.x, split}, edge, 1.2f);
        dl->AddLine({c.x, top.y}, {c.x, split}, edge, 1.2f);
        const ImVec2 wa{c.x - 0.08f * w, top.y + 0.12f * h};
        const ImVec2 wb{c.x + 0.08f * w, top.y + 0.32f * h};
        dl->AddRectFilled(wa, wb, entry->mouse_button == 2 ? lit : unlit, 0.08f * w);
        dl->AddRect(wa, wb, entry->mouse_button == 2 ? lit : IM_COL32(168, 138, 77, 255), 0.08f * w);
        return;
    }
    std::string label;
    if (entry) {
        label = Tr(entry->label.c_str());
    } else {
        // An unknown name from the file is shown as text, never used as a format.
        label = name;
        // The byte goes through unsigned char because toupper is undefined for negative values,
        // which the bytes of a non-ASCII name can be.
        std::transform(label.begin(), label.end(), label.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    }
    ImVec2 arrow{0, 0};
    // Compares the stored name, not the translated label, so the arrow does not depend on the
    // language.
    if (name == "up") arrow = {0, -1};
    if (name == "down") arrow = {0, 1};
    if (name == "left") arrow = {-1, 0};
    if (name == "right") arrow = {1, 0};
    // The keycap fits its width and its text into the chip's width, so the chip holds it.
    UiKit::DrawKeycap(dl, c, kc, label.c_str(), font, b.x - a.x - 12 * s, arrow);
}

void DrawPadChip(ImDrawList* dl, ImVec2 a, ImVec2 b, float s, s32 row, const std::string& name) {
    const ImVec2 c{(a.x + b.x) / 2, (a.y + b.y) / 2};
    ImFont* font = DisplayFont();
    auto text = [&](const std::string& t) {
        const ImVec2 m = font->CalcTextSizeA(15 * s, FLT_MAX, 0.0f, t.c_str());
        // Clipped to the chip only when wider than it: a clip rect starts a draw command.
        const bool clip = m.x > b.x - a.x;
        if (clip) {
            dl->PushClipRect(a, b, true);
        }
        dl->AddText(font, 15 * s, {c.x - m.x / 2, c.y - m.y / 2}, kBright, t.c_str());
        if (clip) {
            dl->PopClipRect();
        }
    };
    // No stored name means the row's default glyph. The photo and dodge rows show a dash instead,
    // as does any row whose name is "unmapped".
    if (name.empty()) {
        if (row == kPhotoRow || row == kDodgeRow) {
            text("\xE2\x80\x94");
        } else {
            UiKit::DrawPadButtonGlyph(dl, c, 26 * s, ControlsRows[row].glyph);
        }
        return;
    }
    if (name == "unmapped") {
        text("\xE2\x80\x94");
        return;
    }
    // A name found in the table gets its glyph; any other is shown in capitals, so an unfamiliar
    // binding stays readable.
    for (const PadInput& p : PadInputs) {
        if (name == p.name) {
            UiKit::DrawPadButtonGlyph(dl, c, 26 * s, p.glyph);
            return;
        }
    }
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    text(upper);
}

} // namespace

namespace {

Rect Moved(const Rect& r, float dx, float dy) {
    return {{r.min.x + dx, r.min.y + dy}, {r.max.x + dx, r.max.y + dy}};
}

// A row's ShapeRecord key, or 0 when the row must be drawn afresh: its text is placed on whole
// pixels and cut at the clip rect, so a copy needs the same fraction of a pixel and a row wholly
// inside the list.
u64 RowShapeKey(ImDrawList* dl, const Rect& r, float h, float s, std::initializer_list<std::string_view> texts) {
    const ImVec4 clip = dl->_CmdHeader.ClipRect;
    if (r.min.x < clip.x || r.min.y < clip.y || r.max.x > clip.z || r.max.y > clip.w) {
        return 0;
    }
    ShapeKey key;
    // The height goes in as its fraction only, so a list scrolled by whole pixels still copies its
    // rows: from 200.25 to 180.25 the key is the same, to 180.5 it is not. The sides go in whole,
    // so a move sideways redraws. A changing highlight h also redraws the row.
    key.Add(h).Add(s).Add(r.min.x).Add(r.max.x).Add(r.min.y - std::floor(r.min.y))
        .Add(UiKit::UsePlayStationGlyphs()).Add(ImGui::GetIO().Fonts->TexID);
    for (const std::string_view text : texts) {
        // The length follows the text so that the texts "ab", "c" and "a", "bc" do not give the
        // same bytes.
        key.Add(text.data(), text.size()).Add(text.size());
    }
    // Zero is kept for rows that must be drawn afresh, so a key that happens to come out as zero
    // becomes 1.
    return key.value == 0 ? 1 : key.value;
}

} // namespace

// Rows 0 to 2 are switches and the rest are bindings. ListRow is called for each row shown, even
// when its picture is then copied, because it also handles the selection and clicks; only the
// drawing after it may be skipped.
void Screen::DrawControls(float u, float x, float top, float width, s32& mouse_action) {
    const float s = list.uiScale;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float t = static_cast<float>(ImGui::GetTime());
    SectionTitle(s, "Controls", true);
    // Row 0: the prompt style switch.
    {
        Rect r;
        const float h = ListRow(list, 0, 62 * s, r, true);
        if (h >= 0) {
            const std::string label = Tr(ControlsRows[0].label);
            const s32 style = std::clamp(UiKit::PromptStyle.load(), 0, 3);
            const std::string caption = Tr(PromptStyleNames[style]);
            const u64 key = RowShapeKey(dl, r, h, s, {label, caption});
            if (!rowShapes[0].Replay(dl, key, r.min)) {
                rowShapes[0].Begin(dl);
                const ImVec2 a{r.max.x - 214 * s, r.min.y + 6 * s};
                const ImVec2 b{r.max.x, r.min.y + 56 * s};
                DrawRowLabel(list, DisplayFont(), r.min.x, r.min.y, a.x - 22 * s, h, label.c_str(), false);
                dl->AddRectFilled(a, b, kDark, 3 * s);
                dl->AddRect(a, b, Gold(0.35f + 0.4f * h), 3 * s, ImDrawFlags_None, 1.2f);
                const ArrowAreas arrows =
                    DrawOnOffPill(dl, a, b, s, h, caption.c_str(), style != 0, true, DisplayFont());
                rowShapes[0].End(dl, key, r.min);
                // Kept from the row's corner: a replayed row moves them with it.
                promptArrows = {Moved(arrows.left, -r.min.x, -r.min.y), Moved(arrows.right, -r.min.x, -r.min.y)};
            }
            // The arrow areas are stored relative to the row's corner, so they are moved back to
            // where the row is in this frame.
            const Rect left = Moved(promptArrows.left, r.min.x, r.min.y);
            const ImVec2 m = ImGui::GetIO().MousePos;
            // A click on the left arrow steps back. A click elsewhere on the row sets no action
            // and reaches HandleInput as a plain row click, which steps forward.
            if (list.clickedRow == 0 && ImGui::IsMouseReleased(ImGuiMouseButton_Left) && m.x >= left.min.x &&
                m.y >= left.min.y && m.x < left.max.x && m.y < left.max.y) {
                mouse_action = PreviousPromptStyle;
            }
        }
    }
    for (s32 row = 1; row <= 2; ++row) {
        Rect r;
        const float h = ListRow(list, row, 62 * s, r, true);
        if (h < 0) {
            continue;
        }
        // The state is read anew each frame, and its caption is part of the key, so a switch
        // changed by any route is redrawn.
        const bool on = row == 1 ? singleButtonDodge != 0 : Overlay::KeepCursorHidden.load() != 0;
        const std::string label = Tr(ControlsRows[row].label);
        const std::string caption = Tr(on ? "On" : "Off");
        const u64 key = RowShapeKey(dl, r, h, s, {label, caption});
        if (rowShapes[row].Replay(dl, key, r.min)) {
            continue;
        }
        rowShapes[row].Begin(dl);
        const ImVec2 a{r.max.x - 214 * s, r.min.y + 6 * s};
        const ImVec2 b{r.max.x, r.min.y + 56 * s};
        DrawRowLabel(list, DisplayFont(), r.min.x, r.min.y, a.x - 22 * s, h, label.c_str(), false);
        dl->AddRectFilled(a, b, kDark, 3 * s);
        dl->AddRect({a.x + 0.5f, a.y + 0.5f}, {b.x - 0.5f, b.y - 0.5f}, Gold(0.35f + 0.4f * h), 3 * s,
                    ImDrawFlags_None, 1.2f);
        DrawOnOffPill(dl, a, b, s, h, caption.c_str(), on, true, DisplayFont());
        rowShapes[row].End(dl, key, r.min);
    }
    // The width of a pad chip, 76.6 at scale 1; the key chip is 1.15 times as wide, 88.09. The
    // headings and the chips below both use it, so they stay in line.
    const float wc = (22 + 2.1f * 26) * s;
    for (s32 row = 3; row < kControlsRows; ++row) {
        if (ControlsRows[row].section) {
            float title_top = 0;
            const ImVec2 at = ImGui::GetCurrentWindow()->DC.CursorPos;
            SectionTitle(s, ControlsRows[row].section, false, &title_top);
            if (row == 3) {
                const float right = at.x + std::max(ImGui::GetContentRegionAvail().x - 16 * s, 1.0f);
                const std::string heads[2] = {Tr("Gamepad"), Tr("M&K")};
                // The same offsets from the right edge as the chips below. With the edge at 1000
                // and scale 1, the pad column runs from 825.31 to 901.91 and the key column from
                // 911.91 to 1000.
                const float lefts[2] = {right - 2.15f * wc - 10 * s, right - 1.15f * wc};
                const float col_w[2] = {wc, 1.15f * wc};
                float k = 1.0f;
                for (int i = 0; i < 2; ++i) {
                    const float w = DisplayFont()->CalcTextSizeA(19 * s, FLT_MAX, 0.0f, heads[i].c_str()).x;
                    if (w > 0) {
                        // Both headings share the smaller scale, so they look alike even if one
                        // alone is too long. An 80-pixel heading in the 76.6 column has 72.6 to
                        // use, which gives about 0.91; it never goes above 1.
                        k = std::min(k, (col_w[i] - 4 * s) / w);
                    }
                }
                for (int i = 0; i < 2; ++i) {
                    const ImVec2 m = DisplayFont()->CalcTextSizeA(19 * s * k, FLT_MAX, 0.0f, heads[i].c_str());
                    dl->AddText(DisplayFont(), 19 * s * k, {lefts[i] + (col_w[i] - m.x) / 2, title_top + 19 * s - m.y},
                                kGold, heads[i].c_str());
                }
            }
        }
        // The row is left out while single-button dodge is off. Draw's row stepping hops over it
        // for the same reason, so the selection does not land on a row that is not there.
        if (row == kDodgeRow && !singleButtonDodge) {
            continue;
        }
        Rect r;
        const float h = ListRow(list, row, 62 * s, r, false);
        if (h < 0) {
            continue;
        }
        // A captured row pulses: drawn afresh every frame.
        const bool captured = list.captureRow == row;
        const std::string label = Tr(ControlsRows[row].label);
        const std::string pad = PadBinding(row);
        const std::string first_key = keyBindings[row].empty() ? std::string() : keyBindings[row].front();
        const u64 key = captured ? 0 : RowShapeKey(dl, r, h, s, {label, pad, first_key});
        // With key 0 the row is drawn straight into the list and nothing is recorded, so End below
        // is skipped under the same test.
        if (key != 0) {
            if (rowShapes[row].Replay(dl, key, r.min)) {
                continue;
            }
            rowShapes[row].Begin(dl);
        }
        const float R = r.max.x;
        const ImVec2 pad_a{R - 2.15f * wc - 10 * s, r.min.y + 6 * s};
        const ImVec2 pad_b{R - 1.15f * wc - 10 * s, r.min.y + 56 * s};
        const ImVec2 key_a{R - 1.15f * wc, r.min.y + 6 * s};
        const ImVec2 key_b{R, r.min.y + 56 * s};
        DrawRowLabel(list, DisplayFont(), r.min.x, r.min.y, pad_a.x - 36 * s, h, label.c_str(), false);
        // The arrow slides towards the chips as the row lights up: its tip is 13 units away at
        // highlight 0 and 9 at 1.
        const float tip = pad_a.x - 9 * s - 4 * (1 - h) * s;
        const float mid = r.min.y + 31 * s;
        // Two passes cross-fade the arrow, the dull colour at 1 - h and the bright one at h.
        for (int pass = 0; pass < 2; ++pass) {
            const float alpha = pass == 0 ? 1 - h : h;
            const u32 colour = pass == 0 ? IM_COL32(168, 138, 77, static_cast<int>(alpha * 255))
                                         : IM_COL32(254, 243, 199, static_cast<int>(alpha * 255));
            dl->AddLine({tip - 18 * s, mid}, {tip - 4 * s, mid}, colour, 2.2f * s);
            dl->AddTriangleFilled({tip, mid}, {tip - 8 * s, mid - 4.96f * s}, {tip - 8 * s, mid + 4.96f * s}, colour);
        }
        // Swings between 0 and 1, once in about 0.84 seconds.
        const float p = 0.5f + 0.5f * std::sin(7.5f * t);
        for (int column = 0; column < 2; ++column) {
            const ImVec2 a = column == 0 ? pad_a : key_a;
            const ImVec2 b = column == 0 ? pad_b : key_b;
            // A captured row has both chips pulsing and empty, since either a pad or a key press
            // may answer it.
            if (captured) {
                dl->AddRectFilled(a, b, Gold(0.1f + 0.28f * p), 3 * s);
                dl->AddRect(a, b, IM_COL32(254, 243, 199, static_cast<int>((0.35f + 0.65f * p) * 255)), 3 * s,
                            ImDrawFlags_None, 2.0f);
                continue;
            }
            dl->AddRectFilled(a, b, kDark, 3 * s);
            dl->AddRect(a, b, Gold(0.35f + 0.4f * h), 3 * s, ImDrawFlags_None, 1.2f);
            if (column == 0) {
                DrawPadChip(dl, a, b, s, row, PadBinding(row));
            } else {
                DrawKeyChip(dl, a, b, s, keyBindings[row]);
            }
        }
        if (key != 0) {
            rowShapes[row].End(dl, key, r.min);
        }
    }
    EndList();
    const s32 r = list.selectedRow[1];
    float y;
    // The help table for switches is read with rows 0 to 2; binding rows share one text.
    if (r > 2) {
        y = DrawDetail(u, x, top, width, Tr("Remap Controls"),
                       Tr("Select an action, then press the controller/keyboard/mouse key you want to map."));
    } else {
        y = DrawDetail(u, x, top, width, Tr(ControlsRows[r].label), Tr(SettingRowHelp[r]));
    }
    if (bindingWriteFailed) {
        const float sb = std::max(1.24f * u, 17.0f);
        DrawWrappedText(dl, BodyFont(), sb, {x, y + 0.6f * sb}, width, kMuted, Tr(kFailed).c_str());
    }
}

// Runs once a frame: reset after opening, leave if closing, then backdrop, header, list with its
// pane and hint line. Input is handled last, after the window has ended.
void Screen::Draw() {
    ListState& l = list;
    if (justOpened.exchange(0) == 1) {
        // Clearing inputArmed makes HandleInput ignore input until the buttons are up, so the
        // press that opened the screen does not also confirm its first row.
        closeRequested = inputArmed = settingsDirty = bindingWriteFailed = 0;
        l.waitForRelease = 0;
        focusWindow = l.revealSelection = 1;
        failedAction = 0;
        l.tab = static_cast<s32>(initialTab);
        std::fill(std::begin(l.selectedRow), std::end(l.selectedRow), 0);
        // Row numbers start at 0, so -1 is what says that no row is clicked, captured or to be
        // scrolled to.
        l.scrollToRow = l.clickedRow = l.captureRow = -1;
        LoadBindings();
    }
    if (closeRequested) {
        // Nothing is drawn while a button is still held, but capture stays up: lowered earlier,
        // the press that closed the screen would go on to whatever reads input next.
        if (AnyInputHeld()) {
            return;
        }
        closeRequested = 0;
        Overlay::LowerInputCapture();
        Overlay::RemoveLayer(this);
        // Last, so that Open cannot add the layer again before it has been removed.
        open = 0;
        return;
    }
    const ImGuiIO& io = ImGui::GetIO();
    const float W = io.DisplaySize.x;
    const float H = io.DisplaySize.y;
    const ScreenGeometry geo = LayoutFor(W, H);
    const float u = geo.unit;
    const float left = geo.left;
    const float right = geo.right;
    const float t0 = geo.header_top;
    const float band_top = geo.band_top;
    const float hb = geo.band_height;
    const float body_top = geo.body_top;
    const float body_h = geo.body_height;
    const float list_w = geo.list_width;
    const float detail_x = geo.detail_x;
    const float detail_w = geo.detail_width;
    const float hint_y = geo.hint_y;
    // Sizes in the lists are written for 1920x1080, where the unit is 19.2 and the scale 1. At
    // 2560x1440 it is about 1.33, and it does not drop below 0.6, which keeps small windows
    // legible.
    l.uiScale = std::max(u / 19.2f, 0.6f);
    const float t = static_cast<float>(ImGui::GetTime());

    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({W, H});
    ImGui::SetNextWindowCollapsed(false);
    // Focus is taken on the first frame, and again whenever ImGui's navigation is inactive,
    // because row stepping below asks for a focused window.
    if (focusWindow || !io.NavActive) {
        ImGui::SetNextWindowFocus();
        focusWindow = 0;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    const bool visible = ImGui::Begin("Controls and Extras##HelpControls", nullptr,
                                      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                          ImGuiWindowFlags_NoSavedSettings |
                                          ImGuiWindowFlags_NoBringToFrontOnFocus);
    s32 mouse_action = 0;
    if (visible) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // The font texture is part of the key because recorded vertices hold coordinates into the
        // atlas; a rebuilt atlas would make them show the wrong glyphs.
        const u64 size_key = ShapeKey().Add(W).Add(H).Add(ImGui::GetIO().Fonts->TexID).value;
        if (!backdropShape.Replay(dl, size_key, {0, 0})) {
            backdropShape.Begin(dl);
            UiKit::DrawPanelBackdrop(dl, {W, H});
            backdropShape.End(dl, size_key, {0, 0});
        }
        // Row stepping.
        const bool modifiers = UiInput::Down(Key::LeftCtrl) || UiInput::Down(Key::RightCtrl) ||
                               UiInput::Down(Key::LeftAlt) || UiInput::Down(Key::RightAlt) ||
                               UiInput::Down(Key::LeftSuper) || UiInput::Down(Key::RightSuper);
        // Rows do not step while a binding is being captured or its button released, when an arrow
        // press is the answer and not a move, nor while a modifier is held.
        if (inputArmed && l.captureRow < 0 && !l.waitForRelease && !modifiers &&
            ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
            const int step = UiKit::ReadListNavigation();
            if (step != 0) {
                const s32 rows = RowsPerTab[l.tab];
                s32& sel = l.selectedRow[l.tab];
                s32 next = std::clamp(sel + step, 0, rows - 1);
                // Steps on from the hidden row in the same direction: going down from the row
                // above it lands on the row below it. The clamp keeps the result in the list.
                if (l.tab == 1 && !singleButtonDodge && next == kDodgeRow) {
                    next = std::clamp(kDodgeRow + step, 0, rows - 1);
                }
                if (next != sel) {
                    sel = next;
                    l.revealSelection = 1;
                }
            }
        }
        // Header.
        const float r = std::max(1.4f * u, 16.0f);
        const ImVec2 emblem{left + r, t0 + r};
        // The emblem pulses all the time, so it is drawn outside the recorded header.
        UiKit::DrawEmblem(dl, emblem, r, std::clamp(0.5f + 0.5f * std::sin(2.1f * t), 0.0f, 1.0f));
        ImFont* font = DisplayFont();
        const std::string title = Tr("Controls and Extras");
        const float st = std::max(2 * u, 22.0f);
        const float title_x = left + 2 * r + 1.2f * u;
        const float sa = std::max(1.5f * u, 16.0f);
        const float ga = 1.2f * sa;
        const float ge = 0.75f * sa;
        const bool keyboard = KeyboardStyle();
        float hint_w;
        const float kh = 0.85f * 1.3f * sa;
        if (keyboard) {
            const float wu = font->CalcTextSizeA(0.46f * kh, FLT_MAX, 0.0f, "PG UP").x;
            const float wd = font->CalcTextSizeA(0.46f * kh, FLT_MAX, 0.0f, "PG DN").x;
            // Both captions are measured and the wider one sets the width, so the two page keys
            // come out the same size.
            hint_w = std::max(kh, 0.62f * kh + std::max(wu, wd));
        } else {
            hint_w = 1.9f * 1.3f * sa;
        }
        static const char* const kTabs[4] = {"Tools", "Controls", "Cheats and Patches", "Help"};
        std::string tabs[4];
        float tab_w[4];
        float tabs_total = 0;
        for (int i = 0; i < 4; ++i) {
            tabs[i] = Tr(kTabs[i]);
            tab_w[i] = font->CalcTextSizeA(sa, FLT_MAX, 0.0f, tabs[i].c_str()).x;
            tabs_total += tab_w[i];
        }
        const float title_w = font->CalcTextSizeA(st, FLT_MAX, 0.0f, title.c_str()).x;
        const float strip = 3 * ga + 2 * ge + 2 * hint_w + tabs_total;
        const float available = std::max(right - title_x, 1.0f);
        // The strip holds four tabs, three gaps between them, and a page hint with its gap at
        // either end. If that and the title need 1250 pixels and 1000 are there, everything is
        // drawn at 0.8; with room to spare the scale stays 1.
        const float k = std::min(1.0f, available / (strip + ge + title_w));
        const float centre = t0 + r;
        // The header and its band change with the tab, the hint style and the language only; the
        // tab rectangles of the frame that drew it stay right while it is copied.
        ShapeKey header_key;
        // Takes the translated texts, so a change of language redraws the header.
        header_key.Add(size_key).Add(l.tab).Add(keyboard).Add(UiKit::UsePlayStationGlyphs()).AddText(title.c_str());
        for (const std::string& tab : tabs) {
            header_key.AddText(tab.c_str());
        }
        if (!headerShape.Replay(dl, header_key.value, {0, 0})) {
            headerShape.Begin(dl);
            dl->AddText(font, st * k, {title_x + 1.5f, centre - st * k / 2 + 1.5f}, kShadow, title.c_str());
            dl->AddText(font, st * k, {title_x, centre - st * k / 2}, kBright, title.c_str());
            float x = right - strip * k;
            auto page_hint = [&](bool previous) {
                const ImVec2 c{x + hint_w * k / 2, centre};
                if (keyboard) {
                    UiKit::DrawKeycap(dl, c, kh * k, previous ? "PG UP" : "PG DN", font, hint_w * k, {0, 0});
                } else {
                    UiKit::DrawPadButtonGlyph(dl, c, 1.3f * sa * k,
                                              previous ? UiKit::PadLeftShoulder : UiKit::PadRightShoulder);
                }
                x += hint_w * k;
            };
            page_hint(true);
            x += ge * k;
            for (int i = 0; i < 4; ++i) {
                const float ty = centre - sa * k / 2;
                if (i == l.tab) {
                    dl->AddText(font, sa * k, {x + 1.5f, ty + 1.5f}, kShadow, tabs[i].c_str());
                    dl->AddText(font, sa * k, {x, ty}, kBright, tabs[i].c_str());
                    const float ly = centre + 0.62f * sa * k;
                    dl->AddLine({x, ly}, {x + tab_w[i] * k, ly}, kGold, 2.0f);
                } else {
                    dl->AddText(font, sa * k, {x, ty}, kMuted, tabs[i].c_str());
                }
                // Kept for HandleInput, which tests clicks against it. The area reaches from 0.7
                // text sizes above the centre to 0.8 below, so it includes the underline at 0.62.
                tabRects[i] = {{x, centre - 0.7f * sa * k}, {x + tab_w[i] * k, centre + 0.8f * sa * k}};
                x += tab_w[i] * k + (i < 3 ? ga * k : 0);
            }
            x += ge * k;
            page_hint(false);
            UiKit::DrawMeanderBand(dl, {left, band_top}, right - left, hb, kGold, 1.8f);
            headerShape.End(dl, header_key.value, {0, 0});
        }

        // Tab contents and detail pane.
        static const char* const kIds[4] = {"##ToolsList", "##ControlsList", "##CheatsList", "##HelpList"};
        // True where left and right change a value: on the cheats tab and on the three switches of
        // the controls tab.
        const bool sideways = l.tab == 2 || (l.tab == 1 && l.selectedRow[1] <= 2);
        BeginList(l, kIds[l.tab], {left, body_top}, {list_w, body_h}, u, sideways);
        switch (l.tab) {
        case 0: DrawTools(u, detail_x, body_top, detail_w, right, mouse_action); break;
        case 1: DrawControls(u, detail_x, body_top, detail_w, mouse_action); break;
        case 2: DrawCheats(u, detail_x, body_top, detail_w); break;
        default: DrawHelp(u, detail_x, body_top, detail_w); break;
        }

        // Hint line.
        const float sp = std::max(1.06f * u, 15.0f);
        const float sh = std::max(0.95f * u, 11.0f);
        if (l.captureRow >= 0) {
            const std::string prompt = fmt::format(fmt::runtime(Tr("Press a button or key for {} · Esc cancels")),
                                                   Tr(ControlsRows[l.captureRow].label));
            // Pulses between 0.55 and 1, so the prompt never fades out.
            const float a = std::clamp(0.55f + 0.45f * (0.5f + 0.5f * std::sin(7.5f * t)), 0.0f, 1.0f);
            dl->AddText(font, sp, {left, hint_y - 0.55f * sp}, IM_COL32(254, 243, 199, static_cast<int>(a * 255)),
                        prompt.c_str());
        } else {
            struct Hint {
                int key;
                const char* label;
                s32 action;
            };
            // Room for the most a tab can add: two hints of its own and the one for going back,
            // which is always last.
            Hint hints[3];
            int count = 0;
            if (l.tab == 1) {
                const s32 row = l.selectedRow[1];
                static constexpr s32 kOptionActions[3] = {NextPromptStyle, ToggleSingleButtonDodge, ToggleCursorHidden};
                // The first hint follows the selected row: a switch names its own action, a
                // binding row offers a capture.
                hints[count++] = row <= 2 ? Hint{0, SettingRowHints[row], kOptionActions[row]}
                                          : Hint{0, "Reassign", StartCapture};
                hints[count++] = {3, "Reset to defaults", ResetRowAction};
            } else if (l.tab == 2) {
                hints[count++] = {0, "Toggle", ToggleCheat};
                hints[count++] = {3, "Reset all", ResetCheats};
            }
            hints[count++] = {1, "Back", Close};
            std::string captions[3];
            ShapeKey hint_key;
            hint_key.Add(size_key).Add(keyboard).Add(UiKit::UsePlayStationGlyphs());
            for (int i = 0; i < count; ++i) {
                captions[i] = Tr(hints[i].label);
                hint_key.Add(hints[i].key).AddText(captions[i].c_str());
            }
            // The hint line is copied while it stays the same; the clicks are still tested.
            const bool copied = hintShape.Replay(dl, hint_key.value, {0, 0});
            if (!copied) {
                hintShape.Begin(dl);
            }
            ImDrawList* hint_list = copied ? nullptr : dl;
            float pen = right;
            s32 clicked = 0;
            // Drawn right to left: the last hint first.
            for (int i = count - 1; i >= 0; --i) {
                if (HintButton(hint_list, pen, hint_y, sh, hints[i].key, captions[i].c_str(), font, sp,
                               inputArmed != 0)) {
                    clicked = hints[i].action;
                }
            }
            if (keyboard && !copied) {
                const char* text = "\xE2\x86\x91 / \xE2\x86\x93 \xC2\xB7 W / S";
                const float h = 1.7f * sh;
                const float w = std::max(h, 0.62f * h + font->CalcTextSizeA(0.46f * h, FLT_MAX, 0.0f, text).x);
                UiKit::DrawKeycap(dl, {left + w / 2, hint_y}, h, text, font, FLT_MAX, {0, 0});
            }
            if (!copied) {
                hintShape.End(dl, hint_key.value, {0, 0});
            }
            // A clicked hint replaces an action set by the tab, so at most one mouse action leaves
            // the frame.
            if (clicked != 0) {
                mouse_action = clicked;
            }
        }
    }
    // ImGui wants End after every Begin, even one that returned false, so this stands outside the
    // test. The pops match the one colour and two style variables pushed above.
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    HandleInput(mouse_action);
}

// Works down one chain of tests, so at most one branch below the tab click acts in a frame.
// Closing comes first, then paging, then what the current tab does.
void Screen::HandleInput(s32 mouse_action) {
    ListState& l = list;
    // Waits for a frame with pad buttons, Enter and Space all up. Clicks gathered meanwhile are
    // dropped, not kept for later.
    if (!inputArmed) {
        if (!AnyPadButtonHeld() && !UiInput::Down(Key::Enter) && !UiInput::Down(Key::Space)) {
            inputArmed = 1;
        }
        l.clickedRow = -1;
        return;
    }
    // While a binding is captured, and until its button is up, all input belongs to CaptureStep.
    // The navigation move is cancelled so that an arrow chosen as a binding does not also move
    // ImGui's focus, and Escape does not reach the close test below.
    if (l.captureRow >= 0 || l.waitForRelease) {
        ImGui::NavMoveRequestCancel();
        CaptureStep();
        l.clickedRow = -1;
        return;
    }
    if (Pressed(Key::MouseLeft)) {
        const ImVec2 m = ImGui::GetIO().MousePos;
        for (s32 i = 0; i < 4; ++i) {
            const Rect& r = tabRects[i];
            // The far edges are exclusive, and a click on the tab already shown changes nothing.
            if (m.x >= r.min.x && m.x < r.max.x && m.y >= r.min.y && m.y < r.max.y && i != l.tab) {
                l.tab = i;
                l.revealSelection = 1;
            }
        }
    }
    const bool confirm = Pressed(Key::GamepadFaceDown) || Pressed(Key::Enter) || Pressed(Key::KeypadEnter) ||
                         Pressed(Key::Space);
    const bool reset = Pressed(Key::GamepadFaceUp) || Pressed(Key::Insert);
    if (Pressed(Key::GamepadFaceRight) || Pressed(Key::Escape)) {
        RunAction(Close);
    } else if (Pressed(Key::GamepadL1) || Pressed(Key::PageUp)) {
        RunAction(PreviousTab);
    } else if (Pressed(Key::GamepadR1) || Pressed(Key::PageDown)) {
        // A clicked button or hint wins over a confirm in the same frame; it falls through to the
        // last branch of the chain.
        RunAction(NextTab);
    } else if (l.tab == 0 && confirm && mouse_action == 0) {
        const s32 row = std::clamp(l.selectedRow[0], 0, 2);
        if (row == 0 && !compileScheduled) {
            RunAction(CompileShaders);
        } else if (row == 1 && (fromTitleMenu & 1)) {
            RunAction(ImportSaves);
        } else if (row == 2) {
            RunAction(ResetSettings);
        }
    } else if (l.tab == 1 && reset) {
        RunAction(ResetRowAction);
    } else if (l.tab == 2 && reset) {
        RunAction(ResetCheats);
    } else if ((l.tab == 1 || l.tab == 2) && mouse_action != 0) {
        RunAction(mouse_action);
    } else if (l.tab == 1) {
        const s32 r = l.selectedRow[1];
        const bool left = PressedLeft();
        const bool right = PressedRight();
        if (r > 2) {
            if (l.clickedRow >= 0 || confirm) {
                RunAction(StartCapture);
            }
        } else if (r == 0) {
            // Left and right together cancel out, leaving a click or confirm to decide.
            if (left && !right) {
                RunAction(PreviousPromptStyle);
            } else if (right && !left) {
                RunAction(NextPromptStyle);
            } else if (l.clickedRow == 0 || confirm) {
                RunAction(NextPromptStyle);
            }
        } else if (left != right) {
            ImGui::NavMoveRequestCancel();
            if (r == 1) {
                bindingWriteFailed = 0;
                SetSingleButtonDodge(right);
            } else if (Overlay::KeepCursorHidden.exchange(right ? 1 : 0) != (right ? 1 : 0)) {
                settingsDirty = 1;
            }
        } else if (l.clickedRow >= 0 || confirm) {
            RunAction(r == 1 ? ToggleSingleButtonDodge : ToggleCursorHidden);
        }
    } else if (l.tab == 2) {
        const s32 r = std::clamp(l.selectedRow[2], 0, 7);
        if (SidewaysHeld()) {
            ImGui::NavMoveRequestCancel();
        }
        const bool left = PressedLeft();
        const bool right = PressedRight();
        if (left || right) {
            const u8 wanted = right ? 1 : 0;
            // Writes and marks only on a real change. With both directions pressed, right wins.
            if (CheatAvailable(r) && (g_hooks.live_flags[r] != 0) != (wanted != 0)) {
                g_hooks.live_flags[r] = wanted;
                settingsDirty = 1;
            }
        } else if (l.clickedRow >= 0 || confirm) {
            RunAction(ToggleCheat);
        }
    } else if (mouse_action != 0) {
        RunAction(mouse_action);
    }
    // A click lasts one frame; the early returns above clear it too.
    l.clickedRow = -1;
}

} // namespace Zeph::ControlsUi
