#include <cstdlib>
#include <ctime>
#include <string>
#include <gtest/gtest.h>

#include "host/clock.h"
#include "orbis/common/errno.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/thread/host_call_timer.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/kernel/time/kernel_time.h"
#include "orbis/internals/kernel/time/time_bodies.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "support/log_capture.h"
#include "support/registered_entry.h"

namespace {

using namespace Libraries::Kernel;

constexpr s64 kNs = 1'000'000'000;

s64 Nanos(const OrbisKernelTimespec& ts) { return ts.tv_sec * kNs + ts.tv_nsec; }

// The time calls as the game reaches them: registered from the table rows and found by NID.
class TimeCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InstallTscClockForTest(1'000'000'000); }
    void SetUp() override { Core::RegisterHleTableLibrary(&resolver, "libkernel", {TimeHleBodies()}); }

    template <typename F>
    F* Entry(const char* name) const {
        F* entry = TestSupport::RegisteredEntry<F>(resolver, name, "libkernel", "libkernel");
        EXPECT_TRUE(entry) << name;
        return entry;
    }

    Core::Loader::SymbolsResolver resolver;
};

using ClockFn = s32(s32, OrbisKernelTimespec*);

enum class Source { Realtime, Coarse, Steady, ProcessCpu, ThreadCpu, ProcessTime, Wall, Invalid };

struct ClockCase {
    s32 id;
    Source source;
};
constexpr ClockCase kClocks[] = {
    {0, Source::Realtime},     {1, Source::ProcessCpu}, {2, Source::ProcessCpu},  {3, Source::Invalid},
    {4, Source::Steady},       {5, Source::Steady},     {6, Source::Invalid},     {7, Source::Steady},
    {8, Source::Steady},       {9, Source::Realtime},   {10, Source::Coarse},     {11, Source::Steady},
    {12, Source::Steady},      {13, Source::Coarse},    {14, Source::ThreadCpu},  {15, Source::ProcessTime},
    {16, Source::Wall},        {17, Source::Wall},      {18, Source::Wall},       {19, Source::Wall},
    {20, Source::Invalid},     {-1, Source::Invalid},   {0x7FFFFFFF, Source::Invalid},
};

// Every clock id: its result and errors in both forms, and a reading close to the host source
// it stands for.
TEST_F(TimeCalls, EveryClockIdThroughItsEntry) {
    auto* posix = Entry<ClockFn>("clock_gettime");
    auto* sce = Entry<ClockFn>("sceKernelClockGettime");
    ASSERT_TRUE(posix && sce);
    for (const ClockCase& c : kClocks) {
        SCOPED_TRACE(c.id);
        OrbisKernelTimespec ts{-1, -1};
        GuestErrno = 0;
        // Host readings on both sides of the call: a thread held off the processor in between
        // only widens the bracket.
        const s64 real_before = Host::RealtimeNanos();
        const s64 steady_before = Host::SteadyNanos();
        timespec coarse_before{};
        clock_gettime(CLOCK_REALTIME_COARSE, &coarse_before);
        const s32 rc = posix(c.id, &ts);
        if (c.source == Source::Invalid) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(GuestErrno, 14);
            EXPECT_EQ(sce(c.id, &ts), static_cast<s32>(0x8002000E));
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(sce(c.id, &ts), 0);
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, kNs);
        const s64 got = Nanos(ts);
        const s64 real_after = Host::RealtimeNanos();
        const s64 steady_after = Host::SteadyNanos();
        timespec coarse_after{};
        clock_gettime(CLOCK_REALTIME_COARSE, &coarse_after);
        switch (c.source) {
        case Source::Realtime:
        case Source::Wall:
            EXPECT_GE(got, real_before - kNs);
            EXPECT_LE(got, real_after + kNs);
            break;
        case Source::Coarse: {
            // Nanoseconds included: within a few coarse ticks of the host's coarse clock, not
            // cut to the second.
            timespec res{};
            clock_getres(CLOCK_REALTIME_COARSE, &res);
            EXPECT_GE(got, coarse_before.tv_sec * kNs + coarse_before.tv_nsec - (2 * res.tv_nsec + 1));
            EXPECT_LE(got, coarse_after.tv_sec * kNs + coarse_after.tv_nsec + (2 * res.tv_nsec + 1));
            break;
        }
        case Source::Steady:
            EXPECT_GE(got, steady_before - 100'000'000);
            EXPECT_LE(got, steady_after + 100'000'000);
            break;
        case Source::ProcessTime:
            EXPECT_EQ(ts.tv_nsec % 1000, 0);
            break;
        default:
            EXPECT_GE(got, 0);
            break;
        }
    }
    GuestErrno = 0;
    EXPECT_EQ(posix(0, nullptr), -1);
    EXPECT_EQ(GuestErrno, 14);
    EXPECT_EQ(sce(4, nullptr), static_cast<s32>(0x8002000E));
}

