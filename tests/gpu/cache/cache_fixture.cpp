/*
 * Lays out cache files from raw field values and reads them back with a minimal walk, so tests can
 * use bytes that the cache did not write. File joins the fixed header and the records from Encode,
 * and Compressed fills a record with a zstd payload. Module supplies repeatable payloads that
 * compress well. Walk lists records by position and neither checks the header nor unpacks
 * anything.
 */
#include "cache_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <zstd.h>

namespace CacheTest {

// Shifting fixes the byte order whatever the host uses: 0x01020304 becomes 04 03 02 01.
std::string Le32(u32 v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>(v >> (8 * i));
    }
    return s;
}

std::string Le64(u64 v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) {
        s[i] = static_cast<char>(v >> (8 * i));
    }
    return s;
}

std::string Encode(const Raw& r) {
    // Zero counts as set, so a record can claim to be empty; only a negative value falls back to
    // the real length. The length lies at 28 in the 32-byte record header.
    const u32 stored = r.stored_size_field >= 0 ? static_cast<u32>(r.stored_size_field) : static_cast<u32>(r.stored.size());
    return Le64(r.id) + Le64(r.aux) + Le32(r.kind) + Le32(r.sub) + Le32(r.raw_size) + Le32(stored) + r.stored;
}

std::string File(const std::vector<Raw>& records) {
    std::string out = kHeader;
    for (const Raw& r : records) {
        out += Encode(r);
    }
    return out;
}

std::string Zstd(const std::string& raw) {
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
    // The return value is either a length or an error code, so it must be tested before it is used
    // as a size.
    if (ZSTD_isError(n)) {
        throw std::runtime_error("zstd");
    }
    out.resize(n);
    return out;
}

Raw Compressed(u32 kind, u64 id, const std::string& payload, u64 aux, u32 sub) {
    return Raw{id, aux, kind, sub, static_cast<u32>(payload.size()), Zstd(payload)};
}

std::string Pairs(const std::vector<std::pair<u64, u64>>& pairs) {
    std::string s;
    for (const auto& [a, b] : pairs) {
        s += Le64(a) + Le64(b);
    }
    return s;
}

std::string Words(const std::vector<u64>& words) {
    std::string s;
    for (u64 w : words) {
        s += Le64(w);
    }
    return s;
}

std::vector<u32> Module(u32 seed, std::size_t words) {
    std::vector<u32> w(words);
    const u32 preamble[] = {0x07230203, 0x00010300, 0x00080001, 0x00000040, 0x00000000};
    // The + 1 makes seed 0 start at 1, since the xorshift steps below would never leave 0.
    u32 x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < words; ++i) {
        if (i < 5) {
            w[i] = preamble[i];
            continue;
        }
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Mostly repeating instruction shapes with a few varying operands, as real modules have.
        w[i] = (i % 4 == 0) ? (0x0004003Bu + (x & 0x3)) : (i % 4 == 1 ? static_cast<u32>(i / 4) : (x & 0xFF));
    }
    return w;
}

std::string AsBytes(const std::vector<u32>& words) {
    std::string s(words.size() * 4, '\0');
    std::memcpy(s.data(), words.data(), s.size());
    return s;
}

std::vector<Seen> Walk(const std::string& file) {
    std::vector<Seen> out;
    // Records begin behind the 12 bytes of kHeader.
    std::size_t pos = 12;
    while (pos + 32 <= file.size()) {
        u64 id;
        u32 kind, sub, stored;
        std::memcpy(&id, file.data() + pos, 8);
        std::memcpy(&kind, file.data() + pos + 16, 4);
        std::memcpy(&sub, file.data() + pos + 20, 4);
        std::memcpy(&stored, file.data() + pos + 28, 4);
        // A record whose stated length runs past the end of the file stops the walk and is not
        // listed.
        if (pos + 32 + stored > file.size()) {
            break;
        }
        out.push_back({kind, sub, pos, id});
        pos += 32 + stored;
    }
    return out;
}

std::string ReadFile(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace CacheTest
