// Frames per second of a 1280x720 clip decoded through the library into NV12 frame buffers,
// beside libavcodec called directly with the same threading (no copy out).
#include <benchmark/benchmark.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "orbis/internals/videodec/h264_clip.h"
#include "orbis/internals/videodec/videodec.h"

namespace {

using namespace Libraries::Videodec;

// Both benchmarks decode one H.264 clip, which Clip720 encodes on first use and keeps for the rest
// of the process. Each pass creates a decoder, feeds the units in order, drains the pictures still
// held back and destroys the decoder, so set-up and tear-down count in the time. Pictures are
// summed over the passes and reported as a rate per second.
constexpr int kWidth = 1280, kHeight = 720, kFrames = 60;

const VideodecTest::Clip& Clip720() {
    static const VideodecTest::Clip clip = [] {
        std::string error;
        return VideodecTest::EncodeClip(kWidth, kHeight, kFrames, &error).value_or(VideodecTest::Clip{});
    }();
    return clip;
}

void BM_LibraryDecode(benchmark::State& state) {
    const auto& clip = Clip720();
    // NV12 takes one luma byte per pixel and half as much chroma: 921,600 + 460,800 = 1,382,400
    // bytes. Every picture is written over the last one.
    std::vector<u8> buffer(1280 * 720 * 3 / 2);
    OrbisVideodecFrameBuffer fb{24, reinterpret_cast<u64>(buffer.data()), buffer.size()};
    s64 pictures = 0;
    for (auto _ : state) {
        OrbisVideodecCtrl ctrl{};
        sceVideodecCreateDecoder(nullptr, nullptr, &ctrl);
        OrbisVideodecPictureInfo info{};
        for (std::size_t i = 0; i < clip.units.size(); ++i) {
            OrbisVideodecInputData input{};
            input.auData = reinterpret_cast<u64>(clip.units[i].data());
            input.auSize = static_cast<u32>(clip.units[i].size());
            sceVideodecDecode(&ctrl, &input, &fb, &info);
            // Counts pictures and not units, as a call may take a unit in without giving a picture
            // back.
            pictures += info.isValid;
        }
        // Each flush hands out at most one picture, so it is repeated until one comes back without
        // any.
        do {
            sceVideodecFlush(&ctrl, &fb, &info);
            pictures += info.isValid;
        } while (info.isValid);
        sceVideodecDeleteDecoder(&ctrl);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibraryDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibavcodecDirect(benchmark::State& state) {
    const auto& clip = Clip720();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    s64 pictures = 0;
    for (auto _ : state) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_type = FF_THREAD_FRAME;
        // Half the hardware threads, held between 2 and 16: 12 give 6, 64 give 16, and an unknown
        // count, reported as 0, gives 2.
        ctx->thread_count = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 2, 16);
        avcodec_open2(ctx, codec, nullptr);
        for (const auto& unit : clip.units) {
            // The packet only borrows the clip's bytes, so freeing it at the end leaves the clip
            // intact.
            packet->data = const_cast<uint8_t*>(unit.data());
            packet->size = static_cast<int>(unit.size());
            avcodec_send_packet(ctx, packet);
            while (avcodec_receive_frame(ctx, frame) == 0) {
                ++pictures;
                av_frame_unref(frame);
            }
        }
        // A null packet starts draining: the decoder then gives out its delayed frames and takes
        // no more input, which is why each pass opens a new context.
        avcodec_send_packet(ctx, nullptr);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++pictures;
            av_frame_unref(frame);
        }
        avcodec_free_context(&ctx);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibavcodecDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
