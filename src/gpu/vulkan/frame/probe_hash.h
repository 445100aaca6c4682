#pragma once
// The probe hash on the GPU: hashes a rectangle copied into a scratch buffer into the 16 bytes of
// a probe slot, so that only those reach the host.
#include <string>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// Every command before it done and its memory visible to every command after it: the probes'
// copies and hashes read what the draw before them wrote.
void FullBarrier(VkCommandBuffer cmd);

// The hash program on the renderer's common layout; null with the compiler's or driver's message.
VkPipeline BuildProbeHash(Renderer::Impl& r, std::string& error);

// Zeroes the 16 bytes at `slotOffset` of `slot` (whose device address is `slotAddress`), then
// hashes `bytes` bytes at device address `source` into them: h0, h1, h2 and 0. Full memory
// barriers before and after, so the copy that filled the source and the host read see it done.
// The next draw must bind its own pipeline again.
void RecordProbeHash(Renderer::Impl& r, VkCommandBuffer cmd, VkPipeline pipeline, VkBuffer slot, u64 slotOffset,
                     u64 slotAddress, u64 source, u32 bytes);

} // namespace Gpu
