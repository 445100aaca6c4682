// Frames built by the test writer are decoded by our decoder and by libavcodec's ATRAC9 decoder;
// the PCM must agree within a small tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "at9_writer.h"
#include "orbis/internals/ajm/atrac9/at9_decoder.h"

namespace Libraries::Ajm {
namespace {

// Our PCM is on the 16-bit scale; libavcodec's is float in [-1, 1) and of the opposite polarity
// (its inverse transform's sign convention), which no listener can hear.
constexpr double kScale = -32768.0;
// Allowed difference in 16-bit steps: the oracle computes in single precision, so beyond half a
// step a loud sample may differ by a few parts in a million of its size.
constexpr double kTolerance = 0.5;
constexpr double kRelativeTolerance = 4e-6;

class Oracle {
public:
    explicit Oracle(const u8 config[4]) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
        if (!codec) {
            return;
        }
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->extradata = static_cast<u8*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
        ctx_->extradata_size = 12;
        ctx_->extradata[0] = 1; // version word, then the configuration word
        std::memcpy(ctx_->extradata + 4, config, 4);
        At9Decoder probe{};
        At9SetupFromConfig(probe, config);
        ctx_->block_align = probe.config.superframe_bytes;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) {
            avcodec_free_context(&ctx_);
        }
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Oracle() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    bool ok() const { return ctx_ != nullptr; }

