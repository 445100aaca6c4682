#include "gpu/guest_memory/guarded_write.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "gpu/guest_memory/page_state.h"
#include "host/clock.h"
#include "orbis/common/debug.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/signals/exception.h"
#include "orbis/core/signals/signal_chain.h"

namespace Zeph::GuestMemory {
namespace {

// Initial-exec: a signal handler must not reach the dynamic TLS allocator.
__attribute__((tls_model("initial-exec"))) constinit thread_local GuardedWriteThreadState t_state{};

// Read once outside the fault path; the handler only loads it.
std::atomic<bool> g_timing{false};

constexpr u64 kMaxRunLength = 256;

} // namespace

std::int32_t GuardedWriteHandler(const Core::Signals::ExceptionPointers* exception) {
    const Core::Signals::ExceptionRecord& record = exception->record;
    if (record.code != Core::Signals::kExceptionAccessViolation || record.parameter_count < 2 ||
        record.parameters[0] != Core::Signals::kAccessWrite || record.parameters[1] >= kTrackedLimit) {
        return kContinueSearch;
    }
    const bool timing = g_timing.load(std::memory_order_relaxed);
    const std::int64_t start = timing ? static_cast<std::int64_t>(Host::SteadyNanos()) : 0;
    GuardedWriteThreadState& t = t_state;
    const u64 pc = record.address;
    const u64 page = record.parameters[1] >> kPageShift;

    // Sequential writes through a large guarded buffer unguard ever larger runs.
    t.run_length = page == t.next_page ? std::min(t.run_length * 2, kMaxRunLength) : 16;

    std::int32_t result = kContinueSearch;
    const u64 run_end = UnguardRun(page, t.run_length);
    if (run_end > page) {
        t.last_pc = 0;
        t.next_page = run_end;
        result = kContinueExecution;
    } else {
        const u8 d = SettledState(page);
        const bool repeated = t.last_pc == pc && t.last_page == page;
        switch (StateOf(d)) {
        case kGuarded:
            // Guarded again meanwhile: the retried write faults again and is unguarded then.
            result = kContinueExecution;
            break;
        case kDirty:
        case kDirtyKeptWritable:
            if (repeated) {
                // The run's protection change failed for this page: try it on its own.
                t.last_pc = 0;
                const u32 prot = (d & kExecutableBit) ? kProtExecuteReadWrite : kProtReadWrite;
                result = ProtectPages(page, page + 1, prot) == 0 ? kContinueExecution : kContinueSearch;
            } else {
                // Another thread may just be finishing the protection change.
                t.last_pc = pc;
                t.last_page = page;
                result = kContinueExecution;
            }
            break;
        case kUntracked: {
            // A reset may have forgotten the page between the fault and this look at it, after its
            // host protection was given back; a retry tells that from a write the guest may not
            // do. The same write faulting again with no reset in between is passed on.
            const u32 epoch = ResetEpoch();
            if (repeated && t.last_epoch == epoch) {
                t.last_pc = 0;
                result = kContinueSearch;
            } else {
                t.last_pc = pc;
                t.last_page = page;
                t.last_epoch = epoch;
                result = kContinueExecution;
            }
            break;
        }
        default:
            // Read-only areas and released pages are never guarded.
            result = kContinueSearch;
            break;
        }
    }
    if (timing) {
        t.fault_time += static_cast<std::int64_t>(Host::SteadyNanos()) - start;
    }
    return result;
}

bool GuardedWriteSignal(int sig, siginfo_t* info, ucontext_t* context) {
    if (sig != SIGSEGV || info == nullptr || context == nullptr) {
        return false;
    }
    const int saved_errno = errno;
    Core::Signals::ExceptionPointers exception;
    Core::Signals::DescribeFault(sig, info, context, &exception);
    const bool handled = GuardedWriteHandler(&exception) == kContinueExecution;
    errno = saved_errno;
    return handled;
}

bool InstallGuardedWriteHandler() {
    static const bool installed = [] {
        g_timing.store(Common::DebugLevel() >= 1, std::memory_order_relaxed);
        return Core::Signals::AddHandler(&GuardedWriteSignal, Core::Signals::Position::First);
    }();
    return installed;
}

bool WatchGuestMemory() {
    const bool installed = InstallGuardedWriteHandler();
    if (Core::MemoryManager* mm = Core::MemoryManager::Instance()) {
        mm->SetObserver(&TheObserver());
    }
    return installed;
}

const GuardedWriteThreadState& ThreadFaultStateForTest() {
    return t_state;
}

std::int64_t TakeThreadFaultTime() {
    const std::int64_t v = t_state.fault_time;
    t_state.fault_time = 0;
    return v;
}

namespace Testing {
void ResetThreadFaultStateForTest() {
    t_state = GuardedWriteThreadState{};
}
void SetFaultTimingForTest(bool on) {
    g_timing.store(on, std::memory_order_relaxed);
}
} // namespace Testing

} // namespace Zeph::GuestMemory
