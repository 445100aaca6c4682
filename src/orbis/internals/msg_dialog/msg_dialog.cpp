/*
 * Runs the platform's message dialog as a small state machine: None, Initialized, Running,
 * Finished, with one dialog at a time. Opening validates the guest's block, copies it into the
 * shared state under g_mutex and then, with the lock released, hands a copy to the window's
 * callback. The dialog ends when the window reports the player's choice or the game closes it;
 * whichever comes first sets the result, which can be read only in Finished. A finished dialog may
 * be opened again without a new initialize, while terminate returns to None and frees the flag in
 * the common dialog state.
 */
#include "orbis/internals/msg_dialog/msg_dialog.h"

#include <cstring>
#include <mutex>

#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::MsgDialog {

namespace {

using CommonDialog::Status;

constexpr u64 kParamSize = sizeof(OrbisMsgDialogParam);
constexpr u64 kBaseSize = sizeof(OrbisCommonDialogBaseParam);
constexpr s32 kButtonTypes = 10;
constexpr s32 kSystemTypes = 6;
// Texts are read up to their NUL, within a bound no dialog text comes near.
constexpr size_t kMaxText = 4096;

// Guest threads change the dialog while the main thread's window answers it.
std::mutex g_mutex;
Status g_status = Status::None;
MsgDialogState g_state;
OrbisMsgDialogResult g_result{};
WindowHooks g_hooks;

const char* StatusName(Status s) {
    switch (s) {
    case Status::None:
        return "NONE";
    case Status::Initialized:
        return "INITIALIZED";
    case Status::Running:
        return "RUNNING";
    case Status::Finished:
        return "FINISHED";
    }
    return "";
}

const char* ModeName(s32 mode) {
    switch (mode) {
    case 1:
        return "USER_MSG";
    case 2:
        return "PROGRESS_BAR";
    case 3:
        return "SYSTEM_MSG";
    default:
        return "";
    }
}

// Copies the text, so the state does not depend on guest memory after the call. A null pointer
// gives an empty string, and 5000 bytes without a NUL are cut to 4096.
std::string ReadText(const char* text) {
    return text ? std::string(text, strnlen(text, kMaxText)) : std::string();
}

void Trace(const std::string& line) {
    if (Common::DebugLevel() > 0) {
        Common::Log::WriteLine(line);
    }
}

// Finishes a running dialog with the choice; the caller holds g_mutex.
bool FinishLocked(s32 button_id, s32 result) {
    // The first answer wins: once the window or the game has finished the dialog, a later one
    // changes neither result nor status.
    if (g_status != Status::Running) {
        return false;
    }
    Trace(fmt::format("DIALOG_TRACE message finish mode={} result={} button={}", g_state.mode, result, button_id));
    g_result.result = result;
    g_result.button_id = button_id;
    g_status = Status::Finished;
    return true;
}

// Builds the state from a guest block; a parameter error for anything the window cannot show.
s32 BuildState(const OrbisMsgDialogParam& param, MsgDialogState& state) {
    // Both sizes must match exactly, 136 for the block and 48 for its base, before the other
    // fields are used.
    if (param.size != kParamSize || param.base.size != kBaseSize) {
        return CommonDialog::kErrorParamInvalid;
    }
    state.mode = param.mode;
    switch (param.mode) {
    case 1:
        if (!param.user || param.user->button_type < 0 || param.user->button_type >= kButtonTypes) {
            return CommonDialog::kErrorParamInvalid;
        }
        state.button_type = param.user->button_type;
        state.text = ReadText(param.user->msg);
        // Type 9 must bring its button record; for types 0 to 8 that pointer is ignored and both
        // button texts stay empty.
        if (state.button_type == 9) {
            if (!param.user->buttons) {
                return CommonDialog::kErrorParamInvalid;
            }
            state.button1 = ReadText(param.user->buttons->msg1);
            state.button2 = ReadText(param.user->buttons->msg2);
        }
        return 0;
    case 2:
        if (!param.progress) {
            return CommonDialog::kErrorParamInvalid;
        }
        state.bar_type = param.progress->bar_type;
        state.text = ReadText(param.progress->msg);
        state.value = 0;
        return 0;
    case 3:
        if (!param.system || param.system->type < 0 || param.system->type >= kSystemTypes) {
            return CommonDialog::kErrorParamInvalid;
        }
        state.system_type = param.system->type;
        return 0;
    default:
        return CommonDialog::kErrorParamInvalid;
    }
}

void OpenTrace(const MsgDialogState& s) {
    switch (s.mode) {
    case 1:
        Trace(fmt::format("DIALOG_TRACE message open mode=user buttons={} text={} button1={} button2={}",
                          s.button_type, s.text, s.button1, s.button2));
        break;
    case 2:
        Trace(fmt::format("DIALOG_TRACE message open mode=progress type={} text={}", s.bar_type, s.text));
        break;
    default:
        Trace(fmt::format("DIALOG_TRACE message open mode=system type={}", s.system_type));
        break;
    }
}

// Progress calls' common checks; the caller holds g_mutex.
s32 ProgressCheck(s32 target) {
    // The order decides the error when several checks fail: status, then mode, then target, for
    // which 0 is the one accepted value.
    if (g_status != Status::Running) {
        return CommonDialog::kErrorNotRunning;
    }
    if (g_state.mode != static_cast<s32>(Mode::ProgressBar)) {
        return CommonDialog::kErrorNotSupported;
    }
    if (target != 0) {
        return CommonDialog::kErrorParamInvalid;
    }
    return 0;
}

void NotifyUpdate(const MsgDialogState& state) {
    if (g_hooks.update) {
        g_hooks.update(state);
    }
}

} // namespace