    // Decodes one superframe into planar samples (channel after channel); false on an error.
    bool Decode(const std::vector<u8>& superframe, std::vector<std::vector<float>>& out) {
        av_new_packet(packet_, static_cast<int>(superframe.size()));
        std::memcpy(packet_->data, superframe.data(), superframe.size());
        const int sent = avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        const int received = sent < 0 ? sent : avcodec_receive_frame(ctx_, frame_);
        if (received < 0) {
            return false;
        }
        const int channels = frame_->ch_layout.nb_channels;
        out.assign(static_cast<size_t>(channels), {});
        for (int ch = 0; ch < channels; ++ch) {
            const float* p = reinterpret_cast<const float*>(frame_->extended_data[ch]);
            out[static_cast<size_t>(ch)].assign(p, p + frame_->nb_samples);
        }
        av_frame_unref(frame_);
        return true;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// A stream of superframes; the later frames of each uses the plan's scale-factor
// modes, which may refer to the previous frame; the first uses only modes that do not.
struct StreamResult {
    int superframes = 0;
    double max_error = 0.0;
    double max_value = 0.0;
    bool oracle_failed = false;
    bool too_large = false; // the planned content outgrew the frame
    s32 our_error = 0;
};

StreamResult RunStream(const u8 config[4], const test::BlockPlan& plan, int superframes, u32 seed) {
    StreamResult r;
    test::FrameWriter writer(config, seed);
    Oracle oracle(config);
    EXPECT_TRUE(oracle.ok());
    if (!oracle.ok()) {
        return r;
    }
    At9Decoder ours{};
    At9SetupFromConfig(ours, config);
    const At9Config& cfg = ours.config;
    for (int s = 0; s < superframes; ++s) {
        std::vector<u8> superframe;
        std::vector<std::vector<double>> mine(static_cast<size_t>(cfg.channel_count));
        for (int f = 0; f < cfg.frames_per_superframe; ++f) {
            test::BlockPlan p = plan;
            if (f == 0) {
                p.sf_mode[0] = plan.sf_mode[0] < 2 ? plan.sf_mode[0] : 0;
                p.sf_mode[1] = plan.sf_mode[1] < 3 ? plan.sf_mode[1] : 0;
            }
            std::vector<u8> frame;
            if (!writer.Write({p}, f == 0, frame)) {
                r.too_large = true;
                return r;
            }
            frame.resize(frame.size() + 16, 0xA5); // what follows must not be read
            At9BitReader reader{frame.data(), 0, static_cast<s64>(frame.size()) * 8};
            r.our_error = At9DecodeFrame(ours, reader);
            if (r.our_error != 0) {
                return r;
            }
            EXPECT_EQ(reader.position, static_cast<s64>(frame.size() - 16) * 8);
            frame.resize(frame.size() - 16);
            for (s32 ch = 0; ch < cfg.channel_count; ++ch) {
                const auto& pcm = ours.frame.channels[ch]->pcm;
                mine[static_cast<size_t>(ch)].insert(mine[static_cast<size_t>(ch)].end(), pcm.begin(),
                                                     pcm.begin() + cfg.frame_samples);
            }
            superframe.insert(superframe.end(), frame.begin(), frame.end());
        }
        superframe.resize(static_cast<size_t>(cfg.superframe_bytes), 0);
        std::vector<std::vector<float>> theirs;
        if (!oracle.Decode(superframe, theirs)) {
            r.oracle_failed = true;
            return r;
        }
        EXPECT_EQ(theirs.size(), static_cast<size_t>(cfg.channel_count));
        for (size_t ch = 0; ch < theirs.size() && ch < mine.size(); ++ch) {
            EXPECT_EQ(theirs[ch].size(), mine[ch].size());
            for (size_t i = 0; i < theirs[ch].size() && i < mine[ch].size(); ++i) {
                const double error = std::abs(theirs[ch][i] * kScale - mine[ch][i]);
                r.max_error = std::max(r.max_error, error - kRelativeTolerance * std::abs(mine[ch][i]));
                r.max_value = std::max(r.max_value, std::abs(mine[ch][i]));
            }
        }
        ++r.superframes;
    }
    return r;
}

// Words with four frames per superframe (the superframe sizes the oracle accepts), 1024-byte frames.
constexpr u8 kMono48k[4] = {0xFE, 0x70, 0x7F, 0xF0};   // 48 kHz, mono, 1024-byte frames
constexpr u8 kStereo48k[4] = {0xFE, 0x74, 0x7F, 0xF0}; // 48 kHz, stereo
constexpr u8 kStereo96k[4] = {0xFE, 0xC4, 0x7F, 0xF0}; // 96 kHz (high rate), stereo
constexpr u8 kStereo16k[4] = {0xFE, 0x24, 0x7F, 0xF0}; // 16 kHz, 128-sample frames, stereo

TEST(At9Oracle, WriterFramesDecodeLikeLibavcodec) {
    // Band-extension modes 0 and 1 fill units with noise; libavcodec's noise is not the
    // generator our decoder runs, so those cases check a clean decode of every frame only.
    struct Case {
        const char* name;
        const u8* config;
        test::BlockPlan plan;
        bool noise = false;
    };
    auto plan = [](auto&& edit) {
        test::BlockPlan p;
        edit(p);
        return p;
    };
    const Case cases[] = {
        {"mono delta", kMono48k, plan([](auto& p) { p.sf_mode[0] = 0; })},
        {"mono fixed", kMono48k, plan([](auto& p) { p.sf_mode[0] = 1; })},
        {"mono distance to previous", kMono48k, plan([](auto& p) { p.sf_mode[0] = 2; })},
        {"mono delta from previous", kMono48k, plan([](auto& p) { p.sf_mode[0] = 3; })},
        {"mono gradient mode 1", kMono48k, plan([](auto& p) { p.gradient_mode = 1; p.gradient_start_value = 10; })},
        {"mono gradient mode 2", kMono48k, plan([](auto& p) { p.gradient_mode = 2; p.gradient_start_unit = 4; })},
        {"mono gradient mode 3", kMono48k, plan([](auto& p) { p.gradient_mode = 3; p.gradient_boundary = 3; })},
        {"mono weights 6", kMono48k, plan([](auto& p) { p.delta_weight = 6; p.band_field = 15; })},
        {"stereo delta", kStereo48k, plan([](auto& p) { p.sf_mode[1] = 0; })},
        {"stereo distance to channel 0", kStereo48k, plan([](auto& p) { p.sf_mode[1] = 1; })},
        {"stereo delta from channel 0", kStereo48k, plan([](auto& p) { p.sf_mode[1] = 2; })},
        {"stereo distance to previous", kStereo48k, plan([](auto& p) { p.sf_mode[0] = 2; p.sf_mode[1] = 3; })},
        {"stereo delta from previous", kStereo48k, plan([](auto& p) { p.sf_mode[0] = 3; })},
        {"intensity stereo", kStereo48k,
         plan([](auto& p) { p.stereo_band_field = 2; p.joint_signs = true; p.primary = 1; })},
        {"intensity stereo without signs", kStereo48k, plan([](auto& p) { p.stereo_band_field = 0; })},
        {"extension data without band extension", kStereo48k, plan([](auto& p) { p.extension_data = true; })},
        {"band extension mode 4", kStereo48k,
         plan([](auto& p) { p.band_field = 2; p.bex = true; p.bex_band_field = 12; p.extension_data = true; })},
        {"band extension mode 0 band 3", kStereo48k, plan([](auto& p) {
             p.band_field = 5; p.bex = true; p.bex_band_field = 15; p.extension_data = true;
             p.bex_mode_bits[0] = 0; p.bex_mode_bits[1] = 0; }), true},
        {"band extension mode 1", kStereo48k, plan([](auto& p) {
             p.band_field = 5; p.bex = true; p.bex_band_field = 15; p.extension_data = true;
             p.bex_mode_bits[0] = 1; p.bex_mode_bits[1] = 1; }), true},
        {"band extension mode 2 band 4", kStereo48k, plan([](auto& p) {
             p.band_field = 6; p.bex = true; p.bex_band_field = 15; p.extension_data = true;
             p.bex_mode_bits[0] = 2; p.bex_mode_bits[1] = 2; })},
        {"band extension mode 3 band 5", kStereo48k, plan([](auto& p) {
             p.band_field = 7; p.bex = true; p.bex_band_field = 15; p.extension_data = true;
             p.bex_mode_bits[0] = 3; p.bex_mode_bits[1] = 3; })},
        {"band extension mode 0 band 4", kMono48k, plan([](auto& p) {
             p.band_field = 6; p.bex = true; p.bex_band_field = 13; p.extension_data = true; }), true},
        {"band extension mode 0 band 5", kMono48k, plan([](auto& p) {
             p.band_field = 7; p.bex = true; p.bex_band_field = 15; p.extension_data = true; }), true},
        {"band extension without data", kMono48k,
         plan([](auto& p) { p.band_field = 6; p.bex = true; p.bex_band_field = 12; })},
        {"high sample rate", kStereo96k, plan([](auto& p) { p.band_field = 8; })},
        {"128-sample frames", kStereo16k, plan([](auto& p) { p.band_field = 6; p.sf_mode[1] = 1; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamResult r = RunStream(c.config, c.plan, 6, 1234);
        EXPECT_EQ(r.our_error, 0);
        EXPECT_FALSE(r.too_large);
        EXPECT_FALSE(r.oracle_failed);
        EXPECT_EQ(r.superframes, 6);
        EXPECT_GT(r.max_value, 1.0);
        if (!c.noise) {
            EXPECT_LE(r.max_error, kTolerance);
        }
    }
}

// libavcodec's gradient base curve holds 6 at index 24 where the curve rises through 15, 16, 18;
// ours holds 16. Random gradients whose curve row reaches that entry with a slope that uses it
// are left out of the comparison.
bool GradientUsesEntry24(const test::BlockPlan& p) {
    const s32 end_unit = p.gradient_mode ? 31 : p.gradient_end_field + 1;
    const s32 end_value = p.gradient_mode ? 31 : p.gradient_end_value;
    const s32 n = end_unit - p.gradient_start_unit;
    const s32 d = end_value - p.gradient_start_value;
    if (n <= 0 || d == 0 || d == 1 || d == -1) {
        return false;
    }
    for (s32 i = 0; i < n; ++i) {
        if (i * 48 / n == 24) {
            return true;
        }
    }
    return false;
}

TEST(At9Oracle, RandomValidFramesDecodeLikeLibavcodec) {
    std::mt19937 rng(99);
    auto pick = [&](int n) { return static_cast<s32>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    // High rates are in the table above only: some of their random streams are refused by
    // libavcodec, so they make no comparison.
    const u8* configs[] = {kMono48k, kStereo48k, kStereo16k, kStereo48k};
    int decoded = 0;
    int refused = 0;
    int skipped = 0;
    // 1,000 streams of two superframes of four frames.
    for (int i = 0; i < 1000; ++i) {
        const u8* config = configs[pick(4)];
        At9Decoder probe{};
        At9SetupFromConfig(probe, config);
        const bool high = probe.config.high_sample_rate;
        const s32 max_bands = probe.config.sample_rate_index == 2 ? 12 : high ? 12 : 18;
        const s32 m = high ? 1 : 3;
        test::BlockPlan p;
        p.band_field = pick(max_bands - m + 1);
        p.stereo_band_field = pick(p.band_field + 1);
        static constexpr s32 kBandUnits[19] = {0, 4, 8, 10, 12, 13, 14, 15, 16, 18, 20, 21, 22, 23, 24, 25, 26, 28, 30};
        const s32 units = kBandUnits[m + p.band_field];
        // libavcodec also holds the extension band to the rate's band limit.
        const s32 max_ext = std::min(high ? 16 : 18, max_bands);
        // libavcodec refuses some band-extension streams at rates other than 48 kHz that our
        // decoder accepts; the table above covers band extension at 48 kHz.
        p.bex = probe.config.sample_rate_index == 7 && units >= 13 && units <= 20 && m + p.band_field <= max_ext && pick(2);
        if (p.bex) {
            p.bex_band_field = p.band_field + pick(max_ext - (m + p.band_field) + 1);
        }
        p.gradient_mode = pick(4);
        // libavcodec refuses a start unit equal to the end unit, which our decoder accepts.
        p.gradient_start_unit = pick(p.gradient_mode ? 31 : 20);
        p.gradient_end_field = p.gradient_start_unit + pick(20);
        p.gradient_start_value = 8 + pick(20);
        p.gradient_end_value = 8 + pick(20);
        if (GradientUsesEntry24(p)) {
            p.gradient_start_value = p.gradient_mode ? 30 : p.gradient_end_value;
        }
        p.gradient_boundary = pick(std::min(units, 15) + 1);
        p.primary = pick(2);
        p.joint_signs = pick(2);
        p.extension_data = pick(2);
        // Modes 2 and 3 only: 0 and 1 are noise-filled (see above).
        p.bex_mode_bits[0] = 2 + pick(2);
        p.bex_mode_bits[1] = 2 + pick(2);
        p.sf_mode[0] = pick(4);
        p.sf_mode[1] = pick(4);
        p.delta_weight = pick(8);
        SCOPED_TRACE(testing::Message() << "stream " << i << " rate " << probe.config.sample_rate << " bands " << m + p.band_field << " bex " << p.bex << " ext " << m + p.bex_band_field << " stereo " << m + p.stereo_band_field << " gradient " << p.gradient_mode << "/" << p.gradient_start_unit << "/" << p.gradient_end_field << "/" << p.gradient_start_value << "/" << p.gradient_end_value << "/" << p.gradient_boundary << " sf " << p.sf_mode[0] << p.sf_mode[1]);
        const StreamResult r = RunStream(config, p, 2, static_cast<u32>(i));
        ASSERT_EQ(r.our_error, 0);
        ASSERT_LE(r.max_error, kTolerance);
        refused += r.oracle_failed;
        skipped += r.too_large;
        decoded += r.superframes;
    }
    // About one stream in eight, at edges our decoder takes, is refused by libavcodec (at its
    // first refused superframe the stream stops); the rest compare.
    EXPECT_LT(refused, 200);
    EXPECT_LT(skipped, 100);
    EXPECT_GT(decoded, 1500);
}

// A frame of 16 units whose scale factors are all 7 over a zero gradient, so every coefficient is
// read with fixed length, and every coefficient is 0.
std::vector<u8> SilentFrame(const At9Config& cfg, bool first) {
    const At9Tables& t = At9GetTables();
    test::BitWriter w;
    w.Put(first ? 0 : 1, 1);
    w.Put(0, 1);
    w.Put(5, 4); // 8 bands, 16 units
    const bool stereo = cfg.channel_count == 2;
    if (stereo) {
        w.Put(5, 4);
    }
    w.Put(0, 1); // no band extension
    w.Put(0, 2); // gradient mode 0, all values 0
    w.Put(0, 6);
    w.Put(30, 6);
    w.Put(0, 5);
    w.Put(0, 5);
    w.Put(0, 4);
    if (stereo) {
        w.Put(0, 2);
    }
    w.Put(0, 1); // no extension data
    for (int ch = 0; ch < cfg.channel_count; ++ch) {
        w.Put(1, 2);
        if (ch == 0) {
            w.Put(0, 2); // 2-bit values over base 7
            w.Put(7, 5);
            w.Put(0, 32);
        } else {
            w.Put(0, 2); // 2-bit distances to channel 0, all 0
            for (int u = 0; u < 16; ++u) {
                w.Code(*t.scale_factor[9].data, 0);
            }
        }
        for (int j = 0; j < 64; ++j) {
            w.Put(0, 8);
        }
    }
    w.Align();
    std::vector<u8> frame = w.bytes();
    return frame;
}

TEST(At9Decode, SilenceIsExactZeros) {
    for (const u8* config : {kMono48k, kStereo48k}) {
        At9Decoder state{};
        At9SetupFromConfig(state, config);
        std::vector<s16> pcm(static_cast<size_t>(state.config.channel_count * state.config.frame_samples), 7);
        for (int f = 0; f < 4; ++f) {
            const std::vector<u8> frame = SilentFrame(state.config, f == 0);
            u32 used = 0;
            ASSERT_EQ(Atrac9Decode(state, frame.data(), static_cast<u32>(frame.size()), pcm.data(), &used, false), 0);
            EXPECT_GT(used, 0u);
            for (s16 v : pcm) {
                ASSERT_EQ(v, 0);
            }
            for (s32 ch = 0; ch < state.config.channel_count; ++ch) {
                for (s32 i = 0; i < state.config.frame_samples; ++i) {
                    ASSERT_EQ(state.frame.channels[ch]->pcm[i], 0.0);
                }
            }
        }
    }
}

} // namespace
} // namespace Libraries::Ajm
