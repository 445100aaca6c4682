#pragma once
// Direct work on a bare Vulkan context for tests that have no renderer (the presenter's): a
// one-off command buffer on the context's queue and a render target of one colour.
#include <functional>

#include "gpu/vulkan/vk_gpu/vulkan_context.h"

struct SDL_Window;

namespace TestSupport {

// Records `record` into a command buffer of its own, submits it on the context's queue under the
// queue lock and waits for the queue to go idle. False when a driver call failed.
bool RunOnContext(Gpu::VulkanContext& context, const std::function<void(VkCommandBuffer)>& record);

// Makes the image `info` describes with memory of the first type it allows, moves its first level
// and layer to GENERAL (as the renderer keeps its targets) and clears it to `colour`. False when a
// driver call failed; whatever was made is in `*image` and `*memory` for the caller to free.
bool MakeClearedImage(Gpu::VulkanContext& context, const VkImageCreateInfo& info, const VkClearColorValue& colour,
                      VkImage* image, VkDeviceMemory* memory);

// Ends what a window test's set-up brought up, as far as it got: the device, the surface, the
// instance, the window and SDL's video side.
void CloseWindowContext(Gpu::VulkanContext& context, SDL_Window* window);

} // namespace TestSupport
