/*
 * Fills PipelineCaps for a device: which shader path to use and which states may be set
 * dynamically. QueryPipelineCaps asks for features and properties in several small queries,
 * because a structure of an optional extension may only be chained when the device lists that
 * extension. It then settles the path, where a ZEPH_SHADER_PATH override beats the device's own
 * best, and last the dynamic states, which depend on the path and the driver. The driver identity
 * is read early since both later steps use it.
 */
#include "gpu/vulkan/vk_gpu/pipeline_caps.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/vulkan/vk_gpu/device_queries.h"

namespace Gpu {

namespace {

struct PathName {
    std::string_view text;
    ShaderPath path;
};
// Accepted spellings, several to a path. They must be lower case and free of blanks, because
// ParseShaderPath compares them with text it has already reduced that way.
constexpr PathName kPathNames[] = {
    {"objects", ShaderPath::Objects},       {"object", ShaderPath::Objects},
    {"shader_object", ShaderPath::Objects}, {"gpl", ShaderPath::Gpl},
    {"library", ShaderPath::Gpl},           {"monolithic", ShaderPath::Monolithic},
    {"pipeline", ShaderPath::Monolithic},   {"mono", ShaderPath::Monolithic},
};

bool Listed(const VkExtensionProperties* extensions, u32 count, const char* name) {
    for (u32 i = 0; i < count; ++i) {
        if (std::strcmp(extensions[i].extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string_view ShaderPathName(ShaderPath path) {
    switch (path) {
    case ShaderPath::Objects:
        return "objects";
    case ShaderPath::Gpl:
        return "gpl";
    case ShaderPath::Monolithic:
        return "monolithic";
    }
    return "unknown";
}

// Null, blank and "auto" all mean no override and are not reported as unrecognised; only other
// text that matches no table entry is. For example " G P L " reduces to "gpl" and gives Gpl, while
// "fast" gives nothing and sets the flag.
std::optional<ShaderPath> ParseShaderPath(const char* value, bool* unrecognised) {
    if (unrecognised != nullptr) {
        *unrecognised = false;
    }
    std::string reduced;
    for (const char* p = value; p != nullptr && *p != '\0'; ++p) {
        // isspace and tolower are undefined for negative values, which a plain char can hold for
        // bytes above 127, hence the unsigned type.
        const auto c = static_cast<unsigned char>(*p);
        if (!std::isspace(c)) {
            reduced.push_back(static_cast<char>(std::tolower(c)));
        }
    }
    if (reduced.empty() || reduced == "auto") {
        return std::nullopt;
    }
    for (const PathName& n : kPathNames) {
        if (reduced == n.text) {
            return n.path;
        }
    }
    if (unrecognised != nullptr) {
        *unrecognised = true;
    }
    return std::nullopt;
}

void ReadShaderPathOverride(std::optional<ShaderPath>& out, std::string* raw) {
    const char* value = std::getenv("ZEPH_SHADER_PATH");
    bool unrecognised = false;
    out = ParseShaderPath(value, &unrecognised);
    // The flag can only be set when the variable held some text, so value is not null here. For an
    // unset, blank or "auto" value raw is left as the caller passed it.
    if (unrecognised && raw != nullptr) {
        *raw = value;
    }
}

void QueryPipelineCaps(PipelineCaps& caps, VkPhysicalDevice device, const VkExtensionProperties* extensions,
                       u32 count) {
    QueryPipelineCaps(VulkanDeviceQueries(VK_NULL_HANDLE), caps, device, extensions, count);
}

void QueryPipelineCaps(const DeviceQueries& queries, PipelineCaps& caps, VkPhysicalDevice device,
                       const VkExtensionProperties* extensions, u32 count) {
    // Clears everything first, so whatever the early returns below skip reads as false and not as
    // a leftover from an earlier call.
    caps = {};

    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v13};
    queries.Features(device, &features);
    caps.pipelineCreationCacheControl = v13.pipelineCreationCacheControl;
    caps.depthBounds = features.features.depthBounds;
    caps.storageImageReadWithoutFormat = features.features.shaderStorageImageReadWithoutFormat;

    bool eds3 = false;
    if (count != 0) {
        // maintenance5 stays false when the extension is missing. Being listed is not enough
        // either: the feature bit decides.
        if (Listed(extensions, count, VK_KHR_MAINTENANCE_5_EXTENSION_NAME)) {
            VkPhysicalDeviceMaintenance5FeaturesKHR m5{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR};
            VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &m5};
            queries.Features(device, &f);
            caps.maintenance5 = m5.maintenance5;
        }
        eds3 = Listed(extensions, count, VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    }

    VkPhysicalDeviceExtendedDynamicState3PropertiesEXT eds3Props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_PROPERTIES_EXT};
    // The chain always ends in floats and then driver, so both are filled on every device. The
    // dynamic-state properties go in front only when their extension is listed; the two branches
    // on eds3 must agree, or floats and driver would drop out of the chain.
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceFloatControlsProperties floats{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES,
                                                   &driver};
    if (eds3) {
        eds3Props.pNext = &floats;
    }
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                      eds3 ? static_cast<void*>(&eds3Props) : static_cast<void*>(&floats)};
    queries.Properties(device, &props);
    caps.signedZeroInfNanPreserveFloat32 = floats.shaderSignedZeroInfNanPreserveFloat32;
    caps.intelWindowsDriver = driver.driverID == VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS;

    bool objects = false;
    bool libraries = false;
    bool fastLinkingReported = false;
    if (count != 0) {
        if (Listed(extensions, count, VK_EXT_SHADER_OBJECT_EXTENSION_NAME)) {
            VkPhysicalDeviceShaderObjectFeaturesEXT so{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT};
            VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &so};
            queries.Features(device, &f);
            objects = so.shaderObject;
            // That driver's shader objects are trusted only where it also offers mesh shaders.
            if (objects && driver.driverID == VK_DRIVER_ID_NVIDIA_PROPRIETARY) {
                objects = Listed(extensions, count, VK_NV_MESH_SHADER_EXTENSION_NAME) ||
                          Listed(extensions, count, VK_EXT_MESH_SHADER_EXTENSION_NAME);
            }
        }
        // The graphics pipeline library extension depends on the general pipeline library one, so
        // both must be listed before the feature is asked about.
        if (Listed(extensions, count, VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME) &&
            Listed(extensions, count, VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME)) {
            VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl{
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
            VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &gpl};
            queries.Features(device, &f);
            libraries = gpl.graphicsPipelineLibrary;
            // Fast linking is a property, not a feature, and is only worth asking for once the
            // libraries themselves are supported.
            if (libraries) {
                VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT gplProps{
                    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT};
                VkPhysicalDeviceProperties2 p{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &gplProps};
                queries.Properties(device, &p);
                fastLinkingReported = gplProps.graphicsPipelineLibraryFastLinking;
            }
        }
    }

    std::optional<ShaderPath> forced;
    ReadShaderPathOverride(forced);
    // An override replaces the choice without consulting objects or libraries. Otherwise the order
    // of preference is shader objects, then pipeline libraries, then whole pipelines, which need
    // no extension.
    if (forced) {
        caps.path = *forced;
        caps.forcedByEnv = true;
    } else {
        caps.path = objects ? ShaderPath::Objects : libraries ? ShaderPath::Gpl : ShaderPath::Monolithic;
    }

    if (caps.path == ShaderPath::Objects) {
        // Shader objects set every one of these states dynamically.
        caps.unrestrictedTopology = caps.depthClipNegativeOneToOne = caps.depthClampEnable = true;
        caps.rasterizationSamples = caps.alphaToCoverageEnable = caps.colorBlendEnable = true;
        caps.colorBlendEquation = caps.colorWriteMask = true;
        // Returns before the per-driver filtering below, so those exclusions do not touch the
        // shader object path. fastLinking keeps its false from the reset, since nothing is linked
        // from libraries here.
        return;
    }
    // Checks libraries as well as the path, because the path may have been forced to Gpl on a
    // device that does not offer them.
    caps.fastLinking = caps.path == ShaderPath::Gpl && libraries && fastLinkingReported;
    // Without the extension no state of this group can be dynamic, so all of them stay false and
    // have to be baked into the pipeline.
    if (!eds3) {
        return;
    }
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT f3{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
    VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f3};
    queries.Features(device, &f);
    const VkDriverId id = driver.driverID;
    const bool intelWindows = id == VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS;
    // These drivers get the sample count and alpha-to-coverage states wrong when set dynamically.
    const bool samplesUnreliable =
        id == VK_DRIVER_ID_AMD_PROPRIETARY || id == VK_DRIVER_ID_AMD_OPEN_SOURCE || intelWindows;
    // This one comes from the extension's properties, queried earlier, while the states below it
    // are feature bits. It tells whether a dynamic topology may leave the topology class the
    // pipeline was built with.
    caps.unrestrictedTopology = eds3Props.dynamicPrimitiveTopologyUnrestricted;
    // The Intel Windows driver is excluded from this state although it may report the feature. On
    // that driver depth clip range, sample count and alpha-to-coverage therefore all stay static,
    // while the blend states follow the reported bits.
    caps.depthClipNegativeOneToOne = f3.extendedDynamicState3DepthClipNegativeOneToOne && !intelWindows;
    caps.depthClampEnable = f3.extendedDynamicState3DepthClampEnable;
    caps.rasterizationSamples = f3.extendedDynamicState3RasterizationSamples && !samplesUnreliable;
    caps.alphaToCoverageEnable = f3.extendedDynamicState3AlphaToCoverageEnable && !samplesUnreliable;
    caps.colorBlendEnable = f3.extendedDynamicState3ColorBlendEnable;
    caps.colorBlendEquation = f3.extendedDynamicState3ColorBlendEquation;
    caps.colorWriteMask = f3.extendedDynamicState3ColorWriteMask;
}

} // namespace Gpu
