#include <gtest/gtest.h>
#include <thread>

#include "orbis/common/errno.h"
#include "orbis/common/util.h"

namespace {

TEST(Util, SplitString) {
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
    s64 remaining = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Common::PreciseSleep(2'000'000, &remaining));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2000));
    EXPECT_EQ(remaining, 0);
}

TEST(Util, GuestSleepOnlyOnTheGameMainThread) {
    EXPECT_FALSE(Common::GuestSleep(200'000)); // above the short-sleep limit
    std::thread([] {
        Common::SetCurrentThreadName("worker");
        EXPECT_EQ(Common::GetCurrentThreadName(), "worker");
        EXPECT_FALSE(Common::GuestSleep(10'000));
        Common::SetCurrentThreadName("Game:Main");
        EXPECT_TRUE(Common::GuestSleep(10'000));
    }).join();
}

TEST(Util, ToLower) { EXPECT_EQ(Common::ToLower("EBOOT.Bin"), "eboot.bin"); }

TEST(GuestErrno, LinuxNumbersToPlatformNumbers) {
    struct Case {
        s32 host;
        s32 guest;
    } cases[] = {
        {0, 0},   {1, 1},   {2, 2},   {4, 4},   {12, 12}, {13, 13}, {14, 14}, {22, 22},
        {28, 28}, {34, 34}, {11, 35}, {35, 11}, {110, 60}, {5, 5},  {36, 36},
    };
    for (const Case& c : cases) {
        Libraries::Kernel::SetPosixErrno(c.host);
        EXPECT_EQ(Libraries::Kernel::GuestErrno, c.guest) << c.host;
    }
    EXPECT_EQ(Libraries::Kernel::ErrnoToSceKernelError(22), static_cast<s32>(0x80020016));
}

} // namespace
