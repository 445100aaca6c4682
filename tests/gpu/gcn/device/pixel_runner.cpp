/*
 * Draws one triangle with a given SPIR-V fragment shader on a real Vulkan device and hands back
 * the raw integer texels it wrote. Shared builds the single runner on its first call, with the
 * device, queue, vertex shader and pipeline layout that later draws reuse. Run creates the image,
 * readback buffer and pipeline for one draw, submits it, waits, copies the result out and destroys
 * them again. All draws share one command buffer and one fence without a lock, so Run calls must
 * not overlap. Callers have to check Shared for null before they call Run.
 */
#include "pixel_runner.h"

#include <cstring>

#include <vulkan/vulkan.h>

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "support/gcn/draw_pipeline.h"

namespace GcnTest {

namespace {

// No vertex buffer is needed, since everything derives from gl_VertexIndex. uv.xy maps clip
// coordinates -1 to 1 onto 0 to 4, and w is 1, so interpolation is linear on screen. tagged.x is
// 1, 2 or 3 by vertex while its other components are constant, which lets a fragment shader tell
// the vertices apart.
constexpr const char* kVertexShader = R"(#version 450
layout(location = 0) out vec4 uv;
layout(location = 1) out vec4 tagged;
layout(location = 2) out vec4 tagged2;
void main() {
    vec2 p = vec2(gl_VertexIndex == 1 ? 0.0 : -1.0, gl_VertexIndex == 2 ? 0.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
    uv = vec4((p * 0.5 + 0.5) * 4.0, 0.25, 1.0);
    tagged = vec4(float(gl_VertexIndex) + 1.0, 10.0, 20.0, 30.0);
    tagged2 = tagged;
}
)";

// An unsigned integer format stores the shader's 32-bit outputs bit for bit, with no conversion.
// The image, its view and the pipeline must all use it, and Texel has to match its 16 bytes.
constexpr VkFormat kFormat = VK_FORMAT_R32G32B32A32_UINT;

} // namespace

struct PixelRunner::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};

    std::string Init(u32& subgroupSize);
    // Returns the lowest memory type that the resource allows and that has all the wanted flags,
    // or ~0u if there is none. With bits 0b0110 it tests types 1 and 2 only; flags of 0 accept the
    // first allowed type.
    u32 MemoryType(u32 bits, VkMemoryPropertyFlags flags) const {
        for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
            if ((bits >> i) & 1 && (memory.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
        return ~0u;
    }
};

// Returns an empty string on success and otherwise the reason for the first failed check.
// subgroupSize is written only once the device has passed the subgroup checks.
std::string PixelRunner::Impl::Init(u32& subgroupSize) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "zeph gcn pixel test";
    // Version 1.3 has dynamic rendering in core, so Run needs no render pass or framebuffer
    // objects and no extension is enabled.
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        return "no Vulkan instance";
    }
    // Room for one handle takes the first device listed. With several devices the call returns
    // VK_INCOMPLETE, which is accepted below as success.
    u32 count = 1;
    const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, &physical);
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) {
        return "no Vulkan device";
    }
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &subgroup;
    vkGetPhysicalDeviceProperties2(physical, &props);
    constexpr VkSubgroupFeatureFlags kNeeded = VK_SUBGROUP_FEATURE_BALLOT_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT |
                                               VK_SUBGROUP_FEATURE_QUAD_BIT | VK_SUBGROUP_FEATURE_BASIC_BIT;
    // Both tests are needed: the operations may be supported, yet not in the fragment stage.
    if ((subgroup.supportedStages & VK_SHADER_STAGE_FRAGMENT_BIT) == 0 ||
        (subgroup.supportedOperations & kNeeded) != kNeeded) {
        return "no fragment subgroup operations";
    }
    subgroupSize = subgroup.subgroupSize;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);

    u32 families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> familyProps(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, familyProps.data());
    // The count itself is no valid index, so it marks "not found" until a graphics family turns
    // up.
    family = families;
    for (u32 i = 0; i < families; ++i) {
        if (familyProps[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            family = i;
            break;
        }
    }
    if (family == families) {
        return "no graphics queue";
    }

    // Every feature the device has: translated shaders use 64-bit integers, device addresses,
    // demotion and sample shading.
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan11Features f11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // The query fills every structure linked through pNext, so the chain must be complete before
    // the call.
    features.pNext = &f11;
    f11.pNext = &f12;
    f12.pNext = &f13;
    vkGetPhysicalDeviceFeatures2(physical, &features);
    if (!f13.dynamicRendering) {
        return "no dynamic rendering";
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueFamilyIndex = family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // Passing the filled chain back enables all that the device reported. pEnabledFeatures stays
    // null, as Vulkan requires when VkPhysicalDeviceFeatures2 is in the chain.
    deviceInfo.pNext = &features;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    if (vkCreateDevice(physical, &deviceInfo, nullptr, &device) != VK_SUCCESS) {
        return "device creation failed";
    }
    vkGetDeviceQueue(device, family, 0, &queue);

    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Run resets the one command buffer by itself, which the pool permits only with this flag.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = family;
    vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
    VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocInfo.commandPool = pool;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = 1;
    vkAllocateCommandBuffers(device, &allocInfo, &cmd);
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(device, &fenceInfo, nullptr, &fence);

    Gpu::GlslCompiler compiler;
    std::string error;
    const std::vector<u32> words = compiler.Compile(kVertexShader, Gpu::GlslCompiler::Vertex, error);
    if (words.empty()) {
        return "vertex shader: " + error;
    }
    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan counts codeSize in bytes, while the compiler returns 32-bit words.
    moduleInfo.codeSize = words.size() * 4;
    moduleInfo.pCode = words.data();
    if (vkCreateShaderModule(device, &moduleInfo, nullptr, &vertex) != VK_SUCCESS) {
        return "vertex shader module failed";
    }
    // Translated shaders may declare the user-data push constants.
    VkPushConstantRange range{VK_SHADER_STAGE_ALL, 0, 128};
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    // The layout has no descriptor sets, so a fragment shader run here cannot use bound buffers or
    // images.
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout) != VK_SUCCESS) {
        return "pipeline layout failed";
    }
    return "";
}

