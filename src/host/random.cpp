/*
 * Draws bytes from getrandom until the buffer is full, and stamps a UUID's fixed bits over sixteen
 * of them.
 */
#include "host/random.h"

#include <cerrno>
#include <sys/random.h>

namespace Host {

bool RandomBytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool CreateUuid(std::uint8_t out[16]) {
    if (!RandomBytes(out, 16)) {
        return false;
    }
    // Only the marker bits change: 0xFF becomes 0x4F here and 0xBF in byte 8.
    out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);
    out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
    return true;
}

} // namespace Host
