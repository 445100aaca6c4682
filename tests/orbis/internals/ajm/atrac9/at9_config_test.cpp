/*
 * Checks the decoder's building blocks one at a time, without a container or whole frames: parsing
 * the configuration word, reading bits, rounding to 16 bits and the inverse transform. The first
 * three compare against tables of worked values. The transform is compared with a cosine formula
 * computed directly, and since it carries half of its output over to the next call, that test has
 * to call it twice on the same channel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "orbis/internals/ajm/atrac9/at9_decoder.h"

namespace Libraries::Ajm {
namespace {

// The first row shows the layout: 0x74 is 0111 010 0, which is rate index 7, channel configuration
// 2 and a clear validation bit. The top 11 bits of 0x2FF0 are 383, so a frame has 384 bytes, and
// the next two bits are 2, so a superframe has 1 << 2 = 4 frames and 1536 bytes.
TEST(At9Config, WordsParseToStreamParameters) {
    struct Case {
        u8 word[4];
        s32 initialised, sample_rate, channels, blocks, frame_bytes, frames_per_superframe, superframe_bytes,
            frame_samples, superframe_samples;
    } cases[] = {
        {{0xFE, 0x74, 0x2F, 0xF0}, 1, 48000, 2, 1, 384, 4, 1536, 256, 1024},
        {{0xFE, 0x18, 0x00, 0x00}, 1, 12000, 8, 5, 1, 1, 1, 64, 64},
        // Frame bytes field 2047 and superframe index 3.
        {{0xFE, 0x00, 0xFF, 0xF8}, 1, 11025, 1, 1, 2048, 8, 16384, 64, 512},
        {{0xFE, 0xF4, 0x00, 0x00}, 1, 192000, 2, 1, 1, 1, 1, 256, 256},
        // Bad sync, validation bit set, undefined channel configuration 6.
        {{0xFF, 0x74, 0x2F, 0xF0}, 0, 0, 0, 0, 384, 0, 0, 0, 0},
        {{0xFE, 0x75, 0x2F, 0xF0}, 0, 0, 0, 0, 384, 0, 0, 0, 0},
        {{0xFE, 0x7C, 0x2F, 0xF0}, 0, 0, 0, 0, 384, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.word[0]) << " " << int(c.word[1]) << " "
                                        << int(c.word[2]) << " " << int(c.word[3]));
        At9Decoder state{};
        At9SetupFromConfig(state, c.word);
        const At9Config& cfg = state.config;
        EXPECT_EQ(state.initialised, c.initialised);
        // Checked before the branch because a refused word still leaves its frame size in the
        // configuration; the other stream parameters are not compared for such words.
        EXPECT_EQ(cfg.frame_bytes, c.frame_bytes);
        if (!c.initialised) {
            EXPECT_EQ(state.word_length, 0);
            continue;
        }
        EXPECT_EQ(state.word_length, 16);
        EXPECT_EQ(cfg.sample_rate, c.sample_rate);
        EXPECT_EQ(cfg.channel_count, c.channels);
        EXPECT_EQ(cfg.channel_config.block_count, c.blocks);
        EXPECT_EQ(cfg.frames_per_superframe, c.frames_per_superframe);
        EXPECT_EQ(cfg.superframe_bytes, c.superframe_bytes);
        EXPECT_EQ(cfg.frame_samples, c.frame_samples);
        EXPECT_EQ(cfg.superframe_samples, c.superframe_samples);
        // The channel list runs block by block, each block's channels in order.
        s32 n = 0;
        for (s32 b = 0; b < c.blocks; ++b) {
            for (s32 ch = 0; ch < state.frame.blocks[b].channel_count; ++ch) {
                // The list holds pointers into the blocks of the same decoder state, so a
                // memberwise copy of the state would still point at the channels of the original.
                EXPECT_EQ(state.frame.channels[n++], &state.frame.blocks[b].channels[ch]);
            }
        }
        EXPECT_EQ(n, c.channels);
    }
}

// Lengths and positions count bits, highest bit of a byte first. Peeking 8 bits at position 4 of
// A5 E0 joins the low half of the first byte to the high half of the second and gives 0x5E. A
// position beyond the end is allowed and reads as zero.
TEST(At9BitReader, PeeksPastTheEndReadZeros) {
    const u8 data[2] = {0xA5, 0xE0};
    struct Case {
        s64 length, position;
        int n;
        u32 expected;
    } cases[] = {
        {16, 0, 8, 0xA5},
        {16, 4, 8, 0x5E},
        {16, 0, 16, 0xA5E0},
        {16, 13, 8, 0x00}, // three zero bits left, then five zeros
        {11, 8, 8, 0xE0},  // three bits (111) left, five zeros after them
        {16, 16, 8, 0},
        {16, 40, 32, 0},
        {16, 0, 32, 0xA5E00000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " position " << c.position << " n " << c.n);
        At9BitReader r{data, c.position, c.length};
        EXPECT_EQ(r.Peek(c.n), c.expected);
        EXPECT_EQ(r.position, c.position);
    }
    At9BitReader r{data, 0, 16};
    // The four bits 1010 are 10 unsigned and 10 - 16 = -6 in two's complement; the next four,
    // 0101, have a clear top bit and stay 5.
    EXPECT_EQ(r.ReadSigned(4), -6);
    EXPECT_EQ(r.ReadSigned(4), 5);
    EXPECT_EQ(r.position, 8);
}

// Halves go towards positive infinity, as with floor(x + 0.5): -0.5 gives 0, while -0.51 gives -1.
// 32767.6 would round to 32768, so it is clamped, and NaN has a fixed result, the minimum.
TEST(At9Output, RoundsHalfUpAndClamps) {
    struct Case {
        double x;
        s16 expected;
    } cases[] = {
        {32767.6, 32767}, {-32768.7, -32768}, {-0.5, 0}, {-0.51, -1}, {0.5, 1},
        {0.49, 0},        {1e9, 32767},       {-1e9, -32768}, {NAN, -32768},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(At9RoundToS16(c.x), c.expected) << c.x;
    }
}

TEST(At9Transform, UnitImpulseMatchesDirectInverseTransform) {
    // The powers give transforms of 64, 128 and 256 coefficients, the frame sizes in the
    // configuration table above.
    for (int power : {6, 7, 8}) {
        const int n = 1 << power;
        for (int bin : {0, 1, n / 3, n - 1}) {
            SCOPED_TRACE(testing::Message() << "size " << n << " bin " << bin);
            At9Channel c{};
            c.transform_power = power;
            c.spectrum[bin] = 1.0;
            At9InverseTransform(c);
            std::vector<double> first(c.imdct_previous.begin(), c.imdct_previous.begin() + n);
            // With a silent second frame, the output of the next call is just the tail carried
            // over from the impulse.
            c.spectrum.fill(0.0);
            At9InverseTransform(c);
            // The second frame's output is the first frame's second half, windowed: the direct
            // inverse transform of size 2N times the window, with the first half's sign folding.
            double w[256];
            for (int i = 0; i < n; ++i) {
                // The window rises from near 0 to near 1, and w[i] + w[n - 1 - i] is 1.
                w[i] = (std::sin(std::numbers::pi * ((i + 0.5) / n - 0.5)) + 1.0) / 2.0;
            }
            double max_error = 0.0;
            double max_value = 0.0;
            for (int i = 0; i < n; ++i) {
                // The full inverse transform has 2n outputs, and t picks the second half: 64 to
                // 127 when n is 64.
                const int t = n + i;
                double ref = std::cos(std::numbers::pi / n * (t + 0.5 + n / 2.0) * (bin + 0.5));
                // Dividing by the sum of squares makes overlapping halves add up to unit gain.
                // Near the middle both window values are about 0.5, so the factor is 0.5 / (0.25 +
                // 0.25) = 1.
                const double win = w[n - 1 - i] / (w[i] * w[i] + w[n - 1 - i] * w[n - 1 - i]);
                ref *= win;
                max_value = std::max(max_value, std::abs(c.pcm[i]));
                max_error = std::max(max_error, std::abs(c.pcm[i] - ref));
            }
            // std::max keeps its first argument when the second is NaN, so an output made wholly
            // of NaN would leave max_error at 0; this check fails in that case.
            EXPECT_GT(max_value, 0.1);
            EXPECT_LT(max_error, 1e-9) << "first pcm " << c.pcm[0];
        }
    }
}

} // namespace
} // namespace Libraries::Ajm
