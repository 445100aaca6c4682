#pragma once
// The overlay UI's Vulkan renderer: draws the UI library's draw data over the presented image, in
// a rendering of its own after the frame's, binding for each command the image it names: the font
// atlas or one of the overlay's reference-counted UI images. New images are uploaded in the
// frame's command buffer ahead of the drawing; with HDR10 output the UI's colours go through the
// PQ conversion at the paper-white level.
#include "app/presenter/presentation_hooks.h"
#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Zeph::Presenter {

struct State;

// Sets up the renderer for `state`'s device, surface format and HDR mode and installs the overlay
// pass hook. Needs the UI context; throws std::runtime_error on a failed Vulkan call.
void InitOverlayRenderer(State& state);
// Records the UI into `target` (under the shared queue mutex and the UI draw mutex).
void RecordOverlay(VkCommandBuffer cb, const OverlayTarget& target);
// Waits for the queue and destroys everything the renderer made (the device must still exist);
// the UI images go back to waiting for a renderer.
void ShutdownOverlayRenderer();
bool OverlayRendererReadyForTest();

} // namespace Zeph::Presenter

namespace Zeph::Overlay {
// Under the UI draw mutex: the renderer's pipeline again for images of `format` and the
// presenter's current HDR mode. Nothing happens while no renderer is set up.
void OnSwapchainRecreated(VkFormat format);
} // namespace Zeph::Overlay
