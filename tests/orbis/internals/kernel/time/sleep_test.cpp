/*
 * Checks the sleep calls in their POSIX and sceKernel forms: how they refuse bad requests, what
 * they leave in the remainder, and how long they last. Duration is measured against the host's
 * steady clock in one test and the process time in another. The latter replaces the process-wide
 * TSC clock, so it calibrates first and puts the measured frequency back at the end. The helpers
 * for seconds left and for saturating conversion are tested on plain numbers, without sleeping.
 */
#include <gtest/gtest.h>
#include <limits>

#include "host/clock.h"
#include "orbis/common/errno.h"
#include "orbis/internals/kernel/time/kernel_time.h"
#include "orbis/internals/kernel/time/tsc.h"

namespace {

using namespace Libraries::Kernel;

TEST(Sleeps, InvalidRequestsAreRefused) {
    const OrbisKernelTimespec bad[] = {{0, 1'000'000'000}, {0, -1}, {-1, 0}};
    for (const auto& rq : bad) {
        SCOPED_TRACE(rq.tv_nsec);
        GuestErrno = 0;
        EXPECT_EQ(posix_nanosleep(&rq, nullptr), -1);
        EXPECT_EQ(GuestErrno, 22);
        GuestErrno = 0;
        // The sceKernel form returns 0x80020000 plus the errno value (22 is 0x16) and still sets
        // GuestErrno.
        EXPECT_EQ(sceKernelNanosleep(&rq, nullptr), static_cast<s32>(0x80020016));
        EXPECT_EQ(GuestErrno, 22);
    }
    EXPECT_EQ(posix_nanosleep(nullptr, nullptr), -1);
    EXPECT_EQ(sceKernelNanosleep(nullptr, nullptr), static_cast<s32>(0x80020016));
}

TEST(Sleeps, CompleteSleepsClearTheRemainder) {
    const OrbisKernelTimespec zero{0, 0};
    // Starts nonzero so that the zeros below prove the call wrote the remainder.
    OrbisKernelTimespec left{5, 5};
    EXPECT_EQ(posix_nanosleep(&zero, &left), 0);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_nsec, 0);
    const OrbisKernelTimespec short_one{0, 2'000'000};
    const s64 start = Host::SteadyNanos();
    EXPECT_EQ(sceKernelNanosleep(&short_one, &left), 0);
    EXPECT_GE(Host::SteadyNanos() - start, 2'000'000);
    EXPECT_EQ(posix_usleep(100), 0);
    EXPECT_EQ(sceKernelUsleep(100), 0);
    EXPECT_EQ(posix_sleep(0), 0u);
}

// The game's clock counts at the snapped counter frequency; where that lies above the counter's
// true rate the clock runs slow, and a sleep whole on the host's clock still ends short on it. Here
// the clock is set 1 % slow, much more than a snap can make it, so that the shortfall shows.
TEST(Sleeps, EachSleepIsWholeOnTheGamesOwnClock) {
    CalibrateTscClockForTest();
    const u64 frequency = GetTscClock()->frequency;
    // At this rate a bare 40 ms host sleep would count only about 39'603 microseconds and fail the
    // check below.
    InstallTscClockForTest(frequency + frequency / 100);
    const OrbisKernelTimespec request{0, 40'000'000};
    const auto whole = [](const char* name, auto sleep) {
        const u64 start = ProcessTimeMicroseconds();
        EXPECT_EQ(sleep(), 0) << name;
        EXPECT_GE(ProcessTimeMicroseconds() - start, 40'000u) << name;
    };
    whole("posix_usleep", [] { return posix_usleep(40'000); });
    whole("sceKernelUsleep", [] { return sceKernelUsleep(40'000); });
    whole("posix_nanosleep", [&] { return posix_nanosleep(&request, nullptr); });
    whole("sceKernelNanosleep", [&] { return sceKernelNanosleep(&request, nullptr); });
    InstallTscClockForTest(frequency);
}

TEST(Sleeps, SecondsLeftOfAnInterruptedSleep) {
    // A started second counts as whole, so 1.2 s left gives 2.
    EXPECT_EQ(SleepSecondsLeft(1'200'000'000), 2u);
    EXPECT_EQ(SleepSecondsLeft(1'000'000'000), 1u);
    EXPECT_EQ(SleepSecondsLeft(1), 1u);
    EXPECT_EQ(SleepSecondsLeft(0), 0u);
}

TEST(Sleeps, FarDurationsSaturate) {
    constexpr s64 kMax = std::numeric_limits<s64>::max();
    EXPECT_EQ(TimespecToNanosSaturated(kMax / 1'000'000'000 + 1, 0), kMax);
    // Here the seconds product still fits, and adding the nanoseconds is what passes the limit.
    EXPECT_EQ(TimespecToNanosSaturated(kMax / 1'000'000'000, 999'999'999), kMax);
    EXPECT_EQ(TimespecToNanosSaturated(3, 5), 3'000'000'005);
}

} // namespace
