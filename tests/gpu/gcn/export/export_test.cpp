// Export instructions: translated vertex and pixel programs draw a full-target triangle into an
// offscreen image on the Vulkan device (lavapipe under Xvfb), and the pixels, the depth and the
// export mask are read back. The vertex program fetches its positions from guest memory through a
// buffer descriptor, so the draw also runs buffer loads in the vertex stage.
#include <vulkan/vulkan.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/gcn/draw_pipeline.h"
#include "support/gcn/gcn_runner.h"
#include "support/vulkan/renderer_harness.h"
#include "words_table.h"

namespace {

// Small enough to check every pixel: 16 texels per target.
constexpr u32 kSize = 4;
constexpr u32 kOpDemoteToHelperInvocation = 5380;

u32 Bits(float f) {
    return std::bit_cast<u32>(f);
}

// Joins the words of all lines into one program. A line can give more than one word, so an
// instruction's offset in the program need not be its line index.
std::vector<u32> Code(const std::vector<std::string>& lines) {
    std::vector<u32> code;
    for (const std::string& line : lines) {
        const std::vector<u32> w = GcnTest::Words(line);
        code.insert(code.end(), w.begin(), w.end());
    }
    return code;
}

// The outcome of one translation. Tests look at `words` and `mask` once `ok` is true, and at
// `error` when it is false.
struct Translated {
    Gcn::Words words;
    u64 mask = 0;
    std::string error;
    bool ok = false;
};

// A program of `stage` with `userSgprs` user registers; `setup` adjusts the input.
template <typename F>
Translated Translate(Gcn::Stage stage, const std::vector<u32>& code, u32 userSgprs, F&& setup) {
    Gcn::Input input;
    input.stage = static_cast<u8>(stage);
    input.code = code;
    // The user register count starts at bit 1, so 4 registers give 8.
    input.pgmRsrc2 = userSgprs << 1;
    // Runs after the defaults and before the analysis, so it can override any field and both the
    // analysis and the emitter see the change.
    setup(input);
    const Gcn::Analysis analysis = Gcn::Analyze(input);
    Translated t;
    t.ok = Gcn::EmitSpirv(analysis, input, {}, t.words, t.mask, t.error, false);
    // Only a successful translation is validated. The check is an EXPECT, so the caller still
    // receives the result when validation fails.
    if (t.ok) {
        const std::string invalid = TestSupport::ValidateSpirv(t.words);
        EXPECT_EQ(invalid, "");
    }
    return t;
}

// The default of four user registers is what kVertexLines needs, since its buffer descriptor sits
// in s[0:3].
Translated Translate(Gcn::Stage stage, const std::vector<u32>& code, u32 userSgprs = 4) {
    return Translate(stage, code, userSgprs, [](Gcn::Input&) {});
}

// Walks the SPIR-V instructions after the five-word header. The high half of an instruction's
// first word is its length in words, the low half its opcode. A length of zero ends the walk,
// which otherwise would not advance.
bool HasOpcode(const Gcn::Words& w, u32 opcode) {
    for (size_t i = 5; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) {
        if ((w[i] & 0xFFFF) == opcode) {
            return true;
        }
    }
    return false;
}

// The vertex program: position i from the 16-byte record i of the buffer s[0:3], then parameters.
const std::vector<std::string> kVertexLines = {
    "buffer_load_dwordx4 v[4:7], v0, s[0:3], 0 idxen",
    "exp param0 v4, v5, v6, v7",
    "exp param5 v4, v5, off, off",
    "exp param5 v4, v5, v6, v7",
    "exp pos0 v4, v5, v6, v7 done",
    "s_endpgm",
};

TEST(Export, VertexProgramExportMaskNamesItsParameters) {
    const Translated vs = Translate(Gcn::Stage::Vertex, Code(kVertexLines));
    ASSERT_TRUE(vs.ok) << vs.error;
    // Bit n stands for parameter n: 1 << 0 | 1 << 5 = 0x21. Exporting param5 twice still sets one
    // bit, and pos0 adds none.
    EXPECT_EQ(vs.mask, 0x21u);
}

TEST(Export, OtherPositionsLeaveNoTrace) {
    const Translated plain =
        Translate(Gcn::Stage::Vertex, Code({"exp pos0 v4, v5, v6, v7 done", "s_endpgm"}));
    const Translated more = Translate(
        Gcn::Stage::Vertex,
        Code({"exp pos1 v0, v1, v2, v3", "exp pos0 v4, v5, v6, v7 done", "exp pos3 v0, v1, v2, v3", "s_endpgm"}));
    ASSERT_TRUE(plain.ok && more.ok) << plain.error << more.error;
    // Comparing whole modules also catches a leftover declaration or a shifted id, not just an
    // extra store.
    EXPECT_EQ(plain.words, more.words);
    EXPECT_EQ(more.mask, 0u);
}

// Both stages must refuse these targets with the same text. The s_nop takes word 0, so the export
// is reported at 0x1, which shows that the position counts words and not bytes.
TEST(Export, UnknownTargetsFailTheTranslation) {
    struct Case {
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"<exp target 10>", "export target 10 at 0x1"},
        {"<exp target 11>", "export target 11 at 0x1"},
        {"<exp target 16>", "export target 16 at 0x1"},
        {"<exp target 31>", "export target 31 at 0x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        for (Gcn::Stage stage : {Gcn::Stage::Vertex, Gcn::Stage::Pixel}) {
            const Translated t = Translate(stage, Code({"s_nop 0", c.line, "s_endpgm"}));
            EXPECT_FALSE(t.ok);
            EXPECT_EQ(t.error, c.error);
        }
    }
}

