/*
 * Picks the GPU to render with and puts into words why others were refused. ChooseDevice walks the
 * devices that a DeviceQueries object reports, drops those that are too old or cannot present, and
 * asks MissingExtensions and MissingFeatures for the names a device lacks. Two empty answers
 * qualify a device, and a discrete GPU beats one of another type. Both helpers work from one
 * extension list, fetched once per examined device, and put a space before each name so that their
 * texts join without separators. IsAmd2xDepthCandidate stands apart and matches a device's
 * properties against a small table.
 */
#include "gpu/vulkan/vk_gpu/device_choice.h"

#include <cstddef>
#include <cstring>
#include <fmt/format.h>
#include <string_view>

#include "gpu/vulkan/vk_gpu/device_queries.h"

namespace Gpu {

namespace {

// Tells which feature structure an offset belongs to. MissingFeatures has one switch case per
// value, so a new value needs both a queried structure and a case there.
enum class Where : u8 { Core, V11, V12, DepthClip, Conditional };
struct RequiredFeature {
    const char* name;
    Where where;
    std::size_t offset;
};
// Takes the printed name and the offset from the same member token, so the two cannot drift apart.
// `type` must be the structure that MissingFeatures reads for `where`.
#define ZEPH_FEATURE(where, type, member) {#member, Where::where, offsetof(type, member)}
// In the order in which missing ones are named.
constexpr RequiredFeature kRequiredFeatures[] = {
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, sparseBinding),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, sparseResidencyBuffer),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, shaderInt64),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, shaderStorageImageWriteWithoutFormat),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, fragmentStoresAndAtomics),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, sampleRateShading),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, geometryShader),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, shaderInt16),
    ZEPH_FEATURE(V11, VkPhysicalDeviceVulkan11Features, storageBuffer16BitAccess),
    ZEPH_FEATURE(V12, VkPhysicalDeviceVulkan12Features, shaderInt8),
    ZEPH_FEATURE(V12, VkPhysicalDeviceVulkan12Features, storageBuffer8BitAccess),
    ZEPH_FEATURE(V12, VkPhysicalDeviceVulkan12Features, scalarBlockLayout),
    ZEPH_FEATURE(V12, VkPhysicalDeviceVulkan12Features, shaderStorageImageArrayNonUniformIndexing),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, independentBlend),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, dualSrcBlend),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, depthClamp),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, depthBiasClamp),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, samplerAnisotropy),
    ZEPH_FEATURE(Core, VkPhysicalDeviceFeatures, occlusionQueryPrecise),
    ZEPH_FEATURE(DepthClip, VkPhysicalDeviceDepthClipControlFeaturesEXT, depthClipControl),
    ZEPH_FEATURE(Conditional, VkPhysicalDeviceConditionalRenderingFeaturesEXT, conditionalRendering),
};
#undef ZEPH_FEATURE

constexpr const char* kRequiredExtensions[] = {
    VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME,
    VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME,
    VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME,
};

struct AmdRow {
    u32 deviceId;
    // A row may fill fewer than three slots; the rest are empty views, which the matching loop has
    // to skip.
    std::string_view endings[3];
};
constexpr AmdRow kAmd2xDepthDevices[] = {
    {0x73AF, {" RX 6900 XT"}},
    {0x73BF, {" RX 6800 XT", " RX 6900 XT"}},
    {0x73EF, {" RX 6650 XT"}},
    {0x73FF, {" RX 6600", " RX 6600 XT", " RX 6600M"}},
};

// Reads the VkBool32 that lies `offset` bytes into `s`, which lets one table describe members of
// different structures. An offset taken from another structure would read an unrelated field or
// run past the end.
template <typename T>
bool FeatureBit(const T& s, std::size_t offset) {
    VkBool32 v;
    std::memcpy(&v, reinterpret_cast<const char*>(&s) + offset, sizeof(v));
    return v == VK_TRUE;
}

