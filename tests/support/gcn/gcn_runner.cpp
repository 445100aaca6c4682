/*
 * Runs a GCN compute program on the host's Vulkan device and returns the guest buffers as the
 * program left them. RunGcnProgram checks the input limits, analyses the code, translates it to
 * SPIR-V and validates the module, and only then asks for the shared Vulkan context. Guest memory
 * is modelled as one host-visible mirror buffer in which a guest address is simply a byte offset.
 * Dispatch fills the mirror, uniform and offset buffers, submits and waits; the Vulkan objects
 * stay with the caller so that the mirror can still be read afterwards. When no uniform dwords are
 * given, CopyConstantWindows derives them from user registers and guest buffers. Failures are
 * reported as text, where an empty string means success.
 */
#include "support/gcn/gcn_runner.h"

#include <spirv-tools/libspirv.hpp>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "gpu/gcn/analysis.h"
#include "support/gcn/device_memory.h"
#include "support/vulkan/renderer_harness.h"

namespace TestSupport {

namespace {

// The mirror's size is a multiple of this and at least one granule.
constexpr u64 kMirrorGranule = 64 * 1024;
// Guest addresses index the mirror directly, so this bounds the highest guest address a buffer may
// reach, not the total of the buffer sizes.
constexpr u64 kMirrorLimit = 256ull << 20;
constexpr u32 kUniformBytes = 1024 * 16;
// The push constant block is twice this many dwords, 2 * 16 * 4 = 128 bytes, but a run fills only
// the first 16 dwords from user registers.
constexpr u32 kUserRegisters = 16;

using Objects = RunObjects;

// Builds the pipeline, binds the buffers, dispatches and waits.
std::string Dispatch(Gpu::VulkanContext& c, const GcnProgram& program, const Gcn::Words& words, Objects& o,
                     u64 mirrorSize) {
    o.device = c.device;
    const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    const VkBufferUsageFlags uniformUse = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    // All three buffers are attempted before the loop looks at any result, because the list is
    // built first; the first non-empty error is the one returned.
    for (std::string e : {MakeHostBuffer(c, o.mirror, mirrorSize, storage, true),
                          MakeHostBuffer(c, o.uniform, kUniformBytes, uniformUse, false),
                          MakeHostBuffer(c, o.offset, 256, uniformUse, false)}) {
        if (!e.empty()) {
            return e;
        }
    }
    // These copies have no bounds check of their own: they rely on RunGcnProgram having sized the
    // mirror to cover the end of the furthest buffer. If buffers overlap, the one listed later
    // overwrites the earlier one.
    auto* mirror = static_cast<u8*>(o.mirror.mapped);
    for (const GcnBuffer& b : program.buffers) {
        std::memcpy(mirror + b.address, b.bytes.data(), b.bytes.size());
    }
    // Uniform dwords beyond the 16 KiB buffer are dropped, which keeps the copy inside the
    // mapping.
    std::memcpy(o.uniform.mapped, program.uniform.data(),
                std::min<size_t>(program.uniform.size() * 4, kUniformBytes));
    VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    addressInfo.buffer = o.mirror.buffer;
    const u64 deviceAddress = vkGetBufferDeviceAddress(c.device, &addressInfo);
    // The offset buffer carries the mirror's device address. Since guest byte g was stored at
    // offset g, adding this value to a guest address gives the device address of the same byte.
    std::memcpy(o.offset.mapped, &deviceAddress, 8);

    // The buffers live in set 1, so set 0 is an empty layout that only holds its place in the
    // pipeline layout.
    VkDescriptorSetLayoutCreateInfo emptyInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    if (VkResult r = vkCreateDescriptorSetLayout(c.device, &emptyInfo, nullptr, &o.setLayouts[0]); r != VK_SUCCESS) {
        return VulkanFailure("vkCreateDescriptorSetLayout", r);
    }
    // The binding numbers are 0 for the uniform dwords and 2 for the mirror address; binding 1 is
    // not declared. They have to agree with what the translated module declares.
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setInfo.bindingCount = 2;
    setInfo.pBindings = bindings;
    if (VkResult r = vkCreateDescriptorSetLayout(c.device, &setInfo, nullptr, &o.setLayouts[1]); r != VK_SUCCESS) {
        return VulkanFailure("vkCreateDescriptorSetLayout", r);
    }
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 2 * kUserRegisters * 4};
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 2;
    layoutInfo.pSetLayouts = o.setLayouts;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &push;
    if (VkResult r = vkCreatePipelineLayout(c.device, &layoutInfo, nullptr, &o.layout); r != VK_SUCCESS) {
        return VulkanFailure("vkCreatePipelineLayout", r);
    }
    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    moduleInfo.codeSize = words.size() * 4;
    moduleInfo.pCode = words.data();
    if (VkResult r = vkCreateShaderModule(c.device, &moduleInfo, nullptr, &o.module); r != VK_SUCCESS) {
        return VulkanFailure("vkCreateShaderModule", r);
    }
    VkComputePipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipelineInfo.stage.module = o.module;
    pipelineInfo.stage.pName = "main";
    pipelineInfo.layout = o.layout;
    if (VkResult r = vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &o.pipeline);
        r != VK_SUCCESS) {
        return VulkanFailure("vkCreateComputePipelines", r);
    }

