/*
 * Drives the message dialog and common dialog libraries through their registered entries, with
 * hooks and direct calls to FinishFromWindow in place of a real window. The common library has to
 * be initialised first, then the message dialog, and only then can a dialog be opened, answered
 * and read. The show hook stores the serial of the dialog just opened, and an answer counts only
 * if it carries that serial while the dialog runs. Both libraries keep global state, which the
 * fixture resets for each test.
 */
#include <vector>
#include <gtest/gtest.h>

#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/common_dialog/common_dialog.h"
#include "orbis/internals/msg_dialog/msg_dialog.h"
#include "support/registered_entry.h"

namespace {

using namespace Libraries;
using namespace Libraries::MsgDialog;
// Status values; the tests also meet 0 after terminate and 1 for initialised with nothing opened
// yet.
constexpr s32 kRunning = 2;
constexpr s32 kFinished = 3;

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        CommonDialog::ResetForTest();
        MsgDialog::ResetForTest();
        // The lambda captures nothing, so the serial goes into a static member.
        SetWindowHooks({[](const MsgDialogState& s) { serial_ = s.serial; }, nullptr, nullptr});
        // Both registrations get both tables, and the library name passed with them selects the
        // rows.
        const std::vector<std::span<const Core::HleBody>> lists{CommonDialog::HleBodies(), MsgDialog::HleBodies()};
        Core::RegisterHleTableLibrary(&resolver_, "libSceCommonDialog", lists);
        Core::RegisterHleTableLibrary(&resolver_, "libSceMsgDialog", lists);
    }
    void TearDown() override { MsgDialog::ResetForTest(); }

    template <typename F>
    F* Common(const char* name) {
        F* f = TestSupport::RegisteredEntry<F>(resolver_, name, "libSceCommonDialog", "libSceCommonDialog");
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    template <typename F>
    F* Msg(const char* name) {
        F* f = TestSupport::RegisteredEntry<F>(resolver_, name, "libSceMsgDialog", "libSceMsgDialog");
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    // Fills in the user, progress and system blocks alike with the same type, so the mode alone
    // decides which block counts. The blocks are members and stay alive after the call, while p
    // itself lives only until the call returns.
    s32 Open(s32 mode, s32 type = 0) {
        user_ = {type, 0, "Hello", &buttons_};
        progress_ = {type, 0, "Copying"};
        system_ = {type};
        OrbisMsgDialogParam p{};
        // The sizes belong to the parameter block's contract: 48 bytes for the base and 136 for
        // the whole.
        p.base.size = 48;
        p.size = 136;
        p.mode = mode;
        p.user = &user_;
        p.progress = &progress_;
        p.system = &system_;
        return Msg<s32(const OrbisMsgDialogParam*)>("sceMsgDialogOpen")(&p);
    }
    // Keeps the required order, common library first. A failed ASSERT leaves only this helper, and
    // the test goes on after it.
    void Ready() {
        ASSERT_EQ(Common<s32()>("sceCommonDialogInitialize")(), 0);
        ASSERT_EQ(Msg<s32()>("sceMsgDialogInitialize")(), 0);
    }

    Core::Loader::SymbolsResolver resolver_;
    static inline u32 serial_ = 0;
    OrbisMsgDialogButtonsParam buttons_{"A", "B"};
    OrbisMsgDialogUserMessageParam user_{};
    OrbisMsgDialogProgressBarParam progress_{};
    OrbisMsgDialogSystemMessageParam system_{};
};

TEST_F(Dialogs, RegistersEveryRow) {
    // Counts the rows of both libraries together, so a row added to either table changes this
    // number.
    EXPECT_EQ(resolver_.Size(), 38u);
    // The stubs answer 0 whatever they are given, the virtual table's name included.
    EXPECT_EQ(Common<s32()>("_ZTVN3sce16CommonDialogUtil6ClientE")(), 0);
    EXPECT_EQ(Common<s32()>("Func_F2AEE270605622B0")(), 0);
}

TEST_F(Dialogs, InitialiseOrder) {
    auto init = Msg<s32()>("sceMsgDialogInitialize");
    auto used = Common<u32()>("sceCommonDialogIsUsed");
    // Until the common library is initialised, the message dialog refuses to start, and so does
    // opening a dialog.
    EXPECT_EQ(init(), CommonDialog::kErrorNotSystemInitialized);
    EXPECT_EQ(Open(1), CommonDialog::kErrorInvalidState);
    EXPECT_EQ(Common<s32()>("sceCommonDialogInitialize")(), 0);
    EXPECT_EQ(Common<s32()>("sceCommonDialogInitialize")(), CommonDialog::kErrorAlreadySystemInitialized);
    EXPECT_EQ(used(), 0u);
    EXPECT_EQ(init(), 0);
    // The used flag follows the message dialog: its initialise sets it and its terminate clears
    // it.
    EXPECT_EQ(used(), 1u);
    EXPECT_EQ(init(), CommonDialog::kErrorAlreadyInitialized);
    EXPECT_EQ(Msg<s32()>("sceMsgDialogTerminate")(), 0);
    EXPECT_EQ(used(), 0u);
    EXPECT_EQ(Msg<s32()>("sceMsgDialogTerminate")(), CommonDialog::kErrorNotInitialized);
    // Set by hand while the message dialog is terminated, so the flag can only stand for some
    // other user, and initialise answers busy and not already initialised.
    CommonDialog::State().used = true; // another dialog library
    EXPECT_EQ(init(), CommonDialog::kErrorBusy);
}

TEST_F(Dialogs, WindowAnswersReachTheGame) {
    Ready();
    struct Case {
        s32 type;
        s32 button;
        s32 result;
    } cases[] = {{0, 1, 0}, {1, 2, 0}, {8, 0, 1}, {9, 2, 0}};
    auto status = Msg<s32()>("sceMsgDialogGetStatus");
    auto get = Msg<s32(OrbisMsgDialogResult*)>("sceMsgDialogGetResult");
    for (const Case& c : cases) {
        // From the second pass on, this opens on top of a finished dialog, which is allowed
        // without a terminate in between.
        ASSERT_EQ(Open(1, c.type), 0);
        EXPECT_EQ(Open(1, c.type), CommonDialog::kErrorInvalidState) << "already running";
        EXPECT_EQ(status(), kRunning);
        OrbisMsgDialogResult r{};
        EXPECT_EQ(get(&r), CommonDialog::kErrorNotFinished);
        FinishFromWindow(serial_, c.button, c.result);
        // The serial still matches, but the dialog has already finished, so the 9s must not
        // replace the first answer.
        FinishFromWindow(serial_, 9, 9); // a late second answer changes nothing
        EXPECT_EQ(Msg<s32()>("sceMsgDialogUpdateStatus")(), kFinished);
        EXPECT_EQ(get(nullptr), CommonDialog::kErrorArgNull);
        ASSERT_EQ(get(&r), 0);
        EXPECT_EQ(r.mode, 0);
        EXPECT_EQ(r.button_id, c.button) << c.type;
        EXPECT_EQ(r.result, c.result) << c.type;
    }
}

TEST_F(Dialogs, BadBlocksAreRefused) {
    Ready();
    // Modes 0 and 4 lie just outside the accepted 1 to 3. User message type 9 is accepted in the
    // test above, so 10 is the first one too many, and system message type 6 is refused too.
    struct Case {
        s32 mode;
        s32 type;
    } cases[] = {{0, 0}, {4, 0}, {1, 10}, {1, -1}, {3, 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(Open(c.mode, c.type), CommonDialog::kErrorParamInvalid) << c.mode << "/" << c.type;
    }
    EXPECT_EQ(Msg<s32(const OrbisMsgDialogParam*)>("sceMsgDialogOpen")(nullptr), CommonDialog::kErrorArgNull);
    EXPECT_EQ(Msg<s32()>("sceMsgDialogGetStatus")(), 1) << "nothing changed";
}

TEST_F(Dialogs, ProgressBar) {
    Ready();
    auto inc = Msg<s32(s32, u32)>("sceMsgDialogProgressBarInc");
    auto set_msg = Msg<s32(s32, const char*)>("sceMsgDialogProgressBarSetMsg");
    EXPECT_EQ(inc(0, 1), CommonDialog::kErrorNotRunning);
    ASSERT_EQ(Open(1), 0);
    // The dialog is running, but mode 1 has no bar, so the error differs from the one given before
    // opening.
    EXPECT_EQ(inc(0, 1), CommonDialog::kErrorNotSupported);
    // Closes the message so that the bar can open; a running dialog would refuse it.
    Msg<s32()>("sceMsgDialogClose")();
    u32 shown = 0;
    // The hook cannot capture the local, so it writes through a static pointer, set anew on each
    // run.
    static u32* shown_ptr;
    shown_ptr = &shown;
    SetWindowHooks({nullptr, [](const MsgDialogState& s) { *shown_ptr = s.value; }, nullptr});
    ASSERT_EQ(Open(2), 0);
    // Bar number 1 is refused and must not move the value: the two steps on bar 0 give 30 + 30 =
    // 60.
    EXPECT_EQ(inc(1, 30), CommonDialog::kErrorParamInvalid);
    EXPECT_EQ(inc(0, 30), 0);
    EXPECT_EQ(inc(0, 30), 0);
    EXPECT_EQ(shown, 60u);
    EXPECT_EQ(Msg<s32(s32, u32)>("sceMsgDialogProgressBarSetValue")(0, 150), 0);
    // Stored as given: 150 is not cut down to 100.
    EXPECT_EQ(shown, 150u);
    EXPECT_EQ(set_msg(0, nullptr), CommonDialog::kErrorArgNull);
    EXPECT_EQ(set_msg(0, "Almost"), 0);
}

TEST_F(Dialogs, TerminateWhileRunningFinishesFirst) {
    Ready();
    static int hidden;
    // A static keeps its value when the test is repeated in one process, so it is zeroed here.
    hidden = 0;
    SetWindowHooks({nullptr, nullptr, [] { ++hidden; }});
    ASSERT_EQ(Open(3, 3), 0);
    EXPECT_EQ(Msg<s32()>("sceMsgDialogTerminate")(), 0);
    // Terminating a running dialog calls the hide hook exactly once, then leaves the library
    // uninitialised with status 0.
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(Msg<s32()>("sceMsgDialogGetStatus")(), 0);
    EXPECT_EQ(Msg<s32()>("sceMsgDialogClose")(), CommonDialog::kErrorNotRunning);
}

TEST_F(Dialogs, AnAnswerToAnEarlierDialogIsIgnored) {
    Ready();
    ASSERT_EQ(Open(1, 1), 0);
    // Kept before the second open, which overwrites serial_ through the show hook.
    const u32 first = serial_;
    ASSERT_EQ(Msg<s32()>("sceMsgDialogClose")(), 0);
    ASSERT_EQ(Open(1, 1), 0);
    // An answer with the old serial must leave the new dialog running; button 2 below can then
    // only come from the current one.
    FinishFromWindow(first, 1, 0);
    EXPECT_EQ(Msg<s32()>("sceMsgDialogGetStatus")(), kRunning);
    FinishFromWindow(serial_, 2, 0);
    OrbisMsgDialogResult r{};
    ASSERT_EQ(Msg<s32(OrbisMsgDialogResult*)>("sceMsgDialogGetResult")(&r), 0);
    EXPECT_EQ(r.button_id, 2);
}

} // namespace