std::string MissingExtensions(const DeviceQueries& q, VkPhysicalDevice device,
                              const std::vector<VkExtensionProperties>& listed, std::optional<ShaderPath> forced) {
    std::string missing;
    for (const char* name : kRequiredExtensions) {
        if (!HasExtension(listed, name)) {
            missing += std::string(" ") + name;
        }
    }
    // Without a forced path, lacking shader objects or pipeline libraries does not count against
    // the device.
    if (!forced) {
        return missing;
    }
    if (*forced == ShaderPath::Objects) {
        bool ok = HasExtension(listed, VK_EXT_SHADER_OBJECT_EXTENSION_NAME);
        // Being listed is not enough: the feature bit must be set too, otherwise the extension is
        // reported as missing.
        if (ok) {
            VkPhysicalDeviceShaderObjectFeaturesEXT so{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT};
            VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &so};
            q.Features(device, &f);
            ok = so.shaderObject == VK_TRUE;
        }
        if (!ok) {
            missing += " " VK_EXT_SHADER_OBJECT_EXTENSION_NAME;
        }
    } else if (*forced == ShaderPath::Gpl) {
        const bool library = HasExtension(listed, VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
        const bool gpl = HasExtension(listed, VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
        if (!library) {
            missing += " " VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME;
        }
        bool gplOk = gpl;
        // The feature is queried only when both extensions are listed. If just the base library is
        // absent, `gplOk` keeps the value of `gpl` and only the base library is named.
        if (library && gpl) {
            VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT g{
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
            VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &g};
            q.Features(device, &f);
            gplOk = g.graphicsPipelineLibrary == VK_TRUE;
        }
        if (!gplOk) {
            missing += " " VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME;
        }
    }
    return missing;
}

std::string MissingFeatures(const DeviceQueries& q, VkPhysicalDevice device,
                            const std::vector<VkExtensionProperties>& listed) {
    // A structure that is not queried counts as all false.
    VkPhysicalDeviceDepthClipControlFeaturesEXT depthClip{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT};
    VkPhysicalDeviceConditionalRenderingFeaturesEXT conditional{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &v12};
    // The initialisers link features to v11 and v11 to v12; the optional structures are appended
    // behind v12 through `tail`.
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v11};
    void** tail = &v12.pNext;
    // A device without this extension is therefore reported twice, once for the extension and once
    // for the conditionalRendering feature, whose zero was left untouched. Depth clip control
    // behaves the same way.
    if (HasExtension(listed, VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME)) {
        *tail = &conditional;
        tail = &conditional.pNext;
    }
    if (HasExtension(listed, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME)) {
        *tail = &depthClip;
        tail = &depthClip.pNext;
    }
    q.Features(device, &features);
    std::string missing;
    for (const RequiredFeature& r : kRequiredFeatures) {
        bool on = false;
        switch (r.where) {
        case Where::Core:
            on = FeatureBit(features.features, r.offset);
            break;
        case Where::V11:
            on = FeatureBit(v11, r.offset);
            break;
        case Where::V12:
            on = FeatureBit(v12, r.offset);
            break;
        case Where::DepthClip:
            on = FeatureBit(depthClip, r.offset);
            break;
        case Where::Conditional:
            on = FeatureBit(conditional, r.offset);
            break;
        }
        if (!on) {
            missing += std::string(" ") + r.name;
        }
    }
    return missing;
}

} // namespace

