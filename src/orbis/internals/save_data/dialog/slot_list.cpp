/*
 * Draws the scrolling list of saves with its header, details panel and hint bar, and turns input
 * into the dialog's outcome. Each frame DrawSlotList holds the lock, settles the selected row,
 * draws the cards, and then passes the slot that is selected by then to DrawDetails and DrawHints.
 * The cards write selected and activated; DrawHints reads the latter along with keys, pads and
 * clicks, and hands at most one action to HandleListAction. That either finishes the dialog or
 * records a pending action for the row. Rows are numbered with the new-save entry first, if there
 * is one, so a save's row is its index in slots plus that offset.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "orbis/internals/save_data/dialog/dialog_draw.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/dialog/slot_list.h"
#include "ui/widget_kit.h"

namespace Libraries::SaveData::Dialog {

namespace {

constexpr ImU32 kGold = IM_COL32(201, 158, 75, 255);
constexpr ImU32 kCream = IM_COL32(254, 243, 199, 255);
constexpr ImU32 kWarmWhite = IM_COL32(245, 238, 220, 255);
constexpr ImU32 kLabelBrown = IM_COL32(168, 138, 77, 255);
constexpr ImU32 kGrey = IM_COL32(156, 145, 131, 255);
constexpr ImU32 kRed = IM_COL32(239, 68, 68, 255);
constexpr ImU32 kShadow = IM_COL32(0, 0, 0, 220);
constexpr ImU32 kThumbFill = IM_COL32(18, 5, 5, 255);

// Blends each channel on its own and drops the fraction: 156 to 255 at a = 0.5 is 205. a has to
// stay within 0 to 1, or a channel can leave the range of a byte. The result is opaque.
ImU32 Lerp(int r0, int g0, int b0, int r1, int g1, int b1, float a) {
    auto mix = [a](int x, int y) { return static_cast<int>(static_cast<float>(x) + (static_cast<float>(y - x)) * a); };
    return IM_COL32(mix(r0, r1), mix(g0, g1), mix(b0, b1), 255);
}

void ShadowText(ImDrawList* list, ImFont* font, float size, ImVec2 at, ImVec2 offset, ImU32 shadow, ImU32 colour,
                const char* text, float wrap = 0.0f) {
    // The shadow goes first so that the text lies over it. Both calls need the same wrap, or their
    // lines would break at different words; a wrap of 0 means no wrapping.
    list->AddText(font, size, {at.x + offset.x, at.y + offset.y}, shadow, text, nullptr, wrap);
    list->AddText(font, size, at, colour, text, nullptr, wrap);
}

void PlusSign(ImDrawList* list, ImVec2 c, float arm, float thickness, ImU32 colour) {
    list->AddLine({c.x - arm, c.y}, {c.x + arm, c.y}, colour, thickness);
    list->AddLine({c.x, c.y - arm}, {c.x, c.y + arm}, colour, thickness);
}

// The icon, once the renderer has made its GPU image.
ImTextureID IconTexture(const SaveSlot& slot) {
    const Zeph::Overlay::TextureData* data = slot.icon.Data();
    // A backend_id of 0 means there is nothing to draw yet; callers then fill the picture's area
    // with a dark colour.
    if (!data || data->backend_id == 0) {
        return nullptr;
    }
    return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(data->backend_id));
}

// io.KeyMap holds -1 for a key that is not mapped, and such a key reads as not held.
bool KeyDown(int key) {
    return key >= 0 && ImGui::IsKeyDown(key);
}

// Repeat is on, so holding the key reports further presses.
bool KeyPressedRepeat(int key) {
    return key >= 0 && ImGui::IsKeyPressed(key, true);
}

// Keyboard navigation also reports Enter as the pad's top face button; only the pad's own press
// asks for a copy.
bool TopFacePressed() {
    const ImGuiIO& io = ImGui::GetIO();
    // While either Enter key is held, a press of the pad's own button is ignored as well.
    return ImGui::IsNavInputTest(ImGuiNavInput_Input, ImGuiInputReadMode_Repeat) && !KeyDown(io.KeyMap[ImGuiKey_Enter]) &&
           !KeyDown(io.KeyMap[ImGuiKey_KeyPadEnter]);
}

// The UI library's pad input has no Start button, so the pads are asked themselves.
bool AnyPadStartDown() {
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
        if (!SDL_IsGameController(i)) {
            continue;
        }
        // SDL lists joysticks by device index but finds open controllers by instance ID, hence the
        // conversion. A pad that has not been opened gives null and is passed over.
        SDL_GameController* pad = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
        if (pad && SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_START)) {
            return true;
        }
    }
    return false;
}

// These two belong together: the source of the button's state, and what it said at the last call
// of StartPressed.
bool (*g_start_down)() = &AnyPadStartDown;
bool g_start_was_down = false;

// Only the press counts, never the hold.
bool StartPressed() {
    const bool down = g_start_down();
    const bool pressed = down && !g_start_was_down;
    g_start_was_down = down;
    return pressed;
}

} // namespace

// Null brings back the real pads. Clearing the remembered state makes a button that is already
// down at the next query count as a fresh press.
void SetStartButtonForTest(bool (*down)()) {
    g_start_down = down ? down : &AnyPadStartDown;
    g_start_was_down = false;
}

// Measures the layout in units of u, the smaller of a hundredth of the width and 1/56.25 of the
// height, and centres an area at most 100 units wide. At 1920x1080 u is 19.2, left 105.6, right
// 1814.4 and top 185.28. At 2560x1080 u stays 19.2, and the 320 spare pixels on each side move
// left to 425.6.
ListGeometry ListGeometryFor(float W, float H) {
    ListGeometry g;
    g.u = std::min(W / 100.0f, H / 56.25f);
    g.s = DialogScale(W, H);
    const float area = std::min(100.0f * g.u, W);
    g.left = (W - area) / 2 + 5.5f * g.u;
    g.right = (W - area) / 2 + area - 5.5f * g.u;
    // The first two terms are the top and the height of the band DrawSlotList draws, the third is
    // the gap below it. Change them together with that call, or the list will overlap the band or
    // drift away from it.
    g.top = 6.9f * g.u + std::max(1.15f * g.u, 10.0f) + 1.6f * g.u;
    g.listWidth = 55.0f * g.u;
    g.viewHeight = H - g.top - 4.2f * g.u;
    return g;
}

// Turns the requested focus into a row. With a new-save entry and three saves, position 1 or 3
// gives row 3, position 2 gives row 1, and 4 or 5 gives the newest or oldest save. An empty or
// unknown name and any other position give row 0. The result can lie past the end, as position 2
// does with no new-save entry and no saves, so DrawSlotList clamps it.
s32 InitialSelection(const SaveDialogState& state) {
    const s32 offset = state.newItem ? 1 : 0;
    const s32 rows = static_cast<s32>(state.slots.size()) + offset;
    if (const auto* name = std::get_if<std::string>(&state.focus)) {
        if (name->empty()) {
            return 0;
        }
        for (size_t i = 0; i < state.slots.size(); ++i) {
            if (state.slots[i].dirName == *name) {
                return static_cast<s32>(i) + offset;
            }
        }
        return 0;
    }
    const auto* position = std::get_if<u32>(&state.focus);
    if (!position) {
        return 0;
    }
    auto by_time = [&](bool newest) {
        if (state.slots.empty()) {
            return 0;
        }
        size_t best = 0;
        for (size_t i = 1; i < state.slots.size(); ++i) {
            const s64 t = state.slots[i].mtime;
            // The strict comparisons let the earlier row win when two saves have the same time.
            if (newest ? t > state.slots[best].mtime : t < state.slots[best].mtime) {
                best = i;
            }
        }
        return static_cast<s32>(best) + offset;
    };
    switch (*position) {
    case 1:
    case 3:
        return std::max(rows - 1, 0);
    case 2:
        return offset;
    case 4:
        return by_time(true);
    case 5:
        return by_time(false);
    default:
        return 0;
    }
}

// The entries are in the order they appear on screen, left to right. What is offered follows the
// slot: no slot or a delete dialog gets select and back, the new-save entry gets create and back,
// and other saves also get duplicate and delete.
std::vector<HintEntry> HintEntriesFor(const SaveDialogState& state, const SaveSlot* slot) {
    const u32 lang = state.language;
    const HintEntry select{0, Text(lang, kTextSelect), ListAction::Confirm};
    const HintEntry back{1, Text(lang, kTextBack), ListAction::Back};
    if (!slot) {
        return {select, back};
    }
    if (slot->isNewItem) {
        return {{0, Text(lang, kTextCreate), ListAction::Confirm}, back};
    }
    if (state.dispType == kDispDelete) {
        return {select, back};
    }
    return {{3, Text(lang, kTextDuplicate), ListAction::Duplicate},
            {2, Text(lang, kTextDelete), ListAction::Delete},
            select,
            back};
}

// With a new-save entry and two saves, row 0 is that entry, row 2 is slots[1] and row 3 gives
// null. The pointer leads into state and is good only as long as the slots are not changed.
const SaveSlot* RowSlot(const SaveDialogState& state, s32 row) {
    const s32 offset = state.newItem ? 1 : 0;
    if (row < 0) {
        return nullptr;
    }
    if (offset && row == 0) {
        return &*state.newItem;
    }
    const s32 index = row - offset;
    return index < static_cast<s32>(state.slots.size()) ? &state.slots[static_cast<size_t>(index)] : nullptr;
}

// Leaves out the two folders with exactly these names, so the count in the header can be lower
// than the number of rows.
u32 CountedSaves(const SaveDialogState& state) {
    u32 n = 0;
    for (const SaveSlot& slot : state.slots) {
        if (slot.dirName != "AUTOSAVE" && slot.dirName != "USERDATA") {
            ++n;
        }
    }
    return n;
}

// Lays out one card, lets it take focus and clicks, eases its highlight and then draws everything
// from that one value. It may change selected while the list is still being drawn, so the caller
// reads selected again after the last card.
void SaveDialogUi::DrawSlotCard(s32 row, const SaveSlot& slot, bool interactive, bool jump) {
    ImGuiContext& g = *GImGui;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float s = DialogScale();
    const ImGuiID id = window->GetID(row);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The height of 94 * s also stands in DrawSlotList's scroll sums; the two must agree for the
    // selected row to land in the middle of the view.
    const ImRect bb(pos, {pos.x + ImGui::GetContentRegionAvail().x - 16.0f * s, pos.y + 94.0f * s});
    // The space is taken before the visibility test, so a card that is scrolled out of view still
    // keeps its place in the list.
    ImGui::ItemSize(bb);
    if (!ImGui::ItemAdd(bb, id)) {
        return;
    }
    if (jump && row == selected) {
        // Also the answer to the navigation's own first pick, which would take the top row.
        ImGui::SetItemDefaultFocus();
        ImGui::SetFocusID(id, window);
        ImGui::ScrollToRect(window, bb, ImGuiScrollFlags_KeepVisibleEdgeY | ImGuiScrollFlags_NoScrollParent);
    }
    // On a jump the cards must not read focus or mouse. Going from row 2 to row 3, row 2 is drawn
    // first and still has the focus, so it would set selected back to 2 before row 3 could claim
    // it.
    if (interactive && !jump) {
        const bool had_focus = g.NavId == id;
        const bool was_selected = selected == row;
        bool hovered = false;
        bool held = false;
        // Pressed at the click, so that a click on an unselected row is measured before the
        // click itself gives the row the focus.
        const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
        const ImVec2 delta = ImGui::GetIO().MouseDelta;
        // Only a mouse that moves selects by hovering. A resting pointer would otherwise take the
        // selection whenever keyboard scrolling brought a row under it.
        if (hovered && (delta.x != 0.0f || delta.y != 0.0f)) {
            if (g.NavId != id) {
                ImGui::SetFocusID(id, window);
            }
            selected = row;
        }
        if (g.NavId == id) {
            selected = row;
        }
        // Keyboard navigation presses the focused row with Space too; only a click activates it.
        if (pressed && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            // A first click on another row only selects it; a click on a row that was already
            // selected or focused opens it. DrawHints picks activated up after the list is drawn.
            if (had_focus || was_selected) {
                activated = row;
            }
            selected = row;
        }
    }

    // The highlight eases toward the selection, kept per row in the window's storage.
    float& a = *ImGui::GetStateStorage()->GetFloatRef(id, 0.0f);
    const float target = row == selected ? 1.0f : 0.0f;
    if (jump) {
        a = target;
    } else {
        // Covers a share of the remaining way that grows with the frame time: about 27 percent at
        // 60 frames per second. From 1/16 second upwards the share is capped at 1, so a slow frame
        // cannot overshoot.
        a += (target - a) * std::min(16.0f * ImGui::GetIO().DeltaTime, 1.0f);
        // Steps that shrink like this never quite arrive, so the last hundredth is skipped.
        if (std::fabs(a - target) < 0.01f) {
            a = target;
        }
    }

    ImDrawList* list = ImGui::GetWindowDrawList();
    // With s = 1 the frame grows from 82 high at offset 6 to 90 high at offset 2 as a goes from 0
    // to 1, and the side inset shrinks from 8 to 0. It stays inside the 94 of the card.
    const float inset = 8.0f * s * (1.0f - a);
    const ImVec2 hl_min{bb.Min.x + inset, bb.Min.y + 6.0f * s - 4.0f * s * a};
    const ImVec2 hl_max{bb.Max.x - inset, hl_min.y + 82.0f * s + 8.0f * s * a};
    Zeph::UiKit::DrawSelectionFrame(list, hl_min, hl_max, a, s);

    const float q = s * (6.0f + a);
    // The picture's height follows the frame, 70 when unselected and 76 when selected at s = 1,
    // and its width is derived from it at 16:9.
    const float th = hl_max.y - hl_min.y - 2.0f * q;
    const ImVec2 t_min{hl_min.x + 6.0f * s + q, hl_min.y + q};
    const ImVec2 t_max{t_min.x + th * 16.0f / 9.0f, t_min.y + th};
    if (ImTextureID tex = IconTexture(slot)) {
        list->AddImage(tex, t_min, t_max, {0, 0}, {1, 1}, IM_COL32_WHITE);
    } else {
        list->AddRectFilled(t_min, t_max, kThumbFill, 2.0f);
        if (slot.isNewItem) {
            const ImVec2 c{(t_min.x + t_max.x) / 2, (t_min.y + t_max.y) / 2};
            PlusSign(list, c, 0.3f * th, std::max(0.084f * th, 2.0f),
                     Zeph::UiKit::WithAlpha(Zeph::UiKit::Palette::Cream, (0.55f + 0.45f * a) * 255.0f));
        }
    }
    // The thin gold border fades out while the cream one fades in; halfway their alphas are 45 and
    // 127.5.
    const float gold_alpha = (1.0f - a) * 90.0f;
    if (gold_alpha > 0.0f) {
        list->AddRect(t_min, t_max, Zeph::UiKit::WithAlpha(Zeph::UiKit::Palette::Gold, gold_alpha), 2.0f,
                      ImDrawFlags_None, 1.0f);
    }
    if (a * 255.0f > 0.0f) {
        list->AddRect(t_min, t_max, Zeph::UiKit::WithAlpha(Zeph::UiKit::Palette::Cream, a * 255.0f), 2.0f,
                      ImDrawFlags_None, 1.6f);
    }

    ImFont* font = RegularFont();
    const float title_size = s * (23.0f + 4.0f * a);
    const ImVec2 title_at{t_max.x + 16.0f * s, t_min.y + 4.0f * s};
    // Cuts long texts off at the card's edge, still within the list's own clipping. Every path
    // from here has to reach PopClipRect.
    list->PushClipRect(bb.Min, bb.Max, true);
    if (a > 0.0f) {
        list->AddText(font, title_size, {title_at.x + 1, title_at.y + 1},
                      IM_COL32(0, 0, 0, static_cast<int>(std::min(200.0f * a, 200.0f))),
                      slot.labels.displayTitle.c_str());
    }
    list->AddText(font, title_size, title_at, Lerp(245, 238, 220, 255, 255, 255, a), slot.labels.displayTitle.c_str());

    const u32 lang = state ? state->language : CurrentTextLanguage();
    const float line_size = s * (19.0f + 2.0f * a);
    const ImVec2 line_at{title_at.x, title_at.y + title_size + 6.0f * s};
    std::string second;
    ImU32 colour = Lerp(156, 145, 131, 255, 243, 199, a);
    // The order matters: the new-save entry has no state to report, and a corrupted save shows
    // only that, without difficulty or play time. The word for difficulty is in the dialog's
    // language, while its value stays as the save has it.
    if (slot.isNewItem) {
        second = Text(lang, kTextEmptySlot);
    } else if (slot.corrupted) {
        second = Text(lang, kTextCorrupted);
        colour = kRed;
    } else {
        second = Text(lang, slot.labels.autosave ? kTextAutoSave : kTextManualSave);
        if (!slot.labels.difficulty.empty()) {
            second += fmt::format(" · {}: {}", Text(lang, kTextDifficulty), slot.labels.difficulty);
        }
        if (!slot.labels.playTime.empty()) {
            second += " · " + slot.labels.playTime;
        }
    }
    list->AddText(font, line_size, line_at, colour, second.c_str());
    list->PopClipRect();
}

void SaveDialogUi::DrawDetails(const SaveSlot* slot, float top) {
    if (!slot) {
        return;
    }
    const ImGuiIO& io = ImGui::GetIO();
    const ListGeometry geo = ListGeometryFor(io.DisplaySize.x, io.DisplaySize.y);
    const float u = geo.u;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float x0 = geo.left + 55.0f * u + 3.2f * u;
    // What remains right of the list: 30.8 units wide on a screen of 16:9 or wider, 591.36 pixels
    // at 1920x1080. A column without width is not drawn.
    const float w = geo.right - x0;
    if (w <= 0.0f) {
        return;
    }
    const ImVec2 t_min{x0, top};
    // 0.5625 is 9/16, so the picture fills the column's width at 16:9.
    const ImVec2 t_max{geo.right, top + 0.5625f * w};
    if (ImTextureID tex = IconTexture(*slot)) {
        list->AddImage(tex, t_min, t_max);
    } else {
        list->AddRectFilled(t_min, t_max, kThumbFill, 3.0f);
        if (slot->isNewItem) {
            const float arm = 0.16f * (t_max.y - t_min.y);
            PlusSign(list, {(t_min.x + t_max.x) / 2, (t_min.y + t_max.y) / 2}, arm, std::max(0.28f * arm, 2.0f),
                     Zeph::UiKit::WithAlpha(Zeph::UiKit::Palette::Cream, 204.0f));
        }
    }
    list->AddRect(t_min, t_max, kGold, 3.0f, ImDrawFlags_None, 2.0f);

    ImFont* font = RegularFont();
    const float title_size = std::max(1.45f * u, 18.0f);
    const float title_top = t_max.y + 1.2f * u;
    const char* title = slot->labels.shortTitle.c_str();
    ShadowText(list, font, title_size, {x0, title_top}, {1, 1}, kShadow, kCream, title, w);
    // Measured with the same size and wrap width as the drawn title, so the rule lies below the
    // last line even if the title takes several.
    const float title_h = font->CalcTextSizeA(title_size, FLT_MAX, w, title).y;
    const float rule_y = title_top + title_h + 0.8f * u;
    list->AddLine({x0, rule_y}, {geo.right, rule_y}, Zeph::UiKit::WithAlpha(Zeph::UiKit::Palette::Gold, 55.0f), 1.0f);

    ImFont* sys = SystemFont();
    const float f = std::max(1.08f * u, 15.0f);
    const u32 lang = state ? state->language : CurrentTextLanguage();
    const float label_wrap = 0.42f * w - u;
    const float value_x = x0 + 0.42f * w;
    const float value_wrap = geo.right - value_x;
    float y = rule_y + u;
    // Draws a label and value side by side and moves y down for the next row. An empty value draws
    // nothing and takes no space, so missing facts leave no gap.
    auto row = [&](u32 label_id, const std::string& value, ImU32 colour) {
        if (value.empty()) {
            return;
        }
        const char* label = Text(lang, label_id);
        list->AddText(sys, f, {x0, y}, kLabelBrown, label, nullptr, label_wrap);
        list->AddText(sys, f, {value_x, y}, colour, value.c_str(), nullptr, value_wrap);
        const float lh = sys->CalcTextSizeA(f, FLT_MAX, label_wrap, label).y;
        const float vh = sys->CalcTextSizeA(f, FLT_MAX, value_wrap, value.c_str()).y;
        // The taller of the two texts sets the step, but it is at least two text heights. With f =
        // 20, a single line of 20 steps 40 and three lines of 60 step 67.
        y += std::max(std::max(lh, vh) + 0.35f * f, 2.0f * f);
    };
    row(kTextFolder, slot->dirName, kCream);
    if (slot->corrupted) {
        row(kTextCondition, Text(lang, kTextCorrupted), kRed);
    }
    row(kTextDifficulty, slot->labels.difficulty, kWarmWhite);
    row(kTextPlayTime, slot->labels.playTime, kWarmWhite);
    row(kTextDateSaved, slot->labels.dateText, kWarmWhite);
    row(kTextFileSize, slot->labels.sizeText, kWarmWhite);
}

void SaveDialogUi::DrawSlotList(bool interactive) {
    // Held for the whole frame, because the slot pointers handed to the cards, the details and the
    // hints lead into state.
    std::lock_guard lock(mutex);
    if (!state) {
        return;
    }
    ImGuiContext& g = *GImGui;
    const ImGuiIO& io = ImGui::GetIO();
    const float W = io.DisplaySize.x;
    const float H = io.DisplaySize.y;
    const ListGeometry geo = ListGeometryFor(W, H);
    const float u = geo.u;
    const float s = geo.s;
    const float L = geo.left;
    const float R = geo.right;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const u32 lang = state->language;

    // Header: emblem, title, the load list's count and the band under them.
    const float v = std::max(1.4f * u, 16.0f);
    const ImVec2 emblem{L + v, 3.5f * u + v};
    const float t = static_cast<float>(ImGui::GetTime());
    Zeph::UiKit::DrawEmblem(list, emblem, v, 0.5f * std::sin(2.1f * t) + 0.5f);
    const u32 title_id = state->dispType == kDispSave     ? kTextSaveGame
                         : state->dispType == kDispDelete ? kTextDeleteSave
                                                          : kTextLoadGame;
    ImFont* font = RegularFont();
    const float title_size = std::max(2.0f * u, 22.0f);
    const char* title = Text(lang, title_id);
    const ImVec2 ts = font->CalcTextSizeA(title_size, FLT_MAX, 0.0f, title);
    ShadowText(list, font, title_size, {L + 2 * v + 1.2f * u, emblem.y - ts.y / 2}, {1.5f, 1.5f}, kShadow, kCream,
               title);
    if (state->dispType == kDispLoad) {
        const std::string count = fmt::format(fmt::runtime(Text(lang, kTextSaveCount)), CountedSaves(*state));
        const float size = 0.65f * title_size;
        const ImVec2 cs = font->CalcTextSizeA(size, FLT_MAX, 0.0f, count.c_str());
        list->AddText(font, size, {R - cs.x, emblem.y - cs.y / 2}, kLabelBrown, count.c_str());
    }
    Zeph::UiKit::DrawMeanderBand(list, {L, 6.9f * u}, R - L, std::max(1.15f * u, 10.0f), kGold, 1.8f);

    const s32 rows = static_cast<s32>(state->slots.size()) + (state->newItem ? 1 : 0);
    const bool initial = firstFrame && interactive && rows > 0;
    if (initial) {
        selected = InitialSelection(*state);
    }
    // The list may be shorter than it was when selected was set. An empty list gives 0, for which
    // RowSlot returns null.
    selected = std::clamp(selected, 0, std::max(rows - 1, 0));

    ImGui::SetCursorScreenPos({L, geo.top});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {16.0f * s, 8.0f * s});
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, std::max(0.85f * u, 10.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, 2.0f);
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, IM_COL32(20, 12, 10, 200));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, IM_COL32(131, 102, 57, 230));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, IM_COL32(177, 140, 73, 245));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, kGold);
    bool jump = false;
    const bool scroll_frame = rows > 0 && (initial || scrollToSelected);
    if (scroll_frame) {
        const float spacing = ImGui::GetStyle().ItemSpacing.y;
        const float p = std::floor(spacing + 94.0f * s);
        // The size is announced ahead of the child window so that its scroll position is not
        // limited by a content height it does not know yet. With s = 1 and a spacing of 4, p is 98
        // and ten rows are 976 high.
        ImGui::SetNextWindowContentSize({0.0f, p * static_cast<float>(rows) - spacing});
        // Puts the middle of the selected row in the middle of the view: for row 5, p = 98 and a
        // view of 600 that is 490 - 253 = 237. The -1 leaves horizontal scrolling alone.
        ImGui::SetNextWindowScroll(
            {-1.0f, std::max(0.0f, p * static_cast<float>(selected) + (94.0f * s - geo.viewHeight) / 2)});
        jump = true;
    }
    // A request to scroll is good for one frame; scroll_frame has already taken it into account.
    scrollToSelected = false;
    // Taken before BeginChild, after which the current window is the scrolling child.
    ImGuiWindow* dialog_window = ImGui::GetCurrentWindow();
    ImGui::BeginChild("##SaveSlotScroll", {geo.listWidth, geo.viewHeight}, false,
                      ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_NoBackground);
    if (interactive && rows > 0) {
        // Navigation is read only while the focus is in this dialog's window tree, so keys meant
        // for another window do not move the selection.
        const bool focused = g.NavWindow && g.NavWindow->RootWindow == dialog_window->RootWindow;
        const int step = focused ? Zeph::UiKit::ReadListNavigation() : 0;
        // On a scroll frame the position was computed from selected above; moving it now would
        // centre the wrong row.
        if (step != 0 && !scroll_frame) {
            selected = std::clamp(selected + step, 0, rows - 1);
            jump = true;
        }
    }
    if (rows == 0) {
        ImFont* sys = SystemFont();
        const float size = std::max(1.1f * u, 14.0f);
        const char* empty = Text(lang, kTextNoSavedData);
        const ImVec2 es = sys->CalcTextSizeA(size, FLT_MAX, 0.0f, empty);
        const ImVec2 origin = ImGui::GetWindowPos();
        ImGui::GetWindowDrawList()->AddText(sys, size,
                                            {origin.x + (geo.listWidth - es.x) / 2, origin.y + 0.4f * geo.viewHeight},
                                            kGrey, empty);
    } else if (!interactive && !scroll_frame) {
        // Without interaction the cards do not handle focus, so it is held on the selected row
        // here. The ID is built from the row number in the child window, just as DrawSlotCard
        // builds it.
        ImGui::SetFocusID(ImGui::GetCurrentWindow()->GetID(selected), ImGui::GetCurrentWindow());
    }
    for (s32 row = 0; row < rows; ++row) {
        DrawSlotCard(row, *RowSlot(*state, row), interactive, jump);
    }
    ImGui::EndChild();
    // The counts must match the four colours and three style variables pushed above.
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(3);

    // Looked up after the cards, which may have moved the selection, so that details and hints
    // show this frame's row.
    const SaveSlot* slot = RowSlot(*state, selected);
    DrawDetails(slot, geo.top);
    DrawHints(interactive, slot);
}

// Lays out the hints, then checks the inputs in a fixed order. Each one that is handled returns,
// so a frame carries out one action even if several keys go down together: folder, back, delete,
// duplicate, then confirm or a clicked hint. The caller must hold the lock and have a state, since
// state is used unchecked.
void SaveDialogUi::DrawHints(bool interactive, const SaveSlot* slot) {
    const ImGuiIO& io = ImGui::GetIO();
    const float H = io.DisplaySize.y;
    const ListGeometry geo = ListGeometryFor(io.DisplaySize.x, H);
    const float u = geo.u;
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImFont* font = RegularFont();
    const float y = H - 2.8f * u;
    const float g = std::max(0.95f * u, 11.0f);
    const float f = std::max(1.06f * u, 15.0f);

    std::vector<HintEntry> entries = HintEntriesFor(*state, slot);
    std::vector<std::pair<ImVec2, ImVec2>> rects(entries.size());
    float right = geo.right;
    // The bar is aligned to the right edge, so it is built from the last entry backwards, each
    // hint ending where the next one's gap begins. rects keeps the index of entries, not the
    // drawing order.
    for (size_t k = entries.size(); k-- > 0;) {
        const float w = Zeph::UiKit::ActionHintWidth(entries[k].key, entries[k].label, font, g, f);
        const float x = right - w;
        Zeph::UiKit::DrawActionHint(list, x, y, g, entries[k].key, entries[k].label, font, f);
        rects[k] = {{x, y - g}, {x + w, y + g}};
        right = x - 0.95f * f;
    }

    // An entry without a folder name has nothing to open, so both the hint and its shortcuts are
    // absent.
    const bool folder_hint = slot && !slot->dirName.empty();
    std::pair<ImVec2, ImVec2> folder_rect;
    if (folder_hint) {
        const float size = 1.7f * g;
        const ImVec2 c{geo.left + size / 2, y};
        if (Zeph::UiKit::UsePadHints()) {
            Zeph::UiKit::DrawPadButtonGlyph(list, c, size, Zeph::UiKit::PadOptions);
        } else {
            Zeph::UiKit::DrawKeycap(list, c, size, "F", font, FLT_MAX, {0, 0});
        }
        const char* label = Text(state->language, kTextOpenFolder);
        const float lx = geo.left + size + 0.55f * f;
        list->AddText(font, f, {lx, y - 0.55f * f}, kCream, label);
        const float lw = font->CalcTextSizeA(f, FLT_MAX, 0.0f, label).x;
        folder_rect = {{geo.left, y - g}, {lx + lw, y + g}};
    }

    // Asked before the early return so that the button is followed in every frame. A Start held
    // since before the list took input is then not mistaken for a new press.
    const bool start = StartPressed();
    // Input in the first frame is ignored, so a press that is still registered as the dialog opens
    // does not answer it.
    if (!interactive || firstFrame) {
        return;
    }
    // The key is given as an SDL scancode, which relies on the UI's key state being indexed by
    // scancodes. Repeat is off, so holding F opens the folder once.
    if (folder_hint && (ImGui::IsKeyPressed(SDL_SCANCODE_F, false) || start ||
                        ClickedIn(folder_rect.first, folder_rect.second))) {
        OpenSaveFolder(slot->dirName);
        return;
    }
    if (BackPressed()) {
        HandleListAction(ListAction::Back);
        return;
    }
    if (ImGui::IsNavInputTest(ImGuiNavInput_Menu, ImGuiInputReadMode_Repeat) ||
        KeyPressedRepeat(io.KeyMap[ImGuiKey_Delete])) {
        HandleListAction(ListAction::Delete);
        return;
    }
    if (TopFacePressed() ||
        KeyPressedRepeat(io.KeyMap[ImGuiKey_Insert])) {
        HandleListAction(ListAction::Duplicate);
        return;
    }
    std::optional<ListAction> action;
    // -1 means that no card was activated. The value is reset as it is used, so one click confirms
    // once.
    if (activated != -1) {
        activated = -1;
        action = ListAction::Confirm;
    } else if (ConfirmPressed()) {
        action = ListAction::Confirm;
    } else if (entries.size() == 2) {
        for (size_t k = 0; k < entries.size(); ++k) {
            if (ClickedIn(rects[k].first, rects[k].second)) {
                action = entries[k].action;
                break;
            }
        }
    }
    if (action) {
        HandleListAction(*action);
    }
}

// Looks the slot up again from selected rather than taking a pointer. It runs inside
// DrawSlotList's lock, so mutex must be of a kind that the same thread can lock again.
void SaveDialogUi::HandleListAction(ListAction action) {
    std::lock_guard lock(mutex);
    if (!state) {
        return;
    }
    const SaveSlot* slot = RowSlot(*state, selected);
    // Keys reach this point whatever the hint bar shows, so the new-save entry and the delete
    // dialog are refused here as well.
    const bool offers_copy = slot && !slot->isNewItem && state->dispType != kDispDelete &&
                             (state->dispType == kDispSave || state->dispType == kDispLoad);
    switch (action) {
    case ListAction::Back:
        // The name is cleared before finishing so that the result does not name a save nobody
        // chose. Going back passes 1 as the second argument, a confirmed choice 0.
        if (result) {
            result->dirName.clear();
        }
        Finish(0, 1);
        return;
    case ListAction::Duplicate:
    case ListAction::Delete:
        if (offers_copy) {
            // Nothing is copied or deleted here. The action, its row and the current frame number
            // are only recorded.
            pendingAction = action == ListAction::Duplicate ? SlotAction::Duplicate : SlotAction::Delete;
            actionIndex = selected;
            actionFrame = ImGui::GetFrameCount();
        }
        return;
    case ListAction::Confirm:
        if (!slot) {
            return;
        }
        // Loading, deleting and filling the new-save entry finish at once. Confirming an existing
        // save in a save dialog does not: it falls through to a pending overwrite, with result
        // left untouched.
        if (state->dispType != kDispSave || slot->isNewItem) {
            if (result) {
                result->dirName = slot->dirName;
                result->param = slot->param;
            }
            // In this branch a save dialog can only be on its new-save entry, hence the text for
            // creating one. The linger is set up before Finish is called.
            if (state->dispType == kDispSave) {
                BeginLinger(Text(state->language, kTextCreateNewSave), Text(state->language, kTextSaving));
            }
            Finish(0, 0);
            return;
        }
        pendingAction = SlotAction::Overwrite;
        actionIndex = selected;
        actionFrame = ImGui::GetFrameCount();
        return;
    }
}

} // namespace Libraries::SaveData::Dialog
