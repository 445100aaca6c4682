/*
 * Decodes ATRAC9 frames into 16-bit PCM. At9SetupFromConfig must accept a configuration word
 * first; it links frame, blocks and channels inside one At9Decoder. Atrac9Decode then takes one
 * frame per call and unpacks every block before synthesising any, so a frame that fails to unpack
 * leaves the PCM and overlap buffers untouched. Unpacking turns bits into scale factors,
 * precisions and quantised values; synthesis dequantises, shares joint stereo units, scales,
 * extends the band and runs the inverse transform. Frames must come in stream order, since band
 * parameters, scale factors, noise state and overlap carry over between them.
 */
#include "orbis/internals/ajm/atrac9/at9_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "orbis/internals/ajm/atrac9/at9_tables.h"

namespace Libraries::Ajm {

namespace {

// Sample rate in Hz by the 4-bit index of the configuration word. Indices from 8 on count as
// high_sample_rate, so 44100 and 48000 occur twice, with different frame lengths and band limits.
constexpr s32 kSampleRates[16] = {11025, 12000, 16000, 22050, 24000, 32000,  44100,  48000,
                                  44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
// Log2 of the samples per frame, 6 to 8, so 64 to 256 samples. The inverse transform relies on
// this range for its 256-entry work buffer and its window index k - 6.
constexpr s32 kFramePower[16] = {6, 6, 7, 7, 7, 8, 8, 8, 6, 6, 7, 7, 7, 8, 8, 8};

using BT = At9BlockType;
// Block count, channel count and block types. A stereo block carries two channels and the others
// one, and the block order fixes the output channel order. Index 3 gives 2 + 1 + 1 + 2 = 6
// channels.
constexpr At9ChannelConfig kChannelConfigs[6] = {
    {1, 1, {BT::Mono, BT::None, BT::None, BT::None, BT::None}},
    {2, 2, {BT::Mono, BT::Mono, BT::None, BT::None, BT::None}},
    {1, 2, {BT::Stereo, BT::None, BT::None, BT::None, BT::None}},
    {4, 6, {BT::Stereo, BT::Mono, BT::Lfe, BT::Stereo, BT::None}},
    {5, 8, {BT::Stereo, BT::Mono, BT::Lfe, BT::Stereo, BT::Stereo}},
    {2, 4, {BT::Stereo, BT::Stereo, BT::None, BT::None, BT::None}},
};

// Unit u covers the spectrum values from kUnitIndex[u] up to, not including, kUnitIndex[u + 1];
// the last entry closes unit 29.
constexpr s32 kUnitIndex[31] = {0,  2,  4,  6,  8,  10, 12,  14,  16,  20,  24,  28,  32,  40,  48, 56,
                                64, 72, 80, 88, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256};
// Codebook group by unit, following the unit's width: group 0 for 2 values, 1 for 4, 2 for 8 and 3
// for 16.
constexpr s32 kUnitCodebook[30] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
// Units covered by a number of bands. The 19 entries reach the largest count a field can give, 3 +
// 15 = 18.
constexpr s32 kBandUnits[19] = {0, 4, 8, 10, 12, 13, 14, 15, 16, 18, 20, 21, 22, 23, 24, 25, 26, 28, 30};
constexpr s32 kMinBandCount[2] = {3, 1};
constexpr s32 kMaxExtensionBand[2] = {18, 16};
// Precisions below this limit are Huffman coded, the others are plain signed fields. AllocateUnits
// gives at least 1, so the high sample rates, with limit 1, never use Huffman codes.
constexpr s32 kLargestHuffmanPrecision[2] = {7, 1};
// Band limit by sample rate index, which keeps the units inside the frame. At index 0, 8 bands are
// 16 units and end at value 64, the whole frame; at index 15, 16 bands are 26 units and end at 192
// of 256.
constexpr s32 kMaxBandCount[16] = {8, 8, 12, 12, 12, 18, 18, 18, 8, 8, 12, 12, 12, 16, 16, 16};

// Amounts ReadSfDelta subtracts: a row per 3-bit weight, a column per unit.
constexpr s32 kSfWeights[8][32] = {
    {0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 2, 3, 2, 3, 3, 4, 4, 4, 4, 4, 4, 5, 5, 6, 6, 7, 7, 8, 10, 12, 12, 12},
    {3, 2, 2, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 2, 3, 3, 4, 5, 7, 10, 10, 10},
    {0, 2, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 8, 9, 12, 12, 12},
    {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 7, 8, 8, 10, 11, 11, 12, 13, 13, 13, 13},
    {0, 2, 2, 3, 3, 4, 4, 5, 4, 5, 5, 5, 5, 6, 7, 8, 8, 8, 8, 9, 9, 9, 10, 10, 11, 12, 12, 13, 13, 14, 14, 14},
    {1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 5, 6, 7, 7, 9, 11, 11, 11},
    {0, 5, 8, 10, 11, 11, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 12, 12, 12, 12,
     13, 15, 15, 15},
    {0, 2, 3, 4, 5, 6, 6, 7, 7, 8, 8, 8, 9, 9, 10, 10, 10, 11, 11, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 15,
     15, 15},
};

// Band extension: (A unit, B unit, band) by unit count 13..20.
constexpr s32 kBexGroup[8][3] = {{16, 21, 0}, {18, 22, 1}, {20, 22, 2}, {21, 22, 3},
                                 {21, 22, 3}, {23, 24, 4}, {23, 24, 4}, {24, 24, 5}};
// Number of extension values by mode and band group. Groups 0 to 2 have values in mode 4 alone,
// groups 3 to 5 in modes 0, 2 and 3; mode 1 has none, as its levels come from scale factors.
constexpr s32 kBexValueCount[5][6] = {
    {0, 0, 0, 4, 4, 2}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 2, 2, 1}, {0, 0, 0, 2, 2, 2}, {1, 1, 1, 0, 0, 0}};
// Widths of those values in reading order: mode 0 in group 3 takes 5 + 4 + 3 + 3 = 15 bits.
constexpr s32 kBexValueBits[5][6][4] = {
    {{0}, {0}, {0}, {5, 4, 3, 3}, {4, 4, 3, 4}, {4, 5}},
    {{0}, {0}, {0}, {0}, {0}, {0}},
    {{0}, {0}, {0}, {6, 6}, {6, 6}, {6}},
    {{0}, {0}, {0}, {4, 4}, {4, 4}, {4, 4}},
    {{3}, {3}, {3}, {0}, {0}, {0}},
};

struct StepTables {
    // Step for a value of p + 1 bits. For p = 3 it is 2 / 15, so the 4-bit values -8 to 7 become
    // about -1.07 to 0.93.
    double coarse[16];
    // Step of the refinement for precision beyond 15; its values span about half a coarse step of
    // precision 15 to either side.
    double fine[16];
    // Gain of scale factor i, a factor of two apart: 1 for 15, 65536 for 31.
    double scale[32];
};

// Built on the first call; C++ initialises a function-local static once even when several threads
// arrive together.
const StepTables& Steps() {
    static const StepTables steps = [] {
        StepTables s{};
        for (int p = 0; p < 16; ++p) {
            s.coarse[p] = 2.0 / (std::ldexp(1.0, p + 1) - 1.0);
        }
        // Needs coarse[15], so it cannot be merged into the loop above.
        for (int p = 0; p < 16; ++p) {
            s.fine[p] = s.coarse[15] * s.coarse[p] / 2.0;
        }
        for (int i = 0; i < 32; ++i) {
            s.scale[i] = std::ldexp(1.0, i - 15);
        }
        return s;
    }();
    return steps;
}

// Rounds to the nearest integer, halves upwards, and clamps. The negated comparison also catches
// NaN, which becomes -32768. Clamping comes before the cast because converting an out-of-range
// double to s32 is undefined.
inline s16 RoundToS16(double x) {
    const double v = x + 0.5;
    if (!(v > -32768.0)) {
        return -32768;
    }
    if (v >= 32767.0) {
        return 32767;
    }
    // floor without a library call: truncation, one lower for negative non-integers.
    s32 i = static_cast<s32>(v);
    // -2.7 becomes v = -2.2, truncates to -2, which is above v, and is lowered to -3. -2.5 becomes
    // exactly -2 and stays.
    i -= static_cast<double>(i) > v;
    return static_cast<s16>(i);
}

// RoundToS16 of two values at once, as 32-bit integers in the low half. The maximum takes its
// second operand for NaN, as the scalar form gives the low end for it.
inline __m128i RoundPairToS16(__m128d x) {
    __m128d v = _mm_add_pd(x, _mm_set1_pd(0.5));
    v = _mm_min_pd(_mm_max_pd(v, _mm_set1_pd(-32768.0)), _mm_set1_pd(32767.0));
    const __m128i truncated = _mm_cvttpd_epi32(v);
    const __m128d above = _mm_cmpgt_pd(_mm_cvtepi32_pd(truncated), v);
    // A true comparison is a lane of ones, which reads as -1 in each 32-bit half. The shuffle
    // places one half of both masks beside the two integers, so adding them lowers those that were
    // truncated upwards.
    return _mm_add_epi32(truncated, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 1, 2, 0)));
}

