#include "ui/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The decoder is built here for PNG alone: nothing else reaches it, and the fuzz build
// instruments it with the rest of the loader.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb_image.h>

#include "orbis/common/image/resample.h"

namespace Zeph::Overlay {

namespace {

constexpr u8 kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Rounds to the nearest integer with ties to even, clamped to a byte.
u8 ToByte(float v) {
    const float clamped = std::clamp(v, 0.0f, 255.0f);
    return static_cast<u8>(std::nearbyint(clamped));
}

// Whether every chunk up to IEND lies inside the bytes: the decoder grows its buffer to a chunk's
// stated length before it reads the chunk, so a length past the end would cost that much memory.
bool ChunksFit(const u8* bytes, size_t size) {
    size_t at = sizeof(kPngSignature);
    while (size - at >= 12) {
        const u64 length = u64{bytes[at]} << 24 | u64{bytes[at + 1]} << 16 | u64{bytes[at + 2]} << 8 | bytes[at + 3];
        if (length > size - at - 12) {
            return false;
        }
        if (std::memcmp(bytes + at + 4, "IEND", 4) == 0) {
            return true;
        }
        at += 12 + length;
    }
    return false;
}

} // namespace

std::optional<RgbaImage> DecodeImage(const u8* bytes, size_t size) {
    if (bytes == nullptr || size == 0 || size > 0x7FFFFFFFu || size < sizeof(kPngSignature) ||
        std::memcmp(bytes, kPngSignature, sizeof(kPngSignature)) != 0 || !ChunksFit(bytes, size)) {
        return std::nullopt;
    }
    int w = 0;
    int h = 0;
    int channels = 0;
    const int len = static_cast<int>(size);
    if (!stbi_info_from_memory(bytes, len, &w, &h, &channels) || w <= 0 || h <= 0 || w > kMaxImageEdge ||
        h > kMaxImageEdge || static_cast<u64>(w) * static_cast<u64>(h) > kMaxImagePixels) {
        return std::nullopt;
    }
    stbi_uc* data = stbi_load_from_memory(bytes, len, &w, &h, &channels, 4);
    if (data == nullptr) {
        return std::nullopt;
    }
    RgbaImage image;
    image.width = w;
    image.height = h;
    image.pixels.assign(data, data + static_cast<size_t>(w) * h * 4);
    stbi_image_free(data);
    return image;
}

ImageSize FitToEdge(s32 width, s32 height, s32 max_edge) {
    const s32 longer = std::max(width, height);
    if (max_edge <= 0 || max_edge >= longer) {
        return {width, height};
    }
    const double scale = static_cast<double>(max_edge) / longer;
    const auto side = [&](s32 v) { return std::max<s32>(1, static_cast<s32>(std::round(scale * v))); };
    return {side(width), side(height)};
}

RgbaImage Downscale(const RgbaImage& image, s32 width, s32 height) {
    FloatImage src;
    src.width = image.width;
    src.height = image.height;
    src.channels = 4;
    src.pixels.resize(image.pixels.size());
    for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        const float a = image.pixels[i + 3];
        for (size_t c = 0; c < 3; ++c) {
            src.pixels[i + c] = image.pixels[i + c] * a / 255.0f;
        }
        src.pixels[i + 3] = a;
    }
    const FloatImage dst = ResampleImage(src, width, height, {&Lanczos3, 3.0});
    RgbaImage out;
    out.width = dst.width;
    out.height = dst.height;
    out.pixels.resize(dst.pixels.size());
    for (size_t i = 0; i + 3 < dst.pixels.size(); i += 4) {
        const float a = dst.pixels[i + 3];
        const u8 alpha = ToByte(a);
        out.pixels[i + 3] = alpha;
        for (size_t c = 0; c < 3; ++c) {
            out.pixels[i + c] = alpha != 0 ? ToByte(255.0f / a * dst.pixels[i + c]) : 0;
        }
    }
    return out;
}

} // namespace Zeph::Overlay
