/*
 * Computes where an element of a tiled surface lies, in plain integer arithmetic on the CPU.
 * Address is the entry point: it handles linear tiles itself, looks up other modes with ModeOf,
 * and chooses between the micro and the macro formula. Both formulas take the place within an 8 x
 * 8 micro tile from PixelIndex. Coordinates, pitch and height are in elements, and results are
 * byte offsets from the start of the level.
 */
#pragma once
#include <algorithm>
#include <bit>
#include <map>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orbis/common/types.h"

// A CPU reference of the GCN addressing, written from the hardware's description of its tile
// modes: what the shader must agree with byte for byte.
namespace TilingReference {

struct Mode {
    u32 arrayMode;
    std::string micro; // "display", "thin", "depth", "thick"
    // Slices stored together in one micro tile: 1 for thin modes and 4 for the thick ones listed
    // below.
    u32 thickness;
    u32 depthSplit;  // bytes; 0 when the split follows the samples
    // Multiplies the micro tile size to give the split when depthSplit is 0. Modes that are never
    // macro tiled leave it at 0.
    u32 sampleSplit;
    u32 pipes;
    std::string pipeConfig; // "P2", "8x16", "16x16"
};

inline Mode ModeOf(u32 tile) {
    switch (tile) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
        // The split doubles with the tile number, from 64 bytes for tile 0 to 1024 for tile 4.
        return {4, "depth", 1, 64u << tile, 0, 8, "16x16"};
    case 5:
        return {2, "depth", 1, 0, 0, 0, ""};
    case 9:
        return {2, "display", 1, 0, 0, 0, ""};
    case 10:
        return {4, "display", 1, 0, 2, 8, "16x16"};
    case 13:
        return {2, "thin", 1, 0, 0, 0, ""};
    case 14:
        return {4, "thin", 1, 0, 2, 8, "16x16"};
    case 19:
        return {3, "thick", 4, 0, 0, 0, ""};
    case 20:
        return {7, "thick", 4, 0, 1, 8, "16x16"};
    }
    // Marks the running test as failed without stopping it, so a missing mode cannot pass
    // unnoticed.
    ADD_FAILURE() << "no reference for tile " << tile;
    return {};
}

// The order in which coordinate bits make up the index of an element within its micro tile.
inline std::vector<std::string> PixelBits(const std::string& micro, u32 bits, u32 thickness) {
    std::string order;
    if (micro == "display") {
        // For display tiles the order depends on the element size. The first name is the lowest
        // bit of the index.
        order = bits == 8     ? "x0 x1 x2 y1 y0 y2"
                : bits == 16  ? "x0 x1 x2 y0 y1 y2"
                : bits == 32  ? "x0 x1 y0 x2 y1 y2"
                : bits == 64  ? "x0 y0 x1 x2 y1 y2"
                              : "y0 x0 x1 x2 y1 y2";
    } else if (micro == "thin" || micro == "depth") {
        // Bits of x and y alternate, whatever the element size.
        order = "x0 y0 x1 y1 x2 y2";
    } else {
        // Thick tiles mix two bits of z into the order, so an index covers 8 x 8 x 4 elements.
        order = bits <= 16   ? "x0 y0 x1 y1 z0 z1 x2 y2"
                : bits == 32 ? "x0 y0 x1 z0 y1 z1 x2 y2"
                             : "x0 y0 z0 x1 y1 z1 x2 y2";
        if (thickness == 8) {
            order += " z2";
        }
    }
    std::vector<std::string> out;
    std::istringstream in(order);
    for (std::string b; in >> b;) {
        out.push_back(b);
    }
    return out;
}

