#pragma once
// The build's report lines ("AOT: ..."): to the standard error stream and, as raw lines, to the
// log at every debug level. Texts that come from data or contain '%' go in as "%s" arguments.
#include <cstdint>

namespace Gpu::Aot {

// Formats with printf rules into 2,048 bytes (longer text is cut), writes it to stderr, then logs
// it without its trailing line breaks; nothing is logged for a text of line breaks only.
[[gnu::format(printf, 1, 2)]] void Report(const char* format, ...);

// The key of a shader's driver binary in the shader cache: rapidhash of the content id's eight
// little-endian bytes, seeded with the driver identity.
std::uint64_t DriverBinaryKey(std::uint64_t contentId, std::uint64_t driverIdentity);

} // namespace Gpu::Aot
