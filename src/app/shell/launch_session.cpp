/*
 * Keeps one record in memory behind a mutex and rewrites the whole file when it changes.
 * OpenForRun sets the path and takes over the record on disk; before that the path is empty and
 * WriteLocked refuses. The public functions lock, edit the record and call WriteLocked, which
 * needs the mutex already held; the mutex is not recursive, so they must not call one another. A
 * file still at state 1 at the next OpenForRun is what counts as a crash.
 */
#include "app/shell/launch_session.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "app/settings/atomic_file.h"
#include "host/file_open.h"
#include "orbis/common/log.h"

namespace Zeph {

namespace {

// Copied rather than cast, as `at` may be unaligned. No bounds check here: the caller has compared
// the size first.
u32 ReadU32(std::span<const u8> bytes, std::size_t at) {
    u32 v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof(v));
    return v;
}

u64 ReadU64(std::span<const u8> bytes, std::size_t at) {
    u64 v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof(v));
    return v;
}

s64 SystemSeconds() {
    // duration_cast truncates toward zero, as the stamps of earlier runs were made.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Session {
    std::mutex mutex;
    LaunchSessionRecord record;
    std::filesystem::path path;
    // Never stored in the file. It makes a repeated begin or end do nothing and tells MarkClosed
    // that a build is still under way.
    bool prebuild_running = false;
    LaunchSession::Clock clock = &SystemSeconds;
};

Session& State() {
    static Session session;
    return session;
}

// A failure leaves the caller's change in the record, so the next successful write carries it to
// disk.
bool WriteLocked(Session& s) {
    if (s.path.empty()) {
        return false;
    }
    const auto bytes = EncodeLaunchSession(s.record);
    std::filesystem::path temp = s.path;
    temp += ".tmp";
    try {
        WriteFileAtomically(s.path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            temp);
    } catch (const AtomicWriteError& e) {
        // Logged under the session mutex: the session mutex always comes before the log's.
        Common::Log::WriteLine(e.stage() == AtomicWriteError::Stage::Write ? "Cannot write launch session"
                                                                           : "Cannot replace launch session");
        return false;
    }
    // Removed only once the new file stands: OpenForRun falls back to the flag when no valid
    // session file exists. The flag is usually absent, so the error is dropped.
    std::error_code ignored;
    std::filesystem::remove(s.path.parent_path() / "launch.flag", ignored);
    return true;
}

// Any record is a few dozen bytes; a larger file is no session of ours and is not read.
constexpr u64 kMaxSessionFileBytes = 4096;

// The file's bytes, none when it cannot be read as a regular file of the user folder within
// kMaxSessionFileBytes (the reason logged).
std::optional<std::vector<u8>> ReadSessionFile(const std::filesystem::path& path) {
    std::vector<u8> bytes;
    int error = 0;
    std::string why;
    if (!Host::ReadKeptFile(path, path.parent_path(), kMaxSessionFileBytes, bytes, error, why)) {
        // A missing file is the ordinary first run and is not logged.
        if (error != ENOENT) {
            Common::Log::WriteLine(why);
        }
        return std::nullopt;
    }
    return bytes;
}

bool LegacyFlagPresent(const std::filesystem::path& user_folder) {
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as present; a failed lookup
    // counts as absent.
    return ::lstat((user_folder / "launch.flag").c_str(), &st) == 0;
}

} // namespace

std::optional<LaunchSessionRecord> ParseLaunchSession(std::span<const u8> bytes) {
    if (bytes.size() < kLaunchSessionV1Size) {
        return std::nullopt;
    }
    LaunchSessionRecord r;
    r.magic = ReadU32(bytes, 0);
    r.version = ReadU32(bytes, 4);
    r.state = ReadU32(bytes, 8);
    r.flags = ReadU32(bytes, 12);
    r.time = static_cast<s64>(ReadU64(bytes, 16));
    if (r.magic != LaunchSessionRecord::kMagic || r.state > LaunchSessionRecord::kInGame || r.time < 0) {
        return std::nullopt;
    }
    // Version and size must agree: version 2 in 24 bytes is refused, and offset 24 is read only
    // once 32 bytes are known to be there.
    if (r.version == 1 && bytes.size() == kLaunchSessionV1Size) {
        r.marker = 0;
    } else if (r.version == 2 && bytes.size() == kLaunchSessionSize) {
        r.marker = ReadU64(bytes, 24);
    } else {
        return std::nullopt;
    }
    // In memory the record is always of the version this build writes.
    r.version = LaunchSessionRecord::kVersion;
    return r;
}

