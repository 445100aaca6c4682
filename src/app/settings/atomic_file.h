#pragma once
// Replacing a file so that a reader, a crash or a killed process sees either the old content or
// the new one, never a mix: write a temporary file beside the target, sync it, rename it over the
// target and sync the folder.
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Zeph {

class AtomicWriteError : public std::runtime_error {
public:
    // Write: the temporary file could not be made, written or synced; the target is untouched.
    // Replace: the rename over the target, or the sync of its folder, failed.
    enum class Stage { Write, Replace };

    AtomicWriteError(Stage stage, int error_number, const std::string& message)
        : std::runtime_error(message), stage_(stage), error_number_(error_number) {}

    Stage stage() const { return stage_; }
    int error_number() const { return error_number_; }

private:
    Stage stage_;
    int error_number_;
};

// Replaces `path` with `bytes` through "<path>.tmp". Throws AtomicWriteError; the temporary file
// is removed on every failure before the rename.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes);
void WriteFileAtomically(const std::filesystem::path& path, std::span<const unsigned char> bytes);
// The same through a temporary file of the caller's choice, which must be in the target's folder.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& temp);

} // namespace Zeph
