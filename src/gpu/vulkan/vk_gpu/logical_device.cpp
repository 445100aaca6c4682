/*
 * Builds the logical device: it decides which extensions, feature structures and queues to ask
 * for, creates the device and records the outcome in the context, the caps and the output
 * parameters. QueryPipelineCaps runs first, because the later choices read the caps. Names gather
 * in one vector and feature structures in a DeviceFeatureSet, whose Link() joins them just before
 * creation. Most optional parts are requested only after the extension list and a Supported()
 * query agree. If creation fails with the AMD depth workaround in use, the whole process runs once
 * more without it.
 */
#include "gpu/vulkan/vk_gpu/logical_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "gpu/vulkan/vk_gpu/device_queries.h"
#include "gpu/vulkan/vk_gpu/memory_overrides.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {

// Two entries, matching the cap of two queues per family in CreateLogicalDevice; Vulkan reads one
// priority for each requested queue, so raising that cap means growing this array.
constexpr float kQueuePriorities[2] = {1.0f, 1.0f};

// Every structure the device may be created with; Link() chains the ones in use.
struct DeviceFeatureSet {
    VkPhysicalDeviceFeatures2 core{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceDepthClipControlFeaturesEXT depthClip{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
    VkPhysicalDeviceConditionalRenderingFeaturesEXT conditional{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT};
    VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR executable{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR};
    VkPhysicalDeviceShaderObjectFeaturesEXT shaderObject{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
    VkPhysicalDeviceImageCompressionControlFeaturesEXT compression{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_COMPRESSION_CONTROL_FEATURES_EXT};
    VkPhysicalDeviceUnifiedImageLayoutsFeaturesKHR unified{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFIED_IMAGE_LAYOUTS_FEATURES_KHR};
    VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
    VkPhysicalDeviceMaintenance5FeaturesKHR maintenance5{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR};
    VkPhysicalDevicePresentIdFeaturesKHR presentId{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
    VkPhysicalDevicePresentWaitFeaturesKHR presentWait{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR};
    VkPhysicalDeviceFaultFeaturesEXT fault{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
    VkPhysicalDeviceAddressBindingReportFeaturesEXT bindingReport{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT};
    VkPhysicalDeviceDiagnosticsConfigFeaturesNV diagnostics{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DIAGNOSTICS_CONFIG_FEATURES_NV};
    VkPhysicalDeviceDeviceMemoryReportFeaturesEXT memoryReport{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEVICE_MEMORY_REPORT_FEATURES_EXT};

    // Points at members of this same object, so a copied or moved set would still refer to the old
    // one. `core` is the head of the chain and is not listed here.
    std::vector<void*> chained;
    void Chain(void* s) { chained.push_back(s); }
    // Relies on every Vulkan structure starting with sType and pNext. Existing pNext values are
    // overwritten, and a structure must be chained once: listed twice in a row, it would end up
    // pointing at itself. Members may still change after Chain(), since only their addresses are
    // stored.
    VkPhysicalDeviceFeatures2* Link() {
        auto* last = reinterpret_cast<VkBaseOutStructure*>(&core);
        for (void* s : chained) {
            auto* next = static_cast<VkBaseOutStructure*>(s);
            next->pNext = nullptr;
            last->pNext = next;
            last = next;
        }
        return &core;
    }
};

// Asks the device about one feature structure.
template <typename T>
T Supported(const DeviceQueries& q, VkPhysicalDevice device, VkStructureType type) {
    // Zeroed first, so a bit that the query leaves untouched reads as unsupported.
    T s{};
    s.sType = type;
    VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &s};
    q.Features(device, &f);
    // The result is returned by value, so it must not carry a link from the query's chain.
    s.pNext = nullptr;
    return s;
}

// Fills the core, 1.1, 1.2 and 1.3 structures. Bits set to VK_TRUE outright are demanded, and
// Vulkan refuses creation on a device that lacks one; bits copied from `has*` are enabled just
// where supported. Chaining the structures is left to the caller.
void EnableCore(DeviceFeatureSet& out, const VkPhysicalDeviceFeatures& has, const VkPhysicalDeviceVulkan11Features& has11,
                const VkPhysicalDeviceVulkan12Features& has12, const VkPhysicalDeviceVulkan13Features& has13,
                const PipelineCaps& caps) {
    VkPhysicalDeviceFeatures& f = out.core.features;
    // ChooseDevice turns away devices without these two sparse features, so they can be demanded
    // here.
    f.sparseBinding = VK_TRUE;
    f.sparseResidencyBuffer = VK_TRUE;
// Copies one member by the same name on both sides, so a bit cannot be taken from the wrong source
// member.
#define ZEPH_AS_SUPPORTED(dst, src, m) dst.m = src.m
    ZEPH_AS_SUPPORTED(f, has, imageCubeArray);
    ZEPH_AS_SUPPORTED(f, has, independentBlend);
    ZEPH_AS_SUPPORTED(f, has, geometryShader);
    ZEPH_AS_SUPPORTED(f, has, sampleRateShading);
    ZEPH_AS_SUPPORTED(f, has, dualSrcBlend);
    ZEPH_AS_SUPPORTED(f, has, logicOp);
    ZEPH_AS_SUPPORTED(f, has, depthClamp);
    ZEPH_AS_SUPPORTED(f, has, depthBiasClamp);
    ZEPH_AS_SUPPORTED(f, has, samplerAnisotropy);
    ZEPH_AS_SUPPORTED(f, has, occlusionQueryPrecise);
    ZEPH_AS_SUPPORTED(f, has, pipelineStatisticsQuery);
    ZEPH_AS_SUPPORTED(f, has, vertexPipelineStoresAndAtomics);
    ZEPH_AS_SUPPORTED(f, has, fragmentStoresAndAtomics);
    ZEPH_AS_SUPPORTED(f, has, shaderStorageImageExtendedFormats);
    ZEPH_AS_SUPPORTED(f, has, shaderStorageImageWriteWithoutFormat);
    ZEPH_AS_SUPPORTED(f, has, shaderInt64);
    ZEPH_AS_SUPPORTED(f, has, shaderInt16);
    // These two follow the caps and not the raw device answer, so the device gets exactly what the
    // caps tell the rest of the renderer.
    f.depthBounds = caps.depthBounds;
    f.shaderStorageImageReadWithoutFormat = caps.storageImageReadWithoutFormat;

    ZEPH_AS_SUPPORTED(out.v11, has11, storageBuffer16BitAccess);

    VkPhysicalDeviceVulkan12Features& v12 = out.v12;
    v12.descriptorIndexing = VK_TRUE;
    v12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
    v12.shaderStorageImageArrayNonUniformIndexing = VK_TRUE;
    v12.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
    v12.descriptorBindingStorageImageUpdateAfterBind = VK_TRUE;
    v12.descriptorBindingPartiallyBound = VK_TRUE;
    v12.runtimeDescriptorArray = VK_TRUE;
    v12.scalarBlockLayout = VK_TRUE;
    v12.bufferDeviceAddress = VK_TRUE;
    ZEPH_AS_SUPPORTED(v12, has12, samplerMirrorClampToEdge);
    ZEPH_AS_SUPPORTED(v12, has12, storageBuffer8BitAccess);
    ZEPH_AS_SUPPORTED(v12, has12, shaderInt8);
    ZEPH_AS_SUPPORTED(v12, has12, samplerFilterMinmax);
    ZEPH_AS_SUPPORTED(v12, has12, hostQueryReset);
    ZEPH_AS_SUPPORTED(v12, has12, timelineSemaphore);

    VkPhysicalDeviceVulkan13Features& v13 = out.v13;
    v13.inlineUniformBlock = VK_TRUE;
    // Vulkan 1.3 makes synchronization2 and dynamicRendering mandatory, and ChooseDevice has
    // already required that version.
    v13.synchronization2 = VK_TRUE;
    v13.dynamicRendering = VK_TRUE;
    ZEPH_AS_SUPPORTED(v13, has13, robustImageAccess);
    ZEPH_AS_SUPPORTED(v13, has13, shaderDemoteToHelperInvocation);
    ZEPH_AS_SUPPORTED(v13, has13, maintenance4);
#undef ZEPH_AS_SUPPORTED
}

// True if at least one of the dynamic states backed by an extendedDynamicState3 feature bit is
// wanted. Unrestricted topology is left out because it has no such bit; CreateLogicalDevice tests
// it separately.
bool Eds3DynamicStates(const PipelineCaps& c) {
    return c.depthClipNegativeOneToOne || c.depthClampEnable || c.rasterizationSamples || c.alphaToCoverageEnable ||
           c.colorBlendEnable || c.colorBlendEquation || c.colorWriteMask;
}

// Ignores the sparse and protected bits and then demands exactly the transfer bit. Transfer plus
// sparse, 4 | 8 = 12, masks to 4 and passes; compute plus transfer, 2 | 4 = 6, stays 6 and fails.
bool TransferOnly(VkQueueFlags flags) {
    return (flags & ~(VK_QUEUE_SPARSE_BINDING_BIT | VK_QUEUE_PROTECTED_BIT)) == VK_QUEUE_TRANSFER_BIT;
}

} // namespace

// Supplies the global context, its instance's driver queries and the bring-up switches, then
// defers to the overload below, which takes them as parameters and so can run on other answers.
VkResult CreateLogicalDevice(VkPhysicalDevice physical, u32 queue_family, const std::vector<const char*>& extensions,
                             bool& unified_image_layouts, std::string& extension_text, PipelineCaps& caps,
                             Amd2xDepthWorkaround* amd2x_depth) {
    VulkanContext& context = Context();
    return CreateLogicalDevice(VulkanDeviceQueries(context.instance), context,
                               ReadBringUpSwitches(Common::DebugLevel()), physical, queue_family, extensions,
                               unified_image_layouts, extension_text, caps, amd2x_depth);
}

VkResult CreateLogicalDevice(const DeviceQueries& q, VulkanContext& context, const BringUpSwitches& switches,
                             VkPhysicalDevice physical, u32 queue_family, const std::vector<const char*>& extensions,
                             bool& unified_image_layouts, std::string& extension_text, PipelineCaps& caps,
                             Amd2xDepthWorkaround* amd2x_depth) {
    // Cleared up front because later code only ever sets these to true. This also wipes what a
    // failed first attempt left behind when the function calls itself again.
    context.presentIdWait = false;
    context.lowLatency2 = false;
    unified_image_layouts = false;

    const std::vector<VkExtensionProperties> listed = q.Extensions(physical);
    const auto has = [&](const char* name) { return HasExtension(listed, name); };
    // Must come before EnableCore and the path selection, which both read the caps.
    QueryPipelineCaps(q, caps, physical, listed.data(), static_cast<u32>(listed.size()));

    VkPhysicalDeviceVulkan13Features has13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features has12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &has13};
    VkPhysicalDeviceVulkan11Features has11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &has12};
    VkPhysicalDeviceFeatures2 hasCore{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &has11};
    // One query fills the core, 1.1, 1.2 and 1.3 answers through the chain linked above. They stay
    // in use below for the sparse, interlock and low-latency decisions.
    q.Features(physical, &hasCore);

    DeviceFeatureSet set;
    EnableCore(set, hasCore.features, has11, has12, has13, caps);
    set.Chain(&set.v11);
    set.Chain(&set.v12);
    set.Chain(&set.v13);

    // The same three extensions that ChooseDevice insists on, so they are requested without
    // looking at `listed`. Their feature bits just below are demanded for the same reason.
    std::vector<const char*> names = {VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME,
                                      VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME};
    set.depthClip.depthClipControl = VK_TRUE;
    set.conditional.conditionalRendering = VK_TRUE;
    set.conditional.inheritedConditionalRendering = VK_FALSE;
    set.Chain(&set.depthClip);
    set.Chain(&set.conditional);

    // Pipeline statistics need the executable-properties extension; a device without it would
    // refuse creation, so the statistics stay off there instead.
    bool statistics = false;
    if (switches.statistics) {
        statistics = has(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME) &&
                     Supported<VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR>(
                         q, physical, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR)
                         .pipelineExecutableInfo;
        // Only the feature structure is chained here; the extension name joins the list further
        // down, under the same flag. Both are needed for the feature to be valid.
        if (statistics) {
            set.executable.pipelineExecutableInfo = VK_TRUE;
            set.Chain(&set.executable);
        } else {
            Common::Log::WriteLine("TEMP stats: the device lacks VK_KHR_pipeline_executable_properties; "
                                   "pipeline statistics stay off");
        }
    }
    // Stores what was actually granted, which can be false even when the switch asked for
    // statistics.
    context.pipelineStatistics = statistics;

    // VK_EXT_shader_object brings its own dynamic state commands, so extended dynamic state 3 is
    // requested just on the other paths.
    if (caps.path == ShaderPath::Objects) {
        names.push_back(VK_EXT_SHADER_OBJECT_EXTENSION_NAME);
        set.shaderObject.shaderObject = VK_TRUE;
        set.Chain(&set.shaderObject);
    } else {
        if (caps.path == ShaderPath::Gpl) {
            names.push_back(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
            names.push_back(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
            set.gpl.graphicsPipelineLibrary = VK_TRUE;
            set.Chain(&set.gpl);
        }
        if (caps.pipelineCreationCacheControl) {
            // v13 is already chained, but the change still counts because the chain holds its
            // address.
            set.v13.pipelineCreationCacheControl = VK_TRUE;
        }
        if (has(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME)) {
            const bool states = Eds3DynamicStates(caps);
            // The name and the features have separate conditions. Unrestricted topology needs the
            // extension but no feature bit, so with that alone the name is requested and eds3
            // stays out of the chain.
            if (caps.unrestrictedTopology || states) {
                names.push_back(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
            }
            if (states) {
                auto& e = set.eds3;
                e.extendedDynamicState3DepthClipNegativeOneToOne = caps.depthClipNegativeOneToOne;
                e.extendedDynamicState3DepthClampEnable = caps.depthClampEnable;
                e.extendedDynamicState3RasterizationSamples = caps.rasterizationSamples;
                e.extendedDynamicState3AlphaToCoverageEnable = caps.alphaToCoverageEnable;
                e.extendedDynamicState3ColorBlendEnable = caps.colorBlendEnable;
                e.extendedDynamicState3ColorBlendEquation = caps.colorBlendEquation;
                e.extendedDynamicState3ColorWriteMask = caps.colorWriteMask;
                set.Chain(&set.eds3);
            }
        }
    }

    // A null pointer means the workaround is not wanted, and then the environment variable is not
    // read. Otherwise the result starts as "off", so an unknown value of the variable leaves it
    // off.
    if (amd2x_depth != nullptr) {
        *amd2x_depth = {0, false};
        const char* value = std::getenv("ZEPH_AMD_DEPTH_2X");
        const std::string_view v = value != nullptr ? value : "";
        // The aliased mode needs sparse binding as well as aliased residency. Without both,
        // useAliased does nothing and the mode stays 0.
        const bool aliasedOk = hasCore.features.sparseBinding && hasCore.features.sparseResidencyAliased;
        const auto useAliased = [&] {
            if (aliasedOk) {
                amd2x_depth->mode = kAmd2xDepthAliased;
                // EnableCore leaves this bit clear, so it is switched on just for the mode that
                // depends on it.
                set.core.features.sparseResidencyAliased = VK_TRUE;
            }
        };
        // Unset, empty and "auto" are treated alike: compression control and the aliased mode are
        // tried independently, so either, both or neither may end up on.
        if (v.empty() || v == "auto") {
            if (has(VK_EXT_IMAGE_COMPRESSION_CONTROL_EXTENSION_NAME)) {
                const auto supported = Supported<VkPhysicalDeviceImageCompressionControlFeaturesEXT>(
                    q, physical, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_COMPRESSION_CONTROL_FEATURES_EXT);
                if (supported.imageCompressionControl) {
                    names.push_back(VK_EXT_IMAGE_COMPRESSION_CONTROL_EXTENSION_NAME);
                    set.compression.imageCompressionControl = supported.imageCompressionControl;
                    set.Chain(&set.compression);
                    amd2x_depth->imageCompressionControl = true;
                }
            }
            useAliased();
        } else if (v == "sparse") {
            // Needs no further feature bit, since EnableCore has already enabled sparseBinding.
            amd2x_depth->mode = hasCore.features.sparseBinding ? kAmd2xDepthSparse : 0;
        } else if (v == "aliased") {
            useAliased();
        }
    }

    // Queues: the chosen family, and the first family that only transfers.
    const std::vector<VkQueueFamilyProperties> families = q.QueueFamilies(physical);
    std::vector<VkDeviceQueueCreateInfo> queues;
    const auto request = [&](u32 family) {
        VkDeviceQueueCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        info.queueFamilyIndex = family;
        // Asks for at most two queues: a family with 16 gives 2, a family with one gives 1. An
        // index beyond the reported families falls back to 1 instead of reading out of bounds.
        info.queueCount = family < families.size() ? std::min<u32>(2, families[family].queueCount) : 1;
        info.pQueuePriorities = kQueuePriorities;
        queues.push_back(info);
    };
    // Vulkan does not allow the same family to be requested twice. A family with graphics fails
    // TransferOnly, so the loop below cannot pick the one ChooseDevice selected. When no family
    // qualifies, this stays the sole request.
    request(queue_family);
    for (u32 i = 0; i < families.size(); ++i) {
        if (TransferOnly(families[i].queueFlags)) {
            request(i);
            break;
        }
    }

    if (has(VK_KHR_UNIFIED_IMAGE_LAYOUTS_EXTENSION_NAME)) {
        const auto supported = Supported<VkPhysicalDeviceUnifiedImageLayoutsFeaturesKHR>(
            q, physical, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFIED_IMAGE_LAYOUTS_FEATURES_KHR);
        if (supported.unifiedImageLayouts) {
            names.push_back(VK_KHR_UNIFIED_IMAGE_LAYOUTS_EXTENSION_NAME);
            set.unified.unifiedImageLayouts = supported.unifiedImageLayouts;
            set.unified.unifiedImageLayoutsVideo = VK_FALSE;
            set.Chain(&set.unified);
            unified_image_layouts = true;
        }
    }
    // All four conditions are checked before the feature query, because the interlock is taken as
    // a package: two extensions plus two core image features. If any part is absent, none of it is
    // enabled.
    if (has(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME) && has(VK_EXT_POST_DEPTH_COVERAGE_EXTENSION_NAME) &&
        hasCore.features.shaderStorageImageMultisample && hasCore.features.shaderStorageImageArrayDynamicIndexing) {
        const auto supported = Supported<VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT>(
            q, physical, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT);
        if (supported.fragmentShaderPixelInterlock) {
            names.push_back(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME);
            names.push_back(VK_EXT_POST_DEPTH_COVERAGE_EXTENSION_NAME);
            set.interlock.fragmentShaderPixelInterlock = VK_TRUE;
            set.Chain(&set.interlock);
            // EnableCore does not touch these two bits; they are turned on for the interlock
            // alone, and the test above has shown that the device has them.
            set.core.features.shaderStorageImageMultisample = VK_TRUE;
            set.core.features.shaderStorageImageArrayDynamicIndexing = VK_TRUE;
        }
    }
    if (statistics) {
        names.push_back(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
    }
    if (caps.maintenance5) {
        names.push_back(VK_KHR_MAINTENANCE_5_EXTENSION_NAME);
        set.maintenance5.maintenance5 = VK_TRUE;
        set.Chain(&set.maintenance5);
    }
    // The caller's names are added unchecked. One that the device does not list makes Vulkan
    // refuse creation, and the text built at the end marks it.
    names.insert(names.end(), extensions.begin(), extensions.end());
    if (has(VK_KHR_PRESENT_ID_EXTENSION_NAME) && has(VK_KHR_PRESENT_WAIT_EXTENSION_NAME)) {
        const auto id = Supported<VkPhysicalDevicePresentIdFeaturesKHR>(
            q, physical, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR);
        const auto wait = Supported<VkPhysicalDevicePresentWaitFeaturesKHR>(
            q, physical, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR);
        // Both halves are needed, as waiting for a present refers to its id. With just one
        // supported, neither extension is enabled and presentIdWait stays false.
        if (id.presentId && wait.presentWait) {
            names.push_back(VK_KHR_PRESENT_ID_EXTENSION_NAME);
            names.push_back(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
            set.presentId.presentId = VK_TRUE;
            set.presentWait.presentWait = VK_TRUE;
            set.Chain(&set.presentId);
            set.Chain(&set.presentWait);
            context.presentIdWait = true;
        }
    }
    // Has to follow the block above, since it depends on presentIdWait. The extension's latency
    // sleep signals a timeline semaphore, hence the has12 test.
    if (context.presentIdWait && has(VK_NV_LOW_LATENCY_2_EXTENSION_NAME) && has12.timelineSemaphore) {
        names.push_back(VK_NV_LOW_LATENCY_2_EXTENSION_NAME);
        set.v12.timelineSemaphore = VK_TRUE;
        context.lowLatency2 = true;
    }

    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // The structures hang off `info` as the optional create infos first and the features last.
    // `createTail` points at the pNext to fill next; if nothing optional is added, the features
    // attach straight to `info`.
    const void** createTail = &info.pNext;
    const auto chainCreate = [&](auto* s) {
        *createTail = s;
        createTail = const_cast<const void**>(&s->pNext);
    };

    // Declared outside the block because the chain keeps its address until CreateDevice reads it.
    // The same goes for reportInfo further down.
    VkDeviceDiagnosticsConfigCreateInfoNV diagnosticsInfo{VK_STRUCTURE_TYPE_DEVICE_DIAGNOSTICS_CONFIG_CREATE_INFO_NV};
    if (switches.faultDiagnostics) {
        // Each diagnostics feature is enabled only as far as the device supports it, so that a
        // driver listing the extension without the feature still creates the device.
        const bool fault = has(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
        const bool checkpoints = has(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME);
        const bool binding = has(VK_EXT_DEVICE_ADDRESS_BINDING_REPORT_EXTENSION_NAME);
        // Separate from the extension test, so the trace line shows whether the config was really
        // enabled: the switch, the extension and the feature bit must all agree.
        bool diagnostics = false;
        if (fault) {
            names.push_back(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
            set.fault.deviceFault = Supported<VkPhysicalDeviceFaultFeaturesEXT>(
                                        q, physical, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT)
                                        .deviceFault;
            set.fault.deviceFaultVendorBinary = VK_FALSE;
            set.Chain(&set.fault);
        }
        // This extension is requested by name alone, with no feature structure added for it.
        if (checkpoints) {
            names.push_back(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME);
        }
        if (binding) {
            names.push_back(VK_EXT_DEVICE_ADDRESS_BINDING_REPORT_EXTENSION_NAME);
            set.bindingReport.reportAddressBinding =
                Supported<VkPhysicalDeviceAddressBindingReportFeaturesEXT>(
                    q, physical, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT)
                    .reportAddressBinding;
            set.Chain(&set.bindingReport);
        }
        if (has(VK_NV_DEVICE_DIAGNOSTICS_CONFIG_EXTENSION_NAME) && switches.diagnosticsConfig &&
            Supported<VkPhysicalDeviceDiagnosticsConfigFeaturesNV>(
                q, physical, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DIAGNOSTICS_CONFIG_FEATURES_NV)
                .diagnosticsConfig) {
            names.push_back(VK_NV_DEVICE_DIAGNOSTICS_CONFIG_EXTENSION_NAME);
            set.diagnostics.diagnosticsConfig = VK_TRUE;
            set.Chain(&set.diagnostics);
            diagnosticsInfo.flags = VK_DEVICE_DIAGNOSTICS_CONFIG_ENABLE_SHADER_DEBUG_INFO_BIT_NV |
                                    VK_DEVICE_DIAGNOSTICS_CONFIG_ENABLE_RESOURCE_TRACKING_BIT_NV |
                                    VK_DEVICE_DIAGNOSTICS_CONFIG_ENABLE_AUTOMATIC_CHECKPOINTS_BIT_NV;
            chainCreate(&diagnosticsInfo);
            diagnostics = true;
        }
        std::fprintf(stderr, "TEMP fault: device_fault %d checkpoints %d diagnostics %d binding report %d\n",
                     fault ? 1 : 0, checkpoints ? 1 : 0, diagnostics ? 1 : 0, binding ? 1 : 0);
    }

    VkDeviceDeviceMemoryReportCreateInfoEXT reportInfo{VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT};
    ReadDedoraGpu(switches.debugLevel);
    // ReadDedoraGpu runs first so that the override is read after it. Either an apu flag or a
    // nonzero vramBytes asks for the memory report, and the callback is attached only if the
    // device lists the extension.
    if ((DedoraGpuOverride.apu || DedoraGpuOverride.vramBytes != 0) && has(VK_EXT_DEVICE_MEMORY_REPORT_EXTENSION_NAME)) {
        names.push_back(VK_EXT_DEVICE_MEMORY_REPORT_EXTENSION_NAME);
        set.memoryReport.deviceMemoryReport = VK_TRUE;
        set.Chain(&set.memoryReport);
        reportInfo.pfnUserCallback = OnDeviceMemoryReport;
        chainCreate(&reportInfo);
        MemoryReport.enabled = true;
    }

    *createTail = set.Link();
    // `info` holds bare pointers to `queues` and `names`, so neither vector may change between
    // here and CreateDevice.
    info.queueCreateInfoCount = static_cast<u32>(queues.size());
    info.pQueueCreateInfos = queues.data();
    info.enabledExtensionCount = static_cast<u32>(names.size());
    info.ppEnabledExtensionNames = names.data();
    VkDevice device = VK_NULL_HANDLE;
    const VkResult result = q.CreateDevice(physical, info, &device);
    // On failure context.device keeps its earlier value, and the error is passed on through the
    // return value.
    if (result >= 0) {
        context.device = device;
    }

    // Retries just when the workaround had turned something on. Mode 0 with compression control
    // enabled is possible in "auto", hence the two tests. The caller's result is reset first, so
    // it does not report a workaround the new device lacks.
    if (result < 0 && amd2x_depth != nullptr && (amd2x_depth->mode != 0 || amd2x_depth->imageCompressionControl)) {
        *amd2x_depth = {0, false};
        Common::Log::WriteLine(fmt::format(
            "AMD 2x depth: device creation failed with the workaround ({}). Retrying with standard features.",
            static_cast<int>(result)));
        // Passing null keeps the second attempt from entering this branch, so there is one retry
        // at most. It starts with fresh local lists, and extension_text is still untouched, so
        // names of the failed attempt do not appear in it.
        return CreateLogicalDevice(q, context, switches, physical, queue_family, extensions, unified_image_layouts,
                                   extension_text, caps, nullptr);
    }
    // Appends to whatever the caller passed in, and runs after a failure too, so the text can show
    // the cause: an unlisted name appears with " (MISSING)" behind it.
    for (const char* name : names) {
        extension_text += fmt::format(" {}{}", name, has(name) ? "" : " (MISSING)");
    }
    return result;
}

} // namespace Gpu
