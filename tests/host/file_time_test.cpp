// File-time ticks against host times: the platform's epoch, and tick values surviving the round
// trip through a host time exactly, before 1970 too.
#include <cstdint>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "host/file_time.h"
#include "support/temp_dir.h"

namespace {

// A tick is 100 ns, so a second is 10'000'000 ticks and {1, 999'999'900} lies 10'000'000 +
// 9'999'999 = 19'999'999 past the Unix offset. Before 1970 the seconds round down and the
// nanoseconds stay positive: {-1, 500'000'000} is -10'000'000 + 5'000'000 = -5'000'000.
TEST(FileTime, TicksAndHostTimes) {
    struct Case {
        timespec host;
        std::int64_t ticks;
    } cases[] = {
        {{0, 0}, Host::kFileTimeUnixOffset},
        {{1'709'642'040, 0}, 133'541'156'400'000'000},          // 2024-03-05 12:34 UTC
        {{1, 999'999'900}, Host::kFileTimeUnixOffset + 19'999'999},
        {{-1, 500'000'000}, Host::kFileTimeUnixOffset - 5'000'000}, // half a second before 1970
        {{-11'644'473'600, 0}, 0},                                  // 1601-01-01
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(Host::FileTimeTicks(c.host), c.ticks);
        // The table's host times are whole ticks, so both fields must come back exactly. Division
        // that truncates toward zero would turn -5'000'000 ticks into {0, -500'000'000}, which is
        // not a valid timespec.
        const timespec back = Host::FileTimeSpec(c.ticks);
        EXPECT_EQ(back.tv_sec, c.host.tv_sec);
        EXPECT_EQ(back.tv_nsec, c.host.tv_nsec);
        EXPECT_EQ(Host::FileTimeTicks(back), c.ticks);
    }
    // Below a tick the host's nanoseconds are dropped.
    EXPECT_EQ(Host::FileTimeTicks({0, 99}), Host::kFileTimeUnixOffset);
}

TEST(FileTime, LastWriteTimeOfALinkOrItsTarget) {
    TestSupport::TempDir dir;
    const auto file = dir.Write("f", "x");
    // The first entry is the access time, left alone; the second sets the modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123'456'700}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::filesystem::create_symlink(file, dir.path() / "l");
    timespec got{};
    int error = 0;
    ASSERT_TRUE(Host::LastWriteTime(dir.path() / "l", true, got, error));
    EXPECT_EQ(Host::FileTimeTicks(got), Host::FileTimeTicks(times[1]));
    // Without following, the answer is the link's own time, which dates from its creation a moment
    // ago.
    ASSERT_TRUE(Host::LastWriteTime(dir.path() / "l", false, got, error));
    EXPECT_NE(Host::FileTimeTicks(got), Host::FileTimeTicks(times[1]));
    EXPECT_FALSE(Host::LastWriteTime(dir.path() / "missing", true, got, error));
    EXPECT_EQ(error, ENOENT);
}

} // namespace