TEST_F(TimeCalls, ResolutionQueries) {
    auto* posix = Entry<ClockFn>("clock_getres");
    auto* sce = Entry<ClockFn>("sceKernelClockGetres");
    ASSERT_TRUE(posix && sce);
    timespec coarse{};
    clock_getres(CLOCK_REALTIME_COARSE, &coarse);
    struct Case {
        s32 id;
        s64 ns; // -1: refused with EFAULT
    };
    const Case cases[] = {
        {16, 1}, {19, 1}, {0, 1}, {4, 1}, {12, 1}, {10, coarse.tv_nsec}, {13, coarse.tv_nsec},
        {15, 1000}, {14, 1}, {3, -1}, {6, -1}, {20, -1}, {-5, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        OrbisKernelTimespec ts{-1, -1};
        GuestErrno = 0;
        if (c.ns < 0) {
            EXPECT_EQ(posix(c.id, &ts), -1);
            EXPECT_EQ(GuestErrno, 14);
            EXPECT_EQ(sce(c.id, &ts), static_cast<s32>(0x8002000E));
        } else {
            EXPECT_EQ(posix(c.id, &ts), 0);
            EXPECT_EQ(ts.tv_sec, 0);
            EXPECT_EQ(ts.tv_nsec, c.ns);
        }
    }
    EXPECT_EQ(posix(0, nullptr), -1);
    EXPECT_EQ(sce(0, nullptr), static_cast<s32>(0x8002000E));
}

// The POSIX library carries the time calls too, with the two setters that change nothing.
TEST_F(TimeCalls, PosixLibraryEntries) {
    Core::RegisterHleTableLibrary(&resolver, "libScePosix", {TimeHleBodies()});
    const auto find = [&](const char* name) {
        Core::Loader::SymbolRecord key;
        key.nid = Core::Loader::NidOfSymbolName(name);
        key.library = "libScePosix";
        key.module = "libkernel";
        const auto found = resolver.FindSymbolForTest(key);
        return found ? found->address : 0;
    };
    for (const char* name : {"_nanosleep", "nanosleep", "usleep", "sleep", "clock_gettime", "clock_getres",
                             "gettimeofday", "settimeofday", "clock_settime"}) {
        EXPECT_NE(find(name), 0u) << name;
    }
    auto* settime = reinterpret_cast<s32 (*)(s32)>(find("clock_settime"));
    ASSERT_NE(settime, nullptr);
    const std::string log = TestSupport::CaptureLog([&] { EXPECT_EQ(settime(3), 0); }, Common::Log::Level::Error);
    EXPECT_NE(log.find("(STUBBED) called, clock_id: 3"), std::string::npos) << log;
    OrbisKernelTimespec ts{};
    auto* gettime = reinterpret_cast<ClockFn*>(find("clock_gettime"));
    ASSERT_NE(gettime, nullptr);
    EXPECT_EQ(gettime(0, &ts), 0);
    EXPECT_GT(ts.tv_sec, 0);
}

TEST(CounterConversion, PeriodAndSplit) {
    // The counter period to the nearest nanosecond, never below 1.
    EXPECT_EQ(CounterResolutionNs(10'000'000), 100);
    EXPECT_EQ(CounterResolutionNs(24'000'000), 42);
    EXPECT_EQ(CounterResolutionNs(3'000'000), 333);
    EXPECT_EQ(CounterResolutionNs(1'000'000'000), 1);
    const auto at10 = CounterToTimespec(25'000'001, 10'000'000);
    EXPECT_EQ(at10.tv_sec, 2);
    EXPECT_EQ(at10.tv_nsec, 500'000'100);
    const auto at24 = CounterToTimespec(24'000'000 * 3 + 12'000'000, 24'000'000);
    EXPECT_EQ(at24.tv_sec, 3);
    EXPECT_EQ(at24.tv_nsec, 500'000'000);
    // A huge counter at a huge frequency does not overflow the nanosecond product.
    const auto big = CounterToTimespec(~u64{0}, 0xFFFFFFFF'FFFFull);
    EXPECT_LT(big.tv_nsec, kNs);
}

TEST(TscCalibration, FrequencyRoundingAndMultiplier) {
    struct Snap {
        u64 in, out;
    };
    for (const Snap s : {Snap{3'199'951'234, 3'200'000'000}, Snap{3'200'049'999, 3'200'000'000},
                         Snap{3'200'050'000, 3'200'100'000}, Snap{1'000'000'000, 1'000'000'000}}) {
        EXPECT_EQ(SnapFrequency(s.in), s.out) << s.in;
    }
    // ticks * 10^9 / elapsed, exact for counts that would overflow a 64-bit product.
    EXPECT_EQ(MeasuredFrequency(320'000'000, 100'000'000), 3'200'000'000u);
    EXPECT_EQ(MeasuredFrequency(0xFFFF'FFFF'FFFFull, 1'000'000'000), 0xFFFF'FFFF'FFFFull);
    // No time measured (a clock step, or no progress): no frequency, and no division by zero.
    EXPECT_EQ(MeasuredFrequency(1000, 0), 0u);
    EXPECT_EQ(MeasuredFrequency(1000, -5), 0u);
    // A clock that measured nothing usable still converts without dividing by zero.
    InstallTscClockForTest(0);
    ASSERT_NE(GetTscClock(), nullptr);
    EXPECT_EQ(GetTscClock()->frequency, 100'000u);
    EXPECT_EQ(GetTscClock()->microsecondMultiplier, MicrosecondMultiplier(100'000));

    struct Mul {
        u64 frequency, multiplier, ticks, microseconds;
    };
    // floor(10^6 * 2^64 / f) and the floor of the fixed-point product.
    for (const Mul m : {Mul{1'000'000'000, 18'446'744'073'709'551, 1'000'000, 999},
                        Mul{3'200'000'000, 5'764'607'523'034'234, 3'200'000'000, 999'999}}) {
        EXPECT_EQ(MicrosecondMultiplier(m.frequency), m.multiplier);
        EXPECT_EQ(TicksToMicroseconds(m.ticks, m.multiplier), m.microseconds);
    }
}

TEST(TscCalibration, MeasuredClockAgreesWithTheSteadyClock) {
    CalibrateTscClockForTest();
    const TscClock* clock = GetTscClock();
    ASSERT_NE(clock, nullptr);
    EXPECT_GT(clock->frequency, 0u);
    EXPECT_EQ(clock->frequency % 100'000, 0u);
    EXPECT_EQ(clock->microsecondMultiplier, MicrosecondMultiplier(clock->frequency));
    EXPECT_EQ(sceKernelGetTscFrequency(), clock->frequency);
    EXPECT_EQ(sceKernelGetProcessTimeCounterFrequency(), clock->frequency);

    // Process time counts microseconds at the steady clock's pace. Each reading is bracketed by
    // steady readings, so a thread held off the processor between two of them cannot pass for a
    // clock running at the wrong pace.
    const u64 counter0 = sceKernelGetProcessTimeCounter();
    const s64 t0_before = Host::SteadyNanos();
    const u64 us0 = sceKernelGetProcessTime();
    const s64 t0_after = Host::SteadyNanos();
    Host::SleepUntil(t0_after + 200'000'000);
    const s64 t1_before = Host::SteadyNanos();
    const u64 us1 = sceKernelGetProcessTime();
    const s64 t1_after = Host::SteadyNanos();
    EXPECT_GT(sceKernelGetProcessTimeCounter(), counter0);
    const double counted_us = static_cast<double>(us1 - us0);
    EXPECT_GE(counted_us, 0.95 * static_cast<double>(t1_before - t0_after) / 1000.0);
    EXPECT_LE(counted_us, 1.05 * static_cast<double>(t1_after - t0_before) / 1000.0);
}

// Measured in the background: the process time counts from the start of the measurement on the
// steady clock until the frequency is known, then on the counter, and does not step back when
// it changes over.
TEST(TscCalibration, InTheBackgroundTheProcessTimeCountsFromItsStart) {
    StartTscCalibration();
    const u64 before = sceKernelGetProcessTime();
    ASSERT_NE(GetTscClock(), nullptr) << "the first reader waits for the measurement";
    const u64 after = sceKernelGetProcessTime();
    EXPECT_GE(after, before);
    EXPECT_GE(after, 100'000u) << "the measurement took its tenth of a second since the bases";
    EXPECT_EQ(GetTscClock()->frequency % 100'000, 0u);
}

// The frequency entries hold their bodies and test the timing flag only: they answer the clock
// installed last, time themselves on a thread whose flag is set, and wait for a measurement in
// the background rather than answer the clock it replaces.
TEST_F(TimeCalls, FrequencyEntriesAnswerTheLatestClock) {
    using FrequencyFn = u64();
    auto* tsc = Entry<FrequencyFn>("sceKernelGetTscFrequency");
    auto* counter = Entry<FrequencyFn>("sceKernelGetProcessTimeCounterFrequency");
    ASSERT_TRUE(tsc && counter);
    InstallTscClockForTest(2'000'000'000);
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed);
        Core::SetHostCallTiming(timed);
        Core::TakeHostCallTotals();
        EXPECT_EQ(tsc(), 2'000'000'000u);
        EXPECT_EQ(counter(), 2'000'000'000u);
        const Core::HostCallTotals totals = Core::TakeHostCallTotals();
        Core::SetHostCallTiming(false);
        if (timed) {
            ASSERT_NE(totals.longest_name, nullptr);
            EXPECT_NE(std::string(totals.longest_name).find("Frequency"), std::string::npos) << totals.longest_name;
        } else {
            EXPECT_EQ(totals.longest_name, nullptr);
        }
    }
    // The lowest clock there is, which no measurement gives.
    InstallTscClockForTest(0);
    StartTscCalibration();
    const u64 measured = tsc();
    ASSERT_NE(GetTscClock(), nullptr);
    EXPECT_EQ(measured, GetTscClock()->frequency);
    EXPECT_GT(measured, 100'000u);
    EXPECT_EQ(counter(), measured);
    InstallTscClockForTest(1'000'000'000);
}

TEST(SdkVersionCopies, DefaultsBeforeRegistration) {
    EXPECT_EQ(MemoryCallsSdkVersion(), 0xFFFFFFFFu);
    EXPECT_EQ(RwlockSdkVersion(), 0u);
}

} // namespace
