#pragma once
// The game's unlocked trophies across runs, kept in small text files in the saves folder. Several
// copies of the runtime may share that folder: the one holding "trophies.lock" commits
// "trophies.txt", the others park each new unlock as a file of its own in "trophies.pending.d",
// which the committing copy merges. An unlock is announced only once it is durable on disk.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "orbis/common/types.h"

namespace Libraries::NpTrophy {

inline constexpr u32 kTrophyCount = 35;
inline constexpr u32 kPlatinumTrophy = 0;
// Ids 1 to 34: the set whose completion grants the platinum trophy.
inline constexpr u64 kAllButPlatinum = 0x7FFFFFFFEull;

// Where unlock toasts go: to the sink start-up hands in (the overlay's trophy toast), or, without
// one, kept here in the order they would be shown.
class TrophyToastQueue {
public:
    using Sink = void (*)(u32 trophy_id);
    // Called without the queue's mutex, on the announcing thread.
    void SetSink(Sink sink);
    void Enqueue(u32 trophy_id);
    // Everything queued so far, oldest first; empties the queue.
    std::vector<u32> Take();

private:
    std::mutex mutex_;
    std::vector<u32> ids_;
    std::atomic<Sink> sink_{nullptr};
};

class TrophyStore {
public:
    struct SyncResult {
        u64 knownMask = 0;     // the complete unlock mask, when knownValid
        bool knownValid = false; // every source was read
        u64 announceMask = 0;  // unlocks to announce now: they waited for a toast and are durable
        bool alreadyUnlocked = false; // new ids were given and all of them were unlocked already
        bool platinumUnlocked = false; // this sync's new ids completed ids 1 to 34
    };
    struct IdFile {
        u64 mask = 0;
        bool readable = false;
    };

    TrophyStore(std::filesystem::path saves_folder, TrophyToastQueue* toasts);
    // Stops and joins the writer thread.
    ~TrophyStore();
    TrophyStore(const TrophyStore&) = delete;
    TrophyStore& operator=(const TrophyStore&) = delete;

    // Merge, commit or park, clean up. The caller holds Mutex().
    SyncResult Sync(u64 new_bits);
    // Takes the mutex, syncs, and starts or wakes the writer thread while a problem stands.
    SyncResult SyncAndRetry(u64 new_bits);
    // Queues one toast per id of the mask, ids 1 to 34 first and the platinum trophy last. Called
    // without the mutex.
    void AnnounceUnlocks(u64 mask);
    // The normal exit: stops the writer thread and makes a last attempt at what is still pending.
    void RunExitSequence();

    // The complete mask after a sync that read every source, else all ones. Read without the mutex.
    u64 PublishedMask() const { return published_mask_.load(std::memory_order_relaxed); }
    std::mutex& Mutex() { return mutex_; }
    const std::filesystem::path& SavesFolder() const { return saves_; }
    bool WriterThreadRunningForTest();

    // One id per line, as decimal text; a missing file (or folder on its path) reads as empty.
    static IdFile ReadIdFile(const std::filesystem::path& path);
    // Writes through "<path>.<pid>.tmp" and a replacing move; false when anything failed.
    static bool WriteIdFile(const std::filesystem::path& path, u64 mask);
    // The parked ids: regular files named "0" to "34" in the folder.
    static IdFile ScanParkedIds(const std::filesystem::path& folder);
    // Tests: the next ignored line is named again, as the process's first.
    static void ResetIgnoredLineWarningForTest();

private:
    void WriterThread(std::stop_token stop);

    const std::filesystem::path saves_;
    TrophyToastQueue* const toasts_;

    std::mutex mutex_;
    u64 unsaved_mask_ = 0;
    u64 known_mask_ = 0;
    u64 announce_mask_ = 0;
    bool problem_reported_ = false;
    bool stop_requested_ = false;
    std::atomic<u64> published_mask_{~0ull};
    std::condition_variable_any retry_wake_;
    // Last, so that it is stopped and joined before the state it uses goes away.
    std::jthread writer_thread_;
};

} // namespace Libraries::NpTrophy
