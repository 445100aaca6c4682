#include "diagnostics/profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/thread.h"

namespace {

using namespace Zeph::Profiler;
using namespace std::chrono_literals;

TEST(Profiler, ModeFollowsTheSwitchText) {
    struct Case {
        u32 level;
        const char* value;
        Mode mode;
    };
    for (const Case& c : {Case{0, nullptr, Mode::Off}, Case{0, "1", Mode::Off}, Case{1, "0", Mode::Off},
                          Case{2, "0", Mode::Off}, Case{1, nullptr, Mode::SlowFrame}, Case{1, "", Mode::SlowFrame},
                          Case{2, "x", Mode::SlowFrame}, Case{1, "Blocks", Mode::SlowFrame},
                          Case{1, "blocks", Mode::Blocks}, Case{2, "1", Mode::Plain}}) {
        EXPECT_EQ(ModeFor(c.level, c.value), c.mode) << c.level << " " << (c.value ? c.value : "(absent)");
    }
}

TEST(Profiler, RingsKeepTheLatestRecordsOldestFirst) {
    const u64 ring[4] = {8, 9, 6, 7}; // records 0..9 written at i mod 4
    EXPECT_EQ(LatestRecords(ring, 10, 4), (std::vector<u64>{6, 7, 8, 9}));
    EXPECT_EQ(LatestRecords(ring, 2, 4), (std::vector<u64>{8, 9}));
    EXPECT_TRUE(LatestRecords(ring, 0, 4).empty());
}

std::atomic<bool> g_stop{false};

extern "C" __attribute__((noinline, used, visibility("default"))) u64 ProfilerTestBusyFirst() {
    u64 x = 1;
    while (!g_stop.load(std::memory_order_relaxed)) {
        x = x * 6364136223846793005ull + 1;
    }
    return x;
}
extern "C" __attribute__((noinline, used, visibility("default"))) u64 ProfilerTestBusySecond() {
    u64 x = 3;
    while (!g_stop.load(std::memory_order_relaxed)) {
        x = x * 2862933555777941757ull + 7;
    }
    return x;
}

const char* SymbolOf(u64 pc) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr ? info.dli_sname : "";
}

// Code in no host module: spins until the byte at rdi is not 0.
using SpinFn = void (*)(const volatile u8*);
SpinFn MapForeignSpin() {
    static const u8 code[] = {0x8A, 0x07, 0x84, 0xC0, 0x74, 0xFA, 0xC3}; // mov al,[rdi]; test; jz; ret
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memcpy(page, code, sizeof(code));
    mprotect(page, 4096, PROT_READ | PROT_EXEC);
    return reinterpret_cast<SpinFn>(page);
}

// The profiler's clock while the sampler test drives it: it stands where the test puts it, and
// every read is counted, so that the test knows the sampler has passed its gates.
std::atomic<u64> g_now{1'000'000'000'000};
std::atomic<u64> g_clockReads{0};
u64 DrivenClock() {
    g_clockReads.fetch_add(1);
    return g_now.load();
}

// Polls `done` until it holds; false after a minute, the hang guard.
bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Until the sampler has read the clock `n` more times, a tick's gate check each.
bool LetTheSamplerTick(u64 n) {
    const u64 from = g_clockReads.load();
    return WaitFor([&] { return g_clockReads.load() >= from + n; });
}

