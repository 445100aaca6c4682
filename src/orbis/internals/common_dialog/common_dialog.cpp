/*
 * Keeps the process-wide common dialog state and answers the calls that initialise it and ask
 * whether it is in use.
 */
#include "orbis/internals/common_dialog/common_dialog.h"

#include "orbis/common/log.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::CommonDialog {

CommonDialogState& State() {
    static CommonDialogState state;
    return state;
}

s32 sceCommonDialogInitialize() {
    // Only the first call succeeds; later ones get the error and leave the state as it is.
    if (State().initialized) {
        LOG_INFO(Lib_CommonDlg, "already initialized");
        return kErrorAlreadySystemInitialized;
    }
    LOG_DEBUG(Lib_CommonDlg, "initialized");
    State().initialized = true;
    return 0;
}

u32 sceCommonDialogIsUsed() {
    LOG_TRACE(Lib_CommonDlg, "called");
    return State().used ? 1 : 0;
}

void ResetForTest() {
    State() = {};
}

} // namespace Libraries::CommonDialog

#include "common_dialog.hle-table.inc"
