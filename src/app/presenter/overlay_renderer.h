#pragma once
// The overlay UI's Vulkan renderer: the UI library's Vulkan backend drawing the overlay's draw
// data over the presented image. That backend draws inside a render pass of its own, so the pass
// runs after the presenter's rendering, loading what it drew; its font texture is uploaded in the
// frame's command buffer ahead of the pass, again whenever the UI rebuilds its font atlas.
#include "app/presenter/presentation_hooks.h"
#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Zeph::Presenter {

struct State;

// Sets up the backend for `state`'s device and surface format and installs the overlay pass hook.
// Needs the UI context; throws std::runtime_error on a failed Vulkan call.
void InitOverlayRenderer(State& state);
// Records the UI into `target` (under the shared queue mutex and the UI draw mutex).
void RecordOverlay(VkCommandBuffer cb, const OverlayTarget& target);
// Waits for the queue and destroys everything the renderer made (the device must still exist).
void ShutdownOverlayRenderer();
bool OverlayRendererReady();

} // namespace Zeph::Presenter

namespace Zeph::Overlay {
// Under the UI draw mutex: the backend's pipeline again for images of `format`. Nothing happens
// while no renderer is set up.
void OnSwapchainRecreated(VkFormat format);
} // namespace Zeph::Overlay
