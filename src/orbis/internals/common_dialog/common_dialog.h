#pragma once
// The base the platform's system dialogs share: whether the common dialog system is initialised
// and whether one of the dialog libraries is in use.
#include <span>

#include "orbis/common/types.h"

namespace Core {
struct HleBody;
}

namespace Libraries::CommonDialog {

inline constexpr s32 kErrorNotSystemInitialized = static_cast<s32>(0x80B80001);
inline constexpr s32 kErrorAlreadySystemInitialized = static_cast<s32>(0x80B80002);
inline constexpr s32 kErrorNotInitialized = static_cast<s32>(0x80B80003);
inline constexpr s32 kErrorAlreadyInitialized = static_cast<s32>(0x80B80004);
inline constexpr s32 kErrorNotFinished = static_cast<s32>(0x80B80005);
inline constexpr s32 kErrorInvalidState = static_cast<s32>(0x80B80006);
inline constexpr s32 kErrorBusy = static_cast<s32>(0x80B80008);
inline constexpr s32 kErrorParamInvalid = static_cast<s32>(0x80B8000A);
inline constexpr s32 kErrorNotRunning = static_cast<s32>(0x80B8000B);
inline constexpr s32 kErrorArgNull = static_cast<s32>(0x80B8000D);
inline constexpr s32 kErrorNotSupported = static_cast<s32>(0x80B8000F);

enum class Status : s32 { None = 0, Initialized = 1, Running = 2, Finished = 3 };

// Set once by the first sceCommonDialogInitialize; `used` by a dialog library's Initialize and
// cleared by its Terminate, so one dialog library is initialised at a time.
struct CommonDialogState {
    bool initialized = false;
    bool used = false;
};
CommonDialogState& State();

s32 sceCommonDialogInitialize();
u32 sceCommonDialogIsUsed();

std::span<const Core::HleBody> HleBodies();

void ResetForTest();

} // namespace Libraries::CommonDialog
