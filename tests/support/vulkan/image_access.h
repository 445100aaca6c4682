#pragma once
// Direct work on a renderer's images for tests: a one-off command buffer on the renderer's queue,
// an image filled with one value in the GENERAL layout, and the first level of an image read back
// to host memory.
#include <functional>
#include <vector>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace TestSupport {

// Records `record` into a command buffer of its own, submits it on the renderer's queue under the
// queue lock and waits for it. False when a driver call failed.
bool RunOnQueue(Gpu::Renderer::Impl& s, const std::function<void(VkCommandBuffer)>& record);

// Moves the whole image to GENERAL (discarding what it held) and clears level 0, layer 0 to
// `value`: the colour for a colour aspect, else the depth and stencil.
bool FillImage(Gpu::Renderer::Impl& s, VkImage image, VkImageAspectFlags aspect, const VkClearValue& value);

// The bytes of level 0, layer 0 of one aspect of an image in GENERAL, rows packed.
std::vector<u8> ReadImage(Gpu::Renderer::Impl& s, VkImage image, VkImageAspectFlagBits aspect, u32 width,
                          u32 height, u32 texelBytes);

} // namespace TestSupport
