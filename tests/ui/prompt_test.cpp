/*
 * Drives the prompt through the overlay with made-up SDL events and no real window. A test shows a
 * request, draws frames until the prompt is armed, sends input, draws again and reads
 * Prompt::Answer, where 0 means not answered and 1 to 3 name a button. The prompt and overlay keep
 * their state between calls, so the fixture closes a prompt that is still up before it resets the
 * overlay and destroys the ImGui context.
 */
#include <cfloat>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>

#include "orbis/common/false_positives.h"
#include "support/overlay_frames.h"
#include "support/ui_keys.h"
#include "ui/input_tracker.h"
#include "ui/key_state.h"
#include "ui/overlay.h"
#include "ui/prompt.h"

namespace {

using namespace Zeph;

Prompt::Request Make(const char* title, const char* message) {
    Prompt::Request r;
    r.title = title;
    r.message = message;
    return r;
}
using TestSupport::KeyEvent;
using TestSupport::PadButtonEvent;

// ImGui takes -FLT_MAX as no mouse at all. The click test moves this, and SetUp puts it back.
ImVec2 g_mouse{-FLT_MAX, -FLT_MAX};

void HeadlessFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {1920, 1080};
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = g_mouse;
}

class PromptLayer : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::StartOverlayFrames(&HeadlessFrame, true);
        g_mouse = {-FLT_MAX, -FLT_MAX};
    }
    void TearDown() override {
        // Cases that expect no answer leave their prompt on screen.
        if (Prompt::Shown) {
            Prompt::Close();
        }
        Overlay::ResetForTest();
        ImGui::DestroyContext();
    }
    static void Send(const SDL_Event& e) { Overlay::HandleEvent(e); }
    // Shows the request, arms it with a frame of nothing held, then sends the input and answers.
    static u32 AnswerTo(const Prompt::Request& request, const std::function<void()>& input) {
        Prompt::Show(request);
        Overlay::DrawFrame();
        Overlay::DrawFrame();
        input();
        Overlay::DrawFrame();
        return Prompt::Answer.load();
    }
    // Both events arrive before the next frame is drawn, so the prompt has to notice a key that is
    // already up again. The code is captured by value because the function runs after this call
    // has returned.
    static std::function<void()> Tap(SDL_Scancode code) {
        return [code] {
            Send(KeyEvent(code, true));
            Send(KeyEvent(code, false));
        };
    }
    static std::function<void()> Pad(SDL_GameControllerButton button) {
        return [button] {
            Send(PadButtonEvent(button, true));
            Send(PadButtonEvent(button, false));
        };
    }
};

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
TEST_F(PromptLayer, AnswersByRequestKind) {
    Prompt::Request ok = Make("Title", "Message");
    Prompt::Request question = ok;
    question.question = true;
    Prompt::Request navigable = question;
    navigable.navigable = true;
    // With the middle button left empty, Escape has to answer 3 rather than 2.
    Prompt::Request custom = ok;
    custom.button1 = "A";
    custom.button3 = "C";
    Prompt::Request busy = ok;
    busy.busy = true;
    struct Case {
        const char* name;
        const Prompt::Request* request;
        std::function<void()> input;
        // South answers 1 even where the focus is on No, while Enter follows the focus and answers
        // 2.
        u32 answer;
    } cases[] = {
        {"OK by Enter", &ok, Tap(SDL_SCANCODE_RETURN), 1},
        {"OK by south", &ok, Pad(SDL_CONTROLLER_BUTTON_A), 1},
        {"OK by Escape", &ok, Tap(SDL_SCANCODE_ESCAPE), 1},
        {"OK by east", &ok, Pad(SDL_CONTROLLER_BUTTON_B), 1},
        {"question: Escape is No", &question, Tap(SDL_SCANCODE_ESCAPE), 2},
        {"question: Delete is nothing", &question, Tap(SDL_SCANCODE_DELETE), 0},
        {"navigable question focuses No", &navigable, Tap(SDL_SCANCODE_RETURN), 2},
        {"navigable: south still says Yes", &navigable, Pad(SDL_CONTROLLER_BUTTON_A), 1},
        {"custom: Escape is the third", &custom, Tap(SDL_SCANCODE_ESCAPE), 3},
        {"custom: Delete is nothing", &custom, Tap(SDL_SCANCODE_DELETE), 0},
        {"custom: west is nothing", &custom, Pad(SDL_CONTROLLER_BUTTON_X), 0},
        {"busy: nothing answers", &busy, Tap(SDL_SCANCODE_RETURN), 0},
    };
    // Show has to clear the previous answer: the custom Delete case expects 0 straight after a
    // case that answered 3. It must also replace a prompt that nobody answered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnswerTo(*c.request, c.input), c.answer);
    }
}
ZEPH_GCC_FALSE_POSITIVE_END

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
TEST_F(PromptLayer, NavigationMovesTheFocusOverMissingSlots) {
    Prompt::Request request = Make("T", "M");
    request.button1 = "A";
    request.button3 = "C";
    request.navigable = true;
    const u32 answer = AnswerTo(request, [] {
        Send(KeyEvent(SDL_SCANCODE_RIGHT, true));
        Send(KeyEvent(SDL_SCANCODE_RIGHT, false));
    });
    EXPECT_EQ(answer, 0u);
    // `selected` counts from 0 and the answer from 1, so index 2 becomes answer 3 below.
    EXPECT_EQ(Prompt::Instance().selected, 2) << "the missing middle slot is skipped";
    Tap(SDL_SCANCODE_SPACE)();
    Overlay::DrawFrame();
    EXPECT_EQ(Prompt::Answer.load(), 3u);
}
ZEPH_GCC_FALSE_POSITIVE_END

