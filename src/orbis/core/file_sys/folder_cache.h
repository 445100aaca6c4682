#pragma once
// Remembered listings of host folders, kept true by the host's change reports (inotify): a folder
// is read once, and read again only after the host reports a change in it. Lookups of names in a
// remembered folder need no system call, so a path can be resolved, case-insensitively, without
// touching the disk. Where the host cannot report changes (no inotify, too many watches, a folder
// that cannot be read) nothing is remembered and the callers take their slower, uncached way.
#include <filesystem>
#include <optional>
#include <string_view>

#include "orbis/common/types.h"
#include "orbis/core/file_sys/file.h"

namespace Core::FileSys {

// Where `relative` (already cleaned) lies below `root`: the host path with each existing
// component in its on-disk case (the exact name first, else the first case variant listed), and
// what is there; a missing tail is joined as given. Nothing when the listings cannot answer it:
// a link on the way (whose target may change unseen), or a folder that is not watched.
std::optional<BackendEntry> LocateListed(const std::filesystem::path& root, std::string_view relative);

// Takes in the host's pending change reports and answers a counter that moves whenever a
// remembered folder may have changed since. One non-blocking read when folders are watched.
u64 FolderChanges();

// Forgets every remembered listing (tests that change folders behind the cache's back).
void ForgetFolders();

} // namespace Core::FileSys
