/*
 * Builds a renderer state whose image calls are lambdas that hand out made-up handles and record
 * their arguments, so texture code runs unchanged without a device. The lambdas capture this
 * object, which must therefore stay in place while the state is alive.
 */
#include "fake_images.h"

namespace TexturesTest {

FakeImages::FakeImages() {
    Gpu::Renderer::Impl& r = *s;
    driver.Attach(r.memory);
    r.memory.memoryProperties = RendererTest::DiscreteMemory();
    r.pools.imageBlockSize = 1 << 20;
    r.pools.imageBlockCount = 2;
    Gpu::AttachTextures(r);
    Gpu::ImageCalls& c = r.textureState.calls;
    // Images, views and memory draw from one counter in steps of 0x10, starting at 0x10010, so no
    // two handles are equal even across kinds.
    auto handle = [this] { return nextHandle += 0x10; };
    c.createImage = [this, handle](const VkImageCreateInfo& info, VkImage* out) {
        images.push_back(info);
        *out = reinterpret_cast<VkImage>(handle());
        return VK_SUCCESS;
    };
    c.destroyImage = [this](VkImage image) { destroyedImages.push_back(image); };
    c.requirements = [this](VkImage) { return next; };
    c.bindMemory = [](VkImage, VkDeviceMemory, u64) { return VK_SUCCESS; };
    c.createView = [this, handle](const VkImageViewCreateInfo& info, VkImageView* out) {
        views.push_back(info);
        // The chain is taken to begin with the usage structure; its sType is not looked at.
        const auto* usage = static_cast<const VkImageViewUsageCreateInfo*>(info.pNext);
        viewUsages.push_back(usage != nullptr ? *usage : VkImageViewUsageCreateInfo{});
        *out = reinterpret_cast<VkImageView>(handle());
        return VK_SUCCESS;
    };
    c.destroyView = [](VkImageView) {};
    c.freeMemory = [this](VkDeviceMemory memory) { freed.push_back(memory); };
    c.optimalFeatures = [this](VkFormat) { return features; };
    // The job is dropped and the future is ready at once, so waiting code goes on but no block
    // appears.
    c.startTask = [this](std::function<void()>) {
        ++tasksStarted;
        std::promise<void> done;
        done.set_value();
        return done.get_future();
    };
}

VkDeviceMemory FakeImages::AddBlock(bool targetClass, u32 type) {
    Gpu::ImagePool& p = pool();
    Gpu::ImageBlock b;
    b.memory = reinterpret_cast<VkDeviceMemory>(nextHandle += 0x10);
    b.typeIndex = type;
    b.freeRanges.emplace(0, p.imageBlockSize);
    b.imageClass = targetClass ? 1 : 0;
    p.imageBlocks.push_back(b);
    // The class's free total must grow with the block.
    p.imageBlockFree[targetClass ? 1 : 0] += p.imageBlockSize;
    return b.memory;
}

} // namespace TexturesTest
