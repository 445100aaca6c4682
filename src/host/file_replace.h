#pragma once
// Replacing a file as a whole so that a crash never leaves it half-written.
#include <cstddef>
#include <filesystem>

namespace Host {

// Writes `size` bytes to "<target>.tmp", syncs it, renames it over `target` and syncs the folder.
// Returns 0, or the errno of the step that failed (the temporary file is then removed).
int ReplaceFileContents(const std::filesystem::path& target, const void* data, std::size_t size);

} // namespace Host
