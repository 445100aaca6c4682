#pragma once
// The platform's system message dialog. The library keeps the dialog's state, status and result;
// the overlay window that shows it is handed in at start-up as a few callbacks.
#include <span>
#include <string>

#include "orbis/common/types.h"
#include "orbis/internals/common_dialog/common_dialog.h"

namespace Core {
struct HleBody;
}

namespace Libraries::MsgDialog {

enum class Mode : s32 { UserMsg = 1, ProgressBar = 2, SystemMsg = 3 };

struct MsgDialogState {
    s32 mode = 0;
    s32 button_type = 0;
    std::string text; // the user message, or the progress text
    std::string button1;
    std::string button2;
    s32 bar_type = 0;
    u32 value = 0;
    s32 system_type = 0;
    // Counts the opens, so that a window's answer to an earlier dialog never ends a later one.
    u32 serial = 0;
};

// Guest records.
struct OrbisCommonDialogBaseParam {
    u64 size;
    u8 reserved[40];
};
static_assert(sizeof(OrbisCommonDialogBaseParam) == 48);

struct OrbisMsgDialogButtonsParam {
    const char* msg1;
    const char* msg2;
};
struct OrbisMsgDialogUserMessageParam {
    s32 button_type;
    s32 reserved;
    const char* msg;
    const OrbisMsgDialogButtonsParam* buttons;
};
struct OrbisMsgDialogProgressBarParam {
    s32 bar_type;
    s32 reserved;
    const char* msg;
};
struct OrbisMsgDialogSystemMessageParam {
    s32 type;
};
struct OrbisMsgDialogParam {
    OrbisCommonDialogBaseParam base;
    u64 size;
    s32 mode;
    s32 reserved;
    const OrbisMsgDialogUserMessageParam* user;
    const OrbisMsgDialogProgressBarParam* progress;
    const OrbisMsgDialogSystemMessageParam* system;
    u8 tail[48];
};
static_assert(sizeof(OrbisMsgDialogParam) == 136);

struct OrbisMsgDialogResult {
    s32 mode;
    s32 result;
    s32 button_id;
    u8 reserved[32];
};
static_assert(sizeof(OrbisMsgDialogResult) == 44);

// The overlay's side. Called outside the library's lock; none may call back into the library on
// the calling thread.
struct WindowHooks {
    void (*show)(const MsgDialogState& state) = nullptr;
    void (*update)(const MsgDialogState& state) = nullptr;
    void (*hide)() = nullptr;
};
void SetWindowHooks(const WindowHooks& hooks);
// The window's report of the player's choice for the dialog opened as `serial`; ignored unless
// that dialog is still running.
void FinishFromWindow(u32 serial, s32 button_id, s32 result);

s32 sceMsgDialogInitialize();
s32 sceMsgDialogOpen(const OrbisMsgDialogParam* param);
s32 sceMsgDialogClose();
s32 sceMsgDialogTerminate();
s32 sceMsgDialogGetStatus();
s32 sceMsgDialogUpdateStatus();
s32 sceMsgDialogGetResult(OrbisMsgDialogResult* result);
s32 sceMsgDialogProgressBarInc(s32 target, u32 delta);
s32 sceMsgDialogProgressBarSetValue(s32 target, u32 value);
s32 sceMsgDialogProgressBarSetMsg(s32 target, const char* text);

std::span<const Core::HleBody> HleBodies();

void ResetForTest();

} // namespace Libraries::MsgDialog
