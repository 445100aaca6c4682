/*
 * Splits the end of the process between the failing thread and a detached watchdog. The failing
 * thread writes the log line and the report, sets g_watchdog_wake, then pushes an SDL event; the
 * watchdog counts down meanwhile. g_taken is never reset, so a second failure cannot restart the
 * sequence.
 */
#include "app/crash/fatal_graphics.h"

#include <SDL.h>
#include <string>
#include <system_error>
#include <thread>

#include "app/crash/crash.h"
#include "app/shell/shell.h"
#include "host/clock.h"
#include "host/futex.h"
#include "orbis/common/log.h"

namespace Zeph {

std::atomic<u32> FatalErrorEvent{0};

namespace {
std::atomic<u32> g_taken{0};
// 1 once the closing line and the report are written; the watchdog is its only waiter.
std::atomic<u32> g_watchdog_wake{0};
std::atomic<LaunchSessionCloser> g_closer{nullptr};

void MarkLaunchSessionClosed() {
    if (const LaunchSessionCloser closer = g_closer.load()) {
        closer();
    }
}

std::filesystem::path LogPath() {
    std::filesystem::path path = CrashLogPath();
    return path.empty() ? UserFolder() / "zeph.log" : path;
}

void WriteClosingLineAndDump(std::string_view reason, std::string_view details) {
    Common::Log::AppendClosingLine(LogPath(), reason, details);
    WriteCrashDump(nullptr, "graphics failure", kWaitForever);
}
} // namespace

void SetLaunchSessionCloser(LaunchSessionCloser closer) { g_closer.store(closer); }

void FatalErrorWatchdog(s64 grace_ns, s64 limit_ns) {
    const s64 start = Host::SteadyNanos();
    for (;;) {
        if (g_watchdog_wake.exchange(0) == 1) {
            Host::SleepUntil(Host::SteadyNanos() + grace_ns);
            MarkLaunchSessionClosed();
            TerminateSelf(1);
        }
        const s64 elapsed = Host::SteadyNanos() - start;
        if (elapsed >= limit_ns) {
            TerminateSelf(1);
        }
        // Up to the next whole millisecond, like a millisecond-based wait.
        const s64 remaining_ms = (limit_ns - elapsed + 999'999) / 1'000'000;
        // The wait compares the word with 0, so a wake sent just before it is not lost. Rounding
        // up turns 1,500,000 ns left into 2 ms; rounding down would turn the last fraction into a
        // zero wait and spin.
        Host::WaitOnAddress(&g_watchdog_wake, 0, remaining_ms * 1'000'000);
    }
}

void FatalGraphicsError(std::string_view reason, std::string_view details) {
    if (g_taken.exchange(1) == 1) {
        return;
    }
    try {
        // Started before anything is written, so a hang in the log or the report is still bounded
        // by the limit.
        std::thread([] { FatalErrorWatchdog(); }).detach();
    } catch (const std::system_error&) {
        // Without a watchdog nothing would end the process: leave the trace and end it here.
        WriteClosingLineAndDump(reason, details);
        MarkLaunchSessionClosed();
        TerminateSelf(1);
    }
    WriteClosingLineAndDump(reason, details);
    g_watchdog_wake.exchange(1);
    Host::WakeByAddressSingle(&g_watchdog_wake);

    const u32 type = FatalErrorEvent.load();
    bool posted = false;
    if (type != 0) {
        SDL_Event event{};
        event.type = type;
        // SDL returns 1 only for a queued event; 0 means an event filter dropped it, which counts
        // as not handed over.
        posted = SDL_PushEvent(&event) == 1;
    }
    if (!posted) {
        MarkLaunchSessionClosed();
        TerminateSelf(1);
    }
}

} // namespace Zeph
