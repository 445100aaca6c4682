#pragma once
// Slots of the bindless set: per binding a counter of never-used elements and a list of released
// ones (reused last in, first out), the descriptor written for each new slot, a full array
// relieved by the frame wait and eviction where that may run, and releases made while a frame
// executes held back until it has finished. Slot 0 is never handed out: it means no slot.
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// The caller holds textureLock. 0 when the binding is full (the issue is noted).
u32 AllocateBindless(Renderer::Impl& r, u32 binding, VkImageView view, VkSampler sampler);
// With `defer` while a frame is in flight the element becomes reusable at the next frame wait.
// The descriptor is left as it is.
void ReleaseSlot(Renderer::Impl& r, u32 binding, u32 element, bool defer);
// Moves the held-back releases into the free lists; the frame wait calls it once the frame in
// flight has retired.
void RecycleBindless(Renderer::Impl& r);

} // namespace Gpu
