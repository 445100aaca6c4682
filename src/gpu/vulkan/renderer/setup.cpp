// The renderer set-up: from the copied device to a working renderer, step by step. A step that
// fails leaves what it made in the state for the teardown.
#include "gpu/vulkan/renderer/setup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <xxhash.h>

#include "diagnostics/gpu_profiler.h"
#include "gpu/gcn/input.h"
#include "gpu/vulkan/frame/draw_tables.h"
#include "gpu/vulkan/renderer/compile_mode.h"
#include "gpu/vulkan/renderer/memory_setup.h"
#include "gpu/vulkan/vk_gpu/memory_overrides.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/thread.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {

// Builds a renderer on a Vulkan device that already exists. RendererAccessor::Get makes the
// attempt and remembers a failure; CreateRenderer fills a Renderer::Impl, gives it to its Renderer
// and runs Impl::Setup. Setup goes from capabilities and memory mode through queues, buffers,
// descriptor sets, default textures and layouts to the clear shader and the shader cache's hooks,
// each step using handles left by earlier ones. A fatal step returns false with an error text; a
// softer failure leaves a null handle, often with a note in the reports, and Setup goes on.
constexpr VkShaderStageFlags kAllStages = 0x7FFFFFFF;
constexpr u32 kTimestampQueries = 32768;
constexpr u32 kOcclusionQueries = 4096;
constexpr u64 kBoomCaptureBytes = 0x1540000;
// This count and the next two size both the arrays of the bindless layout and its descriptor pool,
// so the two stay in step when a value changes.
constexpr u32 kSampledPerBinding = 1024;
constexpr u32 kSamplers = 256;
constexpr u32 kStoragePerBinding = 2048;

// The comparison is exact and case-sensitive; an empty list gives false.
bool Has(const std::vector<VkExtensionProperties>& list, const char* name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// T is deduced from the member, so the cast always fits its type. vkGetDeviceProcAddr returns null
// for a command the device does not offer, and that null is stored as it is.
template <typename T>
void Fetch(VkDevice device, T& member, const char* name) {
    member = reinterpret_cast<T>(vkGetDeviceProcAddr(device, name));
}

// The clear pass's vertex shader: a full-screen quad of four vertices, one constant parameter.
constexpr const char* kClearVertexSource = R"(#version 460
layout(location = 0) out vec4 param0;
void main() {
    int i = gl_VertexIndex;
    gl_Position = vec4(float(2 * (i & 1) - 1), float(2 * ((i >> 1) & 1) - 1), 0.0, 1.0);
    param0 = vec4(1.0);
}
)";

// One shape of default texture. The size is always 1x1x1, so only the image type, view type, layer
// count and sample count differ.
struct DefaultKind {
    VkImageType type;
    VkImageViewType view;
    u32 layers;
    VkSampleCountFlagBits samples;
};
// The position in this table is part of the shader interface: kind k fills sampled bindings 3 * k
// to 3 * k + 2, and the first three kinds also fill storage bindings. Reordering the rows moves
// textures to other bindings.
constexpr DefaultKind kDefaultKinds[6] = {
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, VK_SAMPLE_COUNT_1_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, VK_SAMPLE_COUNT_1_BIT},
    {VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, 1, VK_SAMPLE_COUNT_1_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, 6, VK_SAMPLE_COUNT_1_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, VK_SAMPLE_COUNT_4_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, VK_SAMPLE_COUNT_4_BIT},
};
// The order float, unsigned, signed gives the numeric class c in the binding numbers, and the
// clear in step 29 relies on the float format being first.
constexpr VkFormat kDefaultFormats[3] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT};

} // namespace

// Hashes what ties stored shader data to one driver and device. The uuid takes bytes 0 to 15 and
// the five words bytes 16 to 35; bytes 36 to 43 stay zero but are hashed too, so changing the
// record size changes every key.
u64 PipelineCacheKey(const u8 (&uuid)[16], u32 pathOrVersion, const VkPhysicalDeviceProperties& props) {
    u8 record[44] = {};
    std::memcpy(record, uuid, 16);
    const u32 words[5] = {pathOrVersion, props.vendorID, props.deviceID, props.driverVersion, 1024};
    std::memcpy(record + 16, words, sizeof(words));
    return XXH3_64bits(record, sizeof(record));
}

// Registers are addressed by their full number, with 0xA000 at index 0: 0xA30F lands at index 783.
// The fixed span length of 1024 makes the compiler reject an array of another size.
void WriteDefaultContextRegisters(std::span<u32, 1024> r) {
    // Everything not named below must read as zero, also when the array held values before.
    std::fill(r.begin(), r.end(), 0u);
    auto at = [&](u32 reg) -> u32& { return r[reg - 0xA000]; };
    at(0xA00D) = 0x40004000;
    at(0xA081) = 0x80000000;
    at(0xA082) = 0x40004000;
    at(0xA083) = 0xFFFF;
    at(0xA08E) = 0xFFFFFFFF;
    at(0xA08F) = 0xFFFFFFFF;
    at(0xA090) = 0x80000000;
    at(0xA091) = 0x40004000;
    const f32 one = 1.0f;
    // Fills 16 register pairs from 0xA094 to 0xA0B3, then every second register from 0xA0B5 to
    // 0xA0D3. The ones between, such as 0xA0B4 and 0xA0B6, keep zero.
    for (u32 n = 0; n < 16; ++n) {
        at(0xA094 + 2 * n) = 0x80000000;
        at(0xA095 + 2 * n) = 0x40004000;
        // Copies the bit pattern of 1.0f, 0x3F800000; a plain assignment would convert the value
        // and store the integer 1.
        std::memcpy(&at(0xA0B5 + 2 * n), &one, 4);
    }
    at(0xA205) = 4;
    at(0xA30E) = 0xFFFFFFFF;
    at(0xA30F) = 0xFFFFFFFF;
}

// Each thread has its own copy, all zero until WriteDefaultContextRegisters runs on that thread.
// Setup fills only the copy of the thread that calls it.
thread_local std::array<u32, 1024> ContextRegisters{};

