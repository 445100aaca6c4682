#pragma once
// The one modal prompt of the overlay: a full-screen panel with the emblem, a title, a message,
// up to two further texts and up to three buttons, answered by keyboard, gamepad or mouse. The
// owner shows a request, polls Answer after each loop pass and removes the layer when done.
// Main thread only.
#include <atomic>
#include <string>
#include <vector>

#include "orbis/common/types.h"
#include "ui/layer.h"

namespace Zeph::Prompt {

struct Request {
    std::string title;
    std::string message;
    std::string detail; // not drawn when empty
    std::string note;   // not drawn when empty
    bool question = false; // default labels Yes (1) and No (2), else one OK (1)
    std::string button1;   // empty: the default labels
    std::string button2;   // empty: no second button
    std::string button3;   // used only with a button1
    bool busy = false;     // texts only; cannot be answered
    bool stacked = false;  // three fixed slots, hint above label
    bool navigable = false; // a focused button, moved by arrows or W/A/S/D
};

class Layer final : public Overlay::Layer {
public:
    void Draw() override;

    Request request;
    s32 selected = 0;
    bool armed = false;
};

// 0 while unanswered, else the chosen button's code.
extern std::atomic<u32> Answer;
// True while the layer is registered with the overlay.
extern bool Shown;

// A button as the layer draws it: the text of its key cap (drawn when the hints are key caps)
// and its label, in the UI language.
struct ButtonText {
    std::string key;
    std::string label;
};
// The request's buttons in the order they are drawn; none for a busy prompt.
std::vector<ButtonText> ButtonTexts(const Request& request);

// Replaces the current prompt (or shows the layer): unarmed, answer 0.
void Show(Request request);
// Removes the layer and clears Shown.
void Close();
// The process's one layer, for tests.
Layer& Instance();

} // namespace Zeph::Prompt
