/*
 * Calls the save data dialog's exported functions as a game would and checks the codes they
 * return, the state they leave and the result block they fill. A test brings the library up, fills
 * a parameter block through the fixture's Block(), opens a dialog and reads State() or Status().
 * Only one dialog can run at a time, so a test closes or finishes one before it opens the next.
 * The records behind a block, such as system_ and progress_, are fixture members that have to be
 * filled before Open. Nothing is drawn here; the last test checks the text tables alone.
 */
#include <fmt/format.h>

#include "dialog_fixture.h"

namespace DialogTest {
namespace {

using Library = DialogFixture;
using CommonDialog = Libraries::CommonDialog::CommonDialogState;
namespace Codes = Libraries::CommonDialog;

// What Status() returns once the library is initialised, while a dialog runs and after it was
// answered or closed. After Terminate it returns 0, which has no name here.
constexpr s32 kInitialized = 1;
constexpr s32 kRunning = 2;
constexpr s32 kFinished = 3;

TEST_F(Library, RegistersEveryFunction) {
    const char* names[] = {"sceSaveDataDialogInitialize",       "sceSaveDataDialogOpen",
                           "sceSaveDataDialogClose",            "sceSaveDataDialogGetStatus",
                           "sceSaveDataDialogUpdateStatus",     "sceSaveDataDialogGetResult",
                           "sceSaveDataDialogIsReadyToDisplay", "sceSaveDataDialogProgressBarInc",
                           "sceSaveDataDialogProgressBarSetValue", "sceSaveDataDialogTerminate"};
    for (const char* name : names) {
        // The void() type only serves to look the name up; no function is called through it. A
        // call needs the real signature, as in the line after the loop.
        EXPECT_NE(Entry<void()>(name), nullptr) << name;
    }
    // Answers 1 even though nothing was initialised before it.
    EXPECT_EQ(Entry<s32()>("sceSaveDataDialogIsReadyToDisplay")(), 1);
}

// The steps build on each other: each expected code depends on the state the calls before it left,
// so a step that is moved or dropped changes the codes that follow.
TEST_F(Library, InitialiseAndOpenOrder) {
    auto init = Entry<s32()>("sceSaveDataDialogInitialize");
    auto terminate = Entry<s32()>("sceSaveDataDialogTerminate");
    EXPECT_EQ(init(), Codes::kErrorNotSystemInitialized);
    // With the library not initialised, a well-formed block is refused because of the state, not
    // because of its contents.
    EXPECT_EQ(Open(Block(kModeList, kDispLoad, {})), Codes::kErrorInvalidState);
    EXPECT_EQ(terminate(), Codes::kErrorNotInitialized);
    ASSERT_EQ(Entry<s32()>("sceCommonDialogInitialize", "libSceCommonDialog")(), 0);
    // The flag is shared by the dialog libraries, so while it is set, init answers busy. It has to
    // be cleared again below, or the init that should succeed would be refused too.
    Libraries::CommonDialog::State().used = true; // another dialog library
    EXPECT_EQ(init(), Codes::kErrorBusy);
    Libraries::CommonDialog::State().used = false;
    EXPECT_EQ(init(), 0);
    EXPECT_TRUE(Libraries::CommonDialog::State().used);
    EXPECT_EQ(init(), Codes::kErrorAlreadyInitialized);
    EXPECT_EQ(Status(), kInitialized);
    // The state check has passed by now, so a null block gets its own code instead of the invalid
    // state seen above.
    EXPECT_EQ(Entry<s32(const OrbisSaveDataDialogParam*)>("sceSaveDataDialogOpen")(nullptr), Codes::kErrorArgNull);

    ASSERT_EQ(Open(Block(kModeList, kDispLoad, {})), 0);
    EXPECT_EQ(Status(), kRunning);
    // Picks a system message for both opens of kModeSystem below: the one refused while the list
    // runs and the one accepted after it was closed.
    system_.sysMsgType = 2;
    EXPECT_EQ(Open(Block(kModeSystem, kDispSave, {})), Codes::kErrorInvalidState) << "a second open while running";
    EXPECT_EQ(State().mode, kModeList) << "the running dialog is left alone";
    ASSERT_EQ(Close(), 0);
    EXPECT_EQ(Close(), Codes::kErrorNotRunning);
    EXPECT_EQ(Open(Block(kModeSystem, kDispSave, {})), 0) << "open again after a finished dialog";

    // Terminate while running finishes the dialog first and frees the common dialog.
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(Status(), 0);
    EXPECT_FALSE(Libraries::CommonDialog::State().used);
    // Ending the running dialog through Terminate leaves button 0 and result 0, so it does not
    // look like a cancel, which gives result 1.
    EXPECT_EQ(Result().buttonId, 0u);
    EXPECT_EQ(Result().result, 0);
    EXPECT_EQ(Result().mode, kModeSystem) << "the result survives Terminate";
    EXPECT_EQ(terminate(), Codes::kErrorNotInitialized);
}

TEST_F(Library, BadBlocksAreRefusedAndChangeNothing) {
    Ready();
    // Each case damages one thing in an otherwise usable block. The record cases also switch the
    // mode, because the missing record has to be the one that the mode reads.
    struct Case {
        const char* what;
        void (*spoil)(OrbisSaveDataDialogParam&);
    } cases[] = {
        {"block size", [](OrbisSaveDataDialogParam& p) { p.size = 151; }},
        {"header size", [](OrbisSaveDataDialogParam& p) { p.baseSize = 40; }},
        {"no items", [](OrbisSaveDataDialogParam& p) { p.items = nullptr; }},
        {"no user record", [](OrbisSaveDataDialogParam& p) { p.mode = kModeUser, p.userMsgParam = nullptr; }},
        {"no system record", [](OrbisSaveDataDialogParam& p) { p.mode = kModeSystem, p.sysMsgParam = nullptr; }},
        {"no error record", [](OrbisSaveDataDialogParam& p) { p.mode = kModeError, p.errorCodeParam = nullptr; }},
        {"no progress record",
         [](OrbisSaveDataDialogParam& p) { p.mode = kModeProgress, p.progBarParam = nullptr; }},
    };
    for (const Case& c : cases) {
        // Filled anew in every round, before the damage is done to it.
        OrbisSaveDataDialogParam& p = Block(kModeList, kDispSave, {});
        c.spoil(p);
        EXPECT_EQ(Open(p), Codes::kErrorParamInvalid) << c.what;
        // A refused Open must not reach the running state; if it did, the next round would fail
        // with an invalid state instead of the parameter error.
        EXPECT_EQ(Status(), kInitialized) << c.what;
    }
    items_.dirNameNum = 1u << 30;
    OrbisSaveDataDialogParam& p = Block(kModeList, kDispLoad, {"A"});
    // Set after Block has filled the list, so the block claims 1073741824 names while only one is
    // there. The count must be refused before the names are read.
    items_.dirNameNum = 1u << 30;
    EXPECT_EQ(Open(p), Codes::kErrorParamInvalid) << "a name count far past any list";
}

TEST_F(Library, ALoadListOverFixtureSaves) {
    WriteSave({.name = "SAVE01", .subtitle = "Chapter 1"});
    WriteSave({.name = "SAVE02", .corrupted = true});
    // A folder with nothing in it: it exists on disk but holds no save, so it must not become a
    // slot.
    fs::create_directories(saves() / "EMPTY");
    Ready();
    // Six names go in and two slots come out. The empty name, the empty folder, the missing folder
    // and \"..\" are dropped, while the corrupted save stays listed, and the order of the game's
    // names is kept.
    OrbisSaveDataDialogParam& p = Block(kModeList, kDispLoad, {"SAVE01", "", "EMPTY", "SAVE02", "MISSING", ".."});
    OrbisSaveDataDialogOptionParam option{0};
    p.optionParam = &option;
    items_.focusPos = 6;
    const OrbisSaveDataDirName focus = Name("SAVE02");
    // The block holds a pointer to this local, so it has to live until Open has read it. The name
    // wins over focusPos: the focus ends up holding the string and not the number 6.
    items_.focusPosDirName = &focus;
    ASSERT_EQ(Open(p), 0);
    const SaveDialogState& s = State();
    ASSERT_EQ(s.slots.size(), 2u);
    EXPECT_EQ(s.slots[0].labels.displayTitle, "Chapter 1");
    EXPECT_TRUE(s.slots[1].corrupted);
    EXPECT_FALSE(s.newItem) << "only save dialogs offer a new save";
    EXPECT_EQ(std::get<std::string>(s.focus), "SAVE02");
    // The zeroed option record is what gives true here; backButton is an optional, so a dialog can
    // also be without a value for it.
    EXPECT_EQ(s.backButton, std::optional<bool>(true));
    EXPECT_EQ(s.titleId, "CUSA09001") << "the serial when the game names no title";
    EXPECT_EQ(s.userData, 0x1234u);
    EXPECT_TRUE(Zeph::Overlay::IsBusy()) << "the window is shown";
}

TEST_F(Library, ASaveDialogOffersTheNewSave) {
    Ready();
    language_ = 4;
    // No folder called NONE was written, so the list is empty and the new-save row is all the
    // player can choose.
    ASSERT_EQ(Open(Block(kModeList, kDispSave, {"NONE"}, true)), 0);
    EXPECT_EQ(State().slots.size(), 0u);
    ASSERT_TRUE(State().newItem);
    EXPECT_TRUE(State().newItem->isNewItem);
    EXPECT_EQ(State().newItem->title, Text(4, kTextCreateNewSave));
    EXPECT_EQ(State().language, 4u);
    // Without a focus name the focus holds the numeric position, the other alternative of the
    // variant.
    EXPECT_TRUE(std::holds_alternative<u32>(State().focus));
}

TEST_F(Library, MessageTexts) {
    Ready();
    auto system_text = [](const SaveDialogState& s) { return std::get<SystemMessage>(s.message).text; };
    struct Case {
        u32 type;
        u32 disp;
        // For the messages about space this is a count of 32 KB blocks: 64 blocks are 2048 KB and
        // read as 2.00 MB, 1 block reads as 32.00 KB.
        u64 value;
        std::string text;
        // Which buttons the message gets. A question has showNo set, type 10 can be cancelled, and
        // type 5 hides OK because the player has nothing to answer. An unknown type still gets a
        // text, which names its number.
        bool hideOk, showNo, showCancel;
    } cases[] = {
        {1, kDispSave, 0, "No saved data", false, false, false},
        {2, kDispSave, 0, "Do you want to save?", false, true, false},
        {2, kDispLoad, 0, "Do you want to load this saved data?", false, true, false},
        {3, kDispSave, 0, "Are you sure you want to overwrite this save?", false, true, false},
        {3, kDispLoad, 0, "The saved data could not be loaded.", false, true, false},
        {4, kDispSave, 64, "There is not enough space to save the data. 2.00 MB free space is required.", false,
         false, false},
        {8, kDispSave, 1, "There is not enough space to save the data. 32.00 KB free space is required.", false,
         false, false},
        {4, kDispDelete, 64, "The saved data could not be deleted.", false, false, false},
        {5, kDispLoad, 0, "Loading...", true, false, false},
        {10, kDispSave, 0, "The saved data is corrupted and will be deleted.", false, false, true},
        {10, kDispDelete, 0, "The saved data could not be deleted.", false, false, true},
        {14, kDispLoad, 0, "The saved data could not be loaded.", false, false, false},
        {9, kDispSave, 0, "Unknown message type: 9", false, false, false},
    };
    for (const Case& c : cases) {
        // Type and value go in before Open, which turns them into the text and the button flags
        // checked below.
        system_ = {c.type, 0, c.value};
        ASSERT_EQ(Open(Block(kModeSystem, c.disp, {})), 0);
        const auto& m = std::get<SystemMessage>(State().message);
        EXPECT_EQ(system_text(State()), c.text) << c.type << "/" << c.disp;
        EXPECT_EQ(m.hideOk, c.hideOk) << c.type;
        EXPECT_EQ(m.showNo, c.showNo) << c.type;
        EXPECT_EQ(m.showCancel, c.showCancel) << c.type;
        // Needed between the rounds, as an Open while a dialog runs is refused.
        ASSERT_EQ(Close(), 0);
    }

    struct ErrorCase {
        // Two of these codes have a sentence of their own; the third falls back to the general
        // text, which shows the code as eight hex digits.
        u32 code;
        const char* text;
    } errors[] = {
        {0x809F000F, "The saved data is corrupted."},
        {0x809F0008, "No saved data"},
        {0x809F0003, "An error has occurred. (809F0003)"},
    };
    for (const ErrorCase& c : errors) {
        error_ = {c.code};
        ASSERT_EQ(Open(Block(kModeError, kDispLoad, {})), 0);
        EXPECT_EQ(std::get<ErrorMessage>(State().message).text, c.text);
        ASSERT_EQ(Close(), 0);
    }

    const char* text = "Copying your save";
    struct ProgressCase {
        // A message from the game wins over the built-in text. With null, the type and the kind of
        // dialog choose it: type 1 reads \"Saving...\" or \"Deleting...\", and type 0 gives an
        // empty text.
        const char* msg;
        u32 type;
        u32 disp;
        const char* text;
    } progress[] = {
        {text, 1, kDispSave, "Copying your save"}, {nullptr, 1, kDispSave, "Saving..."},
        {nullptr, 1, kDispDelete, "Deleting..."},  {nullptr, 2, kDispLoad, "Restoring saved data..."},
        {nullptr, 0, kDispLoad, ""},
    };
    for (const ProgressCase& c : progress) {
        progress_ = {0, 0, c.msg, c.type, 0};
        ASSERT_EQ(Open(Block(kModeProgress, c.disp, {})), 0);
        EXPECT_EQ(std::get<ProgressMessage>(State().message).text, c.text);
        ASSERT_EQ(Close(), 0);
    }

    const char* words = "Keep the console on.";
    user_ = {1, 0, words};
    ASSERT_EQ(Open(Block(kModeUser, kDispSave, {})), 0);
    const auto& u = std::get<UserMessage>(State().message);
    EXPECT_EQ(u.text, words);
    EXPECT_EQ(u.buttonType, 1u);
}

TEST_F(Library, ProgressCalls) {
    Ready();
    auto inc = Entry<s32(u32, u32)>("sceSaveDataDialogProgressBarInc");
    auto set = Entry<s32(u32, u32)>("sceSaveDataDialogProgressBarSetValue");
    EXPECT_EQ(set(0, 1), Codes::kErrorNotRunning);
    ASSERT_EQ(Open(Block(kModeList, kDispSave, {})), 0);
    // The mode is checked as well as the state: a dialog is running, but it is not a progress
    // dialog.
    EXPECT_EQ(set(0, 1), Codes::kErrorNotSupported) << "a list has no bar";
    ASSERT_EQ(Close(), 0);
    progress_ = {0, 0, nullptr, 1, 0};
    ASSERT_EQ(Open(Block(kModeProgress, kDispSave, {})), 0);
    // The first argument must be 0; the refused 50 leaves the value alone, which is why the two
    // steps of 30 below add up to 60.
    EXPECT_EQ(set(1, 50), Codes::kErrorParamInvalid);
    EXPECT_EQ(inc(0, 30), 0);
    EXPECT_EQ(inc(0, 30), 0);
    EXPECT_EQ(std::get<ProgressMessage>(State().message).value, 60u);
    EXPECT_EQ(set(0, 150), 0);
    EXPECT_EQ(std::get<ProgressMessage>(State().message).value, 150u) << "no clamping";
    // Adding 0xFFFFFFFF to a u32 is the same as taking 1 away, so 150 becomes 149.
    EXPECT_EQ(inc(0, 0xFFFFFFFFu), 0);
    EXPECT_EQ(std::get<ProgressMessage>(State().message).value, 149u) << "wraps as u32";
}

TEST_F(Library, GetResultCopiesTheChosenSave) {
    WriteSave({.name = "SAVE01", .subtitle = "Chapter 1"});
    Ready();
    OrbisSaveDataDialogResult r{};
    // Asked while no dialog has finished, so the block is not filled.
    EXPECT_EQ(GetResult(&r), Codes::kErrorNotFinished);
    ASSERT_EQ(Open(Block(kModeList, kDispLoad, {"SAVE01"})), 0);
    // The player's choice, as the list stores it.
    Result().dirName = std::string(40, 'N');
    Result().param = State().slots[0].param;
    Window().Finish(0, 0);
    EXPECT_EQ(Status(), kFinished);
    EXPECT_EQ(GetResult(nullptr), Codes::kErrorArgNull);
    OrbisSaveDataDirName name;
    // Filled with a byte other than zero, so the terminator after the 31 characters can only come
    // from the copy. The chosen name of 40 characters has to be cut to fit.
    std::memset(&name, 'x', sizeof(name));
    OrbisSaveDataParam param{};
    // The result block points at records the caller owns; GetResult writes through these pointers.
    r.dirName = &name;
    r.param = &param;
    ASSERT_EQ(GetResult(&r), 0);
    EXPECT_EQ(r.mode, kModeList);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.userData, 0x1234u);
    EXPECT_EQ(std::string(name.data), std::string(31, 'N')) << "at most 31 bytes, terminated";
    EXPECT_STREQ(param.title, "Pale Oath Saga");
    EXPECT_STREQ(param.subTitle, "Chapter 1");