// Gives recorder i a place in a list of n entries, where n must be at least 1. Places from 7 up
// are used first; after that the choice swings between hi and lo. With n = 16, recorders 0 to 8
// get 7 to 15, recorders 9 to 13 get 6, 5, 4, 3, 2, and recorders 14 to 18 get 2, 3, 4, 5, 6.
u32 RecorderSeat(u32 i, u32 n) {
    u32 j = i + 7;
    if (j < n) {
        return j;
    }
    // Short lists pull both ends in: n = 4 gives hi = 3 and lo = 2, and n = 1 gives 0 for both, so
    // the result stays below n.
    const u32 hi = std::min(6u, n - 1);
    const u32 lo = std::min(2u, n - 1);
    const u32 span = hi - lo;
    // A full swing has 2 * span + 2 steps, because each end is visited twice in a row. For n = 16
    // that is a period of 10.
    const u32 k = (i + 7 - n) % (2 * span + 2);
    return k <= span ? hi - k : lo + (k - span - 1);
}

// Returns null when Setup refuses, with the reason in the log and, if errorOut is not null, also
// there. An exception thrown by Setup passes through, and unwinding destroys the renderer as well.
std::unique_ptr<Renderer> CreateRenderer(VulkanContext& context, const SetupInputs& inputs, SetupStep failAt,
                                         std::string* errorOut) {
    auto impl = std::make_unique<Renderer::Impl>();
    impl->queues.CopyDevice(context);
    impl->amd2xDepth = context.amd2xDepth;
    impl->glslCompiler = std::make_unique<GlslCompiler>();
    impl->inputs = inputs;
    impl->fatal = inputs.fatal;
    impl->failAt = failAt;
    // Taken before the move below, which leaves impl null. The object itself stays at the same
    // address, so the pointer remains good.
    Renderer::Impl* state = impl.get();
    // The Renderer owns the state before Setup runs, so that leaving early at any step goes
    // through its destructor.
    auto renderer = std::make_unique<Renderer>(std::move(impl));
    std::string error;
    if (!state->Setup(error)) {
        Common::Log::WriteLine(fmt::format("Renderer: {}; the GPU stays null", error));
        if (errorOut != nullptr) {
            *errorOut = error;
        }
        return nullptr; // the teardown of the half-built renderer runs here
    }
    return renderer;
}

// Makes at most one real attempt: later calls return the same renderer, or null after a failure. A
// context without a device does not count as an attempt, so a later call can still succeed.
Renderer* RendererAccessor::Get(VulkanContext& context, const SetupInputs& inputs) {
    if (renderer_ != nullptr || failed_ || context.device == VK_NULL_HANDLE) {
        return renderer_.get();
    }
    try {
        renderer_ = CreateRenderer(context, inputs, failAt, &error);
    } catch (const std::exception& e) {
        // Setup may throw, for instance out of the ahead-of-time build. The exception ends here as
        // an ordinary failure with its text kept in error.
        Common::Log::WriteLine(fmt::format("Renderer: {}; the GPU stays null", e.what()));
        error = e.what();
        renderer_ = nullptr;
    }
    failed_ = renderer_ == nullptr;
    ++attempts_;
    if (renderer_ != nullptr) {
        Renderer::Impl& s = renderer_->State();
        // The renderer is made once per run, after start-up published the mode.
        Common::Log::WriteLine(
            fmt::format("Renderer compile mode: {}", CompileModeName(CompileMode().load(std::memory_order_relaxed))));
        if (s.switches.debugLevel > 0) {
            Common::Log::WriteLine(inputs.aesPieceHash ? "Renderer piece hash: AES-NI" : "Renderer piece hash: XXH3");
        }
        // Setup may already have started the retire thread, so the notification is handed over
        // under the mutex.
        std::lock_guard lock(s.retire.retireMutex);
        s.retire.retireNotification = inputs.retireNotification;
    }
    return renderer_.get();
}

