#include "orbis/internals/save_data/backup.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "host/file_ops.h"
#include "orbis/common/io_file.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Libraries::SaveData::Backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupFolder = "sce_backup";
constexpr const char* kTempFolder = "sce_backup_tmp";
constexpr const char* kOldFolder = "sce_backup_old";
// A restore builds the save's new contents here before they replace the old ones.
constexpr const char* kRestoreFolder = "sce_restore_tmp";

struct Worker {
    std::thread thread;
    std::atomic<WorkerStatus> status{WorkerStatus::NotStarted};
    std::mutex queue_mutex; // both queues
    std::deque<BackupRequest> requests; // the request being backed up stays at the head
    std::deque<BackupRequest> events;
    std::counting_semaphore<> request_count{0};
    std::atomic<s32> progress{0};
    // Held for a whole backup step and a whole restore, so the two never overlap.
    std::mutex run_mutex;
    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    std::atomic<s64> pause_ns{5'000'000'000};
    std::atomic<StepObserver> observer{nullptr};
};

Worker& TheWorker() {
    static Worker worker;
    return worker;
}

void Reached(Worker& w, StepMoment moment) {
    if (const StepObserver observer = w.observer.load()) {
        observer(moment);
    }
}

void RemoveAll(const fs::path& path) {
    fs::remove_all(path); // throws on failure; a missing path is no error
}

[[noreturn]] void ThrowErrno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A folder's new entries reach the disk: a copy is relied on only once a power cut would leave it
// whole, and a swap once its renames would last.
void SyncFolder(const fs::path& folder) {
    if (!Host::FileOps::SyncFolder(folder)) {
        ThrowErrno("sync", folder, errno);
    }
}

// The entries of a folder but those named in `except`.
std::vector<fs::path> EntriesBut(const fs::path& folder, std::initializer_list<const char*> except) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path name = entry.path().filename();
        if (std::none_of(except.begin(), except.end(), [&](const char* e) { return name == e; })) {
            entries.push_back(entry.path());
        }
    }
    return entries;
}

// The corruption marker: the folder is a save mounted writable, or one that was not closed cleanly.
bool HoldsMarker(const fs::path& folder) {
    return Exists(folder / "sce_sys" / "corrupted");
}

// A step swaps its new copy in by two renames: the last copy to sce_backup_old, then the new one
// from sce_backup_tmp to sce_backup. Ended between them, it leaves sce_backup missing and both
// copies whole; the swap is finished with the newer one. A copy still being made never has an
// sce_backup_old beside it, as every step clears that first, so a lone sce_backup_tmp may be cut
// short and is not taken. The caller holds the run mutex.
void FinishSwapLocked(const fs::path& save_dir) {
    const fs::path backup = save_dir / kBackupFolder;
    const fs::path old = save_dir / kOldFolder;
    const fs::path temp = save_dir / kTempFolder;
    if (Exists(backup) || !Exists(old)) {
        return;
    }
    const fs::path& newer = Exists(temp) && !HoldsMarker(temp) ? temp : old;
    LOG_WARNING(Lib_SaveData, "Backup of {} was interrupted; {} is put in place", save_dir.string(),
                newer.filename().string());
    fs::rename(newer, backup);
    SyncFolder(save_dir);
}

// What a step or a restore ended part-way leaves behind. A restore's copy is only ever a copy of
// sce_backup: until its sce_sys is moved in, the save keeps its own contents (and its damage) or
// has no param.sfo, and either way is restored again. The caller holds the run mutex.
void TidyLocked(const fs::path& save_dir) {
    FinishSwapLocked(save_dir);
    RemoveAll(save_dir / kRestoreFolder);
}

