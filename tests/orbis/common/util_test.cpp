/*
 * Table tests for small helpers: splitting and lower-casing strings, rounding, path prefixes,
 * sleeping, and turning error numbers from Linux to the guest platform and on into kernel codes.
 * Most are plain functions from input to output. The thread name behind GuestSleep and the
 * GuestErrno value are state that one call sets and the next one reads, so there the order of
 * calls matters.
 */
#include <gtest/gtest.h>

#include "orbis/common/error_codes.h"
#include <thread>

#include "orbis/common/errno.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/util.h"

namespace {

TEST(Util, SplitString) {
    // An empty piece is kept at the start and in the middle but not after a final separator: "#a"
    // gives two pieces, "a#b#" also two, and an empty text none.
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a#b#c", {"a", "b", "c"}},
        {"a#b#", {"a", "b"}},
        {"#a", {"", "a"}},
        {"", {}},
        {"a##b", {"a", "", "b"}},
        {"1jfXLRVzisc#libkernel#libkernel", {"1jfXLRVzisc", "libkernel", "libkernel"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::SplitString(c.text), c.pieces) << c.text;
    }
}

TEST(Util, PreciseSleepPlan) {
    // Durations are nanoseconds and one timer interval is 100 of them. 1'000'000 less the 150'000
    // kept for spinning leaves 850'000, or 8'500 intervals; 150'050 leaves only 50, less than one
    // interval, so it spins throughout.
    struct Case {
        s64 duration;
        bool spin_short;
        s64 intervals;
        bool spin_only;
    } cases[] = {
        {1'000'000, false, 8'500, false}, // all but the last 150 us on the timer
        {120'000, false, 1'200, false},   // short: the whole duration on the timer
        {120'000, true, 0, true},         // short with the flag: pure spin
        {50, false, 0, true},             // below one timer interval
        {0, false, 0, true},
        {-5, false, 0, true},
        {150'050, false, 0, true},         // the timer's share would be under 100 ns
    };
    for (const Case& c : cases) {
        const Common::SleepPlan plan = Common::PlanPreciseSleep(c.duration, c.spin_short);
        EXPECT_EQ(plan.timer_intervals, c.intervals) << c.duration;
        EXPECT_EQ(plan.spin_only, c.spin_only) << c.duration;
    }
}

TEST(Util, PreciseSleepSleepsAtLeastTheDuration) {
    // Starts at -1, so the 0 expected below proves that the call wrote it.
    s64 remaining = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Common::PreciseSleep(2'000'000, &remaining));
    // Only the lower bound is checked, because the scheduler may wake the thread later than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2000));
    EXPECT_EQ(remaining, 0);
}

TEST(Util, GuestSleepOnlyOnTheGameMainThread) {
    EXPECT_FALSE(Common::GuestSleep(200'000)); // above the short-sleep limit
    // A thread of its own, so that the names set here do not stay on the thread that runs the
    // other tests.
    std::thread([] {
        Common::SetCurrentThreadName("worker");
        EXPECT_EQ(Common::GetCurrentThreadName(), "worker");
        EXPECT_FALSE(Common::GuestSleep(10'000));
        Common::SetCurrentThreadName("Game:Main");
        // The same duration was refused a moment ago; only the thread name has changed.
        EXPECT_TRUE(Common::GuestSleep(10'000));
    }).join();
}

TEST(Util, ToLower) { EXPECT_EQ(Common::ToLower("EBOOT.Bin"), "eboot.bin"); }

// The characters @ [ and ` sit directly beside the letter ranges, so a bound that is off by one
// would change them.
TEST(Util, ToLowerTouchesOnlyAsciiLetters) {
    // Bytes above 0x7f are parts of UTF-8 names and stay as they are whatever the locale.
    EXPECT_EQ(Common::ToLower("AZ[@`az\xc3\x84\xe9_09"), "az[@`az\xc3\x84\xe9_09");
}

TEST(Util, RoundUp) {
    // The result comes through out, and the return value tells whether it fits in 64 bits. The
    // maximum less 2 has no multiple of 8 above it in range and is refused, while the maximum less
    // 0x3fff is already a multiple of 0x4000 and stays.
    struct Case {
        u64 value, align;
        bool fits;
        u64 out;
    } cases[] = {
        {0, 0x4000, true, 0},
        {1, 0x4000, true, 0x4000},
        {0x4000, 0x4000, true, 0x4000},
        {0x4001, 0x4000, true, 0x8000},
        {10, 3, true, 12}, // any alignment, not only powers of two
        {7, 0, true, 7},   // no alignment
        {~u64{0} - 2, 8, false, 0},
        {~u64{0}, 1, true, ~u64{0}},
        {~u64{0} - 0x3fff, 0x4000, true, ~u64{0} - 0x3fff},
    };
    for (const Case& c : cases) {
        u64 out = 0;
        EXPECT_EQ(Common::RoundUp(c.value, c.align, out), c.fits) << c.value << " " << c.align;
        // After a refusal the content of out is left unchecked, so callers must test the result
        // first.
        if (c.fits) {
            EXPECT_EQ(out, c.out) << c.value << " " << c.align;
        }
    }
}

TEST(Util, PathStartsWithComparesWholeComponents) {
    // A plain text comparison would take "/a/sys2" as inside "/a/sys". A slash at the end of the
    // prefix makes no difference, a path is inside itself, and a relative prefix does not match an
    // absolute path.
    struct Case {
        const char* path;
        const char* prefix;
        bool inside;
    } cases[] = {
        {"/a/sys/lib.sprx", "/a/sys", true},  {"/a/sys/lib.sprx", "/a/sys/", true},
        {"/a/sys", "/a/sys", true},           {"/a/sys2/lib.sprx", "/a/sys", false},
        {"/a", "/a/sys", false},              {"/b/sys/lib.sprx", "/a/sys", false},
        {"rel/x", "rel", true},               {"/rel/x", "rel", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::PathStartsWith(c.path, c.prefix), c.inside) << c.path << " in " << c.prefix;
    }
}

TEST(GuestErrno, LinuxNumbersToPlatformNumbers) {
    // Many low numbers agree on both systems. 11 and 35 trade places, since Linux and FreeBSD
    // number EAGAIN and EDEADLK the other way round, and ETIMEDOUT goes from 110 to 60.
    struct Case {
        s32 host;
        s32 guest;
    } cases[] = {
        {0, 0},   {1, 1},   {2, 2},   {4, 4},   {12, 12}, {13, 13}, {14, 14}, {22, 22},
        {28, 28}, {34, 34}, {11, 35}, {35, 11}, {110, 60}, {5, 5},  {36, 36},
    };
    for (const Case& c : cases) {
        // Goes through the shared GuestErrno, which the next line reads back; a host 0 must store
        // 0 as well.
        Libraries::Kernel::SetPosixErrno(c.host);
        EXPECT_EQ(Libraries::Kernel::GuestErrno, c.guest) << c.host;
    }
    // 22 is 0x16, added to 0x80020000. The top bit is set, so the code is negative as an s32 and
    // the expected value needs the cast.
    EXPECT_EQ(Libraries::Kernel::ErrnoToSceKernelError(22), static_cast<s32>(0x80020016));
}

// The kernel's result codes are 0x80020000 plus the FreeBSD errno, and the inverse gives it back.
TEST(KernelErrorCodes, PlatformValues) {
    using namespace Libraries::Kernel;
    // The errno appears in hex in the low digits: 35 is 0x23, giving 0x80020023, and 78 is 0x4e,
    // giving 0x8002004e.
    struct Case {
        s32 code;
        u32 platform;
        s32 freebsd_errno;
    } cases[] = {
        {ORBIS_KERNEL_ERROR_EPERM, 0x80020001, 1},    {ORBIS_KERNEL_ERROR_ENOENT, 0x80020002, 2},
        {ORBIS_KERNEL_ERROR_ESRCH, 0x80020003, 3},    {ORBIS_KERNEL_ERROR_EBADF, 0x80020009, 9},
        {ORBIS_KERNEL_ERROR_EDEADLK, 0x8002000b, 11}, {ORBIS_KERNEL_ERROR_ENOMEM, 0x8002000c, 12},
        {ORBIS_KERNEL_ERROR_EACCES, 0x8002000d, 13},  {ORBIS_KERNEL_ERROR_EFAULT, 0x8002000e, 14},
        {ORBIS_KERNEL_ERROR_EBUSY, 0x80020010, 16},   {ORBIS_KERNEL_ERROR_EINVAL, 0x80020016, 22},
        {ORBIS_KERNEL_ERROR_ENOTTY, 0x80020019, 25},  {ORBIS_KERNEL_ERROR_EAGAIN, 0x80020023, 35},
        {ORBIS_KERNEL_ERROR_ETIMEDOUT, 0x8002003c, 60}, {ORBIS_KERNEL_ERROR_ENAMETOOLONG, 0x8002003f, 63},
        {ORBIS_KERNEL_ERROR_ENOSYS, 0x8002004e, 78},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<u32>(c.code), c.platform) << c.freebsd_errno;
        EXPECT_EQ(SceKernelErrorToErrno(c.code), c.freebsd_errno) << c.freebsd_errno;
    }
}

} // namespace
