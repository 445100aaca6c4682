/*
 * Produces ATRAC9 frames by running the decoder's bookkeeping in reverse: each field goes to a
 * BitWriter and the same value into a shadow At9Decoder. FrameWriter::Write goes through the
 * blocks, and WriteBlock sends the side information, then for each channel the scale factors and
 * the spectra. Between those two, the decoder's allocation functions run on the shadow block,
 * since the width of each spectral value follows from what was just written. Scale factors stay in
 * the shadow for later frames to refer to, so frames must be decoded in the order they were
 * written.
 */
#pragma once
// A small ATRAC9 frame writer for tests: it writes the side information it is told to, scale
// factors in the chosen coding mode and random spectra coded with the same codebooks, so that each
// path of the unpacking is reached on purpose. The bit allocation comes from the decoder's own
// step functions; the outside oracle recomputes it independently.
#include <algorithm>
#include <random>
#include <vector>

#include "orbis/internals/ajm/atrac9/at9_decoder.h"
#include "orbis/internals/ajm/atrac9/at9_tables.h"

namespace Libraries::Ajm::test {

// Packs values most significant bit first, as the frame fields are laid out: Put(5, 3) on an empty
// writer gives the byte 0xA0. A byte is appended only when its first bit is due, so the vector
// never runs ahead of the bit count.
class BitWriter {
public:
    void Put(u32 value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if ((bits_ & 7) == 0) {
                bytes_.push_back(0);
            }
            if ((value >> i) & 1) {
                bytes_.back() |= static_cast<u8>(0x80 >> (bits_ & 7));
            }
            ++bits_;
        }
    }
    void Align() {
        // Moving the count is enough, because the rest of the last byte was zero when it was
        // appended: 45 becomes 48 and the next Put starts a new byte.
        bits_ = (bits_ + 7) & ~s64{7};
    }
    // A symbol of length 0 writes nothing, so callers must pick one that has a code.
    void Code(const At9CodebookData& book, u32 symbol) { Put(book.codes[symbol], book.lengths[symbol]); }
    s64 bits() const { return bits_; }
    std::vector<u8>& bytes() { return bytes_; }

private:
    std::vector<u8> bytes_;
    s64 bits_ = 0;
};

// What a test chooses for one block; the values that are not chosen here are drawn at random. LFE
// blocks ignore the plan. Fields are written in fixed widths without a range check, so a value too
// large is cut in the stream but kept whole in the shadow.
struct BlockPlan {
    s32 band_field = 5;        // band count = minimum + field
    s32 stereo_band_field = 5; // stereo blocks: intensity stereo above it
    bool bex = false;
    // Used only with bex. It is not raised to band_field, and the decoder refuses an extension
    // band below the band count, so a plan that sets bex must set this too.
    s32 bex_band_field = 0;
    s32 gradient_mode = 0;
    // The end field is one below the end unit: 20 means unit 21. With a gradient mode above 0
    // neither end field nor end value is sent.
    s32 gradient_start_unit = 0, gradient_end_field = 20, gradient_start_value = 18, gradient_end_value = 22;
    s32 gradient_boundary = 0;
    s32 primary = 0;
    bool joint_signs = false;
    // Indexed by channel. In a stereo block entry 1 is sent whenever bex is on, while entry 0 is
    // sent only with extension_data.
    s32 bex_mode_bits[2] = {0, 0};
    bool extension_data = false;
    // Indexed by channel, and the same number means different coding on each. On channel 0, modes
    // 2 and 3 build on the previous frame; the decoder refuses mode 2 in the first frame of a
    // superframe.
    s32 sf_mode[2] = {0, 0};
    s32 delta_weight = 0;
};

// Writes frames of one stream; keeps the scale factors it wrote, which later frames refer to.
class FrameWriter {
public:
    FrameWriter(const u8 config[4], u32 seed) : rng_(seed) {
        At9SetupFromConfig(shadow_, config);
    }
    const At9Config& config() const { return shadow_.config; }