void BackupStep(Worker& w, const fs::path& save_dir) {
    std::lock_guard run(w.run_mutex);
    if (!fs::exists(save_dir)) {
        return;
    }
    // Whatever is in the folder now may be half-written: the last copy stays as it is.
    if (HoldsMarker(save_dir)) {
        LOG_ERROR(Lib_SaveData, "Backup of {} skipped: the save is in use or was not closed cleanly",
                  save_dir.string());
        return;
    }
    // Only once sce_backup holds a whole copy are the leftovers of earlier steps removed.
    TidyLocked(save_dir);
    RemoveAll(save_dir / kTempFolder);
    RemoveAll(save_dir / kOldFolder);
    const std::vector<fs::path> entries = EntriesBut(save_dir, {kBackupFolder});
    w.progress = 0;
    const fs::path temp = save_dir / kTempFolder;
    fs::create_directory(temp);
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n; ++i) {
        CopyTree(entries[i], temp / entries[i].filename());
        w.progress = static_cast<s32>((i + 1) * 100 / n);
        if (i + 1 < n) {
            Reached(w, StepMoment::Copying);
        }
    }
    SyncFolder(temp);
    Reached(w, StepMoment::Copied);
    const bool had_backup = fs::exists(save_dir / kBackupFolder);
    if (had_backup) {
        fs::rename(save_dir / kBackupFolder, save_dir / kOldFolder);
        Reached(w, StepMoment::OldMovedAside);
    }
    fs::rename(temp, save_dir / kBackupFolder);
    SyncFolder(save_dir);
    Reached(w, StepMoment::NewInPlace);
    if (had_backup) {
        RemoveAll(save_dir / kOldFolder);
    }
}

void WorkerMain() {
    Common::SetCurrentThreadName("brinePS4:SaveData:BackupThread");
    Worker& w = TheWorker();
    while (w.status != WorkerStatus::Stopping) {
        w.status = WorkerStatus::Waiting;
        BackupRequest request;
        {
            std::unique_lock lock(w.queue_mutex);
            if (w.requests.empty()) {
                lock.unlock();
                w.request_count.acquire();
                lock.lock();
                if (w.requests.empty()) {
                    continue;
                }
            }
            request = w.requests.front();
        }
        if (request.path.empty()) {
            break; // the stop marker
        }
        w.status = WorkerStatus::Running;
        LOG_INFO(Lib_SaveData, "Backing up the following directory: {}", request.path.string());
        try {
            BackupStep(w, request.path);
        } catch (const fs::filesystem_error& e) {
            LOG_ERROR(Lib_SaveData, "Failed to backup {}: {}", request.path.string(), e.what());
        }
        LOG_DEBUG(Lib_SaveData, "Backing up the following directory: {} finished", request.path.string());
        // One step under the lock: a request no longer queued has its event.
        {
            std::lock_guard lock(w.queue_mutex);
            w.requests.pop_front();
            if (request.origin != kOriginSaveMemoryWrite) {
                request.done = true;
                w.events.push_back(request);
                if (w.events.size() > kMaxEvents) {
                    w.events.pop_front();
                }
            }
        }
        std::unique_lock wait(w.wait_mutex);
        w.wait_cv.wait_for(wait, std::chrono::nanoseconds(w.pause_ns.load()),
                           [&] { return w.status == WorkerStatus::Stopping; });
    }
    // The stop marker would otherwise end a worker started again at once.
    {
        std::lock_guard lock(w.queue_mutex);
        if (!w.requests.empty() && w.requests.front().path.empty()) {
            w.requests.pop_front();
        }
    }
    w.status = WorkerStatus::NotStarted;
}

} // namespace

const char* WorkerStatusName(WorkerStatus status) {
    switch (status) {
    case WorkerStatus::NotStarted:
        return "NotStarted";
    case WorkerStatus::Waiting:
        return "Waiting";
    case WorkerStatus::Running:
        return "Running";
    case WorkerStatus::Stopping:
        return "Stopping";
    }
    return "Unknown";
}

fs::path GetBackupDir(const fs::path& save_dir) {
    return save_dir / kBackupFolder;
}

void StartThread() {
    Worker& w = TheWorker();
    if (w.status != WorkerStatus::NotStarted) {
        return;
    }
    LOG_DEBUG(Lib_SaveData, "Starting backup thread");
    if (w.thread.joinable()) {
        w.thread.join(); // a worker that ended by itself
    }
    w.status = WorkerStatus::Waiting;
    w.thread = std::thread(WorkerMain);
}