// Fields go to fixed offsets, so the layout does not depend on struct padding: four u32 fill 0 to
// 15, time 16 to 23, marker 24 to 31.
std::array<u8, kLaunchSessionSize> EncodeLaunchSession(const LaunchSessionRecord& record) {
    std::array<u8, kLaunchSessionSize> out{};
    const u64 time = static_cast<u64>(record.time);
    std::memcpy(out.data() + 0, &record.magic, 4);
    std::memcpy(out.data() + 4, &record.version, 4);
    std::memcpy(out.data() + 8, &record.state, 4);
    std::memcpy(out.data() + 12, &record.flags, 4);
    std::memcpy(out.data() + 16, &time, 8);
    std::memcpy(out.data() + 24, &record.marker, 8);
    return out;
}

namespace LaunchSession {

bool OpenForRun(const std::filesystem::path& user_folder) {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    s.path = user_folder / "launch.session";
    s.record = LaunchSessionRecord{};
    const auto bytes = ReadSessionFile(s.path);
    const auto parsed = bytes ? ParseLaunchSession(*bytes) : std::nullopt;
    bool crashed = false;
    if (parsed) {
        // Flags, time and marker come along, so a pre-build request made in the last run reaches
        // this one.
        s.record = *parsed;
        // State 2 is no crash here: that run had reached the menu, however it ended.
        crashed = parsed->state == LaunchSessionRecord::kRunning;
    } else {
        crashed = LegacyFlagPresent(user_folder);
    }
    // After a crash the file keeps state 1, so further starts report it again until MarkInGame or
    // MarkClosed is written.
    if (!crashed) {
        s.record.state = LaunchSessionRecord::kRunning;
        WriteLocked(s);
    }
    return crashed;
}

bool Write() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    return WriteLocked(s);
}

void MarkClosed() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    if (s.path.empty()) {
        return;
    }
    // A build cut short by the exit gets its last stamp here, because EndPrebuild writes nothing
    // once the state is closed.
    if (s.prebuild_running) {
        s.record.time = s.clock();
    }
    s.record.state = LaunchSessionRecord::kClosed;
    WriteLocked(s);
}

void BeginPrebuild() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    // A second begin keeps the first one's stamp.
    if (s.prebuild_running) {
        return;
    }
    s.prebuild_running = true;
    s.record.marker = LaunchSessionRecord::kPrebuildMarker;
    s.record.time = s.clock();
    WriteLocked(s);
}

void EndPrebuild() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.prebuild_running) {
        return;
    }
    s.prebuild_running = false;
    // A build that finishes during the exit must not change the closed record.
    if (s.record.state != LaunchSessionRecord::kClosed) {
        s.record.time = s.clock();
        WriteLocked(s);
    }
}

bool RequestPrebuild() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    const u32 before = s.record.flags;
    s.record.flags |= LaunchSessionRecord::kPrebuildRequested;
    if (!WriteLocked(s)) {
        // Otherwise a later successful write would store a request the caller was told had failed.
        // Restoring the old value also keeps a bit that was already set.
        s.record.flags = before;
        return false;
    }
    return true;
}

bool TakePrebuildRequest() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    if ((s.record.flags & LaunchSessionRecord::kPrebuildRequested) == 0) {
        return false;
    }
    // Cleared before the caller acts on it, so a build that crashes is not requested again at the
    // next start. The answer is true even when the write fails.
    s.record.flags &= ~LaunchSessionRecord::kPrebuildRequested;
    s.record.time = 0;
    WriteLocked(s);
    return true;
}

void ClearPrebuildTime() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    if (s.record.time != 0) {
        s.record.time = 0;
        WriteLocked(s);
    }
}

void MarkInGame() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    // Only state 1 moves on: a repeated call costs no write, and a late one cannot reopen a closed
    // session.
    if (!s.path.empty() && s.record.state == LaunchSessionRecord::kRunning) {
        s.record.state = LaunchSessionRecord::kInGame;
        WriteLocked(s);
    }
}

LaunchSessionRecord Snapshot() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    return s.record;
}

std::filesystem::path FilePath() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    return s.path;
}

void SetClock(Clock clock) {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    // Null brings back the system clock. The clock is called with the mutex held, so it must not
    // call into LaunchSession.
    s.clock = clock ? clock : &SystemSeconds;
}

// The file on disk is left alone, and a clock set by SetClock stays.
void Reset() {
    Session& s = State();
    std::lock_guard lock(s.mutex);
    s.record = LaunchSessionRecord{};
    s.path.clear();
    s.prebuild_running = false;
}

} // namespace LaunchSession
} // namespace Zeph
