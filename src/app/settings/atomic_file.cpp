/*
 * Leaves the replacement itself to Host::ReplaceFileContents and turns the stage at which it
 * failed into an AtomicWriteError. The shorter overloads lead to the one with a caller-chosen
 * temporary path, so the mapping is made in one place.
 */
#include "app/settings/atomic_file.h"

#include <cerrno>

#include "host/error.h"
#include "host/file_open.h"
#include "host/file_replace.h"

namespace Zeph {

namespace {

// Being noreturn, it lets the cases below end without a break.
[[noreturn]] void Fail(AtomicWriteError::Stage stage, int error, const std::string& operation) {
    throw AtomicWriteError(stage, error, Host::FailureText(operation, error));
}

} // namespace

void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& temp) {
    const Host::ReplaceResult result = Host::ReplaceFileContents(path, bytes.data(), bytes.size(), temp);
    switch (result.stage) {
    case Host::ReplaceStage::None:
        return;
    // Both stages are reported as Write, which tells the caller that the target is untouched.
    case Host::ReplaceStage::Write:
    case Host::ReplaceStage::Commit:
        if (result.error == ELOOP) {
            // The temporary file is opened without following links.
            throw AtomicWriteError(AtomicWriteError::Stage::Write, result.error,
                                   Host::OpenFailureText("Write " + temp.string(), temp, result.error));
        }
        Fail(AtomicWriteError::Stage::Write, result.error, "Write " + temp.string());
    case Host::ReplaceStage::Replace:
    case Host::ReplaceStage::Sync:
        Fail(AtomicWriteError::Stage::Replace, result.error, "Replace " + path.string());
    }
}

void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temp = path;
    // Appended to the full name, which keeps it in the target's folder: a rename cannot cross file
    // systems.
    temp += ".tmp";
    WriteFileAtomically(path, bytes, temp);
}

void WriteFileAtomically(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
    WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace Zeph
