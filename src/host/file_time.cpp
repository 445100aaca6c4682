/*
 * Converts between timespec values and 100 ns ticks counted from 1601, and reads a path's
 * modification time as a timespec the conversion accepts.
 */
#include "host/file_time.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace Host {

namespace {
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kNanosPerTick = 100;
} // namespace

std::int64_t FileTimeTicks(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * kTicksPerSecond + time.tv_nsec / kNanosPerTick +
           kFileTimeUnixOffset;
}

timespec FileTimeSpec(std::int64_t ticks) {
    const std::int64_t unix_ticks = ticks - kFileTimeUnixOffset;
    std::int64_t seconds = unix_ticks / kTicksPerSecond;
    std::int64_t rest = unix_ticks % kTicksPerSecond;
    // Division truncates toward zero, but tv_nsec must not be negative, so times before 1970
    // borrow a second: -1 unix tick gives rest 9,999,999 and seconds -1, hence tv_nsec
    // 999,999,900.
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    timespec out{};
    out.tv_sec = static_cast<time_t>(seconds);
    out.tv_nsec = static_cast<long>(rest * kNanosPerTick);
    return out;
}

bool LastWriteTime(const std::filesystem::path& path, bool follow, timespec& time, int& error) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return false;
    }
    time = st.st_mtim;
    return true;
}

} // namespace Host
