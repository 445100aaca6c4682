/*
 * Turns an MP3 byte stream into interleaved PCM with libavcodec and libswresample. Each
 * ProcessData call lets the parser cut at most one frame from the input, reads its header, decodes
 * it, converts the samples to the instance's format and writes what the gapless counters let
 * through. The header and samples per frame it remembers feed the codec-info and PCM-size queries,
 * which therefore give 0 until a frame has been parsed. Usable() must be true before the decoding,
 * reset and format calls, since they use the codec context without checking it.
 */
#include "orbis/internals/ajm/mp3_decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "orbis/common/log.h"
#include "orbis/internals/ajm/ajm_error.h"

namespace Libraries::Ajm {

namespace {

AVSampleFormat ToAVSampleFormat(AjmFormatEncoding format) {
    switch (format) {
    case AjmFormatEncoding::S16:
        return AV_SAMPLE_FMT_S16;
    case AjmFormatEncoding::S32:
        return AV_SAMPLE_FMT_S32;
    case AjmFormatEncoding::Float:
        return AV_SAMPLE_FMT_FLT;
    }
    // Reached only by a value outside the enumeration.
    return AV_SAMPLE_FMT_S16;
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// A decoding failure ends the job with the codec-error bits and ffmpeg's code.
DecoderResult CodecError(DecoderResult r, int code) {
    // r comes in with the frames and samples counted so far, and the bits are added to it, so
    // output produced before the failure is still reported.
    r.result |= ORBIS_AJM_RESULT_CODEC_ERROR | ORBIS_AJM_RESULT_FATAL;
    r.internal_result = static_cast<u32>(code);
    return r;
}

} // namespace

AjmMp3Decoder::AjmMp3Decoder(AjmFormatEncoding format, u32 codec_flags)
    : format_(format), codec_flags_(codec_flags) {
    codec_ = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (codec_ != nullptr) {
        context_ = avcodec_alloc_context3(codec_);
        parser_ = av_parser_init(codec_->id);
    }
    if (context_ != nullptr && avcodec_open2(context_, codec_, nullptr) < 0) {
        // Freeing also nulls context_, so a codec that failed to open shows up in Usable() just
        // like one that was not found.
        avcodec_free_context(&context_);
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
}

AjmMp3Decoder::~AjmMp3Decoder() {
    swr_free(&resampler_);
    if (parser_ != nullptr) {
        av_parser_close(parser_);
    }
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

bool AjmMp3Decoder::Usable() const {
    return context_ != nullptr && parser_ != nullptr && packet_ != nullptr && frame_ != nullptr;
}

// The clamp keeps a negative count from turning into a huge unsigned one.
u32 AjmMp3Decoder::Channels() const { return static_cast<u32>(std::max(context_->ch_layout.nb_channels, 0)); }

// Nothing to set up: the stream parameters come from the frames themselves.
void AjmMp3Decoder::Initialize(const void*, u32) {}

void AjmMp3Decoder::Reset() {
    avcodec_flush_buffers(context_);
    // Reopening the parser drops any partial frame it has buffered, which would otherwise be
    // joined to the first bytes of the new stream.
    av_parser_close(parser_);
    parser_ = av_parser_init(codec_->id);
    // Makes the next frame count as the first again, so its gapless information is read anew.
    has_header_ = false;
    samples_per_frame_ = 0;
}

u32 AjmMp3Decoder::GetCodecInfo(std::span<u8> out) {
    if (!has_header_) {
        return 0;
    }
    const u32 h = header_;
    AjmSidebandDecMp3CodecInfo info{};
    // Stored byte by byte so that the header keeps its stream order on a little-endian host.
    const u8 bytes[4] = {static_cast<u8>(h >> 24), static_cast<u8>(h >> 16), static_cast<u8>(h >> 8), static_cast<u8>(h)};
    std::memcpy(&info.header, bytes, 4);
    info.has_crc_protection = (h >> 16) & 1;
    info.channel_mode = (h >> 6) & 3;
    info.mode_extension = (h >> 4) & 3;
    info.copyright = (h >> 3) & 1;
    info.copy = (h >> 2) & 1;
    info.emphasis = h & 3;
    // At most 10 bytes are copied; a smaller buffer gets a truncated record, and the return value
    // tells how much.
    const u32 n = static_cast<u32>(std::min<std::size_t>(out.size(), 10));
    std::memcpy(out.data(), &info, n);
    return n;
}

AjmSidebandFormat AjmMp3Decoder::GetSidebandFormat() {
    AjmSidebandFormat format{};
    format.num_channels = Channels();
    format.channel_mask = GetChannelMask(format.num_channels);
    format.sampl_freq = static_cast<u32>(context_->sample_rate);
    format.sample_encoding = static_cast<u32>(format_);
    format.bitrate = static_cast<u32>(context_->bit_rate);
    return format;
}

u32 AjmMp3Decoder::GetNextFrameSize() { return 4; }

// Predicts the bytes the next frame will yield, assuming it is as long as the last one parsed.
// With 1152 samples, 528 still to skip, two channels and S16, that is 624 * 2 * 2 = 2496. Capping
// the skip at s keeps the subtraction from wrapping when the skip covers more than a frame.
u32 AjmMp3Decoder::GetNextFramePCMSize(const AjmInstanceGapless& gapless) {
    u32 s = samples_per_frame_;
    s -= std::min<u32>(gapless.current.skip_samples, s);
    if (gapless.init.total_samples != 0) {
        s = std::min(s, gapless.current.total_samples);
    }
    return s * Channels() * GetPCMSize(format_);
}

// Fills convert_ with the frame's samples, interleaved in the output format. Rate and layout are
// the same on both sides, so the sample count must not change, and any other count is reported as
// failure.
bool AjmMp3Decoder::Convert(const AVFrame* frame) {
    const AVSampleFormat target = ToAVSampleFormat(format_);
    const int channels = frame->ch_layout.nb_channels;
    const u64 layout = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
    // The resampler is kept between frames and rebuilt only when the stream's format changes. A
    // layout without a native mask is recorded as 0, so the channel count has to be compared as
    // well.
    if (resampler_ == nullptr || swr_in_format_ != frame->format || swr_rate_ != frame->sample_rate ||
        swr_layout_ != layout || swr_channels_ != channels) {
        swr_free(&resampler_);
        // ffmpeg 5.1 takes the layouts without const; it only reads them.
        AVChannelLayout* layout_in = const_cast<AVChannelLayout*>(&frame->ch_layout);
        if (swr_alloc_set_opts2(&resampler_, layout_in, target, frame->sample_rate, layout_in,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
            swr_init(resampler_) < 0) {
            swr_free(&resampler_);
            swr_in_format_ = -1;
            return false;
        }
        swr_in_format_ = frame->format;
        swr_rate_ = frame->sample_rate;
        swr_layout_ = layout;
        swr_channels_ = channels;
    }
    convert_.resize(static_cast<std::size_t>(frame->nb_samples) * channels * GetPCMSize(format_));
    u8* out[1] = {convert_.data()};
    const int converted = swr_convert(resampler_, out, frame->nb_samples, const_cast<const u8**>(frame->extended_data),
                                      frame->nb_samples);
    if (converted < 0) {
        LOG_ERROR(Lib_Ajm, "Could not convert frame: {}", AvError(converted));
        return false;
    }
    return converted == frame->nb_samples;
}

// Consumes input for one parser step. The gapless counters carry over between calls, so a skip or
// a sample limit can span several frames.
DecoderResult AjmMp3Decoder::ProcessData(std::span<const u8>& input, SparseOutputBuffer& output,
                                         AjmInstanceGapless& gapless) {
    DecoderResult r;
    u8* data = nullptr;
    int size = 0;
    const int consumed = av_parser_parse2(parser_, context_, &data, &size, input.data(),
                                          static_cast<int>(std::min<std::size_t>(input.size(), 0x7FFFFFFF)),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (consumed < 0) {
        return CodecError(r, consumed);
    }
    // Input is advanced even when no frame comes out, because the parser has already buffered
    // those bytes; feeding them again would duplicate them.
    input = input.subspan(std::min<std::size_t>(static_cast<std::size_t>(consumed), input.size()));
    if (size < 4) {
        r.result = ORBIS_AJM_RESULT_NOT_ENOUGH_DATA;
        return r;
    }
    // Must be worked out before has_header_ is set below: only the first frame after construction
    // or Reset is searched for gapless data, and only if bit 0 of the codec flags is clear.
    const bool parse_gapless = !has_header_ && (codec_flags_ & 1) == 0;
    header_ = (u32(data[0]) << 24) | (u32(data[1]) << 16) | (u32(data[2]) << 8) | u32(data[3]);
    has_header_ = true;
    LOG_TRACE(Lib_Ajm, "called stream_size = {} parse_ofl = {}", size, parse_gapless);
    AjmDecMp3FrameInfo info{};
    if (ParseMp3Header(data, static_cast<u32>(size), parse_gapless, &info, false) != 0) {
        // The parser hands over only frames it recognised; one it cannot size is a damaged stream.
        LOG_ERROR(Lib_Ajm, "Error while parsing {}", ORBIS_AJM_ERROR_INVALID_PARAMETER);
        return CodecError(r, ORBIS_AJM_ERROR_INVALID_PARAMETER);
    }
    samples_per_frame_ = info.samples_per_frame;
    // Values found in the stream replace the caller's and restart the counters; if both are zero,
    // the caller's stay in force.
    if (info.total_samples != 0 || info.encoder_delay != 0) {
        gapless.init = {info.total_samples, static_cast<u16>(info.encoder_delay), 0};
        gapless.current = gapless.init;
    }

    av_packet_unref(packet_);
    // The packet only borrows the parser's bytes, so the pointer is cleared after sending rather
    // than left to dangle once the parser moves on.
    packet_->data = data;
    packet_->size = size;
    packet_->pts = parser_->pts;
    packet_->dts = parser_->dts;
    if (parser_->key_frame == 1) {
        packet_->flags |= AV_PKT_FLAG_KEY;
    }
    int ret = avcodec_send_packet(context_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    if (ret < 0 && ret != AVERROR(EAGAIN)) {
        LOG_ERROR(Lib_Ajm, "Error submitting the packet to the decoder {}", ret);
        return CodecError(r, ret);
    }
    const u32 sample_size = GetPCMSize(format_);
    // One packet may give no frame or several, so the decoder is drained until it asks for more
    // input.
    while (true) {
        ret = avcodec_receive_frame(context_, frame_);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            break;
        }
        if (ret < 0) {
            LOG_ERROR(Lib_Ajm, "Error during decoding {}", ret);
            return CodecError(r, ret);
        }
        const u32 frame_samples = static_cast<u32>(frame_->nb_samples);
        const u32 channels = static_cast<u32>(std::max(frame_->ch_layout.nb_channels, 1));
        ++r.frames_decoded;
        const bool converted = Convert(frame_);
        // The skip may outlast a frame: with 1500 left and 1152-sample frames, the first is
        // dropped whole and the second loses 348.
        const u32 skip = std::min<u32>(gapless.current.skip_samples, frame_samples);
        gapless.current.skip_samples = static_cast<u16>(gapless.current.skip_samples - skip);
        // Counted in single values, not samples per channel, as is the result of Write; w below
        // converts back.
        u64 want = static_cast<u64>(frame_samples - skip) * channels;
        if (gapless.init.total_samples != 0) {
            want = std::min<u64>(want, static_cast<u64>(channels) * gapless.current.total_samples);
        }
        // A frame that could not be converted is dropped: it counts as skipped.
        const u64 written =
            converted ? output.Write(convert_.data() + static_cast<u64>(skip) * channels * sample_size, want, sample_size)
                      : 0;
        const u32 w = static_cast<u32>(written / channels);
        // Everything not written counts as skipped: the leading skip, samples beyond the total and
        // those Write did not take.
        gapless.current.skipped_samples = static_cast<u16>(gapless.current.skipped_samples + frame_samples - w);
        if (gapless.init.total_samples != 0) {
            // Only written samples use up the remaining total.
            gapless.current.total_samples -= std::min(w, gapless.current.total_samples);
        }
        r.samples_written += w;
        av_frame_unref(frame_);
    }
    return r;
}

} // namespace Libraries::Ajm