// The reader's Peek, here where the unpacking loops can inline it.
inline u32 PeekBits(const At9BitReader& r, int n) {
    // Position and length count bits. Readers advance the position even past the end, where this
    // yields zeros, so a short frame still unpacks without touching bytes outside the buffer.
    const s64 left = r.length - r.position;
    if (left <= 0 || n <= 0) {
        return 0;
    }
    const int take = left < n ? static_cast<int>(left) : n;
    const s64 byte = r.position >> 3;
    const int shift = static_cast<int>(r.position & 7);
    u64 window = 0;
    // The fast path needs eight whole bytes from here on. The swap makes the first stream byte the
    // most significant one, as bits are taken from the top.
    if ((r.length >> 3) - byte >= 8) {
        std::memcpy(&window, r.data + byte, 8);
        window = __builtin_bswap64(window);
    } else {
        // Near the end: only the bytes that exist, zeros after them.
        const s64 bytes = (r.length + 7) >> 3;
        for (int i = 0; i < 8; ++i) {
            window = (window << 8) | (byte + i < bytes ? r.data[byte + i] : 0);
        }
    }
    // Drops the bits of the first byte already consumed and keeps the top ones; take is at least
    // 1, so the shift stays below 64. With 3 bits left and n = 5, the 3 bits move up by 2, as if
    // zeros followed them.
    const u64 bits = (window << shift) >> (64 - take);
    return static_cast<u32>(bits << (n - take));
}

// Reads a two's complement field; n must be at least 1. Flipping the sign bit and then subtracting
// it extends the sign: for n = 3, binary 101 is 5, 5 ^ 4 = 1 and 1 - 4 = -3.
inline s32 ReadSignedBits(At9BitReader& r, int n) {
    const u32 v = PeekBits(r, n);
    r.position += n;
    const u32 sign = 1u << (n - 1);
    return static_cast<s32>((v ^ sign) - sign);
}

// Peeks as many bits as the longest code has. The table entry holds the symbol in its low byte and
// the code's length above it, so the position moves by the matching code's own length.
u32 ReadHuffman(At9BitReader& r, const At9Codebook& book) {
    const u32 entry = book.lookup[PeekBits(r, book.max_length)];
    r.position += entry >> 8;
    return entry & 0xFF;
}

// The sign extension of ReadSignedBits for a value already taken from a Huffman symbol.
s32 SignExtend(u32 v, int bits) {
    const u32 sign = 1u << (bits - 1);
    return static_cast<s32>((v ^ sign) - sign);
}

// --- Band parameters, gradient, stereo and extension side information ------------------------

s32 ReadBandParams(At9Block& b, At9BitReader& r) {
    // Returns 0 or an error code, as the other readers do. The results stay in the block, because
    // a later frame with reuse_band_params skips this function and relies on them.
    const At9Config& cfg = *b.config;
    const s32 m = kMinBandCount[cfg.high_sample_rate];
    const s32 x = kMaxExtensionBand[cfg.high_sample_rate];
    b.band_count = m + static_cast<s32>(r.Read(4));
    if (b.band_count > kMaxBandCount[cfg.sample_rate_index]) {
        return AT9_ERROR_BAND_COUNT;
    }
    b.unit_count = kBandUnits[b.band_count];
    if (b.type == BT::Stereo) {
        // Below this band both channels are coded; from here up to band_count one channel's values
        // serve both. It therefore cannot lie above band_count.
        b.stereo_band = m + static_cast<s32>(r.Read(4));
        if (b.stereo_band > b.band_count) {
            return AT9_ERROR_BAND_COUNT;
        }
        b.stereo_unit_count = kBandUnits[b.stereo_band];
    } else {
        // stereo_unit_count is left alone here; UnpackBlock uses unit_count for blocks that are
        // not stereo.
        b.stereo_band = b.band_count;
    }
    b.bex_enabled = static_cast<s32>(r.Read(1));
    if (b.bex_enabled) {
        b.extension_band = m + static_cast<s32>(r.Read(4));
        // The extension begins where the coded bands end, so it may not end below them.
        if (b.extension_band < b.band_count || b.extension_band > x) {
            return AT9_ERROR_BAND_COUNT;
        }
        b.extension_unit_count = kBandUnits[b.extension_band];
    } else {
        // Makes the extended range equal to the coded one, so ReadScaleFactors can use
        // extension_unit_count in both cases.
        b.extension_band = b.band_count;
        b.extension_unit_count = b.unit_count;
    }
    return 0;
}

// Mode 0 sends both ends of the ramp; the other modes send its start and fix the end at unit 31
// and value 31. The checks must pass before At9BuildGradient uses the units as array indices.
s32 ReadGradient(At9Block& b, At9BitReader& r) {
    b.gradient_mode = static_cast<s32>(r.Read(2));
    if (b.gradient_mode > 0) {
        b.gradient_end_unit = 31;
        b.gradient_end_value = 31;
        b.gradient_start_unit = static_cast<s32>(r.Read(5));
        b.gradient_start_value = static_cast<s32>(r.Read(5));
    } else {
        b.gradient_start_unit = static_cast<s32>(r.Read(6));
        // Six bits plus one give 1 to 64, hence the limit of 47 below.
        b.gradient_end_unit = static_cast<s32>(r.Read(6)) + 1;
        b.gradient_start_value = static_cast<s32>(r.Read(5));
        b.gradient_end_value = static_cast<s32>(r.Read(5));
    }
    b.gradient_boundary = static_cast<s32>(r.Read(4));
    if (b.gradient_boundary > b.unit_count) {
        return AT9_ERROR_GRADIENT_BOUNDARY;
    }
    if (b.gradient_start_unit > 47) {
        return AT9_ERROR_GRADIENT_START_UNIT;
    }
    if (b.gradient_end_unit > 47) {
        return AT9_ERROR_GRADIENT_END_UNIT;
    }
    if (b.gradient_end_unit < b.gradient_start_unit) {
        return AT9_ERROR_GRADIENT_ORDER;
    }
    if (b.gradient_start_value > 31) {
        return AT9_ERROR_GRADIENT_START_VALUE;
    }
    if (b.gradient_end_value > 31) {
        return AT9_ERROR_GRADIENT_END_VALUE;
    }
    return 0;
}

} // namespace

