#pragma once
// Failed checks are never recovered from: they are logged, shown once in the fatal-error dialog,
// and the process breaks into the crash filter, which writes a crash report and ends it.
#include <string>
#include <string_view>
#include <fmt/core.h>

namespace Common {

// The dialog's limits: the message and the whole text are cut at these lengths.
constexpr std::size_t kAssertMessageMax = 1023;
constexpr std::size_t kAssertDialogMax = 1279;

// Logs `message` (class Debug, critical), shows the dialog with its source position and breaks.
void AssertFail(const char* file, int line, const char* function, std::string_view message);
// As AssertFail, then ends as an unreachable path: returns only by throwing.
[[noreturn]] void ReportUnreachable(const char* file, int line, const char* function, std::string_view message);
// A failed check known only by its text (also the UI library's assertion handler).
void AssertFailMessage(std::string_view text);

// Formats "{message}\n\n{file}:{line} ({function})" within the limits and shows it.
void ShowAssertDialog(const char* file, int line, const char* function, std::string_view message);
// The text ShowAssertDialog shows, for tests.
std::string AssertDialogText(const char* file, int line, const char* function, std::string_view message);
// The once-only fatal-error dialog. A second caller on another thread never returns.
void ShowFatalError(std::string_view text);
// The dialog's full text for a given message.
std::string FatalErrorText(std::string_view text);

// Removes the guest-fault dispatcher from the signal chain and executes a breakpoint, which the
// crash filter turns into a report. Returns only if a debugger resumes.
void BreakIntoCrashFilter();
// Ends an unreachable path: breaks, then throws std::runtime_error("Unreachable code").
[[noreturn]] void Unreachable();

// The signal layer registers how the guest-fault dispatcher is taken out of the chain; until it
// does, there is nothing to remove.
using DispatcherRemover = bool (*)();
void SetDispatcherRemover(DispatcherRemover remover);

template <typename... Args>
void AssertFailFormat(const char* file, int line, const char* function, fmt::format_string<Args...> format,
                      Args&&... args) {
    AssertFail(file, line, function, fmt::vformat(format, fmt::make_format_args(args...)));
}

template <typename... Args>
[[noreturn]] void UnreachableFormat(const char* file, int line, const char* function,
                                    fmt::format_string<Args...> format, Args&&... args) {
    ReportUnreachable(file, line, function, fmt::vformat(format, fmt::make_format_args(args...)));
}

} // namespace Common

#define ASSERT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            ::Common::AssertFail(__FILE__, __LINE__, __func__, "Assertion Failed!\n");            \
        }                                                                                          \
    } while (false)

#define ASSERT_MSG(cond, format, ...)                                                              \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            ::Common::AssertFailFormat(__FILE__, __LINE__, __func__, "Assertion Failed!\n" format, \
                                       ##__VA_ARGS__);                                             \
        }                                                                                          \
    } while (false)

#define UNREACHABLE() ::Common::ReportUnreachable(__FILE__, __LINE__, __func__, "Unreachable code!\n")
#define UNREACHABLE_MSG(format, ...)                                                               \
    ::Common::UnreachableFormat(__FILE__, __LINE__, __func__, "Unreachable code!\n" format, ##__VA_ARGS__)
