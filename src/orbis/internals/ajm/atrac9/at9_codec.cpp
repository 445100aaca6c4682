/*
 * Turns ATRAC9 frames into PCM for a decoding job, one frame per step, plus the dropped rest of a
 * superframe when the stream ends inside it. A four-byte config word, given by the job or read
 * from a RIFF header in the input, builds the decoder state and must arrive before frames can
 * decode. Each step then converts a frame to the instance's format, trims it by the gapless
 * counters and writes it to the job's output. The bytes left in the current superframe are tracked
 * throughout, because the caller uses them to decide whether enough input is present.
 */
#include "orbis/internals/ajm/atrac9/at9_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orbis/common/log.h"
#include "orbis/internals/ajm/atrac9/at9_decoder.h"

namespace Libraries::Ajm {

namespace {

constexpr u32 kFlagRiffHeader = 1u << 0;
constexpr u32 kFlagPlanar = 1u << 8;

// {47E142D2-36BA-4D8D-88FC-61654F8C836C} as stored in a WAVE file.
constexpr u8 kAt9SubformatGuid[16] = {0xD2, 0x42, 0xE1, 0x47, 0xBA, 0x36, 0x8D, 0x4D,
                                      0x88, 0xFC, 0x61, 0x65, 0x4F, 0x8C, 0x83, 0x6C};

// Assembles the bytes by hand, so neither alignment nor the host's byte order matters; widening
// first keeps the shift by 24 out of int's sign bit.
u32 ReadU32(const u8* p) {
    return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}
u16 ReadU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

} // namespace

AjmAt9Decoder::AjmAt9Decoder(AjmFormatEncoding format, u32 codec_flags)
    : format_(format), codec_flags_(codec_flags), state_(std::make_unique<At9Decoder>()) {}

// Defined here, where At9Decoder is a complete type, as deleting it through unique_ptr requires.
AjmAt9Decoder::~AjmAt9Decoder() = default;

// Replaces the whole decoder, so nothing of earlier frames carries over into the next one.
void AjmAt9Decoder::SetUp(u32 config_word) {
    state_ = std::make_unique<At9Decoder>();
    u8 bytes[4];
    std::memcpy(bytes, &config_word, 4);
    At9SetupFromConfig(*state_, bytes);
    const At9Config& cfg = state_->config;
    channels_ = static_cast<u32>(cfg.channel_count);
    channel_config_index_ = static_cast<u32>(cfg.channel_config_index);
    sample_rate_ = cfg.sample_rate;
    // A word set-up refuses leaves all of these zero; decoding then fails frame by frame.
    superframe_bytes_ = state_->initialised ? cfg.superframe_bytes : 0;
    frames_per_superframe_ = static_cast<u32>(cfg.frames_per_superframe);
    frame_samples_ = static_cast<u32>(cfg.frame_samples);
    word_length_ = static_cast<u32>(state_->word_length);
    std::memcpy(&config_bytes_, cfg.config_bytes.data(), 4);
    frame_index_ = 0;
    // Starts as the whole superframe, so the caller waits for all of it before the first frame,
    // and shrinks as frames are consumed.
    next_frame_size_ = static_cast<u32>(superframe_bytes_);
}

// Only the first four of the eight bytes are used; they are kept so that Reset can rebuild the
// same set-up.
void AjmAt9Decoder::Initialize(const void* parameters, u32 size) {
    // The parameters come from the game: a wrong size is refused, not trusted.
    if (size != 8 || parameters == nullptr) {
        LOG_ERROR(Lib_Ajm, "Incorrect At9 initialization buffer size {}", size);
        return;
    }
    std::memcpy(&config_word_, parameters, 4);
    SetUp(config_word_);
    const u32 sample_size = GetPCMSize(format_);
    pcm_.resize(static_cast<std::size_t>(channels_) * frame_samples_ * sample_size, 0);
    // Set even for a refused config word: ProcessData then reports the decoder's own error rather
    // than "not initialised".
    initialised_ = true;
}

// Leaves the gapless counters alone; RunDecodingJob restores those itself before calling this.
void AjmAt9Decoder::Reset() { SetUp(config_word_); }

u32 AjmAt9Decoder::GetCodecInfo(std::span<u8> out) {
    const AjmSidebandDecAt9CodecInfo info{static_cast<u32>(superframe_bytes_), frames_per_superframe_,
                                          next_frame_size_, frame_samples_};
    // The record is written whole or not at all.
    if (out.size() < sizeof(info)) {
        return 0;
    }
    std::memcpy(out.data(), &info, sizeof(info));
    return sizeof(info);
}

AjmSidebandFormat AjmAt9Decoder::GetSidebandFormat() {
    // 64-bit: 192 kHz × a 16 KiB superframe × 8 overflows 32 bits.
    const u64 samples = u64{frame_samples_} * frames_per_superframe_;
    // Superframe bits over superframe duration: 384 bytes holding 4 frames of 256 samples at 48000
    // Hz give 48000 * 384 * 8 / 1024 = 144000. The zero case covers a decoder without a valid
    // set-up.
    const u64 bitrate = samples == 0 ? 0 : u64(sample_rate_) * u64(superframe_bytes_) * 8 / samples;
    return AjmSidebandFormat{channels_, GetChannelMask(channels_), static_cast<u32>(sample_rate_),
                             static_cast<u32>(format_), static_cast<u32>(bitrate), 0};
}

u32 AjmAt9Decoder::GetNextFrameSize() { return next_frame_size_; }

// Bytes the next frame will write after trimming, which the caller compares with the free output.
// With 256-sample frames, 100 to skip and 50 left in total, n is min(156, 50) = 50, or 200 bytes
// for 16-bit stereo. A total of 0 means no limit.
u32 AjmAt9Decoder::GetNextFramePCMSize(const AjmInstanceGapless& gapless) {
    u32 n = frame_samples_ - std::min<u32>(frame_samples_, gapless.current.skip_samples);
    if (gapless.init.total_samples != 0) {
        n = std::min(n, gapless.current.total_samples);
    }
    return n * channels_ * GetPCMSize(format_);
}

// Walks the chunks and leaves the input at the first byte of the data payload. It succeeds only if
// a valid "fmt " chunk came first; the "RIFF" tag was already checked by the caller.
bool AjmAt9Decoder::ParseRiffHeader(std::span<const u8>& input, AjmInstanceGapless& gapless) {
    // 20 bytes are the 12-byte file header and one 8-byte chunk header.
    if (input.size() < 20 || std::memcmp(input.data() + 8, "WAVE", 4) != 0) {
        return false;
    }
    input = input.subspan(12);
    bool have_fmt = false;
    while (true) {
        if (input.size() < 8) {
            return have_fmt;
        }
        const u8* chunk = input.data();
        const u32 size = ReadU32(chunk + 4);
        input = input.subspan(8);
        // Tested before the size check, since the data chunk may well be longer than the input of
        // this one job.
        if (std::memcmp(chunk, "data", 4) == 0) {
            return have_fmt;
        }
        if (size > input.size()) {
            return false;
        }
        const u8* payload = input.data();
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // 0xFFFE is the extensible WAVE format, whose subformat GUID lies at offset 24; the
            // config word follows at 44.
            if (size != 52 || ReadU16(payload) != 0xFFFE ||
                std::memcmp(payload + 24, kAt9SubformatGuid, 16) != 0) {
                return false;
            }
            u8 parameters[8] = {};
            std::memcpy(parameters, payload + 44, 4);
            Initialize(parameters, sizeof(parameters));
            have_fmt = true;
        } else if (std::memcmp(chunk, "fact", 4) == 0) {
            if (size != 12) {
                return false;
            }
            const u32 total = ReadU32(payload);
            const u16 skip = ReadU16(payload + 4);
            // Both copies are set, so trimming starts afresh and a later reset can return to these
            // values.
            gapless.init.total_samples = total;
            gapless.init.skip_samples = skip;
            gapless.current.total_samples = total;
            gapless.current.skip_samples = skip;
            gapless.current.skipped_samples = 0;
        }
        // RIFF chunks are padded to even length: 13 bytes take up 14. The cap below allows for a
        // last chunk whose pad byte is absent.
        const u64 padded = (u64{size} + 1) & ~u64{1};
        input = input.subspan(static_cast<std::size_t>(std::min<u64>(padded, input.size())));
    }
}

