#pragma once
// The running process: its executable, its command line, ending it at once, and starting the
// desktop's file manager.
#include <filesystem>
#include <string>
#include <vector>

namespace Host {

// Ends the process at once with `code`: no destructors, exit handlers or stream flushes run.
[[noreturn]] void TerminateProcess(int code);
// Full path of the running executable. Throws std::runtime_error on failure.
std::filesystem::path ExecutablePath();
// The process's own arguments, the program name first (from /proc/self/cmdline).
std::vector<std::string> CommandLineArguments();
// Value of an environment variable, or nullptr when it is not set.
const char* GetEnv(const char* name);
// Opens `folder` in the desktop's file manager without waiting for it; false when it cannot start.
bool OpenInFileManager(const std::string& folder);

} // namespace Host
