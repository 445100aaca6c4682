// The overlay's image loader over arbitrary bytes, with a downscale when it decodes.
#include <cstddef>
#include <cstdint>

#include "ui/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto image = Zeph::Overlay::DecodeImage(data, size);
    if (image && image->width * static_cast<uint64_t>(image->height) <= 256 * 256) {
        const auto fit = Zeph::Overlay::FitToEdge(image->width, image->height, 16);
        Zeph::Overlay::Downscale(*image, fit.width, fit.height);
    }
    return 0;
}
