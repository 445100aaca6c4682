#pragma once
// The batch buffer the game writes: chunks, job flags, the sideband records jobs read and write in
// guest memory, the job builders, and the parse of a batch into jobs.
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "orbis/common/types.h"

namespace Libraries::Ajm {

enum class AjmChunkId : u32 {
    Job = 0,
    InputRunBuffer = 1,
    InputControlBuffer = 2,
    ControlFlags = 3,
    RunFlags = 4,
    ReturnAddress = 6,
    InlineBuffer = 7,
    OutputRunBuffer = 17,
    OutputControlBuffer = 18,
};

constexpr u32 kStatisticsInstance = 0x80000;

// Job flags.
constexpr u64 kFlagCodecInfo = 1ull << 11;
constexpr u64 kFlagMultipleFrames = 1ull << 12;
constexpr u64 kFlagReset = 1ull << 13;
constexpr u64 kFlagInitialize = 1ull << 14;
constexpr u64 kFlagResample = 1ull << 15;
constexpr u64 kFlagGapless = 1ull << 45;
constexpr u64 kFlagFormat = 1ull << 46;
constexpr u64 kFlagStream = 1ull << 47;
constexpr u64 kFlagStatEngine = 1ull << 31;
constexpr u64 kFlagStatEnginePerCodec = 1ull << 30;
constexpr u64 kFlagStatMemory = 1ull << 15;

constexpr u64 kControlMask = 0x60000000E7FFull;
constexpr u64 kRunMask = 0xE00000001FFFull;
constexpr u64 kStatisticsMask = 0xC0018007ull;

struct AjmSidebandResult {
    s32 result;
    s32 internal_result;
};
struct AjmSidebandStream {
    u32 input_consumed;
    u32 output_written;
    u64 total_decoded_samples;
};
struct AjmSidebandFormat {
    u32 num_channels;
    u32 channel_mask;
    u32 sampl_freq;
    u32 sample_encoding;
    u32 bitrate;
    u32 reserved;
};
struct AjmSidebandGaplessDecode {
    u32 total_samples;
    u16 skip_samples;
    u16 skipped_samples;
};
struct AjmSidebandMFrame {
    u32 num_frames;
    u32 reserved;
};
struct AjmSidebandStatisticsEnginePerCodec {
    u8 flag0;
    u8 flag1;
    u8 pad[2];
    float usage;
};
struct AjmSidebandStatisticsMemory {
    u32 sizes[6];
};
struct AjmBuffer {
    u64 address;
    u64 size;
};
static_assert(sizeof(AjmSidebandStream) == 16 && sizeof(AjmSidebandFormat) == 24 &&
              sizeof(AjmSidebandGaplessDecode) == 8 && sizeof(AjmSidebandStatisticsEnginePerCodec) == 8 &&
              sizeof(AjmSidebandStatisticsMemory) == 24);

// A record placed in the output control buffer: where it starts and how many of its bytes lie in
// the buffer. Records are written only as far as the buffer goes.
struct OutputRecord {
    u64 address = 0;
    u32 room = 0;
    explicit operator bool() const { return address != 0; }
};

struct AjmOutputEntry {
    u64 address;
    u64 size;
};

struct AjmJob {
    u32 instance = 0;
    u64 flags = 0;
    std::optional<u64> initialize_parameter;
    std::optional<u64> resample_parameters;
    std::optional<std::array<u8, 16>> statistics_request;
    std::optional<AjmSidebandFormat> format;
    std::optional<AjmSidebandGaplessDecode> gapless;
    std::vector<u8> input;
    std::vector<AjmOutputEntry> outputs;
    OutputRecord result, stream, format_out, stat_memory, stat_engine_per_codec, stat_engine, gapless_out,
        mframe, codec_info;
};

// Parses the batch at [address, address + size) and appends its jobs. False when the batch is
// malformed (an unknown chunk, a chunk that runs past its job or the batch, a duplicated control
// buffer or flags chunk, a job without flags, a record that does not fit its control buffer, or a
// buffer outside the guest's memory); nothing of a malformed batch is kept. Output records of the
// jobs parsed are zero-filled as they are placed.
bool ParseBatch(u64 address, u64 size, std::vector<AjmJob>& jobs);

// Job builders: each writes its chunks at `buffer` and returns the address just past them.
u8* BuildControlBufferJob(u8* buffer, u32 instance, u64 flags, u64 input_control, u32 input_control_size,
                          u64 output_control, u32 output_control_size, u64 return_address);
u8* BuildRunBufferJob(u8* buffer, u32 instance, u64 flags, u64 input, u32 input_size, u64 output, u32 output_size,
                      u64 output_control, u32 output_control_size, u64 return_address);
u8* BuildRunSplitBufferJob(u8* buffer, u32 instance, u64 flags, const AjmBuffer* inputs, s32 input_count,
                           const AjmBuffer* outputs, s32 output_count, u64 output_control, u32 output_control_size,
                           u64 return_address);
u8* BuildInlineBuffer(u8* buffer, const void* data, u64 size, u64* out_address);

} // namespace Libraries::Ajm
