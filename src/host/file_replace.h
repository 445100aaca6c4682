#pragma once
// Replacing a file as a whole so that a crash or a killed process never leaves it half-written:
// write a temporary file beside the target, sync it, rename it over the target, sync the folder.
#include <cstddef>
#include <filesystem>

namespace Host {

enum class ReplaceStage {
    None,    // success
    Write,   // the temporary file could not be made or written; the target is untouched
    Commit,  // the temporary file was written but could not be synced to the disk; the target is untouched
    Replace, // the rename over the target failed; the target is untouched
    Sync,    // the new contents are in place, but their folder could not be synced: a crash of the
             // machine may still bring the old contents back
};

struct ReplaceResult {
    int error = 0; // errno of the step that failed, 0 on success
    ReplaceStage stage = ReplaceStage::None;
};

// Appends ".tmp" to `path` in place and returns it: the name a whole-file writer writes first.
std::filesystem::path& TempPath(std::filesystem::path& path);

// `temp` must lie in the target's folder; empty means TempPath of the target. The temporary file is
// removed on every failure before the rename. Without `sync` neither the file nor its folder is
// synced: a killed process still never leaves the target half-written, but a crash of the machine
// may bring older contents back (for files rewritten often, whose owner syncs at its own points).
ReplaceResult ReplaceFileContents(const std::filesystem::path& target, const void* data, std::size_t size,
                                  const std::filesystem::path& temp = {}, bool sync = true);

} // namespace Host
