#pragma once
// Process-level helpers shared by the entry, the dialogs, the fatal-error and restart paths and
// the tools: where the executable lives, failure texts, ending at once, the user folder, whole-file
// reads, UTF-8 paths and command-line quoting.
#include <filesystem>
#include <string>
#include <vector>

#include "host/file_open.h"

namespace Zeph {

// Folder of the running executable. Throws std::runtime_error on failure.
std::filesystem::path ExecutableFolder();
// "{operation} failed (errno N: text)" for the calling thread's last host error, read first.
std::string Win32FailureText(const std::string& operation);
// Ends the process at once with `exit_code`; nothing else runs.
[[noreturn]] void TerminateSelf(int exit_code);
// The process-wide user folder once start-up has set it, else the relative "_ostrevel_".
const std::filesystem::path& UserFolder();
// Set once by start-up, before other threads read it.
void SetUserFolder(const std::filesystem::path& folder);
// The whole-file reader lives in the host layer so the game library can read archives too.
using Host::kReadWholeFileMax;
using Host::ReadWholeFile;
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(const std::string& text);
// The path as UTF-8 text; a path that is not valid UTF-8 throws std::system_error. Unused by the
// runtime on this host: its paths are already UTF-8 bytes and go into messages as they are.
std::string PathToUtf8(const std::filesystem::path& path);

} // namespace Zeph