void SetWindowHooks(const WindowHooks& hooks) {
    std::lock_guard lock(g_mutex);
    g_hooks = hooks;
}

void FinishFromWindow(u32 serial, s32 button_id, s32 result) {
    std::lock_guard lock(g_mutex);
    // If dialog 3 was closed and dialog 4 is open, a late answer carrying serial 3 is dropped
    // here; FinishLocked drops one for a dialog that has already ended.
    if (serial == g_state.serial) {
        FinishLocked(button_id, result);
    }
}

s32 sceMsgDialogInitialize() {
    LOG_DEBUG(Lib_MsgDlg, "called");
    std::lock_guard lock(g_mutex);
    auto& common = CommonDialog::State();
    if (!common.initialized) {
        return CommonDialog::kErrorNotSystemInitialized;
    }
    if (g_status != Status::None) {
        return CommonDialog::kErrorAlreadyInitialized;
    }
    // The flag is shared through the common dialog state: while it is set this library cannot
    // start, and once taken here it stays set until terminate.
    if (common.used) {
        return CommonDialog::kErrorBusy;
    }
    g_status = Status::Initialized;
    common.used = true;
    return 0;
}

// Status is checked before the pointer, so a null block before initialize gives the state error.
// The block is built into a local state, so a refused one leaves the previous dialog's state,
// result and status as they were.
s32 sceMsgDialogOpen(const OrbisMsgDialogParam* param) {
    MsgDialogState state;
    WindowHooks hooks;
    {
        std::lock_guard lock(g_mutex);
        if (g_status != Status::Initialized && g_status != Status::Finished) {
            LOG_INFO(Lib_MsgDlg, "called without initialize");
            return CommonDialog::kErrorInvalidState;
        }
        if (param == nullptr) {
            LOG_DEBUG(Lib_MsgDlg, "called param:(NULL)");
            return CommonDialog::kErrorArgNull;
        }
        LOG_DEBUG(Lib_MsgDlg, "called param->mode: {}", ModeName(param->mode));
        if (const s32 error = BuildState(*param, state); error != 0) {
            LOG_ERROR(Lib_MsgDlg, "refused a dialog block (size {}, base size {}, mode {})", param->size,
                      param->base.size, param->mode);
            return error;
        }
        g_result = {};
        // BuildState leaves the serial at 0, so it is set here, before g_state is overwritten:
        // after dialog 3 the next one is 4.
        state.serial = g_state.serial + 1;
        g_state = state;
        g_status = Status::Running;
        hooks = g_hooks;
        OpenTrace(state);
    }
    if (hooks.show) {
        hooks.show(state);
    }
    return 0;
}

