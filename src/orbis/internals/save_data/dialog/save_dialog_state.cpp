/*
 * Moves the dialog's window between shown, lingering and hidden, and supplies what its screens
 * share: clock, UI language, fonts, input tests and the full-screen prompt. The window reaches the
 * dialog's state, status and result through pointers that may be null; finishing copies the answer
 * from the state into the result, hiding empties the state and drops the pointers. Lingering has
 * to begin before the dialog is finished, because finishing takes the layer off the overlay unless
 * lingering is set. These transitions lock the recursive mutex themselves, so a thread that
 * already holds it can call them.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include <imgui.h>
#include <imgui_internal.h>

#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/internals/save_data/dialog/dialog_draw.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "ui/key_state.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Libraries::SaveData::Dialog {

namespace {

// Indexed by the value of SaveDialogStatus, so the order here has to follow the enum.
constexpr std::array<const char*, 4> kStatusNames{"NONE", "INITIALIZED", "RUNNING", "FINISHED"};

s32 (*g_language_source)() = nullptr;

// Steady rather than wall time, so a change of the system clock can't stretch or cut the linger
// deadline.
s64 SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
Clock g_clock = &SteadyNow;
RevealFolder g_reveal = nullptr;

} // namespace

// A value outside the enum gives an empty string, never null, so the result can be formatted as it
// is.
const char* StatusName(SaveDialogStatus status) {
    const auto i = static_cast<u32>(status);
    return i < kStatusNames.size() ? kStatusNames[i] : "";
}

void SetUiLanguageSource(s32 (*language)()) {
    g_language_source = language;
}

// With no source set, or a language outside 0 to 14, the answer is 0, English: both -1 and 15 give
// 0. The sign is tested before the cast to unsigned.
u32 CurrentUiLanguage() {
    const s32 language = g_language_source ? g_language_source() : 0;
    return language >= 0 && static_cast<u32>(language) < kLanguageCount ? static_cast<u32>(language) : 0;
}

// Null puts the steady clock back, so Now() always has a function to call.
void SetClockForTest(Clock clock) {
    g_clock = clock ? clock : &SteadyNow;
}

s64 Now() {
    return g_clock();
}

void SetRevealFolderForTest(RevealFolder reveal) {
    g_reveal = reveal;
}

RevealFolder CurrentRevealFolder() {
    return g_reveal;
}

// Never freed: the window may still be drawn or answered while other static objects go away.
SaveDialogUi& Window() {
    static SaveDialogUi* window = new SaveDialogUi;
    return *window;
}
// On the heap and never deleted, for the same reason as the window; the same goes for the two
// records below.
SaveDialogStatus& Status() {
    static SaveDialogStatus* status = new SaveDialogStatus(SaveDialogStatus::None);
    return *status;
}
SaveDialogState& State() {
    static SaveDialogState* state = new SaveDialogState;
    return *state;
}
SaveDialogResult& Result() {
    static SaveDialogResult* result = new SaveDialogResult;
    return *result;
}

// The debug level is read on the first call only; a later change of level has no effect.
bool IsDialogTraceEnabled() {
    static const bool enabled = Common::DebugLevel() != 0;
    return enabled;
}

void Trace(std::string_view line) {
    if (IsDialogTraceEnabled()) {
        Common::Log::WriteLine(line);
    }
}

// 1280x720 gives 0.667, 3840x1080 gives 1.0 because the height limits it, and 800x600 would give
// 0.417 but is held at 0.6.
float DialogScale(float width, float height) {
    return std::max(std::min(width / 1920.0f, height / 1080.0f), 0.6f);
}

float DialogScale() {
    const ImGuiIO& io = ImGui::GetIO();
    return DialogScale(io.DisplaySize.x, io.DisplaySize.y);
}

SaveDialogUi::~SaveDialogUi() {
    Finish(0, 0);
}

// The answer goes into the result only while both the state and the result are attached; after
// Hide a call changes neither. In list mode the caller has to put the chosen directory into the
// result beforehand, as it is only read here.
void SaveDialogUi::Finish(u32 buttonId, s32 answer) {
    std::lock_guard lock(mutex);
    // A progress dialog that ends while the list still lingers ends the lingering too, so the
    // layer is removed below. In the other modes a linger in progress keeps the layer up.
    if (lingering && state && state->mode == kModeProgress) {
        lingering = false;
        lingerSnapshot.reset();
    }
    if (state && result) {
        // A chosen load target is remembered, so a load failure that follows is drawn over it.
        if (status && *status == SaveDialogStatus::Running && state->mode == kModeList && answer == 0 &&
            state->dispType == kDispLoad && !result->dirName.empty()) {
            listCopy = *state;
            listCopySelected = selected;
        }
        result->mode = state->mode;
        result->result = answer;
        result->buttonId = buttonId;
        result->userData = state->userData;
        // A message dialog is about its first slot, so that slot's directory is reported. Without
        // slots the directory already in the result stays.
        if (state->mode != kModeList && !state->slots.empty()) {
            result->dirName = state->slots.front().dirName;
        }
        Trace(fmt::format("DIALOG_TRACE save finish mode={} result={} button={} directory={}", state->mode, answer,
                          buttonId, result->dirName));
    }
    // Changed only after the test for Running above, which needs the old value: a second Finish
    // then no longer replaces the remembered load list.
    if (status) {
        *status = SaveDialogStatus::Finished;
    }
    if (!lingering) {
        Zeph::Overlay::RemoveLayer(this);
    }
}

// The status and result records keep their contents; only the window's pointers to them are
// dropped.
void SaveDialogUi::Hide(bool dropListCopy) {
    std::lock_guard lock(mutex);
    lingering = false;
    lingerSnapshot.reset();
    if (dropListCopy) {
        listCopy.reset();
    }
    // Emptied through the pointer, so this has to come before the pointer is cleared below.
    if (state) {
        *state = SaveDialogState{};
    }
    selected = 0;
    pendingAction = SlotAction::None;
    activated = -1;
    state = nullptr;
    status = nullptr;
    result = nullptr;
    Zeph::Overlay::RemoveLayer(this);
}

void SaveDialogUi::BeginLinger(std::string title, std::string message) {
    std::lock_guard lock(mutex);
    // A full copy, so the list can still be drawn after the state is emptied or reused for another
    // dialog.
    if (state) {
        lingerSnapshot = *state;
    }
    lingerSelected = selected;
    lingerTitle = std::move(title);
    lingerMessage = std::move(message);
    lingering = true;
    lingerDeadline = Now() + kLingerNs;
}

// The title is kept as a bare pointer and must outlive the notice; the message is owned. A prompt
// that was already pending is replaced.
void SaveDialogUi::ShowSlotNotice(const char* title, std::string message) {
    std::lock_guard lock(mutex);
    noticeTitle = title;
    noticeMessage = std::move(message);
    pendingAction = SlotAction::Notice;
}

// ---- The full-screen prompt ----

namespace {

// Length of the spinner's tail in radians, about 137 degrees, drawn as kSpinnerArcs short arcs.
constexpr float kSpinnerSpan = 2.4f;
constexpr int kSpinnerArcs = 14;

// The message broken at the wrap width; blanks and line feeds around each break are dropped.
std::vector<std::string> WrapLines(ImFont* font, float size, const std::string& text, float wrap) {
    std::vector<std::string> lines;
    const char* p = text.c_str();
    const char* end = p + text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (p < end) {
        while (p < end && blank(*p)) {
            ++p;
        }
        if (p >= end) {
            break;
        }
        // The font measures at its native size, so the wanted size is passed as a scale.
        const char* stop = font->CalcWordWrapPositionA(size / font->FontSize, p, end, wrap);
        // A hard line break ends the line before the wrap does.
        const char* newline = std::find(p, stop, '\n');
        if (newline < stop) {
            stop = newline;
        }
        if (stop == p) {
            stop = p + 1; // a single glyph wider than the wrap
        }
        // p stands on a non-blank character, so the trimmed line keeps at least one character.
        // "Save\n\n  now" gives "Save" and "now": empty lines vanish.
        const char* last = stop;
        while (last > p && blank(last[-1])) {
            --last;
        }
        lines.emplace_back(p, last);
        p = stop;
    }
    return lines;
}

void DrawSpinner(ImDrawList* list, ImVec2 c, float h) {
    const float r = 1.2f * h;
    const float t = static_cast<float>(ImGui::GetTime());
    list->AddCircle(c, r - 0.5f, IM_COL32(201, 158, 75, 45), 48, 1.0f);
    // The head runs at 4.2 radians a second, one turn in about 1.5 seconds, and the tail starts
    // kSpinnerSpan behind it.
    const float a = 4.2f * t - kSpinnerSpan;
    const float thickness = std::max(0.14f * r, 2.0f);
    for (int i = 1; i <= kSpinnerArcs; ++i) {
        const float from = a + kSpinnerSpan * static_cast<float>(i - 1) / kSpinnerArcs;
        // The extra 0.02 radians overlap the next arc, so no gap shows between them.
        const float to = a + kSpinnerSpan * static_cast<float>(i) / kSpinnerArcs + 0.02f;
        const float q = static_cast<float>(i) / kSpinnerArcs;
        // The tail fades by the square: arc 7 of 14 has q = 0.5 and alpha 63, the last one 255.
        const float alpha = 255.0f * std::min(q * q, 1.0f);
        list->PathArcTo(c, r, from, to, 4);
        list->PathStroke(IM_COL32(254, 243, 199, static_cast<int>(alpha)), ImDrawFlags_None, thickness);
    }
    const float head = 4.2f * t;
    list->AddCircleFilled({c.x + r * std::cos(head), c.y + r * std::sin(head)}, 0.9f * thickness,
                          IM_COL32(239, 68, 68, 255), 48);
    ImFont* font = Zeph::UiKit::EmblemFont();
    const char* emblem = Zeph::UiKit::EmblemGlyph();
    const float size = 1.1f * r;
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, emblem);
    const ImVec2 at{c.x - ts.x / 2, c.y - ts.y / 2};
    list->AddText(font, size, {at.x + 1.0f, at.y + 1.5f}, IM_COL32(0, 0, 0, 220), emblem);
    list->AddText(font, size, at, IM_COL32(201, 158, 75, 255), emblem);
}

} // namespace

// Falls back to ImGui's current font when the kit has none loaded, so callers needn't test for
// null.
ImFont* RegularFont() {
    ImFont* f = Zeph::UiKit::Fonts().regular;
    return f ? f : ImGui::GetFont();
}

ImFont* LargeFont() {
    ImFont* f = Zeph::UiKit::Fonts().display;
    return f ? f : RegularFont();
}

ImFont* SystemFont() {
    return RegularFont();
}

// Unlike confirm, a held back key or button repeats.
bool BackPressed() {
    const ImGuiIO& io = ImGui::GetIO();
    return ImGui::IsNavInputTest(ImGuiNavInput_Cancel, ImGuiInputReadMode_Repeat) ||
           ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Escape], true);
}

// Confirm never repeats: a key still held from the list would otherwise answer the question the
// list just opened. Keyboard navigation also reports Space as the pad's bottom face button; only
// the pad's own press confirms.
bool ConfirmPressed() {
    const ImGuiIO& io = ImGui::GetIO();
    const int space = io.KeyMap[ImGuiKey_Space];
    const bool pad = ImGui::IsNavInputTest(ImGuiNavInput_Activate, ImGuiInputReadMode_Pressed) &&
                     !(space >= 0 && ImGui::IsKeyDown(space));
    return pad || EnterPressed();
}

bool EnterPressed() {
    const ImGuiIO& io = ImGui::GetIO();
    return ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Enter], false) ||
           ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_KeyPadEnter], false);
}

// The rectangle is tested without clipping to the current ImGui window, since the prompt's hints
// are drawn on the foreground list, outside any window.
bool ClickedIn(const ImVec2& min, const ImVec2& max) {
    return ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsMouseHoveringRect(min, max, false);
}

// Redrawn each frame, returning that frame's answer. Without a question only Back is offered, and
// the confirm keys do nothing.
PromptAnswer DrawPromptBar(const ImGuiIO& io, const std::string& title, const std::string& message, bool question,
                           bool inputReady, bool busy) {
    const float W = io.DisplaySize.x;
    const float H = io.DisplaySize.y;
    ImDrawList* list = ImGui::GetForegroundDrawList();
    list->AddRectFilled({0, 0}, {W, H}, IM_COL32(12, 10, 10, 220));

    ImFont* title_font = RegularFont();
    const float title_size = std::max(0.045f * H, 20.0f);
    const ImVec2 ts = title_font->CalcTextSizeA(title_size, FLT_MAX, 0.0f, title.c_str());
    const float title_mid = 0.42f * H;
    list->AddText(title_font, title_size, {(W - ts.x) / 2, title_mid - ts.y / 2}, IM_COL32(245, 238, 220, 255),
                  title.c_str());

    ImFont* font = SystemFont();
    const float m = std::max(0.024f * H, 14.0f);
    float c = title_mid + ts.y / 2 + m; // where the next message line's top goes
    for (const std::string& line : WrapLines(font, m, message, 0.7f * W)) {
        const ImVec2 ls = font->CalcTextSizeA(m, FLT_MAX, 0.0f, line.c_str());
        list->AddText(font, m, {(W - ls.x) / 2, c}, IM_COL32(156, 145, 131, 255), line.c_str());
        c += 1.35f * m;
    }

    const float h = std::max(0.022f * H, 13.0f);
    // The hint row rests at 62% of the height until the message pushes it down. At H = 1080 that
    // is 669.6: three message lines leave it there, a fourth moves it to about 689.
    const float y = std::max(c + m + 0.8f * h, 0.62f * H);
    // A busy prompt reads no input, so the player can't dismiss it; ending it is up to the caller.
    if (busy) {
        DrawSpinner(list, {W / 2, y}, h);
        return PromptAnswer::None;
    }

    struct Hint {
        int key;
        const char* label;
        PromptAnswer answer;
        ImVec2 min;
        ImVec2 max;
    };
    const u32 language = CurrentTextLanguage();
    std::vector<Hint> hints;
    if (question) {
        hints.push_back({Zeph::UiKit::South, Text(language, kTextConfirm), PromptAnswer::Confirm, {}, {}});
    }
    hints.push_back({Zeph::UiKit::East, Text(language, kTextBack), PromptAnswer::Back, {}, {}});
    const float g = 0.8f * h;
    float total = 0.0f;
    std::vector<float> widths;
    for (const Hint& hint : hints) {
        widths.push_back(Zeph::UiKit::ActionHintWidth(hint.key, hint.label, font, g, h));
        total += widths.back();
    }
    // Back is in the list in either case, so the size is at least 1 and the unsigned subtraction
    // can't wrap.
    total += 3.0f * h * static_cast<float>(hints.size() - 1);
    float x = (W - total) / 2;
    for (size_t i = 0; i < hints.size(); ++i) {
        Zeph::UiKit::DrawActionHint(list, x, y, g, hints[i].key, hints[i].label, font, h);
        // The click area is set from this frame's layout, before the clicks are tested below, and
        // reaches above and below the row's centre by the larger of glyph and text size.
        hints[i].min = {x, y - std::max(g, h)};
        hints[i].max = {x + widths[i], y + std::max(g, h)};
        x += widths[i] + 3.0f * h;
    }

    // The prompt is already drawn by now, so it shows even in frames where the caller doesn't
    // accept input yet.
    if (!inputReady) {
        return PromptAnswer::None;
    }
    // Tested before confirm, so pressing both in one frame counts as Back.
    if (BackPressed()) {
        return PromptAnswer::Back;
    }
    if (question && ConfirmPressed()) {
        return PromptAnswer::Confirm;
    }
    // Only a click that starts a run of quick clicks, as SDL counts them: the second click of a
    // double-click on the list lands here before the player has seen the question its first click
    // opened.
    if (Zeph::UiInput::Clicks(Zeph::UiInput::Key::MouseLeft) > 1) {
        return PromptAnswer::None;
    }
    for (const Hint& hint : hints) {
        if (ClickedIn(hint.min, hint.max)) {
            return hint.answer;
        }
    }
    return PromptAnswer::None;
}

} // namespace Libraries::SaveData::Dialog
