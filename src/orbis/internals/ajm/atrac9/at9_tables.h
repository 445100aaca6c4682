#pragma once
// The ATRAC9 codebooks and band-extension scales, generated at build time from the published
// tables into this layout, plus the lookup tables built from them once per process.
#include "orbis/common/types.h"

namespace Libraries::Ajm {

struct At9CodebookData {
    s32 symbols = 0;
    s32 values = 0;      // per symbol
    s32 log2_values = 0;
    s32 bits = 0;        // per value
    s32 max_length = 0;  // 0 for an empty codebook
    u8 lengths[256] = {};
    u16 codes[256] = {};
};

#include "at9_tables.inc"

// A codebook with its lookup table: 2^max_length entries, each the symbol whose code is a prefix
// in its low byte and that code's length above it, so that a read takes one look-up.
struct At9Codebook {
    const At9CodebookData* data = nullptr;
    const u16* lookup = nullptr;
    s32 max_length = 0;
};

struct At9Tables {
    At9Codebook scale_factor[13];
    At9Codebook spectrum[2][8][4];
    s32 gradient[48][48];       // [length - 1][i]
    double sin[9][256];
    double cos[9][256];
    // Where output j of a transform of 2^k values is: the entry of the permuted interleaved order
    // with real parts first and imaginary parts after them.
    u16 output_order[9][256];
    double imdct_window[3][256]; // by frame-samples power 6, 7, 8
};

// Built on first use; read-only afterwards and shared by every decoder.
const At9Tables& At9GetTables();

// Fills the 2^max_length entries of `lookup` for `book`.
void At9BuildHuffmanLookup(const At9CodebookData& book, u16* lookup);

} // namespace Libraries::Ajm
