#pragma once
// The last stop of a dying process: the crash filter, which tells the player what happened, and
// the once-only crash report beside the log, shared with the other dying paths (abort, pure
// virtual call, fatal graphics error).
#include <filesystem>
#include <string>
#include <string_view>

#include "orbis/common/types.h"

namespace Core::Signals {
struct ExceptionPointers;
struct ExceptionRecord;
} // namespace Core::Signals

namespace Zeph {

inline constexpr u32 kWaitForever = 0xFFFFFFFF;

// Sets the dump folder (the log file's folder) and the log path the dying paths write. Until it
// runs no report is written. Also starts the report writer thread, so that writing a report
// later needs nothing from the failing thread. Returns false when a path does not fit.
bool SetCrashPaths(const std::filesystem::path& log_path);
// The log path set above, empty before.
std::filesystem::path CrashLogPath();

// Installs CrashFilter at the end of the signal chain and as the guest-fault filter's crash
// filter.
void InstallCrashFilter();

// Returns 1; the caller ends the process with the exception code, or for a sent signal with the
// signal's default action.
int CrashFilter(Core::Signals::ExceptionPointers* pointers);

// Ends the process with `signal` at its default action, from any thread, a handler of that signal
// included. Async-signal-safe.
[[noreturn]] void EndWithDefaultAction(int signal);

// Writes one report per process at most, from a thread other than the caller, waiting up to
// `wait_ms` for it; logs "Crash ({reason}): {file}" and writes the log file. Without exception
// pointers the caller's own context is reported with the code 0xE0000001.
void WriteCrashDump(const Core::Signals::ExceptionPointers* pointers, const char* reason, u32 wait_ms);

// Bounded end of a dying path. A thread that dies while it or another thread holds the
// allocator's or the log's lock can block for ever in the steps that follow its fault (the log
// line, the log file, the message). Once a dying path is armed, the report writer watches it: when
// the dying thread makes no progress for the stall limit, the writer writes the report itself if
// it was not written, appends the crash lines to the log file directly and ends the process the
// way the dying path would have.
// Abort: SIGABRT at its default action, as abort ends. DefaultAction: the armed fault's signal at
// its default action (a sent signal ends the process as it would without the runtime).
enum class DyingEnd { ExitWithCode, Abort, DefaultAction };
// First call wins; a later call from the same thread counts as progress, and one from any other
// thread never returns, so that a second dying thread cannot end the process while the first
// one's report is still being written. With a fault, the exit status is the low byte of its
// exception code, and the writer can write the report from the fault's context.
void ArmDyingWatch(const Core::Signals::ExceptionPointers* pointers, const char* reason, DyingEnd end);
// The dying thread got past a step that could block.
void MarkDyingProgress();
// The dying thread is past every step that can block on a lock; the watch ends. From any other
// thread this only counts as progress.
void ReleaseDyingWatch();
// True once a dying path is armed: that path ends the process, with its own status.
bool Dying();
// Returns at once unless a dying path is armed; then never: a game's own exit racing a crash on
// another thread must not end the process with the game's status (0 for a crashed run).
void AwaitDyingPath();
// For the thread that found the display gone: a dying path's box closes with the display, and
// what the path does after its box may need the display connection that this thread holds. Once
// the path is past its report (it released its watch), the process ends here as the path ends it.
// Returns at once unless a dying path is armed.
void EndDyingPathOnDisplayLoss();
inline constexpr s64 kDyingStallLimitNs = 10'000'000'000;
void SetDyingStallLimit(s64 ns); // tests

// The message of the crash filter: "Crash: exception {code:#010x} at {location}", for an access
// violation followed by " (reading|writing|executing {address:#x})", for a sent signal by
// " ({signal name} sent by process {pid}, user {uid})". Async-signal-safe.
std::size_t FormatCrashMessage(const Core::Signals::ExceptionRecord& record, char* out, std::size_t size);

// The report's file name ("" when none was written).
std::string CrashDumpName();

// "ZEPH-crash-YYYY-MM-DD_hh-mm-ss.dmp".
std::string CrashDumpFileName(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second);

// Where an address lies: "{module}+{offset:#x}" for a host module or a recorded guest module,
// else "{address:#x}". Async-signal-safe; writes into `out` and returns its length.
std::size_t DescribeLocation(u64 address, char* out, std::size_t size);

} // namespace Zeph
