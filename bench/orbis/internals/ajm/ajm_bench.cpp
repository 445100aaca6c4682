// MP3 decoding in seconds of audio per second: through a batch of one multiple-frame job (submit,
// worker, wait), beside the same stream through ffmpeg's parser, decoder and conversion to 16-bit
// samples directly. The difference is what the batch machinery costs.
#include <benchmark/benchmark.h>
#include <vector>

extern "C" {
#include <libswresample/swresample.h>
}

#include "mp3_tone.h"
#include "orbis/common/log.h"
#include "orbis/internals/ajm/ajm.h"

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
    DestroyAllContexts();
}
BENCHMARK(BM_BatchDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectDecode(benchmark::State& state) {
    const auto& tone = Tone();
    if (tone.bytes.empty()) {
        state.SkipWithError("no MP3 encoder");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    std::vector<s16> pcm(2 * (tone.samples + 8192));
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        avcodec_open2(ctx, codec, nullptr);
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
        SwrContext* swr = nullptr;
        const u8* in = tone.bytes.data();
        int left = static_cast<int>(tone.bytes.size());
        std::size_t out = 0;
        while (left > 0) {
            const int used = av_parser_parse2(parser, ctx, &packet->data, &packet->size, in, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            in += used;
            left -= used;
            if (packet->size == 0) {
                continue;
            }
            avcodec_send_packet(ctx, packet);
            while (avcodec_receive_frame(ctx, frame) == 0) {
                if (swr == nullptr) {
                    swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate,
                                        &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                        frame->sample_rate, 0, nullptr);
                    swr_init(swr);
                }
                u8* dst[1] = {reinterpret_cast<u8*>(pcm.data() + out)};
                const int n = std::min<int>(frame->nb_samples, static_cast<int>((pcm.size() - out) / 2));
                out += 2 * static_cast<std::size_t>(swr_convert(swr, dst, n, const_cast<const u8**>(frame->extended_data),
                                                                frame->nb_samples));
            }
        }
        benchmark::DoNotOptimize(pcm.data());
        swr_free(&swr);
        av_parser_close(parser);
        avcodec_free_context(&ctx);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
