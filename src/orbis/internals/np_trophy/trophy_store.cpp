/*
 * Keeps the unlocked trophies as bit masks and on disk in three places: the committed list, a
 * pending list and a folder with one file per parked id. Each sync merges the three with what this
 * process has not saved yet. It then brings the committed list up to date if it holds the lock
 * file and could read all three, and otherwise parks the unsaved ids. While something is left to
 * repair, a writer thread started on demand syncs again about once a second, until the exit
 * sequence stops it. Unlocks are announced once they are on disk.
 */
#include "orbis/internals/np_trophy/trophy_store.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <unistd.h>

#include "host/file_replace.h"
#include "orbis/common/log.h"

namespace Libraries::NpTrophy {

namespace {

constexpr const char* kCommittedFile = "trophies.txt";
constexpr const char* kPendingFile = "trophies.pending";
constexpr const char* kParkedFolder = "trophies.pending.d";
constexpr const char* kLockFile = "trophies.lock";

// Longest part of an invalid line kept for the message; ids are at most a few characters.
constexpr std::size_t kKeptLineBytes = 256;
// The largest id file read: far more than every id with the comments and blank lines of a hand edit.
constexpr u64 kMaxIdFileBytes = 64 * 1024;

std::atomic<bool> g_ignore_warned{false};

u64 Bit(u32 id) {
    return u64{1} << id;
}

// The platinum bit once ids 1 to 34 are all there.
u64 Plat(u64 mask) {
    return (mask & kAllButPlatinum) == kAllButPlatinum ? Bit(kPlatinumTrophy) : 0;
}

u64 Completed(u64 mask) {
    return mask | Plat(mask);
}

// Not-found answers of the host: the file, or a folder on its path, is not there.
bool IsNotFound(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
}

// An optional "-" and decimal digits fitting a signed 32-bit number whose value, read as unsigned,
// is a trophy id.
bool ParseIdLine(std::string_view line, u32* id) {
    // "007" gives 7 and "-0" gives 0, while "-1" becomes 4294967295 as unsigned and is refused
    // like "35".
    bool negative = false;
    if (!line.empty() && line.front() == '-') {
        negative = true;
        line.remove_prefix(1);
    }
    if (line.empty()) {
        return false;
    }
    s64 value = 0;
    for (const char c : line) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits cannot overflow the 64-bit value.
        // 2147483648 passes here because it is valid after a minus sign; the range check below
        // refuses it without one.
        if (value > (s64{1} << 31)) {
            return false;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > 0x7FFFFFFF || value < -(s64{1} << 31)) {
        return false;
    }
    const u32 as_unsigned = static_cast<u32>(static_cast<s32>(value));
    if (as_unsigned >= kTrophyCount) {
        return false;
    }
    *id = as_unsigned;
    return true;
}

// Collects one line at a time; a line longer than any id keeps only its start for the message.
class LineParser {
public:
    explicit LineParser(std::string file_name) : file_name_(std::move(file_name)) {}

    void Feed(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                EndLine();
            } else {
                if (line_.size() < kKeptLineBytes) {
                    line_.push_back(data[i]);
                } else {
                    overlong_ = true;
                }
                open_ = true;
            }
        }
    }
    // The text after the last line feed is a line too.
    void Finish() {
        if (open_) {
            EndLine();
        }
    }
    u64 mask() const { return mask_; }

private:
    void EndLine() {
        u32 id = 0;
        if (!overlong_ && ParseIdLine(line_, &id)) {
            mask_ |= Bit(id);
        } else if (!g_ignore_warned.exchange(true)) {
            Common::Log::WriteLine("Ignoring '" + line_ + "' in saves/" + file_name_);
        }
        line_.clear();
        overlong_ = false;
        open_ = false;
    }

    std::string file_name_;
    std::string line_;
    bool overlong_ = false;
    bool open_ = false;
    u64 mask_ = 0;
};

std::string IdFileText(u64 mask) {
    std::string text;
    for (u32 id = 0; id < kTrophyCount; ++id) {
        if (mask & Bit(id)) {
            text += std::to_string(id);
            text += '\n';
        }
    }
    return text;
}

