#pragma once
// The store of one level of a texture's image into the mirror at the level's guest address, in
// the guest's layout: a plain copy for linear tile modes, the tiling shader for the others
// (reading the image through a sampled view, or a linear copy of the level). The caller records
// the barrier that follows.
#include "gpu/vulkan/textures/upload.h"
#include "gpu/vulkan/textures/write_back.h"

namespace Gpu {

// False (noted) when nothing could be recorded; the caller then keeps the write pending.
bool StoreThroughTiler(Renderer::Impl& r, MirrorCopyContext& c, UploadServices& s, VkCommandBuffer cmd, GuestTex& t,
                       u32 level);

} // namespace Gpu
