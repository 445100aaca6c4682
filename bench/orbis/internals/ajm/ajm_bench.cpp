// MP3 decoding in seconds of audio per second: through a batch of one multiple-frame job (submit,
// worker, wait), beside the same stream through ffmpeg's parser, decoder and conversion to 16-bit
// samples directly. The difference is what the batch machinery costs. Per2KiBVersusDirect
// streams the file as a game does, one batch per 2 KiB of input, each waited for before the next
// is submitted, beside the direct decoding of the same file, in one run; BatchHandOff is the
// round trip of a batch whose one job has nothing to decode.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libswresample/swresample.h>
}

#include "mp3_tone.h"
#include "orbis/common/log.h"
#include "orbis/internals/ajm/ajm.h"
#include "support/side_by_side.h"

namespace {

using namespace Libraries::Ajm;

constexpr u32 kSeconds = 10;

const AjmTest::Mp3Tone& Tone() {
    static const AjmTest::Mp3Tone tone = AjmTest::EncodeTone(kSeconds * AjmTest::kToneRate);
    return tone;
}

void BM_BatchDecode(benchmark::State& state) {
    Common::Log::ResetForTest(0);
    const auto& tone = Tone();
    if (tone.bytes.empty()) {
        state.SkipWithError("no MP3 encoder");
        return;
    }
    u32 ctx = 0, instance = 0;
    sceAjmInitialize(0, &ctx);
    sceAjmModuleRegister(ctx, 0, 0);
    sceAjmInstanceCreate(ctx, 0, 1, &instance);
    std::vector<s16> pcm(2 * (tone.samples + 4096));
    u8 control[32];
    u8 batch[128];
    for (auto _ : state) {
        u8* end = static_cast<u8*>(sceAjmBatchJobRunBufferRa(
            batch, instance, kFlagMultipleFrames | kFlagReset | kFlagStream, const_cast<u8*>(tone.bytes.data()),
            static_cast<u32>(tone.bytes.size()), pcm.data(), static_cast<u32>(pcm.size() * 2), control,
            sizeof(control), nullptr));
        u32 id = 0;
        sceAjmBatchStartBuffer(ctx, batch, static_cast<u32>(end - batch), 0, nullptr, &id);
        sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr);
        benchmark::DoNotOptimize(pcm.data());
    }
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                                   benchmark::Counter::kIsRate);
    DestroyAllContextsForTest();
}
BENCHMARK(BM_BatchDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole file through ffmpeg's parser, decoder and conversion to 16-bit samples.
void DirectDecode(const AjmTest::Mp3Tone& tone, std::vector<s16>& pcm, AVPacket* packet, AVFrame* frame) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
    SwrContext* swr = nullptr;
    const u8* in = tone.bytes.data();
    int left = static_cast<int>(tone.bytes.size());
    std::size_t out = 0;
    while (left > 0) {
        const int used =
            av_parser_parse2(parser, ctx, &packet->data, &packet->size, in, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        in += used;
        left -= used;
        if (packet->size == 0) {
            continue;
        }
        avcodec_send_packet(ctx, packet);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (swr == nullptr) {
                swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate, &frame->ch_layout,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
                swr_init(swr);
            }
            u8* dst[1] = {reinterpret_cast<u8*>(pcm.data() + out)};
            const int n = std::min<int>(frame->nb_samples, static_cast<int>((pcm.size() - out) / 2));
            out += 2 * static_cast<std::size_t>(
                           swr_convert(swr, dst, n, const_cast<const u8**>(frame->extended_data), frame->nb_samples));
        }
    }
    benchmark::DoNotOptimize(pcm.data());
    swr_free(&swr);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
}

