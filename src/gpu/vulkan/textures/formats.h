#pragma once
// Guest colour-buffer and texture-descriptor fields as Vulkan formats, texel sizes, component
// orders and swizzles. Pure table look-ups.
#include <vulkan/vulkan.h>

#include "orbis/common/types.h"

namespace Gpu {

// The format of a colour target from its CB_COLORn_INFO word; VK_FORMAT_UNDEFINED when none.
VkFormat ColorFormatToVk(u32 colorInfo);
// Which shader output channel each stored component receives, one select per byte
// (4 X, 5 Y, 6 Z, 7 W, 0 none), for a component swap (0-3) and colour-buffer format.
u32 ColorComponentOrder(u32 componentSwap, u32 colorFormat);
// Bytes per texel of the formats the renderer makes images in; 0 for the rest.
u32 TexelSize(VkFormat format);
// A T#'s destination selects (word 3) adjusted for its data format (word 1), one per byte.
u32 PackedSwizzle(u32 word1, u32 word3);
void ComponentMapping(VkComponentMapping& out, u32 word1, u32 word3);

} // namespace Gpu