// Fills the per-unit amounts that AllocateUnits subtracts, so larger entries cost precision. Units
// before the ramp get the start value, units from end_unit on the end value, and a table curve
// joins the two. Nothing is checked here: ReadGradient has already bounded the units, whose
// distance picks the curve.
void At9BuildGradient(At9Block& b) {
    const s32 start_unit = b.gradient_start_unit;
    const s32 end_unit = b.gradient_end_unit;
    const s32 start_value = b.gradient_start_value;
    const s32 end_value = b.gradient_end_value;
    for (s32 i = 0; i < end_unit; ++i) {
        b.gradient[i] = start_value;
    }
    // Writes up to and including unit_count, one entry past the last unit. A ramp that ends beyond
    // the units needs no end value.
    if (end_unit <= b.unit_count) {
        for (s32 i = end_unit; i <= b.unit_count; ++i) {
            b.gradient[i] = end_value;
        }
    }
    const s32 n = end_unit - start_unit;
    const s32 d = end_value - start_value;
    // Equal units mean a jump without a ramp, and for equal values the flat fill is already right.
    if (n > 0 && d != 0) {
        const s32* curve = At9GetTables().gradient[n - 1];
        for (s32 i = start_unit; i < end_unit; ++i) {
            const s32 c = curve[i - start_unit];
            if (d > 0) {
                // The ramp starts one past the start value and the curve is scaled to the
                // remaining d - 1. From 4 to 10, d is 6, and a curve value of 16 gives 4 + 1 +
                // trunc(16 * 5 / 31) = 7. The falling case mirrors this.
                b.gradient[i] = start_value + 1 + static_cast<s32>(std::trunc(c * ((d - 1) / 31.0)));
            } else {
                b.gradient[i] = start_value - 1 - static_cast<s32>(std::trunc(c * ((-d - 1) / 31.0)));
            }
        }
    }
}

namespace {

// Signs are sent for the joint units alone, the same range SynthesizeBlock copies from the primary
// channel. A nonzero sign negates the copy.
void ReadStereoParams(At9Block& b, At9BitReader& r) {
    b.primary_channel = static_cast<s32>(r.Read(1));
    b.has_joint_stereo_signs = static_cast<s32>(r.Read(1));
    if (b.has_joint_stereo_signs) {
        for (s32 i = b.stereo_unit_count; i < b.unit_count; ++i) {
            b.joint_stereo_signs[i] = static_cast<s32>(r.Read(1));
        }
    } else {
        b.joint_stereo_signs.fill(0);
    }
}

// Needs a unit count of 13 to 20, which UnpackBlock checks before the first call.
s32 BexBand(const At9Block& b) { return kBexGroup[b.unit_count - 13][2]; }

// The mode selects the field widths, so bex_mode and bex_value_count must be set before this.
void ReadBexValues(At9Channel& c, s32 band, At9BitReader& r) {
    for (s32 k = 0; k < c.bex_value_count; ++k) {
        c.bex_values[k] = static_cast<s32>(r.Read(kBexValueBits[c.bex_mode][band][k]));
    }
}

// The field order is uneven: with band extension, a stereo block has channel 1's mode before the
// flag for extension data and channel 0's after it. Other blocks have a single bit in the first
// place, which is skipped.
s32 ReadExtensionParams(At9Block& b, At9BitReader& r) {
    s32 band = 0;
    const bool stereo = b.type == BT::Stereo;
    if (b.bex_enabled) {
        band = BexBand(b);
        if (stereo) {
            const s32 bits = static_cast<s32>(r.Read(2));
            // Groups 0 to 2 use mode 4 whatever the two bits hold, yet the bits must be read to
            // keep the position right. Groups 3 to 5 take them as mode 0 to 3.
            b.channels[1].bex_mode = band < 3 ? 4 : bits;
            b.channels[1].bex_value_count = kBexValueCount[b.channels[1].bex_mode][band];
        } else {
            r.position += 1;
        }
    }
    b.has_extension_data = static_cast<s32>(r.Read(1));
    if (!b.has_extension_data) {
        return 0;
    }
    if (!b.bex_enabled) {
        // Without band extension the payload is not used for synthesis; its length in bits is
        // stepped over.
        b.extension_mode = static_cast<s32>(r.Read(2));
        b.extension_data_length = static_cast<s32>(r.Read(5));
        r.position += b.extension_data_length;
        return 0;
    }
    const s32 bits = static_cast<s32>(r.Read(2));
    b.channels[0].bex_mode = band < 3 ? 4 : bits;
    b.channels[0].bex_value_count = kBexValueCount[b.channels[0].bex_mode][band];
    b.extension_data_length = static_cast<s32>(r.Read(5));
    if (b.extension_data_length > 0) {
        const s64 start = r.position;
        ReadBexValues(b.channels[0], band, r);
        if (stereo) {
            ReadBexValues(b.channels[1], band, r);
        }
        // Values that need more bits than declared make the frame invalid. Two channels in mode 0
        // of group 3 need 15 + 15 = 30 bits, within the 31 the length field can state.
        if (r.position > start + b.extension_data_length) {
            return AT9_ERROR_BEX_LENGTH;
        }
    }
    return 0;
}

// --- Scale factors -----------------------------------------------------------------------------

void ReadSfDelta(At9Channel& c, s32 count, At9BitReader& r) {
    // Codes each scale factor as a step from the one before, then adds a common base and subtracts
    // a weight curve. The field width, 3 to 6 bits, also picks the codebook.
    const At9Tables& t = At9GetTables();
    const s32 weight = static_cast<s32>(r.Read(3));
    const s32 base = static_cast<s32>(r.Read(5));
    const s32 bits = static_cast<s32>(r.Read(2)) + 3;
    const s32 mask = (1 << bits) - 1;
    auto& sf = c.scale_factors;
    if (count > 0) {
        sf[0] = static_cast<s32>(r.Read(bits));
    }
    for (s32 i = 1; i < count; ++i) {
        // The sum wraps at the field width, so an unsigned step can also go down: with 3 bits, 6
        // plus 3 is 9 & 7 = 1.
        sf[i] = (sf[i - 1] + static_cast<s32>(ReadHuffman(r, t.scale_factor[bits]))) & mask;
    }
    // A pass of its own, because the steps above build on values without these offsets. Results
    // can leave 0 to 31; ReadScaleFactors rejects them.
    for (s32 i = 0; i < count; ++i) {
        sf[i] += base - kSfWeights[weight][i];
    }
}

// Fields of 2 to 5 bits. Five bits cover 0 to 31 by themselves, so no base is read then. With
// fewer, the sum can pass 31, as in 31 + 15 = 46, which the caller rejects.
void ReadSfFixed(At9Channel& c, s32 count, At9BitReader& r) {
    const s32 bits = static_cast<s32>(r.Read(2)) + 2;
    const s32 base = bits < 5 ? static_cast<s32>(r.Read(5)) : 0;
    for (s32 i = 0; i < count; ++i) {
        c.scale_factors[i] = base + static_cast<s32>(r.Read(bits));
    }
}

// Codes signed distances from a baseline with codebooks 9 to 12, for widths of 2 to 5 bits. Units
// past the end of the baseline have plain 5-bit values.
void ReadSfDistance(At9Channel& c, s32 count, const s32* baseline, s32 baseline_count, At9BitReader& r) {
    const At9Tables& t = At9GetTables();
    const s32 bits = static_cast<s32>(r.Read(2)) + 2;
    const At9Codebook& book = t.scale_factor[bits + 7];
    const s32 k = std::min(baseline_count, count);
    for (s32 i = 0; i < k; ++i) {
        const s32 v = SignExtend(ReadHuffman(r, book), bits);
        // Wraps modulo 32, so 30 plus 3 gives 1 and the result is in range by construction.
        c.scale_factors[i] = (baseline[i] + v) & 31;
    }
    for (s32 i = std::max(k, 0); i < count; ++i) {
        c.scale_factors[i] = static_cast<s32>(r.Read(5));
    }
}

// Combines the wrapped steps of ReadSfDelta, here 1 to 4 bits wide, with a baseline in place of
// the weight curve.
void ReadSfDeltaBaseline(At9Channel& c, s32 count, const s32* baseline, s32 baseline_count, At9BitReader& r) {
    const At9Tables& t = At9GetTables();
    const s32 base = static_cast<s32>(r.Read(5));
    const s32 bits = static_cast<s32>(r.Read(2)) + 1;
    const s32 mask = (1 << bits) - 1;
    auto& sf = c.scale_factors;
    sf[0] = static_cast<s32>(r.Read(bits));
    const s32 k = std::max(std::min(count, baseline_count), 0);
    for (s32 i = 1; i < k; ++i) {
        sf[i] = (sf[i - 1] + static_cast<s32>(ReadHuffman(r, t.scale_factor[bits]))) & mask;
    }
    for (s32 i = 0; i < k; ++i) {
        // The base is stored with a bias of 16: a raw value of 5, baseline 12 and base 14 give 5 +
        // 12 + 14 - 16 = 15.
        sf[i] += baseline[i] + base - 16;
    }
    for (s32 i = k; i < count; ++i) {
        sf[i] = static_cast<s32>(r.Read(5));
    }
}

// Covers the extension units as well as the coded ones. The same sf_mode selects different methods
// for the two channels: channel 1 can build on channel 0 of this frame, so channel 0 must be read
// first. Methods based on the previous frame are refused in the first frame of a superframe, where
// no earlier frame may be assumed.
s32 ReadScaleFactors(At9Block& b, At9Channel& c, At9BitReader& r) {
    c.scale_factors.fill(0);
    c.sf_mode = static_cast<s32>(r.Read(2));
    const s32 count = b.extension_unit_count;
    const bool first = b.first_in_superframe != 0;
    // The previous frame's values with its unit count, or channel 0's of this frame.
    const s32* previous = c.previous_scale_factors.data();
    // UnpackBlock updates this count after its last channel, so it still belongs to the previous
    // frame here.
    const s32 previous_count = std::min(b.previous_unit_count, 31);
    const s32* primary = b.channels[0].scale_factors.data();
    if (c.channel_index == 0) {
        switch (c.sf_mode) {
        case 0:
            ReadSfDelta(c, count, r);
            break;
        case 1:
            ReadSfFixed(c, count, r);
            break;
        case 2:
            if (first) {
                return AT9_ERROR_SF_NEEDS_PREVIOUS;
            }
            ReadSfDistance(c, count, previous, previous_count, r);
            break;
        default:
            if (first) {
                return AT9_ERROR_SF_NEEDS_PREVIOUS;
            }
            ReadSfDeltaBaseline(c, count, previous, previous_count, r);
            break;
        }
    } else {
        switch (c.sf_mode) {
        case 0:
            ReadSfDelta(c, count, r);
            break;
        case 1:
            ReadSfDistance(c, count, primary, count, r);
            break;
        case 2:
            ReadSfDeltaBaseline(c, count, primary, count, r);
            break;
        default:
            if (first) {
                return AT9_ERROR_SF_NEEDS_PREVIOUS;
            }
            ReadSfDistance(c, count, previous, previous_count, r);
            break;
        }
    }
    for (s32 i = 0; i < count; ++i) {
        if (c.scale_factors[i] < 0 || c.scale_factors[i] > 31) {
            return AT9_ERROR_SF_RANGE;
        }
    }
    // Stored after the range check, so a rejected set never becomes the next frame's baseline.
    c.previous_scale_factors = c.scale_factors;
    return 0;
}

// --- Bit allocation and spectra ----------------------------------------------------------------

} // namespace

