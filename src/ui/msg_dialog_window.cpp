/*
 * Draws a message dialog as an ImGui window and turns the player's button press into a
 * button/result pair. Bind stores the content and callback and queues the window as an overlay
 * layer; the UI frame then calls Draw, which lays out one of three screens by mode. An answer
 * unbinds the window, queues its removal and then runs the callback. The window's fields are
 * guarded by mutex_, so other threads can bind, update or unbind it while frames are drawn.
 * ShowMessageAndWait makes a blocking call out of the same class by sleeping until the callback
 * delivers.
 */
#include "ui/msg_dialog_window.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

#include "host/dialog.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "ui/key_state.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph::Overlay {

namespace {

Translator g_translator = nullptr;

std::string Tr(const char* english) {
    return g_translator ? g_translator(english) : std::string(english);
}

// With two buttons, second is drawn to the left of first, and focus_second picks the one that
// starts focused. A count of 0 leaves the player nothing to press, so such a dialog ends only
// through Unbind or a new binding.
struct ButtonRow {
    s32 count;
    const char* first;
    const char* second;
    bool focus_second;
};

// By button type; type 9 takes both texts from the game, untranslated.
constexpr std::array<ButtonRow, 10> kButtons{{
    {1, "OK", nullptr, false},
    {2, "Yes", "No", false},
    {0, nullptr, nullptr, false},
    {2, "OK", "Cancel", false},
    {0, nullptr, nullptr, false},
    {1, "Wait", nullptr, false},
    {2, "Wait", "Cancel", false},
    {2, "Yes", "No", true},
    {2, "OK", "Cancel", true},
    {2, nullptr, nullptr, true},
}};

constexpr std::array<const char*, 6> kSystemTexts{
    "No product available in the store.", "PSN chat restriction.", "User-generated Media restriction", "",
    "Camera not connected.", "Warning: profile picture and name are not set"};

// Whether the second button reports a cancel. In types 3, 6 and 8 its text is Cancel and the
// answer is {0, 1}; in the Yes/No types 1 and 7, and in type 9, it is {2, 0}.
bool CancelsAsSecond(s32 type) {
    return type == 3 || type == 6 || type == 8;
}

void TextBlock(const std::string& text, ImVec2 region) {
    const ImVec2 start = ImGui::GetCursorPos();
    const float avail_w = ImGui::GetContentRegionAvail().x;
    // Measured 40 narrower than the space, so a full-width text keeps at least 20 free on each
    // side once centred: with 480 available it is at most 440 wide.
    ImVec2 size = ImGui::CalcTextSize(text.c_str(), nullptr, false, avail_w - 40);
    size.x = std::ceil(size.x);
    ImGui::PushTextWrapPos(avail_w);
    ImGui::SetCursorPos(ImVec2(start.x + (region.x - size.x) / 2, start.y + (region.y - size.y) / 2));
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::SetCursorPos(ImVec2(start.x + region.x, start.y + region.y));
    ImGui::Dummy(ImVec2(0, 0));
}

// The last item takes the navigation focus.
void TakeFocus() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::SetFocusID(ImGui::GetItemID(), window);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    g.NavDisableHighlight = false;
}

// The initial-focus button: also the answer to the navigation's own first pick when the window
// gains focus, which would otherwise land on the leftmost button.
void InitialFocus(bool take_now) {
    ImGui::SetItemDefaultFocus();
    if (take_now) {
        TakeFocus();
    }
}

// True on a press of the navigation's cancel input and again as it repeats while held. Draw
// answers nothing with it; it only brings the focus back to the initial button.
bool RightFacePressed() {
    return ImGui::IsNavInputTest(ImGuiNavInput_Cancel, ImGuiInputReadMode_Repeat);
}

// The library's navigation presses a button with Space or the pad only; Enter takes the focused
// one too. Never on the first frame, and never by a repeat: the key state counts only a key that
// went down while a screen was up, so an Enter held from the game answers nothing. The game may
// ask about deleting what its own list just chose with a double-click.
bool ButtonPressed(const char* label, bool first_frame) {
    const bool clicked = UiKit::QuestionButton(label, ImVec2(100, 30));
    const bool enter = UiInput::Pressed(UiInput::Key::Enter) || UiInput::Pressed(UiInput::Key::KeypadEnter);
    // IsItemFocused refers to the button just drawn, so no other item may be submitted before this
    // check.
    return clicked || (!first_frame && enter && ImGui::IsItemFocused());
}

} // namespace

