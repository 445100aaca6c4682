#pragma once
// Every image the renderer makes for the game, created into pooled image memory: blocks per image
// class sub-allocated first fit, the next block allocated in the background before the current
// ones run out, dedicated memory for large images or when no block has room, empty blocks
// released. Nothing here throws; a failure leaves an all-zero Tex.
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/texture_state.h"

namespace Gpu {

// Connects the texture side to the renderer once: the driver calls, the pool sizes and options of
// set-up, the memory side's hook, and the release at teardown. Every entry point below calls it;
// tests call it first and then replace the calls they fake.
void AttachTextures(Renderer::Impl& r);

// The AMD two-sample depth options device creation enabled: the image may be made with
// compression disabled (`plain`), and the create flags of its sparse variant (0: none).
struct Depth2xChoice {
    bool plain = false;
    u32 flags = 0;
    bool operator==(const Depth2xChoice&) const = default;
};
Depth2xChoice Depth2xFromDevice(const Amd2xDepthWorkaround& device);

void CreateImage(Renderer::Impl& r, Tex& out, VkImageType imageType, VkImageViewType viewType, VkFormat format,
                 u32 width, u32 height, u32 depth, u32 layers, VkSampleCountFlagBits samples, VkImageUsageFlags usage,
                 VkImageAspectFlags aspect, u32 levels, VkImageCreateFlags flags, bool targetClass);
// A further view; null on failure. Storage usage is dropped from it when the format cannot be
// a storage image.
VkImageView CreateView(Renderer::Impl& r, VkImage image, VkImageViewType viewType, VkFormat format,
                       const VkImageSubresourceRange& range, const VkComponentMapping& components,
                       VkImageUsageFlags usage);
void CreateAmdDepth2x(Renderer::Impl& r, Tex& out, u32 width, u32 height, VkImageUsageFlags usage,
                      VkImageCreateFlags flags);
// Destroys the view and image and gives the memory back; the record is left as it was.
void DestroyTex(Renderer::Impl& r, Tex& tex);

// Memory for an image of these requirements into `tex` (memory null when none could be had).
void ImageMemory(Renderer::Impl& r, const VkMemoryRequirements& requirements, Tex& tex, bool targetClass);
// The background task's body: one block of the class, appended when memory could be had.
void AllocateImageBlock(Renderer::Impl& r, u32 typeBits, bool targetClass);
bool FreeEmptyBlocks(Renderer::Impl& r);
ImagePoolFigures ImageFigures(Renderer::Impl& r);

// Gives every block back and the parked depth image; run at teardown.
void ReleaseTextures(Renderer::Impl& r);

} // namespace Gpu