s32 sceMsgDialogClose() {
    LOG_DEBUG(Lib_MsgDlg, "called");
    WindowHooks hooks;
    {
        std::lock_guard lock(g_mutex);
        if (g_status != Status::Running) {
            return CommonDialog::kErrorNotRunning;
        }
        Trace("DIALOG_TRACE message close requested by game");
        FinishLocked(0, 0);
        hooks = g_hooks;
    }
    if (hooks.hide) {
        hooks.hide();
    }
    return 0;
}

// The lock is released before the close, which takes g_mutex itself. Its error is ignored because
// a dialog that is not running has nothing to close, and the status is checked again since another
// thread may have terminated in between.
s32 sceMsgDialogTerminate() {
    LOG_DEBUG(Lib_MsgDlg, "called");
    {
        std::lock_guard lock(g_mutex);
        if (g_status == Status::None) {
            return CommonDialog::kErrorNotInitialized;
        }
    }
    sceMsgDialogClose();
    std::lock_guard lock(g_mutex);
    if (g_status == Status::None) {
        return CommonDialog::kErrorNotInitialized;
    }
    g_status = Status::None;
    CommonDialog::State().used = false;
    return 0;
}

s32 sceMsgDialogGetStatus() {
    std::lock_guard lock(g_mutex);
    LOG_TRACE(Lib_MsgDlg, "called status={}", StatusName(g_status));
    return static_cast<s32>(g_status);
}

// The status changes when the dialog is opened, closed or answered, so there is nothing to advance
// here.
s32 sceMsgDialogUpdateStatus() {
    return sceMsgDialogGetStatus();
}

s32 sceMsgDialogGetResult(OrbisMsgDialogResult* result) {
    LOG_DEBUG(Lib_MsgDlg, "called");
    std::lock_guard lock(g_mutex);
    if (g_status != Status::Finished) {
        return CommonDialog::kErrorNotFinished;
    }
    if (result == nullptr) {
        return CommonDialog::kErrorArgNull;
    }
    std::memcpy(result, &g_result, sizeof(g_result));
    return 0;
}

s32 sceMsgDialogProgressBarInc(s32 target, u32 delta) {
    LOG_DEBUG(Lib_MsgDlg, "called");
    MsgDialogState state;
    {
        std::lock_guard lock(g_mutex);
        if (const s32 error = ProgressCheck(target); error != 0) {
            return error;
        }
        g_state.value += delta;
        state = g_state;
    }
    NotifyUpdate(state);
    return 0;
}

s32 sceMsgDialogProgressBarSetValue(s32 target, u32 value) {
    LOG_DEBUG(Lib_MsgDlg, "called");
    MsgDialogState state;
    {
        std::lock_guard lock(g_mutex);
        if (const s32 error = ProgressCheck(target); error != 0) {
            return error;
        }
        g_state.value = value;
        state = g_state;
    }
    NotifyUpdate(state);
    return 0;
}

s32 sceMsgDialogProgressBarSetMsg(s32 target, const char* text) {
    LOG_DEBUG(Lib_MsgDlg, "called");
    MsgDialogState state;
    {
        std::lock_guard lock(g_mutex);
        if (const s32 error = ProgressCheck(target); error != 0) {
            return error;
        }
        // Unlike an open, where a null text reads as empty, a null here is refused and the old
        // text stays.
        if (text == nullptr) {
            return CommonDialog::kErrorArgNull;
        }
        g_state.text = ReadText(text);
        Trace(fmt::format("DIALOG_TRACE message progress text={}", g_state.text));
        state = g_state;
    }
    NotifyUpdate(state);
    return 0;
}

// Also restarts the serials and drops the window's callbacks, but leaves the flag in the common
// dialog state alone.
void ResetForTest() {
    std::lock_guard lock(g_mutex);
    g_status = Status::None;
    g_state = {};
    g_result = {};
    g_hooks = {};
}

} // namespace Libraries::MsgDialog

#include "msg_dialog.hle-table.inc"
