/*
 * Encodes tightly packed RGBA pixels as a PNG in memory with stb_image_write, and can write the
 * result to a file. Failures come back as an empty vector or false.
 */
#include "diagnostics/png_file.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <stb_image_write.h>

// The library builds this one but its header declares it only for its own implementation.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace Zeph::Diagnostics {

namespace {
// The encoder's level and filter are process-wide variables of the library.
std::mutex g_encoder_mutex;
} // namespace

std::vector<u8> EncodePng(u32 width, u32 height, std::span<const u8> rgba, int level) {
    // The row size, width * 4, must fit an int. The 64-bit product keeps 65536 x 65536 from
    // wrapping to 0 and matching an empty span.
    if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX ||
        rgba.size() != static_cast<u64>(width) * height * 4) {
        return {};
    }
    int length = 0;
    unsigned char* png = nullptr;
    {
        // Held through the encoding, since the library reads both settings while it works.
        std::scoped_lock lock{g_encoder_mutex};
        stbi_write_png_compression_level = level;
        stbi_write_force_png_filter = -1;
        png = stbi_write_png_to_mem(rgba.data(), static_cast<int>(width * 4), static_cast<int>(width),
                                    static_cast<int>(height), 4, &length);
    }
    if (png == nullptr || length <= 0) {
        std::free(png);
        return {};
    }
    // The library allocates the buffer with malloc, so it is copied and then freed here.
    std::vector<u8> bytes(png, png + length);
    std::free(png);
    return bytes;
}

bool WritePng(const std::filesystem::path& path, u32 width, u32 height, std::span<const u8> rgba) {
    const std::vector<u8> png = EncodePng(width, height, rgba, 8);
    if (png.empty()) {
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // Closing flushes buffered bytes, so a full disk may show up only here; either failure removes
    // the partial file.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return false;
    }
    return true;
}

} // namespace Zeph::Diagnostics
