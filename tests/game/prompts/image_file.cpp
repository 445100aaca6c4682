/*
 * Converts a three-channel float image to 8-bit RGB and writes it as a PNG under the build's
 * test-images folder, using an stb writer compiled privately into this source.
 */
#include "image_file.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace TestImages {

bool WritePng(const std::string& name, const Zeph::FloatImage& image) {
    if (image.channels != 3 || image.width <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
        return false;
    }
    std::vector<unsigned char> bytes(image.pixels.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Rounding comes before clamping: 300.2 becomes 300, then 255, and -3 becomes 0.
        bytes[i] = static_cast<unsigned char>(std::clamp(std::nearbyint(image.pixels[i]), 0.0f, 255.0f));
    }
    const std::filesystem::path dir = std::filesystem::path(ZEPH_BINARY_DIR) / "test-images";
    std::error_code ec;
    // The error-code overload does not throw for file system errors; an unusable folder shows up
    // as a failed write below.
    std::filesystem::create_directories(dir, ec);
    return stbi_write_png((dir / name).c_str(), image.width, image.height, 3, bytes.data(), image.width * 3) != 0;
}

} // namespace TestImages
