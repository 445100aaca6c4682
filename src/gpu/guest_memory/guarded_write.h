#pragma once
// Resolves the faults of writes into guarded guest pages: the page and the guarded pages after it
// are made writable again and listed as dirty, and the write runs again. Runs inside the signal
// handler of the faulting thread, first in the process's fault-handler chain.
#include <csignal>
#include <cstdint>
#include <ucontext.h>

namespace Core::Signals {
struct ExceptionPointers;
}

namespace Zeph::GuestMemory {

inline constexpr std::int32_t kContinueExecution = -1;
inline constexpr std::int32_t kContinueSearch = 0;

// kContinueExecution when the fault was a write into a guarded page and the instruction is to
// run again, kContinueSearch to pass the fault on. Async-signal-safe.
std::int32_t GuardedWriteHandler(const Core::Signals::ExceptionPointers* exception);

// The handler in the form the fault-handler chain calls.
bool GuardedWriteSignal(int sig, siginfo_t* info, ucontext_t* context);

// Puts the handler at the front of the fault-handler chain, once per process; it is never
// removed. Returns false when the chain could not take it.
bool InstallGuardedWriteHandler();

// The GPU side's watch over guest memory, as the running program has it once its renderer is made:
// the handler above, and the memory manager's observer (every map, unmap and protection change
// then passes through it). False when the handler could not be installed.
bool WatchGuestMemory();

// The calling thread's fault bookkeeping (the record is tests' window into it).
struct GuardedWriteThreadState {
    std::uint64_t last_pc = 0;        // instruction of the last fault let through for one retry
    std::uint64_t last_page = ~0ull;  // page of that fault
    std::uint64_t next_page = ~0ull;  // the page after the last run this thread unguarded
    std::uint64_t run_length = 16;    // group size of the last fault: 16 to 256 pages
    std::int64_t fault_time = 0;      // nanoseconds in the handler, kept at debug level 1 or more
    std::uint32_t last_epoch = 0;     // reset epoch when an untracked page's fault was retried
};
const GuardedWriteThreadState& ThreadFaultStateForTest();
// Returns the calling thread's accumulated fault time and sets it to 0.
std::int64_t TakeThreadFaultTime();

namespace Testing {
void ResetThreadFaultStateForTest();
// Whether the handler measures its time (normally the debug level, read at installation).
void SetFaultTimingForTest(bool on);
} // namespace Testing

} // namespace Zeph::GuestMemory
