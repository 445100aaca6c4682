#include <atomic>
#include <cstring>
#include <set>
#include <sys/mman.h>
#include <thread>

#include "fixture.h"
#include "gpu/guest_memory/guarded_write.h"
#include "host/virtual_memory.h"
#include "orbis/core/signals/exception.h"

namespace GuestMemoryTest {
namespace {

namespace Sig = Core::Signals;
using GuardedWrites = GuestMemoryFixture;

Sig::ExceptionPointers Fault(u64 data_addr, u64 pc = 0x1234, u64 kind = Sig::kAccessWrite,
                             u32 code = Sig::kExceptionAccessViolation) {
    Sig::ExceptionPointers e;
    e.record.code = code;
    e.record.address = pc;
    e.record.parameter_count = 2;
    e.record.parameters[0] = kind;
    e.record.parameters[1] = data_addr;
    return e;
}
s32 Handle(u64 page, u64 pc = 0x1234) {
    const Sig::ExceptionPointers e = Fault((page << kPageShift) + 0x10, pc);
    return GuardedWriteHandler(&e);
}

TEST_F(GuardedWrites, FaultsThatAreNotGuardedWritesPassOn) {
    ProtectRecorder rec;
    SetStates(0x2000, 0x2010, kGuarded);
    const Sig::ExceptionPointers faults[] = {
        Fault(kTrackedLimit),                                    // at 32 GiB
        Fault(0x2000000, 0x1234, Sig::kAccessRead),              // a read
        Fault(0x2000000, 0x1234, Sig::kAccessExecute),           // an execute
        Fault(0x2000000, 0x1234, Sig::kAccessWrite, Sig::kExceptionIllegalInstruction),
    };
    for (const auto& f : faults) {
        EXPECT_EQ(GuardedWriteHandler(&f), kContinueSearch);
    }
    PageState[0x3000].store(kReadOnlyTracked);
    PageState[0x3001].store(kReleased);
    EXPECT_EQ(Handle(0x3000), kContinueSearch);
    EXPECT_EQ(Handle(0x3001), kContinueSearch);
    EXPECT_TRUE(ProtectRecorder::Calls().empty());
    EXPECT_EQ(PageState[0x2000].load(), kGuarded);
    EXPECT_EQ(ThreadFaultStateForTest().next_page, ~0ull);
    EXPECT_TRUE(TakeAll().empty());
}

TEST_F(GuardedWrites, RunsGrowWhileFaultsFollowThePreviousRun) {
    ProtectRecorder rec;
    // The first fault at 0x1005 takes 0x1005..0x100f (its group ends at 0x1010).
    SetStates(0x1005, 0x1100, kGuarded);
    EXPECT_EQ(Handle(0x1005), kContinueExecution);
    EXPECT_EQ(ThreadFaultStateForTest().next_page, 0x1010u);
    EXPECT_EQ(ProtectRecorder::Calls().back(), (ProtectCall{0x1005, 0x1010, kProtReadWrite}));
    EXPECT_EQ(Handle(0x1010), kContinueExecution);
    EXPECT_EQ(ThreadFaultStateForTest().run_length, 32u);
    EXPECT_EQ(ProtectRecorder::Calls().back(), (ProtectCall{0x1010, 0x1020, kProtReadWrite}));
    EXPECT_EQ(Handle(0x1050), kContinueExecution);
    EXPECT_EQ(ThreadFaultStateForTest().run_length, 16u);
    EXPECT_EQ(ProtectRecorder::Calls().back(), (ProtectCall{0x1050, 0x1060, kProtReadWrite}));

    // From a 256-page boundary: 16, 32, 64, 128, 256, 256 ... each run clipped to its group.
    Testing::ClearAllForTest();
    Testing::ResetThreadFaultStateForTest();
    const u64 p = 0x10000;
    SetStates(p, p + 0x400, kGuarded);
    struct Step {
        u64 length, run_end;
    } steps[] = {{16, p + 16}, {32, p + 32}, {64, p + 64}, {128, p + 128}, {256, p + 256}, {256, p + 512},
                 {256, p + 768}};
    u64 at = p;
    for (const Step& s : steps) {
        EXPECT_EQ(Handle(at), kContinueExecution);
        EXPECT_EQ(ThreadFaultStateForTest().run_length, s.length) << std::hex << at;
        EXPECT_EQ(ThreadFaultStateForTest().next_page, s.run_end);
        at = s.run_end;
    }
    EXPECT_EQ(TakeAll().size(), 768u);
}

TEST_F(GuardedWrites, RunStopsAtTheOtherExecutableBit) {
    ProtectRecorder rec;
    PageState[0x4000].store(kGuarded | kExecutableBit);
    PageState[0x4001].store(kGuarded);
    EXPECT_EQ(Handle(0x4000), kContinueExecution);
    EXPECT_EQ(ProtectRecorder::Calls(), (std::vector<ProtectCall>{{0x4000, 0x4001, kProtExecuteReadWrite}}));
    EXPECT_EQ(PageState[0x4000].load(), kDirty | kExecutableBit);
    EXPECT_EQ(PageState[0x4001].load(), kGuarded);
    EXPECT_EQ(TakeAll(), (std::vector<u64>{0x4000}));
}

// A dirty page that is still write-protected (its run's protection change failed) gets one retry,
// then a single-page change when the same instruction faults again. An untracked page gets the
// same one retry (a reset may just have given it back its access), then the fault passes on.
TEST_F(GuardedWrites, RepeatedFaultsFromOneInstruction) {
    ProtectRecorder rec;
    PageState[0x5000].store(kDirty);
    PageState[0x5001].store(kDirtyKeptWritable | kExecutableBit);
    struct Step {
        u64 page, pc;
        s32 result;
        std::size_t calls;
    } steps[] = {
        {0x5000, 1, kContinueExecution, 0}, {0x5000, 1, kContinueExecution, 1}, // forced change
        {0x5000, 1, kContinueExecution, 1}, {0x5000, 2, kContinueExecution, 1}, // another pc: retry
        {0x5000, 1, kContinueExecution, 1}, {0x5000, 1, kContinueExecution, 2},
        {0x5001, 3, kContinueExecution, 2}, {0x5001, 3, kContinueExecution, 3},
        {0x6000, 4, kContinueExecution, 3}, {0x6000, 4, kContinueSearch, 3},     // untracked
        {0x6000, 4, kContinueExecution, 3},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(Handle(s.page, s.pc), s.result) << std::hex << s.page << " pc " << s.pc;
        EXPECT_EQ(ProtectRecorder::Calls().size(), s.calls) << std::hex << s.page << " pc " << s.pc;
    }
    // A reset between two faults of one write makes the second a retry again.
    EXPECT_EQ(Handle(0x6000, 5), kContinueExecution);
    ResetPages(0x7000 << kPageShift, kPageSize, false);
    EXPECT_EQ(Handle(0x6000, 5), kContinueExecution);
    EXPECT_EQ(Handle(0x6000, 5), kContinueSearch);
    EXPECT_EQ(ProtectRecorder::Calls()[1], (ProtectCall{0x5000, 0x5001, kProtReadWrite}));
    EXPECT_EQ(ProtectRecorder::Calls()[2], (ProtectCall{0x5001, 0x5002, kProtExecuteReadWrite}));
    // A failed single-page change passes the fault on.
    ProtectRecorder::FailSizes() = {1};
    EXPECT_EQ(Handle(0x5000, 9), kContinueExecution);
    EXPECT_EQ(Handle(0x5000, 9), kContinueSearch);
    EXPECT_TRUE(TakeAll().empty());
}

// ---- real faults through the process's fault-handler chain ----

bool HostWritable(u64 addr) {
    for (const auto& r : Host::ReadProcessMappings()) {
        if (addr >= r.start && addr < r.end) {
            return (r.access & Host::kAccessWrite) != 0;
        }
    }
    return false;
}

void Guard(u64 first, u64 end) {
    for (u64 q = first; q < end; ++q) {
        PageState[q].store(kGuarded);
    }
    ProtectPageRange(first, end, kProtReadOnly);
}

TEST_F(GuardedWrites, GuestWriteFaultsLandsAndLeavesThePageDirty) {
    ASSERT_TRUE(InstallGuardedWriteHandler());
    Testing::SetFaultTimingForTest(true);
    GuestArea area{0x300000000, 0x20000, Core::VMAType::Flexible};
    const u64 p = area.page();
    Guard(p, p + 32);
    ASSERT_FALSE(HostWritable(area.addr()));

    volatile u32* word = reinterpret_cast<volatile u32*>(area.ptr(5 * kPageSize + 8));
    *word = 0xfeedface;
    EXPECT_EQ(*word, 0xfeedfaceu);
    for (u64 i = 0; i < 32; ++i) {
        // The faulting page and the rest of its 16-page group.
        EXPECT_EQ(PageState[p + i].load(), (i >= 5 && i < 16) ? kDirty : kGuarded) << i;
    }
    EXPECT_TRUE(HostWritable(area.addr() + 5 * kPageSize));
    EXPECT_FALSE(HostWritable(area.addr() + 16 * kPageSize));
    EXPECT_EQ(TakeAll(), (std::vector<u64>{p + 5, p + 6, p + 7, p + 8, p + 9, p + 10, p + 11, p + 12, p + 13,
                                           p + 14, p + 15}));
    EXPECT_GT(TakeThreadFaultTime(), 0);
    EXPECT_EQ(TakeThreadFaultTime(), 0);
    Testing::SetFaultTimingForTest(false);
    ProtectPageRange(p, p + 32, kProtReadWrite);
}

// Resets never leave a guarded page write-protected behind a state that the handler passes on:
// neither a reset before a change that keeps the host protection (a release), nor a protection
// call that asks for the protection the area already has.
TEST_F(GuardedWrites, GuestWritesAfterResetsStillLand) {
    ASSERT_TRUE(InstallGuardedWriteHandler());
    GuestArea area{0x300000000, 0x10000, Core::VMAType::Flexible};
    Core::MemoryManager& mm = GuestMemory();
    mm.SetObserver(&TheObserver());
    const u64 p = area.page();
    struct Case {
        const char* name;
        void (*reset)(Core::MemoryManager&, u64 addr);
    } cases[] = {
        {"before a change", [](Core::MemoryManager&, u64 a) { TheObserver().OnBeforeChange(a, 0x10000); }},
        {"same protection again",
         [](Core::MemoryManager& m, u64 a) {
             ASSERT_EQ(m.Protect(a, 0x10000, Core::MemoryProt::CpuReadWrite), 0);
             TheObserver().OnChanged(a, 0x10000, false);
         }},
    };
    for (const Case& c : cases) {
        Guard(p, p + 16);
        c.reset(mm, area.addr());
        EXPECT_EQ(PageState[p + 3].load(), 0) << c.name;
        volatile u8* byte = area.ptr(3 * kPageSize);
        *byte = 7;
        EXPECT_EQ(*byte, 7) << c.name;
        EXPECT_TRUE(HostWritable(area.addr() + 3 * kPageSize)) << c.name;
    }
}

TEST_F(GuardedWrites, EightThreadsWriteTenThousandGuardedPages) {
    ASSERT_TRUE(InstallGuardedWriteHandler());
    constexpr u64 kPages = 10000;
    const u64 size = (kPages * kPageSize + 0x3fff) & ~0x3fffull;
    GuestArea area{0x340000000, size, Core::VMAType::Flexible};
    const u64 p = area.page();
    Guard(p, p + kPages);

    constexpr int kThreads = 8;
    // The list is taken while the writers append to it, as the GPU thread does per submission.
    std::atomic<bool> done{false};
    std::set<u64> listed;
    std::thread taker([&] {
        std::vector<u64> got;
        while (!done.load()) {
            got.clear();
            EXPECT_FALSE(TakeDirtyPages(got));
            listed.insert(got.begin(), got.end());
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Interleaved pages, so that runs of one thread cover pages other threads write.
            for (u64 i = static_cast<u64>(t); i < kPages; i += kThreads) {
                *reinterpret_cast<volatile u64*>(area.ptr(i * kPageSize + 8 * static_cast<u64>(t))) = i + 1;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    done.store(true);
    taker.join();
    for (u64 page : TakeAll()) {
        listed.insert(page);
    }
    for (u64 i = 0; i < kPages; ++i) {
        const u64 t = i % kThreads;
        ASSERT_EQ(*reinterpret_cast<u64*>(area.ptr(i * kPageSize + 8 * t)), i + 1) << i;
        ASSERT_EQ(PageState[p + i].load(), kDirty) << i;
        ASSERT_TRUE(listed.count(p + i)) << i;
    }
    EXPECT_EQ(listed.size(), kPages);
}

// Guarding and resetting over and over while guest threads write: no write is ever passed on
// as a fault (the process would die) and every write lands.
TEST_F(GuardedWrites, ResetsRacingGuestWritesNeverLoseAWrite) {
    ASSERT_TRUE(InstallGuardedWriteHandler());
    constexpr u64 kPages = 64;
    GuestArea area{0x300000000, kPages * kPageSize, Core::VMAType::Flexible};
    Core::MemoryManager& mm = GuestMemory();
    const u64 p = area.page();
    constexpr int kWriters = 4;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            u64 n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const u64 i = (n * 7 + static_cast<u64>(t) * 13) % kPages;
                auto* slot = reinterpret_cast<volatile u64*>(area.ptr(i * kPageSize + 8 * static_cast<u64>(t)));
                *slot = ++n;
                if (*slot != n) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    std::vector<u64> drained;
    for (int cycle = 0; cycle < 2000; ++cycle) {
        Guard(p, p + kPages);
        if (cycle % 2 == 0) {
            TheObserver().OnBeforeChange(area.addr(), kPages * kPageSize);
        } else {
            ASSERT_EQ(mm.Protect(area.addr(), kPages * kPageSize, Core::MemoryProt::CpuReadWrite), 0);
            TheObserver().OnChanged(area.addr(), kPages * kPageSize, false);
        }
        drained.clear();
        TakeDirtyPages(drained);
    }
    stop.store(true);
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    for (u64 i = 0; i < kPages; ++i) {
        EXPECT_EQ(PageState[p + i].load(), 0) << i;
    }
    EXPECT_TRUE(HostWritable(area.addr()));
}

} // namespace
} // namespace GuestMemoryTest
