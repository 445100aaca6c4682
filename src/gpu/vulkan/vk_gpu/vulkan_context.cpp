/*
 * Brings Vulkan up for a window and leaves the handles in a VulkanContext. The sequence is fixed
 * by what each step needs: the window's extensions and the switches go into an InstanceOffer,
 * PlanInstance turns that into an InstancePlan, and the instance made from it yields the
 * messengers, the surface, the chosen device, the logical device and finally its queue.
 * PlanInstance and the Format functions work only on their arguments, so decisions and log text
 * stay apart from the Vulkan calls. Steps that bring-up cannot do without throw
 * std::runtime_error; missing diagnostics only cost a log line or a messenger.
 */
#include "gpu/vulkan/vk_gpu/vulkan_context.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "gpu/vulkan/vk_gpu/debug_messages.h"
#include "gpu/vulkan/vk_gpu/device_choice.h"
#include "gpu/vulkan/vk_gpu/device_queries.h"
#include "gpu/vulkan/vk_gpu/logical_device.h"
#include "host/memory_status.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The Vulkan version an installed instance layer was written against; 0 when it is not installed.
u32 LayerSpecVersion(const char* name) {
    u32 count = 0;
    // Vulkan errors are negative, so VK_INCOMPLETE, which is positive, passes. The second call
    // writes the number of entries really filled back into count, and the loop below goes by that
    // number and not by the vector's size.
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) < 0) {
        return 0;
    }
    std::vector<VkLayerProperties> layers(count);
    if (vkEnumerateInstanceLayerProperties(&count, layers.data()) < 0) {
        return 0;
    }
    for (u32 i = 0; i < count; ++i) {
        if (std::string_view(layers[i].layerName) == name) {
            return layers[i].specVersion;
        }
    }
    return 0;
}

// Names of the installed layers. A failed enumeration gives an empty list, which callers treat the
// same as having no layers.
std::vector<std::string> InstanceLayers() {
    u32 count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) < 0) {
        return {};
    }
    std::vector<VkLayerProperties> layers(count);
    if (vkEnumerateInstanceLayerProperties(&count, layers.data()) < 0) {
        return {};
    }
    std::vector<std::string> names;
    for (u32 i = 0; i < count; ++i) {
        names.emplace_back(layers[i].layerName);
    }
    return names;
}

// With a null layer this lists what the Vulkan implementation offers; with a name, what that layer
// adds. A failure gives an empty list, so extensions are then simply not planned.
std::vector<std::string> InstanceExtensions(const char* layer) {
    u32 count = 0;
    if (vkEnumerateInstanceExtensionProperties(layer, &count, nullptr) < 0) {
        return {};
    }
    std::vector<VkExtensionProperties> extensions(count);
    if (vkEnumerateInstanceExtensionProperties(layer, &count, extensions.data()) < 0) {
        return {};
    }
    std::vector<std::string> names;
    for (u32 i = 0; i < count; ++i) {
        names.emplace_back(extensions[i].extensionName);
    }
    return names;
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

void CreateMessenger(VkInstance instance, PFN_vkCreateDebugUtilsMessengerEXT create,
                     VkDebugUtilsMessageSeverityFlagsEXT severities, VkDebugUtilsMessageTypeFlagsEXT types,
                     PFN_vkDebugUtilsMessengerCallbackEXT callback) {
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    info.messageSeverity = severities;
    info.messageType = types;
    info.pfnUserCallback = callback;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    // Best effort: a messenger that cannot be made only loses diagnostics. It lives as long as
    // the instance.
    create(instance, &info, nullptr, &messenger);
}

} // namespace

// Built on first use, with every member zero or at its default. Initialisation of the static is
// thread-safe, but later access to its members is not guarded here.
VulkanContext& Context() {
    static VulkanContext context{};
    return context;
}

std::string FormatVkFailure(std::string_view operation, VkResult result) {
    return fmt::format("{} failed: {}", operation, static_cast<int>(result));
}

// Throws only for negative results. Positive codes such as VK_INCOMPLETE or VK_SUBOPTIMAL_KHR are
// successes with a remark and pass silently.
void CheckVk(VkResult result, const char* operation) {
    if (result < 0) {
        throw std::runtime_error(FormatVkFailure(operation, result));
    }
}

