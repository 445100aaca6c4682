/*
 * Builds what the texture tests need on a real device: a renderer harness, a bindless descriptor
 * set, a sampler and a small image. A step that fails leaves its reason in skip and ends the
 * set-up, so a test must check skip before it uses anything else. The destructor waits for the
 * device and then gives back what was made here, before the harness itself goes.
 */
#include "device_fixture.h"

#include <array>

#include <gtest/gtest.h>

// The session-bus client that SDL's X11 video start-up loads keeps one buffer to the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace TexturesTest {

TextureDevice::TextureDevice() {
    Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&skip);
    if (context == nullptr) {
        return;
    }
    harness = std::make_unique<TestSupport::RendererHarness>(*context);
    if (!harness->ok()) {
        skip = harness->error;
        return;
    }
    Gpu::Renderer::Impl& r = s();
    const VkDevice device = r.queues.device;
    std::array<VkDescriptorSetLayoutBinding, Gpu::kBindlessBindings> bindings{};
    std::array<VkDescriptorBindingFlags, Gpu::kBindlessBindings> flags{};
    for (u32 b = 0; b < Gpu::kBindlessBindings; ++b) {
        // Bindings below the sampler binding are sampled images and those above it storage images,
        // so the position of kSamplerBinding fixes the type of every array.
        const VkDescriptorType type = b == Gpu::kSamplerBinding ? VK_DESCRIPTOR_TYPE_SAMPLER
                                      : b < Gpu::kSamplerBinding ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                                                 : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        bindings[b] = {b, type, Gpu::BindlessLimit(b), VK_SHADER_STAGE_ALL, nullptr};
        // Update-after-bind lets slots be written while the set is bound, and partially bound lets
        // slots stay unwritten as long as no shader reads them. The first also needs the matching
        // flags on the layout and the pool below.
        flags[b] = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo bindingFlags{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    bindingFlags.bindingCount = Gpu::kBindlessBindings;
    bindingFlags.pBindingFlags = flags.data();
    VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout.pNext = &bindingFlags;
    layout.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
    layout.bindingCount = Gpu::kBindlessBindings;
    layout.pBindings = bindings.data();
    // The pool must hold the sum of all array limits, or the one set cannot be allocated; larger
    // limits in BindlessLimit need larger numbers here.
    const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 18 * 1024},
                                           {VK_DESCRIPTOR_TYPE_SAMPLER, 256},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 9 * 2048}};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
    pool.maxSets = 1;
    pool.poolSizeCount = 3;
    pool.pPoolSizes = sizes;
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorSetCount = 1;
    // Only the address is stored here. The layout itself is made by the first call in the
    // condition below, before the allocation reads it.
    alloc.pSetLayouts = &r.bindlessLayout;
    VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // The calls run left to right and stop at the first failure. The comma expression puts the new
    // pool into alloc just before the allocation, as the pool does not exist any earlier.
    if (vkCreateDescriptorSetLayout(device, &layout, nullptr, &r.bindlessLayout) != VK_SUCCESS ||
        vkCreateDescriptorPool(device, &pool, nullptr, &r.bindlessPool) != VK_SUCCESS ||
        (alloc.descriptorPool = r.bindlessPool,
         vkAllocateDescriptorSets(device, &alloc, &r.bindlessSet) != VK_SUCCESS) ||
        vkCreateSampler(device, &samplerInfo, nullptr, &sampler) != VK_SUCCESS) {
        skip = "the bindless set could not be made";
        return;
    }
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(r.queues.physicalDevice, &props);
    // Keeps only the counts that every listed use supports: 0xF and 0x7 together would leave 0x7,
    // that is 1, 2 and 4 samples.
    r.sampleCounts = props.limits.framebufferColorSampleCounts & props.limits.framebufferDepthSampleCounts &
                     props.limits.framebufferStencilSampleCounts & props.limits.sampledImageColorSampleCounts &
                     props.limits.sampledImageDepthSampleCounts;
    // Made with both sampled and storage usage, so that this one view can fill a slot in either
    // kind of array.
    Gpu::CreateImage(r, image, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 1,
                     VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, true);
    if (image.image == VK_NULL_HANDLE) {
        skip = "a 4 x 4 image could not be made";
    }
}

// Also runs after a set-up that stopped half-way; Vulkan's destroy calls ignore null handles.
TextureDevice::~TextureDevice() {
    if (harness == nullptr) {
        return;
    }
    Gpu::Renderer::Impl& r = s();
    const VkDevice device = r.queues.device;
    // Nothing below may be destroyed while submitted work can still use it.
    vkDeviceWaitIdle(device);
    Gpu::DestroyTex(r, image);
    Gpu::ReleaseTextures(r);
    vkDestroySampler(device, sampler, nullptr);
    // Destroying the pool frees the set too, so the set needs no call of its own.
    vkDestroyDescriptorPool(device, r.bindlessPool, nullptr);
    vkDestroyDescriptorSetLayout(device, r.bindlessLayout, nullptr);
    // The renderer outlives this body, so it must not keep handles to objects that are gone.
    r.bindlessPool = VK_NULL_HANDLE;
    r.bindlessLayout = VK_NULL_HANDLE;
    r.bindlessSet = VK_NULL_HANDLE;
}

} // namespace TexturesTest
