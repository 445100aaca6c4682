#pragma once
// The overlay window of a message dialog: a text with up to two buttons, a progress bar, or a
// fixed system message. The dialog library owns the dialog's state; the window draws a copy it is
// handed and reports the player's choice through a callback, outside its own lock.
#include <functional>
#include <mutex>
#include <string>

#include "orbis/common/types.h"
#include "ui/layer.h"

namespace Zeph::Overlay {

struct MessageDialogContent {
    s32 mode = 0; // 1 user message, 2 progress bar, 3 system message
    s32 button_type = 0;
    std::string text;
    std::string button1;
    std::string button2;
    s32 bar_type = 0;
    u32 value = 0;
    s32 system_type = 0;
};

struct MessageAnswer {
    s32 button = 0;
    s32 result = 0;
};

// Translates an English text into the UI language; start-up hands in the app's translator.
using Translator = std::string (*)(const std::string& english);
void SetTranslator(Translator translator);
// The text in the UI language, or the English text while no translator was handed in.
std::string TranslateText(const std::string& english);

class MsgDialogWindow final : public Layer {
public:
    using AnswerFn = std::function<void(MessageAnswer)>;
    ~MsgDialogWindow() override;

    // Shows the content from the next frame on; a previous binding is dropped without an answer.
    void Bind(const MessageDialogContent& content, AnswerFn on_answer);
    // Progress changes while shown.
    void Update(const MessageDialogContent& content);
    // The game closed the dialog: hidden without calling the answer.
    void Unbind();
    bool Bound() const;

    void Draw() override;

private:
    mutable std::mutex mutex_;
    bool bound_ = false;
    bool just_opened_ = false;
    MessageDialogContent content_;
    AnswerFn on_answer_;
};

// The runtime's own blocking message for host-side errors: not on the main thread. Callers are
// served one at a time. Without a UI (no window, or headless) the text goes to the host's message
// box and the answer is the first button.
MessageAnswer ShowMessageAndWait(const MessageDialogContent& content);

} // namespace Zeph::Overlay
