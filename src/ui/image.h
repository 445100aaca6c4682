#pragma once
// Decoding of the images the overlay shows (PNG) into 8-bit RGBA, and their downscale.
#include <cstddef>
#include <optional>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::Overlay {

struct RgbaImage {
    s32 width = 0;
    s32 height = 0;
    std::vector<u8> pixels; // width × height × 4, straight alpha
};

// Larger images are refused before decoding, so a crafted header cannot ask for gigabytes.
inline constexpr s32 kMaxImageEdge = 16384;
inline constexpr u64 kMaxImagePixels = 64ull * 1024 * 1024;

// Nothing for an empty buffer, a buffer over 2 GiB - 1, anything but a well-formed PNG, or an
// image above the limits.
std::optional<RgbaImage> DecodeImage(const u8* bytes, size_t size);

// The size an image of width × height takes when its longer edge is held to max_edge (0 = no
// limit): both sides scaled alike, rounded half away from zero, never below 1.
struct ImageSize {
    s32 width;
    s32 height;
};
ImageSize FitToEdge(s32 width, s32 height, s32 max_edge);

// Shrinks with Lanczos3 over premultiplied colour, so transparent pixels lend no colour to
// their neighbours.
RgbaImage Downscale(const RgbaImage& image, s32 width, s32 height);

} // namespace Zeph::Overlay