// The demote needs three things at once: an EXEC write in the program, `done` and `vm` on the
// export. Each of the other cases lacks one of them.
TEST(Export, OnlyPixelProgramsThatWriteExecDemoteTheirSwitchedOffLanes) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool demote;
    };
    const Case cases[] = {
        {"never writes EXEC", {"exp mrt0 v0, v1, v2, v3 done vm", "s_endpgm"}, false},
        {"writes EXEC", {"s_mov_b64 exec, s[0:1]", "exp mrt0 v0, v1, v2, v3 done vm", "s_endpgm"}, true},
        {"writes EXEC, export without vm", {"s_mov_b64 exec, s[0:1]", "exp mrt0 v0, v1, v2, v3 done", "s_endpgm"},
         false},
        {"writes EXEC, export without done", {"s_mov_b64 exec, s[0:1]", "exp mrt0 v0, v1, v2, v3 vm", "s_endpgm"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Translated t = Translate(Gcn::Stage::Pixel, Code(c.lines));
        ASSERT_TRUE(t.ok) << t.error;
        EXPECT_EQ(HasOpcode(t.words, kOpDemoteToHelperInvocation), c.demote);
    }
}

// ---- drawing on the device

struct Target {
    VkFormat format;
    VkImageAspectFlags aspect;
    // Sizes the readback buffer, and tells the colour test whether components are bytes (4) or
    // dwords (16).
    u32 texelBytes;
};

// The Vulkan objects of one draw, destroyed in reverse order whatever step failed.
struct Draw {
    // Must be set before the first object is created, because the destructor returns early while
    // it is null.
    VkDevice device = VK_NULL_HANDLE;
    // One allocation with the buffer or the image bound to it; the other handle stays null.
    // `mapped` is set for buffers only.
    struct Memory {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
    };
    // In order: the memory the vertex program fetches from, the uniform buffer holding that
    // memory's device address, the destination of the final copy, and the attachment.
    Memory guest, offset, readback, image;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayouts[2] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule modules[2] = {};
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    // Vulkan ignores null handles in destroy and free calls, so a draw that stopped halfway is
    // cleaned up by the same code. Descriptor sets and command buffers go with their pools, and
    // freeing memory also unmaps it.
    ~Draw() {
        if (device == VK_NULL_HANDLE) {
            return;
        }
        vkDestroyFence(device, fence, nullptr);
        vkDestroyCommandPool(device, commands, nullptr);
        vkDestroyDescriptorPool(device, pool, nullptr);
        vkDestroyPipeline(device, pipeline, nullptr);
        for (VkShaderModule m : modules) {
            vkDestroyShaderModule(device, m, nullptr);
        }
        vkDestroyPipelineLayout(device, layout, nullptr);
        for (VkDescriptorSetLayout l : setLayouts) {
            vkDestroyDescriptorSetLayout(device, l, nullptr);
        }
        vkDestroyImageView(device, view, nullptr);
        for (Memory* m : {&image, &readback, &offset, &guest}) {
            vkDestroyImage(device, m->image, nullptr);
            vkDestroyBuffer(device, m->buffer, nullptr);
            vkFreeMemory(device, m->memory, nullptr);
        }
    }
};

// Returns the first memory type that `bits` allows and that has all the `want` flags, or ~0u if
// there is none. With bits = 0b0110 only types 1 and 2 are considered; with want = 0 the first
// allowed type wins.
u32 MemoryType(const Gpu::VulkanContext& c, u32 bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties props{};
    vkGetPhysicalDeviceMemoryProperties(c.physicalDevice, &props);
    for (u32 i = 0; i < props.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & want) == want) {
            return i;
        }
    }
    return ~0u;
}

