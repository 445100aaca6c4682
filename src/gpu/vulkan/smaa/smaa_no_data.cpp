// Built without the SMAA lookup textures and header: no SMAA.
#include "gpu/vulkan/smaa/scene_resolve.h"

namespace Gpu {

SmaaData SmaaOutsideData() {
    return {};
}

} // namespace Gpu
