/*
 * Draws a full-screen prompt with a title, a message and up to three buttons, and records which
 * button the player chose. Show fills the single shared layer, clears Answer and registers it with
 * the overlay; Draw then runs each frame, first placing texts and buttons, then testing the input
 * against the places just computed. The choice goes into Answer, and the prompt stays up until
 * Close is called. Everything is painted straight onto the background draw list, so selection, hit
 * boxes and key handling are done here instead of by ImGui items.
 */
#include "ui/prompt.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui.h>

#include "ui/key_state.h"
#include "ui/msg_dialog_window.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph::Prompt {

// 0 while the player has not chosen; otherwise the answer number of the button, 1 to 3.
std::atomic<u32> Answer{0};
bool Shown = false;

namespace {

using UiInput::Key;

constexpr u32 kCream = 0xFFC7F3FE;
constexpr u32 kMessage = 0xFFDCEEF5;
constexpr u32 kGrey = 0xFF83919C;
constexpr u32 kShadow = 0xDC000000;
constexpr u32 kFocus = 0xA54B9EC9;

struct Button {
    std::string label;
    u32 answer;
    Key key;
    Key pad;
    int hint; // action-hint kind
};

struct Fonts {
    ImFont* display;
    ImFont* body;
};

// Falls back step by step, display to the current font and body to display, so text can be drawn
// before the kit has fonts of its own.
Fonts PromptFonts() {
    ImFont* current = ImGui::GetFont();
    ImFont* display = UiKit::Fonts().display ? UiKit::Fonts().display : current;
    ImFont* body = UiKit::Fonts().regular ? UiKit::Fonts().regular : display;
    return {display, body};
}

// Three slots; an empty label means the slot does not exist this frame.
void BuildButtons(const Request& r, Button (&out)[3]) {
    // A non-empty button1 means the request brings its own texts, and the third button then
    // answers 3. Otherwise the texts are built in: a question gets Yes with 1 and No with 2, a
    // plain message just OK with 1.
    const bool custom = !r.button1.empty();
    out[0] = {custom ? r.button1 : Overlay::TranslateText(r.question ? "Yes" : "OK"), 1, Key::Enter,
              Key::GamepadFaceDown, UiKit::South};
    out[1] = {r.button2, 2, Key::Delete, Key::GamepadFaceLeft, UiKit::West};
    std::string third = custom ? r.button3 : (r.question ? Overlay::TranslateText("No") : std::string());
    out[2] = {std::move(third), custom ? 3u : 2u, Key::Escape, Key::GamepadFaceRight, UiKit::East};
}

// Draws a text block centred as a whole at y; returns its height.
float CentredText(ImDrawList* list, ImFont* font, float size, float y, float wrap, float width, u32 colour,
                  const std::string& text, bool shadow) {
    // The width is that of the longest wrapped line, so the block is centred while its lines stay
    // left-aligned with each other.
    const ImVec2 measured = font->CalcTextSizeA(size, FLT_MAX, wrap, text.c_str());
    const float x = (width - measured.x) / 2;
    if (shadow) {
        list->AddText(font, size, {x + 1.0f, y + 1.5f}, kShadow, text.c_str(), nullptr, wrap);
    }
    list->AddText(font, size, {x, y}, colour, text.c_str(), nullptr, wrap);
    return measured.y;
}

float HintWidth(int hint, float h, ImFont* font) {
    return UiKit::ActionHintWidth(hint, nullptr, font, h, 0.0f);
}

bool Inside(ImVec2 p, ImVec2 a, ImVec2 b) {
    return p.x >= a.x && p.y >= a.y && p.x < b.x && p.y < b.y;
}

} // namespace

