#pragma once
// A storm of a signal one thread never asked for, as the sampling profiler of debug runs sends it:
// a helper thread interrupts the target thread over and over, each time once the previous one was
// handled (a real-time signal whose handler, installed with SA_RESTART as the runtime's own are,
// only counts), until the storm ends.
#include <atomic>
#include <cstdint>
#include <sys/types.h>
#include <thread>

namespace TestSupport {

class SignalStorm {
public:
    explicit SignalStorm(pid_t target_tid);
    ~SignalStorm();
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // Signals handled so far, by any thread of the process. Read on the target thread before and
    // after a wait, the difference counts the interruptions of that wait.
    static std::uint64_t Caught();

private:
    std::jthread sender_;
};

} // namespace TestSupport
