#pragma once
// Read-back of render targets and sampled textures for frame dumps, as 8-bit RGBA pictures. Runs
// outside the frame once the frame in flight has finished; speed does not matter here.
#include <functional>
#include <span>
#include <unordered_set>
#include <vector>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

struct GuestTextures;

struct DumpImage {
    u64 address = 0;
    u32 width = 0;
    u32 height = 0;
    u32 format = 0; // VkFormat of the source
    bool depth = false;
    std::vector<u8> rgba; // width x height x 4; empty when the texture could not be read
    u32 reserved = 0;
};

// Records `body` into a one-time command buffer, submits it under the queue lock and waits for
// the queue to go idle; false when a step failed (device loss goes to its handling).
bool RunOnce(Renderer::Impl& r, const std::function<void(VkCommandBuffer)>& body);

// Bytes per texel of a target's format as read back.
u32 DumpTexelBytes(VkFormat format);
// A target's texels as RGBA8: depth stretched over the values below 1.0, floats and packed
// formats decoded, bytes as UNORM8; R and B exchanged for a blue-first target.
std::vector<u8> ConvertTarget(std::span<const u8> texels, u32 width, u32 height, VkFormat format, bool depth,
                              bool blueFirst);

// Every render target but multisampled depth, multisampled ones resolved first.
std::vector<DumpImage> ReadTargets(Renderer::Impl& r);
// The guest textures whose T# hash is in `dumped`, blitted into pictures of at most 2,048 a side.
std::vector<DumpImage> ReadTextures(Renderer::Impl& r, const GuestTextures& textures,
                                    const std::unordered_set<u64>& dumped);

} // namespace Gpu