void StopThread() {
    Worker& w = TheWorker();
    const WorkerStatus status = w.status;
    if (status == WorkerStatus::NotStarted || status == WorkerStatus::Stopping) {
        return;
    }
    LOG_DEBUG(Lib_SaveData, "Stopping backup thread");
    {
        std::lock_guard wait(w.wait_mutex);
        w.status = WorkerStatus::Stopping;
    }
    w.wait_cv.notify_all();
    {
        std::lock_guard lock(w.queue_mutex);
        w.requests.push_back(BackupRequest{});
    }
    w.request_count.release();
    if (w.thread.joinable()) {
        w.thread.join();
        w.thread = std::thread();
    }
    // A worker stopped before it took its first turn leaves the stop marker and its count behind,
    // and the next worker would end on them: only the real requests stay, each counted once.
    std::lock_guard lock(w.queue_mutex);
    std::erase_if(w.requests, [](const BackupRequest& r) { return r.path.empty(); });
    while (w.request_count.try_acquire()) {
    }
    w.request_count.release(static_cast<std::ptrdiff_t>(w.requests.size()));
}

void NewRequest(s32 user_id, std::string title_id, std::string dir_name, s32 origin) {
    Worker& w = TheWorker();
    fs::path path = GetSaveDir(dir_name);
    const WorkerStatus status = w.status;
    if (status != WorkerStatus::Waiting && status != WorkerStatus::Running) {
        LOG_ERROR(Lib_SaveData, "Called backup while status is {}. Backup request to {} ignored",
                  WorkerStatusName(status), path.string());
        return;
    }
    {
        std::lock_guard lock(w.queue_mutex);
        for (const BackupRequest& queued : w.requests) {
            if (queued.dirName == dir_name) {
                LOG_TRACE(Lib_SaveData, "Backup request to {} ignored. Already queued", dir_name);
                return;
            }
        }
        w.requests.push_back(BackupRequest{false, user_id, std::move(title_id), std::move(dir_name), origin,
                                           std::move(path)});
    }
    w.request_count.release();
}

bool IsQueued(const fs::path& save_dir) {
    Worker& w = TheWorker();
    std::lock_guard lock(w.queue_mutex);
    for (const BackupRequest& queued : w.requests) {
        if (queued.path == save_dir) {
            return !queued.done;
        }
    }
    return false;
}

bool Restore(const fs::path& save_dir) {
    LOG_INFO(Lib_SaveData, "Restoring backup for {}", save_dir.string());
    Worker& w = TheWorker();
    std::lock_guard run(w.run_mutex);
    if (!fs::exists(save_dir)) {
        return false;
    }
    TidyLocked(save_dir);
    const fs::path backup = save_dir / kBackupFolder;
    if (!fs::exists(backup)) {
        return false;
    }
    // A copy made while the save was in use would make it damaged again at every mount.
    if (HoldsMarker(backup)) {
        LOG_ERROR(Lib_SaveData, "Backup of {} holds the corruption marker; it is not restored", save_dir.string());
        return false;
    }
    // The whole copy is made beside the save first: ended before it is, the save is as it was.
    const fs::path staged = save_dir / kRestoreFolder;
    fs::create_directory(staged);
    const std::vector<fs::path> copied = EntriesBut(backup, {});
    for (std::size_t i = 0; i < copied.size(); ++i) {
        CopyTree(copied[i], staged / copied[i].filename());
        if (i + 1 < copied.size()) {
            Reached(w, StepMoment::RestoreCopying);
        }
    }
    SyncFolder(staged);
    Reached(w, StepMoment::RestoreCopied);
    // From here until the copy's sce_sys is moved in, the save has no param.sfo, and a mount or a
    // save-memory set-up restores it again; param.sfo goes first so that no other entry's loss
    // can pass for a whole save.
    const fs::path sys = save_dir / "sce_sys";
    if (fs::remove(GetParamSfoPath(save_dir))) {
        SyncFolder(sys);
        Reached(w, StepMoment::ParamsRemoved);
    }
    const std::vector<fs::path> old = EntriesBut(save_dir, {kBackupFolder, kRestoreFolder});
    for (std::size_t i = 0; i < old.size(); ++i) {
        fs::remove_all(old[i]);
        if (i + 1 < old.size()) {
            Reached(w, StepMoment::Clearing);
        }
    }
    Reached(w, StepMoment::Cleared);
    const std::vector<fs::path> moved = EntriesBut(staged, {"sce_sys"});
    for (const fs::path& entry : moved) {
        fs::rename(entry, save_dir / entry.filename());
        Reached(w, StepMoment::Moving);
    }
    if (fs::exists(staged / "sce_sys")) {
        fs::rename(staged / "sce_sys", sys);
    }
    SyncFolder(save_dir);
    Reached(w, StepMoment::Restored);
    fs::remove(staged);
    return true;
}