namespace {

// The precision of each unit from its scale factor, for one gradient mode. Written without
// branches on the values (random-looking scale factors defeat branch prediction); each unit gets
// exactly the value of the step-by-step rule.
template <s32 Mode>
void AllocateUnits(const At9Block& b, At9Channel& c) {
    const auto& sf = c.scale_factors;
    for (s32 i = 0; i < b.unit_count; ++i) {
        s32 p;
        if constexpr (Mode == 0) {
            p = sf[i] - b.gradient[i];
        } else {
            p = sf[i] + c.precision_mask[i] - b.gradient[i];
            // Only positive values are scaled down, so the divisions are shifts.
            const s32 scaled = Mode == 1 ? p >> 1 : Mode == 2 ? (3 * p) >> 3 : p >> 2;
            p = p > 0 ? scaled : p;
        }
        // Every unit keeps at least precision 1, and those below the boundary get one more. In
        // mode 1, scale factor 20, mask 2 and gradient 4 give 18, halved to 9, or 10 below the
        // boundary.
        p = std::max(p, 1) + (i < b.gradient_boundary ? 1 : 0);
        // Precision beyond 15 goes into a second, fine value: 26 splits into 15 and 11.
        c.fine_precisions[i] = std::max(p - 15, 0);
        c.precisions[i] = std::min(p, 15);
    }
}

} // namespace

// Derives the precisions from data already read, so the stream carries no bits for them. The scale
// factors and the gradient must be final before the call. Gradient mode 0 does not use the mask.
void At9AllocateBits(const At9Block& b, At9Channel& c) {
    auto& sf = c.scale_factors;
    c.precision_mask.fill(0);
    // A step up raises this unit's mask, a step down the previous unit's (at most one of the two).
    for (s32 i = 1; i < b.unit_count; ++i) {
        const s32 d = sf[i] - sf[i - 1];
        // A step of one counts for nothing and the raise stops at 5: a rise of 4 adds 3 to this
        // unit, a drop of 8 adds 5 to the one before. A unit that stands above both neighbours
        // collects from both sides.
        c.precision_mask[i] += std::clamp(d - 1, 0, 5);
        c.precision_mask[i - 1] += std::clamp(-d - 1, 0, 5);
    }
    switch (b.gradient_mode) {
    case 0:
        AllocateUnits<0>(b, c);
        break;
    case 1:
        AllocateUnits<1>(b, c);
        break;
    case 2:
        AllocateUnits<2>(b, c);
        break;
    default:
        AllocateUnits<3>(b, c);
        break;
    }
}

// Picks one of two codebook sets per unit from the scale factors, again without bits in the
// stream. High sample rates, fewer than two coded units and the units below 8 stay with set 0.
void At9ChooseCodebookSets(const At9Block& b, At9Channel& c) {
    c.codebook_set.fill(0);
    const s32 q = c.coded_unit_count;
    if (q < 2 || b.config->high_sample_rate) {
        return;
    }
    auto& sf = c.scale_factors;
    const s32 saved = sf[q];
    // The last coded unit has no coded neighbour above, so it is compared with itself there. The
    // entry may hold the scale factor of an extension unit, which ApplyBandExtension needs later,
    // so it is restored at the end.
    sf[q] = sf[q - 1];
    s32 average = 0;
    if (q > 12) {
        s32 sum = 0;
        for (int i = 0; i < 12; ++i) {
            sum += sf[i];
        }
        average = (sum + 6) / 12;
    }
    // A unit above its neighbours takes the second set; from unit 12 on, also one a little above
    // them and not below the average of the first twelve. Computed without branches on the values.
    for (s32 i = 8; i < q; ++i) {
        const s32 above = sf[i] - std::min(sf[i - 1], sf[i + 1]);
        // Scale factors 10, 12, 11 put the middle unit just 2 above its lower neighbour, but 24 -
        // 10 - 11 = 3 still makes it a peak. The bitwise operators evaluate both sides and so
        // avoid a branch.
        const bool peak = (above >= 3) | (2 * sf[i] - sf[i - 1] - sf[i + 1] >= 3);
        const bool raised = (i >= 12) & (above >= 2) & (sf[i] >= average - (i >= 20 ? 1 : 0));
        c.codebook_set[i] = peak | raised;
    }
    sf[q] = saved;
}