void BM_DirectDecode(benchmark::State& state) {
    const auto& tone = Tone();
    if (tone.bytes.empty()) {
        state.SkipWithError("no MP3 encoder");
        return;
    }
    std::vector<s16> pcm(2 * (tone.samples + 8192));
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        DirectDecode(tone, pcm, packet, frame);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr u32 kChunk = 2048;

// The whole file through a new instance of the game's AJM context, a batch per 2 KiB: each decodes the frames its piece
// completes into the PCM that follows the last batch's, and the next piece starts where this
// batch's input ended (a job leaves the last bytes too short for a frame header to the next).
void ChunkedDecode(u32 ctx, const AjmTest::Mp3Tone& tone, std::vector<s16>& pcm) {
    u32 instance = 0;
    sceAjmInstanceCreate(ctx, 0, 1, &instance);
    u8 control[64];
    u8 batch[128];
    std::size_t out = 0;
    for (std::size_t at = 0; at < tone.bytes.size();) {
        const u32 size = static_cast<u32>(std::min<std::size_t>(kChunk, tone.bytes.size() - at));
        const u64 flags = kFlagMultipleFrames | kFlagStream | (at == 0 ? kFlagReset : 0);
        u8* end = static_cast<u8*>(sceAjmBatchJobRunBufferRa(
            batch, instance, flags, const_cast<u8*>(tone.bytes.data() + at), size, pcm.data() + out,
            static_cast<u32>((pcm.size() - out) * 2), control, sizeof(control), nullptr));
        u32 id = 0;
        sceAjmBatchStartBuffer(ctx, batch, static_cast<u32>(end - batch), 0, nullptr, &id);
        sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr);
        AjmSidebandStream stream{};
        std::memcpy(&stream, control + sizeof(AjmSidebandResult), sizeof(stream));
        out += stream.output_written / 2;
        if (stream.input_consumed == 0) {
            break;
        }
        at += size < kChunk ? size : stream.input_consumed;
    }
    benchmark::DoNotOptimize(pcm.data());
    sceAjmInstanceDestroy(ctx, instance);
}

void Per2KiBVersusDirect(benchmark::State& state) {
    Common::Log::ResetForTest(0);
    const auto& tone = Tone();
    if (tone.bytes.empty()) {
        state.SkipWithError("no MP3 encoder");
        return;
    }
    std::vector<s16> ours(2 * (tone.samples + 8192));
    std::vector<s16> direct(ours.size());
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // A game sets up its AJM context once, at start.
    u32 ctx = 0;
    sceAjmInitialize(0, &ctx);
    sceAjmModuleRegister(ctx, 0, 0);
    ChunkedDecode(ctx, tone, ours);
    DirectDecode(tone, direct, packet, frame);
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.Round([&] { ChunkedDecode(ctx, tone, ours); }, [&] { DirectDecode(tone, direct, packet, frame); });
    }
    DestroyAllContextsForTest();
    av_frame_free(&frame);
    av_packet_free(&packet);
    pair.Report(state);
    state.counters["batches"] = static_cast<double>((tone.bytes.size() + kChunk - 1) / kChunk);
}
BENCHMARK(Per2KiBVersusDirect)->Iterations(40)->Unit(benchmark::kMillisecond);

// Submit and wait of a batch whose job finds no input: the hand-off to the worker and back.
void BM_BatchHandOff(benchmark::State& state) {
    Common::Log::ResetForTest(0);
    u32 ctx = 0, instance = 0;
    sceAjmInitialize(0, &ctx);
    sceAjmModuleRegister(ctx, 0, 0);
    sceAjmInstanceCreate(ctx, 0, 1, &instance);
    u8 control[32];
    u8 batch[128];
    u8 input[4] = {};
    s16 pcm[16];
    for (auto _ : state) {
        u8* end = static_cast<u8*>(sceAjmBatchJobRunBufferRa(batch, instance, kFlagStream, input, 0, pcm,
                                                             sizeof(pcm), control, sizeof(control), nullptr));
        u32 id = 0;
        sceAjmBatchStartBuffer(ctx, batch, static_cast<u32>(end - batch), 0, nullptr, &id);
        sceAjmBatchWait(ctx, id, 0xFFFFFFFFu, nullptr);
    }
    DestroyAllContextsForTest();
}
BENCHMARK(BM_BatchHandOff)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