DeviceChoice ChooseDevice(const DeviceQueries& q, VkSurfaceKHR surface, std::optional<ShaderPath> forced) {
    DeviceChoice choice;
    // Rank of the device chosen so far: -1 for none, 0 for a GPU that is not discrete, 1 for a
    // discrete one.
    int best = -1;
    std::string reasons;
    bool missedExtensions = false;
    bool missedFeatures = false;
    for (VkPhysicalDevice device : q.PhysicalDevices()) {
        VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        q.Properties(device, &props);
        const VkPhysicalDeviceProperties& p = props.properties;
        // The packed version compares as a plain integer. Vulkan 1.2 is (1 << 22) | (2 << 12) =
        // 4202496, below 4206592 for 1.3, and the shifts turn it back into "1.2". Patch bits only
        // raise the number, so any 1.3.x passes.
        if (p.apiVersion < VK_API_VERSION_1_3) {
            choice.lines.push_back(fmt::format("Vulkan: skipped {}: Vulkan {}.{} (1.3 required)", p.deviceName,
                                               p.apiVersion >> 22, (p.apiVersion >> 12) & 0x3FF));
            continue;
        }
        const int rank = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 1 : 0;
        // Once a discrete GPU is chosen, others of lower rank are passed over without a skip line.
        // Devices of equal rank are still examined, so their refusals do get logged.
        if (best > rank) {
            continue;
        }
        const std::vector<VkQueueFamilyProperties> families = q.QueueFamilies(device);
        constexpr VkQueueFlags kWanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_SPARSE_BINDING_BIT;
        std::optional<u32> family;
        for (u32 i = 0; i < families.size() && !family; ++i) {
            // One family must offer graphics, compute and sparse binding together and also present
            // to the surface. The loop stops at the first such family.
            if ((families[i].queueFlags & kWanted) == kWanted && q.PresentSupport(device, i, surface)) {
                family = i;
            }
        }
        if (!family) {
            choice.lines.push_back(fmt::format("Vulkan: skipped {}: no graphics queue presents to the window", p.deviceName));
            continue;
        }
        const std::vector<VkExtensionProperties> listed = q.Extensions(device);
        const std::string extensions = MissingExtensions(q, device, listed, forced);
        const std::string features = MissingFeatures(q, device, listed);
        if (extensions.empty() && features.empty()) {
            // Strictly greater, so among equals the first device enumerated wins. A discrete GPU
            // found later still replaces an integrated one, since 1 > 0.
            if (rank > best) {
                choice.device = device;
                choice.queueFamily = *family;
                best = rank;
            }
            continue;
        }
        const std::string text = fmt::format("{} lacks{}{}", p.deviceName, extensions, features);
        choice.lines.push_back("Vulkan: skipped " + text);
        // Gathers the refusals of all examined devices into one text, joined by "; ", for use if
        // nothing qualifies.
        reasons += (reasons.empty() ? "" : "; ") + text;
        missedExtensions = missedExtensions || !extensions.empty();
        missedFeatures = missedFeatures || !features.empty();
    }
    if (choice.device != VK_NULL_HANDLE) {
        return choice;
    }
    // No device got as far as the extension and feature checks, which includes the case of an
    // empty device list.
    if (!missedExtensions && !missedFeatures) {
        choice.error = "No Vulkan 1.3 device presents to the window";
    } else if (forced && !missedFeatures) {
        choice.error = fmt::format(
            "{} (required because ZEPH_SHADER_PATH={} is set). Update the GPU's Vulkan driver or unset "
            "ZEPH_SHADER_PATH.",
            reasons, ShaderPathName(*forced));
    } else {
        choice.error = reasons + ".";
        if (missedExtensions) {
            choice.error += " Missing extensions (VK_*): update the GPU's Vulkan driver (on Linux, Mesa 24.1 or newer).";
        }
        if (missedFeatures) {
            choice.error += " Missing features: the GPU (or its driver) cannot run the game.";
        }
    }
    return choice;
}

bool IsAmd2xDepthCandidate(bool two_sample_msaa, const VkPhysicalDeviceProperties& properties, VkDriverId driver) {
    if (!two_sample_msaa || driver != VK_DRIVER_ID_AMD_PROPRIETARY || properties.vendorID != 0x1002) {
        return false;
    }
    // The length is bounded by the array size, so a name that fills the whole array without a
    // terminator is not read past its end.
    std::string_view name(properties.deviceName, ::strnlen(properties.deviceName, sizeof(properties.deviceName)));
    constexpr std::string_view kGraphics = " Graphics";
    // Drops the suffix so that a name ending in " RX 6600 XT Graphics" matches the same row as one
    // ending in " RX 6600 XT".
    if (name.ends_with(kGraphics)) {
        name.remove_suffix(kGraphics.size());
    }
    for (const AmdRow& row : kAmd2xDepthDevices) {
        if (row.deviceId != properties.deviceID) {
            continue;
        }
        for (std::string_view ending : row.endings) {
            // Every string ends with the empty string, so without the first test a row with an
            // unused slot would match any name. Comparing endings keeps variants apart: a name
            // ending in " RX 6650 XT" does not match " RX 6600 XT".
            if (!ending.empty() && name.ends_with(ending)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace Gpu
