/*
 * Writes formatted messages to stderr and the log, and derives the key under which a shader's
 * driver binary is cached.
 */
#include "gpu/aot/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "orbis/common/log.h"

namespace Gpu::Aot {

void Report(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    std::fputs(text, stderr);
    // A cut text still ends in a null, so strlen gives the stored length, while n counts the uncut
    // text: 3,000 characters give n 3,000 but length 2,047.
    std::size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == '\n') {
        --length;
    }
    if (length > 0) {
        Common::Log::WriteLine(std::string_view(text, length));
    }
}

std::uint64_t DriverBinaryKey(std::uint64_t contentId, std::uint64_t driverIdentity) {
    std::uint8_t bytes[8];
    std::memcpy(bytes, &contentId, 8); // little-endian host
    return Zeph::PieceHash::RapidHash(bytes, 8, driverIdentity);
}

} // namespace Gpu::Aot