    const VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // The empty set 0 is allocated too, so it counts towards the two sets although it uses no
    // descriptor.
    poolInfo.maxSets = 2;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    if (VkResult r = vkCreateDescriptorPool(c.device, &poolInfo, nullptr, &o.pool); r != VK_SUCCESS) {
        return VulkanFailure("vkCreateDescriptorPool", r);
    }
    VkDescriptorSet sets[2] = {};
    VkDescriptorSetAllocateInfo setAlloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    setAlloc.descriptorPool = o.pool;
    setAlloc.descriptorSetCount = 2;
    setAlloc.pSetLayouts = o.setLayouts;
    if (VkResult r = vkAllocateDescriptorSets(c.device, &setAlloc, sets); r != VK_SUCCESS) {
        return VulkanFailure("vkAllocateDescriptorSets", r);
    }
    const VkDescriptorBufferInfo uniformInfo{o.uniform.buffer, 0, kUniformBytes};
    const VkDescriptorBufferInfo offsetInfo{o.offset.buffer, 0, 8};
    VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    writes[0].dstSet = sets[1];
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    writes[0].pBufferInfo = &uniformInfo;
    // Copying the first write keeps the set, count and type; only the binding and the buffer
    // differ.
    writes[1] = writes[0];
    writes[1].dstBinding = 2;
    writes[1].pBufferInfo = &offsetInfo;
    vkUpdateDescriptorSets(c.device, 2, writes, 0, nullptr);

    VkCommandPoolCreateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    commandInfo.queueFamilyIndex = c.queueFamily;
    if (VkResult r = vkCreateCommandPool(c.device, &commandInfo, nullptr, &o.commands); r != VK_SUCCESS) {
        return VulkanFailure("vkCreateCommandPool", r);
    }
    VkCommandBufferAllocateInfo cmdAlloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmdAlloc.commandPool = o.commands;
    cmdAlloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmdAlloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (VkResult r = vkAllocateCommandBuffers(c.device, &cmdAlloc, &cmd); r != VK_SUCCESS) {
        return VulkanFailure("vkAllocateCommandBuffers", r);
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, o.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, o.layout, 0, 2, sets, 0, nullptr);
    // The array starts zeroed and is pushed whole, so registers the program does not supply read
    // as 0 instead of being undefined.
    u32 user[2 * kUserRegisters] = {};
    std::copy_n(program.userSgprs.begin(), std::min<size_t>(program.userSgprs.size(), kUserRegisters), user);
    vkCmdPushConstants(cmd, o.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(user), user);
    // A group count of 0 is raised to 1 in each dimension, so an unset count still runs one group.
    vkCmdDispatch(cmd, std::max(program.groups[0], 1u), std::max(program.groups[1], 1u),
                  std::max(program.groups[2], 1u));
    // Waiting on the fence does not by itself make shader writes visible to the host; this barrier
    // does, and the read-back of the mirror depends on it.
    VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    toHost.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0,
                         nullptr, 0, nullptr);
    if (VkResult r = vkEndCommandBuffer(cmd); r != VK_SUCCESS) {
        return VulkanFailure("vkEndCommandBuffer", r);
    }
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (VkResult r = vkCreateFence(c.device, &fenceInfo, nullptr, &o.fence); r != VK_SUCCESS) {
        return VulkanFailure("vkCreateFence", r);
    }
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
        // Vulkan requires submissions to one queue to be serialised. The lock ends before the
        // wait, so other users of the queue are not held up while this program runs.
        std::lock_guard lock(c.queueMutex);
        if (VkResult r = vkQueueSubmit(c.queue, 1, &submit, o.fence); r != VK_SUCCESS) {
            return VulkanFailure("vkQueueSubmit", r);
        }
    }
    // A generous deadline: a translated program that never ends must not hang the suite.
    if (VkResult r = vkWaitForFences(c.device, 1, &o.fence, VK_TRUE, 120'000'000'000ull); r != VK_SUCCESS) {
        // Running out the 120 seconds also ends here, as VK_TIMEOUT is not VK_SUCCESS.
        return VulkanFailure("vkWaitForFences", r);
    }
    return {};
}

