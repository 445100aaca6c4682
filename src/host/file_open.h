#pragma once
// Opening files of folders someone else may have prepared: reads take regular files only (a FIFO
// or device would block or never end), and writes in the runtime's own folders never follow a
// link planted at the name.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Host {

// The error an open for reading gives for a FIFO, device or socket.
constexpr int kNotRegularFile = EINVAL;

// Opens a file for reading without blocking on special files: a regular file or a folder (whose
// reads fail) opens; a FIFO, device or socket is refused. Returns the descriptor, or -1 with
// `error` set (kNotRegularFile for the refused kinds).
int OpenForReading(const std::filesystem::path& path, int& error);

constexpr std::uintmax_t kReadWholeFileMax = 0x40000000;
// The whole regular file as bytes. Throws "Cannot open " (also for a FIFO, device or folder),
// "Invalid file size: " (over `limit`, checked before allocating) or "Cannot read " followed by
// the path.
std::vector<unsigned char> ReadWholeFile(const std::filesystem::path& path, std::uintmax_t limit = kReadWholeFileMax);

// Opens for writing with O_NOFOLLOW added to `flags`. Returns the descriptor, or -1 with
// `error` set (ELOOP when the name is a symbolic link).
int OpenNoFollow(const std::filesystem::path& path, int flags, int mode, int& error);

// Opens for reading a file the runtime keeps in a folder of its own (saves, caches, settings),
// where another program, a sync tool or a broken disk may have left anything. It is taken only
// when it is a regular file (a FIFO, device, socket or folder is refused without blocking) of at
// most `max_bytes`, reached through no link that leads out of `folder`. Returns the descriptor
// with `size` set, or -1 with `error` (ENOENT when nothing is there, kNotRegularFile, EXDEV for a
// link out of the folder, EFBIG past the cap, else the host's) and `why`, a sentence naming the
// file and what was refused.
int OpenKeptFile(const std::filesystem::path& path, const std::filesystem::path& folder, std::uint64_t max_bytes,
                 std::uint64_t& size, int& error, std::string& why);
// The whole of such a file under the same rules; false with `error` and `why` as above.
bool ReadKeptFile(const std::filesystem::path& path, const std::filesystem::path& folder, std::uint64_t max_bytes,
                  std::vector<std::uint8_t>& out, int& error, std::string& why);

// "<path> is a symbolic link" / "<path> is not a regular file" for those failures of the two
// opens above, else the usual failure text of `operation`.
std::string OpenFailureText(const std::string& operation, const std::filesystem::path& path, int error);

// A file's size and last write time (links followed), the time in Windows file-time units: 100 ns
// since 1601-01-01. False when the file cannot be examined.
bool FileSizeAndWriteTime(const std::filesystem::path& path, std::uint64_t& size, std::int64_t& writeTime);

} // namespace Host
