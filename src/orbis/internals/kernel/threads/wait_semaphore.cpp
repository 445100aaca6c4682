/*
 * Takes and gives units of a small atomic counter, sleeping on its address when a first try finds
 * it empty. The timed forms turn their limit into a steady-clock deadline and share WaitUntil,
 * which sleeps in whole milliseconds and spins through the rest. Sleepers add themselves to
 * `waiters` first, so that release() raises `count` and then issues a wake only if someone is
 * registered.
 */
#include "orbis/internals/kernel/threads/wait_semaphore.h"

#include <algorithm>
#include <limits>
#include <sched.h>

#include "host/clock.h"
#include "host/futex.h"

namespace Libraries::Kernel {

namespace {

// Clamps instead of overflowing: a request of the s64 maximum gives the maximum as deadline, in
// effect no limit.
s64 SaturatingDeadline(s64 nanos) {
    const s64 now = Host::SteadyNanos();
    return nanos > std::numeric_limits<s64>::max() - now ? std::numeric_limits<s64>::max() : now + nanos;
}

bool WaitUntil(WaitSemaphore& s, s64 deadline) {
    bool registered = false;
    auto deregister = [&] {
        if (registered) {
            s.waiters.fetch_sub(1, std::memory_order_acq_rel);
            registered = false;
        }
    };
    for (;;) {
        if (s.TryAcquire()) {
            deregister();
            return true;
        }
        const s64 remaining = deadline - Host::SteadyNanos();
        // A release may land between the failed try and the clock reading, so one last try decides
        // the result.
        if (remaining <= 0) {
            deregister();
            return s.TryAcquire();
        }
        if (remaining < 1'000'000) {
            // The last millisecond is spun: a sleep would overshoot it.
            deregister();
            for (u64 round = 0;; ++round) {
                Host::CpuRelax();
                if (s.count.load(std::memory_order_acquire) > 0 && s.TryAcquire()) {
                    return true;
                }
                const s64 now = Host::SteadyNanos();
                if (now >= deadline) {
                    return s.TryAcquire();
                }
                if (round % 32 == 31 && deadline - now > 200'000) {
                    sched_yield();
                }
            }
        }
        if (!registered) {
            s.waiters.fetch_add(1, std::memory_order_acq_rel);
            registered = true;
            // Registering comes first and this retry second: a release that saw no waiter issued
            // no wake, and the retry finds its unit.
            if (s.TryAcquire()) {
                deregister();
                return true;
            }
        }
        // Rounded down so that the sleep aims to end before the deadline: 5,700,000 ns left gives
        // a 5 ms wait, and the last 0.7 ms is spun.
        const s64 ms = std::min<s64>(remaining / 1'000'000, 4'294'967'294);
        Host::WaitOnAddress(&s.count, 0, ms * 1'000'000);
    }
}

} // namespace

void WaitSemaphore::release() {
    u32 c = count.load(std::memory_order_acquire);
    while (c < 2 && !count.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
    }
    if (waiters.load(std::memory_order_acquire) != 0) {
        Host::WakeByAddressSingle(&count);
    }
}

bool WaitSemaphore::TryAcquire() {
    u32 c = count.load(std::memory_order_acquire);
    while (c > 0) {
        if (count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

void WaitSemaphore::Acquire() {
    if (TryAcquire()) {
        return;
    }
    waiters.fetch_add(1, std::memory_order_acq_rel);
    for (;;) {
        if (TryAcquire()) {
            waiters.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        // Returning is no proof of a unit: another taker may have been faster, so the loop goes
        // back to TryAcquire.
        Host::WaitOnAddress(&count, 0);
    }
}

bool WaitSemaphore::TryAcquireFor(s64 micros) {
    if (TryAcquire()) {
        return true;
    }
    if (micros <= 0) {
        return false;
    }
    const s64 nanos = micros > std::numeric_limits<s64>::max() / 1000 ? std::numeric_limits<s64>::max() : micros * 1000;
    return WaitUntil(*this, SaturatingDeadline(nanos));
}

bool WaitSemaphore::TryAcquireForNanos(s64 nanos) {
    if (TryAcquire()) {
        return true;
    }
    if (nanos <= 0) {
        return false;
    }
    return WaitUntil(*this, SaturatingDeadline(nanos));
}

} // namespace Libraries::Kernel
