// The upload of a 2,048 x 2,048 RGBA8 texture in tile 14 (detiled straight into the image, and
// through staging) beside the same bytes copied as a linear texture, and the T# decode plus
// layout of one descriptor.
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/tiling.h"
#include "gpu/vulkan/textures/upload.h"
#include "support/vulkan/renderer_harness.h"
#include "gpu/vulkan/textures/tsharp_words.h"

namespace {

// 0x204000000, 64 MiB into the window that BM_TSharpLayout passes to the layout code.
constexpr u64 kAt = 0x200000000 + (64 << 20);

// Holds one guest texture and what it takes to upload it again and again. The constructor
// describes the texture and puts its bytes in guest memory, and UploadOnce then records, submits
// and waits. The upload and services members keep pointers into harness, images, pipelines and
// infoSpace, so an instance has to stay where it was built.
struct UploadBench {
    UploadBench(Gpu::VulkanContext& context, u32 tileIndex) : harness(context) {
        Gpu::Renderer::Impl& state = harness.renderer().State();
        device = context.device;
        Gpu::CreateTilingLayoutForTest(device, setLayout, pipelineLayout);
        pipelines = std::make_unique<Gpu::TilingPipelines>(device, compiler, pipelineLayout, harness.reports());
        images = std::make_unique<Gpu::RendererTextureImages>(state);
        harness.buffers().CreateBuffer(infoBuffer, 1 << 20, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true, "bench", false);
        infoSpace = std::make_unique<Gpu::BufferTilingInfoSpace>(infoBuffer);
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(context.physicalDevice, &props);
        upload.device = device;
        upload.physicalDevice = context.physicalDevice;
        upload.reports = &harness.reports();
        upload.mirror = &state.mirror;
        upload.buffers = &state.buffers;
        upload.temp = &state.temp;
        upload.memory = &state.memory;
        upload.frame = &state.frame;
        upload.images = images.get();
        upload.pipelines = pipelines.get();
        // This is an extension command, so its address comes from the device and not from a linked
        // symbol.
        upload.pushDescriptors =
            reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
        upload.tilingInfos = infoSpace.get();
        // Offsets of storage buffer bindings must be multiples of the device limit. Vulkan limits
        // of this kind are powers of two, so the larger of the two values satisfies both: a device
        // reporting 64 gets 256.
        upload.uploadAlignment = std::max<u64>(256, props.limits.minStorageBufferOffsetAlignment);
        upload.maxStorageRange = props.limits.maxStorageBufferRange;

        services.physicalDevice = context.physicalDevice;
        services.reports = &harness.reports();
        // The span is given as begin and end addresses, not as base and size.
        services.mirror = {state.mirror.mirrorBase, state.mirror.mirrorBase + state.mirror.mirrorSize};
        services.images = images.get();
        // The pitch equals the width, so rows have no padding: 2,048 x 2,048 texels of 4 bytes are
        // 16,777,216 bytes.
        const auto words = TestSupport::TSharpWords(
            {.address = kAt, .width = 2048, .height = 2048, .pitch = 2048, .tileIndex = tileIndex});
        // Describe fills in texture, whose size is needed for the byte buffer below.
        ok = Gpu::Describe(textures, services, texture, words.data());

        std::vector<u8> bytes(texture.size);
        // A fixed seed gives the same contents in every run and for every path.
        std::mt19937 rng(3);
        for (u8& b : bytes) {
            b = static_cast<u8>(rng());
        }
        Gpu::Renderer::WriteRange range{kAt, bytes.data(), bytes.size(), 0, 0, nullptr};
        // The staged copies are sent before any upload, so that the texture's source bytes are in
        // place when UploadOnce reads them.
        harness.renderer().Write({&range, 1});
        harness.SendStagedCopies();

        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // UploadOnce resets its command buffer on its own, which Vulkan allows only for pools
        // created with this flag.
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        poolInfo.queueFamilyIndex = state.queues.queueFamily;
        vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        vkAllocateCommandBuffers(device, &alloc, &cmd);
        // Created unsignalled, as vkQueueSubmit requires of the fence it is given.
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        vkCreateFence(device, &fenceInfo, nullptr, &fence);
        // Keeps a failure from Describe as well: one false term leaves ok false, and UploadTexture
        // then skips the run.
        ok = ok && harness.ok() && cmd != VK_NULL_HANDLE && fence != VK_NULL_HANDLE;
    }

    ~UploadBench() {
        // Nothing below may be destroyed while the GPU can still be using it.
        vkDeviceWaitIdle(device);
        Gpu::ReleaseGuestTex(textures, *images, texture);
        harness.buffers().DestroyBuffer(scratch);
        harness.buffers().DestroyBuffer(infoBuffer);
        // Reset by hand because members are destroyed only after this body, when the pipeline
        // layout it was given would already be gone.
        pipelines.reset();
        vkDestroyFence(device, fence, nullptr);
        // Destroying the pool also frees cmd, so there is no separate free.
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
        vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
    }

