/*
 * Builds a small H.264 clip in memory with libavcodec, so the decoder tests need no video file.
 * Each frame is painted, sent to the encoder, and followed by a drain that copies out whatever
 * packets are ready; a last drain after the end signal collects those held back. Packets are
 * stored in the order the encoder emits them, which is decoding order, and not by time stamp.
 */
#include "h264_clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace VideodecTest {

std::optional<Clip> EncodeClip(int width, int height, int frames, std::string* error) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        *error = "no libx264 encoder in libavcodec";
        return std::nullopt;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 30};
    ctx->framerate = {30, 1};
    ctx->gop_size = 10;
    av_opt_set(ctx->priv_data, "preset", "superfast", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        *error = "the encoder does not open";
        avcodec_free_context(&ctx);
        return std::nullopt;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    Clip clip;
    const auto drain = [&] {
        // The loop stops when the encoder wants more input or has finished, so one frame may yield
        // no packet or several. The bytes are copied because the unref releases them.
        while (avcodec_receive_packet(ctx, packet) == 0) {
            clip.units.emplace_back(packet->data, packet->data + packet->size);
            clip.pts.push_back(packet->pts);
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i < frames; ++i) {
        // The encoder may still hold a reference to the previous picture, and painting over it
        // would damage that frame.
        av_frame_make_writable(frame);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The cast wraps at 256, and i * 8 moves the pattern from frame to frame.
                frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(x / 4 + y / 3 + i * 8);
            }
        }
        // Chroma has half the size, rounded up for odd dimensions.
        for (int y = 0; y < (height + 1) / 2; ++y) {
            for (int x = 0; x < (width + 1) / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = static_cast<std::uint8_t>(64 + y / 2);
                frame->data[2][y * frame->linesize[2] + x] = static_cast<std::uint8_t>(192 - x / 4);
            }
        }
        frame->pts = i;
        avcodec_send_frame(ctx, frame);
        drain();
    }
    // A null frame ends the stream and releases delayed packets.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return clip;
}

} // namespace VideodecTest