    // One frame (all blocks); frames follow each other in a superframe, whose padding is at its
    // end. `first` marks the first frame of a superframe. False when it outgrows the frame size.
    bool Write(const std::vector<BlockPlan>& plans, bool first, std::vector<u8>& out) {
        BitWriter w;
        for (s32 i = 0; i < shadow_.config.channel_config.block_count; ++i) {
            WriteBlock(shadow_.frame.blocks[i], plans[static_cast<size_t>(i) % plans.size()], first, w);
            w.Align();
        }
        // A frame that fills its size exactly is accepted. A shorter one is returned at its
        // written length, without padding up to frame_bytes.
        if (w.bits() > s64{shadow_.config.frame_bytes} * 8) {
            return false;
        }
        out = w.bytes();
        return true;
    }

private:
    // Uniform in 0..n-1. n must be at least 1, since n - 1 is unsigned and 0 would wrap to the
    // full range.
    u32 Rand(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng_); }

    void WriteBlock(At9Block& b, const BlockPlan& p, bool first, BitWriter& w) {
        const At9Config& cfg = *b.config;
        // Smallest band count, added to each band field. Field 5 gives 6 bands and 14 units with a
        // minimum of 1, or 8 bands and 16 units with 3. The largest field, 15, reaches index 18,
        // the last entry of kBandUnits.
        const s32 m = cfg.high_sample_rate ? 1 : 3;
        static constexpr s32 kBandUnits[19] = {0,  4,  8,  10, 12, 13, 14, 15, 16, 18,
                                               20, 21, 22, 23, 24, 25, 26, 28, 30};
        w.Put(first ? 0 : 1, 1);
        w.Put(0, 1); // band parameters are always written
        b.first_in_superframe = first;
        // An LFE block has no bands, gradient or coded spectra here: six random 5-bit values after
        // the two flag bits make exactly 32 bits.
        if (b.type == At9BlockType::Lfe) {
            w.Put(Rand(32), 5);
            w.Put(Rand(32), 5);
            for (int j = 0; j < 4; ++j) {
                w.Put(Rand(32), 5);
            }
            return;
        }
        w.Put(static_cast<u32>(p.band_field), 4);
        b.band_count = m + p.band_field;
        b.unit_count = kBandUnits[b.band_count];
        if (b.type == At9BlockType::Stereo) {
            // Intensity stereo starts at or below the band count.
            const s32 field = std::min(p.stereo_band_field, p.band_field);
            w.Put(static_cast<u32>(field), 4);
            b.stereo_unit_count = kBandUnits[m + field];
        }
        w.Put(p.bex ? 1 : 0, 1);
        b.bex_enabled = p.bex;
        // Without bex the extension ends where the bands end, so code that loops over scale
        // factors can use this count in both cases.
        b.extension_unit_count = b.unit_count;
        if (p.bex) {
            w.Put(static_cast<u32>(p.bex_band_field), 4);
            b.extension_unit_count = kBandUnits[m + p.bex_band_field];
        }
        // Gradient.
        w.Put(static_cast<u32>(p.gradient_mode), 2);
        b.gradient_mode = p.gradient_mode;
        if (p.gradient_mode > 0) {
            w.Put(static_cast<u32>(p.gradient_start_unit), 5);
            w.Put(static_cast<u32>(p.gradient_start_value), 5);
            b.gradient_start_unit = p.gradient_start_unit;
            b.gradient_start_value = p.gradient_start_value;
            // These ends are implied by the mode and not sent, so the shadow has to fill them in
            // itself.
            b.gradient_end_unit = 31;
            b.gradient_end_value = 31;
        } else {
            w.Put(static_cast<u32>(p.gradient_start_unit), 6);
            w.Put(static_cast<u32>(p.gradient_end_field), 6);
            w.Put(static_cast<u32>(p.gradient_start_value), 5);
            w.Put(static_cast<u32>(p.gradient_end_value), 5);
            b.gradient_start_unit = p.gradient_start_unit;
            b.gradient_end_unit = p.gradient_end_field + 1;
            b.gradient_start_value = p.gradient_start_value;
            b.gradient_end_value = p.gradient_end_value;
        }
        w.Put(static_cast<u32>(p.gradient_boundary), 4);
        b.gradient_boundary = p.gradient_boundary;
        // Has to wait until the unit counts and the gradient fields above are in the shadow block.
        At9BuildGradient(b);
        if (b.type == At9BlockType::Stereo) {
            w.Put(static_cast<u32>(p.primary), 1);
            w.Put(p.joint_signs ? 1 : 0, 1);
            b.primary_channel = p.primary;
            if (p.joint_signs) {
                // One sign bit for each unit coded as intensity stereo. With equal band fields, as
                // in the default plan, the range is empty and nothing is written.
                for (s32 i = b.stereo_unit_count; i < b.unit_count; ++i) {
                    w.Put(Rand(2), 1);
                }
            }
        }
        // Extension parameters.
        static constexpr s32 kGroupBand[8] = {0, 1, 2, 3, 3, 4, 4, 5};
        static constexpr s32 kValueCount[5][6] = {
            {0, 0, 0, 4, 4, 2}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 2, 2, 1}, {0, 0, 0, 2, 2, 2}, {1, 1, 1, 0, 0, 0}};
        static constexpr s32 kValueBits[5][6][4] = {
            {{0}, {0}, {0}, {5, 4, 3, 3}, {4, 4, 3, 4}, {4, 5}}, {{0}, {0}, {0}, {0}, {0}, {0}},
            {{0}, {0}, {0}, {6, 6}, {6, 6}, {6}},                {{0}, {0}, {0}, {4, 4}, {4, 4}, {4, 4}},
            {{3}, {3}, {3}, {0}, {0}, {0}},
        };
        const bool stereo = b.type == At9BlockType::Stereo;
        s32 band = 0;
        s32 modes[2] = {0, 0};
        if (p.bex) {
            // Requires 13 to 20 units, that is a band count of 5 to 10; a plan with bex has to
            // stay in that range.
            band = kGroupBand[b.unit_count - 13];
            if (stereo) {
                w.Put(static_cast<u32>(p.bex_mode_bits[1]), 2);
                // Below column 3 only mode 4 has values, so it replaces whatever the mode bits
                // say; the bits are sent all the same.
                modes[1] = band < 3 ? 4 : p.bex_mode_bits[1];
            } else {
                w.Put(0, 1);
            }
        }
        w.Put(p.extension_data ? 1 : 0, 1);
        if (p.extension_data) {
            w.Put(static_cast<u32>(p.bex_mode_bits[0]), 2);
            if (p.bex) {
                modes[0] = band < 3 ? 4 : p.bex_mode_bits[0];
                // The length goes ahead of the values, so it is summed first over both channels:
                // modes 0 and 2 in column 3 give 15 + 12 = 27. When it is 0, as with mode 1, no
                // values follow.
                s32 length = 0;
                for (int ch = 0; ch < (stereo ? 2 : 1); ++ch) {
                    for (s32 k = 0; k < kValueCount[modes[ch]][band]; ++k) {
                        length += kValueBits[modes[ch]][band][k];
                    }
                }
                w.Put(static_cast<u32>(length), 5);
                for (int ch = 0; ch < (stereo && length ? 2 : length ? 1 : 0); ++ch) {
                    for (s32 k = 0; k < kValueCount[modes[ch]][band]; ++k) {
                        const int bits = kValueBits[modes[ch]][band][k];
                        w.Put(Rand(1u << bits), bits);
                    }
                }
            } else {
                // Without bex the declared bits carry no values, so a random run of 0 to 31 zero
                // bits is written for the decoder to skip.
                const u32 length = Rand(32);
                w.Put(length, 5);
                w.Put(0, static_cast<int>(length));
            }
        }
        // Channel 0 has to come first, since channel 1 may code its factors against it. Inside the
        // loop the order is fixed as well: allocation works from the scale factors, and
        // WriteSpectra reads the precisions and codebook sets that the two calls before it leave
        // in the channel.
        for (s32 ch = 0; ch < b.channel_count; ++ch) {
            At9Channel& c = b.channels[ch];
            // The primary channel carries the units of both above the intensity limit, so the
            // other one stops at stereo_unit_count.
            c.coded_unit_count = (!stereo || ch == b.primary_channel) ? b.unit_count : b.stereo_unit_count;
            WriteScaleFactors(b, c, p, w);
            At9AllocateBits(b, c);
            At9ChooseCodebookSets(b, c);
            WriteSpectra(b, c, w);
        }
        // Updated only after both channels, because each may still need the previous frame's count
        // as the length of its baseline.
        b.previous_unit_count = b.bex_enabled ? b.extension_unit_count : b.unit_count;
    }

    // Targets in 12..24 keep every mode's arithmetic in range and the spectra a moderate size.
    s32 Target() { return 12 + static_cast<s32>(Rand(13)); }

    // Chooses factors that the mode can express, writes them and stores them in the channel.
    // Factors are sent for all units up to the extension, even those that have no spectra. Units
    // past that stay 0.
    void WriteScaleFactors(At9Block& b, At9Channel& c, const BlockPlan& p, BitWriter& w) {
        static constexpr s32 kWeights[8][32] = {
            {0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 2, 3, 2, 3, 3, 4, 4, 4, 4, 4, 4, 5, 5, 6, 6, 7, 7, 8, 10, 12, 12, 12},
            {3, 2, 2, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 2, 3, 3, 4, 5, 7, 10, 10, 10},
            {0, 2, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 8, 9, 12, 12, 12},
            {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 7, 8, 8, 10, 11, 11, 12, 13, 13, 13, 13},
            {0, 2, 2, 3, 3, 4, 4, 5, 4, 5, 5, 5, 5, 6, 7, 8, 8, 8, 8, 9, 9, 9, 10, 10, 11, 12, 12, 13, 13, 14, 14, 14},
            {1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 5, 6, 7, 7, 9, 11, 11, 11},
            {0, 5, 8, 10, 11, 11, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 12, 12, 12,
             12, 13, 15, 15, 15},
            {0, 2, 3, 4, 5, 6, 6, 7, 7, 8, 8, 8, 9, 9, 10, 10, 10, 11, 11, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13,
             15, 15, 15},
        };
        const At9Tables& t = At9GetTables();
        const s32 n = b.extension_unit_count;
        const s32 mode = p.sf_mode[c.channel_index];
        w.Put(static_cast<u32>(mode), 2);
        std::array<s32, 31> sf{};
        // Which reader the decoder uses for this channel and mode.
        enum { Delta, Fixed, Distance, DeltaBaseline } kind;
        const s32* baseline = nullptr;
        s32 baseline_count = 0;
        if (c.channel_index == 0) {
            kind = mode == 0 ? Delta : mode == 1 ? Fixed : mode == 2 ? Distance : DeltaBaseline;
            baseline = c.previous_scale_factors.data();
            baseline_count = b.previous_unit_count;
        } else {
            // Channel 1 has no fixed-width mode. Modes 1 and 2 refer to channel 0 of this frame,
            // and mode 3 to its own factors in the previous frame.
            kind = mode == 0 ? Delta : mode == 1 ? Distance : mode == 2 ? DeltaBaseline : Distance;
            if (mode == 3) {
                baseline = c.previous_scale_factors.data();
                baseline_count = b.previous_unit_count;
            } else {
                baseline = b.channels[0].scale_factors.data();
                baseline_count = n;
            }
        }
        switch (kind) {
        case Delta: {
            const s32 weight = p.delta_weight;
            const s32 base = 12;
            w.Put(static_cast<u32>(weight), 3);
            w.Put(base, 5);
            w.Put(2, 2); // 5-bit values
            s32 previous = 0;
            for (s32 i = 0; i < n; ++i) {
                sf[i] = Target();
                // The inverse of factor = base + raw - weight. Targets of 12 to 24 and weights of
                // 0 to 15 keep raw in 0..27, so it fits 5 unsigned bits.
                const s32 raw = sf[i] - base + kWeights[weight][i];
                if (i == 0) {
                    w.Put(static_cast<u32>(raw), 5);
                } else {
                    // Differences wrap modulo 32: raw 3 followed by 1 is sent as 30. The codebook
                    // has to match the value width announced above.
                    w.Code(*t.scale_factor[5].data, static_cast<u32>((raw - previous) & 31));
                }
                previous = raw;
            }
            break;
        }
        case Fixed: {
            w.Put(1, 2); // 3-bit values over a base
            w.Put(12, 5);
            for (s32 i = 0; i < n; ++i) {
                const u32 v = Rand(8);
                sf[i] = 12 + static_cast<s32>(v);
                w.Put(v, 3);
            }
            break;
        }
        case Distance: {
            w.Put(3, 2); // 5-bit signed distances
            // Only units that the baseline covers can be coded as distances. If it has 16 units
            // and this frame 20, the last four are sent as plain 5-bit values.
            const s32 k = std::min(baseline_count, n);
            for (s32 i = 0; i < n; ++i) {
                sf[i] = Target();
                if (i < k) {
                    // Brings the distance into -16..15 modulo 32. From 31 down to 12 is -19, which
                    // becomes 13, and 31 + 13 = 44 is 12 again modulo 32.
                    const s32 v = ((sf[i] - baseline[i] + 16) & 31) - 16;
                    w.Code(*t.scale_factor[12].data, static_cast<u32>(v) & 31);
                } else {
                    w.Put(static_cast<u32>(sf[i]), 5);
                }
            }
            break;
        }
        case DeltaBaseline: {
            // With this base the factor is simply baseline plus raw, so 16 means no offset.
            const s32 base = 16;
            w.Put(base, 5);
            w.Put(3, 2); // 4-bit deltas
            const s32 k = std::min(n, baseline_count);
            s32 previous = 0;
            for (s32 i = 0; i < k; ++i) {
                // The bound keeps the sum within 31: a baseline of 24 allows raw values 0 to 7.
                const s32 raw = static_cast<s32>(Rand(static_cast<u32>(std::min(15, 31 - baseline[i]) + 1)));
                sf[i] = baseline[i] + raw;
                if (i == 0) {
                    w.Put(static_cast<u32>(raw), 4);
                } else {
                    w.Code(*t.scale_factor[4].data, static_cast<u32>((raw - previous) & 15));
                }
                previous = raw;
            }
            // The starting 4-bit value is part of the layout even when the baseline has no units,
            // so it is still sent to keep the following fields in place.
            if (k == 0) {
                w.Put(0, 4);
            }
            for (s32 i = k; i < n; ++i) {
                sf[i] = Target();
                w.Put(static_cast<u32>(sf[i]), 5);
            }
            break;
        }
        }
        c.scale_factors = sf;
        // Must come after the switch, where baseline may point into this very array.
        c.previous_scale_factors = sf;
    }

    // Writes the coarse values of all units first and the fine ones in a second pass, using the
    // precisions already in the channel. Unit u covers the lines from kUnitIndex[u] up to
    // kUnitIndex[u + 1], and kUnitCodebook follows that width: 0 to 3 for 2, 4, 8 and 16 lines.
    void WriteSpectra(const At9Block& b, At9Channel& c, BitWriter& w) {
        static constexpr s32 kUnitIndex[31] = {0,  2,  4,  6,  8,  10, 12,  14,  16,  20,  24,  28,  32,  40,  48, 56,
                                               64, 72, 80, 88, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256};
        static constexpr s32 kUnitCodebook[30] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
        const At9Tables& t = At9GetTables();
        // Precisions below this use a codebook; from here on each line is sent plainly in
        // precision + 1 bits, so precision 7 takes 8 bits.
        const s32 largest = b.config->high_sample_rate ? 1 : 7;
        for (s32 u = 0; u < c.coded_unit_count; ++u) {
            const s32 p = c.precisions[u];
            const s32 count = kUnitIndex[u + 1] - kUnitIndex[u];
            if (p < largest) {
                const At9CodebookData& book = *t.spectrum[c.codebook_set[u]][p + 1][kUnitCodebook[u]].data;
                // One symbol holds 1 << log2_values lines: 8 lines with a log2 of 2 need two
                // symbols.
                for (s32 n = count >> book.log2_values; n > 0; --n) {
                    u32 symbol;
                    // Draws again until the symbol has a code, because an entry of length 0 would
                    // write nothing and shift all that follows.
                    do {
                        symbol = Rand(static_cast<u32>(book.symbols));
                    } while (book.lengths[symbol] == 0);
                    w.Code(book, symbol);
                }
            } else {
                for (s32 j = 0; j < count; ++j) {
                    w.Put(Rand(1u << (p + 1)), p + 1);
                }
            }
        }
        for (s32 u = 0; u < c.coded_unit_count; ++u) {
            const s32 f = c.fine_precisions[u];
            // A fine precision of 0 sends nothing for the unit; 2 sends 3 bits for each of its
            // lines.
            for (s32 j = kUnitIndex[u]; f > 0 && j < kUnitIndex[u + 1]; ++j) {
                w.Put(Rand(1u << (f + 1)), f + 1);
            }
        }
    }

    At9Decoder shadow_{};
    std::mt19937 rng_;
};

} // namespace Libraries::Ajm::test
