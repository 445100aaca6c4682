#pragma once
// ZIP archives for reader and install tests, with every field a reader checks open to a lie.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace TestSupport {

struct ZipEntry {
    std::string name = {};
    std::vector<u8> data = {};
    bool deflate = true;
    u16 flags = 0;
    std::optional<u16> method = {};            // default: 8 when deflate, else 0
    std::optional<u32> crc = {};               // default: the data's CRC-32
    std::optional<u32> uncompressed_size = {}; // default: the data's size
    std::optional<std::vector<u8>> payload = {}; // the stored bytes; default: data, deflated or not
};

// Local headers and payloads, the central directory, then the end record with a comment of
// `comment_length` bytes.
std::vector<u8> WriteZip(const std::vector<ZipEntry>& entries, std::size_t comment_length = 0);

// Raw deflate (no zlib header) of `data` at zlib's `level` (9: the best, 1: the fastest).
std::vector<u8> RawDeflate(const std::vector<u8>& data, int level = 9);

std::vector<u8> Bytes(const std::string& text);

} // namespace TestSupport
