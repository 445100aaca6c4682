/*
 * Picks and implements the routines that turn interleaved guest samples, S16 or float, into
 * interleaved float frames. SelectConverter maps a port's format to a plain function pointer, so
 * the format is decided once and not per sample. The routines keep no state, and the caller's dst
 * must hold frames times the output channel count.
 */
#include "orbis/internals/audio_out/convert.h"

#include <bit>
#include <cstring>

namespace Libraries::AudioOut {

namespace {

// Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
constexpr float kS16Scale = 1.0f / 32768.0f;
constexpr float kW = std::bit_cast<float>(0x3F350481u);

template <u32 Channels>
void S16ToFloat(const void* src, float* dst, u32 frames) {
    const auto* s = static_cast<const s16*>(src);
    for (u32 i = 0; i < frames * Channels; ++i) {
        dst[i] = static_cast<float>(s[i]) * kS16Scale;
    }
}

template <u32 Channels>
void CopyFloat(const void* src, float* dst, u32 frames) {
    std::memcpy(dst, src, std::size_t{frames} * Channels * sizeof(float));
}

// Reads eight samples per frame and writes two; s[3] is left out of the mix. The sum is not
// clamped: seven inputs at 1.0 give about 3.12 on each side.
template <typename T>
void Downmix(const T* s, float* dst, u32 frames, float scale) {
    for (u32 f = 0; f < frames; ++f, s += 8) {
        const float c0 = static_cast<float>(s[0]), c1 = static_cast<float>(s[1]), c2 = static_cast<float>(s[2]);
        const float c4 = static_cast<float>(s[4]), c5 = static_cast<float>(s[5]);
        const float c6 = static_cast<float>(s[6]), c7 = static_cast<float>(s[7]);
        dst[2 * f] = ((kW * c2 + c0) + (c4 + c6) * kW) * scale;
        dst[2 * f + 1] = ((kW * c2 + c1) + (c5 + c7) * kW) * scale;
    }
}

void S16Downmix(const void* src, float* dst, u32 frames) { Downmix(static_cast<const s16*>(src), dst, frames, kS16Scale); }
void FloatDownmix(const void* src, float* dst, u32 frames) { Downmix(static_cast<const float*>(src), dst, frames, 1.0f); }

// Standard order has the pairs 4, 5 and 6, 7 the other way round from the other 8-channel
// formats; the host device takes the order of those, so the pairs are exchanged on the way.
template <typename T>
void Std8(const T* s, float* dst, u32 frames, float scale) {
    for (u32 f = 0; f < frames; ++f, s += 8, dst += 8) {
        // Indexed by output channel: output 4 takes source 6, and output 6 takes source 4.
        constexpr u32 kFrom[8] = {0, 1, 2, 3, 6, 7, 4, 5};
        for (u32 c = 0; c < 8; ++c) {
            dst[c] = static_cast<float>(s[kFrom[c]]) * scale;
        }
    }
}

void S16Std8(const void* src, float* dst, u32 frames) { Std8(static_cast<const s16*>(src), dst, frames, kS16Scale); }
void FloatStd8(const void* src, float* dst, u32 frames) { Std8(static_cast<const float*>(src), dst, frames, 1.0f); }

} // namespace

float DownmixWeight() { return kW; }

Converter SelectConverter(bool is_float, u32 channels, bool is_std, bool downmix) {
    // Tested before the channel count, so ask for it only with 8-channel input. Standard order
    // needs no variant here, since 4 + 6 and 5 + 7 sum the same after the exchange.
    if (downmix) {
        return is_float ? &FloatDownmix : &S16Downmix;
    }
    switch (channels) {
    case 1:
        return is_float ? &CopyFloat<1> : &S16ToFloat<1>;
    case 2:
        return is_float ? &CopyFloat<2> : &S16ToFloat<2>;
    case 8:
        if (is_float) {
            return is_std ? &FloatStd8 : &CopyFloat<8>;
        }
        return is_std ? &S16Std8 : &S16ToFloat<8>;
    default:
        return nullptr;
    }
}

} // namespace Libraries::AudioOut
