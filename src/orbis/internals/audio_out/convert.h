#pragma once
// Guest sample buffers to the float frames the host stream plays.
#include "orbis/common/types.h"

namespace Libraries::AudioOut {

// Turns `frames` frames of guest samples into float frames.
using Converter = void (*)(const void* src, float* dst, u32 frames);

// The converter of a port format (S16 or float, 1, 2 or 8 channels, standard order, downmixed
// to stereo); null for a channel count the formats do not have.
Converter SelectConverter(bool is_float, u32 channels, bool is_std, bool downmix);

// The platform's 8-to-2 downmix weight: slightly off 1/sqrt(2), bit pattern 0x3F350481.
float DownmixWeight();

} // namespace Libraries::AudioOut
