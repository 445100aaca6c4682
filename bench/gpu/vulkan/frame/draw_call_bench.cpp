// Recording the draw calls of a 2,000-draw frame serially on the machine's Vulkan driver (run it
// under Xvfb): each draw changes one user-data dword, every fourth draw is indexed from the
// mirror. Beside it the same frame planned against empty entry points, the recording's share.
#include <array>
#include <string>

#include <benchmark/benchmark.h>

#include "gpu/vulkan/frame/draw_call.h"
#include "support/vulkan/renderer_harness.h"

namespace {

// Of these draws 500 are indexed, those whose number divides by four, and 1,500 are not.
constexpr u32 kDraws = 2000;
// The same address serves as the mirror's base in both devices and as the address given with each
// draw, so the indexed draws start at the first byte of the mirror.
constexpr u64 kBase = 0x200000000ull;

// The bound state and the user data are locals, so each frame starts with nothing bound and later
// draws are recorded against what the earlier ones of the same frame left behind.
void RecordFrame(const Gpu::DrawCallDevice& dev, VkCommandBuffer cmd) {
    static const std::array<u32, 4> autoBody{3, 0, 0, 0};
    // Rewritten for each draw, unlike the constant body beside it, hence one copy per thread.
    static thread_local std::array<u32, 4> indexed{0, 0, 6, 0};
    Gpu::BoundDrawState bound;
    std::array<u32, 16> vs{}, ps{};
    for (u32 i = 0; i < kDraws; ++i) {
        // The slot wraps after 16 draws: draw 17 stores 17 over the 1 in slot 1. Draw 0 stores 0
        // into a zeroed slot and so alters no value.
        ps[i % 16] = i;
        // Set on every draw but read only by the indexed ones, so successive indexed draws are 24
        // apart: draw 4 carries 24, draw 8 carries 48 and the last, draw 1996, carries 11,976.
        indexed[1] = i * 6;
        const bool isIndexed = i % 4 == 0;
        const Gpu::DrawCallInput in{isIndexed ? Gpu::kDrawIndexOffset2 : Gpu::kDrawIndexAuto,
                                    isIndexed ? indexed.data() : autoBody.data(), 4, false, 1, 0, kBase, 2, vs, ps};
        benchmark::DoNotOptimize(Gpu::RecordDrawCall(dev, {}, cmd, bound, in));
    }
}

void BM_PlannedFrame(benchmark::State& state) {
    Gpu::DrawCallDevice dev;
    dev.emit.pushConstants = [](VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, u32, u32, const void*) {};
    dev.emit.bindIndex = [](VkCommandBuffer, VkBuffer, VkDeviceSize, VkIndexType) {};
    dev.emit.draw = [](VkCommandBuffer, u32, u32, u32, u32) {};
    dev.emit.drawIndexed = [](VkCommandBuffer, u32, u32, u32, s32, u32) {};
    dev.mirrorBase = kBase;
    // The mirror needs a base and a size here but no buffer, since the empty bindIndex ignores the
    // handle.
    dev.mirrorSize = 1 << 20;
    for (auto _ : state) RecordFrame(dev, VK_NULL_HANDLE);
    state.SetItemsProcessed(static_cast<s64>(state.iterations()) * kDraws);
}
BENCHMARK(BM_PlannedFrame)->Unit(benchmark::kMicrosecond);

void BM_RecordedFrame(benchmark::State& state) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&why);
    if (context == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const VkDevice device = context->device;
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = context->queueFamily;
    VkCommandPool pool = VK_NULL_HANDLE;
    vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &alloc, &cmd);
    // The 128 bytes equal the two user-data arrays of RecordFrame together: 2 × 16 dwords × 4
    // bytes. It is also the smallest push-constant limit that Vulkan lets a device have.
    const VkPushConstantRange range{0x7FFFFFFF, 0, 128};
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout);
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bufferInfo.size = 1 << 20;
    bufferInfo.usage = VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    VkBuffer mirror = VK_NULL_HANDLE;
    vkCreateBuffer(device, &bufferInfo, nullptr, &mirror);

    Gpu::DrawCallDevice dev;
    dev.emit = Gpu::DriverEmitCalls(nullptr);
    dev.layout = layout;
    dev.mirror = mirror;
    dev.mirrorBase = kBase;
    dev.mirrorSize = bufferInfo.size;
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    // Nothing is submitted, so the time is the CPU's share alone: begin, 2,000 draws, end and
    // reset.
    for (auto _ : state) {
        vkBeginCommandBuffer(cmd, &begin);
        RecordFrame(dev, cmd);
        vkEndCommandBuffer(cmd);
        // The pool was created without the flag that lets a single command buffer be reset, so the
        // whole pool must be reset before the next iteration may begin the buffer again.
        vkResetCommandPool(device, pool, 0);
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations()) * kDraws);
    vkDestroyBuffer(device, mirror, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    // Destroying the pool frees the command buffer with it.
    vkDestroyCommandPool(device, pool, nullptr);
}
BENCHMARK(BM_RecordedFrame)->Unit(benchmark::kMicrosecond);

} // namespace
