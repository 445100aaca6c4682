#pragma once
// T# words for tests, encoded field by field from the descriptor's bit layout.
#include <array>

#include "orbis/common/types.h"

namespace TestSupport {

struct TSharpFields {
    u64 address = 0x200000000;
    u32 dataFormat = 10; // 8_8_8_8
    u32 numberFormat = 0;
    u32 width = 64;
    u32 height = 64;
    u32 pitch = 64;
    u32 depth = 1; // depth, or layers (cubes: cube count)
    u32 lastLevel = 0;
    u32 tileIndex = 8;
    u32 type = 9;
    bool pow2Pad = false;
};

inline std::array<u32, 8> TSharpWords(const TSharpFields& f) {
    std::array<u32, 8> w{};
    w[0] = static_cast<u32>(f.address >> 8);
    w[1] = static_cast<u32>((f.address >> 40) & 0x3F) | (f.dataFormat & 0x3F) << 20 | (f.numberFormat & 0xF) << 26;
    w[2] = ((f.width - 1) & 0x3FFF) | ((f.height - 1) & 0x3FFF) << 14;
    w[3] = 0xFAC | (f.lastLevel & 0xF) << 16 | (f.tileIndex & 0x1F) << 20 | (f.pow2Pad ? 1u : 0u) << 25 |
           (f.type & 0xF) << 28;
    w[4] = ((f.depth - 1) & 0x1FFF) | ((f.pitch - 1) & 0x3FFF) << 13;
    return w;
}

} // namespace TestSupport