namespace {

// The stream holds the coarse values of all units first and the fine values after them, hence two
// passes. Precisions and codebook sets must be set before, as they decide how many bits each value
// takes.
void ReadSpectra(const At9Block& b, At9Channel& c, At9BitReader& reader) {
    const At9Tables& t = At9GetTables();
    const s32 largest = kLargestHuffmanPrecision[b.config->high_sample_rate];
    // A local reader keeps the position in a register through the loops.
    At9BitReader r = reader;
    // Every value of the arrays is written: read values, and zeros where none is read.
    for (s32 u = 0; u < c.coded_unit_count; ++u) {
        const s32 p = c.precisions[u];
        const s32 first = kUnitIndex[u];
        const s32 count = kUnitIndex[u + 1] - first;
        s32 j = first;
        if (p < largest) {
            const At9Codebook& book = t.spectrum[c.codebook_set[u]][p + 1][kUnitCodebook[u]];
            // Locals, which the stores of values cannot be taken to change.
            const s32 bits = book.data->bits;
            const s32 values = book.data->values;
            const s32 value_mask = (1 << bits) - 1;
            for (s32 n = count >> book.data->log2_values; n > 0; --n) {
                u32 symbol = ReadHuffman(r, book);
                for (s32 v = 0; v < values; ++v) {
                    // A symbol packs several values, the first in its lowest bits: with 2-bit
                    // values, binary 1101 yields 01 = 1 and then 11 = -1.
                    c.quantised[j++] = SignExtend(symbol & value_mask, bits);
                    symbol >>= bits;
                }
            }
        } else {
            for (; j < first + count; ++j) {
                c.quantised[j] = ReadSignedBits(r, p + 1);
            }
        }
        std::fill(c.quantised.begin() + j, c.quantised.begin() + first + count, 0);
    }
    std::fill(c.quantised.begin() + kUnitIndex[std::max(c.coded_unit_count, 0)], c.quantised.end(), 0);
    for (s32 u = 0; u < c.coded_unit_count; ++u) {
        const s32 f = c.fine_precisions[u];
        if (f <= 0) {
            std::fill(c.quantised_fine.begin() + kUnitIndex[u], c.quantised_fine.begin() + kUnitIndex[u + 1], 0);
            continue;
        }
        for (s32 j = kUnitIndex[u]; j < kUnitIndex[u + 1]; ++j) {
            c.quantised_fine[j] = ReadSignedBits(r, f + 1);
        }
    }
    std::fill(c.quantised_fine.begin() + kUnitIndex[std::max(c.coded_unit_count, 0)], c.quantised_fine.end(), 0);
    // The caller's reader has not moved until here; without this the next channel would read the
    // same bits again.
    reader.position = r.position;
}

// Fixed layout of two units, spectrum values 0 to 3, without gradient or fine values. The reuse
// flag has another meaning here: it selects precision 8, so 9-bit values, over precision 4 with
// 5-bit values.
void ReadLfe(At9Block& b, At9BitReader& r) {
    At9Channel& c = b.channels[0];
    b.unit_count = 2;
    c.scale_factors.fill(0);
    c.scale_factors[0] = static_cast<s32>(r.Read(5));
    c.scale_factors[1] = static_cast<s32>(r.Read(5));
    for (int u = 0; u < 2; ++u) {
        c.precisions[u] = b.reuse_band_params ? 8 : 4;
        c.fine_precisions[u] = 0;
    }
    c.coded_unit_count = 2;
    c.quantised.fill(0);
    c.quantised_fine.fill(0);
    for (int u = 0; u < 2; ++u) {
        const s32 p = c.precisions[u];
        // Signed, as every other coefficient is; libavcodec reads these unsigned, so its LFE
        // channel differs from ours wherever a coefficient's top bit is set.
        for (s32 j = kUnitIndex[u]; j < kUnitIndex[u + 1]; ++j) {
            c.quantised[j] = r.ReadSigned(p + 1);
        }
    }
}

s32 UnpackBlock(At9Block& b, At9BitReader& r) {
    // The bit is inverted: 0 marks the first frame of a superframe.
    b.first_in_superframe = 1 - static_cast<s32>(r.Read(1));
    b.reuse_band_params = static_cast<s32>(r.Read(1));
    // The first frame of a superframe must bring its own band parameters. LFE blocks are exempt
    // because the flag sets their precision.
    if (b.first_in_superframe && b.reuse_band_params && b.type != BT::Lfe) {
        return AT9_ERROR_REUSE_FIRST;
    }
    if (b.type == BT::Lfe) {
        ReadLfe(b, r);
    } else {
        if (!b.reuse_band_params) {
            if (const s32 e = ReadBandParams(b, r)) {
                return e;
            }
        }
        // A band-extension block needs a unit count with a group row; others cannot be coded.
        if (b.bex_enabled && (b.unit_count < 13 || b.unit_count > 20)) {
            return AT9_ERROR_BAND_COUNT;
        }
        if (const s32 e = ReadGradient(b, r)) {
            return e;
        }
        At9BuildGradient(b);
        if (b.type == BT::Stereo) {
            ReadStereoParams(b, r);
        }
        if (const s32 e = ReadExtensionParams(b, r)) {
            return e;
        }
        for (s32 ch = 0; ch < b.channel_count; ++ch) {
            At9Channel& c = b.channels[ch];
            // The primary channel codes the whole range, the other one just the units below the
            // joint part, whose values SynthesizeBlock fills in.
            c.coded_unit_count = c.channel_index == b.primary_channel ? b.unit_count : b.stereo_unit_count;
            if (b.type != BT::Stereo) {
                c.coded_unit_count = b.unit_count;
            }
            if (const s32 e = ReadScaleFactors(b, c, r)) {
                return e;
            }
            // The order is fixed: the spectra need the precisions for their widths and the sets
            // for their codes, and both follow from the scale factors just read.
            At9AllocateBits(b, c);
            At9ChooseCodebookSets(b, c);
            ReadSpectra(b, c, r);
        }
        b.previous_unit_count = b.bex_enabled ? b.extension_unit_count : b.unit_count;
    }
    // Blocks end on a byte boundary: position 13 moves to 16, and 16 stays.
    r.position = (r.position + 7) & ~s64{7};
    // A block that claims to open a superframe while the frame counter is inside one fails the
    // frame.
    if (b.first_in_superframe && b.frame->frame_index != 0) {
        return AT9_ERROR_SUPERFRAME_START;
    }
    return 0;
}

// --- Synthesis ----------------------------------------------------------------------------------

double NextNoise(At9Rng& g) {
    // One xorshift step on four 16-bit words: the oldest, d, is mixed into the newest, and the
    // others move down one place. The new word maps 0 to -1 and 65535 to 1.
    const u16 t = static_cast<u16>(g.d ^ static_cast<u16>(g.d << 5));
    g.d = g.c;
    g.c = g.b;
    g.b = g.a;
    g.a = static_cast<u16>(g.a ^ (g.a >> 9) ^ t ^ (t >> 4));
    return g.a / 65535.0 * 2.0 - 1.0;
}

// Seeds a channel's generator once, from the first frame that needs noise; later frames continue
// the sequence. Scale factors 10, 8 and 5 give x = 543 * 24 = 13032 and v = 64712, so a to d are
// 64715 down to 64712. Four consecutive words cannot all be zero, a state the generator would
// never leave.
void SeedNoise(At9Channel& c) {
    if (c.rng.initialised) {
        return;
    }
    const s64 x = 543 * (c.scale_factors[8] + c.scale_factors[12] + c.scale_factors[15] + 1);
    const s64 v = ((x ^ ((x & 0xFFFF) >> 14)) * -19859) & 0xFFFF;
    c.rng.a = static_cast<u16>(v + 3);
    c.rng.b = static_cast<u16>(v + 2);
    c.rng.c = static_cast<u16>(v + 1);
    c.rng.d = static_cast<u16>(v);
    c.rng.initialised = true;
}

// Replaces the range with noise at one draw per value. Filling more or fewer values would change
// all later noise of the channel.
void FillNoise(At9Channel& c, s32 from, s32 to) {
    SeedNoise(c);
    for (s32 j = from; j < to; ++j) {
        c.spectrum[j] = NextNoise(c.rng);
    }
}

// Two values at a time, with a scalar step for an odd last one.
void ScaleRange(At9Channel& c, s32 from, s32 to, double s) {
    double* x = c.spectrum.data();
    const __m128d scale = _mm_set1_pd(s);
    s32 j = from;
    for (; j + 2 <= to; j += 2) {
        _mm_storeu_pd(x + j, _mm_mul_pd(_mm_loadu_pd(x + j), scale));
    }
    for (; j < to; ++j) {
        x[j] *= s;
    }
}

// Fills the units above unit_count from the spectrum below them, then shapes the result by
// bex_mode. The coded units must already be scaled, because the copies take over their levels.
void ApplyBandExtension(const At9Block& b, At9Channel& c) {
    const StepTables& st = Steps();
    const s32 u = b.unit_count;
    const s32* g = kBexGroup[u - 13];
    const s32 a_unit = g[0], b_unit = g[1], band = g[2];
    const s32 total = std::max(b_unit, 22);
    const s32 s_idx = kUnitIndex[u], a_idx = kUnitIndex[a_unit], b_idx = kUnitIndex[b_unit],
              e_idx = kUnitIndex[total];
    // Each loop mirrors the values below its start, and later sections reflect earlier ones, so
    // the order matters. With 13 units the sections start at 40, 64 and 112 and end at 128: 40 to
    // 63 come from 39 down to 16, 64 to 111 from 63 down to 16, and 112 to 127 from 111 down to
    // 96.
    for (s32 k = 0; s_idx + k < a_idx; ++k) {
        c.spectrum[s_idx + k] = c.spectrum[s_idx - 1 - k];
    }
    for (s32 k = 0; a_idx + k < b_idx; ++k) {
        c.spectrum[a_idx + k] = c.spectrum[a_idx - 1 - k];
    }
    for (s32 k = 0; b_idx + k < e_idx; ++k) {
        c.spectrum[b_idx + k] = c.spectrum[b_idx - 1 - k];
    }
    const auto& e = c.bex_values;
    switch (c.bex_mode) {
    case 0: {
        double s[8] = {};
        const auto& rows = kBandExtMode0[band - 3];
        // Groups below 3 are forced to mode 4, so band - 3 is a valid index. Group 5 derives three
        // gains from two values, groups 3 and 4 five gains from four.
        if (band == 5) {
            s[0] = rows[0][e[0] & 31];
            s[1] = rows[1][e[1] & 31];
            s[2] = rows[2][e[1] & 31];
        } else {
            s[0] = rows[0][e[0] & 31];
            s[1] = rows[1][e[0] & 31];
            s[2] = rows[2][e[1] & 31];
            s[3] = rows[3][e[2] & 31];
            s[4] = rows[4][e[3] & 31];
        }
        // The top unit becomes noise at the level of the first extension scale factor, replacing a
        // table gain already set for it: with 17 units and a total of 22 this is s[4], with 16
        // units s[5].
        s[total - u - 1] = st.scale[c.scale_factors[u]];
        FillNoise(c, kUnitIndex[total - 1], kUnitIndex[total]);
        for (s32 k = 0; u + k < total; ++k) {
            ScaleRange(c, kUnitIndex[u + k], kUnitIndex[u + k + 1], s[k]);
        }
        break;
    }
    case 1: {
        double s[8] = {};
        for (s32 k = 0; u + k < total; ++k) {
            s[k] = st.scale[c.scale_factors[u + k]];
        }
        // Overwrites the mirrored values completely; each unit's level comes from its own scale
        // factor.
        FillNoise(c, s_idx, e_idx);
        for (s32 k = 0; u + k < total; ++k) {
            ScaleRange(c, kUnitIndex[u + k], kUnitIndex[u + k + 1], s[k]);
        }
        break;
    }
    case 2:
        ScaleRange(c, s_idx, a_idx, kBandExtMode2[e[0] & 63]);
        // In group 5 both borders are unit 24, so this range is empty and the mode reads a single
        // value.
        ScaleRange(c, a_idx, b_idx, kBandExtMode2[e[1] & 63]);
        break;
    case 3: {
        const double rate = std::exp2(kBandExtMode3Rate[e[1] & 15]);
        double gain = kBandExtMode3Initial[e[0] & 15];
        for (s32 j = s_idx; j < e_idx; ++j) {
            // The gain changes before its use, so the first value already has one step of the rate
            // applied.
            gain *= rate;
            c.spectrum[j] *= gain;
        }
        break;
    }
    case 4: {
        const double m = kBandExtMode4[e[0] & 7];
        // The sections get falling levels, each about 0.708 times the one below it.
        ScaleRange(c, s_idx, a_idx, m * 0.7079468);
        ScaleRange(c, a_idx, b_idx, m * 0.5011902);
        ScaleRange(c, b_idx, e_idx, m * 0.3548279);
        break;
    }
    default:
        break;
    }
}

// Works in three passes over the block. The joint copy needs dequantised values and must come
// before scaling, since each channel applies its own scale factors to the shared values.
void SynthesizeBlock(At9Block& b) {
    const StepTables& st = Steps();
    for (s32 ch = 0; ch < b.channel_count; ++ch) {
        At9Channel& c = b.channels[ch];
        double* x = c.spectrum.data();
        // Units are an even number of values long: two at a time.
        for (s32 u = 0; u < c.coded_unit_count; ++u) {
            // At precision 3, a value of 3 becomes 3 * 2 / 15 = 0.4. Units without fine precision
            // have zeros in quantised_fine, so the second product adds nothing.
            const __m128d coarse = _mm_set1_pd(st.coarse[c.precisions[u]]);
            const __m128d fine = _mm_set1_pd(st.fine[c.fine_precisions[u]]);
            for (s32 j = kUnitIndex[u]; j < kUnitIndex[u + 1]; j += 2) {
                const __m128d q = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&c.quantised[j])));
                const __m128d f =
                    _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&c.quantised_fine[j])));
                _mm_storeu_pd(x + j, _mm_add_pd(_mm_mul_pd(q, coarse), _mm_mul_pd(f, fine)));
            }
        }
        std::fill(c.spectrum.begin() + kUnitIndex[std::max(c.coded_unit_count, 0)], c.spectrum.end(), 0.0);
    }
    if (b.type == BT::Stereo) {
        const At9Channel& src = b.channels[b.primary_channel];
        At9Channel& dst = b.channels[1 - b.primary_channel];
        for (s32 u = b.stereo_unit_count; u < b.unit_count; ++u) {
            const double sign = b.joint_stereo_signs[u] ? -1.0 : 1.0;
            for (s32 j = kUnitIndex[u]; j < kUnitIndex[u + 1]; ++j) {
                dst.spectrum[j] = sign * src.spectrum[j];
            }
        }
    }
    for (s32 ch = 0; ch < b.channel_count; ++ch) {
        At9Channel& c = b.channels[ch];
        // Runs to unit_count and not coded_unit_count, so that the copied joint units are scaled
        // too.
        for (s32 u = 0; u < b.unit_count; ++u) {
            ScaleRange(c, kUnitIndex[u], kUnitIndex[u + 1], st.scale[c.scale_factors[u] & 31]);
        }
        if (b.bex_enabled && b.has_extension_data) {
            ApplyBandExtension(b, c);
        }
        At9InverseTransform(c);
    }
}

} // namespace

