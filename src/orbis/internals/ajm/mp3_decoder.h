#pragma once
// The MP3 codec: ffmpeg's MPEG-audio parser cuts the input into frames, its decoder decodes them
// and the samples are converted to the instance's PCM format. ParseMp3Header reads one frame
// header and the gapless records encoders leave in a stream's first frame.
#include <vector>

#include "orbis/internals/ajm/ajm_codec.h"

struct AVCodec;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace Libraries::Ajm {

struct AjmDecMp3FrameInfo {
    u64 frame_size;
    u32 channels;
    u32 samples_per_frame;
    u32 bitrate;
    u32 sample_rate;
    u32 encoder_delay;
    u32 num_frames;
    u32 total_samples;
    u32 gapless_kind; // 0 none, 1 Xing/Info with LAME, 2 VBRI, 3 marker, 4 VBRI then marker
};
static_assert(sizeof(AjmDecMp3FrameInfo) == 40);

struct AjmSidebandDecMp3CodecInfo {
    u32 header;
    u8 has_crc_protection;
    u8 channel_mode;
    u8 mode_extension;
    u8 copyright;
    u8 copy;
    u8 emphasis;
};

// 0, or ORBIS_AJM_ERROR_INVALID_PARAMETER for a stream that does not start with a frame header.
// Strict refuses layers other than Layer III. Reads at most `size` bytes of `stream`.
s32 ParseMp3Header(const u8* stream, u32 size, bool parse_gapless, AjmDecMp3FrameInfo* out, bool strict);

class AjmMp3Decoder final : public AjmCodec {
public:
    AjmMp3Decoder(AjmFormatEncoding format, u32 codec_flags);
    ~AjmMp3Decoder() override;
    // False when ffmpeg could not give the decoder or the parser; such an instance is refused.
    bool Usable() const;
    AjmMp3Decoder(const AjmMp3Decoder&) = delete;
    AjmMp3Decoder& operator=(const AjmMp3Decoder&) = delete;

    void Initialize(const void* parameters, u32 size) override;
    void Reset() override;
    u32 GetCodecInfo(std::span<u8> out) override;
    AjmSidebandFormat GetSidebandFormat() override;
    u32 GetNextFrameSize() override;
    u32 GetNextFramePCMSize(const AjmInstanceGapless& gapless) override;
    DecoderResult ProcessData(std::span<const u8>& input, SparseOutputBuffer& output,
                              AjmInstanceGapless& gapless) override;

private:
    u32 Channels() const;
    // Converts `frame` to the PCM format in convert_; false when the conversion fails.
    bool Convert(const AVFrame* frame);

    AjmFormatEncoding format_;
    u32 codec_flags_;
    const AVCodec* codec_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVCodecParserContext* parser_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    // The resampler's input shape, so it is set up again only when a frame differs.
    int swr_in_format_ = -1;
    int swr_rate_ = 0;
    u64 swr_layout_ = 0;
    int swr_channels_ = 0;
    std::vector<u8> convert_;
    u32 header_ = 0;
    bool has_header_ = false;
    u32 samples_per_frame_ = 0;
};

} // namespace Libraries::Ajm
