#include "diagnostics/profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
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

// One process per mode (the switch is fixed at start-up): see the test list of this binary.
TEST(Profiler, ProcessSamplerFollowsItsMode) {
    const Mode mode = Enabled() ? ModeFor(1, std::getenv("ZEPH_TEMP_PROBE")) : Mode::Off;
    Start();
    EXPECT_EQ(CurrentMode(), Enabled() ? mode : Mode::Off);

    volatile u8 leave_foreign = 0;
    const SpinFn foreign = MapForeignSpin();
    std::mutex m;
    std::condition_variable cv;
    bool wake = false;
    std::atomic<u64> sleep_start{0}, foreign_start{0};
    std::atomic<int> registered{0};
    LastSubmitNs = NowNs(); // slow-frame mode: shut from the first registration on
    std::thread first([&] {
        Host::SetCurrentThreadName("prof first");
        RegisterThread(0);
        ++registered;
        ProfilerTestBusyFirst();
        foreign_start = NowNs();
        foreign(&leave_foreign);
    });
    std::thread second([&] {
        RegisterThread(mode == Mode::Blocks ? 2 : 1);
        RegisterThread(33); // ignored
        ++registered;
        ProfilerTestBusySecond();
        std::unique_lock lock(m);
        cv.wait(lock, [&] {
            if (sleep_start == 0) {
                sleep_start = NowNs(); // the thread's last moment before its first wait
            }
            return wake;
        });
    });
    while (registered.load() < 2) {
        std::this_thread::yield();
    }
    RegisterThread(0); // a second registration keeps the first
    // Blocks mode: a recording that starts now opens sampling after 3 ms. Slow-frame mode: a
    // submission every 2 ms keeps it shut for the first half.
    const u64 begin = NowNs();
    RecordingStartNs = mode == Mode::Blocks ? begin : 0;
    std::vector<u64> submits{LastSubmitNs};
    while (NowNs() - begin < 150'000'000) {
        submits.push_back(NowNs());
        LastSubmitNs = submits.back();
        std::this_thread::sleep_for(2ms);
    }
    const u64 quiet = NowNs();
    std::this_thread::sleep_for(150ms);
    g_stop = true;
    std::this_thread::sleep_for(150ms);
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
    if (mode == Mode::Plain) {
        u64 busy_first = 0, busy_second = 0, busy_ran = 0, foreign_seen = 0, asleep = 0, asleep_ran = 0;
        for (const Sample& s : snap.samples) {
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
            if (s.slot == 1 && s.time > sleep_start + 2'000'000 && s.time < quiet + 290'000'000) {
                ++asleep;
                asleep_ran += s.ran;
            }
        }
        // 0.5 ms ticks over ~300 ms of busy work: far more than these floors even on a loaded host.
        EXPECT_GT(busy_first, 20u);
        EXPECT_GT(busy_second, 20u);
        // A busy thread the host kept off its processor for a whole tick did not run; most ticks it did.
        EXPECT_GT(2 * busy_ran, busy_first + busy_second);
        EXPECT_GT(foreign_seen, 5u);
        EXPECT_GT(asleep, 5u);
        // Waking for the handler costs the sleeper a few microseconds; a loaded host may stretch the
        // odd one past the threshold.
        EXPECT_LE(10 * asleep_ran, asleep);
        EXPECT_EQ(per_slot[0] + per_slot[1], snap.samples.size());
    } else if (mode == Mode::SlowFrame) {
        // Only slot 0, and only once the latest submission lies 5 ms back (a loaded host may leave
        // such gaps between the submissions too). A submission may land between the gate and the
        // sample's time stamp, however long a loaded host holds the sampler there: then the one
        // before it was 5 ms back at the gate.
        EXPECT_EQ(per_slot[0], snap.samples.size());
        for (const Sample& s : snap.samples) {
            const auto after = std::upper_bound(submits.begin(), submits.end(), s.time);
            ASSERT_NE(after, submits.begin());
            const u64 latest = *(after - 1);
            const u64 before = after - 1 == submits.begin() ? 0 : *(after - 2);
            EXPECT_TRUE(s.time - latest >= 5'000'000 || s.time - before >= 5'000'000)
                << s.time - latest;
        }
    } else {
        EXPECT_EQ(per_slot[0], 0u); // the submitting thread is never sampled in blocks mode
        EXPECT_GT(per_slot[2], 0u);
        for (const Sample& s : snap.samples) {
            EXPECT_EQ(s.recordingStart, begin);
            EXPECT_GE(s.time, begin + 3'000'000);
        }
    }
}

} // namespace
