/*
 * Drives the save dialog through its modes and checks the lines that the trace writes to the log.
 * Each case pairs a step with the lines it must produce, and the loop runs the step and then
 * searches the captured text. The steps share one dialog and run in table order, so a step that
 * follows an open dialog closes it first, and reordering the rows breaks them.
 */
#include <functional>

#include "../dialog_fixture.h"
#include "support/log_capture.h"

namespace DialogTest {
namespace {

using Trace = DialogFixture;

TEST_F(Trace, EachStepOfADialogIsTraced) {
    ASSERT_TRUE(IsDialogTraceEnabled());
    WriteSave({.name = "NEW", .gameplay = true});
    Ready();
    TestSupport::LogCapture log;
    struct Case {
        const char* what;
        // An ASSERT that fails inside a step leaves only that lambda; the loop still checks its
        // lines and goes on.
        std::function<void()> step;
        std::vector<std::string> lines;
    } cases[] = {
        {"list",
         [&] { ASSERT_EQ(Open(Block(kModeList, kDispLoad, {"NEW"})), 0); },
         {"DIALOG_TRACE save open mode=1 type=2 items=1 new_item=false"}},
        {"close",
         [&] { ASSERT_EQ(Close(), 0); },
         {"DIALOG_TRACE save close requested by game", "DIALOG_TRACE save finish mode=1 result=0 button=0 directory="}},
        {"system",
         [&] {
             system_ = {2, 0, 0};
             ASSERT_EQ(Open(Block(kModeSystem, kDispSave, {}, true)), 0);
         },
         {"DIALOG_TRACE save system_type=2", "DIALOG_TRACE save open mode=3 type=1 items=0 new_item=true",
          "DIALOG_TRACE save system text=Do you want to save? hide_ok=false show_no=true show_cancel=false"}},
        {"error",
         [&] {
             ASSERT_EQ(Close(), 0);
             // The same code appears in two forms: lower-case hex with 0x in the trace, and
             // upper-case without it in the text shown to the player.
             error_ = {0x809F0003};
             ASSERT_EQ(Open(Block(kModeError, kDispLoad, {})), 0);
         },
         {"DIALOG_TRACE save error_code=0x809f0003", "DIALOG_TRACE save error text=An error has occurred. (809F0003)"}},
        {"progress",
         [&] {
             ASSERT_EQ(Close(), 0);
             progress_ = {0, 0, nullptr, 1, 0};
             ASSERT_EQ(Open(Block(kModeProgress, kDispLoad, {})), 0);
         },
         {"DIALOG_TRACE save progress text=Loading...", "DIALOG_TRACE save load progress hidden"}},
        {"continue",
         [&] {
             ASSERT_EQ(Close(), 0);
             ContinuePending = true;
             ASSERT_EQ(Open(Block(kModeList, kDispLoad, {"NEW"})), 0);
         },
         {"DIALOG_TRACE save continue result=0 directory=NEW"}},
    };
    for (const Case& c : cases) {
        c.step();
        const std::string text = log.Take();
        for (const std::string& line : c.lines) {
            // The added line feed pins the end of the line: "directory=" must not match
            // "directory=NEW". The start is left open, so a log prefix or further lines do no
            // harm.
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << c.what << ": " << line << "\n" << text;
        }
    }
}

} // namespace
} // namespace DialogTest
