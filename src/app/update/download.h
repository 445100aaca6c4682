#pragma once
// Fetching from the release service: one HTTPS GET into memory with a size limit and time-outs,
// and the archive's SHA-256 digest.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph {

// Throws std::runtime_error carrying `message`; every updater failure with a message of its own
// goes through it.
[[noreturn]] void ThrowRuntimeError(const std::string& message);

namespace Update {

inline constexpr const char* kUserAgent = "ZEPHostrevel-updater/2";
// The most the result buffer reserves up front.
inline constexpr u64 kReserveCap = 134'217'728;

// The body of a 200 answer to a GET of `url`, which must be https (redirects are followed, to
// https only; peer and host are always verified). At most `max_bytes`; `operation_ms` bounds the
// connection (name look-up, connect, handshake) and every stall of the transfer, counted from the
// last byte received (or from the request, before the first), `total_ms` the whole, checked after
// each piece received. `trusted_certificates`, when set, replaces the system's certificate store
// (tests). Throws through ThrowRuntimeError.
std::vector<u8> Download(const std::string& url, u64 max_bytes, u32 operation_ms, u32 total_ms,
                         const std::filesystem::path& trusted_certificates = {});

// "GitHub answered HTTP {}."
std::string HttpStatusMessage(int status);

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const void* data, std::size_t size);

// Throws "The ZIP does not match the release checksum." unless the archive has `size` bytes and
// `digest` is "sha256:" and its digest.
void VerifyAsset(const std::vector<u8>& archive, u64 size, const std::string& digest);

} // namespace Update
} // namespace Zeph
