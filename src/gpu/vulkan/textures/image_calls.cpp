#include "gpu/vulkan/textures/image_calls.h"

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

Tex PlainImageCalls::CreateImage(const ImageRequest& r) {
    Tex out{};
    const VkDevice device = queues_.device;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.flags = r.flags;
    info.imageType = r.type;
    info.format = r.format;
    info.extent = {r.width, r.height, r.depth};
    info.mipLevels = r.levels;
    info.arrayLayers = r.layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = r.usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &out.image) != VK_SUCCESS) {
        return {};
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(device, out.image, &req);
    out.memory = memory_.AllocateMemory(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, false, true, nullptr);
    if (out.memory == VK_NULL_HANDLE || vkBindImageMemory(device, out.image, out.memory, 0) != VK_SUCCESS) {
        DestroyTex(out);
        return {};
    }
    out.view = CreateView(out.image, r.viewType, r.format, {VK_IMAGE_ASPECT_COLOR_BIT, 0, r.levels, 0, r.layers},
                          r.usage);
    if (out.view == VK_NULL_HANDLE) {
        DestroyTex(out);
        return {};
    }
    return out;
}

void PlainImageCalls::DestroyTex(Tex& tex) {
    vkDestroyImageView(queues_.device, tex.view, nullptr);
    vkDestroyImage(queues_.device, tex.image, nullptr);
    vkFreeMemory(queues_.device, tex.memory, nullptr);
    tex = {};
}

VkImageView PlainImageCalls::CreateView(VkImage image, VkImageViewType type, VkFormat format,
                                        const VkImageSubresourceRange& range, VkImageUsageFlags usage) {
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image;
    view.viewType = type;
    view.format = format;
    view.subresourceRange = range;
    VkImageViewUsageCreateInfo restricted{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
    if ((usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0) {
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(queues_.physicalDevice, format, &p);
        if ((p.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) == 0) {
            restricted.usage = usage & ~VK_IMAGE_USAGE_STORAGE_BIT;
            view.pNext = &restricted;
        }
    }
    VkImageView out = VK_NULL_HANDLE;
    if (vkCreateImageView(queues_.device, &view, nullptr, &out) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return out;
}

void PlainImageCalls::DestroyView(VkImageView view) { vkDestroyImageView(queues_.device, view, nullptr); }

} // namespace Gpu