    // Without a held param.sfo the game's record stays as it was.
    ASSERT_EQ(Open(Block(kModeSystem, kDispSave, {})), 0);
    ASSERT_EQ(Close(), 0);
    // A pattern that any write to the record would destroy. The system dialog that was just closed
    // chose no save, so there is no title to copy.
    std::memset(&param, 0x5A, sizeof(param));
    ASSERT_EQ(GetResult(&r), 0);
    EXPECT_EQ(static_cast<unsigned char>(param.title[0]), 0x5A);
}

// The longest play time wins, and of two equal times the one named first by the game. USERDATA has
// the highest number, 9000, and is passed over, as is a save without gameplay data.
TEST_F(Library, TheContinueShortcutAnswersWithTheNewestSave) {
    WriteSave({.name = "OLD", .gameplay = true, .gameplaySeconds = 1000});
    WriteSave({.name = "NEW", .gameplay = true, .gameplaySeconds = 5000});
    WriteSave({.name = "TIE", .gameplay = true, .gameplaySeconds = 5000});
    WriteSave({.name = "USERDATA", .gameplay = true, .gameplaySeconds = 9000});
    WriteSave({.name = "NOPROGRESS"});
    Ready();
    // NEW and TIE both have 5000 seconds, so swapping them in the list swaps the answer. When
    // nothing qualifies, the result is 1 with an empty name, the same as a cancel.
    struct Case {
        std::vector<std::string> names;
        s32 result;
        const char* dir;
    } cases[] = {
        {{"OLD", "NEW", "TIE", "USERDATA", "NOPROGRESS"}, 0, "NEW"},
        {{"TIE", "NEW"}, 0, "TIE"},
        {{"NOPROGRESS", "USERDATA"}, 1, ""},
    };
    for (const Case& c : cases) {
        // Raised again in each round, because the Open that answers by it also clears it.
        ContinuePending = true;
        ASSERT_EQ(Open(Block(kModeList, kDispLoad, c.names)), 0);
        EXPECT_EQ(Status(), kFinished) << "answered at once";
        EXPECT_FALSE(ContinuePending.load()) << "used once";
        EXPECT_EQ(Window().state, nullptr) << "nothing shown";
        OrbisSaveDataDirName name{};
        OrbisSaveDataDialogResult r{};
        r.dirName = &name;
        ASSERT_EQ(GetResult(&r), 0);
        EXPECT_EQ(r.result, c.result);
        EXPECT_STREQ(name.data, c.dir);
        EXPECT_EQ(r.userData, 0x1234u);
    }
    // A no-data message of a load dialog also uses up the shortcut, with nothing chosen.
    ContinuePending = true;
    // Type 1 is the message that there is no saved data; SAVE data does exist on disk here, but
    // the message offers nothing to choose.
    system_ = {1, 0, 0};
    ASSERT_EQ(Open(Block(kModeSystem, kDispLoad, {"NEW"})), 0);
    EXPECT_EQ(Status(), kFinished);
    EXPECT_FALSE(ContinuePending.load());
    EXPECT_EQ(Result().result, 1);
    EXPECT_EQ(Result().dirName, "");
    // Without the flag the next list is shown.
    ASSERT_EQ(Open(Block(kModeList, kDispLoad, {"NEW"})), 0);
    EXPECT_EQ(Status(), kRunning);
}


// Every row keeps the English row's placeholders: a text that lost or changed one would throw
// where the dialog formats it.
TEST(DialogTexts, EveryLanguageFormatsLikeEnglish) {
    // Each text is formatted with an argument of the type it expects. fmt::runtime moves the check
    // of the format string to run time, where a wrong placeholder throws.
    struct Case {
        u32 id;
        std::string (*format)(const char*);
    } cases[] = {
        {kTextSaveCount, [](const char* t) { return fmt::format(fmt::runtime(t), 2); }},
        {kTextNoSpace, [](const char* t) { return fmt::format(fmt::runtime(t), "2.00 MB"); }},
        {kTextErrorCode, [](const char* t) { return fmt::format(fmt::runtime(t), 0x809F0003u); }},
        {kTextUnknownType, [](const char* t) { return fmt::format(fmt::runtime(t), 9); }},
    };
    // In the same order as the cases: marks[i] is what the argument of cases[i] must look like in
    // the output. The error code therefore needs a placeholder that prints upper-case hex.
    const char* marks[] = {"2", "2.00 MB", "809F0003", "9"};
    // Goes one past the last language on purpose, so the fallback for a number out of range is put
    // through the same checks.
    for (u32 language = 0; language < kLanguageCount + 1; ++language) {
        for (u32 id = 0; id < kTextCount; ++id) {
            EXPECT_NE(std::string(Text(language, id)), "") << language << "/" << id;
        }
        for (size_t i = 0; i < std::size(cases); ++i) {
            std::string text;
            EXPECT_NO_THROW(text = cases[i].format(Text(language, cases[i].id))) << language << "/" << cases[i].id;
            EXPECT_NE(text.find(marks[i]), std::string::npos) << language << ": " << text;
        }
    }
    EXPECT_STREQ(Text(8, kTextAskOverwrite), Text(3, kTextAskOverwrite));
    EXPECT_STREQ(Text(99, kTextOk), "OK") << "a language out of range reads English";
    // An id past the last text gives an empty string, not a null pointer.
    EXPECT_STREQ(Text(0, kTextCount), "");
}

} // namespace
} // namespace DialogTest
