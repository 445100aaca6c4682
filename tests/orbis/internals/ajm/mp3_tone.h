#pragma once
// One second of a 440 Hz stereo tone encoded to MP3 by libavcodec's encoder, with a first frame
// carrying an Info record and a LAME tag (the encoder's delay and padding) as encoders write it.
#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace AjmTest {

struct Mp3Tone {
    std::vector<std::uint8_t> bytes; // Info frame, then the encoded frames
    std::uint32_t info_frame_size = 0;
    std::uint32_t audio_frames = 0;
    std::uint32_t delay = 0;   // encoder delay, without the decoder's
    std::uint32_t padding = 0;
    std::uint32_t samples = 0; // per channel
};

constexpr std::uint32_t kToneRate = 44100;
constexpr double kToneHz = 440.0;

// Empty bytes when libavcodec has no MP3 encoder.
inline Mp3Tone EncodeTone(std::uint32_t samples = kToneRate) {
    Mp3Tone tone;
    tone.samples = samples;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    if (codec == nullptr) {
        return tone;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->bit_rate = 128000;
    ctx->sample_rate = kToneRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&ctx->ch_layout, &stereo);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return tone;
    }
    std::vector<std::uint8_t> frames;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            frames.insert(frames.end(), packet->data, packet->data + packet->size);
            ++tone.audio_frames;
            av_packet_unref(packet);
        }
    };
    for (std::uint32_t at = 0; at < samples; at += static_cast<std::uint32_t>(ctx->frame_size)) {
        const int n = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(ctx->frame_size), samples - at));
        frame->nb_samples = n;
        frame->format = ctx->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        frame->sample_rate = ctx->sample_rate;
        av_frame_get_buffer(frame, 0);
        for (int i = 0; i < n; ++i) {
            const float v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * kToneHz * (at + i) / kToneRate));
            reinterpret_cast<float*>(frame->data[0])[i] = v;
            reinterpret_cast<float*>(frame->data[1])[i] = v;
        }
        avcodec_send_frame(ctx, frame);
        av_frame_unref(frame);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    // The encoder's initial padding includes the decoder's 529 samples.
    tone.delay = static_cast<std::uint32_t>(ctx->initial_padding) - 529;
    tone.padding = tone.audio_frames * 1152 - tone.delay - samples;

    // The Info frame: the first frame's header without padding, 128 kbit/s at 44.1 kHz, 417 bytes.
    tone.info_frame_size = 417;
    std::vector<std::uint8_t> info(tone.info_frame_size, 0);
    info[0] = frames[0];
    info[1] = frames[1];
    info[2] = static_cast<std::uint8_t>((9 << 4) | (frames[2] & 0x0C)); // bit-rate index 9, same rate
    info[3] = frames[3];
    const std::size_t p = 4 + 32; // after MPEG-1 stereo side information
    std::copy_n("Info", 4, info.begin() + p);
    info[p + 7] = 1; // frames field present
    info[p + 8] = static_cast<std::uint8_t>(tone.audio_frames >> 24);
    info[p + 9] = static_cast<std::uint8_t>(tone.audio_frames >> 16);
    info[p + 10] = static_cast<std::uint8_t>(tone.audio_frames >> 8);
    info[p + 11] = static_cast<std::uint8_t>(tone.audio_frames);
    const std::size_t q = p + 12;
    std::copy_n("LAME3.100", 9, info.begin() + q);
    info[q + 21] = static_cast<std::uint8_t>(tone.delay >> 4);
    info[q + 22] = static_cast<std::uint8_t>(((tone.delay & 0xF) << 4) | (tone.padding >> 8));
    info[q + 23] = static_cast<std::uint8_t>(tone.padding);

    tone.bytes = info;
    tone.bytes.insert(tone.bytes.end(), frames.begin(), frames.end());
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return tone;
}

// Power of `samples` (interleaved, `channels` wide, first channel used) at `hz`.
inline double PowerAt(const std::int16_t* samples, std::size_t frames, unsigned channels, double hz) {
    const double w = 2.0 * M_PI * hz / kToneRate;
    double re = 0, im = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = samples[i * channels];
        re += v * std::cos(w * i);
        im += v * std::sin(w * i);
    }
    return (re * re + im * im) / static_cast<double>(frames);
}

} // namespace AjmTest
