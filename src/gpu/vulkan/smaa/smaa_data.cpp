// The fetched SMAA lookup textures and header.
#include "gpu/vulkan/smaa/scene_resolve.h"

#include "smaa_area.h"
#include "smaa_search.h"

namespace Gpu {

// Hands out views onto static arrays built into the program, so nothing is copied or freed. A
// texture of the wrong size stops the build before the upload's fixed-size copies could overrun
// it.
SmaaData SmaaOutsideData() {
    static_assert(sizeof(areaTexBytes) == kSmaaAreaBytes && sizeof(searchTexBytes) == kSmaaSearchBytes);
    static const unsigned char header[] = {
#include "smaa_header.inc"
    };
    return {std::span<const u8>(areaTexBytes, sizeof(areaTexBytes)),
            std::span<const u8>(searchTexBytes, sizeof(searchTexBytes)),
            std::string_view(reinterpret_cast<const char*>(header), sizeof(header))};
}

} // namespace Gpu