u32 At9BitReader::Peek(int n) const { return PeekBits(*this, n); }

// Reads the fields from the top bit down. Rate index 7, a frame size field of 191 and superframe
// index 2 mean 48000 Hz, 256 samples and 192 bytes per frame, and 4 frames with 768 bytes and 1024
// samples per superframe.
void At9SetupFromConfig(At9Decoder& state, const u8 config[4]) {
    At9Config& cfg = state.config;
    std::memcpy(cfg.config_bytes.data(), config, 4);
    At9BitReader r{config, 0, 32};
    const u32 sync = r.Read(8);
    cfg.sample_rate_index = static_cast<s32>(r.Read(4));
    cfg.channel_config_index = static_cast<s32>(r.Read(3));
    const u32 validation = r.Read(1);
    cfg.frame_bytes = static_cast<s32>(r.Read(11)) + 1;
    cfg.superframe_index = static_cast<s32>(r.Read(2));
    // A rejected word returns without touching state.initialised or the frame. Nothing is
    // reported, so callers have to look at that flag.
    if (sync != 0xFE || validation != 0 || cfg.channel_config_index > 5) {
        return;
    }
    cfg.channel_config = kChannelConfigs[cfg.channel_config_index];
    cfg.channel_count = cfg.channel_config.channel_count;
    cfg.sample_rate = kSampleRates[cfg.sample_rate_index];
    cfg.high_sample_rate = cfg.sample_rate_index >= 8 ? 1 : 0;
    cfg.frames_per_superframe = 1 << cfg.superframe_index;
    cfg.frame_samples_power = kFramePower[cfg.sample_rate_index];
    cfg.frame_samples = 1 << cfg.frame_samples_power;
    cfg.superframe_bytes = cfg.frame_bytes << cfg.superframe_index;
    cfg.superframe_samples = cfg.frame_samples << cfg.superframe_index;

    At9Frame& f = state.frame;
    // This and the links below point into state itself, so state must keep its address after
    // set-up; a plain copy would still refer to the original.
    f.config = &cfg;
    f.frame_index = 0;
    s32 next_channel = 0;
    for (s32 i = 0; i < cfg.channel_config.block_count; ++i) {
        At9Block& b = f.blocks[i];
        b.frame = &f;
        b.block_index = i;
        b.config = &cfg;
        b.type = cfg.channel_config.types[i];
        b.channel_count = b.type == BT::Stereo ? 2 : 1;
        for (s32 ch = 0; ch < b.channel_count; ++ch) {
            At9Channel& c = b.channels[ch];
            c.frame = &f;
            c.block = &b;
            c.config = &cfg;
            c.channel_index = ch;
            c.transform_power = cfg.frame_samples_power;
            // A flat list in block order, from which Atrac9Decode takes its output channels.
            f.channels[next_channel++] = &c;
        }
    }
    At9GetTables();
    state.initialised = 1;
    state.word_length = 16;
}

