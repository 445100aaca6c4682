/*
 * Spreads decoded samples over a list of output buffers, using each entry's address and size as a
 * running write position, and maps channel counts and sample encodings to their masks and byte
 * sizes.
 */
#include "orbis/internals/ajm/ajm_codec.h"

#include <algorithm>
#include <cstring>

#include "orbis/common/log.h"

namespace Libraries::Ajm {

// Returns fewer samples than asked once the entries run out. sample_size must not be 0, as it is a
// divisor.
u64 SparseOutputBuffer::Write(const void* source, u64 samples, u32 sample_size) {
    const u8* src = static_cast<const u8*>(source);
    u64 written = 0;
    while (written < samples) {
        if (current_ >= entries_.size()) {
            LOG_ERROR(Lib_Ajm, "Could not write {} samples", samples - written);
            break;
        }
        AjmOutputEntry& entry = entries_[current_];
        // Whole samples only, so a short entry never splits one.
        const u64 fit = entry.size / sample_size;
        const u64 n = std::min(fit, samples - written);
        const u64 bytes = n * sample_size;
        if (bytes != 0) {
            std::memcpy(reinterpret_cast<void*>(entry.address), src + written * sample_size, bytes);
        }
        entry.address += bytes;
        entry.size -= bytes;
        written += n;
        // A 10-byte entry takes two 4-byte samples; the 2 bytes left are abandoned. This step also
        // passes entries too short for one sample, so the loop ends.
        if (entry.size < sample_size) {
            ++current_;
        }
    }
    return written;
}

u64 SparseOutputBuffer::Free() const {
    u64 free = 0;
    for (std::size_t i = current_; i < entries_.size(); ++i) {
        free += entries_[i].size;
    }
    return free;
}

// Each nonzero mask has one bit per channel.
u32 GetChannelMask(u32 channels) {
    switch (channels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x60F;
    case 8:
        return 0x63F;
    default:
        return 0;
    }
}

u32 GetPCMSize(AjmFormatEncoding format) {
    switch (format) {
    case AjmFormatEncoding::S16:
        return 2;
    case AjmFormatEncoding::S32:
    case AjmFormatEncoding::Float:
        return 4;
    }
    return 0;
}

} // namespace Libraries::Ajm
