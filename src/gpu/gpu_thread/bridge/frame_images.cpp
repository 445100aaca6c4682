/*
 * Builds the file names and the text line for a read-back image purely from its fields, so images
 * with equal fields get equal names.
 */
#include "gpu/gpu_thread/bridge/frame_images.h"

#include <algorithm>

#include <fmt/format.h>

namespace Zeph::GpuThread {

std::string TargetFileName(const FrameImage& t) {
    return fmt::format("{}-{:x}-{}x{}-f{}.png", t.depth ? "z" : "rt", t.guest, t.width, t.height, t.format);
}

std::string TextureFileName(const FrameImage& t) {
    return fmt::format("tex-{:x}-{}x{}-f{}.png", t.guest, t.width, t.height, t.format);
}

std::string TextureLine(const FrameImage& t) {
    if (t.pixels.empty()) {
        return fmt::format("tex {:x} {}x{} f{} not read (volume, integer format or no blit)\n", t.guest, t.width,
                           t.height, t.format);
    }
    // Byte k belongs to channel k mod 4.
    u8 lo[4] = {255, 255, 255, 255};
    u8 hi[4] = {0, 0, 0, 0};
    // The bounds start reversed so that the first pixel replaces both. Pixels 10 20 30 255 and 40
    // 5 30 255 give min 10 5 30 255 and max 40 20 30 255.
    for (size_t k = 0; k < t.pixels.size(); ++k) {
        lo[k % 4] = std::min(lo[k % 4], t.pixels[k]);
        hi[k % 4] = std::max(hi[k % 4], t.pixels[k]);
    }
    return fmt::format("tex {:x} {}x{} f{} rgba min {} {} {} {} max {} {} {} {}\n", t.guest, t.width, t.height,
                       t.format, lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]);
}

} // namespace Zeph::GpuThread