// The cross-process commit right: an exclusive, non-blocking lock on the lock file.
class StoreLock {
public:
    // Does not wait: if another holder has the lock, or the path is empty or a symbolic link,
    // held() is false and Sync parks its ids instead of committing.
    explicit StoreLock(const std::filesystem::path& path) {
        if (path.empty()) {
            return;
        }
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closing releases the lock. The file itself stays, because after a removal two processes
    // could each lock a different file of that name.
    ~StoreLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace

void TrophyToastQueue::SetSink(Sink sink) {
    sink_.store(sink);
}

void TrophyToastQueue::Enqueue(u32 trophy_id) {
    if (const Sink sink = sink_.load()) {
        sink(trophy_id);
        return;
    }
    std::lock_guard lock(mutex_);
    ids_.push_back(trophy_id);
}

std::vector<u32> TrophyToastQueue::Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(ids_, {});
}

TrophyStore::TrophyStore(std::filesystem::path saves_folder, TrophyToastQueue* toasts)
    : saves_(std::move(saves_folder)), toasts_(toasts) {}

// The jthread member asks the writer to stop and joins it, so it must be destroyed before the
// mutex and condition variable that the writer uses.
TrophyStore::~TrophyStore() = default;

void TrophyStore::ResetIgnoredLineWarningForTest() {
    g_ignore_warned.store(false);
}

// A missing file is an empty, readable one; a link, a non-regular file or a read error is
// unreadable. Sync relies on the difference, as it does not rewrite the committed list while a
// source is unreadable.
TrophyStore::IdFile TrophyStore::ReadIdFile(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO in its place is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && IsNotFound(errno)) {
            return {0, true};
        }
        return {0, false};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {0, false};
    }
    // Every id fits in a few bytes: a huge file (a sparse one reads as zeros for ever) is refused
    // whole and left as it is, rather than read on each unlock.
    if (static_cast<u64>(st.st_size) > kMaxIdFileBytes) {
        ::close(fd);
        LOG_ERROR(Lib_NpTrophy, "{} is larger than {} bytes; it is not read and is left as it is", path.string(),
                  kMaxIdFileBytes);
        return {0, false};
    }
    LineParser parser(path.filename().string());
    char buffer[4096];
    bool readable = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The ids read so far are dropped: a partial mask taken as complete could be committed
            // over the full list.
            readable = false;
            break;
        }
        if (got == 0) {
            break;
        }
        parser.Feed(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!readable) {
        return {0, false};
    }
    parser.Finish();
    return {parser.mask(), true};
}

TrophyStore::IdFile TrophyStore::ScanParkedIds(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return {0, IsNotFound(errno)};
    }
    const int dir_fd = ::dirfd(dir);
    u64 mask = 0;
    bool readable = true;
    for (;;) {
        // readdir returns null both at the end and on an error; errno, cleared first, tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            readable = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        // "0" to "34" without leading zeros; temporary files have longer names and never count.
        if (name.empty() || name.size() > 2 || (name.size() == 2 && name[0] == '0')) {
            continue;
        }
        u32 id = 0;
        bool digits = true;
        for (const char c : name) {
            digits = digits && c >= '0' && c <= '9';
            id = id * 10 + static_cast<u32>(c - '0');
        }
        if (!digits || id >= kTrophyCount) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            mask |= Bit(id);
        }
    }
    ::closedir(dir);
    return {readable ? mask : 0, readable};
}

bool TrophyStore::WriteIdFile(const std::filesystem::path& path, u64 mask) {
    // The process id keeps two processes from sharing a temporary file: process 120 writes id 7
    // through "7.120.tmp".
    const std::filesystem::path temp = path.native() + "." + std::to_string(::getpid()) + ".tmp";
    const std::string text = IdFileText(mask);
    const Host::ReplaceResult result = Host::ReplaceFileContents(path, text.data(), text.size(), temp);
    if (result.stage == Host::ReplaceStage::Commit) {
        LOG_ERROR(Common_Filesystem, "Failed to commit the file at path={}, ec_message={}", temp.string(),
                  std::strerror(result.error));
    }
    return result.stage == Host::ReplaceStage::None;
}