// Reads the blocks one after another and stops at the first error. The frame index then stays,
// while blocks already unpacked keep their new side information.
s32 At9UnpackFrame(At9Decoder& state, At9BitReader& reader) {
    if (!state.initialised) {
        return AT9_ERROR_NOT_INITIALISED;
    }
    At9Frame& f = state.frame;
    for (s32 i = 0; i < state.config.channel_config.block_count; ++i) {
        if (const s32 e = UnpackBlock(f.blocks[i], reader)) {
            return e;
        }
    }
    // Runs from 0 to frames_per_superframe - 1 and is what UnpackBlock checks a superframe start
    // against.
    f.frame_index = (f.frame_index + 1) % state.config.frames_per_superframe;
    return 0;
}

s32 At9DecodeFrame(At9Decoder& state, At9BitReader& reader) {
    if (const s32 e = At9UnpackFrame(state, reader)) {
        return e;
    }
    for (s32 i = 0; i < state.config.channel_config.block_count; ++i) {
        SynthesizeBlock(state.frame.blocks[i]);
    }
    return 0;
}

s16 At9RoundToS16(double x) { return RoundToS16(x); }

// Writes channels * samples values to out, which must have room for them. On an error it returns
// the code and leaves out and bytes_used as they were.
s32 Atrac9Decode(At9Decoder& state, const u8* data, u32 size, s16* out, u32* bytes_used, bool planar) {
    At9BitReader reader{data, 0, s64{size} * 8};
    if (const s32 e = At9DecodeFrame(state, reader)) {
        return e;
    }
    const s32 channels = state.config.channel_count;
    const s32 samples = state.config.frame_samples;
    if (channels == 2 && !planar) { // the common case, as one loop over both channels
        const double* left = state.frame.channels[0]->pcm.data();
        const double* right = state.frame.channels[1]->pcm.data();
        for (s32 i = 0; i < samples; i += 2) { // frames hold at least 64 samples
            const __m128i l = RoundPairToS16(_mm_loadu_pd(left + i));
            const __m128i r = RoundPairToS16(_mm_loadu_pd(right + i));
            const __m128i both = _mm_unpacklo_epi32(l, r);
            // Holds left, right, left, right. Packing to 16 bits changes no value, as both were
            // clamped before.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(both, both));
        }
    } else {
        for (s32 ch = 0; ch < channels; ++ch) {
            const double* pcm = state.frame.channels[ch]->pcm.data();
            // Planar output starts channel ch at ch * samples; interleaved output starts it at ch
            // and steps by the channel count.
            s16* o = planar ? out + ch * samples : out + ch;
            const s32 stride = planar ? 1 : channels;
            for (s32 i = 0; i < samples; ++i) {
                o[i * stride] = RoundToS16(pcm[i]);
            }
        }
    }
    // A frame cut short reads zeros past its end; it never uses more bytes than it was given.
    *bytes_used = static_cast<u32>(std::min<s64>(reader.position, reader.length) / 8);
    return 0;
}

namespace {

// The butterfly stages from `top` down to the one whose blocks span four values, four lanes at a
// time: the same operations as the two-lane stages, so the same results.
__attribute__((target("avx"))) void WideButterflies(double* re, double* im, int half, int top,
                                                    const At9Tables& tab) {
    // The span stays at least 4, so steps of four fill each block exactly. The loads are unaligned
    // because the caller's buffer is aligned to 16 bytes, not 32. The caller must have checked
    // that the processor has AVX.
    for (int h = top; h >= 2; --h) {
        const int span = 1 << h;
        const double* cosh = tab.cos[h];
        const double* sinh = tab.sin[h];
        for (int front = 0; front < half; front += 2 * span) {
            for (int i = front; i < front + span; i += 4) {
                const __m256d fr = _mm256_loadu_pd(re + i);
                const __m256d fi = _mm256_loadu_pd(im + i);
                const __m256d br = _mm256_loadu_pd(re + i + span);
                const __m256d bi = _mm256_loadu_pd(im + i + span);
                const __m256d cs = _mm256_loadu_pd(cosh + i - front);
                const __m256d sn = _mm256_loadu_pd(sinh + i - front);
                const __m256d p = _mm256_sub_pd(fr, br);
                const __m256d q = _mm256_sub_pd(fi, bi);
                _mm256_storeu_pd(re + i, _mm256_add_pd(fr, br));
                _mm256_storeu_pd(im + i, _mm256_add_pd(fi, bi));
                _mm256_storeu_pd(re + i + span, _mm256_add_pd(_mm256_mul_pd(p, cs), _mm256_mul_pd(q, sn)));
                _mm256_storeu_pd(im + i + span, _mm256_sub_pd(_mm256_mul_pd(p, sn), _mm256_mul_pd(q, cs)));
            }
        }
    }
}

} // namespace

