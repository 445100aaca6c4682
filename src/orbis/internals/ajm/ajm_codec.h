#pragma once
// The codec interface of decoder instances, and what the codecs share: the gapless state, the
// result of one decode step and the cursor over a job's output buffers.
#include <span>
#include <vector>

#include "orbis/common/types.h"
#include "orbis/internals/ajm/ajm_batch.h"

namespace Libraries::Ajm {

enum class AjmCodecType : u32 { Mp3Dec = 0, At9Dec = 1, M4aacDec = 2, Max = 23 };

enum class AjmFormatEncoding : u32 { S16 = 0, S32 = 1, Float = 2 };

struct AjmInstanceGapless {
    AjmSidebandGaplessDecode init{};
    AjmSidebandGaplessDecode current{};
};

struct DecoderResult {
    u32 result = 0;
    u32 internal_result = 0;
    u32 frames_decoded = 0;
    u32 samples_written = 0;
    bool is_reset = false;
};

// The job's output run buffers, consumed in place as samples are written.
class SparseOutputBuffer {
public:
    explicit SparseOutputBuffer(std::span<AjmOutputEntry> entries) : entries_(entries) {}

    // Writes up to `samples` samples of `sample_size` bytes; returns how many were written.
    u64 Write(const void* source, u64 samples, u32 sample_size);
    // Bytes left in the entries from the cursor on.
    u64 Free() const;

private:
    std::span<AjmOutputEntry> entries_;
    std::size_t current_ = 0;
};

class AjmCodec {
public:
    virtual ~AjmCodec() = default;
    virtual void Initialize(const void* parameters, u32 size) = 0;
    virtual void Reset() = 0;
    // Writes the codec's info record into `out`; returns the bytes written (0 for none).
    virtual u32 GetCodecInfo(std::span<u8> out) = 0;
    virtual AjmSidebandFormat GetSidebandFormat() = 0;
    virtual u32 GetNextFrameSize() = 0;
    virtual u32 GetNextFramePCMSize(const AjmInstanceGapless& gapless) = 0;
    // Decodes from `input`, advancing it past what it consumed.
    virtual DecoderResult ProcessData(std::span<const u8>& input, SparseOutputBuffer& output,
                                      AjmInstanceGapless& gapless) = 0;
};

// Speaker mask of a channel count; 0 for counts no codec produces.
u32 GetChannelMask(u32 channels);
// Bytes per sample of a PCM format (0 for formats no codec writes).
u32 GetPCMSize(AjmFormatEncoding format);

} // namespace Libraries::Ajm
