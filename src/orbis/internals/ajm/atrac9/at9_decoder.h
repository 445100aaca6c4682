#pragma once
// Our ATRAC9 decoder: the stream configuration word, the decoder state a frame is decoded in, the
// bounded MSB-first bit reader, frame unpacking and spectrum synthesis into PCM.
#include <array>

#include "orbis/common/types.h"

namespace Libraries::Ajm {

// Frame error codes.
inline constexpr s32 AT9_ERROR_SUPERFRAME_START = static_cast<s32>(0x82000000);
inline constexpr s32 AT9_ERROR_REUSE_FIRST = static_cast<s32>(0x82000001);
inline constexpr s32 AT9_ERROR_BAND_COUNT = static_cast<s32>(0x82000002);
inline constexpr s32 AT9_ERROR_GRADIENT_BOUNDARY = static_cast<s32>(0x82100000);
inline constexpr s32 AT9_ERROR_GRADIENT_START_UNIT = static_cast<s32>(0x82100001);
inline constexpr s32 AT9_ERROR_GRADIENT_END_UNIT = static_cast<s32>(0x82100002);
inline constexpr s32 AT9_ERROR_GRADIENT_START_VALUE = static_cast<s32>(0x82100003);
inline constexpr s32 AT9_ERROR_GRADIENT_END_VALUE = static_cast<s32>(0x82100004);
inline constexpr s32 AT9_ERROR_GRADIENT_ORDER = static_cast<s32>(0x82100005);
inline constexpr s32 AT9_ERROR_SF_NEEDS_PREVIOUS = static_cast<s32>(0x82100006);
inline constexpr s32 AT9_ERROR_SF_RANGE = static_cast<s32>(0x82100007);
inline constexpr s32 AT9_ERROR_BEX_LENGTH = static_cast<s32>(0x82100008);
// Not a stream error: the state was never set up from a good configuration word.
inline constexpr s32 AT9_ERROR_NOT_INITIALISED = static_cast<s32>(0x82000003);

enum class At9BlockType : s32 { Mono = 0, Stereo = 1, Lfe = 2, None = 3 };

struct At9ChannelConfig {
    s32 block_count;
    s32 channel_count;
    std::array<At9BlockType, 5> types;
};

struct At9Config {
    std::array<u8, 4> config_bytes{};
    s32 sample_rate_index = 0;
    s32 channel_config_index = 0;
    s32 superframe_index = 0;
    s32 frame_bytes = 0;
    At9ChannelConfig channel_config{};
    s32 channel_count = 0;
    s32 sample_rate = 0;
    s32 high_sample_rate = 0;
    s32 frames_per_superframe = 0;
    s32 frame_samples_power = 0;
    s32 frame_samples = 0;
    s32 superframe_bytes = 0;
    s32 superframe_samples = 0;
};

// Reads MSB-first; reads past the end give zero bits, so a short frame can never read outside it.
struct At9BitReader {
    const u8* data = nullptr;
    s64 position = 0;
    s64 length = 0; // in bits

    u32 Peek(int n) const;
    u32 Read(int n) {
        const u32 v = Peek(n);
        position += n;
        return v;
    }
    s32 ReadSigned(int n) {
        const u32 v = Read(n);
        const u32 sign = 1u << (n - 1);
        return static_cast<s32>((v ^ sign) - sign);
    }
};

struct At9Rng {
    bool initialised = false;
    u16 a = 0, b = 0, c = 0, d = 0;
};

struct At9Frame;
struct At9Block;

struct At9Channel {
    At9Frame* frame = nullptr;
    At9Block* block = nullptr;
    const At9Config* config = nullptr;
    s32 channel_index = 0;
    s32 transform_power = 0;
    std::array<double, 256> imdct_previous{};
    std::array<double, 256> pcm{};
    std::array<double, 256> spectrum{};

    s32 coded_unit_count = 0;
    s32 sf_mode = 0;
    std::array<s32, 31> scale_factors{};
    std::array<s32, 31> previous_scale_factors{};
    std::array<s32, 30> precisions{};
    std::array<s32, 30> fine_precisions{};
    std::array<s32, 30> precision_mask{};
    std::array<s32, 30> codebook_set{};
    std::array<s32, 256> quantised{};
    std::array<s32, 256> quantised_fine{};
    s32 bex_mode = 0;
    s32 bex_value_count = 0;
    std::array<s32, 4> bex_values{};
    At9Rng rng{};
};

struct At9Block {
    At9Frame* frame = nullptr;
    const At9Config* config = nullptr;
    At9BlockType type = At9BlockType::None;
    s32 block_index = 0;
    std::array<At9Channel, 2> channels{};
    s32 channel_count = 0;

    s32 first_in_superframe = 0;
    s32 reuse_band_params = 0;
    s32 band_count = 0;
    s32 stereo_band = 0;
    s32 extension_band = 0;
    s32 unit_count = 0;
    s32 stereo_unit_count = 0;
    s32 extension_unit_count = 0;
    s32 previous_unit_count = 0;
    // Mode 0 allows end units up to 47; the values past unit 30 are kept but never read.
    std::array<s32, 48> gradient{};
    s32 gradient_mode = 0;
    s32 gradient_start_unit = 0;
    s32 gradient_start_value = 0;
    s32 gradient_end_unit = 0;
    s32 gradient_end_value = 0;
    s32 gradient_boundary = 0;
    s32 primary_channel = 0;
    s32 has_joint_stereo_signs = 0;
    std::array<s32, 30> joint_stereo_signs{};
    s32 bex_enabled = 0;
    s32 has_extension_data = 0;
    s32 extension_data_length = 0;
    s32 extension_mode = 0;
};

struct At9Frame {
    s32 frame_index = 0;
    const At9Config* config = nullptr;
    std::array<At9Channel*, 8> channels{};
    std::array<At9Block, 5> blocks{};
};

struct At9Decoder {
    s32 initialised = 0;
    s32 word_length = 0;
    At9Config config{};
    At9Frame frame{};
};

// Parses the configuration word (its four bytes in stream order) and links the state; a bad sync
// byte or validation bit leaves `initialised` 0. Undefined channel configurations 6 and 7 are
// refused the same way.
void At9SetupFromConfig(At9Decoder& state, const u8 config[4]);

// Frame unpacking only (side information and quantised spectra); 0 or a frame error code.
s32 At9UnpackFrame(At9Decoder& state, At9BitReader& reader);
// Unpacking and synthesis: every channel's PCM (16-bit scale, unclamped) is left in its record.
s32 At9DecodeFrame(At9Decoder& state, At9BitReader& reader);
// One frame to 16-bit PCM: channel count × frame samples values, planar or interleaved. On an
// error nothing is written and `bytes_used` is left alone.
s32 Atrac9Decode(At9Decoder& state, const u8* data, u32 size, s16* out, u32* bytes_used, bool planar);

// Steps of unpacking over side information already read (exposed for the tests' frame writer,
// which needs the decoder's bit allocation to know what to write).
void At9BuildGradient(At9Block& block);
void At9AllocateBits(const At9Block& block, At9Channel& channel);
void At9ChooseCodebookSets(const At9Block& block, At9Channel& channel);

// The inverse transform with windowed overlap-add of one channel (exposed for tests).
void At9InverseTransform(At9Channel& channel);

// floor(x + 0.5) clamped to the 16-bit range.
s16 At9RoundToS16(double x);

} // namespace Libraries::Ajm
