/*
 * Checks the kernel's time-zone calls against a fixed Central European zone, so that the results
 * do not depend on the host's own setting. Each test first sets that zone for the process, then
 * calls the kernel functions with full, partial or null output pointers. One winter and one summer
 * instant serve both conversions, so the same pairs are checked from UTC to local time and back.
 */
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "orbis/internals/kernel/time/kernel_time.h"

namespace {

using namespace Libraries::Kernel;

// One hour east of UTC, an hour more from the last Sunday of March to the last of October.
void UseCentralEuropeanTime() {
    // POSIX counts offsets westward, so CET-1 is one hour east; tzset makes the C library reread
    // the variable.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
}

constexpr s64 kWinterUtc = 1705320000; // 2024-01-15 12:00:00 UTC
constexpr s64 kSummerUtc = 1721044800; // 2024-07-15 12:00:00 UTC

TEST(TimeZone, ZoneRecordIsMinutesEast) {
    UseCentralEuropeanTime();
    OrbisKernelTimezone tz{-1, -1};
    EXPECT_EQ(sceKernelGettimezone(&tz), 0);
    // Minutes east despite the name, and without the summer hour, which tz_dsttime carries: 0 or
    // 60 depending on the day the test runs.
    EXPECT_EQ(tz.tz_minuteswest, 60);
    EXPECT_TRUE(tz.tz_dsttime == 0 || tz.tz_dsttime == 60) << tz.tz_dsttime;
    EXPECT_EQ(sceKernelGettimezone(nullptr), 0);

    OrbisKernelTimezone from_gettimeofday{-1, -1};
    OrbisKernelTimeval tv{};
    // Host seconds on both sides of the call, so a stall in between cannot fail it.
    const time_t before = time(nullptr);
    EXPECT_EQ(posix_gettimeofday(&tv, &from_gettimeofday), 0);
    const time_t after = time(nullptr);
    EXPECT_EQ(from_gettimeofday.tz_minuteswest, 60);
    EXPECT_GE(tv.tv_sec, before - 1);
    EXPECT_LE(tv.tv_sec, after + 1);
    EXPECT_LT(tv.tv_usec, 1'000'000);
    EXPECT_EQ(posix_gettimeofday(nullptr, nullptr), 0);
}

TEST(TimeZone, UtcToLocal) {
    UseCentralEuropeanTime();
    struct Case {
        s64 utc;
        s64 local;
        s32 dst;
    };
    for (const Case c : {Case{kWinterUtc, kWinterUtc + 3600, 0}, Case{kSummerUtc, kSummerUtc + 7200, 3600}}) {
        u64 local = 0;
        OrbisTimesec st{};
        u64 dst = 99;
        EXPECT_EQ(sceKernelConvertUtcToLocaltime(c.utc, &local, &st, &dst), 0);
        EXPECT_EQ(local, static_cast<u64>(c.local));
        EXPECT_EQ(st.t, static_cast<u64>(c.utc));
        // westsec keeps the standard offset in summer too; with dstsec it gives 3600 + 3600, the
        // 7200 added to kSummerUtc.
        EXPECT_EQ(st.westsec, 3600);
        EXPECT_EQ(st.dstsec, c.dst);
        EXPECT_EQ(dst, static_cast<u64>(c.dst));
    }
    EXPECT_EQ(sceKernelConvertUtcToLocaltime(kWinterUtc, nullptr, nullptr, nullptr), 0);
}

// The daylight-saving state of the given local time decides, whatever the date today.
TEST(TimeZone, LocalToUtc) {
    UseCentralEuropeanTime();
    struct Case {
        s64 local;
        s64 utc;
        s32 dst;
    };
    for (const Case c : {Case{kWinterUtc + 3600, kWinterUtc, 0}, Case{kSummerUtc + 7200, kSummerUtc, 3600}}) {
        u64 utc = 0;
        OrbisKernelTimezone tz{};
        s32 dst = -1;
        EXPECT_EQ(sceKernelConvertLocaltimeToUtc(c.local, 0, &utc, &tz, &dst), 0);
        EXPECT_EQ(utc, static_cast<u64>(c.utc));
        EXPECT_EQ(dst, c.dst);
        EXPECT_EQ(tz.tz_minuteswest, 60);
    }
    OrbisKernelTimezone only{-1, -1};
    EXPECT_EQ(sceKernelConvertLocaltimeToUtc(kWinterUtc, 0, nullptr, &only, nullptr), 0);
    EXPECT_EQ(only.tz_minuteswest, 60);
    u64 untouched = 7;
    // With no zone record to fill the call fails, and the UTC output keeps its 7.
    EXPECT_EQ(sceKernelConvertLocaltimeToUtc(kWinterUtc, 0, &untouched, nullptr, nullptr), static_cast<s32>(0x80020016));
    EXPECT_EQ(untouched, 7u);
}

} // namespace
