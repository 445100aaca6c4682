/*
 * Blocks threads on a memory word through the futex system call and wakes them. The atomic
 * overloads return early if the word already differs, then share one wait loop with the unowned
 * variant. The kernel compares the word again as it queues the thread, so a waker must change the
 * word first and wake afterwards.
 */
#include "host/futex.h"

#include <cerrno>
#include <ctime>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Host {
namespace {

long Futex(const void* addr, int op, std::uint32_t val, const timespec* ts) {
    // The private flag limits matching to threads of this process. FUTEX_WAIT_BITSET takes an
    // absolute CLOCK_MONOTONIC deadline, where FUTEX_WAIT would take a relative one; matching any
    // bit lets a plain FUTEX_WAKE reach it.
    return syscall(SYS_futex, addr, op | FUTEX_PRIVATE_FLAG, val, ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

WaitResult Wait32(const void* addr, std::uint32_t expected, std::int64_t timeout_ns) {
    // An absolute deadline, so that a wait a signal interrupts goes on for the time left only.
    timespec deadline{};
    const timespec* tsp = nullptr;
    if (timeout_ns >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // Both parts are below one second, so the carry is at most 1: tv_nsec 700,000,000 plus a
        // 1.5 s timeout sums to 1,200,000,000, adding 2 s and leaving 200,000,000.
        const std::int64_t ns = deadline.tv_nsec + timeout_ns % 1'000'000'000;
        deadline.tv_sec += static_cast<time_t>(timeout_ns / 1'000'000'000 + ns / 1'000'000'000);
        deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        tsp = &deadline;
    }
    for (;;) {
        if (Futex(addr, FUTEX_WAIT_BITSET, expected, tsp) == 0) {
            return WaitResult::Changed;
        }
        switch (errno) {
        case ETIMEDOUT:
            return WaitResult::TimedOut;
        case EINTR:
            // A signal of the runtime's own (the sampling profiler's) is no reason to stop waiting.
            continue;
        default: // EAGAIN: the value had already changed.
            return WaitResult::Changed;
        }
    }
}

} // namespace

WaitResult WaitOnAddress(const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                         std::int64_t timeout_ns) {
    if (word->load(std::memory_order_acquire) != expected) {
        return WaitResult::Changed;
    }
    return Wait32(word, expected, timeout_ns);
}

WaitResult WaitOnAddress(const std::atomic<std::uint64_t>* word, std::uint64_t expected,
                         std::int64_t timeout_ns) {
    if (word->load(std::memory_order_acquire) != expected) {
        return WaitResult::Changed;
    }
    // On a little-endian host the first four bytes at the address are the low half, the same half
    // the cast keeps.
    return Wait32(word, static_cast<std::uint32_t>(expected), timeout_ns);
}

WaitResult WaitOnUnownedAddress(const void* word, std::uint32_t expected, std::int64_t timeout_ns) {
    return Wait32(word, expected, timeout_ns);
}

void WakeByAddressSingle(const void* word) { Futex(word, FUTEX_WAKE, 1, nullptr); }
void WakeByAddressAll(const void* word) { Futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

} // namespace Host
