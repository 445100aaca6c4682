/*
 * Tests the debug exports with real hardware watchpoints and real crashes. A watch is written into
 * a slot of the block that zeph_debug returns, and zeph_debug_arm then puts the slots into effect;
 * hits go to a ring whose count keeps growing for the life of the process. The tests therefore
 * measure from a starting count, and turn a slot off by setting its kind to 0 and arming again.
 * Crashes run in forked children, so that the test process survives them. Where the kernel refuses
 * breakpoint events, the watch tests are skipped.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "app/crash/host_preparation.h"
#include "app/debug_hooks/debug_hooks.h"
#include "host/clock.h"
#include "host/thread.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Slot 1 has its enable at bit 2, its access field at bits 20 and 21 and its length field at bits
// 22 and 23. The length codes are not in order of size: 0 is one byte, 1 is two, 3 is four and 2
// is eight. A write watch of 4 bytes thus gives 4 + (1 << 20) + (3 << 22) = 0xD00004.
TEST(DebugHooks, Dr7FieldsFollowKindAndLength) {
    struct Case {
        u32 kind, length;
        u64 access, len; // the two-bit fields of slot 1
    } cases[] = {
        {1, 8, 0, 0}, // execute: 00 / 00 whatever the length
        {2, 3, 1, 3}, // write; any other length watches 4 bytes
        {2, 1, 1, 0},
        {2, 2, 1, 1},
        {7, 8, 3, 2}, // any other kind: read or write
    };
    for (const Case& c : cases) {
        Zeph::WatchSlot s[4] = {};
        s[1] = {0x1000, c.kind, c.length, 0};
        const u64 dr7 = Zeph::Dr7Image(s);
        EXPECT_EQ(dr7 & 0xFF, 1u << 2) << c.kind << "/" << c.length << ": only slot 1's local enable";
        EXPECT_EQ((dr7 >> 20) & 3, c.access) << c.kind << "/" << c.length;
        EXPECT_EQ((dr7 >> 22) & 3, c.len) << c.kind << "/" << c.length;
        // Nothing may be set outside the low byte and slot 1's four bits, so the fields of the
        // other slots stay zero.
        EXPECT_EQ(dr7 & ~0xF000FFull & ~(0xFull << 20), 0u);
    }
    Zeph::WatchSlot off[4] = {};
    EXPECT_EQ(Zeph::Dr7Image(off), 0u);
}

TEST(DebugHooks, ModuleNamesDropTheExtensionAndAreCutTo63) {
    EXPECT_EQ(Zeph::ModuleRecordName("/game/sce_module/libSceFios2.prx"), "libSceFios2");
    EXPECT_EQ(Zeph::ModuleRecordName(std::string(70, 'a') + ".sprx"), std::string(63, 'a'));
    // Starts at a value other than 0, so the check shows that the call wrote the count.
    u64 count = 99;
    zeph_modules(&count);
    EXPECT_EQ(count, 0u) << "no module loaded in this process";
}

// Runs `body` in a forked child; returns its wait status.
template <typename Fn>
int InChild(Fn body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // Leaves without running the exit handlers and destructors inherited from the test
        // process. Status 0 therefore means that the body returned.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(DebugHooks, TheCrashExportEndsThroughTheCrashHandling) {
    for (const s32 kind : {1, 2, 3}) {
        TestSupport::TempDir dir;
        const int status = InChild([&] {
            Zeph::Testing::SetDebugLevel(1);
            Zeph::InstallCrashHandling(dir.path() / "zeph.log");
            zeph_debug_crash(kind);
        });
        // Death by a signal and a non-zero exit code both count as a crash; what must not happen
        // is the child coming back and ending with 0.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind;
        // The folder is new for each kind, so exactly one report shows that the handler ran and
        // did not write a second one.
        u32 reports = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            reports += e.path().filename().string().starts_with("ZEPH-crash-") ? 1 : 0;
        }
        EXPECT_EQ(reports, 1u) << kind;
    }
    // Other kinds, and every kind at level 0, return.
    const int status = InChild([] {
        Zeph::Testing::SetDebugLevel(1);
        zeph_debug_crash(0);
        zeph_debug_crash(4);
        Zeph::Testing::SetDebugLevel(0);
        zeph_debug_crash(2);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Waits until the hit counter reaches `n` (false after a minute).
bool WaitForHits(u64 n) {
    const s64 deadline = Host::SteadyNanos() + 60'000'000'000;
    while (Zeph::HitCount() < n) {
        if (Host::SteadyNanos() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Covers both ways a thread comes under a watch: the writer exists when the slots are armed, while
// the late thread starts afterwards and has to be picked up.
TEST(DebugHooks, AWriteWatchRecordsTheWriterAndReachesLaterThreads) {
    Zeph::Testing::SetDebugLevel(0);
    EXPECT_EQ(zeph_debug(), nullptr);
    EXPECT_EQ(zeph_debug_arm(), 0u);
    Zeph::Testing::SetDebugLevel(1);
    // The hooks stay set up for the rest of the process, and their hit count goes on.
    if (Zeph::HitRing() == nullptr) {
        EXPECT_EQ(zeph_debug(), nullptr) << "nothing before setup";
    }
    Zeph::SetupDebugHooks(0, nullptr);
    // Hits of earlier tests are still in the count, so everything below is relative to this value.
    const u64 h0 = Zeph::HitCount();
    Zeph::DebugHooks* hooks = zeph_debug();
    ASSERT_NE(hooks, nullptr);
    EXPECT_EQ(hooks->recordSize, 688u);

    // Volatile keeps the compiler from dropping or merging the stores, and the alignment meets the
    // processor's demand that a watched address be a multiple of its length.
    alignas(8) static volatile u32 word = 0;
    auto* slots = reinterpret_cast<Zeph::WatchSlot*>(hooks->watch);
    std::atomic<int> go{0};
    std::atomic<s32> writerTid{0};
    std::thread writer([&] {
        writerTid = Host::CurrentThreadId();
        while (go.load() == 0) {
            std::this_thread::yield();
        }
        word = 1;
    });
    // The thread must be running before the arming below, or this would test the late case
    // instead.
    while (writerTid.load() == 0) {
        std::this_thread::yield();
    }
    // Kind 2 watches writes, here of 4 bytes; the last field sets the slot's own hit count back to
    // 0.
    slots[0] = {reinterpret_cast<u64>(&word), 2, 4, 0};
    const u32 loaded = zeph_debug_arm();
    if (loaded == 0) {
        // The writer is released and joined before the skip, since destroying a std::thread that
        // is still joinable ends the process.
        go = 1;
        writer.join();
        slots[0].kind = 0;
        zeph_debug_arm();
        GTEST_SKIP() << "the kernel refuses hardware breakpoint events here";
    }
    EXPECT_TRUE(Zeph::Testing::RearmThreadHeld());
    // The second call also loads the re-arm thread, and starts no second one.
    EXPECT_EQ(zeph_debug_arm(), loaded + 1);
    EXPECT_TRUE(Zeph::Testing::RearmThreadHeld());
    go = 1;
    writer.join();
    ASSERT_TRUE(WaitForHits(h0 + 1));
    const Zeph::WatchHit* ring = reinterpret_cast<const Zeph::WatchHit*>(hooks->hits);
    // Sequence numbers start at 1 and ring places at 0, so hit s is at (s - 1) % kHitRecords; with
    // h0 = 0, hit 1 is in place 0.
    const Zeph::WatchHit& first = ring[h0 % Zeph::kHitRecords];
    EXPECT_EQ(first.seq, h0 + 1);
    EXPECT_EQ(first.slot, 0u);
    EXPECT_EQ(static_cast<s32>(first.threadId), writerTid.load());
    EXPECT_EQ(first.gameCounter, 0u) << "no game image: the counter is not read";
    EXPECT_GT(first.stackBytes, 0u);
    EXPECT_EQ(slots[0].hits, 1u);

    // A thread started after arming is reached by the re-arm thread.
    std::atomic<s32> lateTid{0};
    std::thread late([&] {
        lateTid = Host::CurrentThreadId();
        const s64 deadline = Host::SteadyNanos() + 60'000'000'000;
        // A first write may come before the thread has been armed, so it writes again every 10 ms
        // until a hit is counted or a minute is over. Several hits may be recorded, hence the
        // check for at least h0 + 2.
        while (Zeph::HitCount() < h0 + 2 && Host::SteadyNanos() < deadline) {
            word = 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    late.join();
    ASSERT_GE(Zeph::HitCount(), h0 + 2);
    const Zeph::WatchHit& second = ring[(h0 + 1) % Zeph::kHitRecords];
    EXPECT_EQ(static_cast<s32>(second.threadId), lateTid.load());
    EXPECT_EQ(second.seq, h0 + 2);

    // Arming with no active slot also lets go of the re-arm thread, as checked next.
    slots[0].kind = 0;
    zeph_debug_arm();
    EXPECT_FALSE(Zeph::Testing::RearmThreadHeld());
}

TEST(DebugHooks, HitsOfThreadsAtTheSameTimeAreAllCounted) {
    Zeph::Testing::SetDebugLevel(1);
    Zeph::SetupDebugHooks(0, nullptr);
    Zeph::DebugHooks* hooks = zeph_debug();
    ASSERT_NE(hooks, nullptr);
    auto* slots = reinterpret_cast<Zeph::WatchSlot*>(hooks->watch);
    alignas(8) static volatile u32 word = 0;
    constexpr u32 kThreads = 4;
    constexpr u32 kWrites = 4000;
    std::atomic<u32> ready{0};
    std::atomic<int> go{0};
    std::vector<std::thread> writers;
    for (u32 t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            ready.fetch_add(1);
            while (go.load() == 0) {
                std::this_thread::yield();
            }
            for (u32 i = 0; i < kWrites; ++i) {
                word = i;
            }
        });
    }
    // All four threads exist before arming, so the expected total does not depend on when a later
    // thread would be reached.
    while (ready.load() < kThreads) {
        std::this_thread::yield();
    }
    const u64 h0 = Zeph::HitCount();
    slots[2] = {reinterpret_cast<u64>(&word), 2, 4, 0};
    if (zeph_debug_arm() == 0) {
        go = 1;
        for (std::thread& w : writers) {
            w.join();
        }
        slots[2].kind = 0;
        zeph_debug_arm();
        GTEST_SKIP() << "the kernel refuses hardware breakpoint events here";
    }
    go = 1;
    for (std::thread& w : writers) {
        w.join();
    }
    // The total is 4 * 4000 = 16000 hits. Waiting for the global count first lets the slot's
    // count, which started at 0, be compared exactly.
    ASSERT_TRUE(WaitForHits(h0 + kThreads * kWrites));
    EXPECT_EQ(slots[2].hits, u64{kThreads} * kWrites) << "the slot counts every hit the ring took";
    slots[2].kind = 0;
    zeph_debug_arm();
}

} // namespace
