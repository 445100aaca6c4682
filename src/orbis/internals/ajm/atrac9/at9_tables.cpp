/*
 * Computes the decoder's constant tables: sine and cosine factors, the transform's output order,
 * overlap windows, gradient curves and a direct look-up for each Huffman codebook. At9GetTables
 * runs Build under a once flag, so concurrent first callers wait for a single build and then share
 * it. The look-up arrays sit in the same heap block as the tables that point into them, so those
 * pointers stay valid as long as the tables do.
 */
#include "orbis/internals/ajm/atrac9/at9_tables.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

namespace Libraries::Ajm {

namespace {

// Build stretches this curve to each length l by taking entry i * 48 / l: length 4 takes entries
// 0, 12, 24 and 36, which gives 1, 4, 16, 27.
constexpr s32 kGradientBase[48] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  5,  5,  6,
                                   7,  8,  9,  10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22, 23, 24,
                                   25, 26, 26, 27, 27, 28, 28, 28, 29, 29, 29, 29, 30, 30, 30, 30};

struct Storage {
    At9Tables tables{};
    // 256 entries limit these books to a max_length of 8, and the 1024 below to 10.
    u16 sf_lookup[13][256]{};
    u16 spectrum_lookup[2][8][4][1024]{};
};

std::unique_ptr<Storage> Build() {
    auto s = std::make_unique<Storage>();
    At9Tables& t = s->tables;
    for (int k = 0; k <= 8; ++k) {
        const int n = 1 << k;
        for (int i = 0; i < n; ++i) {
            const double angle = std::numbers::pi * (4.0 * i + 1.0) / (4.0 * n);
            t.sin[k][i] = std::sin(angle);
            t.cos[k][i] = std::cos(angle);
            const int g = i ^ (i >> 1);
            int r = 0;
            for (int b = 0; b < k; ++b) {
                r |= ((g >> b) & 1) << (k - 1 - b);
            }
            // r is the bit-reversed Gray code of i; its low bit picks the half, the rest the place
            // in it. With k = 3, i = 4 gives g = 6, r = 3 and entry 4 + 1 = 5.
            t.output_order[k][i] = static_cast<u16>((r & 1) * (n / 2) + (r >> 1));
        }
    }
    for (int power = 6; power <= 8; ++power) {
        const int n = 1 << power;
        double w[256];
        for (int i = 0; i < n; ++i) {
            w[i] = (std::sin(std::numbers::pi * ((i + 0.5) / n - 0.5)) + 1.0) / 2.0;
        }
        for (int i = 0; i < n; ++i) {
            // w[i] and w[n - 1 - i] add up to 1, so the divisor cannot be zero.
            t.imdct_window[power - 6][i] = w[i] / (w[i] * w[i] + w[n - 1 - i] * w[n - 1 - i]);
        }
    }
    for (int slot = 0; slot < 13; ++slot) {
        const At9CodebookData& book = kScaleFactorBooks[slot];
        t.scale_factor[slot].data = &book;
        t.scale_factor[slot].lookup = s->sf_lookup[slot];
        t.scale_factor[slot].max_length = book.max_length;
        At9BuildHuffmanLookup(book, s->sf_lookup[slot]);
    }
    for (int set = 0; set < 2; ++set) {
        for (int row = 0; row < 8; ++row) {
            for (int idx = 0; idx < 4; ++idx) {
                const At9CodebookData& book = kSpectrumBooks[set][row][idx];
                t.spectrum[set][row][idx].data = &book;
                t.spectrum[set][row][idx].lookup = s->spectrum_lookup[set][row][idx];
                t.spectrum[set][row][idx].max_length = book.max_length;
                At9BuildHuffmanLookup(book, s->spectrum_lookup[set][row][idx]);
            }
        }
    }
    for (int l = 1; l <= 48; ++l) {
        for (int i = 0; i < l; ++i) {
            t.gradient[l - 1][i] = kGradientBase[i * 48 / l];
        }
    }
    return s;
}

} // namespace

void At9BuildHuffmanLookup(const At9CodebookData& book, u16* lookup) {
    const int max = book.max_length;
    std::fill(lookup, lookup + (1u << max), 0);
    for (int s = 0; s < book.symbols; ++s) {
        const int len = book.lengths[s];
        if (len == 0) {
            continue;
        }
        // A short code owns every index it is a prefix of: with max 3, the 2-bit code 10 fills
        // entries 4 and 5.
        const u32 first = static_cast<u32>(book.codes[s]) << (max - len);
        for (u32 j = 0; j < (1u << (max - len)); ++j) {
            lookup[first + j] = static_cast<u16>(s);
        }
    }
    // Bits that start no code read as symbol 0, with symbol 0's length.
    for (u32 j = 0; j < (1u << max); ++j) {
        lookup[j] = static_cast<u16>(lookup[j] | book.lengths[lookup[j]] << 8);
    }
}

const At9Tables& At9GetTables() {
    static std::once_flag once;
    static std::unique_ptr<Storage> storage;
    std::call_once(once, [] { storage = Build(); });
    return storage->tables;
}

} // namespace Libraries::Ajm
