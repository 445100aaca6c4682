#pragma once
// The texture side on the machine's Vulkan device (lavapipe under Xvfb): the renderer harness
// with the bindless set laid out as the renderer set-up makes it, a sampler and a small image to
// write into slots.
#include <memory>
#include <string>

#include "gpu/vulkan/textures/images.h"
#include "support/vulkan/renderer_harness.h"

namespace TexturesTest {

class TextureDevice {
public:
    TextureDevice();
    ~TextureDevice();
    TextureDevice(const TextureDevice&) = delete;
    TextureDevice& operator=(const TextureDevice&) = delete;

    // Empty when the device is there; otherwise why the test is skipped.
    std::string skip;
    Gpu::Renderer::Impl& s() { return harness->renderer().State(); }
    Gpu::TextureState& t() { return s().textureState; }

    std::unique_ptr<TestSupport::RendererHarness> harness;
    VkSampler sampler = VK_NULL_HANDLE;
    Gpu::Tex image; // 4 x 4 RGBA8, sampled and storage
};

} // namespace TexturesTest