inline u64 PixelIndex(const Mode& m, u32 bits, u64 x, u64 y, u64 z) {
    // The order read once per mode and element size.
    thread_local std::map<std::tuple<std::string, u32, u32>, std::vector<std::string>> orders;
    // Inserts an empty order when the key is new, and only then is the text parsed. The map is per
    // thread, so no lock is needed.
    auto [it, added] = orders.try_emplace({m.micro, bits, m.thickness});
    if (added) {
        it->second = PixelBits(m.micro, bits, m.thickness);
    }
    u64 index = 0;
    const auto& order = it->second;
    for (size_t i = 0; i < order.size(); ++i) {
        const u64 v = order[i][0] == 'x' ? x : order[i][0] == 'y' ? y : z;
        // Entry i names the coordinate bit that becomes index bit i. In a thin tile, x = 5 and y =
        // 2 set x0, y1 and x2, which are bits 0, 3 and 4, so the index is 25. Higher coordinate
        // bits are left out, as they select the tile.
        index |= ((v >> (order[i][1] - '0')) & 1) << i;
    }
    return index;
}

inline u64 Bit(u64 v, u32 n) { return (v >> n) & 1; }

struct Macro {
    u32 banks, bankHeight, aspect, split;
};

inline Macro MacroOf(const Mode& m, u32 bits) {
    // The product thickness * bits * 8 is the size of a micro tile in bytes. Tile 14 with 32 bits
    // has 256 bytes, doubled by the sample split to 512, which is within the limits.
    const u32 split = m.depthSplit != 0 ? m.depthSplit : std::clamp(m.thickness * bits * 8 * m.sampleSplit, 256u, 1024u);
    const u32 tileBytes = std::min(m.thickness * bits * 8, split);
    u32 index = 0;
    // Finds the base-2 logarithm of the tile size over 64, rounded down. For 256 bytes it stops at
    // 2, which selects 16 banks, bank height 1 and aspect 2 below.
    while ((64u << (index + 1)) <= tileBytes) {
        ++index;
    }
    // Banks, bank height and aspect by index (bank width is 1 throughout).
    static const u32 banks[] = {16, 16, 16, 16, 8, 4, 2, 2};
    static const u32 heights[] = {4, 2, 1, 1, 1, 1, 1, 1};
    static const u32 aspects[] = {4, 2, 2, 2, 1, 1, 1, 1};
    return {banks[index], heights[index], aspects[index], split};
}

inline u64 Micro(const Mode& m, u32 bits, u64 x, u64 y, u64 z, u64 pitch, u64 height) {
    const u64 bpp = bits / 8;
    const u64 microBytes = 64 * m.thickness * bpp;
    const u64 sliceBytes = pitch * height * m.thickness * bpp;
    // Whole slabs come first, then micro tiles row by row, then the place inside the tile. With
    // tile 13, 32 bits and pitch 64, the element at (8, 8, 0) is in micro tile 9 and lies at 9 *
    // 256 = 2304.
    return (z / m.thickness) * sliceBytes + ((y / 8) * (pitch / 8) + x / 8) * microBytes + PixelIndex(m, bits, x, y, z) * bpp;
}

