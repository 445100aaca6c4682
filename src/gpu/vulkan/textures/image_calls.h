#pragma once
// What guest textures ask of the texture images: creating an image in the texture class with its
// default view, destroying it, and further views. RendererTextureImages answers through the
// renderer's pooled image memory; tests answer with made-up images.
#include <memory>

#include <vulkan/vulkan_core.h>

#include "gpu/vulkan/renderer/renderer.h"
#include "gpu/vulkan/renderer/renderer_objects.h"
#include "orbis/common/types.h"

namespace Gpu {

struct ImageRequest {
    VkImageType type = VK_IMAGE_TYPE_2D;
    VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 layers = 1;
    VkImageUsageFlags usage = 0;
    u32 levels = 1;
    VkImageCreateFlags flags = 0;
};

class TextureImages {
public:
    virtual ~TextureImages() = default;
    // An image with its default view, its usage in the record; a null image on failure.
    virtual Tex CreateImage(const ImageRequest& request) = 0;
    virtual void DestroyTex(Tex& tex) = 0;
    // One further view of an image; null on failure. `usage` is the image's: a view of a format
    // without storage support drops the storage bit.
    virtual VkImageView CreateView(VkImage image, VkImageViewType type, VkFormat format,
                                   const VkImageSubresourceRange& range, VkImageUsageFlags usage) = 0;
    virtual void DestroyView(VkImageView view) = 0;
};

// A shared reference whose last holder destroys the image.
inline std::shared_ptr<Tex> MakeSharedTex(TextureImages& images, const Tex& tex) {
    return std::shared_ptr<Tex>(new Tex(tex), [&images](Tex* t) {
        images.DestroyTex(*t);
        delete t;
    });
}

// The renderer's texture images, in the texture class of its image memory.
class RendererTextureImages : public TextureImages {
public:
    explicit RendererTextureImages(Renderer::Impl& renderer) : renderer_(renderer) {}
    Tex CreateImage(const ImageRequest& request) override;
    void DestroyTex(Tex& tex) override;
    VkImageView CreateView(VkImage image, VkImageViewType type, VkFormat format, const VkImageSubresourceRange& range,
                           VkImageUsageFlags usage) override;
    void DestroyView(VkImageView view) override;

private:
    Renderer::Impl& renderer_;
};

} // namespace Gpu
