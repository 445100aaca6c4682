/*
 * Turns the probe hash shader into a compute pipeline and records one dispatch of it over memory
 * given by device address. The pipeline from BuildProbeHash is handed to RecordProbeHash, which
 * passes both addresses as push constants. FullBarrier orders its fill, its dispatch and the
 * commands around them.
 */
#include "gpu/vulkan/frame/probe_hash.h"

#include <cstring>

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/frame/probes.h"

namespace Gpu {

void FullBarrier(VkCommandBuffer cmd) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier,
                         0, nullptr, 0, nullptr);
}

VkPipeline BuildProbeHash(Renderer::Impl& r, std::string& error) {
    GlslCompiler local;
    const GlslCompiler& compiler = r.glslCompiler != nullptr ? *r.glslCompiler : local;
    const std::vector<u32> words = compiler.Compile(kProbeHashGlsl, GlslCompiler::Compute, error);
    if (words.empty()) {
        return VK_NULL_HANDLE;
    }
    VkPipeline pipeline = r.CreateComputePipeline(words.data(), words.size(), false);
    if (pipeline == VK_NULL_HANDLE) {
        error = "the driver refused the compute pipeline";
    }
    return pipeline;
}

void RecordProbeHash(Renderer::Impl& r, VkCommandBuffer cmd, VkPipeline pipeline, VkBuffer slot, u64 slotOffset,
                     u64 slotAddress, u64 source, u32 bytes) {
    // The shader folds its words in with atomic xor and add, so the slot must hold zeros before
    // the first of them runs.
    vkCmdFillBuffer(cmd, slot, slotOffset, 16, 0);
    FullBarrier(cmd);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    // Follows the shader's scalar layout: source at 0, destination at 8, length at 16; the last 4
    // bytes stay zero.
    u8 constants[24] = {};
    const u64 dest = slotAddress + slotOffset;
    std::memcpy(constants, &source, 8);
    std::memcpy(constants + 8, &dest, 8);
    std::memcpy(constants + 16, &bytes, 4);
    vkCmdPushConstants(cmd, r.pipelineLayout, VK_SHADER_STAGE_ALL, 0, sizeof(constants), constants);
    vkCmdDispatch(cmd, ProbeHashGroups(bytes), 1, 1);
    FullBarrier(cmd);
}

} // namespace Gpu
