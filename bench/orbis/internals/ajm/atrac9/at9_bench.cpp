// ATRAC9 decoding in seconds of stereo 48 kHz audio per second: our decoder to 16-bit PCM beside
// libavcodec's ATRAC9 decoder (to float) on the same superframes, made by the tests' frame writer.
// DecoderVersusLibavcodec sets the two decoders side by side in one run;
// ThroughAjmVersusLibavcodec decodes the stream as a game does, through AJM batches (a multiple-
// frame job per 16 superframes, submitted and waited for), beside libavcodec decoding the same
// superframes directly, in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "orbis/common/log.h"
#include "orbis/internals/ajm/ajm.h"
#include "orbis/internals/ajm/atrac9/at9_decoder.h"
#include "orbis/internals/ajm/atrac9/at9_writer.h"
#include "support/side_by_side.h"

namespace {

using namespace Libraries::Ajm;

// 48 kHz stereo, 256-sample frames, four frames of up to 1024 bytes per superframe.
constexpr u8 kConfig[4] = {0xFE, 0x74, 0x7F, 0xF0};
constexpr int kSuperframes = 470; // about 10 s

struct Stream {
    std::vector<u8> bytes;
    std::vector<std::size_t> frame_starts;
    double seconds = 0;
};

const Stream& TestStream() {
    static const Stream stream = [] {
        Stream s;
        test::FrameWriter writer(kConfig, 3);
        for (int i = 0; i < kSuperframes; ++i) {
            const std::size_t start = s.bytes.size();
            for (int f = 0; f < 4; ++f) {
                test::BlockPlan plan;
                plan.band_field = 13; // 16 bands, 26 units: a full-band stream
                plan.stereo_band_field = 11;
                plan.gradient_start_value = 16;
                plan.gradient_end_value = 20;
                std::vector<u8> frame;
                writer.Write({plan}, f == 0, frame);
                s.frame_starts.push_back(s.bytes.size());
                s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
            }
            s.bytes.resize(start + 4096, 0);
        }
        s.seconds = kSuperframes * 1024.0 / 48000.0;
        return s;
    }();
    return stream;
}

void OurDecode(const Stream& s, std::vector<s16>& pcm) {
    At9Decoder decoder{};
    At9SetupFromConfig(decoder, kConfig);
    for (std::size_t start : s.frame_starts) {
        u32 used = 0;
        Atrac9Decode(decoder, s.bytes.data() + start, static_cast<u32>(s.bytes.size() - start), pcm.data(), &used,
                     false);
    }
    benchmark::DoNotOptimize(pcm.data());
}

void BM_OurDecoder(benchmark::State& state) {
    const Stream& s = TestStream();
    std::vector<s16> pcm(512);
    for (auto _ : state) {
        OurDecode(s, pcm);
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(s.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OurDecoder)->Unit(benchmark::kMillisecond);

// Decodes every superframe of the stream with a fresh libavcodec decoder; false without one.
bool LibavcodecDecode(const Stream& s, AVPacket* packet, AVFrame* frame) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    if (!codec) {
        return false;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->extradata = static_cast<u8*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
    ctx->extradata_size = 12;
    std::memcpy(ctx->extradata + 4, kConfig, 4);
    ctx->block_align = 4096;
    avcodec_open2(ctx, codec, nullptr);
    for (int i = 0; i < kSuperframes; ++i) {
        av_new_packet(packet, 4096);
        std::memcpy(packet->data, s.bytes.data() + i * 4096, 4096);
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        if (avcodec_receive_frame(ctx, frame) == 0) {
            benchmark::DoNotOptimize(frame->extended_data[0]);
            av_frame_unref(frame);
        }
    }
    avcodec_free_context(&ctx);
    return true;
}

void BM_Libavcodec(benchmark::State& state) {
    const Stream& s = TestStream();
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    for (auto _ : state) {
        if (!LibavcodecDecode(s, packet, frame)) {
            state.SkipWithError("no ATRAC9 decoder in libavcodec");
            break;
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    state.counters["audio_s_per_s"] =
        benchmark::Counter(s.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Libavcodec)->Unit(benchmark::kMillisecond);

// Rounds of `ours` beside libavcodec decoding the same stream, and their figures.
template <typename Ours>
void AgainstLibavcodec(benchmark::State& state, const Stream& s, Ours&& ours) {
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    bool available = LibavcodecDecode(s, packet, frame);
    ours();
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.Round(ours, [&] { available &= LibavcodecDecode(s, packet, frame); });
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    if (!available) {
        state.SkipWithError("no ATRAC9 decoder in libavcodec");
        return;
    }
    pair.Report(state);
}

// The decoder alone on one thread beside libavcodec: what the decoding itself costs.
void DecoderVersusLibavcodec(benchmark::State& state) {
    const Stream& s = TestStream();
    std::vector<s16> pcm(512);
    AgainstLibavcodec(state, s, [&] { OurDecode(s, pcm); });
}
BENCHMARK(DecoderVersusLibavcodec)->Iterations(60)->Unit(benchmark::kMillisecond);

constexpr int kSuperframesPerBatch = 16;

// The whole stream through a new instance of the game's AJM context: an initialising batch, then
// a batch per 16 superframes, each waited for before the next is built.
void AjmDecode(u32 ctx, const Stream& s, std::vector<s16>& pcm) {
    u32 instance = 0;
    sceAjmInstanceCreate(ctx, 1, 1, &instance);
    u8 batch[256];
    u8 result[64];
    u64 parameter = 0;
    std::memcpy(&parameter, kConfig, 4);
    u8* end = static_cast<u8*>(sceAjmBatchJobControlBufferRa(batch, instance, kFlagInitialize, &parameter,
                                                             sizeof(parameter), result, sizeof(result), nullptr));
    u32 id = 0;
    sceAjmBatchStartBuffer(ctx, batch, static_cast<u32>(end - batch), 0, nullptr, &id);
    sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr);
    const u32 samples = 1024 * 2 * kSuperframesPerBatch;
    for (int i = 0; i < kSuperframes; i += kSuperframesPerBatch) {
        const int count = std::min(kSuperframesPerBatch, kSuperframes - i);
        end = static_cast<u8*>(sceAjmBatchJobRunBufferRa(
            batch, instance, kFlagMultipleFrames, const_cast<u8*>(s.bytes.data() + i * 4096),
            static_cast<u32>(count * 4096), pcm.data(), samples * 2, result, sizeof(result), nullptr));
        sceAjmBatchStartBuffer(ctx, batch, static_cast<u32>(end - batch), 0, nullptr, &id);
        sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr);
        benchmark::DoNotOptimize(pcm.data());
    }
    sceAjmInstanceDestroy(ctx, instance);
}

void ThroughAjmVersusLibavcodec(benchmark::State& state) {
    Common::Log::ResetForTest(0);
    const Stream& s = TestStream();
    std::vector<s16> pcm(1024 * 2 * kSuperframesPerBatch);
    // A game sets up its AJM context once, at start.
    u32 ctx = 0;
    sceAjmInitialize(0, &ctx);
    sceAjmModuleRegister(ctx, 1, 0);
    AgainstLibavcodec(state, s, [&] { AjmDecode(ctx, s, pcm); });
    DestroyAllContextsForTest();
}
BENCHMARK(ThroughAjmVersusLibavcodec)->Iterations(60)->Unit(benchmark::kMillisecond);

} // namespace
