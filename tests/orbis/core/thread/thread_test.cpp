/*
 * Checks per-thread host call timing, the TLS slot guest code reads through fs, and early exit
 * from a native thread. The cases do their work on threads they start and join, because the state
 * under test belongs to the calling thread and must not leak into the test runner's. The timing
 * case nests scoped timers, the TLS case holds eight threads at a barrier, and the exit case
 * leaves a deep recursion and then checks what its probe recorded.
 */
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/core/thread/host_call_timer.h"
#include "orbis/core/thread/native_thread.h"
#include "orbis/core/tls/tls.h"

namespace {

// A stand-in for a library function that calls two others through their dispatch entries.
void Leaf(const char* name) {
    Core::HostCallTimer timer(name);
    // volatile keeps the loop from being optimized away, so the timer has some time to measure.
    volatile int sink = 0;
    for (int i = 0; i < 1000; ++i) {
        sink = sink + i;
    }
}
void Outer() {
    Core::HostCallTimer timer("Outer");
    Leaf("Inner1");
    Leaf("Inner2");
}

TEST(HostCallTimer, NestedCallsCountOnceUnderTheOuterName) {
    std::thread([] {
        Core::TakeHostCallTotals();
        EXPECT_FALSE(Core::HostCallTimingEnabled()); // off on a new thread
        Core::SetHostCallTiming(true);
        Outer();
        const Core::HostCallTotals first = Core::GetHostCallTotals();
        EXPECT_EQ(first.depth, 0);
        EXPECT_GT(first.total_ns, 0);
        // The inner calls run while Outer's timer is live. Were they added as well, the total
        // would exceed the longest call.
        EXPECT_EQ(first.total_ns, first.longest_ns); // one outermost call
        EXPECT_STREQ(first.longest_name, "Outer");

        Leaf("Alone"); // a second outermost call adds to the total
        const Core::HostCallTotals second = Core::TakeHostCallTotals();
        EXPECT_GT(second.total_ns, first.total_ns);
        EXPECT_EQ(Core::GetHostCallTotals().total_ns, 0);
        EXPECT_EQ(Core::GetHostCallTotals().longest_name, nullptr);
    }).join();
}

TEST(GuestTls, SlotIsOneFsOffsetForEveryThread) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<s64> slots(kThreads);
    std::vector<u64> read_back(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            // Spins until all eight threads are alive, so no thread can end early and hand its TLS
            // block to a later one.
            while (ready.load() < kThreads) {
            }
            // One array shared by the threads; the addresses of its elements serve as eight
            // distinct pointers, and their contents are not read.
            static u64 tcbs[kThreads];
            Core::SetTcbBase(&tcbs[i]);
            Core::SetTcbBase(nullptr); // once per thread: the first pointer stays
            slots[i] = Core::GuestTlsSlot();
            // What patched guest code does: one fs-relative load at the slot.
            u64 value;
            asm volatile("mov %%fs:(%1), %0" : "=r"(value) : "r"(slots[i]));
            read_back[i] = value;
            EXPECT_EQ(Core::GetTcbBase(), &tcbs[i]);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(slots[i], Core::kNoTlsSlot);
        EXPECT_EQ(slots[i], slots[0]);
        // Asking again after the slot exists must give the same offset, not a second slot.
        EXPECT_EQ(slots[i], Core::AllocateTlsSlot());
    }
    // Each thread read its own pointer through the shared slot.
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_NE(read_back[i], read_back[0]);
    }
}

struct ExitProbe {
    Core::NativeThread* thread;
    int depth_reached = 0;
    bool after_exit = false;
};

void Descend(ExitProbe* probe, int depth) {
    probe->depth_reached = depth;
    // Six frames, depths 0 to 5, are live when the exit happens.
    if (depth == 5) {
        Core::ExitNativeThread(*probe->thread);
        probe->after_exit = true; // never reached
    }
    if (depth < 100) {
        Descend(probe, depth + 1);
    }
}

TEST(NativeThread, ExitLeavesFromAnyDepthAndInitializeGivesASignalStack) {
    std::thread([] {
        Core::NativeThread native;
        Core::ExitNativeThread(native); // no thread recorded: returns
        native.Initialize();
        EXPECT_TRUE(native.HasHandle());
        EXPECT_GT(native.ThreadId(), 0);
        stack_t stack{};
        // A null first argument changes nothing and just reads back the current signal stack.
        ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
        EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);

        ExitProbe probe{&native};
        // The exit must land here, behind Run, with the host thread still going; otherwise the
        // checks below would not run.
        native.Run([](void* p) { Descend(static_cast<ExitProbe*>(p), 0); }, &probe);
        EXPECT_EQ(probe.depth_reached, 5);
        EXPECT_FALSE(probe.after_exit);
        EXPECT_FALSE(native.HasHandle());
    }).join();
}

} // namespace