// Creates a zero-filled buffer that stays mapped. Each handle is stored in `m` as soon as it
// exists, so the owning Draw releases it even if a later step here fails.
void MakeBuffer(const Gpu::VulkanContext& c, Draw::Memory& m, u64 size, VkBufferUsageFlags usage, bool address) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage | (address ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);
    ASSERT_EQ(vkCreateBuffer(c.device, &info, nullptr, &m.buffer), VK_SUCCESS);
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(c.device, m.buffer, &req);
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // Memory behind a buffer with device-address usage must itself be allocated with the
    // device-address flag; other buffers need no extra flags.
    alloc.pNext = address ? &flags : nullptr;
    alloc.allocationSize = req.size;
    // Host-coherent memory lets the test write with memcpy and read the result back without
    // flushing or invalidating mapped ranges.
    alloc.memoryTypeIndex =
        MemoryType(c, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    ASSERT_NE(alloc.memoryTypeIndex, ~0u);
    ASSERT_EQ(vkAllocateMemory(c.device, &alloc, nullptr, &m.memory), VK_SUCCESS);
    ASSERT_EQ(vkBindBufferMemory(c.device, m.buffer, m.memory, 0), VK_SUCCESS);
    ASSERT_EQ(vkMapMemory(c.device, m.memory, 0, VK_WHOLE_SIZE, 0, &m.mapped), VK_SUCCESS);
    std::memset(m.mapped, 0, size);
}

struct DrawSpec {
    std::vector<u32> pixelCode;
    // At most 16 values: they are copied into the upper half of a 32-dword push constant block.
    std::vector<u32> pixelUser; // s0.. of the pixel program
    Target target;
    u32 colFormat = 0;
    u8 targetClass = 0;
    // Two bits per component, x lowest, each naming its source. 0xE4 is 0b11'10'01'00, so x, y, z
    // and w each come from themselves.
    u8 swizzle = 0xE4;
};