// Sizes derive from s, the smaller of a height and a width share, with lower bounds that keep text
// readable: a 1920 × 1080 canvas gives 19.2 from both.
void Layer::Draw() {
    const ImGuiIO& io = ImGui::GetIO();
    const float W = io.DisplaySize.x;
    const float H = io.DisplaySize.y;
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    const Fonts fonts = PromptFonts();
    const float s = std::min(H / 56.25f, W / 100.0f);

    UiKit::DrawPanelBackdrop(list, {W, H});
    const float g = std::max(2 * s, 16.0f);
    const float y0 = H / 2 - 12 * s;
    const float t = static_cast<float>(ImGui::GetTime());
    const float pulse = std::clamp(0.5f + 0.5f * std::sin(2.1f * t), 0.0f, 1.0f);
    UiKit::DrawEmblem(list, {W / 2, y0 + g}, g, pulse);

    // At least 1, because the library takes a wrap width of 0 as no wrapping.
    const float wrap = std::max(0.84f * W, 1.0f);
    const float y1 = y0 + 2 * s + 2 * g;
    const float title_h =
        CentredText(list, fonts.display, std::max(2 * s, 18.0f), y1, wrap, W, kCream, request.title, true);
    const float y2 = y1 + title_h + 2.2f * s;
    const float message_h = CentredText(list, request.stacked ? fonts.body : fonts.display, std::max(1.45f * s, 15.0f),
                                        y2, wrap, W, kMessage, request.message, false);
    const float y3 = y2 + message_h + 1.8f * s;
    const float D = std::max(1.05f * s, 13.0f);
    float y = y3;
    for (const std::string* extra : {&request.detail, &request.note}) {
        if (!extra->empty()) {
            y += CentredText(list, fonts.body, D, y, wrap, W, kGrey, *extra, false) + 0.5f * D;
        }
    }
    // A busy prompt shows no buttons and reads no input, so neither Answer nor armed changes.
    if (request.busy) {
        return;
    }

    Button buttons[3];
    BuildButtons(request, buttons);
    const float b = std::max(1.3f * s, 15.0f);
    const float e = std::max(1.2f * s, 13.0f);
    // Shrinks the stacked columns on a narrow canvas. With W = 400 and b = 15, k is 400 / 600, so
    // L drops from 15 to 10 and the columns stand 90 apart instead of 135.
    const float k = request.stacked ? std::min(W / (40 * b), 1.0f) : 1.0f;
    const float L = k * b;
    const float h = k * e;
    float gap = 4 * s;
    if (request.stacked) {
        // Detail and note, one line each, take 3 * D with their gaps. Reserving that much keeps
        // the buttons in place when either is empty; longer texts push them down.
        y = std::max(y, y3 + 3 * D);
        gap = 2.5f * s;
    }
    const float y_row = y + gap - 0.5f * D;

    ImVec2 hit_min[3];
    ImVec2 hit_max[3];
    ImFont* font = fonts.display;
    if (request.stacked) {
        for (int i = 0; i < 3; ++i) {
            if (buttons[i].label.empty()) {
                continue;
            }
            const float x = W / 2 + static_cast<float>(i - 1) * 9 * L;
            const float hw = HintWidth(buttons[i].hint, h, font);
            UiKit::DrawActionHint(list, x - hw / 2, y_row + h, h, buttons[i].hint, nullptr, font, L);
            const float lw = font->CalcTextSizeA(L, FLT_MAX, 0.0f, buttons[i].label.c_str()).x;
            list->AddText(font, L, {x - lw / 2, y_row + 2 * h + 0.35f * L}, kCream, buttons[i].label.c_str());
            const float m = 0.5f * std::max(lw, hw);
            hit_min[i] = {x - m, y_row};
            hit_max[i] = {x + m, y_row + 2 * h + 0.35f * L + L};
        }
    } else {
        // Slots without a label take no space here. Buttons 100 and 140 wide with s = 10 total 300
        // with the gap; on a 1000 wide canvas they start at 350 and 510.
        float widths[3] = {};
        float total = 0;
        int count = 0;
        for (int i = 0; i < 3; ++i) {
            if (!buttons[i].label.empty()) {
                widths[i] = UiKit::ActionHintWidth(buttons[i].hint, buttons[i].label.c_str(), font, h, L);
                total += widths[i];
                ++count;
            }
        }
        total += 6 * s * static_cast<float>(std::max(count - 1, 0));
        float x = (W - total) / 2;
        for (int i = 0; i < 3; ++i) {
            if (buttons[i].label.empty()) {
                continue;
            }
            UiKit::DrawActionHint(list, x, y_row + h, h, buttons[i].hint, buttons[i].label.c_str(), font, L);
            hit_min[i] = {x, y_row};
            hit_max[i] = {x + widths[i], y_row + 2 * h};
            x += widths[i] + 6 * s;
        }
    }
    if (request.navigable && !buttons[selected].label.empty()) {
        const float grow = 0.3f * L;
        list->AddRect({hit_min[selected].x - grow, hit_min[selected].y - grow},
                      {hit_max[selected].x + grow, hit_max[selected].y + grow}, kFocus, 0.15f * L, ImDrawFlags_None,
                      1.0f);
    }

    // Input.
    using UiInput::Pressed;
    if (request.navigable && armed) {
        const bool previous = Pressed(Key::LeftArrow, true) || Pressed(Key::UpArrow, true) ||
                              Pressed(Key::A, true) || Pressed(Key::W, true);
        const bool next = Pressed(Key::RightArrow, true) || Pressed(Key::DownArrow, true) ||
                          Pressed(Key::D, true) || Pressed(Key::S, true);
        // Opposite directions pressed in the same frame cancel out.
        if (previous != next) {
            // Modulo 3, adding 2 steps back and adding 4 steps forward without going negative:
            // from slot 0 they lead to 2 and 1. Slots without a label are passed over.
            const int step = previous ? 2 : 4;
            // At least one slot exists whenever buttons are drawn.
            for (int n = 0; n < 3; ++n) {
                selected = (selected + step) % 3;
                if (!buttons[selected].label.empty()) {
                    break;
                }
            }
        }
    }
    u32 result = 0;
    if (armed) {
        const bool activate = Pressed(Key::Enter) || Pressed(Key::KeypadEnter) || Pressed(Key::Space);
        // Only a click that starts a run of quick clicks: the second click of a double-click that
        // answered the screen before lands here before the player has seen this one.
        const bool click = UiInput::Clicks(Key::MouseLeft) == 1;
        for (int i = 0; i < 3; ++i) {
            const Button& button = buttons[i];
            if (button.label.empty()) {
                continue;
            }
            // In a navigable prompt Enter belongs to the selected button, so the first slot's own
            // key is left out.
            const bool own_key = !(request.navigable && i == 0) && Pressed(button.key);
            if ((request.navigable && i == selected && activate) || own_key || Pressed(button.pad) ||
                (click && Inside(io.MousePos, hit_min[i], hit_max[i]))) {
                result = button.answer;
            }
        }
        // A plain message has a single OK button, so the keys that usually decline dismiss it as
        // well.
        if (request.button1.empty() && !request.question &&
            (Pressed(Key::Escape) || Pressed(Key::GamepadFaceRight))) {
            result = 1;
        }
    } else {
        using UiInput::Down;
        // A key still held from the game or an earlier prompt must not answer this one. Input
        // counts only from the frame after all of these were seen released.
        bool held = Down(Key::Enter) || Down(Key::Delete) || Down(Key::Escape) || Down(Key::GamepadFaceDown) ||
                    Down(Key::GamepadFaceLeft) || Down(Key::GamepadFaceRight) || Down(Key::MouseLeft);
        if (request.navigable) {
            held = held || Down(Key::KeypadEnter) || Down(Key::Space);
        }
        armed = !held;
    }
    if (result != 0) {
        Answer = result;
    }
}

// Uses the same BuildButtons as Draw, so the listed texts match the buttons on screen.
std::vector<ButtonText> ButtonTexts(const Request& request) {
    std::vector<ButtonText> texts;
    if (request.busy) {
        return texts;
    }
    Button buttons[3];
    BuildButtons(request, buttons);
    for (const Button& button : buttons) {
        if (!button.label.empty()) {
            texts.push_back({UiKit::ActionHintKey(button.hint), button.label});
        }
    }
    return texts;
}

Layer& Instance() {
    static Layer layer;
    return layer;
}

void Show(Request request) {
    Layer& layer = Instance();
    // Must read the request before it is moved below. A question with the built-in texts starts on
    // slot 2, No, so a hasty Enter in a navigable prompt does not agree; other prompts start on
    // slot 0.
    layer.selected = request.question && request.button1.empty() ? 2 : 0;
    layer.request = std::move(request);
    layer.armed = false;
    Answer = 0;
    if (!Shown) {
        Overlay::AddLayer(&layer);
    }
    Shown = true;
}

// Leaves Answer untouched, so the choice can still be read after closing.
void Close() {
    Overlay::RemoveLayer(&Instance());
    Shown = false;
}

} // namespace Zeph::Prompt
