#include "support/signal_storm.h"

#include <csignal>
#include <sched.h>
#include <sys/syscall.h>
#include <ctime>
#include <unistd.h>

namespace TestSupport {

namespace {

std::atomic<std::uint64_t> g_caught{0};

void Count(int) { g_caught.fetch_add(1, std::memory_order_relaxed); }

int StormSignal() { return SIGRTMIN + 9; }

} // namespace

SignalStorm::SignalStorm(pid_t target_tid) {
    struct sigaction action {};
    action.sa_handler = &Count;
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(StormSignal(), &action, nullptr);
    // One signal in flight at a time, as the profiler asks one thread at a time: a sender faster
    // than the handler would keep the target in its handler for good.
    sender_ = std::jthread([target_tid](std::stop_token stop) {
        const pid_t pid = getpid();
        const timespec pause{0, 50'000};
        while (!stop.stop_requested()) {
            const std::uint64_t before = Caught();
            if (syscall(SYS_tgkill, pid, target_tid, StormSignal()) != 0) {
                return;
            }
            while (Caught() == before && !stop.stop_requested()) {
                sched_yield();
            }
            nanosleep(&pause, nullptr);
        }
    });
}

SignalStorm::~SignalStorm() {
    sender_.request_stop();
    sender_.join();
}

std::uint64_t SignalStorm::Caught() { return g_caught.load(std::memory_order_relaxed); }

} // namespace TestSupport
