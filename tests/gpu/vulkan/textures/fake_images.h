#pragma once
// A renderer state without a device for the texture side: made-up memory (one 8 GiB
// device-local heap and system memory), image calls that hand out handles and record what was
// made, freed and viewed, and a background task that is only recorded, so blocks appear when a
// test adds them.
#include <functional>
#include <memory>
#include <vector>

#include "gpu/vulkan/renderer/fake_memory.h"
#include "gpu/vulkan/textures/images.h"

namespace TexturesTest {

struct FakeImages {
    FakeImages();
    // The state goes first: its teardown still reports to the recorders below.
    ~FakeImages() { s.reset(); }
    // Appends an empty block of the class, as the background task would.
    VkDeviceMemory AddBlock(bool targetClass, u32 type = 0);
    Gpu::ImagePool& pool() { return s->textureState.pool; }
    Gpu::ImageBlock& block(size_t i) { return pool().imageBlocks.at(i); }

    std::unique_ptr<Gpu::Renderer::Impl> s = std::make_unique<Gpu::Renderer::Impl>();
    RendererTest::FakeDriver driver;
    VkMemoryRequirements next{4096, 256, 0xF}; // what the next image asks for
    std::vector<VkImageCreateInfo> images;
    std::vector<VkImageViewCreateInfo> views;
    std::vector<VkImageViewUsageCreateInfo> viewUsages; // usage chained to each view (0 when none)
    std::vector<VkDeviceMemory> freed;
    std::vector<VkImage> destroyedImages;
    int tasksStarted = 0;
    VkFormatFeatureFlags features = ~0u; // optimal-tiling features of every format
    u64 nextHandle = 0x10000;
};

} // namespace TexturesTest