TEST_F(PromptLayer, HeldAtShowAnswersNothingUntilReleased) {
    struct Case {
        const char* name;
        SDL_Event down;
        SDL_Event up;
    } cases[] = {
        {"Enter", KeyEvent(SDL_SCANCODE_RETURN, true), KeyEvent(SDL_SCANCODE_RETURN, false)},
        {"the south button", PadButtonEvent(SDL_CONTROLLER_BUTTON_A, true),
         PadButtonEvent(SDL_CONTROLLER_BUTTON_A, false)},
        {"the left mouse button", TestSupport::MouseButtonEvent(SDL_BUTTON_LEFT, true),
         TestSupport::MouseButtonEvent(SDL_BUTTON_LEFT, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The press comes before Show, so the prompt opens with the input already held and must
        // stay unarmed for as long as it is.
        Send(c.down);
        Prompt::Show(Make("T", "M"));
        for (int i = 0; i < 5; ++i) {
            Overlay::DrawFrame();
        }
        EXPECT_EQ(Prompt::Answer.load(), 0u);
        EXPECT_FALSE(Prompt::Instance().armed);
        Send(c.up);
        // This frame sees nothing held and arms the prompt; without it the Enter that follows
        // would come too early.
        Overlay::DrawFrame();
        Tap(SDL_SCANCODE_RETURN)();
        Overlay::DrawFrame();
        EXPECT_EQ(Prompt::Answer.load(), 1u);
    }
}

TEST_F(PromptLayer, AClickOnTheButtonAnswers) {
    // The one button sits on the centre line below the texts; a click above it does nothing.
    Prompt::Request ok = Make("Title", "Message");
    u32 answer = 0;
    float hit = 0;
    // Searches downwards in steps of 4 pixels and shows the prompt anew for each click. The loop
    // ends at the first answer, so `hit` is the height that worked, and a value above 560 proves
    // that the clicks from 540 to 560 did nothing.
    for (float y = 540; y < 1080 && answer == 0; y += 4) {
        g_mouse = {960, y};
        answer = AnswerTo(ok, [] { Send(TestSupport::MouseButtonEvent(SDL_BUTTON_LEFT, true)); });
        // Released after the answer is read, since a button still held would keep the next prompt
        // from arming.
        Send(TestSupport::MouseButtonEvent(SDL_BUTTON_LEFT, false));
        hit = y;
    }
    EXPECT_EQ(answer, 1u);
    EXPECT_GT(hit, 560.0f);
}

} // namespace