// Each switch needs both its environment variable and a debug level, which is passed in so that
// the outcome does not depend on the global one. ZEPH_TEMP_FAULT is read twice: once for
// faultDiagnostics, and once under the level 2 rule for diagnosticsConfig.
BringUpSwitches ReadBringUpSwitches(u32 level) {
    BringUpSwitches s{};
    s.debugLevel = level;
    s.validation = Common::DebugLevel2SwitchAt(level, std::getenv("ZEPH_VK_VALIDATE"));
    s.faultDiagnostics = Common::DebugSwitchAt(level, std::getenv("ZEPH_TEMP_FAULT"));
    s.labels = Common::DebugSwitchAt(level, std::getenv("ZEPH_TEMP_LABELS"));
    s.statistics = Common::DebugLevel2SwitchAt(level, std::getenv("ZEPH_TEMP_STATS"));
    s.diagnosticsConfig = Common::DebugLevel2SwitchAt(level, std::getenv("ZEPH_TEMP_FAULT"));
    return s;
}

// Decides layers, extensions and messengers from the offer alone, without calling Vulkan. An
// unlisted extension or layer makes vkCreateInstance fail as a whole, so each optional name is
// added only after it was found in the offer. The window system's extensions are the exception:
// they are required and taken over unchecked.
InstancePlan PlanInstance(const InstanceOffer& offer, const BringUpSwitches& switches, bool hdr) {
    InstancePlan plan{};
    plan.extensions = offer.windowExtensions;
    bool validation = false;
    if (switches.validation) {
        validation = Contains(offer.layers, kValidationLayer);
        // The layer wraps every handle in ids of its own and unwraps them only in the calls and
        // structures it knows; the device extensions used here are newer than most installed
        // layers, whose wrapped shader-object and buffer handles would reach the driver as
        // garbage. Without a way to turn the wrapping off the layer is left out.
        const bool unwrapped = Contains(offer.validationLayerExtensions, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
        // Versions are packed with the major number in the highest bits, so a plain integer
        // comparison orders them: 1.3.200 is 4206792 and 1.3.239 is 4206831. A spec of 0 means the
        // version is unknown, and the layer is then not rejected for its age.
        const u32 spec = offer.validationLayerSpec;
        // This test comes before the one for unwrapped handles, as an old layer is unusable with
        // shader objects even if wrapping can be turned off. When shader objects are ruled out by
        // the override, the same layer may still be used.
        if (validation && offer.shaderObjectsAllowed && spec != 0 && spec < kLayerSpecWithShaderObjects) {
            validation = false;
            plan.lines.emplace_back(fmt::format(
                "Vulkan validation requested, but VK_LAYER_KHRONOS_validation {}.{}.{} predates shader objects, "
                "which it cannot follow; validation stays off (ZEPH_SHADER_PATH=gpl draws without them)",
                VK_API_VERSION_MAJOR(spec), VK_API_VERSION_MINOR(spec), VK_API_VERSION_PATCH(spec)));
        } else if (validation && unwrapped) {
            plan.layers.emplace_back(kValidationLayer);
            plan.extensions.emplace_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
            plan.uniqueHandlesOff = true;
        } else if (validation) {
            validation = false;
            plan.lines.emplace_back("Vulkan validation requested, but VK_LAYER_KHRONOS_validation cannot leave the "
                                    "driver's handles unwrapped (no VK_EXT_validation_features); validation stays off");
        } else if (!Contains(offer.layers, kValidationLayer)) {
            // Reached only when no branch above matched, so exactly one line explains why a
            // requested validation stays off.
            plan.lines.emplace_back(
                "Vulkan validation requested, but VK_LAYER_KHRONOS_validation is not available");
        }
    }
    // From here on validation means that the layer really is enabled, no longer that it was asked
    // for.
    plan.validationMessenger = validation;
    // Looks only at the implementation's own list. If just the validation layer supplies debug
    // utils, the extension is still enabled below but no driver messenger is planned.
    plan.driverMessenger = Contains(offer.extensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // Without the implementation's own debug utils they are only asked for when an enabled layer
    // provides them; asking blindly would fail instance creation.
    const bool wanted = switches.faultDiagnostics || validation || switches.labels;
    if (plan.driverMessenger ||
        (wanted && validation && Contains(offer.validationLayerExtensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME))) {
        plan.extensions.emplace_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    // The window system may have asked for the colour space extension already, so the plan is
    // checked too and the name is not added twice.
    if (hdr && Contains(offer.extensions, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME) &&
        !Contains(plan.extensions, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
        plan.extensions.emplace_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    if (Contains(offer.extensions, VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME)) {
        plan.extensions.emplace_back(VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME);
        // Remembered because the device extension for exclusive full screen depends on this
        // instance extension; InitVulkan looks at the flag before asking for it.
        plan.surfaceCapabilities2 = true;
    }
    // Set from the switch alone, even if debug utils did not make it into the plan. InitVulkan
    // then finds no creation function and makes no messenger.
    plan.bindingMessenger = switches.faultDiagnostics;
    return plan;
}

// ram_mib is already in MiB, whereas the pair and the heap sizes are bytes and are shifted by 20.
// Without host figures the bracketed part is left out entirely.
std::string FormatMemoryLine(u64 ram_mib, const std::optional<std::pair<u64, u64>>& available_and_limit,
                             const VkPhysicalDeviceMemoryProperties& memory, VkPhysicalDeviceType type) {
    std::string host;
    if (available_and_limit) {
        host = fmt::format(" ({} MB available, commit limit {} MB)", available_and_limit->first >> 20,
                           available_and_limit->second >> 20);
    }
    // Takes the largest device-local heap and not the sum, so a small extra heap does not inflate
    // the figure: heaps of 8 GiB and 256 MiB print as 8192 MB. With no device-local heap the line
    // says 0 MB.
    u64 vram = 0;
    for (u32 i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
        if ((memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0) {
            vram = std::max<u64>(vram, memory.memoryHeaps[i].size);
        }
    }
    return fmt::format("Memory: RAM {} MB{}, VRAM {} MB{}", ram_mib, host, vram >> 20,
                       type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? " (integrated GPU: part of the RAM)" : "");
}

// The arguments must stay in the order of the labels in the format string. Nearly all of them are
// "true" or "false", so a swapped pair would still format without complaint and merely mislead the
// reader.
std::string FormatShaderPathLine(const PipelineCaps& c) {
    return fmt::format("Vulkan shader path: {}{} (cache_control {} m5 {} fast_link {} unrestricted_topo {} "
                       "depth_bounds {} storage_read_nofmt {} | eds3: neg_one {} clamp {} samples {} a2c {} "
                       "blend_en {} blend_eq {} mask {})",
                       ShaderPathName(c.path), c.forcedByEnv ? " [ZEPH_SHADER_PATH]" : " [auto]",
                       TrueFalse(c.pipelineCreationCacheControl), TrueFalse(c.maintenance5), TrueFalse(c.fastLinking),
                       TrueFalse(c.unrestrictedTopology), TrueFalse(c.depthBounds),
                       TrueFalse(c.storageImageReadWithoutFormat), TrueFalse(c.depthClipNegativeOneToOne),
                       TrueFalse(c.depthClampEnable), TrueFalse(c.rasterizationSamples),
                       TrueFalse(c.alphaToCoverageEnable), TrueFalse(c.colorBlendEnable),
                       TrueFalse(c.colorBlendEquation), TrueFalse(c.colorWriteMask));
}

void InitVulkan(SDL_Window* window, bool hdr, bool two_sample_msaa) {
    InitVulkan(Context(), window, hdr, two_sample_msaa, Common::DebugLevel());
}

// Does the whole bring-up into the given context, whose handles are overwritten. A caller may
// supply its own queries; they serve the device selection and property reads, while the instance,
// surface and queue still come from real Vulkan and SDL calls.
void InitVulkan(VulkanContext& context, SDL_Window* window, bool hdr, bool two_sample_msaa, u32 debug_level,
                const DeviceQueries* queries) {
    using Common::Log::WriteLine;

    unsigned int sdlCount = 0;
    // SDL is asked twice: first for the count with a null array, then for the names. The window
    // has to be one created for Vulkan, and the instance must enable these extensions or the
    // surface cannot be created later.
    if (SDL_Vulkan_GetInstanceExtensions(window, &sdlCount, nullptr) != SDL_TRUE) {
        throw std::runtime_error(std::string("SDL_Vulkan_GetInstanceExtensions: ") + SDL_GetError());
    }
    std::vector<const char*> sdlNames(sdlCount);
    if (SDL_Vulkan_GetInstanceExtensions(window, &sdlCount, sdlNames.data()) != SDL_TRUE) {
        throw std::runtime_error(std::string("SDL_Vulkan_GetInstanceExtensions: ") + SDL_GetError());
    }
    InstanceOffer offer;
    for (u32 i = 0; i < sdlCount; ++i) {
        offer.windowExtensions.emplace_back(sdlNames[i]);
    }

    const BringUpSwitches switches = ReadBringUpSwitches(debug_level);
    // The layer fields of the offer are filled only when validation is requested, which is also
    // the only case in which PlanInstance reads them.
    if (switches.validation) {
        offer.layers = InstanceLayers();
        if (Contains(offer.layers, kValidationLayer)) {
            offer.validationLayerExtensions = InstanceExtensions(kValidationLayer);
            offer.validationLayerSpec = LayerSpecVersion(kValidationLayer);
        }
    }

    std::optional<ShaderPath> forced;
    std::string rawPath;
    ReadShaderPathOverride(forced, &rawPath);
    // Both conditions are needed: an unset variable or "auto" also gives no forced path, but
    // leaves rawPath empty and so produces no warning.
    if (!forced && !rawPath.empty()) {
        WriteLine(fmt::format("Ignoring unrecognized ZEPH_SHADER_PATH='{}' (expected auto, objects, gpl, or monolithic)",
                              rawPath));
    }

    offer.extensions = InstanceExtensions(nullptr);
    // Without an override shader objects may still be chosen once the device is known, so they
    // count as allowed. Only a forced Gpl or Monolithic rules them out.
    offer.shaderObjectsAllowed = !forced || *forced == ShaderPath::Objects;
    const InstancePlan plan = PlanInstance(offer, switches, hdr);
    for (const std::string& line : plan.lines) {
        WriteLine(line);
    }

    // These arrays borrow the character data of the strings in plan. It is const and lives to the
    // end of the function, so the pointers stay valid through vkCreateInstance.
    std::vector<const char*> layers;
    for (const std::string& l : plan.layers) {
        layers.push_back(l.c_str());
    }
    std::vector<const char*> extensions;
    for (const std::string& e : plan.extensions) {
        extensions.push_back(e.c_str());
    }
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Pale Oath Saga";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    instanceInfo.enabledLayerCount = static_cast<u32>(layers.size());
    instanceInfo.ppEnabledLayerNames = layers.data();
    instanceInfo.enabledExtensionCount = static_cast<u32>(extensions.size());
    instanceInfo.ppEnabledExtensionNames = extensions.data();
    // Both this value and the structure pointing at it must outlive vkCreateInstance, so they are
    // declared outside the condition that chains them.
    const VkValidationFeatureDisableEXT keepHandles = VK_VALIDATION_FEATURE_DISABLE_UNIQUE_HANDLES_EXT;
    VkValidationFeaturesEXT validationFeatures{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    validationFeatures.disabledValidationFeatureCount = 1;
    validationFeatures.pDisabledValidationFeatures = &keepHandles;
    // The structure belongs to VK_EXT_validation_features, and PlanInstance sets this flag only
    // together with that extension and the layer.
    if (plan.uniqueHandlesOff) {
        instanceInfo.pNext = &validationFeatures;
    }
    CheckVk(vkCreateInstance(&instanceInfo, nullptr, &context.instance), "Create Vulkan instance");

    // Debug utils functions are not exported by the loader and have to be looked up. The result is
    // null when the extension was not enabled, which skips all three messengers.
    const auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(context.instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create != nullptr) {
        constexpr auto kWarnError =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        // The messengers split by message type, so a message reaches the callback meant for it:
        // general ones, validation and performance ones, and address bindings. They are made
        // before the surface and the device so that problems in those steps are already reported.
        if (plan.driverMessenger) {
            CreateMessenger(context.instance, create, kWarnError, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
                            OnDriverMessage);
        }
        if (plan.validationMessenger) {
            CreateMessenger(context.instance, create, kWarnError,
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
                            OnValidationMessage);
        }
        // Address bindings are routine events, not warnings, so this messenger also has to accept
        // the verbose and info severities.
        if (plan.bindingMessenger) {
            CreateMessenger(context.instance, create,
                            VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT | kWarnError,
                            VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, OnAddressBinding);
        }
    }

    // The surface comes before the device choice because ChooseDevice takes it as an input along
    // with the forced shader path.
    if (SDL_Vulkan_CreateSurface(window, context.instance, &context.surface) != SDL_TRUE) {
        throw std::runtime_error(std::string("SDL_Vulkan_CreateSurface: ") + SDL_GetError());
    }

    const DeviceQueries& q = queries != nullptr ? *queries : VulkanDeviceQueries(context.instance);
    DeviceChoice choice = ChooseDevice(q, context.surface, forced);
    // Logged before the null check, so the reasons for the selection are visible even when no
    // device is accepted and the exception follows.
    for (const std::string& line : choice.lines) {
        WriteLine(line);
    }
    if (choice.device == VK_NULL_HANDLE) {
        throw std::runtime_error(choice.error);
    }
    context.physicalDevice = choice.device;
    context.queueFamily = choice.queueFamily;

    // The swapchain extension goes first, as CreateLogicalDevice expects. Exclusive full screen is
    // added only if the instance enabled its prerequisite and the chosen device lists it; the
    // context's flag is true in exactly that case.
    std::vector<const char*> deviceExtensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    context.fullScreenExclusive = false;
    if (plan.surfaceCapabilities2 && HasExtension(q.Extensions(choice.device), VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME)) {
        deviceExtensions.push_back(VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME);
        context.fullScreenExclusive = true;
    }

    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
    q.Properties(choice.device, &props);
    // The depth workaround is considered only for a candidate, judged from the two-sample setting,
    // the device's properties and its driver. For any other device a null pointer is passed to
    // CreateLogicalDevice in place of the context's structure.
    const bool candidate = IsAmd2xDepthCandidate(two_sample_msaa, props.properties, driver.driverID);

    bool unified = false;
    std::string extensionText;
    PipelineCaps caps{};
    // The result is kept and checked only after the device and memory lines are written, so that a
    // failed creation still leaves the device, driver, extensions and memory in the log.
    const VkResult result = CreateLogicalDevice(q, context, switches, choice.device, choice.queueFamily,
                                                deviceExtensions, unified, extensionText, caps,
                                                candidate ? &context.amd2xDepth : nullptr);

    WriteLine(fmt::format("Vulkan device: {} ({} {}); extensions:{}", props.properties.deviceName, driver.driverName,
                          driver.driverInfo, extensionText));
    VkPhysicalDeviceMemoryProperties memory{};
    q.MemoryProperties(choice.device, &memory);
    std::optional<std::pair<u64, u64>> host;
    // Host figures are optional; without them the memory line shows the RAM size alone.
    if (const auto status = Host::QueryMemoryStatus()) {
        host = std::pair{status->availableBytes, status->commitLimitBytes};
    }
    // The RAM size is a signed int, and a negative one cast straight to 64 bits would become an
    // enormous number, so it is raised to 0 first.
    WriteLine(FormatMemoryLine(static_cast<u64>(std::max(0, SDL_GetSystemRAM())), host, memory,
                               props.properties.deviceType));
    // Nothing below may run without a device: the remaining lines describe what was enabled on it,
    // and the queue is fetched from it.
    CheckVk(result, "Create Vulkan device");

    WriteLine(FormatShaderPathLine(caps));
    WriteLine(fmt::format("Vulkan Unified Image Layouts: {}",
                          unified ? "supported and enabled" : "not supported (disabled)"));
    // Queue 0 of the family passed to CreateLogicalDevice. The queue belongs to the device and is
    // never destroyed on its own.
    vkGetDeviceQueue(context.device, context.queueFamily, 0, &context.queue);
}

} // namespace Gpu