// Needs mutex_ held, since it reads and changes masks that the game's threads and the writer
// thread share. It returns the ids to announce instead of queueing them, so callers can do that
// after unlocking.
TrophyStore::SyncResult TrophyStore::Sync(u64 new_bits) {
    // A store without a saves folder (not configured) reads nothing and writes nothing.
    const bool has_folder = !saves_.empty();
    std::error_code ignored;
    if (has_folder && (unsaved_mask_ != 0 || new_bits != 0)) {
        std::filesystem::create_directories(saves_, ignored);
    }
    const StoreLock lock(has_folder ? saves_ / kLockFile : std::filesystem::path());

    // Without the lock another process may commit during these reads. It writes the committed list
    // before removing pending and parked files, so reading that list last finds an id in at least
    // one place.
    const IdFile pending = has_folder ? ReadIdFile(saves_ / kPendingFile) : IdFile{};
    const IdFile parked = has_folder ? ScanParkedIds(saves_ / kParkedFolder) : IdFile{};
    const IdFile committed = has_folder ? ReadIdFile(saves_ / kCommittedFile) : IdFile{};
    const bool all_ok = committed.readable && pending.readable && parked.readable;
    const u64 disk = (committed.readable ? committed.mask : 0) | (pending.readable ? pending.mask : 0) |
                     (parked.readable ? parked.mask : 0);

    // What this process knew before the call; an unreadable source is stood in for by the last
    // complete mask.
    const u64 before = unsaved_mask_ | disk | (all_ok ? 0 : known_mask_);
    // Ids not known before, with the platinum they complete: if 1 to 33 are known and 34 is new,
    // this holds 34 and the platinum.
    const u64 fresh = (before | new_bits | Plat(before | new_bits)) & ~before;
    const bool new_ids = (new_bits & ~before) != 0;
    if (new_ids) {
        announce_mask_ |= fresh;
    } else if (announce_mask_ != 0) {
        // A platinum that follows only from ids already on disk is saved without a toast, unless
        // an unlock is still waiting for its own.
        announce_mask_ |= fresh & Bit(kPlatinumTrophy);
    }
    unsaved_mask_ |= fresh;

    const u64 target = Completed(unsaved_mask_ | disk);
    u64 durable = 0;
    bool commit_done = false;
    // Needs all three sources readable, or the rewrite could lose ids. When the list already
    // equals the target, nothing is written but leftovers are still removed.
    if (lock.held() && all_ok && (target == committed.mask || WriteIdFile(saves_ / kCommittedFile, target))) {
        if (pending.mask != 0) {
            std::filesystem::remove(saves_ / kPendingFile, ignored);
        }
        for (u32 id = 0; id < kTrophyCount; ++id) {
            if (parked.mask & Bit(id)) {
                std::filesystem::remove(saves_ / kParkedFolder / std::to_string(id), ignored);
            }
        }
        durable = target;
        commit_done = true;
    } else {
        durable = disk;
        const u64 to_park = unsaved_mask_ & ~durable;
        if (to_park != 0 && has_folder) {
            std::filesystem::create_directories(saves_ / kParkedFolder, ignored);
            for (u32 id = 0; id < kTrophyCount; ++id) {
                // One file per id needs no lock, as processes parking different ids do not touch
                // the same file. A failed write leaves its id in unsaved_mask_ for the next sync.
                if ((to_park & Bit(id)) && WriteIdFile(saves_ / kParkedFolder / std::to_string(id), Bit(id))) {
                    durable |= Bit(id);
                }
            }
        }
    }

    known_mask_ = Completed(durable | unsaved_mask_ | (all_ok ? 0 : known_mask_));
    published_mask_.store(all_ok ? known_mask_ : ~0ull, std::memory_order_relaxed);
    unsaved_mask_ &= ~durable;

    // Parked ids are on disk but still count as a problem until they reach the committed list,
    // which keeps the writer thread trying.
    const bool problem = !all_ok || (!commit_done && target != committed.mask) || unsaved_mask_ != 0;
    if (problem && !problem_reported_) {
        if (!committed.readable) {
            Common::Log::WriteLine("Cannot read saves/trophies.txt");
        } else if (!pending.readable) {
            Common::Log::WriteLine("Cannot read saves/trophies.pending");
        } else if (parked.readable) {
            Common::Log::WriteLine("Trophy progress is pending a write");
        } else {
            Common::Log::WriteLine("Cannot read saves/trophies.pending.d");
        }
    }
    problem_reported_ = problem;

    const u64 announce_now = durable & announce_mask_;
    announce_mask_ &= ~announce_now;

    SyncResult result;
    result.knownValid = all_ok;
    if (all_ok) {
        result.knownMask = known_mask_;
    }
    result.announceMask = announce_now;
    // Judged against the state before this call: a repeated unlock has no new id, even while the
    // first is still unsaved.
    result.alreadyUnlocked = new_bits != 0 && !new_ids;
    result.platinumUnlocked = new_ids && (fresh & Bit(kPlatinumTrophy)) != 0;
    return result;
}

