/*
 * Carries a failed check to its end: the entry points log the text, show it in a dialog and then
 * break into the crash filter. g_fatal_once lets a single caller reach the dialog, and the
 * per-thread t_showing tells that caller's thread from the others.
 */
#include "orbis/common/assert.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <fmt/format.h>

#include "host/dialog.h"
#include "orbis/common/log.h"

namespace Common {

namespace {
std::atomic<int> g_fatal_once{0};
thread_local bool t_showing = false;
std::atomic<DispatcherRemover> g_remover{nullptr};

std::string Cut(std::string text, std::size_t max) {
    if (text.size() > max) {
        text.resize(max);
    }
    return text;
}

// A failed check may come from a thread that holds the log mutex (or from inside the log), so the
// report must never wait for it without bound.
void LogCritical(std::string_view message) {
    Log::TryWriteLine(Log::FormatLine(Log::Class::Debug, Log::Level::Critical, message));
}
} // namespace

void SetDispatcherRemover(DispatcherRemover remover) { g_remover.store(remover); }

std::string FatalErrorText(std::string_view text) {
    return "The game hit a fatal error and has to close.\n\n" + std::string(text);
}

void ShowFatalError(std::string_view text) {
    // The exchange lets just one caller see 0, even when several threads fail at once.
    if (g_fatal_once.exchange(1) == 1) {
        // A second failure on the thread that showed the dialog returns to its caller; sleeping
        // here could leave an open dialog stuck.
        if (t_showing) {
            return;
        }
        // Other threads wait here so that they cannot reach the breakpoint and end the process
        // while the dialog is open.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    t_showing = true;
    Host::ShowMessageBox("Pale Oath Saga", FatalErrorText(text), Host::DialogIcon::Error);
}

std::string AssertDialogText(const char* file, int line, const char* function, std::string_view message) {
    // Cutting the message to 1023 first keeps 256 of the 1279 characters for the blank line and
    // the position.
    const std::string formatted = Cut(std::string(message), kAssertMessageMax);
    return Cut(fmt::format("{}\n\n{}:{} ({})", formatted, file, line, function), kAssertDialogMax);
}

void ShowAssertDialog(const char* file, int line, const char* function, std::string_view message) {
    ShowFatalError(AssertDialogText(file, line, function, message));
}

void BreakIntoCrashFilter() {
    const DispatcherRemover remover = g_remover.load();
    // A remover that fails leads to exit code 1 instead of the breakpoint, which a dispatcher
    // still in the chain could catch.
    if (remover == nullptr || remover()) {
        __asm__ volatile("int3");
        return;
    }
    LOG_CRITICAL(Core, "Failed to remove exception handler.");
    std::exit(1);
}

void Unreachable() {
    BreakIntoCrashFilter();
    // Runs if execution resumes after the breakpoint; a noreturn function must not return.
    throw std::runtime_error("Unreachable code");
}

void AssertFail(const char* file, int line, const char* function, std::string_view message) {
    LogCritical(message);
    ShowAssertDialog(file, line, function, message);
    BreakIntoCrashFilter();
}

void ReportUnreachable(const char* file, int line, const char* function, std::string_view message) {
    LogCritical(message);
    ShowAssertDialog(file, line, function, message);
    Unreachable();
}

void AssertFailMessage(std::string_view text) {
    if (Log::Enabled(Log::Class::Debug, Log::Level::Critical)) {
        LogCritical(fmt::format("Assertion Failed!\n{}", text));
    }
    ShowFatalError(Cut(fmt::format("Assertion Failed!\n{}", text), kAssertMessageMax));
    BreakIntoCrashFilter();
}

} // namespace Common