inline u64 MacroAddress(const Mode& m, u32 bits, u64 x, u64 y, u64 z, u64 pitch, u64 height) {
    const Macro t = MacroOf(m, bits);
    const u64 bpp = bits / 8;
    u64 element = PixelIndex(m, bits, x, y, z) * bpp;
    u64 microBytes = 64 * m.thickness * bpp;
    u64 slicesPerTile = 1;
    u64 splitSlice = 0;
    // A thin micro tile larger than the split is spread over several split slices. Tile 2 with 128
    // bits has 1024 bytes and a split of 256, so it takes four slices, and byte 704 becomes byte
    // 192 of split slice 2.
    if (m.thickness == 1 && microBytes > t.split) {
        slicesPerTile = microBytes / t.split;
        splitSlice = element / t.split;
        element %= t.split;
        microBytes = t.split;
    }
    // Size of a macro tile in elements. Tile 14 with 32 bits has 8 pipes, aspect 2, 16 banks and
    // bank height 1, which gives 128 x 64.
    const u64 tilePitch = 8 * m.pipes * t.aspect;
    const u64 tileHeight = 8 * t.bankHeight * t.banks / t.aspect;
    // The share of a macro tile that falls to one pipe and one bank. In the 128 x 64 example this
    // is 256 * 16 * 8 / 128 = 256 bytes.
    const u64 tileBytes = microBytes * (tilePitch / 8) * (tileHeight / 8) / (m.pipes * t.banks);
    const u64 tilesPerRow = pitch / tilePitch;
    const u64 sliceBytes = tilesPerRow * (height / tileHeight) * tileBytes;
    // An offset within a single pipe and bank. The pipe and bank numbers are worked out separately
    // and inserted into it at the end.
    const u64 total = sliceBytes * (splitSlice + slicesPerTile * (z / m.thickness)) +
                      ((y / tileHeight) * tilesPerRow + x / tilePitch) * tileBytes + element +
                      (((y / 8) % t.bankHeight) + ((x / 8) / m.pipes) % 1) * microBytes;
    // Pipe: P8_32x32_16x16.
    const u64 tx = x / 8, ty = y / 8;
    // Works on micro tile coordinates, and each result bit is an exclusive or. In the top row,
    // micro tile 1 goes to pipe 1 and micro tile 2 to pipe 3.
    const u64 pipe = (Bit(tx, 0) ^ Bit(ty, 0) ^ Bit(tx, 1)) | (Bit(tx, 1) ^ Bit(ty, 1)) << 1 | (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
    // The bank column changes every 8 * pipes elements and the bank row every 8 * bankHeight rows.
    const u64 bx = x / 8 / m.pipes, by = y / 8 / t.bankHeight;
    u64 bank = 0;
    switch (t.banks) {
    case 16:
        bank = (Bit(bx, 0) ^ Bit(by, 3)) | (Bit(bx, 1) ^ Bit(by, 2) ^ Bit(by, 3)) << 1 | (Bit(bx, 2) ^ Bit(by, 1)) << 2 |
               (Bit(bx, 3) ^ Bit(by, 0)) << 3;
        break;
    case 8:
        bank = (Bit(bx, 0) ^ Bit(by, 2)) | (Bit(bx, 1) ^ Bit(by, 1) ^ Bit(by, 2)) << 1 | (Bit(bx, 2) ^ Bit(by, 0)) << 2;
        break;
    case 4:
        bank = (Bit(bx, 0) ^ Bit(by, 1)) | (Bit(bx, 1) ^ Bit(by, 0)) << 1;
        break;
    case 2:
        bank = Bit(bx, 0) ^ Bit(by, 0);
        break;
    }
    // 2D thin: banks rotate by slice, and by split slice.
    const u64 sliceRotation = (t.banks / 2 - 1) * (z / m.thickness);
    const u64 splitRotation = (t.banks / 2 + 1) * splitSlice;
    bank = ((bank ^ sliceRotation) ^ splitRotation) % t.banks;
    const u32 bankBits = std::bit_width(t.banks) - 1;
    // The low 8 bits are the offset within 256 bytes, followed by three pipe bits, the bank bits
    // and the rest of the offset. For total 300, pipe 3, bank 5 and 16 banks this is 44 + 768 +
    // 10240 + 32768 = 43820.
    return (total % 256) | pipe << 8 | bank << 11 | (total / 256) << (11 + bankBits);
}

// Whether the level is addressed as micro tiles (1D modes, and 2D levels below one macro tile).
inline bool UsesMicro(const Mode& m, u32 bits, u64 pitch, u64 height) {
    if (m.arrayMode < 4) {
        return true;
    }
    const Macro t = MacroOf(m, bits);
    // A level smaller than a macro tile in either direction falls back to micro tiles. For tile 14
    // with 32 bits the macro tile is 128 x 64, so a 64 x 32 level does.
    return pitch < 8 * m.pipes * t.aspect || height < 8 * t.bankHeight * t.banks / t.aspect;
}

inline u64 Address(u32 tile, u32 bits, u64 x, u64 y, u64 z, u64 pitch, u64 height) {
    // Handled before the lookup, because ModeOf has no entry for these two linear tiles and would
    // report a failure.
    if (tile == 8 || tile == 31) {
        return ((z * height + y) * pitch + x) * (bits / 8);
    }
    const Mode m = ModeOf(tile);
    return UsesMicro(m, bits, pitch, height) ? Micro(m, bits, x, y, z, pitch, height)
                                             : MacroAddress(m, bits, x, y, z, pitch, height);
}

} // namespace TilingReference
