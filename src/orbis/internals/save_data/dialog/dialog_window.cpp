/*
 * Draws the save dialog frame by frame and turns button and back presses into its answer. Draw
 * picks one of three views: the lingering frame of an earlier dialog, a full-screen list or load
 * failure, or a centred message box. It works on the state, status and result that
 * sceSaveDataDialogOpen binds to the window, and answers go out through Finish. Once a dialog is
 * finished, Draw resets the state and drops those pointers, so code that runs later must not rely
 * on them. The window's mutex is held for the whole pass.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "orbis/common/log.h"
#include "orbis/internals/save_data/dialog/dialog_draw.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "ui/key_state.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Libraries::SaveData::Dialog {

namespace {

constexpr ImU32 kGold = IM_COL32(201, 158, 75, 255);
constexpr ImU32 kWarmWhite = IM_COL32(245, 238, 220, 255);
// The full-screen view and the message box share this name, so ImGui treats them as one window.
// The part after ## is not displayed but counts towards the window's id.
constexpr const char* kWindowName = "Save Data Dialog##SaveDataDialog";

// buttonId and result go to Finish as a pair when the button is pressed; focusFirst marks the
// button that holds the focus when the dialog appears.
struct Button {
    const char* label;
    u32 buttonId;
    s32 result;
    bool focusFirst;
};

// The last item takes the navigation focus (and keeps its highlight).
void TakeFocus() {
    // Call this right after the item it is meant for, as it reads ImGui's last item. The default
    // focus alone takes effect only while a window appears, so the focus id is set directly as
    // well.
    ImGui::SetItemDefaultFocus();
    ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    GImGui->NavDisableHighlight = false;
}

// Must be called before Begin, because the request applies to the next window. It claims the focus
// on the first frame and again whenever ImGui's navigation is inactive, so keys and pad keep
// reaching the dialog.
void FocusRule(bool firstFrame) {
    if (firstFrame || !ImGui::GetIO().NavActive) {
        ImGui::SetNextWindowFocus();
    }
}

// Draws the row; the answer of a pressed button.
std::optional<std::pair<u32, s32>> ButtonRow(const std::vector<Button>& buttons, bool firstFrame) {
    // A message without buttons leaves here, before any font or style is pushed.
    if (buttons.empty()) {
        return std::nullopt;
    }
    const float s = DialogScale();
    const float n = static_cast<float>(buttons.size());
    // Two buttons at scale 1 take 120 * 2 + 20 = 260, so in a window 800 wide the row starts at x
    // = 270.
    const float total = 120.0f * s * n + 20.0f * s * (n - 1);
    ImGui::SetCursorPos({(ImGui::GetWindowWidth() - total) / 2, ImGui::GetWindowHeight() - 50.0f * s});
    ImGui::BeginGroup();
    ImFont* font = RegularFont();
    ImGui::PushFont(font);
    // Dividing by the font's own size gives text of 20 scaled pixels whichever font RegularFont
    // returned; a font of size 40 is drawn at 0.5. The scale stays with the window, so it is set
    // back to 1 below.
    ImGui::SetWindowFontScale(20.0f * s / font->FontSize);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(254, 243, 199, 255));
    std::optional<std::pair<u32, s32>> answer;
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (i > 0) {
            ImGui::SameLine(0.0f, 20.0f * s);
        }
        // The index after ## keeps the ids apart even if two labels read the same in some
        // language.
        const std::string label = fmt::format("{}##{}", buttons[i].label, i);
        // A double-click that chose the save on the list must not answer the question about it.
        const bool clicked = Zeph::UiKit::QuestionButton(label.c_str(), {120.0f * s, 34.0f * s});
        // Keyboard navigation presses a button with Space only; Enter answers the focused one too.
        if (clicked || (!firstFrame && ImGui::IsItemFocused() && EnterPressed())) {
            // The loop goes on after an answer, so the rest of the row is still drawn and each
            // push below meets its pop.
            answer = std::pair{buttons[i].buttonId, buttons[i].result};
        }
        if (buttons[i].focusFirst && firstFrame) {
            TakeFocus();
        }
    }
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
    ImGui::EndGroup();
    return answer;
}

// Returns a pointer into the state's own message, which goes stale as soon as the state is
// replaced; null when the message holds none of the four kinds.
const std::string* MessageText(const SaveDialogState& state) {
    if (const auto* u = std::get_if<UserMessage>(&state.message)) {
        return &u->text;
    }
    if (const auto* e = std::get_if<ErrorMessage>(&state.message)) {
        return &e->text;
    }
    if (const auto* m = std::get_if<SystemMessage>(&state.message)) {
        return &m->text;
    }
    if (const auto* p = std::get_if<ProgressMessage>(&state.message)) {
        return &p->text;
    }
    return nullptr;
}

// A load dialog's failures are drawn full-screen, over the list they came from.
bool IsLoadFailure(const SaveDialogState& state) {
    if (state.dispType != kDispLoad) {
        return false;
    }
    switch (state.mode) {
    case kModeError:
        return true;
    case kModeSystem: {
        const auto* m = std::get_if<SystemMessage>(&state.message);
        // BuildSystemMessage words types 1 and 6 as no saved data and corrupted data. Other types,
        // such as the question of type 2, stay in the message box with their buttons.
        return m && (m->sysMsgType == 1 || m->sysMsgType == 6);
    }
    case kModeUser: {
        const auto* u = std::get_if<UserMessage>(&state.message);
        // Only a message with a single OK qualifies, because the full-screen view offers no choice
        // and answers as that button would.
        return u && u->msgType == 1 && u->buttonType == 0;
    }
    default:
        return false;
    }
}

// EndFullScreen must follow whatever this returns, as ImGui wants an End for every Begin. Pass
// takeFocus as false for a frame that is only shown and should not ask for the keys.
bool BeginFullScreen(bool takeFocus, bool firstFrame) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos({0, 0}, ImGuiCond_Always);
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    ImGui::SetNextWindowCollapsed(false, ImGuiCond_Always);
    if (takeFocus) {
        FocusRule(firstFrame);
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                       ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoBringToFrontOnFocus;
    const bool open = ImGui::Begin(kWindowName, nullptr, flags);
    Zeph::UiKit::DrawPanelBackdrop(ImGui::GetWindowDrawList(), io.DisplaySize);
    return open;
}

// Undoes the one colour and two style variables pushed by BeginFullScreen; a push added there
// needs its pop here.
void EndFullScreen() {
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
}

void DrawMessageText(const std::string& text, ImU32 colour, float s) {
    if (text.empty()) {
        return;
    }
    ImFont* font = SystemFont();
    ImGui::PushFont(font);
    ImGui::SetWindowFontScale(22.0f * s / font->FontSize);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    const ImVec2 start = ImGui::GetCursorPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // Measured with 40 units less than the free width, so with 500 free the text wraps at 460 and
    // the centred block starts at least 20 in from the left.
    ImVec2 size = ImGui::CalcTextSize(text.c_str(), nullptr, false, avail.x - 40.0f);
    size.x = std::ceil(size.x);
    // The height of 50 scaled units taken off here is the strip at the bottom where ButtonRow or
    // the progress bar goes.
    ImGui::SetCursorPos({start.x + (avail.x - size.x) / 2, start.y + (avail.y - 50.0f * s - size.y) / 2});
    ImGui::PushTextWrapPos(start.x + avail.x);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
    // Moves to the far corner and submits an empty item there, because ImGui counts a moved cursor
    // into the content size only once an item follows it.
    ImGui::SetCursorPos({start.x + avail.x, start.y + avail.y});
    ImGui::Dummy({0, 0});
}

} // namespace

// DrawSlotList works on the window's members, so the other state is swapped in for the call and
// the window's own put back afterwards. Nothing may leave in between, or the window would stay
// bound to the other state. Both firstFrame and the argument are false, as this list is only a
// backdrop.
void SaveDialogUi::DrawBackgroundList(SaveDialogState& other, s32 otherSelected) {
    SaveDialogState* own_state = state;
    const s32 own_selected = selected;
    const bool own_first = firstFrame;
    state = &other;
    selected = otherSelected;
    firstFrame = false;
    DrawSlotList(false);
    state = own_state;
    selected = own_selected;
    firstFrame = own_first;
}

void SaveDialogUi::DrawSubjectSlot() {
    // The message is shown with the first slot, or with the new item when no slot exists, or with
    // no card at all.
    const SaveSlot* subject = !state->slots.empty() ? &state->slots.front() : state->newItem ? &*state->newItem
                                                                                               : nullptr;
    if (subject) {
        const s32 own_selected = selected;
        // The card is drawn as index 0, so the selection is set to match it for the call and
        // restored after.
        selected = 0;
        DrawSlotCard(0, *subject, false, false);
        selected = own_selected;
    }
}

void SaveDialogUi::DrawUserMessage(const UserMessage& m) {
    const u32 lang = state->language;
    DrawSubjectSlot();
    DrawMessageText(m.text, m.msgType == 1 ? IM_COL32(255, 51, 51, 255) : kWarmWhite, DialogScale());
    std::vector<Button> buttons;
    // OK and Yes give button 1, No gives button 2, both with result 0; Cancel gives button 0 with
    // result 1. CancelMessage repeats these pairs, so a change here belongs there too. A type not
    // listed draws no button and ignores the back key as well, which leaves it to the game to
    // close the dialog.
    switch (m.buttonType) {
    case 0:
        buttons = {{Text(lang, kTextOk), 1, 0, false}};
        break;
    case 1:
        // In a delete dialog the focus starts on No, so a hasty Enter keeps the save.
        buttons = {{Text(lang, kTextYes), 1, 0, false}, {Text(lang, kTextNo), 2, 0, state->dispType == kDispDelete}};
        break;
    case 3:
        buttons = {{Text(lang, kTextOk), 1, 0, false}, {Text(lang, kTextCancel), 0, 1, false}};
        break;
    default:
        break;
    }
    if (auto answer = ButtonRow(buttons, firstFrame)) {
        Finish(answer->first, answer->second);
    }
}

void SaveDialogUi::DrawSystemMessage(const SystemMessage& m) {
    const u32 lang = state->language;
    DrawSubjectSlot();
    DrawMessageText(m.text, kWarmWhite, DialogScale());
    std::vector<Button> buttons;
    if (!m.hideOk) {
        // With a No beside it the same button reads Yes, but its answer stays button 1 with result
        // 0.
        buttons.push_back({Text(lang, m.showNo ? kTextYes : kTextOk), 1, 0, false});
    }
    if (m.showNo) {
        // Deleting and overwriting (type 3) both lose data, so there the focus starts on No. A
        // message with both showNo and showCancel set shows No only.
        buttons.push_back({Text(lang, kTextNo), 2, 0, state->dispType == kDispDelete || m.sysMsgType == 3});
    } else if (m.showCancel) {
        buttons.push_back({Text(lang, kTextCancel), 0, 1, false});
    }
    if (auto answer = ButtonRow(buttons, firstFrame)) {
        Finish(answer->first, answer->second);
    }
}

void SaveDialogUi::DrawErrorMessage(const ErrorMessage& m) {
    DrawSubjectSlot();
    DrawMessageText(m.text, kWarmWhite, DialogScale());
    if (auto answer = ButtonRow({{Text(state->language, kTextOk), 1, 0, false}}, firstFrame)) {
        Finish(answer->first, answer->second);
    }
}

// This view has no buttons: the bar takes their strip at the bottom, and the dialog stays until
// the game closes it.
void SaveDialogUi::DrawProgressMessage(const ProgressMessage& m) {
    const float s = DialogScale();
    DrawSubjectSlot();
    DrawMessageText(m.text, kWarmWhite, s);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 wp = ImGui::GetWindowPos();
    const float ww = ImGui::GetWindowWidth();
    const float wh = ImGui::GetWindowHeight();
    const float w = 0.7f * ww;
    const ImVec2 min{wp.x + (ww - w) / 2, wp.y + wh - 50.0f * s};
    const ImVec2 max{min.x + w, min.y + 16.0f * s};
    const ImU32 top = IM_COL32(13, 3, 3, 255);
    const ImU32 bottom = IM_COL32(30, 7, 5, 255);
    list->AddRectFilledMultiColor(min, max, top, top, bottom, bottom);
    // The value is a percentage and the bar is capped at its full width: in a bar 700 wide, 25
    // fills 175 and 150 fills 700.
    const float fill = w * std::min(static_cast<float>(m.value) / 100.0f, 1.0f);
    // A fill of one pixel or less is left out, so the bar starts out empty.
    if (fill > 1.0f) {
        const ImU32 fill_top = IM_COL32(239, 68, 68, 255);
        const ImU32 fill_bottom = IM_COL32(80, 7, 7, 255);
        list->AddRectFilledMultiColor(min, {min.x + fill, max.y}, fill_top, fill_top, fill_bottom, fill_bottom);
    }
    list->AddRect(min, max, kGold, 1.0f, ImDrawFlags_None, 1.5f);
}

// Gives the back key the answer of the button that declines: No first, then Cancel, and a lone OK
// last, in the order DrawSystemMessage prefers them. A progress message, or a system message with
// no button on show, is not affected.
void SaveDialogUi::CancelMessage() {
    if (std::holds_alternative<ErrorMessage>(state->message)) {
        Finish(1, 0);
    } else if (const auto* m = std::get_if<SystemMessage>(&state->message)) {
        if (m->showNo) {
            Finish(2, 0);
        } else if (m->showCancel) {
            Finish(0, 1);
        } else if (!m->hideOk) {
            Finish(1, 0);
        }
    } else if (const auto* u = std::get_if<UserMessage>(&state->message)) {
        switch (u->buttonType) {
        case 0:
            Finish(1, 0);
            break;
        case 1:
            Finish(2, 0);
            break;
        case 3:
            Finish(0, 1);
            break;
        default:
            break;
        }
    }
}

void SaveDialogUi::DrawMessageBox() {
    const ImGuiIO& io = ImGui::GetIO();
    const float s = DialogScale();
    ImGui::SetNextWindowPos({io.DisplaySize.x / 2, io.DisplaySize.y / 2}, ImGuiCond_Always, {0.5f, 0.5f});
    ImGui::SetNextWindowSize({0.6f * io.DisplaySize.x, 0.45f * io.DisplaySize.y}, ImGuiCond_Always);
    FocusRule(firstFrame);
    // These five colours are popped together after End, also when Begin returns false and the
    // contents are skipped.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(5, 1, 1, 255));
    ImGui::PushStyleColor(ImGuiCol_Border, kGold);
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(21, 21, 26, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(40, 20, 20, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(80, 15, 15, 255));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin(kWindowName, nullptr, flags)) {
        const float width = ImGui::GetContentRegionAvail().x;
        Zeph::UiKit::DrawMeanderBand(ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), width, 12.0f * s, kGold,
                                     1.5f);
        ImGui::Dummy({width, 12.0f * s});
        ImGui::Dummy({0, 16.0f * s});
        ImGui::BeginGroup();
        // The message alternative always matches the mode: the library builds both together.
        switch (state->mode) {
        case kModeUser:
            DrawUserMessage(std::get<UserMessage>(state->message));
            break;
        case kModeSystem:
            DrawSystemMessage(std::get<SystemMessage>(state->message));
            break;
        case kModeError:
            DrawErrorMessage(std::get<ErrorMessage>(state->message));
            break;
        case kModeProgress:
            DrawProgressMessage(std::get<ProgressMessage>(state->message));
            break;
        default: {
            // A list is drawn full-screen by Draw, so what arrives here is a mode the dialog does
            // not know; its number is shown in place of a message.
            const std::string text =
                fmt::format(fmt::runtime(Text(state->language, kTextUnknownType)), state->mode);
            ImGui::TextColored({1, 0, 0, 1}, "%s", text.c_str());
            break;
        }
        }
        ImGui::EndGroup();
        // Tested after the message is drawn, because a button may have ended the dialog in this
        // same pass and it must not be answered twice. The first frame is skipped so that a key
        // still down from before does not dismiss the message unseen.
        if (!firstFrame && status && *status == SaveDialogStatus::Running && BackPressed()) {
            CancelMessage();
        }
    }
    ImGui::End();
    ImGui::PopStyleColor(5);
}

void SaveDialogUi::DrawLoadFailure() {
    const u32 lang = state->language;
    const std::string* text = MessageText(*state);
    // The general sentence about a failed load stands in when the state has no message or an empty
    // one.
    const std::string message = text && !text->empty() ? *text : std::string(Text(lang, kTextNotLoaded));
    if (DrawPromptBar(ImGui::GetIO(), Text(lang, kTextLoadingFailed), message, false, true, false) ==
        PromptAnswer::Back) {
        // Going back gives the same answer as the OK button of the message box.
        Finish(1, 0);
    }
}

void SaveDialogUi::Draw() {
    std::lock_guard lock(mutex);
    if (lingering) {
        // Past its deadline the lingering frame removes its own layer. sceSaveDataDialogOpen moves
        // the deadline out of reach while the frame has to cover a progress dialog.
        if (Now() > lingerDeadline) {
            lingering = false;
            lingerSnapshot.reset();
            Zeph::Overlay::RemoveLayer(this);
        } else {
            // Drawn without asking for the focus, as there is nothing left to answer in it.
            BeginFullScreen(false, false);
            if (lingerSnapshot) {
                DrawBackgroundList(*lingerSnapshot, lingerSelected);
            }
            DrawPromptBar(ImGui::GetIO(), lingerTitle, lingerMessage, false, false, true);
            EndFullScreen();
        }
    } else {
        // A load's progress is not drawn at all, yet its status and value go on working for the
        // game. Leaving here skips the clean-up below, which is meant for a dialog answered during
        // the pass.
        if (!status || *status != SaveDialogStatus::Running || !state ||
            (state->mode == kModeProgress && state->dispType == kDispLoad)) {
            return;
        }
        if (firstFrame) {
            Trace(fmt::format("DIALOG_TRACE save draw mode={}", state->mode));
        }
        if (state->mode == kModeList || IsLoadFailure(*state)) {
            BeginFullScreen(true, firstFrame);
            if (state->mode == kModeList) {
                // While an action on a slot is pending, the list is drawn as inactive, so input
                // meant for the action does not move the list as well.
                DrawSlotList(pendingAction == SlotAction::None);
                // Looked at again after the list is drawn, so an action picked in it starts in the
                // same pass, while a dialog that ended in it starts none.
                if (pendingAction != SlotAction::None && status && *status == SaveDialogStatus::Running) {
                    RunSlotAction();
                }
            } else {
                // The list that led to the failure is drawn behind it when a copy was kept;
                // otherwise the failure stands on the plain backdrop.
                if (listCopy) {
                    DrawBackgroundList(*listCopy, listCopySelected);
                }
                DrawLoadFailure();
            }
            EndFullScreen();
        } else {
            DrawMessageBox();
        }
        // Cleared only after a pass that drew the dialog, so the focus rules and key guards of the
        // first frame also hold when earlier passes returned early.
        firstFrame = false;
    }
    // A request answered in this pass is forgotten at once, also while the window lingers.
    if (status && *status == SaveDialogStatus::Finished) {
        // Clears the shared state, while the result object keeps its contents for
        // sceSaveDataDialogGetResult; the window merely forgets where it is.
        if (state) {
            *state = SaveDialogState{};
        }
        state = nullptr;
        status = nullptr;
        result = nullptr;
    }
}

} // namespace Libraries::SaveData::Dialog
