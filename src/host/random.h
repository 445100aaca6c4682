#pragma once
// The host's random source.
#include <cstddef>
#include <cstdint>

namespace Host {

// Fills `size` bytes from the kernel's random source; false when it cannot be read.
bool RandomBytes(void* out, std::size_t size);
// A fresh random (version 4, variant 1) UUID in its 16-byte layout; false when no random bytes
// could be had.
bool CreateUuid(std::uint8_t out[16]);

} // namespace Host
