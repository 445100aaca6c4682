/*
 * Starts the log, formats the processor line and routes aborts into the crash report. A SIGABRT
 * enters AbortHandler, which may log a foreign sender, and goes on to OnAbortSignal, which writes
 * the report and does not return to the interrupted code. A pure virtual call writes a report
 * under its own reason first and then aborts.
 */
#include "app/crash/host_preparation.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

#include "app/crash/crash.h"
#include "app/shell/shell.h"
#include "host/cpu_flags.h"
#include "orbis/common/debug.h"
#include "orbis/common/false_positives.h"
#include "orbis/common/log.h"
#include "orbis/core/signals/exception.h"

namespace Zeph {

namespace {
// One text per thread: StartupError returns a reference to the calling thread's string, so a
// message set on another thread is not seen, and the next set or clear changes what the reference
// shows.
thread_local std::string t_startup_error;

void AbortHandler(int signal, siginfo_t* info, void*) {
    // It may interrupt guest code that left the alignment-check flag set.
    Host::ClearGuestFlagsInHandler();
    // Another process's SIGABRT is no abort of ours; the log names who sent it.
    if (info != nullptr && Core::Signals::IsSentSignal(info->si_code) && info->si_pid != getpid()) {
        char line[96];
        // At most 95 characters are written, and end.out points just past the last one stored, so
        // the length stays within the buffer even when the text is cut. No terminating zero is
        // needed.
        const auto end = fmt::format_to_n(line, sizeof(line) - 1, "SIGABRT sent by process {}, user {}",
                                          info->si_pid, info->si_uid);
        Common::Log::TryWriteLine(std::string_view(line, static_cast<std::size_t>(end.out - line)));
    }
    OnAbortSignal(signal);
}
} // namespace

void SetStartupError(std::string_view message) {
    t_startup_error = IsValidUtf8(std::string(message)) ? std::string(message) : std::string("Runtime initialization failed");
}

const std::string& StartupError() { return t_startup_error; }
void ClearStartupError() { t_startup_error.clear(); }

std::string SeatText(const std::vector<u32>& seats, unsigned role, unsigned index) {
    const std::size_t n = seats.size();
    if (n == 0) {
        return "none";
    }
    std::size_t k = std::size_t{role} + index;
    if (k >= n) {
        const std::size_t b = n - 1;
        const std::size_t hi = std::min<std::size_t>(b, 6);
        const std::size_t lo = std::min<std::size_t>(b, 2);
        // Positions past the end bounce between hi and lo, naming each turning point twice. With 8
        // seats hi is 6 and lo is 2, so positions 8 to 17 give 6, 5, 4, 3, 2, 2, 3, 4, 5, 6 and
        // position 18 starts again at 6. With one seat hi and lo are both 0 and the result is
        // always 0.
        const std::size_t r = (k - n) % ((hi - lo) * 2 + 2);
        k = r <= hi - lo ? hi - r : 2 * lo + r - hi - 1;
    }
    const u32 seat = seats[k];
    const u32 group = seat & 0xFFFF;
    const u32 number = (seat >> 16) & 0xFF;
    // 0x00050001 prints as "1.5", and 0x00050000, being in group 0, as plain "5".
    return group == 0 ? fmt::format("{}", number) : fmt::format("{}.{}", group, number);
}

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
std::string CpuLine(const CpuLayout& c) {
    std::string seats;
    if (c.seats.empty()) {
        seats = "none";
    } else {
        seats = "Game:Main " + SeatText(c.seats, 0, 0) + ", GPU thread " + SeatText(c.seats, 1, 0) + ", workers";
        // Workers take list positions 2 to 6, which is why the recorders below start at 7.
        for (unsigned i = 0; i <= 4; ++i) {
            seats += " " + SeatText(c.seats, 2, i);
        }
        seats += ", recorders";
        // Lists one seat fewer than recording_threads. Adding 1 to j, not subtracting 1 from the
        // unsigned count, keeps a count of 0 from wrapping into a huge loop.
        for (unsigned j = 0; j + 1 < c.recording_threads; ++j) {
            seats += " " + SeatText(c.seats, 7, j);
        }
    }
    return fmt::format("CPU: {} cores ({} fast), {} logical processors{}; {} recording threads, {} shader "
                       "threads, {} video decode threads; Game:Main and GPU thread priority {}; seats "
                       "(logical processor): {}",
                       c.cores, c.fast_cores, c.logical_processors, c.process_affinity ? " (process affinity)" : "",
                       c.recording_threads, c.shader_threads, c.video_decode_threads,
                       c.above_normal_priority ? "above normal" : "normal", seats);
}
ZEPH_GCC_FALSE_POSITIVE_END

void StartLog(const std::filesystem::path& log_path) {
    const u32 level = Common::DebugLevel();
    if (level == 0) {
        return;
    }
    setenv("ZEPH_DEBUG", level == 2 ? "2" : "1", 1);
    Common::Log::Flush(log_path);
    Common::Log::WriteLine(fmt::format("ZEPH Orbis runtime initialization; debug mode {}", level));
}

void InstallCrashHandling(const std::filesystem::path& log_path) {
    InstallCrashFilter();
    SetCrashPaths(log_path);
    struct sigaction action {};
    action.sa_sigaction = &AbortHandler;
    sigemptyset(&action.sa_mask);
    // SA_SIGINFO selects the three-argument handler that receives the sender's process id.
    // SA_ONSTACK runs it on the thread's alternate signal stack where one is set up, so an abort
    // on an exhausted stack can still be handled.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGABRT, &action, nullptr);
}

void PrepareHost(const std::filesystem::path& log_path, const CpuLayout& layout) {
    StartLog(log_path);
    Common::Log::WriteLine(CpuLine(layout));
    InstallCrashHandling(log_path);
}

void OnAbortSignal(int) {
    ArmDyingWatch(nullptr, "abort or std::terminate", DyingEnd::Abort);
    WriteCrashDump(nullptr, "abort or std::terminate", 60'000);
    ReleaseDyingWatch();
    // Returning would end the process only under abort, which raises the signal again; one sent
    // by another process would leave the game running with its one report spent.
    EndWithDefaultAction(SIGABRT);
}

} // namespace Zeph

// The C++ run time's pure-virtual-call handler: a report with its own reason, then abort.
extern "C" void __cxa_pure_virtual() {
    Zeph::ArmDyingWatch(nullptr, "pure virtual call", Zeph::DyingEnd::Abort);
    Zeph::WriteCrashDump(nullptr, "pure virtual call", 60'000);
    std::abort();
}