// The dword a descriptor path names, read as the draw path reads it: user data, then guest
// memory through the pointers; false when it leaves both.
bool PathDword(const GcnProgram& program, const Gpu::DescriptorPath& path, u32& out);

// Reads four bytes that must lie wholly inside one buffer; the first listed buffer that holds them
// wins. For 8 bytes at 0x100, address 0x104 succeeds and 0x105 fails, even if another buffer
// starts at 0x108. On failure `out` is left untouched.
bool GuestDword(const GcnProgram& program, u64 address, u32& out) {
    for (const GcnBuffer& b : program.buffers) {
        if (address >= b.address && address - b.address + 4 <= b.bytes.size()) {
            std::memcpy(&out, b.bytes.data() + (address - b.address), 4);
            return true;
        }
    }
    return false;
}

// Resolves a path recursively: depth 0 names a user register, and each further level reads a
// two-dword pointer with the path one level shorter, then adds that level's offset. With depth 1,
// offsets[0] = 0x10 and a pointer of low 0x1000 and high 0, the dword comes from guest address
// 0x1010.
bool PathDword(const GcnProgram& program, const Gpu::DescriptorPath& path, u32& out) {
    if (path.depth == 0) {
        if (path.root >= program.userSgprs.size()) {
            return false;
        }
        out = program.userSgprs[path.root];
        return true;
    }
    Gpu::DescriptorPath pointer = path;
    pointer.depth = static_cast<u8>(path.depth - 1);
    u32 low = 0, high = 0;
    if (!PathDword(program, pointer, low) || !PathDword(program, Gpu::NextDword(pointer, 1), high)) {
        return false;
    }
    // Addresses are 48 bits wide. The upper half of the second dword is masked off because in a
    // buffer descriptor it holds other fields, such as the stride.
    const u64 base = low | u64{high & 0xFFFF} << 32;
    return GuestDword(program, base + path.offsets[path.depth - 1], out);
}

} // namespace

// The draw path's copy of the constant windows into the uniform dwords. A window read through a
// V# holds only what its records cover (records times the stride, or records bytes without a
// stride), rounded up to whole dwords; the rest of it, and any window whose bytes are not all in
// the guest buffers, stays 0.
std::vector<u32> CopyConstantWindows(const GcnProgram& program, const Gcn::Analysis& analysis) {
    std::vector<u32> dwords(analysis.constantDwords, 0);
    u32 at = 0;
    for (const Gcn::ConstantRange& range : analysis.constantRanges) {
        const u32 first = at;
        const u32 words = (range.end - range.begin) / 4;
        // The position advances before anything can skip the window, so an unreadable window still
        // takes up its space. With windows of 4 and 8 dwords, the second starts at dword 4 whether
        // or not the first was copied.
        at += words;
        u32 low = 0, high = 0;
        if (!PathDword(program, range.path, low) || !PathDword(program, Gpu::NextDword(range.path, 1), high)) {
            continue;
        }
        u32 count = words;
        if (range.viaBufferDescriptor != 0) {
            u32 records = 0;
            if (!PathDword(program, Gpu::NextDword(range.path, 2), records)) {
                continue;
            }
            // The stride is the 14-bit field in bits 16 to 29 of the descriptor's second dword. It
            // is held in 64 bits so that records times stride cannot wrap.
            const u64 stride = (high >> 16) & 0x3FFF;
            const u64 size = stride != 0 ? records * stride : records;
            // The first test keeps the unsigned subtraction from wrapping when the window begins
            // past the data. Example: 3 records of stride 16 give 48 bytes; a window from 32 to 96
            // is 16 dwords long, but only (48 - 32 + 3) / 4 = 4 are copied.
            count = size <= range.begin ? 0 : static_cast<u32>(std::min<u64>((size - range.begin + 3) / 4, words));
        }
        const u64 address = (low | u64{high & 0xFFFF} << 32) + range.begin;
        // The window is gathered aside first, so one unreadable dword leaves the whole window at 0
        // rather than half filled.
        std::vector<u32> copied(count);
        bool readable = true;
        for (u32 i = 0; i < count && readable; ++i) {
            readable = GuestDword(program, address + 4 * i, copied[i]);
        }
        for (u32 i = 0; readable && i < count && first + i < dwords.size(); ++i) {
            dwords[first + i] = copied[i];
        }
    }
    return dwords;
}

bool GcnDeviceAvailable(std::string* why) {
    return SharedVulkan(why) != nullptr;
}

