#pragma once
// The ATRAC9 codec of the AJM library: our decoder behind the codec interface, with the RIFF/WAVE
// header the input may start with, gapless trimming and the superframe bookkeeping.
#include <memory>
#include <vector>

#include "orbis/internals/ajm/ajm_codec.h"

namespace Libraries::Ajm {

struct At9Decoder;

struct AjmSidebandDecAt9CodecInfo {
    u32 super_frame_size;
    u32 frames_in_superframe;
    u32 next_frame_size;
    u32 frame_samples;
};

// Result of a failed header or frame, and of a codec not yet initialised.
inline constexpr u32 AJM_AT9_RESULT_FAILED = 0xC0000000;
inline constexpr u32 AJM_AT9_RESULT_NOT_INITIALISED = 1;

class AjmAt9Decoder final : public AjmCodec {
public:
    AjmAt9Decoder(AjmFormatEncoding format, u32 codec_flags);
    ~AjmAt9Decoder() override;
    AjmAt9Decoder(const AjmAt9Decoder&) = delete;
    AjmAt9Decoder& operator=(const AjmAt9Decoder&) = delete;

    void Initialize(const void* parameters, u32 size) override;
    void Reset() override;
    u32 GetCodecInfo(std::span<u8> out) override;
    AjmSidebandFormat GetSidebandFormat() override;
    u32 GetNextFrameSize() override;
    u32 GetNextFramePCMSize(const AjmInstanceGapless& gapless) override;
    DecoderResult ProcessData(std::span<const u8>& input, SparseOutputBuffer& output,
                              AjmInstanceGapless& gapless) override;

    bool initialised() const { return initialised_; }
    u32 frames_per_superframe() const { return frames_per_superframe_; }
    u32 frame_samples() const { return frame_samples_; }
    u32 channels() const { return channels_; }

private:
    void SetUp(u32 config_word);
    // Parses a RIFF/WAVE header at the input; false (input left where parsing stopped) on failure.
    bool ParseRiffHeader(std::span<const u8>& input, AjmInstanceGapless& gapless);

    AjmFormatEncoding format_;
    u32 codec_flags_;
    bool initialised_ = false;
    std::unique_ptr<At9Decoder> state_;
    u32 config_word_ = 0;
    u32 next_frame_size_ = 0;
    u32 frame_index_ = 0;
    u32 channels_ = 0;
    u32 channel_config_index_ = 0;
    s32 sample_rate_ = 0;
    s32 superframe_bytes_ = 0;
    u32 frames_per_superframe_ = 0;
    u32 frame_samples_ = 0;
    u32 word_length_ = 0;
    u32 config_bytes_ = 0;
    std::vector<u8> pcm_;
    std::vector<s16> scratch_;
};

std::unique_ptr<AjmCodec> MakeAt9Codec(AjmFormatEncoding format, u32 codec_flags);

} // namespace Libraries::Ajm
