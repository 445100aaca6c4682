/*
 * Entry points through which a game posts a backup, looks into or restores one, and collects
 * finished requests and the copy's progress. They refuse to work until the library is initialized,
 * then check their arguments, and only then hand over to Backup. Posting just queues a request;
 * its completion is picked up later with sceSaveDataGetEventResult. Checking and restoring act at
 * once, so they first turn away a save that is mounted or still queued, then settle an interrupted
 * swap, and only after that look for the backup folder.
 */
#include "orbis/internals/save_data/backup_functions.h"

#include <algorithm>
#include <cstring>

#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/internals/save_data/backup.h"
#include "orbis/internals/save_data/save_data_internal.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Libraries::SaveData {

namespace fs = std::filesystem;

namespace {

// Title ids are nine characters; a runaway string is cut rather than read without end.
std::string TitleIdOr(const char* title_id) {
    // A null pointer stands for the library's own title id. The bound of 64 is wider than a title
    // id, so an overlong string is shortened, not refused.
    return title_id != nullptr ? std::string(title_id, strnlen(title_id, 64)) : LibraryTitleId;
}

bool MountedAt(const fs::path& save_dir) {
    // Empty slots are skipped. Paths compare by their spelling, not by the folder they lead to, so
    // the argument has to be a path as GetSaveDir builds it.
    for (const auto& slot : MountSlots()) {
        if (slot && slot->saveDir == save_dir) {
            return true;
        }
    }
    return false;
}

// A backup cut between the two renames of its step is found as a whole copy again.
s32 FinishInterruptedSwap(const fs::path& save_dir) {
    // The lambda returns 0 so that a normal end reads as success; callers pass a nonzero code
    // straight back to the game and stop.
    return GuardHost([&] {
        Backup::FinishInterruptedSwap(save_dir);
        return 0;
    });
}

// The room must be at least 1, as room - 1 would wrap around at 0. With room 10 and a text of 12
// characters, 9 are copied and the NUL goes to out[9]; bytes after the NUL are not written.
void CopyCut(char* out, std::size_t room, const std::string& text) {
    const std::size_t n = std::min(text.size(), room - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

s32 sceSaveDataBackup(const OrbisSaveDataBackup* backup) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    std::string dir_name;
    if (backup == nullptr || backup->dirName == nullptr) {
        return InvalidParameter();
    }
    if (!IsSafeDirName(*backup->dirName, &dir_name)) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called dirName: {}", dir_name);
    // The title id only travels with the request; the folder is found by the directory name alone.
    const std::string title_id = TitleIdOr(backup->titleId);
    // Saves of every user and title share one folder per name: a save mounted by anyone is in use,
    // and a copy of it would be a copy of a save being written, its corruption marker included.
    if (MountedAt(GetSaveDir(dir_name))) {
        return kErrorBusy;
    }
    // The 0 returned after this says that the request was posted, not that a copy exists. The
    // origin given here comes back as the type of the event.
    Backup::NewRequest(backup->userId, title_id, dir_name, Backup::kOriginBackup);
    return 0;
}

s32 sceSaveDataCheckBackupData(const OrbisSaveDataCheckBackupData* check) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    std::string dir_name;
    if (check == nullptr || check->dirName == nullptr || !IsSafeDirName(*check->dirName, &dir_name)) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called with titleId={}", TitleIdOr(check->titleId));
    const fs::path save = GetSaveDir(dir_name);
    if (MountedAt(save)) {
        return kErrorBusy;
    }
    if (Backup::IsQueued(save)) {
        return kErrorBackupBusy;
    }
    const fs::path backup = Backup::GetBackupDir(save);
    // This comes after both busy checks, because it works on folders that a mounted save or a
    // queued backup may still be using. It comes before the existence test, because a backup left
    // between two renames would otherwise look missing.
    if (const s32 code = FinishInterruptedSwap(save); code != 0) {
        return code;
    }
    std::error_code ec;
    // With an error_code a failed lookup gives false and does not throw, so a folder that cannot
    // be examined is reported as not found too.
    if (!fs::exists(backup, ec)) {
        return kErrorNotFound;
    }
    // Both outputs are optional. The parameters are written first, so an icon error below returns
    // with them already filled in.
    if (check->param != nullptr) {
        PSF psf;
        if (!psf.Open(backup / "sce_sys" / "param.sfo")) {
            LOG_ERROR(Lib_SaveData, "Failed to read SFO at {}", backup.string());
            return kErrorInternal;
        }
        ParamFromPsf(check->param, psf);
    }
    if (check->icon != nullptr) {
        const fs::path icon = backup / "sce_sys" / "icon0.png";
        // A backup without an icon is still a success; the icon record is then left as the game
        // passed it.
        if (fs::exists(icon, ec)) {
            // A null buffer is refused only when the record claims room for it; null with size 0
            // goes on to LoadIconFile.
            if (check->icon->buf == nullptr && check->icon->bufSize > 0) {
                return InvalidParameter();
            }
            if (LoadIconFile(check->icon, icon) != 0) {
                return kErrorInternal;
            }
        }
    }
    return 0;
}

s32 sceSaveDataRestoreBackupData(const OrbisSaveDataRestoreBackupData* restore) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    std::string dir_name;
    if (restore == nullptr || restore->dirName == nullptr || !IsSafeDirName(*restore->dirName, &dir_name)) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called dirName: {}", dir_name);
    const fs::path save = GetSaveDir(dir_name);
    if (MountedAt(save)) {
        return kErrorBusy;
    }
    if (Backup::IsQueued(save)) {
        return kErrorBackupBusy;
    }
    // As in the check above, the swap is settled before the folder is looked for, so that a
    // restore does not miss a backup whose step was cut short.
    if (const s32 code = FinishInterruptedSwap(save); code != 0) {
        return code;
    }
    std::error_code ec;
    if (!fs::exists(Backup::GetBackupDir(save), ec)) {
        return kErrorNotFound;
    }
    // A restore that fails part-way leaves what it had done; the backup itself stays.
    return GuardHost([&] { return Backup::Restore(save) ? 0 : kErrorInternal; });
}

s32 sceSaveDataGetEventResult(OrbisSaveDataEvent* event) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (event == nullptr) {
        return InvalidParameter();
    }
    LOG_TRACE(Lib_SaveData, "called");
    Backup::BackupRequest finished;
    // With no finished request waiting, the answer is kErrorNotFound and the event record stays
    // untouched.
    if (!Backup::TakeEvent(&finished)) {
        return kErrorNotFound;
    }
    event->type = finished.origin;
    event->errorCode = 0;
    event->userId = finished.userId;
    // Ten bytes hold the nine characters of a title id and the NUL, although the field has 16; the
    // last six are not written.
    CopyCut(event->titleId, 10, finished.titleId);
    CopyCut(event->dirName, sizeof(event->dirName), finished.dirName);
    return 0;
}

// Hands out the progress as a fraction: a Backup::Progress() of 25 reaches the game as 0.25.
s32 sceSaveDataGetProgress(float* progress) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (progress == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    *progress = static_cast<float>(Backup::Progress()) / 100.0f;
    return 0;
}

s32 sceSaveDataClearProgress() {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    Backup::ClearProgress();
    return 0;
}

} // namespace Libraries::SaveData