DecoderResult AjmAt9Decoder::ProcessData(std::span<const u8>& input, SparseOutputBuffer& output,
                                         AjmInstanceGapless& gapless) {
    DecoderResult result{};
    // Checked on every step, so a header met at a later step sets the decoder up again.
    if ((codec_flags_ & kFlagRiffHeader) && input.size() >= 12 && std::memcmp(input.data(), "RIFF", 4) == 0) {
        if (!ParseRiffHeader(input, gapless)) {
            LOG_ERROR(Lib_Ajm, "Failed to parse ATRAC9 RIFF header");
            result.result = AJM_AT9_RESULT_FAILED;
            return result;
        }
        // Makes the caller restart its decoded sample count.
        result.is_reset = true;
    }
    if (!initialised_) {
        result.result = AJM_AT9_RESULT_NOT_INITIALISED;
        return result;
    }
    // Input that held only a header is a success with no frames.
    if (input.empty()) {
        return result;
    }

    const bool planar = (codec_flags_ & kFlagPlanar) != 0;
    const u32 sample_size = GetPCMSize(format_);
    const u32 size = static_cast<u32>(std::min<std::size_t>(input.size(), 0xFFFFFFFFu));
    u32 used = 0;
    s32 error = 0;
    pcm_.resize(static_cast<std::size_t>(channels_) * frame_samples_ * sample_size);
    if (format_ == AjmFormatEncoding::S16) {
        error = Atrac9Decode(*state_, input.data(), size, reinterpret_cast<s16*>(pcm_.data()), &used, planar);
    } else {
        // The length is in bits and needs 64 of them: 512 MiB already overflows 32.
        At9BitReader reader{input.data(), 0, s64{size} * 8};
        error = At9DecodeFrame(*state_, reader);
        if (error == 0) {
            // Capped so that the subspan below stays within the input even if the reader's
            // position passed the end.
            used = static_cast<u32>(std::min(reader.position, reader.length) / 8);
            for (u32 ch = 0; ch < channels_; ++ch) {
                const auto& pcm = state_->frame.channels[ch]->pcm;
                for (u32 i = 0; i < frame_samples_; ++i) {
                    // Sample 3 of channel 1 in a 256-sample stereo frame goes to index 259 when
                    // planar and 7 when interleaved.
                    const std::size_t at = planar ? ch * frame_samples_ + i : i * channels_ + ch;
                    if (format_ == AjmFormatEncoding::S32) {
                        // 16-bit scale, unclamped; out-of-range values saturate rather than wrap.
                        const double v = std::floor(pcm[i] + 0.5);
                        // A NaN fails both comparisons and becomes the minimum, so it never
                        // reaches the cast, where it would be undefined.
                        const s32 s = v >= 2147483647.0 ? 2147483647 : v > -2147483648.0 ? static_cast<s32>(v)
                                                                                         : (-2147483647 - 1);
                        std::memcpy(pcm_.data() + at * 4, &s, 4);
                    } else {
                        const float f = static_cast<float>(pcm[i] / 32767.0);
                        std::memcpy(pcm_.data() + at * 4, &f, 4);
                    }
                }
            }
        }
    }
    if (error != 0) {
        LOG_ERROR(Lib_Ajm, "Atrac9Decode failed ret = {:#x}", static_cast<u32>(error));
        result.result = AJM_AT9_RESULT_FAILED;
        result.internal_result = static_cast<u32>(error);
        return result;
    }
    result.frames_decoded = 1;
    input = input.subspan(used);
    // Stops at 0 instead of wrapping when frames use more bytes than the superframe has.
    next_frame_size_ -= std::min(next_frame_size_, used);

    // Gapless trimming.
    u32 skip = 0;
    if (gapless.current.skip_samples != 0) {
        // A skip can span frames: 300 with 256-sample frames drops the first frame whole and 44
        // samples of the second.
        skip = std::min<u32>(gapless.current.skip_samples, frame_samples_);
        gapless.current.skip_samples = static_cast<u16>(gapless.current.skip_samples - skip);
    }
    // Write counts single values, not samples per channel, hence the factor here and the division
    // after it.
    u64 values = u64{channels_} * (frame_samples_ - skip);
    if (gapless.init.total_samples != 0) {
        values = std::min<u64>(values, u64{channels_} * gapless.current.total_samples);
    }
    const u64 written = output.Write(pcm_.data() + u64{channels_} * skip * sample_size, values, sample_size);
    const u32 samples_written = channels_ ? static_cast<u32>(written / channels_) : 0;
    result.samples_written = samples_written;
    // Counts whatever the frame held but did not write, whether trimmed at the start or the end.
    gapless.current.skipped_samples = static_cast<u16>(gapless.current.skipped_samples + frame_samples_ - samples_written);
    if (gapless.init.total_samples != 0) {
        gapless.current.total_samples -= std::min(gapless.current.total_samples, samples_written);
    }

    // Superframe bookkeeping.
    auto end_superframe = [&] {
        // Steps over the bytes the frames left unused, so that the next frame starts at the next
        // superframe.
        input = input.subspan(std::min<std::size_t>(next_frame_size_, input.size()));
        next_frame_size_ = static_cast<u32>(superframe_bytes_);
        frame_index_ = 0;
    };
    frame_index_ += 1;
    // The zero test comes first to keep the modulo from dividing by zero.
    if (frames_per_superframe_ == 0 || frame_index_ % frames_per_superframe_ == 0) {
        end_superframe();
    } else if (gapless.init.total_samples != 0 && gapless.current.total_samples == 0) {
        // The stream ends inside this superframe: its remaining frames are decoded and dropped.
        scratch_.assign(static_cast<std::size_t>(channels_) * frame_samples_, 0);
        while (frame_index_ % frames_per_superframe_ != 0 && !input.empty()) {
            u32 dropped_used = 0;
            const u32 left = static_cast<u32>(std::min<std::size_t>(input.size(), 0xFFFFFFFFu));
            // The scratch buffer takes 16-bit samples whatever the output format, as they are
            // thrown away.
            if (Atrac9Decode(*state_, input.data(), left, scratch_.data(), &dropped_used, planar) != 0) {
                // A bad frame among the dropped ones: the rest of the superframe is skipped.
                break;
            }
            input = input.subspan(dropped_used);
            next_frame_size_ -= std::min(next_frame_size_, dropped_used);
            // Dropped frames count as decoded but add nothing to samples_written.
            result.frames_decoded += 1;
            frame_index_ += 1;
        }
        end_superframe();
    }
    return result;
}

std::unique_ptr<AjmCodec> MakeAt9Codec(AjmFormatEncoding format, u32 codec_flags) {
    return std::make_unique<AjmAt9Decoder>(format, codec_flags);
}

} // namespace Libraries::Ajm