    // One upload of the texture, submitted and waited for.
    void UploadOnce() {
        // The previous call waited for its fence, so no GPU work still reads the tiling infos that
        // were handed out then. The same wait makes it legal to reset cmd and record it again.
        infoSpace->Reset();
        std::vector<Gpu::GuestTex*> list{&texture};
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkResetCommandBuffer(cmd, 0);
        vkBeginCommandBuffer(cmd, &begin);
        Gpu::Upload(upload, cmd, list, &scratch, 32 << 20, false);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        const Gpu::DeviceQueues& q = harness.renderer().State().queues;
        {
            // Vulkan wants access to a queue serialised by the caller. The block ends before the
            // fence wait, so the mutex is not held while the GPU works.
            std::lock_guard lock(*q.queueMutex);
            vkQueueSubmit(q.queue, 1, &submit, fence);
        }
        // The timeout is the largest 64-bit value, in effect no timeout. The fence is reset
        // afterwards so that the next submission finds it unsignalled.
        vkWaitForFences(device, 1, &fence, VK_TRUE, ~0ull);
        vkResetFences(device, 1, &fence);
    }

    // Declared first, so it is destroyed last and outlives the members that refer to its state.
    TestSupport::RendererHarness harness;
    VkDevice device = VK_NULL_HANDLE;
    Gpu::GlslCompiler compiler;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    std::unique_ptr<Gpu::TilingPipelines> pipelines;
    std::unique_ptr<Gpu::RendererTextureImages> images;
    Gpu::Buffer infoBuffer;
    Gpu::Buffer scratch;
    // Declared after infoBuffer, which it is built on, so it goes first.
    std::unique_ptr<Gpu::BufferTilingInfoSpace> infoSpace;
    Gpu::UploadServices upload;
    Gpu::TextureServices services;
    Gpu::GuestTextures textures;
    Gpu::GuestTex texture;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool ok = false;
};

enum class Path { Direct, Staged, LinearFromMirror };

// Sets up one bench for the chosen path, uploads once untimed, then times whole uploads including
// the wait for the GPU. Without a device, or after a failed set-up, the benchmark is skipped with
// an error.
void UploadTexture(benchmark::State& state, Path path) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&why);
    if (context == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    UploadBench bench(*context, path == Path::LinearFromMirror ? 8 : 14);
    if (!bench.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Registers a null pipeline for detiling tile 14 straight into an image, which leaves the
    // upload the way through staging. It has to be in place before the first UploadOnce.
    if (path == Path::Staged) {
        bench.pipelines->Put(14, 32, Gpu::TilingDirection::DetileToImage, VK_NULL_HANDLE);
    }
    bench.upload.stageLinearTextures = false;
    // Done ahead of the loop so that this one-time cost stays out of the measured time.
    bench.UploadOnce(); // builds the pipeline
    for (auto _ : state) {
        bench.UploadOnce();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench.texture.size));
}

void BM_UploadDetileDirect(benchmark::State& state) { UploadTexture(state, Path::Direct); }
void BM_UploadDetileStaged(benchmark::State& state) { UploadTexture(state, Path::Staged); }
// The reference: the same bytes as a linear texture, one buffer-to-image copy from the mirror.
void BM_UploadLinearReference(benchmark::State& state) { UploadTexture(state, Path::LinearFromMirror); }
// Real time is what counts here: the thread sleeps on the fence while the GPU works, and CPU time
// would leave that out.
BENCHMARK(BM_UploadDetileDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadDetileStaged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadLinearReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// Needs no Vulkan device: the format features come from a lambda that gives every format the same
// answer. The 1,024 x 512 texture has a full mip chain, as levels 0 to 10 halve 1,024 down to 1.
void BM_TSharpLayout(benchmark::State& state) {
    const auto words = TestSupport::TSharpWords(
        {.address = kAt, .width = 1024, .height = 512, .pitch = 1024, .lastLevel = 10, .tileIndex = 14});
    const Gpu::FormatFeatures features = [](VkFormat) -> VkFormatFeatureFlags {
        return VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
    };
    // A 2 GiB window, with kAt inside it.
    const Gpu::MirrorSpan window{0x200000000, 0x280000000};
    Gpu::TextureLayout layout;
    std::string refusal;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Gpu::LayoutTexture(words.data(), features, window, layout, refusal));
        benchmark::DoNotOptimize(Gpu::TSharpHash(words.data()));
    }
}
BENCHMARK(BM_TSharpLayout);

} // namespace
