/*
 * Answers the texture image interface by passing each request to the renderer's own image
 * functions, so guest textures use its pooled memory without knowing about it.
 */
#include "gpu/vulkan/textures/image_calls.h"

#include "gpu/vulkan/textures/images.h"

namespace Gpu {

Tex RendererTextureImages::CreateImage(const ImageRequest& r) {
    Tex out;
    Gpu::CreateImage(renderer_, out, r.type, r.viewType, r.format, r.width, r.height, r.depth, r.layers,
                     VK_SAMPLE_COUNT_1_BIT, r.usage, VK_IMAGE_ASPECT_COLOR_BIT, r.levels, r.flags, false);
    return out;
}

void RendererTextureImages::DestroyTex(Tex& tex) {
    Gpu::DestroyTex(renderer_, tex);
    // The function called above leaves the handles in place; clearing them makes a repeated call
    // find nothing to free.
    tex = {};
}

VkImageView RendererTextureImages::CreateView(VkImage image, VkImageViewType type, VkFormat format,
                                              const VkImageSubresourceRange& range, VkImageUsageFlags usage) {
    return Gpu::CreateView(renderer_, image, type, format, range, {}, usage);
}

void RendererTextureImages::DestroyView(VkImageView view) {
    // The call table is read directly below and is filled only by this attach.
    AttachTextures(renderer_);
    renderer_.textureState.calls.destroyView(view);
}

} // namespace Gpu