std::string TranslateText(const std::string& english) {
    return g_translator ? g_translator(english) : english;
}

void SetTranslator(Translator translator) {
    g_translator = translator;
}

MsgDialogWindow::~MsgDialogWindow() {
    Unbind();
}

// The state is set before the layer is queued, so the first Draw finds the window bound. Binding a
// window that is already shown works too: the registry ignores the second add, and just_opened_
// gives the new content its own first frame.
void MsgDialogWindow::Bind(const MessageDialogContent& content, AnswerFn on_answer) {
    {
        std::lock_guard lock(mutex_);
        content_ = content;
        on_answer_ = std::move(on_answer);
        bound_ = true;
        just_opened_ = true;
    }
    AddLayer(this);
}

// Leaves just_opened_ alone, so a moving progress bar does not claim the focus again with each
// change. Without a binding the call does nothing.
void MsgDialogWindow::Update(const MessageDialogContent& content) {
    std::lock_guard lock(mutex_);
    if (bound_) {
        content_ = content;
    }
}

void MsgDialogWindow::Unbind() {
    {
        std::lock_guard lock(mutex_);
        bound_ = false;
        on_answer_ = nullptr;
    }
    RemoveLayer(this);
}

bool MsgDialogWindow::Bound() const {
    std::lock_guard lock(mutex_);
    return bound_;
}

