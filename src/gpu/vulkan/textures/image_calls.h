#pragma once
// What guest textures ask of the image side: creating an image with its default view, destroying
// it, and extra views. The texture images' own code answers these; RendererImageCalls stands in
// with the renderer's plain images (dedicated memory) until then.
#include <memory>

#include <vulkan/vulkan_core.h>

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

class ImageCalls {
public:
    virtual ~ImageCalls() = default;
    // An image in the texture class with its default view; a null image on failure.
    virtual Tex CreateImage(const ImageRequest& request) = 0;
    virtual void DestroyTex(Tex& tex) = 0;
    // One further view of an image; null on failure. `usage` is the image's: a view of a format
    // without storage support drops the storage bit.
    virtual VkImageView CreateView(VkImage image, VkImageViewType type, VkFormat format,
                                   const VkImageSubresourceRange& range, VkImageUsageFlags usage) = 0;
    virtual void DestroyView(VkImageView view) = 0;
};

// A shared reference whose last holder destroys the image.
inline std::shared_ptr<Tex> MakeSharedTex(ImageCalls& calls, const Tex& tex) {
    return std::shared_ptr<Tex>(new Tex(tex), [&calls](Tex* t) {
        calls.DestroyTex(*t);
        delete t;
    });
}

} // namespace Gpu

namespace Gpu {

struct DeviceQueues;
struct DeviceMemory;
struct Reports;

// Images with dedicated device memory, their default view restricted to what the format
// supports; what the renderer makes until its pooled image memory takes over.
class PlainImageCalls : public ImageCalls {
public:
    PlainImageCalls(const DeviceQueues& queues, DeviceMemory& memory) : queues_(queues), memory_(memory) {}
    Tex CreateImage(const ImageRequest& request) override;
    void DestroyTex(Tex& tex) override;
    VkImageView CreateView(VkImage image, VkImageViewType type, VkFormat format, const VkImageSubresourceRange& range,
                           VkImageUsageFlags usage) override;
    void DestroyView(VkImageView view) override;

private:
    const DeviceQueues& queues_;
    DeviceMemory& memory_;
};

} // namespace Gpu