// Defined here because the unique_ptr to Impl can be destroyed only where Impl is a complete type.
PixelRunner::~PixelRunner() = default;

// Returns the same runner on each call, or null if setup failed. A failure is remembered and not
// tried again; why, if given, receives the reason on every call and is empty on success.
PixelRunner* PixelRunner::Shared(std::string* why) {
    // Lives until the process ends; the driver's objects go with it.
    static std::string reason;
    // The static initializer runs once even if threads race for it. It writes reason, which
    // therefore has to be declared first.
    static PixelRunner* runner = [] {
        auto* r = new PixelRunner();
        r->impl_ = std::make_unique<Impl>();
        reason = r->impl_->Init(r->subgroupSize_);
        return reason.empty() ? r : nullptr;
    }();
    if (why != nullptr) {
        *why = reason;
    }
    return runner;
}

// Returns width * height texels, row by row, so texel (x, y) is at y * width + x. On a reported
// failure the result is empty and error holds the cause; on success error is left as it was.
std::vector<Texel> PixelRunner::Run(const Gcn::Words& fragment, u32 width, u32 height, std::string& error) {
    Impl& m = *impl_;
    VkDevice d = m.device;
    std::vector<Texel> texels;

    VkShaderModule shader = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory imageMemory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory bufferMemory = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Every handle starts as VK_NULL_HANDLE, which the destroy and free calls ignore, so this
    // works from any exit however far creation got. The view goes before its image, and image and
    // buffer before their memory.
    auto cleanup = [&] {
        vkDestroyPipeline(d, pipeline, nullptr);
        vkDestroyBuffer(d, buffer, nullptr);
        vkFreeMemory(d, bufferMemory, nullptr);
        vkDestroyImageView(d, view, nullptr);
        vkDestroyImage(d, image, nullptr);
        vkFreeMemory(d, imageMemory, nullptr);
        vkDestroyShaderModule(d, shader, nullptr);
    };

    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    moduleInfo.codeSize = fragment.size() * 4;
    moduleInfo.pCode = fragment.data();
    if (vkCreateShaderModule(d, &moduleInfo, nullptr, &shader) != VK_SUCCESS) {
        error = "fragment shader module failed";
        cleanup();
        return texels;
    }

    VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = kFormat;
    imageInfo.extent = {width, height, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The draw writes the image as an attachment and the copy reads it as a transfer source, so
    // both uses must be declared.
    imageInfo.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    vkCreateImage(d, &imageInfo, nullptr, &image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d, image, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    // No flags are asked for, because the CPU never maps the image; it reads the buffer instead.
    alloc.memoryTypeIndex = m.MemoryType(req.memoryTypeBits, 0);
    vkAllocateMemory(d, &alloc, nullptr, &imageMemory);
    vkBindImageMemory(d, image, imageMemory, 0);
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = kFormat;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(d, &viewInfo, nullptr, &view);

    // Widening width first keeps the product in 64 bits. In 32 bits, 65536 * 65536 would wrap to
    // 0.
    const VkDeviceSize bytes = VkDeviceSize{width} * height * sizeof(Texel);
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bufferInfo.size = bytes;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    vkCreateBuffer(d, &bufferInfo, nullptr, &buffer);
    vkGetBufferMemoryRequirements(d, buffer, &req);
    // req now describes the buffer, and alloc is reused, so both the size and the type must be
    // replaced.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex =
        m.MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkAllocateMemory(d, &alloc, nullptr, &bufferMemory);
    vkBindBufferMemory(d, buffer, bufferMemory, 0);

    TestSupport::DrawPipelineDesc desc;
    desc.vertex = m.vertex;
    desc.pixel = shader;
    desc.layout = m.layout;
    desc.viewport = TestSupport::UnclippedViewport(width, height);
    desc.scissor = {{0, 0}, {width, height}};
    // With dynamic rendering the pipeline is told its attachment format directly, and it must
    // equal that of the view bound when drawing.
    desc.colorFormat = kFormat;
    if (TestSupport::CreateDrawPipeline(d, desc, &pipeline) != VK_SUCCESS) {
        error = "pipeline creation failed";
        cleanup();
        return texels;
    }

    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(m.cmd, 0);
    vkBeginCommandBuffer(m.cmd, &begin);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = viewInfo.subresourceRange;
    // UNDEFINED lets the driver drop the old contents, which is fine because the attachment is
    // cleared on load.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(m.cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &barrier);
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Pixels that the shader does not write, because they are uncovered or discarded, keep this
    // pattern, so a test can tell them from written ones. The integer member of the union must be
    // used for an integer format.
    attachment.clearValue.color.uint32[0] = attachment.clearValue.color.uint32[1] = 0xDEADBEEF;
    attachment.clearValue.color.uint32[2] = attachment.clearValue.color.uint32[3] = 0xDEADBEEF;
    VkRenderingInfo renderingInfo{VK_STRUCTURE_TYPE_RENDERING_INFO};
    // The clear covers only the render area, so this has to span the whole image.
    renderingInfo.renderArea = desc.scissor;
    renderingInfo.layerCount = 1;
    renderingInfo.colorAttachmentCount = 1;
    renderingInfo.pColorAttachments = &attachment;
    vkCmdBeginRendering(m.cmd, &renderingInfo);
    vkCmdBindPipeline(m.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdDraw(m.cmd, 3, 1, 0, 0);
    vkCmdEndRendering(m.cmd);
    // The same barrier now makes the copy wait for the color writes and moves the image to the
    // layout that the copy names.
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(m.cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &barrier);
    // bufferRowLength and bufferImageHeight stay 0, which means tightly packed rows. At width 8,
    // texel (3, 2) lands at index 19, byte 304, just where the returned vector expects it.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(m.cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
    // Waiting on the fence does not by itself make the copied bytes visible to the CPU; this
    // barrier to the host stage does.
    VkBufferMemoryBarrier host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    host.srcQueueFamilyIndex = host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    host.buffer = buffer;
    host.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(m.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &host, 0,
                         nullptr);
    vkEndCommandBuffer(m.cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &m.cmd;
    // The fence is still signaled from the previous draw, and submitting needs it unsignaled.
    vkResetFences(d, 1, &m.fence);
    // The timeout is in nanoseconds, so this waits at most 60 seconds and a hung shader ends in an
    // error instead of blocking the test run.
    if (vkQueueSubmit(m.queue, 1, &submit, m.fence) != VK_SUCCESS ||
        vkWaitForFences(d, 1, &m.fence, VK_TRUE, 60'000'000'000ull) != VK_SUCCESS) {
        error = "submission failed";
        cleanup();
        return texels;
    }
    void* mapped = nullptr;
    // The memory is host coherent, so the mapped range needs no invalidation before it is read.
    vkMapMemory(d, bufferMemory, 0, bytes, 0, &mapped);
    // The vector must have its full size before memcpy writes into it; its byte size then equals
    // bytes.
    texels.resize(static_cast<size_t>(width) * height);
    std::memcpy(texels.data(), mapped, bytes);
    vkUnmapMemory(d, bufferMemory);
    // The fence has signaled and the texels are copied, so nothing uses these objects any more.
    cleanup();
    return texels;
}

} // namespace GcnTest
