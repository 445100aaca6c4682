#pragma once
// Opening files of folders someone else may have prepared: reads take regular files only (a FIFO
// or device would block or never end), and writes in the runtime's own folders never follow a
// link planted at the name.
#include <cerrno>
#include <filesystem>
#include <string>

namespace Host {

// The error an open for reading gives for a FIFO, device or socket.
constexpr int kNotRegularFile = EINVAL;

// Opens a file for reading without blocking on special files: a regular file or a folder (whose
// reads fail) opens; a FIFO, device or socket is refused. Returns the descriptor, or -1 with
// `error` set (kNotRegularFile for the refused kinds).
int OpenForReading(const std::filesystem::path& path, int& error);

// Opens for writing with O_NOFOLLOW added to `flags`. Returns the descriptor, or -1 with
// `error` set (ELOOP when the name is a symbolic link).
int OpenNoFollow(const std::filesystem::path& path, int flags, int mode, int& error);

// "<path> is a symbolic link" / "<path> is not a regular file" for those failures of the two
// opens above, else the usual failure text of `operation`.
std::string OpenFailureText(const std::string& operation, const std::filesystem::path& path, int error);

} // namespace Host
