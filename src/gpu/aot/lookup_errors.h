#pragma once
// The failure texts the build's callers match for a failed lookup and a failed folder walk;
// the standard library's own texts differ between implementations, so these are thrown here.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "orbis/common/checked_lookup.h"

namespace Gpu::Aot {

using Common::CheckedAt;
using Common::ThrowBadSubscript;
using Common::ThrowMissingKey;

// `operation` is the walk's step: "recursive_directory_iterator::recursive_directory_iterator",
// "recursive_directory_iterator::operator++" or "directory_entry::status".
[[noreturn]] inline void ThrowWalkError(const char* operation, const std::filesystem::path& path,
                                        const std::error_code& error) {
    throw std::runtime_error(std::string(operation) + ": " + error.message() + ": \"" + path.string() + "\"");
}

} // namespace Gpu::Aot
