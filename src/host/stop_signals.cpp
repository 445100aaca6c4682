/*
 * Turns stop signals into bytes on a pipe, so that the real work happens outside signal context.
 * OnStopSignal records the first signal and writes its number; the detached watcher thread reads
 * it and calls the runtime's handler, which may then lock and allocate. Setup runs once and in a
 * fixed order: the pipe, the signal actions, the blocked mask, then the thread.
 */
#include "host/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "host/thread.h"

namespace Host {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// 0 until the first stop signal arrives; it is not set back afterwards, so the next one takes the
// exit path.
std::atomic<int> g_first{0};
int g_pipe[2] = {-1, -1};

// Runs on whichever thread has the signal unblocked (normally the watcher): only async-signal-safe
// calls here.
void OnStopSignal(int signal) {
    int none = 0;
    // Only one signal can swap the 0 for its number. A later SIGTERM (15) finds it taken and exits
    // with 143.
    if (!g_first.compare_exchange_strong(none, signal)) {
        // The user insists: nothing more is waited for.
        ::_exit(128 + signal);
    }
    // The interrupted code may be about to read its own errno, which the write can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    while (::write(g_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

void Watch(StopSignalHandler handler, sigset_t taken) {
    SetCurrentThreadName("ZEPH signals");
    // The thread inherits the blocked mask from its creator and has to open the signals for
    // itself.
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n == 1) {
            handler(byte);
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

} // namespace

void WatchStopSignals(StopSignalHandler handler) {
    static std::once_flag once;
    std::call_once(once, [handler] {
        if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
            return;
        }
        sigset_t taken;
        sigemptyset(&taken);
        for (const int signal : kStopSignals) {
            struct sigaction old {};
            if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
                sigaddset(&taken, signal);
            }
        }
        struct sigaction action {};
        action.sa_handler = &OnStopSignal;
        action.sa_flags = SA_RESTART;
        // One stop signal's handler at a time on a thread: the second sees the first's mark.
        action.sa_mask = taken;
        for (const int signal : kStopSignals) {
            if (sigismember(&taken, signal) == 1) {
                sigaction(signal, &action, nullptr);
            }
        }
        // Blocked before the thread starts: a signal arriving in between stays pending until the
        // watcher unblocks it.
        pthread_sigmask(SIG_BLOCK, &taken, nullptr);
        std::thread(&Watch, handler, taken).detach();
    });
}

std::string SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(signal);
    }
}

void UnblockSignalsInChild(posix_spawnattr_t& attributes) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = 0;
    posix_spawnattr_getflags(&attributes, &flags);
    // The mask takes effect only with this flag; flags already set are kept.
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
}

} // namespace Host
