// Our decoder's exact output on generated streams, pinned by digests of every 16-bit sample and
// every bit of the double-precision PCM it leaves in the channel records: a faster decoder must
// give the same values to the bit, which the comparison with libavcodec (within a tolerance)
// cannot show.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "at9_writer.h"
#include "orbis/internals/ajm/atrac9/at9_decoder.h"

namespace Libraries::Ajm {
namespace {

u64 Fold(u64 digest, u64 value) { return (digest ^ value) * 0x100000001B3ull; }

// Streams of random valid plans (gradient and scale-factor modes, intensity stereo, band
// extension at 48 kHz) through one decoder per stream, folded into one digest.
u64 DecodeDigest(const u8 config[4], u32 seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<s32>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    static constexpr s32 kBandUnits[19] = {0, 4, 8, 10, 12, 13, 14, 15, 16, 18, 20, 21, 22, 23, 24, 25, 26, 28, 30};
    u64 digest = 0xCBF29CE484222325ull;
    for (int stream = 0; stream < 24; ++stream) {
        test::FrameWriter writer(config, static_cast<u32>(seed + stream));
        At9Decoder decoder{};
        At9SetupFromConfig(decoder, config);
        const At9Config& cfg = decoder.config;
        const s32 m = cfg.high_sample_rate ? 1 : 3;
        static constexpr s32 kMaxBands[16] = {8, 8, 12, 12, 12, 18, 18, 18, 8, 8, 12, 12, 12, 16, 16, 16};
        const s32 max_bands = kMaxBands[cfg.sample_rate_index];
        test::BlockPlan p;
        p.band_field = pick(max_bands - m + 1);
        p.stereo_band_field = pick(p.band_field + 1);
        const s32 units = kBandUnits[m + p.band_field];
        p.bex = cfg.sample_rate_index == 7 && units >= 13 && units <= 20 && pick(2);
        if (p.bex) {
            p.bex_band_field = p.band_field + pick(18 - (m + p.band_field) + 1);
        }
        p.gradient_mode = pick(4);
        p.gradient_start_unit = pick(p.gradient_mode ? 31 : 20);
        p.gradient_end_field = p.gradient_start_unit + pick(20);
        p.gradient_start_value = 8 + pick(20);
        p.gradient_end_value = 8 + pick(20);
        p.gradient_boundary = pick(std::min(units, 15) + 1);
        p.primary = pick(2);
        p.joint_signs = pick(2);
        p.extension_data = pick(2);
        p.bex_mode_bits[0] = pick(4);
        p.bex_mode_bits[1] = pick(4);
        p.delta_weight = pick(8);
        const s32 sf0 = pick(4);
        const s32 sf1 = pick(4);
        std::vector<s16> pcm(static_cast<size_t>(cfg.channel_count * cfg.frame_samples));
        for (int f = 0; f < 3 * cfg.frames_per_superframe; ++f) {
            const bool first = f % cfg.frames_per_superframe == 0;
            // The first frame of a superframe has no previous scale factors to refer to.
            p.sf_mode[0] = first && sf0 >= 2 ? 0 : sf0;
            p.sf_mode[1] = first && sf1 >= 3 ? 0 : sf1;
            std::vector<u8> frame;
            if (!writer.Write({p}, first, frame)) {
                break;
            }
            u32 used = 0;
            const s32 error =
                Atrac9Decode(decoder, frame.data(), static_cast<u32>(frame.size()), pcm.data(), &used, false);
            digest = Fold(digest, static_cast<u32>(error));
            if (error != 0) {
                break;
            }
            for (const s16 v : pcm) {
                digest = Fold(digest, static_cast<u16>(v));
            }
            for (s32 ch = 0; ch < cfg.channel_count; ++ch) {
                for (s32 i = 0; i < cfg.frame_samples; ++i) {
                    u64 bits = 0;
                    std::memcpy(&bits, &decoder.frame.channels[ch]->pcm[i], 8);
                    digest = Fold(digest, bits);
                }
            }
        }
    }
    return digest;
}

TEST(At9Digest, DecodedSamplesAreUnchangedToTheBit) {
    struct Case {
        const char* name;
        u8 config[4];
        u64 digest;
    };
    const Case cases[] = {
        {"48 kHz stereo", {0xFE, 0x74, 0x7F, 0xF0}, 0xB1587E99AE794C4Dull},
        {"48 kHz mono", {0xFE, 0x70, 0x7F, 0xF0}, 0x1E333710793E7EE0ull},
        {"48 kHz 5.1 with its LFE block", {0xFE, 0x76, 0x7F, 0xF0}, 0x8768564ED66384C8ull},
        {"16 kHz stereo, 128-sample frames", {0xFE, 0x24, 0x7F, 0xF0}, 0xFE663D28AD5EE9E0ull},
        {"11.025 kHz stereo, 64-sample frames", {0xFE, 0x04, 0x7F, 0xF0}, 0x6506F88D75F59EE3ull},
        {"96 kHz stereo", {0xFE, 0xC4, 0x7F, 0xF0}, 0x6E5B801371B5D263ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeDigest(c.config, 7), c.digest) << c.name;
    }
}

} // namespace
} // namespace Libraries::Ajm