// Returns an empty string for a valid module, otherwise the first message the validator gave. The
// fallback text matters: without it, a failure with no message would look like success.
std::string ValidateSpirv(const Gcn::Words& words) {
    std::string message;
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    tools.SetMessageConsumer([&message](spv_message_level_t, const char*, const spv_position_t&, const char* text) {
        if (message.empty() && text != nullptr) {
            message = text;
        }
    });
    spvtools::ValidatorOptions options;
    // Permits block members at scalar alignment, which the validator's default layout rules would
    // reject.
    options.SetScalarBlockLayout(true);
    if (tools.Validate(words.data(), words.size(), options)) {
        return {};
    }
    return message.empty() ? "invalid module" : message;
}

// The flags in the result tell how far a run got: `translated` is set once SPIR-V was emitted,
// even if validation or the device then fails, and `dispatched` only after the wait succeeded.
// Buffers are returned only in that last case.
GcnRun RunGcnProgram(const GcnProgram& program) {
    GcnRun run;
    u64 end = 0;
    for (const GcnBuffer& b : program.buffers) {
        // Comparing the size with the room left avoids adding address and size, a sum that could
        // wrap for a huge address and pass the check.
        if (b.address > kMirrorLimit || b.bytes.size() > kMirrorLimit - b.address) {
            run.error = fmt::format("device: buffer at {:#x} of {} bytes lies past the {} MiB mirror", b.address,
                                    b.bytes.size(), kMirrorLimit >> 20);
            return run;
        }
        end = std::max(end, b.address + b.bytes.size());
    }
    if (program.userSgprs.size() > kUserRegisters) {
        run.error = fmt::format("device: {} user registers, at most {}", program.userSgprs.size(), kUserRegisters);
        return run;
    }

    Gcn::Input input;
    input.stage = static_cast<u8>(Gcn::Stage::Compute);
    input.code = program.code;
    input.pgmRsrc1 = program.pgmRsrc1;
    input.pgmRsrc2 = program.pgmRsrc2;
    // Bits 1 to 5 hold the user register count. A count set by the caller is kept; a zero field is
    // filled from the registers given, so 4 registers add the value 8.
    if (((input.pgmRsrc2 >> 1) & 31) == 0) {
        input.pgmRsrc2 |= static_cast<u32>(program.userSgprs.size()) << 1;
    }
    std::copy_n(program.numThreads, 3, input.numThreads);
    const Gcn::Analysis analysis = Gcn::Analyze(input);
    u64 exportMask = 0;
    if (!Gcn::EmitSpirv(analysis, input, program.slots, run.spirv, exportMask, run.error, false)) {
        return run;
    }
    run.translated = true;
    if (std::string invalid = ValidateSpirv(run.spirv); !invalid.empty()) {
        run.error = "invalid module: " + invalid;
        return run;
    }

    std::string why;
    Gpu::VulkanContext* context = SharedVulkan(&why);
    if (context == nullptr) {
        run.error = "device: " + why;
        return run;
    }
    // Works on a copy because the caller's program is const. Uniform dwords given by the caller
    // are used as they are, with no window copied over them.
    GcnProgram filled = program;
    if (filled.uniform.empty()) {
        filled.uniform = CopyConstantWindows(program, analysis);
    }
    Objects objects;
    // Rounds the end up to whole granules: 70000 bytes become 131072. The lower bound covers a
    // program without buffers, since Vulkan does not allow a buffer of size 0.
    const u64 mirrorSize = std::max<u64>(kMirrorGranule, (end + kMirrorGranule - 1) / kMirrorGranule * kMirrorGranule);
    run.error = Dispatch(*context, filled, run.spirv, objects, mirrorSize);
    if (!run.error.empty()) {
        return run;
    }
    run.dispatched = true;
    const auto* mirror = static_cast<const u8*>(objects.mirror.mapped);
    // Results keep the order, addresses and sizes of the input buffers. Anything written to the
    // mirror outside those ranges is not reported.
    for (const GcnBuffer& b : program.buffers) {
        GcnBuffer out{b.address, std::vector<u8>(mirror + b.address, mirror + b.address + b.bytes.size())};
        run.buffers.push_back(std::move(out));
    }
    return run;
}

std::vector<u8> DwordBytes(const std::vector<u32>& dwords) {
    std::vector<u8> bytes(dwords.size() * 4);
    std::memcpy(bytes.data(), dwords.data(), bytes.size());
    return bytes;
}

// Reads a dword at any byte offset, aligned or not, and gives 0 when fewer than four bytes remain,
// so a 0 may also mean out of range. The offset is tested first so that the subtraction cannot
// wrap.
u32 DwordAt(const GcnBuffer& buffer, u64 byteOffset) {
    u32 v = 0;
    if (byteOffset <= buffer.bytes.size() && buffer.bytes.size() - byteOffset >= 4) {
        std::memcpy(&v, buffer.bytes.data() + byteOffset, 4);
    }
    return v;
}

} // namespace TestSupport