bool RestoreLostParams(const fs::path& save_dir) {
    {
        std::lock_guard run(TheWorker().run_mutex);
        if (!Exists(save_dir)) {
            return false;
        }
        TidyLocked(save_dir);
        if (Exists(GetParamSfoPath(save_dir)) || !Exists(GetParamSfoPath(save_dir / kBackupFolder))) {
            return false;
        }
    }
    LOG_WARNING(Lib_SaveData, "{} has no param.sfo but its backup has; the backup is put back", save_dir.string());
    return Restore(save_dir);
}

void FinishInterruptedSwap(const fs::path& save_dir) {
    std::lock_guard run(TheWorker().run_mutex);
    TidyLocked(save_dir);
}

WorkerStatus Status() {
    return TheWorker().status;
}

s32 Progress() {
    return TheWorker().progress;
}

void ClearProgress() {
    TheWorker().progress = 0;
}

bool TakeEvent(BackupRequest* event) {
    Worker& w = TheWorker();
    std::lock_guard lock(w.queue_mutex);
    if (w.events.empty()) {
        return false;
    }
    *event = std::move(w.events.front());
    w.events.pop_front();
    return true;
}

std::size_t EventCount() {
    Worker& w = TheWorker();
    std::lock_guard lock(w.queue_mutex);
    return w.events.size();
}

void ResetForTest() {
    StopThread();
    Worker& w = TheWorker();
    {
        std::lock_guard lock(w.queue_mutex);
        w.requests.clear();
        w.events.clear();
    }
    while (w.request_count.try_acquire()) {
    }
    w.progress = 0;
    w.observer = nullptr;
}

void CopyTree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(source, ec);
    if (!ec && fs::is_directory(status)) {
        fs::create_directory(destination, ec); // an existing folder or a failure is ignored
        for (const auto& entry : fs::directory_iterator(source)) {
            CopyTree(entry.path(), destination / entry.path().filename());
        }
        // A folder that could not be made holds nothing: its files were logged as not opened.
        if (fs::is_directory(destination, ec)) {
            SyncFolder(destination);
        }
        return;
    }
    Common::IoFile in(source, Common::kFileRead, Common::kFileBinary, Common::kShareReadWrite);
    if (!in.IsOpen()) {
        LOG_ERROR(Lib_SaveData, "Backup: failed to open source {}", source.string());
        return;
    }
    std::vector<u8> bytes(in.GetSize());
    const std::size_t got = in.ReadRaw<u8>(bytes.data(), bytes.size());
    in.Close();
    bytes.resize(got);
    Common::IoFile out(destination, Common::kFileCreate, Common::kFileBinary, Common::kShareReadWrite);
    if (!out.IsOpen()) {
        LOG_ERROR(Lib_SaveData, "Backup: failed to open destination {}", destination.string());
        return;
    }
    // A copy cut short or left only in memory must never be swapped in for a whole one.
    if (!bytes.empty() && out.WriteRaw<u8>(bytes.data(), bytes.size()) != bytes.size()) {
        ThrowErrno("write", destination, out.Error());
    }
    if (!out.Sync()) {
        ThrowErrno("sync", destination, out.Error());
    }
    out.Close();
}

void SetPauseForTest(std::chrono::nanoseconds pause) {
    TheWorker().pause_ns = pause.count();
}

void SetStepObserverForTest(StepObserver observer) {
    TheWorker().observer = observer;
}

} // namespace Libraries::SaveData::Backup
