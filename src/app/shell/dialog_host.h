#pragma once
// Questions asked before the game runs, in a window and UI of their own: the start error and the
// update offer; and the start-up's error box. ZEPH_PROMPT_ANSWER=<n> (tests), or no display, writes
// the prompt (a prompt with its buttons' key caps and labels) to the log and stderr and answers at
// once (n, else the default), without a window.
#include <optional>
#include <string>

#include "orbis/common/types.h"
#include "ui/prompt.h"

namespace Zeph {

// The overlay prompt's request: the question shows Yes (1) and No (2), else one OK (1).
using PromptRequest = Prompt::Request;

// The prompt as one text: message, then the two extra texts when present.
std::string PromptText(const PromptRequest& request);

// The answer ZEPH_PROMPT_ANSWER gives, if it is set to a positive number.
std::optional<s32> TestPromptAnswer();

namespace DialogHost {
// The chosen button, never 0, from a prompt drawn in the game window; without a display the
// host's message box prints it and gives its default. A closed window ends the process with 0,
// a fatal graphics error with 1.
s32 Run(const PromptRequest& request);
// Shows `request` as a busy prompt (no buttons) for as long as `still(timeout_ms)` answers true;
// it waits up to that long for its condition to change. In the window Run left open, else the
// prompt goes to the log and stderr and only the condition is waited on. A fatal graphics error
// ends the process with 1.
void ShowWhile(PromptRequest request, bool (*still)(int timeout_ms));
// The host's error box, after the game window (if there is one) is hidden; under the rule above it
// only prints and returns.
void ShowError(const std::string& caption, const std::string& text);
} // namespace DialogHost

} // namespace Zeph
