// Arbitrary ZEPH_PROBE_XY texts: the point is always inside [0, 1] on both axes, so its pixel
// offsets stay inside the target.
#include <cstdlib>
#include <string>

#include "gpu/vulkan/frame/probes.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto point = Gpu::ParseProbePoint(text.c_str());
    if (!point || !(point->x >= 0.0f && point->x <= 1.0f) || !(point->y >= 0.0f && point->y <= 1.0f)) {
        std::abort();
    }
    const Gpu::ProbeBlock b = Gpu::PointBlock(1920, 1080, {{0, 0}, {1920, 1080}}, point, 4);
    if (b.x + b.width > 1920 || b.y + b.height > 1080 || b.width == 0 || b.height == 0) {
        std::abort();
    }
    return 0;
}
