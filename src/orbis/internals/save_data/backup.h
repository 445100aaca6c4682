#pragma once
// Backups of save folders: a complete copy of a save in its "sce_backup" subfolder, made by one
// worker thread from a queue of requests, and put back when a save is found damaged.
#include <chrono>
#include <filesystem>
#include <string>

#include "orbis/common/types.h"

namespace Libraries::SaveData::Backup {

enum class WorkerStatus : s32 { NotStarted = 0, Waiting = 1, Running = 2, Stopping = 3 };
const char* WorkerStatusName(WorkerStatus status);

// Who posted a request, and the event type reported when its backup has finished.
enum : s32 {
    kOriginUmount = 1,
    kOriginBackup = 2,
    kOriginSaveMemorySync = 3,
    kOriginSaveMemoryWrite = 1000000, // produces no event
};

struct BackupRequest {
    bool done = false;
    s32 userId = 0;
    std::string titleId;
    std::string dirName;
    s32 origin = 0;
    std::filesystem::path path; // empty in the stop marker
};

inline constexpr std::size_t kMaxEvents = 20;

std::filesystem::path GetBackupDir(const std::filesystem::path& save_dir);

void StartThread();
// Stops the worker and waits for it; nothing happens when it is not running.
void StopThread();
// Posts a backup of the save folder of `dir_name`; a refusal is only logged.
void NewRequest(s32 user_id, std::string title_id, std::string dir_name, s32 origin);
// A request for the folder waits or is being backed up.
bool IsQueued(const std::filesystem::path& save_dir);
// Replaces the folder's contents by its backup; false when there is no backup, or only one that
// holds the corruption marker. The new contents are copied beside the old ones and moved in, the
// save's param.sfo removed first and the copy's sce_sys moved in last: a restore ended part-way
// leaves the save as it was or without its param.sfo, never as a whole-looking mix.
// File-system errors are thrown.
bool Restore(const std::filesystem::path& save_dir);
// Restores a save that has no param.sfo while its backup has one (a restore ended part-way); true
// when it did. Mounts and save-memory set-ups ask before they look at the save. File-system errors
// are thrown.
bool RestoreLostParams(const std::filesystem::path& save_dir);
// Puts a whole copy back in place as sce_backup where a step was ended between its two renames,
// and removes what a restore ended part-way left beside the save. Restore and every step do it
// first. File-system errors are thrown.
void FinishInterruptedSwap(const std::filesystem::path& save_dir);

WorkerStatus Status();
// 0 to 100: how far the running (or last) backup step has copied.
s32 Progress();
void ClearProgress();
// Finished requests, oldest first (at most kMaxEvents); taking one removes it.
bool TakeEvent(BackupRequest* event);
std::size_t EventCount();

// The tree copy of a backup step: directories recursively, everything else as a file.
void CopyTree(const std::filesystem::path& source, const std::filesystem::path& destination);

// The moments of a backup step after which its folders on disk have changed: an entry of the save
// copied with more to come, the whole copy made, the last copy moved aside, the new one in place.
// Then those of a restore: an entry of the backup copied beside the save with more to come, the
// whole copy made, the save's param.sfo removed, an old entry removed with more to come, all of
// them removed, an entry of the copy moved in (sce_sys last), sce_sys moved in.
// Crash tests end the process at each.
enum class StepMoment {
    Copying,
    Copied,
    OldMovedAside,
    NewInPlace,
    RestoreCopying,
    RestoreCopied,
    ParamsRemoved,
    Clearing,
    Cleared,
    Moving,
    Restored,
};
using StepObserver = void (*)(StepMoment moment);

// The pause after each request; tests shorten it.
void SetPauseForTest(std::chrono::nanoseconds pause);
// Called at every moment of every step and restore; null (the default) for none.
void SetStepObserverForTest(StepObserver observer);
// Tests: the worker stopped, and no request, event or progress left for the next test.
void ResetForTest();

} // namespace Libraries::SaveData::Backup
