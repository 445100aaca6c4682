#pragma once
// The wake semaphore every guest thread owns: whoever takes a thread off a wait releases it once,
// the thread sleeps on its count. The count stays within 0..2.
#include <atomic>

#include "orbis/common/types.h"

namespace Libraries::Kernel {

struct WaitSemaphore {
    std::atomic<u32> count{0};
    std::atomic<u32> waiters{0}; // threads inside the address wait or about to enter it

    // Adds one (saturating at 2: extra releases before the owner runs still wake it once) and
    // wakes one waiter.
    void release();
    // Takes one, waiting without limit.
    void Acquire();
    // Takes one when available at once.
    bool TryAcquire();
    // Takes one within `micros` microseconds; 0 or less only tries.
    bool TryAcquireFor(s64 micros);
    // The same with a limit in steady-clock nanoseconds from now.
    bool TryAcquireForNanos(s64 nanos);
};

} // namespace Libraries::Kernel