// Draws the triangle covering the whole kSize x kSize target and returns the target's bytes.
void DrawAndRead(const DrawSpec& spec, std::vector<u8>& out, u64& vertexMask) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkan(&why);
    if (context == nullptr) {
        // Skipping, like a failed ASSERT, leaves only this function. Callers have to check
        // IsSkipped() and HasFatalFailure() before they use `out`.
        GTEST_SKIP() << why;
    }
    const Gpu::VulkanContext& c = *context;
    const bool depth = spec.target.aspect == VK_IMAGE_ASPECT_DEPTH_BIT;

    const Translated vs = Translate(Gcn::Stage::Vertex, Code(kVertexLines));
    ASSERT_TRUE(vs.ok) << vs.error;
    vertexMask = vs.mask;
    // The user register count follows the data, so pixelUser[i] arrives in s[i]. The lambda
    // describes colour target 0 and leaves the other targets alone.
    const Translated ps = Translate(Gcn::Stage::Pixel, spec.pixelCode, static_cast<u32>(spec.pixelUser.size()),
                                    [&](Gcn::Input& input) {
                                        input.colFormat = spec.colFormat;
                                        input.targetClass[0] = spec.targetClass;
                                        input.targetSwizzle[0] = spec.swizzle;
                                    });
    ASSERT_TRUE(ps.ok) << ps.error;

    Draw d;
    d.device = c.device;
    // Guest memory: the three positions at 0x100, a structured buffer of 16-byte records.
    MakeBuffer(c, d.guest, 0x1000, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    // The edge from (3, -1) to (-1, 3) is the line x + y = 2, which passes through the corner (1,
    // 1). The triangle thus covers the whole clip square, and every pixel centre lies inside it.
    const float positions[3][4] = {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}};
    // Record i sits at 0x100 + 16 * i, so the third position is at 0x120. The offset matches the
    // base address in the vertex user data below.
    std::memcpy(static_cast<u8*>(d.guest.mapped) + 0x100, positions, sizeof(positions));
    MakeBuffer(c, d.offset, 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false);
    VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    addressInfo.buffer = d.guest.buffer;
    const u64 deviceAddress = vkGetBufferDeviceAddress(c.device, &addressInfo);
    // The shader gets the address of the buffer's first byte, so guest address 0x100 lands on the
    // positions.
    std::memcpy(d.offset.mapped, &deviceAddress, 8);
    // 64 bytes for the four-byte formats and 256 for the sixteen-byte ones.
    MakeBuffer(c, d.readback, kSize * kSize * spec.target.texelBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);

    VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = spec.target.format;
    imageInfo.extent = {kSize, kSize, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                      (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    ASSERT_EQ(vkCreateImage(c.device, &imageInfo, nullptr, &d.image.image), VK_SUCCESS);
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(c.device, d.image.image, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    // The image is never mapped, so any memory type it allows will do.
    alloc.memoryTypeIndex = MemoryType(c, req.memoryTypeBits, 0);
    ASSERT_EQ(vkAllocateMemory(c.device, &alloc, nullptr, &d.image.memory), VK_SUCCESS);
    ASSERT_EQ(vkBindImageMemory(c.device, d.image.image, d.image.memory, 0), VK_SUCCESS);
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = d.image.image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = spec.target.format;
    viewInfo.subresourceRange = {spec.target.aspect, 0, 1, 0, 1};
    ASSERT_EQ(vkCreateImageView(c.device, &viewInfo, nullptr, &d.view), VK_SUCCESS);

    // Set 0 (the bindless images) is unused; set 1 binding 2 holds the guest memory's address.
    VkDescriptorSetLayoutCreateInfo emptyInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ASSERT_EQ(vkCreateDescriptorSetLayout(c.device, &emptyInfo, nullptr, &d.setLayouts[0]), VK_SUCCESS);
    const VkDescriptorSetLayoutBinding binding{2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL_GRAPHICS,
                                               nullptr};
    VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setInfo.bindingCount = 1;
    setInfo.pBindings = &binding;
    ASSERT_EQ(vkCreateDescriptorSetLayout(c.device, &setInfo, nullptr, &d.setLayouts[1]), VK_SUCCESS);
    // 128 bytes are the 32 dwords of `user` below, visible to both stages.
    const VkPushConstantRange push{VK_SHADER_STAGE_ALL_GRAPHICS, 0, 128};
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 2;
    layoutInfo.pSetLayouts = d.setLayouts;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &push;
    ASSERT_EQ(vkCreatePipelineLayout(c.device, &layoutInfo, nullptr, &d.layout), VK_SUCCESS);

    const Gcn::Words* words[2] = {&vs.words, &ps.words};
    for (u32 i = 0; i < 2; ++i) {
        VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // Vulkan wants the size in bytes, while the module is held in 32-bit words.
        moduleInfo.codeSize = words[i]->size() * 4;
        moduleInfo.pCode = words[i]->data();
        ASSERT_EQ(vkCreateShaderModule(c.device, &moduleInfo, nullptr, &d.modules[i]), VK_SUCCESS);
    }
    TestSupport::DrawPipelineDesc desc;
    desc.vertex = d.modules[0];
    desc.pixel = d.modules[1];
    desc.layout = d.layout;
    desc.viewport = {0, 0, kSize, kSize, 0, 1};
    desc.scissor = {{0, 0}, {kSize, kSize}};
    (depth ? desc.depthFormat : desc.colorFormat) = spec.target.format;
    ASSERT_EQ(TestSupport::CreateDrawPipeline(c.device, desc, &d.pipeline), VK_SUCCESS);

    const VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // The empty set 0 counts towards maxSets although it uses no descriptor, hence two sets but a
    // pool size of one.
    poolInfo.maxSets = 2;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    ASSERT_EQ(vkCreateDescriptorPool(c.device, &poolInfo, nullptr, &d.pool), VK_SUCCESS);
    VkDescriptorSet sets[2] = {};
    VkDescriptorSetAllocateInfo setAlloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    setAlloc.descriptorPool = d.pool;
    setAlloc.descriptorSetCount = 2;
    setAlloc.pSetLayouts = d.setLayouts;
    ASSERT_EQ(vkAllocateDescriptorSets(c.device, &setAlloc, sets), VK_SUCCESS);
    const VkDescriptorBufferInfo offsetInfo{d.offset.buffer, 0, 8};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = sets[1];
    write.dstBinding = 2;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &offsetInfo;
    // The set must be written before it is bound in the command buffer, because updating a bound
    // set of this kind would invalidate the recording.
    vkUpdateDescriptorSets(c.device, 1, &write, 0, nullptr);

    VkCommandPoolCreateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    commandInfo.queueFamilyIndex = c.queueFamily;
    ASSERT_EQ(vkCreateCommandPool(c.device, &commandInfo, nullptr, &d.commands), VK_SUCCESS);
    VkCommandBufferAllocateInfo cmdAlloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmdAlloc.commandPool = d.commands;
    cmdAlloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmdAlloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(c.device, &cmdAlloc, &cmd), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);

    VkImageMemoryBarrier toAttachment{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    toAttachment.dstAccessMask =
        depth ? VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // UNDEFINED lets the driver discard the old contents, which costs nothing here since the
    // attachment is cleared on load.
    toAttachment.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // This layout serves colour and depth attachments alike, so one barrier covers both kinds of
    // target.
    toAttachment.newLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
    toAttachment.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toAttachment.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toAttachment.image = d.image.image;
    toAttachment.subresourceRange = {spec.target.aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &toAttachment);
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = d.view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Colour clears to zero and depth to 1.0. A depth pixel the triangle missed would read 1.0,
    // which differs from both the exported 0.375 and the triangle's own 0.5.
    attachment.clearValue = depth ? VkClearValue{.depthStencil = {1.0f, 0}} : VkClearValue{};
    VkRenderingInfo renderingInfo{VK_STRUCTURE_TYPE_RENDERING_INFO};
    renderingInfo.renderArea = desc.scissor;
    renderingInfo.layerCount = 1;
    // The view is attached either as colour or as depth, matching the one format given to the
    // pipeline.
    renderingInfo.colorAttachmentCount = depth ? 0 : 1;
    renderingInfo.pColorAttachments = depth ? nullptr : &attachment;
    renderingInfo.pDepthAttachment = depth ? &attachment : nullptr;
    vkCmdBeginRendering(cmd, &renderingInfo);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d.layout, 0, 2, sets, 0, nullptr);
    // Vertex user data: the V# of the positions (stride 16, three records); pixel user data from 64.
    u32 user[32] = {0x100, 16u << 16, 3, 0};
    // Dword 16 is byte 64, where the pixel program's user data starts.
    std::copy(spec.pixelUser.begin(), spec.pixelUser.end(), user + 16);
    vkCmdPushConstants(cmd, d.layout, VK_SHADER_STAGE_ALL_GRAPHICS, 0, sizeof(user), user);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);

    // Starts as a copy so that the image, the subresource range and the queue families stay the
    // same; only accesses and layouts change.
    VkImageMemoryBarrier toCopy = toAttachment;
    // The copy has to wait for the attachment writes and see them, so the access that was the
    // destination before becomes the source now.
    toCopy.srcAccessMask = toAttachment.dstAccessMask;
    toCopy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    toCopy.oldLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
    toCopy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &toCopy);
    // A row length and image height of zero mean tightly packed texels, so pixel p starts at p *
    // texelBytes in the readback buffer.
    VkBufferImageCopy region{};
    region.imageSubresource = {spec.target.aspect, 0, 0, 1};
    region.imageExtent = {kSize, kSize, 1};
    vkCmdCopyImageToBuffer(cmd, d.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d.readback.buffer, 1, &region);
    // Waiting on the fence does not by itself make the copied bytes visible to the host; this
    // barrier does.
    VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0, nullptr, 0,
                         nullptr);
    ASSERT_EQ(vkEndCommandBuffer(cmd), VK_SUCCESS);
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ASSERT_EQ(vkCreateFence(c.device, &fenceInfo, nullptr, &d.fence), VK_SUCCESS);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
        // The context is shared, and Vulkan requires access to a queue to be serialised. The lock
        // covers the submission and is released before the wait.
        std::lock_guard lock(context->queueMutex);
        ASSERT_EQ(vkQueueSubmit(c.queue, 1, &submit, d.fence), VK_SUCCESS);
    }
    // The timeout is in nanoseconds, 60 seconds in all, so a hung draw fails the test instead of
    // blocking it.
    ASSERT_EQ(vkWaitForFences(c.device, 1, &d.fence, VK_TRUE, 60'000'000'000ull), VK_SUCCESS);
    const auto* bytes = static_cast<const u8*>(d.readback.mapped);
    // Copies the bytes out, because the mapping ends when `d` is destroyed on return.
    out.assign(bytes, bytes + kSize * kSize * spec.target.texelBytes);
}

constexpr Target kUnorm8{VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 4};
constexpr Target kUint32{VK_FORMAT_R32G32B32A32_UINT, VK_IMAGE_ASPECT_COLOR_BIT, 16};
constexpr Target kSint32{VK_FORMAT_R32G32B32A32_SINT, VK_IMAGE_ASPECT_COLOR_BIT, 16};
constexpr Target kDepth{VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 4};

// SPI_SHADER_COL_FORMAT codes of target 0.
constexpr u32 kFp16Abgr = 4, kUint16Abgr = 7, kSint16Abgr = 8, k32Abgr = 9;

// User data arrives in scalar registers, but exports read vector registers, so each pixel program
// starts by moving s0 to s3 into v0 to v3.
const std::vector<std::string> kMoves = {"v_mov_b32 v0, s0", "v_mov_b32 v1, s1", "v_mov_b32 v2, s2",
                                         "v_mov_b32 v3, s3"};

// The moves always cover four registers, even with fewer user values; the export line must then
// name only registers that were given data.
std::vector<u32> PixelProgram(const std::string& exportLine) {
    std::vector<std::string> lines = kMoves;
    lines.push_back(exportLine);
    lines.push_back("s_endpgm");
    return Code(lines);
}

TEST(ExportDraw, ColourExportsRenderTheirComponentsInSwappedOrder) {
    struct Case {
        const char* name;
        std::string exportLine;
        std::vector<u32> user;
        Target target;
        u32 colFormat;
        u8 numClass;
        u8 swizzle;
        std::vector<u32> texel; // components of every pixel: bytes for kUnorm8, dwords otherwise
    };
    const std::string all = "exp mrt0 v0, v1, v2, v3 done vm";
    const std::vector<u32> rgba = {Bits(0.2f), Bits(0.4f), Bits(0.6f), Bits(1.0f)};
    // Unorm bytes are the value times 255: 0.2 gives 51 and 0.4 gives 102. Compressed exports take
    // two components per register, low half first: 0x38003C00 is 0x3C00 (1.0, 255) then 0x3800
    // (0.5, 127.5), and 0x00050003 is 3 then 5. Signed halves are sign-extended, so 0xFFFE reads
    // back as -2.
    const Case cases[] = {
        {"float, in order", all, rgba, kUnorm8, k32Abgr, 0, 0xE4, {51, 102, 153, 255}},
        // 0xC6: x from z, y from y, z from x, w from w.
        {"float, red and blue swapped", all, rgba, kUnorm8, k32Abgr, 0, 0xC6, {153, 102, 51, 255}},
        {"float, two components: alpha is zero", "exp mrt0 v0, v1, off, off done vm", rgba, kUnorm8, k32Abgr, 0,
         0xE4, {51, 102, 0, 0}},
        // 0x1B: x from w, y from z, z from y, w from x.
        {"unsigned, reversed", all, {1, 2, 3, 0xFFFFFFFF}, kUint32, k32Abgr, 1, 0x1B, {0xFFFFFFFF, 3, 2, 1}},
        {"signed", all, {static_cast<u32>(-5), 7, 0, static_cast<u32>(-1)}, kSint32, k32Abgr, 2, 0xE4,
         {static_cast<u32>(-5), 7, 0, static_cast<u32>(-1)}},
        // Halves (lo, hi): (1.0, 0.5) and (0.25, 0.0).
        {"compressed half floats", "exp mrt0 v0, v0, v1, v1 done compr vm", {0x38003C00, 0x00003400}, kUnorm8,
         kFp16Abgr, 0, 0xE4, {255, 128, 64, 0}},
        {"compressed 16-bit unsigned, first register only", "exp mrt0 v0, v0, off, off done compr vm",
         {0x00050003, 0x00090007}, kUint32, kUint16Abgr, 1, 0xE4, {3, 5, 0, 0}},
        // EN bit 0 alone still converts both halves of the first register.
        {"compressed 16-bit unsigned, EN bit 0 only", "<exp mrt0 v0 compr done vm, EN 1>", {0x00050003, 0x00090007},
         kUint32, kUint16Abgr, 1, 0xE4, {3, 5, 0, 0}},
        {"compressed 16-bit signed", "exp mrt0 v0, v0, v1, v1 done compr vm", {0xFFFE0003, 0x80007FFF}, kSint32,
         kSint16Abgr, 2, 0xE4, {3, static_cast<u32>(-2), 32767, static_cast<u32>(-32768)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> pixels;
        u64 mask = 0;
        DrawAndRead({PixelProgram(c.exportLine), c.user, c.target, c.colFormat, c.numClass, c.swizzle}, pixels, mask);
        // A missing device affects every case alike, so the first skip ends the test.
        if (IsSkipped()) {
            return;
        }
        // After a failed draw `pixels` may be empty, and the loops below index it without
        // checking.
        ASSERT_FALSE(HasFatalFailure());
        // All cases share the vertex program, so its mask stays that of parameters 0 and 5.
        EXPECT_EQ(mask, 0x21u);
        for (u32 p = 0; p < kSize * kSize; ++p) {
            for (u32 i = 0; i < 4; ++i) {
                if (c.target.texelBytes == 4) {
                    // The unorm conversion may round a half either way.
                    EXPECT_NEAR(pixels[4 * p + i], c.texel[i], 1) << "pixel " << p << " component " << i;
                } else {
                    u32 v = 0;
                    // Pixel p starts at byte 16 * p and component i lies 4 * i further: pixel 2,
                    // component 1 is at byte 36. These integer formats must match exactly.
                    std::memcpy(&v, pixels.data() + 16 * p + 4 * i, 4);
                    EXPECT_EQ(v, c.texel[i]) << "pixel " << p << " component " << i;
                }
            }
        }
    }
}

// The value 0.375 is 3/8, which a 32-bit float holds exactly, so the readback can be compared for
// equality.
TEST(ExportDraw, DepthExportReplacesTheDepth) {
    std::vector<u8> pixels;
    u64 mask = 0;
    // The colour fields of the spec keep their defaults, since this draw has no colour attachment.
    DrawAndRead({PixelProgram("exp mrtz v0, off, off, off done vm"), {Bits(0.375f)}, kDepth}, pixels, mask);
    if (IsSkipped()) {
        return;
    }
    ASSERT_FALSE(HasFatalFailure());
    for (u32 p = 0; p < kSize * kSize; ++p) {
        float depth = 0;
        std::memcpy(&depth, pixels.data() + 4 * p, 4);
        EXPECT_EQ(depth, 0.375f) << "pixel " << p; // the triangle's own depth is 0.5
    }
}

} // namespace