// One process per mode (the switch is fixed at start-up): see the test list of this binary. The
// gates are checked on the driven clock: shut a nanosecond before their time, open at it.
TEST(Profiler, ProcessSamplerFollowsItsMode) {
    const Mode mode = Enabled() ? ModeFor(1, std::getenv("ZEPH_TEMP_PROBE")) : Mode::Off;
    Start();
    SetClock(DrivenClock);
    EXPECT_EQ(CurrentMode(), Enabled() ? mode : Mode::Off);

    volatile u8 leave_foreign = 0;
    const SpinFn foreign = MapForeignSpin();
    std::mutex m;
    std::condition_variable cv;
    bool wake = false;
    std::atomic<bool> foreign_started{false}, asleep{false};
    std::atomic<int> registered{0};
    const u32 second_slot = mode == Mode::Blocks ? 2 : 1;
    const u64 t0 = g_now.load();
    LastSubmitNs = t0; // slow-frame mode: shut from the first registration on
    // Blocks mode: a recording that starts now.
    RecordingStartNs = mode == Mode::Blocks ? t0 : 0;
    std::thread first([&] {
        Host::SetCurrentThreadName("prof first");
        RegisterThread(0);
        ++registered;
        ProfilerTestBusyFirst();
        foreign_started = true;
        foreign(&leave_foreign);
    });
    std::thread second([&] {
        RegisterThread(second_slot);
        RegisterThread(33); // ignored
        ++registered;
        ProfilerTestBusySecond();
        std::unique_lock lock(m);
        cv.wait(lock, [&] {
            asleep = true; // the thread's last moment before its first wait
            return wake;
        });
    });
    ASSERT_TRUE(WaitFor([&] { return registered.load() == 2; }));
    RegisterThread(0); // a second registration keeps the first

    // Where each slot's samples of the sleeping and the foreign phase begin and end, by their
    // order within the slot (Plain mode).
    u64 foreign_from = 0, foreign_to = 0, asleep_from = 0, asleep_to = 0;
    if (mode == Mode::SlowFrame) {
        g_now = t0 + kSlowFrameGateNs - 1;
        ASSERT_TRUE(LetTheSamplerTick(20));
        EXPECT_EQ(SamplesOf(0), 0u) << "sampled before the gate's time";
        g_now = t0 + kSlowFrameGateNs;
        ASSERT_TRUE(WaitFor([] { return SamplesOf(0) >= 20; }));
        // A submission shuts it again: once a tick that may have read the old one has passed.
        LastSubmitNs = g_now.load();
        ASSERT_TRUE(LetTheSamplerTick(3));
        const u64 shut = SamplesOf(0);
        ASSERT_TRUE(LetTheSamplerTick(20));
        EXPECT_EQ(SamplesOf(0), shut) << "sampled after a submission";
    } else if (mode == Mode::Blocks) {
        g_now = t0 + kBlocksGateNs - 1;
        ASSERT_TRUE(LetTheSamplerTick(20));
        EXPECT_EQ(SamplesOf(second_slot), 0u) << "sampled before the gate's time";
        g_now = t0 + kBlocksGateNs;
        ASSERT_TRUE(WaitFor([&] { return SamplesOf(second_slot) >= 20; }));
    } else if (mode == Mode::Plain) {
        // Well over 20 samples of each busy thread.
        ASSERT_TRUE(WaitFor([] { return SamplesOf(0) >= 40 && SamplesOf(1) >= 40; }));
    }
    g_stop = true;
    if (mode == Mode::Plain) {
        // A slot's sample counted after a thread changed what it does may still have interrupted
        // it before; the one after it comes later, but its time in the thread goes back to the
        // first. The samples from the second after the change on cover the new phase alone.
        ASSERT_TRUE(WaitFor([&] { return foreign_started && asleep; }));
        foreign_from = SamplesOf(0) + 1;
        asleep_from = SamplesOf(1) + 2;
        ASSERT_TRUE(WaitFor([&] { return SamplesOf(0) >= foreign_from + 10 && SamplesOf(1) >= asleep_from + 30; }));
        foreign_to = SamplesOf(0);
        asleep_to = SamplesOf(1);
    }
    leave_foreign = 1;
    {
        std::lock_guard lock(m);
        wake = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    MarkFrame(41);
    const Snapshot snap = TakeSnapshot();
    SetClock(nullptr);
    RecordingStartNs = 0;

    if (mode == Mode::Off) {
        EXPECT_TRUE(snap.samples.empty());
        EXPECT_TRUE(snap.marks.empty());
        EXPECT_EQ(snap.names[0], "");
        return;
    }
    ASSERT_EQ(snap.marks.size(), 1u);
    EXPECT_EQ(snap.marks[0].submission, 41u);
    EXPECT_EQ(snap.names[0], "prof first");
    u64 per_slot[kSlots] = {};
    for (const Sample& s : snap.samples) {
        ASSERT_LT(s.slot, kSlots);
        ++per_slot[s.slot];
    }
    ASSERT_FALSE(snap.samples.empty());
    for (u32 slot = 0; slot < kSlots; ++slot) {
        EXPECT_EQ(per_slot[slot], SamplesOf(slot)) << slot;
    }
    if (mode == Mode::Plain) {
        u64 busy_first = 0, busy_second = 0, busy_ran = 0, foreign_seen = 0, slept = 0, slept_ran = 0;
        u64 order[kSlots] = {};
        for (const Sample& s : snap.samples) {
            const u64 n = order[s.slot]++;
            const std::string symbol = SymbolOf(s.pc);
            if (s.slot == 0 && symbol == "ProfilerTestBusyFirst") {
                ++busy_first;
                busy_ran += s.ran;
            }
            if (s.slot == 1 && symbol == "ProfilerTestBusySecond") {
                ++busy_second;
                busy_ran += s.ran;
            }
            if (s.slot == 0 && s.pc >= reinterpret_cast<u64>(foreign) && s.pc < reinterpret_cast<u64>(foreign) + 7) {
                ++foreign_seen;
                for (u64 frame : s.frames) {
                    EXPECT_EQ(frame, 0u);
                }
            }
            if (s.slot == 0 && n >= foreign_from && n < foreign_to) {
                EXPECT_GE(s.pc, reinterpret_cast<u64>(foreign)) << n;
                EXPECT_LT(s.pc, reinterpret_cast<u64>(foreign) + 7) << n;
            }
            if (s.slot == 1 && n >= asleep_from && n < asleep_to) {
                ++slept;
                slept_ran += s.ran;
            }
        }
        EXPECT_GT(busy_first, 20u);
        EXPECT_GT(busy_second, 20u);
        // A busy thread the host kept off its processor for a whole tick did not run; most ticks it did.
        EXPECT_GT(2 * busy_ran, busy_first + busy_second);
        EXPECT_GE(foreign_seen, 10u);
        // Game code is what lies in no host module: the foreign spin's samples and no others.
        EXPECT_EQ(GameCodeSamplesOfForTest(0), foreign_seen);
        EXPECT_EQ(GameCodeSamplesOfForTest(1), 0u);
        EXPECT_GE(slept, 30u);
        // Waking for the handler costs the sleeper a few microseconds; a loaded host may stretch the
        // odd one past the threshold.
        EXPECT_LE(10 * slept_ran, slept);
        EXPECT_EQ(per_slot[0] + per_slot[1], snap.samples.size());
    } else if (mode == Mode::SlowFrame) {
        // Only slot 0, and only while the clock stood at the gate's time after the submission.
        EXPECT_EQ(per_slot[0], snap.samples.size());
        for (const Sample& s : snap.samples) {
            EXPECT_EQ(s.time, t0 + kSlowFrameGateNs);
        }
        EXPECT_EQ(GameCodeSamplesOfForTest(0), 0u) << "the gate was open while the thread ran host code alone";
    } else {
        EXPECT_EQ(per_slot[0], 0u); // the submitting thread is never sampled in blocks mode
        EXPECT_GT(per_slot[2], 0u);
        for (const Sample& s : snap.samples) {
            EXPECT_EQ(s.recordingStart, t0);
            EXPECT_EQ(s.time, t0 + kBlocksGateNs);
        }
    }
}

} // namespace