// Turns n = 2^k spectrum values into n samples. A twiddle step folds them into n / 2 complex
// values, butterfly stages of falling span transform those, and a windowed overlap-add joins them
// to the previous frame. Call it once per channel and frame, since it replaces the overlap in
// imdct_previous.
void At9InverseTransform(At9Channel& c) {
    const At9Tables& tab = At9GetTables();
    const int k = c.transform_power;
    const int n = 1 << k;
    const int half = n / 2;
    const double* window = tab.imdct_window[k - 6];
    // The complex values with their real parts in the first half and their imaginary parts in
    // the second, two at a time in vector registers. Each value goes through the same operations
    // in the same order as one at a time, so the results are the same to the bit.
    alignas(16) double t[256];
    double* re = t;
    double* im = t + half;
    const double* x = c.spectrum.data();
    const double* cosk = tab.cos[k];
    const double* sink = tab.sin[k];
    for (int i = 0; i < half; i += 2) {
        // x[2i], x[2i + 2] and x[n - 1 - 2i], x[n - 3 - 2i]
        const __m128d a = _mm_unpacklo_pd(_mm_loadu_pd(x + 2 * i), _mm_loadu_pd(x + 2 * i + 2));
        const __m128d b = _mm_unpackhi_pd(_mm_loadu_pd(x + n - 2 - 2 * i), _mm_loadu_pd(x + n - 4 - 2 * i));
        const __m128d cs = _mm_loadu_pd(cosk + i);
        const __m128d sn = _mm_loadu_pd(sink + i);
        // Pairs values from both ends of the spectrum: for n = 64 and i = 0, a is x[0] and b is
        // x[63]. The pair becomes a * cos + b * sin and a * sin - b * cos.
        _mm_store_pd(re + i, _mm_add_pd(_mm_mul_pd(a, cs), _mm_mul_pd(b, sn)));
        _mm_store_pd(im + i, _mm_sub_pd(_mm_mul_pd(a, sn), _mm_mul_pd(b, cs)));
    }
    // One butterfly on two lanes: the fronts become their sums, the backs the twiddled differences.
    auto butterfly = [](__m128d& fr, __m128d& fi, __m128d& br, __m128d& bi, __m128d cs, __m128d sn) {
        const __m128d p = _mm_sub_pd(fr, br);
        const __m128d q = _mm_sub_pd(fi, bi);
        fr = _mm_add_pd(fr, br);
        fi = _mm_add_pd(fi, bi);
        br = _mm_add_pd(_mm_mul_pd(p, cs), _mm_mul_pd(q, sn));
        bi = _mm_sub_pd(_mm_mul_pd(p, sn), _mm_mul_pd(q, cs));
    };
    // The host has AVX (the guest's own code needs it); the stages whose blocks span four or more
    // values run four at a time there.
    static const bool avx = __builtin_cpu_supports("avx");
    // The first span is 2^(k - 2), half of the n / 2 values. For k = 8 the spans 64 to 4 run in
    // the wide version, span 2 in the loop below and span 1 in a stage of its own.
    int h = k - 2;
    if (avx) {
        WideButterflies(re, im, half, h, tab);
        h = 1;
    }
    for (; h >= 1; --h) {
        const int span = 1 << h; // butterflies per block, and the distance of their two inputs
        const double* cosh = tab.cos[h];
        const double* sinh = tab.sin[h];
        for (int front = 0; front < half; front += 2 * span) {
            for (int i = front; i < front + span; i += 2) {
                __m128d fr = _mm_load_pd(re + i);
                __m128d fi = _mm_load_pd(im + i);
                __m128d br = _mm_load_pd(re + i + span);
                __m128d bi = _mm_load_pd(im + i + span);
                butterfly(fr, fi, br, bi, _mm_loadu_pd(cosh + i - front), _mm_loadu_pd(sinh + i - front));
                _mm_store_pd(re + i, fr);
                _mm_store_pd(im + i, fi);
                _mm_store_pd(re + i + span, br);
                _mm_store_pd(im + i + span, bi);
            }
        }
    }
    // The last stage pairs neighbours: two blocks at a time, fronts and backs gathered into lanes.
    const __m128d cs0 = _mm_set1_pd(tab.cos[0][0]);
    const __m128d sn0 = _mm_set1_pd(tab.sin[0][0]);
    // Steps of four fit, as half is at least 32.
    for (int i = 0; i < half; i += 4) {
        const __m128d r0 = _mm_load_pd(re + i), r1 = _mm_load_pd(re + i + 2);
        const __m128d i0 = _mm_load_pd(im + i), i1 = _mm_load_pd(im + i + 2);
        __m128d fr = _mm_unpacklo_pd(r0, r1), br = _mm_unpackhi_pd(r0, r1);
        __m128d fi = _mm_unpacklo_pd(i0, i1), bi = _mm_unpackhi_pd(i0, i1);
        butterfly(fr, fi, br, bi, cs0, sn0);
        // Undoes the gathering, so that each front and back return to neighbouring places.
        _mm_store_pd(re + i, _mm_unpacklo_pd(fr, br));
        _mm_store_pd(re + i + 2, _mm_unpackhi_pd(fr, br));
        _mm_store_pd(im + i, _mm_unpacklo_pd(fi, bi));
        _mm_store_pd(im + i + 2, _mm_unpackhi_pd(fi, bi));
    }
    // Windowed overlap-add, two samples at a time: output j is t[order[j]], and the reversed
    // halves take their two values in the other order.
    const u16* order = tab.output_order[k];
    auto y = [&](int first, int second) { return _mm_set_pd(t[order[second]], t[order[first]]); };
    auto reversed = [](const double* p) { return _mm_shuffle_pd(_mm_loadu_pd(p), _mm_loadu_pd(p), 1); };
    const __m128d sign = _mm_set1_pd(-0.0);
    double* pcm = c.pcm.data();
    double* prev = c.imdct_previous.data();
    for (int i = 0; i < half; i += 2) {
        const __m128d w0 = _mm_loadu_pd(window + i);
        const __m128d w1 = _mm_xor_pd(_mm_loadu_pd(window + half + i), sign);
        const __m128d w2 = _mm_xor_pd(reversed(window + n - 2 - i), sign);
        const __m128d w3 = reversed(window + half - 2 - i);
        // The old overlap is loaded before the stores below overwrite the same places.
        const __m128d p0 = _mm_loadu_pd(prev + i);
        const __m128d p1 = _mm_loadu_pd(prev + half + i);
        // For single samples, with w the window: pcm[i] = w[i] * y[half + i] + prev[i], and
        // pcm[half + i] = -w[half + i] * y[n - 1 - i] - prev[half + i].
        _mm_storeu_pd(pcm + i, _mm_add_pd(_mm_mul_pd(w0, y(half + i, half + i + 1)), p0));
        _mm_storeu_pd(pcm + half + i, _mm_sub_pd(_mm_mul_pd(w1, y(n - 1 - i, n - 2 - i)), p1));
        // The other half of the transform output is kept for the next frame: prev[i] = -w[n - 1 -
        // i] * y[half - 1 - i], and prev[half + i] = w[half - 1 - i] * y[i].
        _mm_storeu_pd(prev + i, _mm_mul_pd(w2, y(half - 1 - i, half - 2 - i)));
        _mm_storeu_pd(prev + half + i, _mm_mul_pd(w3, y(i, i + 1)));
    }
}

} // namespace Libraries::Ajm