TrophyStore::SyncResult TrophyStore::SyncAndRetry(u64 new_bits) {
    std::lock_guard lock(mutex_);
    const SyncResult result = Sync(new_bits);
    // Once the exit sequence has begun, no writer is started.
    if (!problem_reported_ || stop_requested_) {
        return result;
    }
    if (!writer_thread_.joinable()) {
        try {
            writer_thread_ = std::jthread([this](std::stop_token stop) { WriterThread(stop); });
        } catch (const std::system_error& e) {
            // The next sync that leaves a problem tries again.
            Common::Log::WriteLine(std::string("Cannot start trophy save retries: ") + e.what());
        }
    }
    retry_wake_.notify_one();
    return result;
}

void TrophyStore::WriterThread(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        retry_wake_.wait(lock, stop, [this] { return problem_reported_; });
        if (stop.stop_requested()) {
            return;
        }
        // A sync that clears the problem does not notify, so it is noticed at the latest when the
        // second is up; a notify with the problem still set does not shorten the wait.
        const bool cleared =
            retry_wake_.wait_for(lock, stop, std::chrono::seconds(1), [this] { return !problem_reported_; });
        if (cleared || stop.stop_requested()) {
            continue;
        }
        const SyncResult result = Sync(0);
        // Toasts are queued without the lock, so a sink does not hold up game threads or deadlock
        // by calling the store.
        lock.unlock();
        AnnounceUnlocks(result.announceMask);
        lock.lock();
    }
}

void TrophyStore::AnnounceUnlocks(u64 mask) {
    if (toasts_ == nullptr) {
        return;
    }
    for (u32 id = 1; id < kTrophyCount; ++id) {
        if (mask & Bit(id)) {
            toasts_->Enqueue(id);
        }
    }
    // Queued last, so that the platinum's toast follows the trophy that completed the set.
    if (mask & Bit(kPlatinumTrophy)) {
        toasts_->Enqueue(kPlatinumTrophy);
    }
}

void TrophyStore::RunExitSequence() {
    std::unique_lock lock(mutex_);
    stop_requested_ = true;
    // Moved out and joined with the mutex released, because the writer must take mutex_ again to
    // leave its wait. With stop_requested_ set first, SyncAndRetry cannot start another one
    // meanwhile.
    std::jthread writer = std::move(writer_thread_);
    lock.unlock();
    if (writer.joinable()) {
        writer.request_stop();
        writer.join();
    }
    lock.lock();
    if (problem_reported_) {
        Sync(0); // no toasts at exit
    }
    // Parked ids count as saved here; the message is for ids that reached neither the list nor the
    // folder.
    if (unsaved_mask_ != 0) {
        Common::Log::WriteLine("Trophy progress could not be saved before exit");
    }
}

bool TrophyStore::WriterThreadRunningForTest() {
    std::lock_guard lock(mutex_);
    return writer_thread_.joinable();
}

} // namespace Libraries::NpTrophy