// Under mutex_ it draws the screen for the mode and notes an answer; unlocked, it then leaves the
// registry and reports. The early return covers an Unbind whose queued removal has not been
// applied yet.
void MsgDialogWindow::Draw() {
    std::optional<MessageAnswer> answer;
    AnswerFn on_answer;
    {
        std::lock_guard lock(mutex_);
        if (!bound_) {
            return;
        }
        const MessageDialogContent& c = content_;
        if (just_opened_ && Common::DebugLevel() > 0) {
            Common::Log::WriteLine(fmt::format("DIALOG_TRACE message draw mode={}", c.mode));
        }
        const ImGuiIO& io = ImGui::GetIO();
        // The display size is the canvas set by DrawFrame, so a small canvas shrinks the window:
        // 400 × 250 fills it, 1920 × 1080 gives 500 × 300.
        ImGui::SetNextWindowSize(ImVec2(std::min(io.DisplaySize.x, 500.0f), std::min(io.DisplaySize.y, 300.0f)));
        ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always,
                                ImVec2(0.5f, 0.5f));
        ImGui::SetNextWindowCollapsed(false);
        if (just_opened_ || !io.NavActive) {
            ImGui::SetNextWindowFocus();
        }
        constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                           ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                           ImGuiWindowFlags_NoSavedSettings;
        // Keeps the focused button highlighted even after a mouse move.
        ImGuiContext& g = *ImGui::GetCurrentContext();
        g.NavDisableHighlight = false;
        if (ImGui::Begin("Message Dialog##MessageDialog", nullptr, flags)) {
            const ImVec2 avail = ImGui::GetContentRegionAvail();
            const float ww = ImGui::GetWindowWidth();
            const float wh = ImGui::GetWindowHeight();
            if (c.mode == 1) {
                if (!c.text.empty()) {
                    TextBlock(c.text, ImVec2(avail.x, avail.y - 45));
                }
                // Guest values outside the table draw no buttons.
                const ButtonRow row = c.button_type >= 0 && c.button_type < static_cast<s32>(kButtons.size())
                                          ? kButtons[static_cast<size_t>(c.button_type)]
                                          : ButtonRow{0, nullptr, nullptr, false};
                const bool custom = c.button_type == 9;
                const bool refocus = just_opened_ || RightFacePressed();
                if (row.count > 0) {
                    // Buttons are 100 wide, so the row starts 50 per button left of the centre: in
                    // a 500 wide window one button starts at 200, two at 150.
                    ImGui::SetCursorPos(ImVec2(ww / 2 - 50.0f * row.count, wh - 40));
                    ImGui::BeginGroup();
                    if (row.count == 2) {
                        // The part from ## on is not displayed but counts for the item's identity,
                        // so two equal texts from the game still make two separate buttons.
                        const std::string label = (custom ? c.button2 : Tr(row.second)) + "##2";
                        if (ButtonPressed(label.c_str(), just_opened_)) {
                            answer = CancelsAsSecond(c.button_type) ? MessageAnswer{0, 1} : MessageAnswer{2, 0};
                        }
                        // InitialFocus acts on the last item, so it must directly follow its own
                        // button.
                        if (row.focus_second) {
                            InitialFocus(refocus);
                        }
                        ImGui::SameLine();
                    }
                    const std::string label = (custom ? c.button1 : Tr(row.first)) + "##1";
                    if (ButtonPressed(label.c_str(), just_opened_)) {
                        answer = MessageAnswer{1, 0};
                    }
                    if (!row.focus_second) {
                        InitialFocus(refocus);
                    }
                    ImGui::EndGroup();
                }
            } else if (c.mode == 2) {
                TextBlock(c.text, avail);
                ImGui::SetCursorPos(ImVec2(ww * 0.1f, wh - 40));
                ImGui::BeginGroup();
                // In a 500 wide window the bar is 400 wide, or 310 beside a Cancel button.
                const float width = ww * 0.8f - (c.bar_type == 1 ? 90.0f : 0.0f);
                ImGui::ProgressBar(std::clamp(static_cast<float>(c.value) / 100.0f, 0.0f, 1.0f), ImVec2(width, 30));
                if (c.bar_type == 1) {
                    ImGui::SameLine();
                    if (ButtonPressed((Tr("Cancel") + "##cancel").c_str(), just_opened_)) {
                        answer = MessageAnswer{0, 1};
                    }
                    if (just_opened_) {
                        TakeFocus();
                    }
                }
                ImGui::EndGroup();
            } else if (c.mode == 3) {
                if (c.system_type >= 0 && c.system_type < static_cast<s32>(kSystemTexts.size()) &&
                    c.system_type != 3) {
                    TextBlock(Tr(kSystemTexts[static_cast<size_t>(c.system_type)]), avail);
                }
                ImGui::SetCursorPos(ImVec2(ww / 2 - 50, wh - 40));
                if (ButtonPressed((Tr("OK") + "##ok").c_str(), just_opened_)) {
                    answer = MessageAnswer{1, 0};
                }
                if (just_opened_) {
                    TakeFocus();
                }
            }
        }
        ImGui::End();
        just_opened_ = false;
        // Unbinding before the lock is dropped means one binding is answered at most once. The
        // callback moves to a local so it can be called after the unlock.
        if (answer) {
            bound_ = false;
            on_answer = std::move(on_answer_);
            on_answer_ = nullptr;
        }
    }
    if (answer) {
        // Queued before the callback runs: a Bind made from inside the callback then adds the
        // layer after this removal, and the window stays shown.
        RemoveLayer(this);
        // Outside the window's lock: the answer takes the dialog library's own lock, which its
        // calls hold while they bind or unbind this window.
        if (on_answer) {
            on_answer(*answer);
        }
    }
}

// All callers share one static window, and the callers mutex is held for the whole wait, so a
// second message appears only after the first has returned.
MessageAnswer ShowMessageAndWait(const MessageDialogContent& content) {
    static std::mutex callers;
    static MsgDialogWindow window;
    std::lock_guard serial(callers);
    // The drawing thread would wait for a frame only it draws.
    if (!UiAvailable() || OnUiThread()) {
        Host::ShowMessageBox("zeph", content.text, Host::DialogIcon::Error);
        return {1, 0};
    }
    std::mutex m;
    std::condition_variable cv;
    std::optional<MessageAnswer> answer;
    window.Bind(content, [&](MessageAnswer a) {
        std::lock_guard lock(m);
        answer = a;
        cv.notify_all();
    });
    // An answer that arrives before this lock is taken is not lost, since the loop tests it first.
    // wait_for releases m while it sleeps, which lets the callback in.
    std::unique_lock lock(m);
    // Re-checked now and then: a UI that goes away must not leave the caller waiting forever.
    while (!answer) {
        if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return answer.has_value(); })) {
            break;
        }
        if (!UiAvailable()) {
            lock.unlock();
            window.Unbind();
            // Draw reports {1, 0}, {2, 0} or {0, 1}, so this pair tells the caller that the UI
            // went away without a choice.
            return {0, 0};
        }
    }
    return *answer;
}

} // namespace Zeph::Overlay