// Must run once on a fresh state, after CopyDevice and the switches are in place. The order is a
// chain of needs: the capabilities pick the entry points, the memory mode decides how draw tables
// are made, the mirror's address goes into set 1, and the default textures go into set 0.
// setupDone becomes true only when the end is reached.
bool Renderer::Impl::Setup(std::string& error) {
    const VkPhysicalDevice gpu = queues.physicalDevice;
    const VkDevice device = queues.device;
    const u32 debugLevel = switches.debugLevel;

    // 1-2. Extensions and the pipeline path.
    u32 extensionCount = 0;
    // The first call asks only for the count, the second fills the list.
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &extensionCount, nullptr);
    std::vector<VkExtensionProperties> extensions(extensionCount);
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &extensionCount, extensions.data());
    // The second call writes back how many entries it filled, which may be fewer than were asked
    // for; the tail would be empty names.
    extensions.resize(extensionCount);
    QueryPipelineCaps(pipelineCaps, gpu, extensions.data(), extensionCount);

    // 3. Fragment interlock.
    fragmentInterlock = false;
    // The feature structure may only be chained when the device knows the interlock extension, so
    // the names are checked before the query.
    if (Has(extensions, "VK_EXT_fragment_shader_interlock") && Has(extensions, "VK_EXT_post_depth_coverage")) {
        VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        features.pNext = &interlock;
        vkGetPhysicalDeviceFeatures2(gpu, &features);
        // Pixel interlock alone is not enough: multisampled storage images and dynamic indexing of
        // storage image arrays must be there too.
        fragmentInterlock = interlock.fragmentShaderPixelInterlock && features.features.shaderStorageImageMultisample &&
                            features.features.shaderStorageImageArrayDynamicIndexing;
    }

    // 4-5. Memory properties, memory mode and pool sizes.
    VkPhysicalDeviceMemoryProperties memoryProperties{};
    vkGetPhysicalDeviceMemoryProperties(gpu, &memoryProperties);
    VkPhysicalDeviceVulkan13Properties v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES};
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    // Chaining the Vulkan 1.3 structure fills both property sets in one query; maxBufferSize is
    // read from it below.
    props2.pNext = &v13;
    vkGetPhysicalDeviceProperties2(gpu, &props2);
    const VkPhysicalDeviceProperties& props = props2.properties;
    ReadDedoraGpu(debugLevel);
    const bool integrated = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || DedoraGpuOverride.apu;
    const bool hasBudget = Has(extensions, "VK_EXT_memory_budget");
    ConfigureMemory(*this, memoryProperties,
                    {.type = props.deviceType,
                     .memoryBudget = hasBudget,
                     .dedora = DedoraGpuOverride,
                     .lowVram = IsLowVramGpu(gpu),
                     .minStorageBufferOffsetAlignment = props.limits.minStorageBufferOffsetAlignment});
    singleHeapMemory = false;
    // A single heap counts only on an integrated GPU, and only when some memory type is
    // device-local, host-visible and coherent at once. These flags are 1, 2 and 4, so a type with
    // 0xF passes the mask of 7 and one with 0x6 does not.
    if (memoryProperties.memoryHeapCount == 1 && integrated) {
        constexpr VkMemoryPropertyFlags shared = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                 VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (u32 i = 0; i < memoryProperties.memoryTypeCount; ++i) {
            if ((memoryProperties.memoryTypes[i].propertyFlags & shared) == shared) {
                singleHeapMemory = true;
            }
        }
    }
    // With one shared heap the draw tables are created host-visible, and step 21 makes no staging
    // buffers.
    directDrawTables = singleHeapMemory;
    // The limit is 32 GiB: a device that reports exactly 1 << 35 does not need the detour for this
    // reason, one below it does.
    imageCopiesThroughTemp = v13.maxBufferSize < (1ull << 35) || DedoraGpuOverride.apu;

    // 6. Entry points.
    EntryPoints& e = vk;
    // These commands create and bind shader objects and set state that a pipeline would otherwise
    // carry, so the other paths leave the pointers unset.
    if (pipelineCaps.path == ShaderPath::Objects) {
        Fetch(device, e.vkCreateShadersEXT, "vkCreateShadersEXT");
        Fetch(device, e.vkGetShaderBinaryDataEXT, "vkGetShaderBinaryDataEXT");
        Fetch(device, e.vkCmdBindShadersEXT, "vkCmdBindShadersEXT");
        Fetch(device, e.vkDestroyShaderEXT, "vkDestroyShaderEXT");
        Fetch(device, e.vkCmdSetVertexInputEXT, "vkCmdSetVertexInputEXT");
        Fetch(device, e.vkCmdSetPolygonModeEXT, "vkCmdSetPolygonModeEXT");
        Fetch(device, e.vkCmdSetSampleMaskEXT, "vkCmdSetSampleMaskEXT");
        Fetch(device, e.vkCmdSetLogicOpEnableEXT, "vkCmdSetLogicOpEnableEXT");
    }
    // Each of the optional state commands below is loaded under its own capability flag. Code that
    // records one must test the same flag before using the pointer.
    if (pipelineCaps.rasterizationSamples) {
        Fetch(device, e.vkCmdSetRasterizationSamplesEXT, "vkCmdSetRasterizationSamplesEXT");
    }
    if (pipelineCaps.alphaToCoverageEnable) {
        Fetch(device, e.vkCmdSetAlphaToCoverageEnableEXT, "vkCmdSetAlphaToCoverageEnableEXT");
    }
    if (pipelineCaps.colorBlendEnable) {
        Fetch(device, e.vkCmdSetColorBlendEnableEXT, "vkCmdSetColorBlendEnableEXT");
    }
    if (pipelineCaps.colorBlendEquation) {
        Fetch(device, e.vkCmdSetColorBlendEquationEXT, "vkCmdSetColorBlendEquationEXT");
    }
    if (pipelineCaps.colorWriteMask) {
        Fetch(device, e.vkCmdSetColorWriteMaskEXT, "vkCmdSetColorWriteMaskEXT");
    }
    if (pipelineCaps.depthClampEnable) {
        Fetch(device, e.vkCmdSetDepthClampEnableEXT, "vkCmdSetDepthClampEnableEXT");
    }
    if (pipelineCaps.depthClipNegativeOneToOne) {
        Fetch(device, e.vkCmdSetDepthClipNegativeOneToOneEXT, "vkCmdSetDepthClipNegativeOneToOneEXT");
    }
    Fetch(device, e.vkCmdPushDescriptorSetKHR, "vkCmdPushDescriptorSetKHR");
    Fetch(device, e.vkCmdBeginConditionalRenderingEXT, "vkCmdBeginConditionalRenderingEXT");
    Fetch(device, e.vkCmdEndConditionalRenderingEXT, "vkCmdEndConditionalRenderingEXT");
    if (pipelineCaps.maintenance5) {
        Fetch(device, e.vkCmdBindIndexBuffer2KHR, "vkCmdBindIndexBuffer2KHR");
    }
    // Labels and, below, the fault queries are loaded only when their debug switch is on, so
    // without it these pointers are not fetched.
    if (Common::DebugSwitch("ZEPH_TEMP_LABELS")) {
        Fetch(device, e.vkCmdBeginDebugUtilsLabelEXT, "vkCmdBeginDebugUtilsLabelEXT");
        Fetch(device, e.vkCmdEndDebugUtilsLabelEXT, "vkCmdEndDebugUtilsLabelEXT");
    }
    if (Common::DebugSwitch("ZEPH_TEMP_FAULT")) {
        Fetch(device, e.vkGetDeviceFaultInfoEXT, "vkGetDeviceFaultInfoEXT");
        Fetch(device, e.vkCmdSetCheckpointNV, "vkCmdSetCheckpointNV");
        Fetch(device, e.vkGetQueueCheckpointDataNV, "vkGetQueueCheckpointDataNV");
    }
    extensions.clear();
    // clear() keeps the storage; this asks for it to be released. The list is not read after this
    // point, as hasBudget was taken earlier.
    extensions.shrink_to_fit();

    // 7-8. Sample counts and the pipeline-cache key.
    const VkPhysicalDeviceLimits& limits = props.limits;
    // Shader binaries are bound to the driver by their own UUID and version, pipeline caches by
    // pipelineCacheUUID. On the pipeline paths the path number goes into the key as well, so the
    // two kinds of pipeline data never share a key by design of the record.
    if (pipelineCaps.path == ShaderPath::Objects) {
        VkPhysicalDeviceShaderObjectPropertiesEXT objects{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_PROPERTIES_EXT};
        VkPhysicalDeviceProperties2 p{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        p.pNext = &objects;
        vkGetPhysicalDeviceProperties2(gpu, &p);
        pipelineCacheKey = PipelineCacheKey(objects.shaderBinaryUUID, objects.shaderBinaryVersion, props);
    } else {
        pipelineCacheKey = PipelineCacheKey(props.pipelineCacheUUID, static_cast<u32>(pipelineCaps.path), props);
    }
    // A count is usable only if colour, depth and stencil attachments and sampled colour and depth
    // images all allow it. Masks of 0xF and 0x7 leave 0x7, which means 1, 2 and 4 samples.
    sampleCounts = limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts &
                   limits.framebufferStencilSampleCounts & limits.sampledImageColorSampleCounts &
                   limits.sampledImageDepthSampleCounts;
    if (sampleCounts == 0) {
        // The value 1 is the bit for one sample, so the mask is never empty for later users.
        sampleCounts = 1;
    }
    VkPhysicalDeviceFeatures features{};
    vkGetPhysicalDeviceFeatures(gpu, &features);
    sampleRateShading = features.sampleRateShading == VK_TRUE;

    // 9. Register defaults of the calling thread.
    WriteDefaultContextRegisters(ContextRegisters);

    // 10. Queue families.
    u32 familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &familyCount, families.data());
    // kNoType means that no copy family was found; hasCopyFamily below is derived from it.
    queues.copyFamily = kNoType;
    for (u32 i = 0; i < familyCount; ++i) {
        // Looks for a family that does transfers and nothing else. Sparse binding and protected
        // memory are ignored: flags 0xC (transfer and sparse) match, while 0x6 (compute and
        // transfer) do not. The first match wins.
        if ((families[i].queueFlags & ~(VK_QUEUE_SPARSE_BINDING_BIT | VK_QUEUE_PROTECTED_BIT)) ==
            VK_QUEUE_TRANSFER_BIT) {
            queues.copyFamily = i;
            break;
        }
    }
    const bool hasCopyFamily = queues.copyFamily != kNoType;

    // 11. Pools, command buffers, fences, semaphores.
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets each command buffer of the pool be reset on its own instead of all together.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = queues.queueFamily;
    vkCreateCommandPool(device, &poolInfo, nullptr, &renderPool);
    if (hasCopyFamily) {
        // A command buffer may only be submitted to a queue of its pool's family, so the copy
        // family needs a pool of its own.
        poolInfo.queueFamilyIndex = queues.copyFamily;
        vkCreateCommandPool(device, &poolInfo, nullptr, &copyPool);
    }
    auto allocate = [&](VkCommandPool pool, VkCommandBuffer& out) {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = pool;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        // A null pool must not reach Vulkan. On either failure the handle becomes null, which step
        // 29 tests before it records.
        if (pool == VK_NULL_HANDLE || vkAllocateCommandBuffers(device, &info, &out) != VK_SUCCESS) {
            out = VK_NULL_HANDLE;
        }
    };
    for (FrameSlotObjects& slot : slots) {
        for (VkCommandBuffer& cmd : slot.renderCommands) {
            allocate(renderPool, cmd);
        }
    }
    for (FrameSlotObjects& slot : slots) {
        for (VkCommandBuffer& cmd : slot.copyCommands) {
            // Without a copy family the copy queue comes from the main family in step 13, so the
            // copy commands must come from renderPool to match it.
            allocate(hasCopyFamily ? copyPool : renderPool, cmd);
        }
    }
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // The fences start unsignalled, so waiting on one before its first submit would not return.
    for (FrameSlotObjects& slot : slots) {
        vkCreateFence(device, &fenceInfo, nullptr, &slot.fence);
    }
    for (FrameSlotObjects& slot : slots) {
        for (VkSemaphore& s : slot.semaphores) {
            vkCreateSemaphore(device, &semaphoreInfo, nullptr, &s);
        }
    }

    // 12. Timeline semaphore and retire thread.
    {
        VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
        type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        info.pNext = &type;
        // Failure here is not fatal: the semaphore stays null and no retire thread is started. The
        // semaphore's counter starts at 0, as the type structure is zero apart from its kind.
        if (InjectedFailure(SetupStep::TimelineSemaphore) ||
            vkCreateSemaphore(device, &info, nullptr, &retire.timelineSemaphore) != VK_SUCCESS) {
            retire.timelineSemaphore = VK_NULL_HANDLE;
        } else {
            // Started only once the semaphore exists. The thread keeps a pointer to this state; a
            // jthread asks for a stop and joins when it is destroyed.
            retire.retireThread = std::jthread([this](std::stop_token stop) { RetireThread(stop); });
        }
    }

    // 13. Queues.
    copyQueueMutex = &ownCopyQueueMutex;
    // Vulkan wants access to a queue serialised, so each queue goes with a mutex. A copy queue
    // that is separate from the main one can use its own and does not hold up rendering submits.
    if (hasCopyFamily) {
        vkGetDeviceQueue(device, queues.copyFamily, 0, &copyQueue);
        // Readbacks get their own queue only if the copy family has a second one and the apu
        // override is off; otherwise readbackQueue is not set here.
        if (families[queues.copyFamily].queueCount >= 2 && !DedoraGpuOverride.apu) {
            vkGetDeviceQueue(device, queues.copyFamily, 1, &readbackQueue);
        }
    } else if (families[queues.queueFamily].queueCount >= 2) {
        // Queue index 1 requires a device that was created with two queues of this family.
        vkGetDeviceQueue(device, queues.queueFamily, 1, &copyQueue);
    } else {
        copyQueue = queues.queue;
        // Here copying and rendering use the very same queue, so they must also take the same
        // mutex; with separate ones two threads could submit to it at once.
        copyQueueMutex = queues.queueMutex;
    }

    // 14. Recording seats and recorder threads.
    const u32 seats = std::clamp(inputs.recordingSeats, 1u, 32u);
    // The seat count is held between 1 and 32, so 0 gives 1 and 40 gives 32. The vector gets its
    // full size before pools and threads are made.
    recordingSeats.assign(seats, RecordingSeat{});
    VkCommandPoolCreateInfo seatPool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // There is no flag for resetting single command buffers, so those of a seat are recycled by
    // resetting the whole pool.
    seatPool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    seatPool.queueFamilyIndex = queues.queueFamily;
    // Pools may not be used by two threads at once, hence each seat has its own set.
    for (RecordingSeat& seat : recordingSeats) {
        for (VkCommandPool& pool : seat.pools) {
            vkCreateCommandPool(device, &seatPool, nullptr, &pool);
        }
    }
    if (debugLevel > 0) {
        // Set before the threads start, so that they see it from their first moment.
        recorders.probed = true;
    }
    recorderSeats.clear();
    const u32 seatListSize = static_cast<u32>(inputs.seatList.size());
    // One seat has no recorder thread: 8 seats give 7 preferences and 7 threads, and a single seat
    // gives none. The form i + 1 < seats avoids a subtraction.
    for (u32 i = 0; i + 1 < seats; ++i) {
        // RecorderSeat needs a list of at least one entry; with an empty list no preferences are
        // kept.
        if (seatListSize > 0) {
            // The host has no ideal processor: the preference is kept and logged, never pinned.
            recorderSeats.push_back(RecorderSeat(i, seatListSize));
        }
    }
    // The names must be in place before the threads that may use them are started on the next
    // line.
    recorders.names = &threadNames;
    recorders.StartRecorderThreads(seats - 1);

    // 15-17. Timestamps and query pools.
    timestampToMs = static_cast<double>(limits.timestampPeriod) * 1e-6;
    // Timestamp pools exist only with a debug level above 0, so their handles must be tested
    // before use.
    if (debugLevel > 0) {
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = kTimestampQueries;
        vkCreateQueryPool(device, &info, nullptr, &timestampPool);
        for (FrameSlotObjects& slot : slots) {
            slot.timestampResults.assign(kTimestampQueries * 8, 0);
        }
        Zeph::GpuProfiler::SetInitialMode(std::getenv("ZEPH_GPU_PROF"), debugLevel);
        // The same description is used again for the small pool; only the query count changes.
        info.queryCount = 12;
        vkCreateQueryPool(device, &info, nullptr, &frameTimestampPool);
        if (frameTimestampPool != VK_NULL_HANDLE) {
            // Queries of a new pool must be reset before their first use. Resetting from the host
            // needs no command buffer.
            vkResetQueryPool(device, frameTimestampPool, 0, 12);
        }
    }
    for (VkQueryPool& pool : occlusion.occlusionPools) {
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        info.queryType = VK_QUERY_TYPE_OCCLUSION;
        info.queryCount = kOcclusionQueries;
        vkCreateQueryPool(device, &info, nullptr, &pool);
        // An occlusion pool that could not be made stays null and does not stop the set-up; only
        // the reset is skipped.
        if (pool != VK_NULL_HANDLE) {
            vkResetQueryPool(device, pool, 0, kOcclusionQueries);
        }
    }

    // 18. Condition buffer.
    if (!InjectedFailure(SetupStep::ConditionBuffer)) {
        buffers.CreateBuffer(conditionBuffer, 32768,
                             VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_CONDITIONAL_RENDERING_BIT_EXT, false,
                             "cond", false);
    }
    // Testing the handle catches a real allocation failure and an injected one alike.
    if (conditionBuffer.buffer == VK_NULL_HANDLE) {
        error = "occlusion query buffer allocation failed";
        return false;
    }

    // 19-20. The sparse mirror, sized to what the device allows.
    if (InjectedFailure(SetupStep::Mirror)) {
        // Uses a real result code so that the text looks like a true failure: it reads "sparse
        // mirror buffer failed (-2)".
        error = fmt::format("sparse mirror buffer failed ({})", static_cast<s32>(VK_ERROR_OUT_OF_DEVICE_MEMORY));
        return false;
    }
    // CreateMirror writes the error text itself. It must come before step 22, which stores an
    // address derived from the mirror in the descriptor sets.
    if (!CreateMirror(queues, mirror, limits, error)) {
        return false;
    }

    // 21. Draw-table buffers.
    const u64 tableSize = pools.drawTableSize;
    if (!directDrawTables) {
        for (FrameSlotObjects& slot : slots) {
            // The injected failure only skips the creation; the null handles are found by the
            // common check further down.
            if (!InjectedFailure(SetupStep::DrawTableBuffers)) {
                buffers.CreateBuffer(slot.drawTableStaging, tableSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "?",
                                     true);
            }
        }
    }
    if (switches.boom) {
        buffers.CreateBuffer(boomCaptures, kBoomCaptureBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true, "?", false);
    }
    for (FrameSlotObjects& slot : slots) {
        VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                   VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        // Without staging buffers, the table itself is the only buffer that can serve as a copy
        // source.
        if (directDrawTables) {
            usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        }
        // The extra window lets a dynamic offset go up to tableSize: the descriptor covers
        // kDrawTableWindow bytes from that offset, and Vulkan requires this range to end inside
        // the buffer.
        buffers.CreateBuffer(slot.drawTable, tableSize + kDrawTableWindow, usage, directDrawTables, "?", true);
    }
    // Checked once after all the buffers were tried, so one error text covers tables, staging and
    // captures.
    bool tablesMade = slots[0].drawTable.buffer != VK_NULL_HANDLE && slots[1].drawTable.buffer != VK_NULL_HANDLE;
    if (!directDrawTables) {
        tablesMade = tablesMade && slots[0].drawTableStaging.buffer != VK_NULL_HANDLE &&
                     slots[1].drawTableStaging.buffer != VK_NULL_HANDLE;
    }
    if (switches.boom) {
        tablesMade = tablesMade && boomCaptures.buffer != VK_NULL_HANDLE;
    }
    if (!tablesMade) {
        error = "draw table buffer allocation failed";
        return false;
    }
    if (switches.boom && boomCaptures.mapped != nullptr) {
        // Captures start from zero, so unwritten parts do not show whatever the memory held
        // before.
        std::memset(boomCaptures.mapped, 0, kBoomCaptureBytes);
    }

    // 22. Draw-table descriptor sets (set 1).
    {
        // Bindings 0 and 1 are windows whose offsets are given at bind time. For the inline block
        // in binding 2 the count is a size in bytes, so 8 means one 64-bit value.
        const VkDescriptorSetLayoutBinding bindings[3] = {
            {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, kAllStages, nullptr},
            {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, kAllStages, nullptr},
            {2, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 8, kAllStages, nullptr},
        };
        VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        layout.bindingCount = 3;
        layout.pBindings = bindings;
        VkResult r = vkCreateDescriptorSetLayout(device, &layout, nullptr, &drawTableLayout);
        // Sized for exactly two sets: 2 * 2 = 4 dynamic buffers and 2 * 8 = 16 bytes of inline
        // data, with one inline binding in each set.
        const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 4},
                                               {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 16}};
        VkDescriptorPoolInlineUniformBlockCreateInfo inlineInfo{
            VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_INLINE_UNIFORM_BLOCK_CREATE_INFO};
        inlineInfo.maxInlineUniformBlockBindings = 2;
        VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool.pNext = &inlineInfo;
        pool.maxSets = 2;
        pool.poolSizeCount = 2;
        pool.pPoolSizes = sizes;
        if (r == VK_SUCCESS) {
            r = vkCreateDescriptorPool(device, &pool, nullptr, &drawTablePool);
        }
        // Each call runs only if the one before succeeded, and r carries the first failure to the
        // check below. An injected failure takes the else branch with a pool error.
        if (r == VK_SUCCESS && !InjectedFailure(SetupStep::DrawTableSets)) {
            const VkDescriptorSetLayout layouts[2] = {drawTableLayout, drawTableLayout};
            VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            alloc.descriptorPool = drawTablePool;
            alloc.descriptorSetCount = 2;
            alloc.pSetLayouts = layouts;
            r = vkAllocateDescriptorSets(device, &alloc, drawTableSets.data());
        } else if (r == VK_SUCCESS) {
            r = VK_ERROR_OUT_OF_POOL_MEMORY;
        }
        if (r != VK_SUCCESS) {
            // Clears both handles so that nothing later takes them for valid sets.
            drawTableSets = {};
            error = "draw table buffer allocation failed";
            return false;
        }
        // Each frame slot has its own set on its own table. Bindings 0 and 1 point at the same
        // buffer and differ only by the dynamic offsets given at bind time.
        for (u32 i = 0; i < 2; ++i) {
            const VkDescriptorBufferInfo table{slots[i].drawTable.buffer, 0, kDrawTableWindow};
            const u64 address = GuestMemoryDeviceOffset(mirror);
            VkWriteDescriptorSetInlineUniformBlock block{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK};
            block.dataSize = 8;
            // Vulkan reads the value through this pointer during vkUpdateDescriptorSets, so
            // address must live until that call.
            block.pData = &address;
            VkWriteDescriptorSet writes[3] = {};
            for (u32 b = 0; b < 3; ++b) {
                writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                writes[b].dstSet = drawTableSets[i];
                writes[b].dstBinding = b;
                writes[b].descriptorCount = 1;
                writes[b].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
                writes[b].pBufferInfo = &table;
            }
            // The loop above described all three bindings as dynamic buffers; the third is turned
            // into the inline block here, with its count in bytes and its data in the pNext chain.
            writes[2].pBufferInfo = nullptr;
            writes[2].descriptorType = VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK;
            writes[2].descriptorCount = 8;
            writes[2].pNext = &block;
            vkUpdateDescriptorSets(device, 3, writes, 0, nullptr);
        }
    }

    // 23-25. Offset alignments, tiling layouts, bindless counters.
    uniformOffsetAlignment = std::max<u64>(16, limits.minUniformBufferOffsetAlignment);
    // Both values are powers of two, so the larger one satisfies both: a device limit of 64 still
    // gives 256.
    memory.storageOffsetAlignment = std::max<u64>(256, limits.minStorageBufferOffsetAlignment);
    {
        const VkDescriptorSetLayoutBinding tiling[5] = {
            {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {4, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        };
        VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        // Push descriptors are written straight into the command buffer, so this layout needs no
        // pool and no sets.
        layout.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        layout.bindingCount = 5;
        layout.pBindings = tiling;
        vkCreateDescriptorSetLayout(device, &layout, nullptr, &tilingSetLayout);
        const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 20};
        VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        // If the set layout failed, the count is 0 and its null handle is not passed on.
        pl.setLayoutCount = tilingSetLayout != VK_NULL_HANDLE ? 1 : 0;
        pl.pSetLayouts = &tilingSetLayout;
        pl.pushConstantRangeCount = 1;
        pl.pPushConstantRanges = &push;
        vkCreatePipelineLayout(device, &pl, nullptr, &tilingPipelineLayout);
    }

    // 26. The bindless set (set 0).
    {
        std::array<VkDescriptorSetLayoutBinding, 28> bindings{};
        std::array<VkDescriptorBindingFlags, 28> flags{};
        // The bindings fall into three groups: 0 to 17 are sampled images (six kinds by three
        // numeric classes), 18 is the sampler array, and 19 to 27 are storage images (three kinds
        // by three classes).
        for (u32 b = 0; b < 28; ++b) {
            VkDescriptorType type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            u32 count = kSampledPerBinding;
            if (b == 18) {
                type = VK_DESCRIPTOR_TYPE_SAMPLER;
                count = kSamplers;
            } else if (b > 18) {
                type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                count = kStoragePerBinding;
            }
            bindings[b] = {b, type, count, kAllStages, nullptr};
            // Slots can be written after the set was bound, and slots that no shader touches may
            // stay empty. Without the second flag all the arrays would have to be filled.
            flags[b] = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
        }
        VkDescriptorSetLayoutBindingFlagsCreateInfo bindingFlags{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
        bindingFlags.bindingCount = 28;
        bindingFlags.pBindingFlags = flags.data();
        VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        layout.pNext = &bindingFlags;
        // Needed because the bindings use update-after-bind; the pool below must carry its
        // matching flag, or the set cannot be allocated from it.
        layout.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
        layout.bindingCount = 28;
        layout.pBindings = bindings.data();
        VkResult layoutResult = InjectedFailure(SetupStep::BindlessSet)
                                    ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                    : vkCreateDescriptorSetLayout(device, &layout, nullptr, &bindlessLayout);
        // One set takes everything: 18 * 1024 = 18432 sampled images, 256 samplers and 9 * 2048 =
        // 18432 storage images.
        const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 18 * kSampledPerBinding},
                                               {VK_DESCRIPTOR_TYPE_SAMPLER, kSamplers},
                                               {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 9 * kStoragePerBinding}};
        VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
        pool.maxSets = 1;
        pool.poolSizeCount = 3;
        pool.pPoolSizes = sizes;
        const VkResult poolResult = vkCreateDescriptorPool(device, &pool, nullptr, &bindlessPool);
        // This value remains when the layout or the pool failed, so the note shows that the
        // allocation was not tried.
        VkResult setResult = VK_ERROR_INITIALIZATION_FAILED;
        if (layoutResult == VK_SUCCESS && poolResult == VK_SUCCESS) {
            VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            alloc.descriptorPool = bindlessPool;
            alloc.descriptorSetCount = 1;
            alloc.pSetLayouts = &bindlessLayout;
            setResult = vkAllocateDescriptorSets(device, &alloc, &bindlessSet);
            if (setResult != VK_SUCCESS) {
                bindlessSet = VK_NULL_HANDLE;
            }
        }
        VkDescriptorSetLayoutSupport support{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_SUPPORT};
        vkGetDescriptorSetLayoutSupport(device, &layout, &support);
        // Not fatal here: the three results and the device's own answer go into one note. A null
        // set skips the descriptor writes below, and a null layout stops the pipeline layout in
        // step 30.
        if (layoutResult != VK_SUCCESS || poolResult != VK_SUCCESS || setResult != VK_SUCCESS || !support.supported) {
            reports.NoteInfo(fmt::format("Bindless set: layout {} pool {} set {} (VkResult), supported by the device {}",
                                         static_cast<s32>(layoutResult), static_cast<s32>(poolResult),
                                         static_cast<s32>(setResult), support.supported ? 1 : 0));
        }
    }

    // 27. The default sampler.
    {
        VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        info.magFilter = VK_FILTER_LINEAR;
        info.minFilter = VK_FILTER_LINEAR;
        info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
        info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
        // This equals VK_LOD_CLAMP_NONE, so all mip levels stay reachable.
        info.maxLod = 1000.0f;
        info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        vkCreateSampler(device, &info, nullptr, &defaultSampler);
    }

    // 28. Default textures, one per kind and numeric class, in slot 0 of their bindings.
    {
        std::vector<VkDescriptorImageInfo> infos;
        // The descriptor writes keep pointers into infos until the update call. Room for all 19
        // entries (18 textures and the sampler) keeps the vector from moving them; adding a kind
        // means raising this number.
        infos.reserve(6 * 3 + 1);
        std::vector<VkWriteDescriptorSet> writes;
        for (u32 k = 0; k < 6; ++k) {
            const DefaultKind& kind = kDefaultKinds[k];
            for (u32 c = 0; c < 3; ++c) {
                // Also a copy source, so that a frame dump (and a check) can read a default back.
                VkImageUsageFlags usage =
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
                // Only the 2D, 2D array and 3D kinds have storage bindings, so only they ask for
                // storage usage.
                if (k <= 2) {
                    usage |= VK_IMAGE_USAGE_STORAGE_BIT;
                }
                Tex tex;
                // An injected failure strikes at the fourth kind, when nine textures already
                // exist, so the teardown meets a half-filled list.
                if (!InjectedFailure(SetupStep::DefaultTextures) || k < 3) {
                    CreateImage(tex, kind.type, kind.view, kDefaultFormats[c], 1, 1, 1, kind.layers, kind.samples,
                                usage, 1, 1, 0, true);
                }
                if (tex.image == VK_NULL_HANDLE) {
                    error = "dummy texture allocation failed";
                    return false;
                }
                dummyTextures.push_back(tex);
                infos.push_back({VK_NULL_HANDLE, tex.view, VK_IMAGE_LAYOUT_GENERAL});
                // Must be called after the texture's entry was added, since it points at
                // infos.back(). The array element stays 0, which is slot 0.
                auto write = [&](u32 binding, VkDescriptorType type) {
                    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
                    w.dstSet = bindlessSet;
                    w.dstBinding = binding;
                    w.descriptorCount = 1;
                    w.descriptorType = type;
                    w.pImageInfo = &infos.back();
                    writes.push_back(w);
                };
                // A cube texture (k = 3) of the unsigned class (c = 1) goes to binding 10.
                write(3 * k + c, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
                if (k <= 2) {
                    // A 3D texture (k = 2) of the signed class (c = 2) goes to binding 27, the
                    // last one.
                    write(19 + 3 * k + c, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
                }
            }
        }
        infos.push_back({defaultSampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = bindlessSet;
        w.dstBinding = 18;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        w.pImageInfo = &infos.back();
        writes.push_back(w);
        // Without a set there is nothing to write to, and Vulkan does not accept a null
        // destination.
        if (bindlessSet != VK_NULL_HANDLE) {
            vkUpdateDescriptorSets(device, static_cast<u32>(writes.size()), writes.data(), 0, nullptr);
        }
    }

    // 29. Clear the defaults to 1 in layout GENERAL, once.
    {
        // This mutex is taken before the queue mutex below; other code that needs both has to keep
        // the same order to avoid a deadlock.
        std::lock_guard textures(textureMutex);
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        allocate(renderPool, cmd);
        // If no command buffer could be allocated, the clear is skipped and the set-up goes on.
        if (cmd != VK_NULL_HANDLE) {
            VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            vkBeginCommandBuffer(cmd, &begin);
            for (size_t i = 0; i < dummyTextures.size(); ++i) {
                // The range takes in all layers, so the six faces of a cube are cleared together.
                const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                                    VK_REMAINING_ARRAY_LAYERS};
                VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
                // The images are new and their content may be dropped, so there is no earlier work
                // to wait for. The wide destination masks cover the clear that follows.
                barrier.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
                barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
                barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
                barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
                barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
                barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                barrier.image = dummyTextures[i].image;
                barrier.subresourceRange = range;
                VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
                dependency.imageMemoryBarrierCount = 1;
                dependency.pImageMemoryBarriers = &barrier;
                vkCmdPipelineBarrier2(cmd, &dependency);
                VkClearColorValue one{};
                // Textures were added kind by kind with three formats each, so i % 3 is the
                // numeric class. Index 10 is kind 3, class 1, an unsigned cube. The integer 1 has
                // the same bits signed and unsigned, so one branch serves both.
                if (i % 3 == 0) {
                    one.float32[0] = one.float32[1] = one.float32[2] = one.float32[3] = 1.0f;
                } else {
                    one.uint32[0] = one.uint32[1] = one.uint32[2] = one.uint32[3] = 1;
                }
                vkCmdClearColorImage(cmd, dummyTextures[i].image, VK_IMAGE_LAYOUT_GENERAL, &one, 1, &range);
            }
            vkEndCommandBuffer(cmd);
            VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cmd;
            {
                // Held over the submit and the wait, as vkQueueWaitIdle also needs the queue to
                // itself.
                std::lock_guard queue(*queues.queueMutex);
                CheckDeviceLost("once submit", vkQueueSubmit(queues.queue, 1, &submit, VK_NULL_HANDLE));
                // Waiting here replaces a fence and ensures that the command buffer is no longer
                // in use when it is freed below.
                CheckDeviceLost("once idle", vkQueueWaitIdle(queues.queue));
            }
            vkFreeCommandBuffers(device, renderPool, 1, &cmd);
        }
    }

    // 30. The graphics pipeline layout: set 0 bindless, set 1 draw tables, the stages' push constants.
    {
        // The position in this array is the set number that shaders use.
        const VkDescriptorSetLayout sets[2] = {bindlessLayout, drawTableLayout};
        // One range covers all stages, so pushes with this layout must name the same stage mask.
        const VkPushConstantRange push{kAllStages, 0, Gcn::kPushConstantBytes};
        VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        info.setLayoutCount = 2;
        info.pSetLayouts = sets;
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &push;
        // A null bindless layout is caught before the call, since Vulkan does not accept it. The
        // failure is noted but does not end the set-up.
        const VkResult r = (InjectedFailure(SetupStep::PipelineLayout) || bindlessLayout == VK_NULL_HANDLE)
                               ? VK_ERROR_INITIALIZATION_FAILED
                               : vkCreatePipelineLayout(device, &info, nullptr, &pipelineLayout);
        if (r != VK_SUCCESS) {
            pipelineLayout = VK_NULL_HANDLE;
            reports.NoteInfo(fmt::format("vkCreatePipelineLayout {}", static_cast<s32>(r)));
        }
    }

    // 31. The pipeline cache, loaded from its file when the file is valid for this driver.
    if (pipelineCaps.path != ShaderPath::Objects) {
        // Has to come before step 32, which passes pipelineCache to vkCreateGraphicsPipelines. The
        // shader-object path makes no pipelines and skips this.
        LoadPipelineCache();
    }

    // 32. Vertex-input parts of the library path.
    if (pipelineCaps.path == ShaderPath::Gpl) {
        // With dynamic topology the draw may change the topology only within the class the
        // pipeline was built for, in general, so points, lines and triangles each get a part. A
        // triangle strip uses the third.
        constexpr VkPrimitiveTopology topologies[3] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST,
                                                       VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                                       VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
        for (u32 i = 0; i < 3; ++i) {
            VkGraphicsPipelineLibraryCreateInfoEXT library{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
            library.flags = VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT;
            // Left empty: no vertex bindings or attributes are declared, so one part for each
            // topology class is enough.
            const VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
            VkPipelineInputAssemblyStateCreateInfo assembly{
                VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
            assembly.topology = topologies[i];
            const VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
                                                VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
            VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
            dynamic.dynamicStateCount = 2;
            dynamic.pDynamicStates = dynamics;
            VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
            info.pNext = &library;
            // Keeps the information a later link needs to optimise across the parts.
            info.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR | VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
            info.pVertexInputState = &input;
            info.pInputAssemblyState = &assembly;
            info.pDynamicState = &dynamic;
            const VkResult r = vkCreateGraphicsPipelines(device, pipelineCache, 1, &info, nullptr, &vertexInputParts[i]);
            if (r != VK_SUCCESS) {
                // A missing part is noted and left null; the other topologies are still tried.
                vertexInputParts[i] = VK_NULL_HANDLE;
                reports.NoteInfo(fmt::format("vkCreateGraphicsPipelines GPL VI[{}] {}", i, static_cast<s32>(r)));
            }
        }
    }

    // 33. The clear vertex shader.
    {
        // The word list then stays empty, and the check below ends the set-up as it does after a
        // real compile error.
        if (InjectedFailure(SetupStep::ClearShaderCompile)) {
            error = "clear vertex shader: compilation refused";
        } else {
            // Vertices 0 to 3 land at (-1, -1), (1, -1), (-1, 1) and (1, 1), which is the order of
            // a triangle strip.
            clearVertexShaderWords = glslCompiler->Compile(kClearVertexSource, GlslCompiler::Vertex, error);
        }
        if (clearVertexShaderWords.empty()) {
            return false;
        }
        CompiledShader clear;
        // Copies the eight characters without the closing null.
        std::memcpy(&clear.key, "ZEPHCLR1", 8);
        if (!InjectedFailure(SetupStep::ClearShaderObject)) {
            if (pipelineCaps.path == ShaderPath::Objects) {
                // The size is in bytes here, four for each word, while CreateShaderModule below
                // takes the number of words. The last argument names the stages that may follow
                // the vertex shader.
                clear.object = CreateShaderObject(VK_SHADER_CODE_TYPE_SPIRV_EXT, clearVertexShaderWords.data(),
                                                  clearVertexShaderWords.size() * 4, VK_SHADER_STAGE_VERTEX_BIT,
                                                  VK_SHADER_STAGE_GEOMETRY_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);
            } else {
                clear.module = CreateShaderModule(clearVertexShaderWords.data(), clearVertexShaderWords.size());
                // Only the library path needs a pre-raster part, and it can be built only from a
                // valid module. The remaining path is done with the module alone.
                if (clear.module != VK_NULL_HANDLE && pipelineCaps.path == ShaderPath::Gpl) {
                    clear.pipeline = CreatePreRasterPart(clear.module, VK_NULL_HANDLE,
                                                         !pipelineCaps.depthClipNegativeOneToOne);
                }
            }
        }
        // Stored before the check, so that DestroyCompiled works on the member and frees whatever
        // was made.
        clearVertexShader = clear;
        const bool none = clear.object == VK_NULL_HANDLE && clear.module == VK_NULL_HANDLE &&
                          clear.pipeline == VK_NULL_HANDLE;
        // On the library path a module without its pipeline part also counts as failed; the module
        // is then destroyed here.
        if (none || (pipelineCaps.path == ShaderPath::Gpl && clear.pipeline == VK_NULL_HANDLE)) {
            DestroyCompiled(clearVertexShader);
            // Empties the handles so that the teardown does not destroy them a second time.
            clearVertexShader = {};
            error = "SDK clear vertex shader creation failed";
            return false;
        }
    }

    // 34. The capability report.
    if (debugLevel > 0) {
        ReportCapabilities(families.data(), families.size());
    }

    // 35-37. The shader cache's hooks and the ahead-of-time build.
    ShaderCacheLink* cache = inputs.shaderCache;
    if (cache != nullptr) {
        // The hook keeps a pointer to this state, so it must not be called once the state is gone.
        cache->SetPrewarmHook([this](u64 key, u64 content, u32 stage) { return PrewarmShader(key, content, stage); });
        // The build gets this renderer as its argument, so it comes after the layouts, default
        // textures and clear shader are ready.
        if (cache->Enabled() && cache->AheadOfTime() && inputs.pipelines != nullptr) {
            try {
                inputs.pipelines->AotBuild(*this);
            } catch (...) {
                // The renderer this hook calls is about to go.
                cache->SetPrewarmHook(nullptr);
                // Passed on so that the caller's cleanup runs; RendererAccessor::Get turns a
                // standard exception into a failed attempt.
                throw;
            }
        }
        // These two hooks are for the paths that build pipelines, and only when the cache is in
        // use.
        if (pipelineCaps.path != ShaderPath::Objects && cache->Enabled()) {
            cache->SetReadAheadDoneHook([this] { OnReadAheadDone(); });
            cache->SetWriteDoneHook([this](bool exitFlush) { OnCacheWritten(exitFlush); });
        }
    }
    // Reached only when no fatal step failed, so it tells a complete state from a half-built one.
    setupDone = true;
    // Hands out the address of a member, which is good only as long as this state lives.
    PublishCompileCounters(&compileCounters);
    return true;
}

} // namespace Gpu
