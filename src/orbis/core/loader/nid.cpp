/*
 * Turns symbol names into the 11-character NIDs used as lookup keys. NidOfSymbolName picks the
 * path: a name that FuncNameValue can parse already carries its 64-bit value, and any other name
 * is hashed with the suffix by ComputeNid. Both paths end in EncodeNid, so the results share one
 * format.
 */
#include "orbis/core/loader/nid.h"

#include <cstring>
#include <vector>

namespace Core::Loader {

namespace {

// s must be 1 to 31, since a shift by 32 is undefined.
constexpr u32 Rotl(u32 v, int s) { return (v << s) | (v >> (32 - s)); }

void Sha1Block(std::array<u32, 5>& h, const u8* p) {
    u32 w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = (u32{p[4 * i]} << 24) | (u32{p[4 * i + 1]} << 16) | (u32{p[4 * i + 2]} << 8) | p[4 * i + 3];
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        u32 f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const u32 t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

std::array<u8, 20> Sha1(const void* data, std::size_t size) {
    std::array<u32, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const u8* p = static_cast<const u8*>(data);
    std::size_t left = size;
    while (left >= 64) {
        Sha1Block(h, p);
        p += 64;
        left -= 64;
    }
    u8 tail[128] = {};
    std::memcpy(tail, p, left);
    tail[left] = 0x80;
    // The 0x80 byte and the 8-byte bit length need 9 bytes after the data: 55 left over bytes
    // still fit one block, 56 need a second.
    const std::size_t tail_size = left < 56 ? 64 : 128;
    const u64 bits = static_cast<u64>(size) * 8;
    for (int i = 0; i < 8; ++i) {
        tail[tail_size - 1 - i] = static_cast<u8>(bits >> (8 * i));
    }
    Sha1Block(h, tail);
    if (tail_size == 128) {
        Sha1Block(h, tail + 64);
    }
    std::array<u8, 20> out{};
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            out[4 * i + j] = static_cast<u8>(h[i] >> (24 - 8 * j));
        }
    }
    return out;
}

std::string EncodeNid(u64 value) {
    std::string nid(kNidLength, 'A');
    for (int i = 0; i < 10; ++i) {
        nid[i] = kNidAlphabet[(value >> (58 - 6 * i)) & 63];
    }
    // The ten groups used bits 63 to 4, so four bits remain and the index is at most 60. Value 1
    // gives index 4, hence "AAAAAAAAAAE".
    nid[10] = kNidAlphabet[(value & 15) * 4];
    return nid;
}

std::string ComputeNid(std::string_view name) {
    std::vector<u8> buffer(name.size() + kNidSuffix.size());
    std::memcpy(buffer.data(), name.data(), name.size());
    std::memcpy(buffer.data() + name.size(), kNidSuffix.data(), kNidSuffix.size());
    const auto digest = Sha1(buffer.data(), buffer.size());
    u64 x = 0;
    // Going down from byte 7 makes digest[0] the lowest byte, so the first NID character comes
    // from the top six bits of digest[7].
    for (int i = 7; i >= 0; --i) {
        x = (x << 8) | digest[i];
    }
    return EncodeNid(x);
}

std::optional<u64> FuncNameValue(std::string_view name) {
    constexpr std::string_view prefix = "Func_";
    // The exact length check means 16 digits fill the 64 bits without overflow.
    if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) {
        return std::nullopt;
    }
    u64 value = 0;
    for (char c : name.substr(prefix.size())) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<u64>(digit);
    }
    return value;
}

std::string NidOfSymbolName(std::string_view name) {
    if (const auto value = FuncNameValue(name)) {
        return EncodeNid(*value);
    }
    return ComputeNid(name);
}

std::string EncodeId(u16 id) {
    std::string out;
    // Leading zero digits are dropped, but the last digit is always written: 0 gives "A", 64 gives
    // "BA" and 4096 gives "BAA". A u16 divided by 4096 is at most 15, so this digit needs no
    // modulo.
    if (id >= 4096) {
        out += kNidAlphabet[id / 4096];
    }
    if (id >= 64) {
        out += kNidAlphabet[(id / 64) % 64];
    }
    out += kNidAlphabet[id % 64];
    return out;
}

} // namespace Core::Loader
