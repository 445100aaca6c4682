/*
 * The game's side of the save dialog: it copies and checks the game's block, builds the state the
 * window draws, and reports status and result. The status goes from None to Initialized, to
 * Running on open, to Finished on an answer or a close, and back to None on terminate; a finished
 * dialog may also be opened again. Opening runs ReadGuestDialog, then BuildState, then binds the
 * window to the shared state, status and result. Those objects are guarded by the window's mutex,
 * which has to be recursive because terminating calls close with the lock held.
 */
#include "orbis/internals/save_data/dialog/save_data_dialog.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/internals/common_dialog/common_dialog.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/save_instance.h"
#include "ui/overlay.h"

namespace Libraries::SaveData::Dialog {

// A one-time request: the first load dialog that fits takes it with an exchange and is answered
// without being shown.
std::atomic<bool> ContinuePending{false};

namespace {

namespace fs = std::filesystem;
using CommonDialog::kErrorAlreadyInitialized;
using CommonDialog::kErrorArgNull;
using CommonDialog::kErrorBusy;
using CommonDialog::kErrorInvalidState;
using CommonDialog::kErrorNotFinished;
using CommonDialog::kErrorNotInitialized;
using CommonDialog::kErrorNotRunning;
using CommonDialog::kErrorNotSupported;
using CommonDialog::kErrorNotSystemInitialized;
using CommonDialog::kErrorParamInvalid;

// A block must state exactly this size, and a header of kBaseSize, or ReadGuestDialog refuses it.
constexpr u32 kParamSize = sizeof(OrbisSaveDataDialogParam);
constexpr u64 kBaseSize = 48;
// Texts are read up to their NUL within a bound no dialog text comes near; a game lists at most
// a few dozen saves.
constexpr size_t kMaxText = 4096;
constexpr size_t kMaxTitleId = 64;
constexpr u32 kMaxNames = 4096;
// These two codes get a sentence of their own in BuildErrorMessage; others are shown as a number.
constexpr s32 kBrokenSaveData = static_cast<s32>(0x809F000F);
constexpr s32 kSaveNotFound = static_cast<s32>(0x809F0008);

// A guest text, or nothing when it cannot be read.
std::optional<std::string> ReadGuestText(const char* text, size_t max) {
    // A null pointer counts as an empty text, which is a valid answer; only memory that cannot be
    // read gives nothing.
    if (text == nullptr) {
        return std::string();
    }
    const s64 n = Core::GuestStringLength(text, max);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(text, static_cast<size_t>(n));
}

// A guest directory name: one plain folder name, or nothing.
std::optional<std::string> ReadDirName(const OrbisSaveDataDirName& name) {
    std::string out;
    if (!IsSafeDirName(name, &out)) {
        return std::nullopt;
    }
    return out;
}

// The format string comes from the text table, so it cannot be checked when compiling. A
// placeholder that does not suit the value makes fmt throw when the text is built.
std::string Format1(u32 language, u32 id, auto value) {
    return fmt::format(fmt::runtime(Text(language, id)), value);
}

// The dialog's guest records, copied and checked before anything changes.
struct GuestDialog {
    OrbisSaveDataDialogParam param{};
    OrbisSaveDataDialogItems items{};
    std::vector<std::string> names; // in order; unusable names dropped
    // Unset when the game named no save. Unlike names, it is not checked to be a usable folder
    // name.
    std::optional<std::string> focusName;
    std::string titleId;
    OrbisSaveDataDialogUserMessageParam user{};
    std::string userText;
    OrbisSaveDataDialogSystemMessageParam system{};
    bool hasSystem = false;
    OrbisSaveDataDialogErrorCodeParam error{};
    bool hasError = false;
    OrbisSaveDataDialogProgressBarParam progress{};
    std::string progressText;
    // Tells an empty text sent by the game from no text at all; only the latter lets the built-in
    // wording appear.
    bool progressHasText = false;
    // Unset when the game sent no option record. That is not the same as false, since
    // BuildSystemMessage picks a different default for different messages.
    std::optional<bool> backButton;
};

template <typename T>
bool CopyRecord(const T* guest, T* out) {
    // Copies raw bytes, so T has to be a plain record; false means the guest memory could not be
    // read.
    return Core::CopyFromGuest(out, guest, sizeof(T));
}

// Everything the dialog reads of the game's block. A block the dialog cannot show is refused
// with a parameter error and changes nothing.
s32 ReadGuestDialog(const OrbisSaveDataDialogParam* guest, GuestDialog& d) {
    // The block is copied as a whole first, so the values checked below are the ones used later,
    // even if the game changes its memory meanwhile.
    if (!CopyRecord(guest, &d.param)) {
        return kErrorParamInvalid;
    }
    const OrbisSaveDataDialogParam& p = d.param;
    if (p.size != kParamSize || p.baseSize != kBaseSize) {
        LOG_ERROR(Lib_SaveDataDialog, "dialog block of size {} with a header of size {}", p.size, p.baseSize);
        return kErrorParamInvalid;
    }
    if (p.items == nullptr || !CopyRecord(p.items, &d.items)) {
        LOG_ERROR(Lib_SaveDataDialog, "dialog block without a readable items record");
        return kErrorParamInvalid;
    }
    const OrbisSaveDataDialogItems& items = d.items;
    if (items.dirName != nullptr) {
        // The count is limited before it is multiplied, and the whole array is checked in one go,
        // which is what allows the plain memcpy for each name below.
        if (items.dirNameNum > kMaxNames ||
            Core::BadGuestIn(items.dirName, sizeof(OrbisSaveDataDirName) * items.dirNameNum)) {
            return kErrorParamInvalid;
        }
        for (u32 i = 0; i < items.dirNameNum; ++i) {
            OrbisSaveDataDirName name;
            std::memcpy(&name, &items.dirName[i], sizeof(name));
            // Empty names are passed over in silence and unusable ones with a log line. Neither
            // refuses the block, so the list can be shorter than dirNameNum and its positions need
            // not match the game's.
            if (name.data[0] == '\0') {
                continue;
            }
            if (auto text = ReadDirName(name)) {
                d.names.push_back(std::move(*text));
            } else {
                LOG_INFO(Lib_SaveDataDialog, "skipped save name {} that is not one folder name", i);
            }
        }
    }
    if (items.focusPosDirName != nullptr) {
        OrbisSaveDataDirName name;
        if (!CopyRecord(items.focusPosDirName, &name)) {
            return kErrorParamInvalid;
        }
        // A name may fill its array without a NUL, so the length is bounded by the array.
        const size_t n = strnlen(name.data, sizeof(name.data));
        d.focusName = std::string(name.data, n);
    }
    auto title = ReadGuestText(items.titleId, kMaxTitleId);
    if (!title) {
        return kErrorParamInvalid;
    }
    // The game's own title id wins, then the save folder named in its param.sfo, then its serial;
    // with none of these the id stays empty.
    if (items.titleId != nullptr) {
        d.titleId = std::move(*title);
    } else if (auto install = GameParamSfo().GetString("INSTALL_DIR_SAVEDATA")) {
        d.titleId = std::string(*install);
    } else if (ElfInfo::Instance().filled) {
        d.titleId = ElfInfo::Instance().GameSerial();
    }
    if (p.optionParam != nullptr) {
        OrbisSaveDataDialogOptionParam option;
        if (!CopyRecord(p.optionParam, &option)) {
            return kErrorParamInvalid;
        }
        // A value of 0 asks for the back button and anything else turns it off.
        d.backButton = option.back == 0;
    }
    // Only the record that belongs to the mode is read, so a bad pointer for another mode does no
    // harm. A list needs none of these records.
    switch (p.mode) {
    case kModeUser: {
        if (p.userMsgParam == nullptr || !CopyRecord(p.userMsgParam, &d.user)) {
            return kErrorParamInvalid;
        }
        auto text = ReadGuestText(d.user.msg, kMaxText);
        if (!text) {
            return kErrorParamInvalid;
        }
        d.userText = std::move(*text);
        break;
    }
    case kModeSystem:
        if (p.sysMsgParam == nullptr || !CopyRecord(p.sysMsgParam, &d.system)) {
            return kErrorParamInvalid;
        }
        d.hasSystem = true;
        break;
    case kModeError:
        if (p.errorCodeParam == nullptr || !CopyRecord(p.errorCodeParam, &d.error)) {
            return kErrorParamInvalid;
        }
        d.hasError = true;
        break;
    case kModeProgress: {
        if (p.progBarParam == nullptr || !CopyRecord(p.progBarParam, &d.progress)) {
            return kErrorParamInvalid;
        }
        auto text = ReadGuestText(d.progress.msg, kMaxText);
        if (!text) {
            return kErrorParamInvalid;
        }
        d.progressHasText = d.progress.msg != nullptr;
        d.progressText = std::move(*text);
        break;
    }
    default:
        break;
    }
    return 0;
}

// The newest gameplay save among the named folders answers the continue shortcut.
void AnswerContinue(const GuestDialog& d, SaveDialogResult& result) {
    // Only a later stamp replaces the best one, so among equals the first name wins: stamps 50,
    // 80, 80 pick the second save.
    std::optional<s64> best;
    for (const std::string& name : d.names) {
        const fs::path folder = GetSaveDir(name);
        const std::optional<s64> stamp = GetGameplaySlotStamp(folder);
        if (!stamp || (best && *stamp <= *best)) {
            continue;
        }
        const fs::path param_path = GetParamSfoPath(folder);
        std::error_code ec;
        const auto size = fs::file_size(param_path, ec);
        PSF psf;
        // The best stamp moves on only after param.sfo was read, so a newest save with a damaged
        // file gives way to the next newest. If no save qualifies, the result stays as the caller
        // set it.
        if (ec || size < PSF::kHeaderSize || !psf.Open(param_path)) {
            continue;
        }
        best = stamp;
        result.dirName = name;
        result.param = std::move(psf);
        result.result = 0;
    }
}

SystemMessage BuildSystemMessage(const GuestDialog& d, const SaveDialogState& s) {
    const u32 lang = s.language;
    const bool save = s.dispType == kDispSave;
    const bool load = s.dispType == kDispLoad;
    const bool del = s.dispType == kDispDelete;
    // The wording for a type that does not suit the kind of dialog: a load says that loading
    // failed, the rest that deleting did.
    const u32 fallback = load ? kTextNotLoaded : kTextNotDeleted;
    SystemMessage m;
    m.sysMsgType = d.system.sysMsgType;
    auto text = [&](u32 id) { m.text = Text(lang, id); };
    // For a game that sent no option, Cancel is offered on the corrupted-data messages (10, 11 and
    // 13), while the busy message of type 5 takes the opposite default.
    const bool cancel_default_true = s.backButton.value_or(true);
    switch (m.sysMsgType) {
    case 1:
        text(kTextNoSavedData);
        break;
    case 2:
        text(save ? kTextAskSave : load ? kTextAskLoad : kTextAskDelete);
        m.showNo = true;
        break;
    case 3:
        text(save ? kTextAskOverwrite : fallback);
        m.showNo = true;
        break;
    case 4:
    case 8:
        if (save) {
            const u64 blocks = d.system.value;
            // Dividing first finds a block count whose size in bytes would not fit in 64 bits; it
            // is shown as the largest value and does not wrap to a small one.
            const u64 bytes = blocks > std::numeric_limits<u64>::max() / kBlockSize
                                  ? std::numeric_limits<u64>::max()
                                  : blocks * kBlockSize;
            m.text = Format1(lang, kTextNoSpace, FormatSaveSize(bytes));
        } else {
            text(fallback);
        }
        break;
    case 5:
        text(save ? kTextSaving : load ? kTextLoading : kTextDeleting);
        // There is nothing to confirm while work is going on. Without a back button the message
        // has no button at all and stays until the game closes it.
        m.hideOk = true;
        m.showCancel = s.backButton.value_or(false);
        break;
    case 6:
        text(kTextBroken);
        break;
    case 7:
        text(save ? kTextSaved : load ? kTextLoaded : kTextDeleted);
        break;
    case 10:
        text(del ? kTextNotDeleted : kTextBrokenDelete);
        // Cancel joins the OK button here, because hideOk and showNo are left at their defaults.
        m.showCancel = cancel_default_true;
        break;
    case 11:
        text(del ? kTextNotDeleted : kTextBrokenRecreate);
        m.showCancel = cancel_default_true;
        break;
    case 13:
        text(del ? kTextNotDeleted : kTextBrokenRestore);
        m.showCancel = cancel_default_true;
        break;
    case 14:
        text(save ? kTextTooMany : fallback);
        break;
    default:
        // An unknown type is still shown, with its number in the text, so the game is not left
        // waiting for a dialog that does not appear.
        m.text = Format1(lang, kTextUnknownType, m.sysMsgType);
        break;
    }
    return m;
}

ErrorMessage BuildErrorMessage(u32 code, u32 lang) {
    // The game's code is unsigned and the constants are signed, hence the casts.
    if (static_cast<s32>(code) == kBrokenSaveData) {
        return {Text(lang, kTextBroken)};
    }
    if (static_cast<s32>(code) == kSaveNotFound) {
        return {Text(lang, kTextNoSavedData)};
    }
    // Printed in hexadecimal: 0x80000001 reads "An error has occurred. (80000001)".
    return {Format1(lang, kTextErrorCode, code)};
}

ProgressMessage BuildProgressMessage(const GuestDialog& d, const SaveDialogState& s) {
    ProgressMessage m;
    // The game's text takes precedence over the built-in one, even when it is empty.
    if (d.progressHasText) {
        m.text = d.progressText;
        return m;
    }
    // A type or kind of dialog without a wording leaves the text empty, and DrawMessageText then
    // draws nothing above the bar.
    switch (d.progress.sysMsgType) {
    case 1:
        if (s.dispType == kDispSave) {
            m.text = Text(s.language, kTextSaving);
        } else if (s.dispType == kDispLoad) {
            m.text = Text(s.language, kTextLoading);
        } else if (s.dispType == kDispDelete) {
            m.text = Text(s.language, kTextDeleting);
        }
        break;
    case 2:
        m.text = Text(s.language, kTextRestoring);
        break;
    default:
        break;
    }
    return m;
}

SaveDialogState BuildState(const GuestDialog& d) {
    SaveDialogState s;
    s.language = CurrentUiLanguage();
    s.mode = d.param.mode;
    s.dispType = d.param.dispType;
    s.userData = d.param.userData;
    s.backButton = d.backButton;
    s.userId = d.items.userId;
    s.titleId = d.titleId;
    // Slots are added in the game's order, which is also the order DrawSubjectSlot relies on when
    // it takes the first one.
    for (const std::string& name : d.names) {
        AddSlot(s, name);
    }
    // Only a save dialog offers a new slot. The game's record counts by being there; what it holds
    // is not read.
    if (s.dispType == kDispSave && d.items.newItem != nullptr) {
        SaveSlot item;
        item.title = Text(s.language, kTextCreateNewSave);
        item.isNewItem = true;
        item.labels = BuildSlotLabels(item, Text(s.language, kTextSaveGame));
        s.newItem = std::move(item);
    }
    // Position 6 means focus by name. If the game then gave no name, the focus keeps its default;
    // other values are stored as the position itself.
    if (d.items.focusPos == 6) {
        if (d.focusName) {
            s.focus = *d.focusName;
        }
    } else {
        s.focus = d.items.focusPos;
    }
    s.itemStyle = d.items.itemStyle;
    // DrawMessageBox takes the message out by mode with std::get, which throws on a mismatch, so a
    // mode added here has to be matched there.
    switch (s.mode) {
    case kModeUser:
        s.message = UserMessage{d.user.buttonType, d.user.msgType, d.userText};
        break;
    case kModeSystem:
        s.message = BuildSystemMessage(d, s);
        break;
    case kModeError:
        s.message = BuildErrorMessage(d.error.errorCode, s.language);
        break;
    case kModeProgress:
        s.message = BuildProgressMessage(d, s);
        break;
    default:
        break;
    }
    return s;
}

void TraceOpen(const SaveDialogState& s) {
    // Leaves before any text is formatted when tracing is off.
    if (!IsDialogTraceEnabled()) {
        return;
    }
    Trace(fmt::format("DIALOG_TRACE save open mode={} type={} items={} new_item={}", s.mode, s.dispType,
                      s.slots.size(), s.newItem.has_value()));
    if (const auto* u = std::get_if<UserMessage>(&s.message)) {
        Trace(fmt::format("DIALOG_TRACE save user buttons={} message_type={} text={}", u->buttonType, u->msgType,
                          u->text));
    } else if (const auto* m = std::get_if<SystemMessage>(&s.message)) {
        Trace(fmt::format("DIALOG_TRACE save system text={} hide_ok={} show_no={} show_cancel={}", m->text,
                          m->hideOk, m->showNo, m->showCancel));
    } else if (const auto* e = std::get_if<ErrorMessage>(&s.message)) {
        Trace(fmt::format("DIALOG_TRACE save error text={}", e->text));
    } else if (const auto* g = std::get_if<ProgressMessage>(&s.message)) {
        Trace(fmt::format("DIALOG_TRACE save progress text={}", g->text));
        if (s.dispType == kDispLoad) {
            Trace("DIALOG_TRACE save load progress hidden");
        }
    }
}

// Shared checks of the two progress calls; the caller must hold the window's mutex. The first
// failing check decides the code: not running, then not a progress dialog, then a target other
// than 0.
s32 ProgressCheck(u32 target) {
    const SaveDialogStatus status = Status();
    if (status != SaveDialogStatus::Running) {
        return kErrorNotRunning;
    }
    if (State().mode != kModeProgress) {
        return kErrorNotSupported;
    }
    if (target != 0) {
        return kErrorParamInvalid;
    }
    return 0;
}

} // namespace

s32 sceSaveDataDialogInitialize() {
    std::lock_guard lock(Window().mutex);
    auto& common = CommonDialog::State();
    if (!common.initialized) {
        return kErrorNotSystemInitialized;
    }
    if (Status() != SaveDialogStatus::None) {
        return kErrorAlreadyInitialized;
    }
    // This dialog's own status is None here, so a flag already set means that another common
    // dialog holds the shared slot. It is given back in sceSaveDataDialogTerminate.
    if (common.used) {
        return kErrorBusy;
    }
    Status() = SaveDialogStatus::Initialized;
    common.used = true;
    return 0;
}

s32 sceSaveDataDialogOpen(const OrbisSaveDataDialogParam* param) {
    SaveDialogUi& window = Window();
    std::lock_guard lock(window.mutex);
    SaveDialogStatus& status = Status();
    // Finished is accepted too, so a game can show several dialogs in a row with a single
    // initialize.
    if (status != SaveDialogStatus::Initialized && status != SaveDialogStatus::Finished) {
        LOG_INFO(Lib_SaveDataDialog, "called without initialize");
        return kErrorInvalidState;
    }
    if (param == nullptr) {
        LOG_DEBUG(Lib_SaveDataDialog, "called param:(NULL)");
        return kErrorArgNull;
    }
    GuestDialog d;
    // Everything was read into a local record, so a refused block leaves the status, the state and
    // the previous result as they were.
    if (const s32 error = ReadGuestDialog(param, d); error != 0) {
        LOG_ERROR(Lib_SaveDataDialog, "refused a dialog block it cannot show (mode {}, display type {})",
                  d.param.mode, d.param.dispType);
        return error;
    }
    const u32 mode = d.param.mode;
    const u32 disp = d.param.dispType;

    const bool continue_case = (mode == kModeList && disp == kDispLoad) ||
                               (mode == kModeSystem && d.hasSystem && d.system.sysMsgType == 1 && disp == kDispLoad);
    // The exchange runs only for a load list or a load's message about missing data, so other
    // dialogs leave the request waiting for one that fits.
    if (continue_case && ContinuePending.exchange(false)) {
        window.Hide(true);
        SaveDialogResult fresh;
        fresh.mode = mode;
        // Starts out as 1 and becomes 0 only if AnswerContinue finds a save. Either way the dialog
        // is finished at once and its window is not drawn.
        fresh.result = 1;
        fresh.userData = d.param.userData;
        if (mode == kModeList && d.items.dirName != nullptr) {
            AnswerContinue(d, fresh);
        }
        Result() = std::move(fresh);
        status = SaveDialogStatus::Finished;
        Trace(fmt::format("DIALOG_TRACE save continue result={} directory={}", Result().result, Result().dirName));
        return 0;
    }
    if (mode == kModeSystem) {
        Trace(fmt::format("DIALOG_TRACE save system_type={}", d.system.sysMsgType));
    } else if (mode == kModeError) {
        Trace(fmt::format("DIALOG_TRACE save error_code={:#x}", d.error.errorCode));
    }

    // The previous result is dropped only now that the new block has been accepted.
    Result() = SaveDialogResult{};
    SaveDialogState built = BuildState(d);
    State() = std::move(built);
    status = SaveDialogStatus::Running;

    // A save confirmed in the list keeps its linger frame over the game's own progress bar and
    // over its overwrite question, which the list already answered.
    const bool overwrite_question = mode == kModeSystem && d.system.sysMsgType == 3 && disp == kDispSave;
    // Worked out before the overwriteConfirmed flag is cleared further down, since the flag is
    // part of the answer.
    const bool stays =
        window.lingering && (mode == kModeProgress || (overwrite_question && window.overwriteConfirmed));
    if (window.lingering && !stays) {
        window.lingering = false;
        window.lingerSnapshot.reset();
    }
    // Takes off a layer left by an earlier dialog, so that AddLayer below does not register the
    // same window twice.
    if (!stays) {
        Zeph::Overlay::RemoveLayer(&window);
    }
    // Draw lets go of these pointers after each answered dialog, so they are bound anew on every
    // open.
    window.state = &State();
    window.status = &status;
    window.result = &Result();
    window.selected = 0;
    window.scrollToSelected = false;
    window.pendingAction = SlotAction::None;
    window.activated = -1;
    // A message keeps the copy of the list before it, which Draw places behind a load failure; a
    // new list makes that copy outdated.
    if (mode == kModeList) {
        window.listCopy.reset();
    }
    TraceOpen(State());

    if (mode == kModeList) {
        window.overwriteConfirmed = false;
    } else if (overwrite_question && window.overwriteConfirmed) {
        // The confirmation is good for one question and is used up here. The game gets the answer
        // of the Yes button, button 1 with result 0, without the question being drawn.
        window.overwriteConfirmed = false;
        Trace("DIALOG_TRACE save overwrite already confirmed in the list");
        window.Finish(1, 0);
        return 0;
    }
    if (stays) {
        // The frame now covers work of unknown length, so its deadline is set where Now() cannot
        // pass it. A later open that does not keep the frame clears it.
        window.lingerDeadline = std::numeric_limits<s64>::max();
    } else {
        // Turns on the first-frame rules for focus and keys before the layer becomes active.
        window.firstFrame = true;
        Zeph::Overlay::AddLayer(&window);
    }
    return 0;
}

s32 sceSaveDataDialogClose() {
    SaveDialogUi& window = Window();
    std::lock_guard lock(window.mutex);
    if (Status() != SaveDialogStatus::Running) {
        return kErrorNotRunning;
    }
    Trace("DIALOG_TRACE save close requested by game");
    // A close by the game is recorded like an answer, with button 0 and result 0, before the
    // window is hidden.
    window.Finish(0, 0);
    window.Hide(false);
    return 0;
}

s32 sceSaveDataDialogGetStatus() {
    std::lock_guard lock(Window().mutex);
    LOG_TRACE(Lib_SaveDataDialog, "called status={}", StatusName(Status()));
    return static_cast<s32>(Status());
}

s32 sceSaveDataDialogUpdateStatus() {
    // Updating has no work of its own, because the overlay draws the window and changes the
    // status.
    return sceSaveDataDialogGetStatus();
}

s32 sceSaveDataDialogGetResult(OrbisSaveDataDialogResult* guest) {
    std::lock_guard lock(Window().mutex);
    if (Status() != SaveDialogStatus::Finished) {
        return kErrorNotFinished;
    }
    if (guest == nullptr) {
        return kErrorArgNull;
    }
    if (!Core::GuestWritable(guest)) {
        return kErrorParamInvalid;
    }
    const SaveDialogResult& r = Result();
    // These fields are written before the optional ones are tried, so an error over the name or
    // the parameters returns with them already set.
    guest->mode = r.mode;
    guest->result = r.result;
    guest->buttonId = r.buttonId;
    if (OrbisSaveDataDirName* name = guest->dirName) {
        // Starts as zeroes and leaves room for one last byte, so the name ends in a NUL even when
        // it has to be cut.
        OrbisSaveDataDirName out{};
        std::memcpy(out.data, r.dirName.data(), std::min<size_t>(r.dirName.size(), sizeof(out.data) - 1));
        if (!Core::CopyToGuest(name, &out, sizeof(out))) {
            return kErrorParamInvalid;
        }
    }
    // A MAINTITLE entry shows that a save's param.sfo was loaded into the result; without it the
    // game's record is left alone.
    if (OrbisSaveDataParam* param = guest->param; param != nullptr && r.param.GetString("MAINTITLE")) {
        if (!Core::GuestWritable(param)) {
            return kErrorParamInvalid;
        }
        ParamFromPsf(param, r.param);
    }
    guest->userData = r.userData;
    return 0;
}

s32 sceSaveDataDialogIsReadyToDisplay() {
    return 1;
}

s32 sceSaveDataDialogProgressBarInc(u32 target, u32 delta) {
    std::lock_guard lock(Window().mutex);
    if (const s32 error = ProgressCheck(target); error != 0) {
        return error;
    }
    if (auto* m = std::get_if<ProgressMessage>(&State().message)) {
        // The sum is not limited here, only when drawn: 90 plus 30 is kept as 120 and shows a full
        // bar, and a later increment counts on from 120.
        m->value += delta;
    }
    return 0;
}

s32 sceSaveDataDialogProgressBarSetValue(u32 target, u32 rate) {
    std::lock_guard lock(Window().mutex);
    if (const s32 error = ProgressCheck(target); error != 0) {
        return error;
    }
    if (auto* m = std::get_if<ProgressMessage>(&State().message)) {
        m->value = rate;
    }
    return 0;
}

s32 sceSaveDataDialogTerminate() {
    SaveDialogUi& window = Window();
    std::lock_guard lock(window.mutex);
    // A running dialog is closed first, so it ends like any other before the status goes back to
    // None. The close takes the same mutex again on this thread.
    if (Status() == SaveDialogStatus::Running) {
        sceSaveDataDialogClose();
    }
    if (Status() == SaveDialogStatus::None) {
        return kErrorNotInitialized;
    }
    // Also needed for a dialog that had already finished, whose last frame may still linger on
    // screen.
    window.Hide(false);
    Status() = SaveDialogStatus::None;
    // Frees the slot taken by sceSaveDataDialogInitialize; without this the next initialize would
    // answer busy.
    CommonDialog::State().used = false;
    return 0;
}

// Puts the window and the shared objects back to their starting values without recording an
// answer. The flags of CommonDialog are not touched.
void ResetForTest() {
    SaveDialogUi& window = Window();
    std::lock_guard lock(window.mutex);
    window.Hide(true);
    window.overwriteConfirmed = false;
    window.firstFrame = false;
    window.lingerDeadline = 0;
    window.noticeTitle = nullptr;
    window.noticeMessage.clear();
    window.scrollToSelected = false;
    Status() = SaveDialogStatus::None;
    State() = SaveDialogState{};
    Result() = SaveDialogResult{};
    ContinuePending = false;
    SetClockForTest(nullptr);
}

} // namespace Libraries::SaveData::Dialog

#include "save_data_dialog.hle-table.inc"
