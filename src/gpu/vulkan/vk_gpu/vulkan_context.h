#pragma once
// The process's one Vulkan context, brought up while the main window is created: instance,
// messengers, surface, physical device, logical device and queue.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/vulkan/vk_gpu/pipeline_caps.h"
#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

struct SDL_Window;

namespace Gpu {

class DeviceQueries;

// How two-sample depth targets are made on the AMD GPUs that need it.
struct Amd2xDepthWorkaround {
    u32 mode;                     // 0 none, 1 sparse binding, 5 sparse with aliased residency
    bool imageCompressionControl; // VK_EXT_image_compression_control enabled for it
};
inline constexpr u32 kAmd2xDepthSparse = 1;
inline constexpr u32 kAmd2xDepthAliased = 5;

struct VulkanContext {
    VkInstance instance;
    VkSurfaceKHR surface;
    VkPhysicalDevice physicalDevice;
    VkDevice device; // null until creation succeeded
    VkQueue queue;
    u32 queueFamily;
    bool presentIdWait;
    bool lowLatency2;
    bool fullScreenExclusive;
    Amd2xDepthWorkaround amd2xDepth;
    // VK_KHR_pipeline_executable_properties was enabled for the pipeline statistics.
    bool pipelineStatistics;
    // Every submission to `queue` and every present happens under it.
    std::mutex queueMutex;
};
VulkanContext& Context();

// "{operation} failed: {result}".
std::string FormatVkFailure(std::string_view operation, VkResult result);
// Throws std::runtime_error with FormatVkFailure's text for a negative result.
void CheckVk(VkResult result, const char* operation);

// The debug switches bring-up and device creation read, fixed for one bring-up.
struct BringUpSwitches {
    u32 debugLevel;
    bool validation;        // ZEPH_VK_VALIDATE
    bool faultDiagnostics;  // ZEPH_TEMP_FAULT
    bool labels;            // ZEPH_TEMP_LABELS
    bool statistics;        // ZEPH_TEMP_STATS
    bool diagnosticsConfig; // ZEPH_TEMP_FAULT, on at level 2 or when set at level 1
};
BringUpSwitches ReadBringUpSwitches(u32 debug_level);

// The instance's layers and extensions and the lines to log, from what the implementation lists.
struct InstancePlan {
    std::vector<std::string> layers;
    std::vector<std::string> extensions;
    bool driverMessenger;     // the implementation lists VK_EXT_debug_utils
    bool validationMessenger; // the validation layer is enabled
    bool bindingMessenger;    // fault diagnostics are on
    bool surfaceCapabilities2;
    std::vector<std::string> lines;
    bool uniqueHandlesOff = false; // the validation layer leaves the driver's handles as they are
};
struct InstanceOffer {
    std::vector<std::string> windowExtensions; // what the window system needs, in its order
    std::vector<std::string> layers;           // instance layers installed
    std::vector<std::string> extensions;       // instance extensions of the implementation
    std::vector<std::string> validationLayerExtensions;
    u32 validationLayerSpec = 0;     // the layer's Vulkan version; 0: not known
    bool shaderObjectsAllowed = true; // no shader path without shader objects is forced
};
// Validation layers older than this do not follow shader objects: they crash on the first draw
// made with them.
inline constexpr u32 kLayerSpecWithShaderObjects = VK_MAKE_API_VERSION(0, 1, 3, 246);
inline constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
InstancePlan PlanInstance(const InstanceOffer& offer, const BringUpSwitches& switches, bool hdr);

// Brings the process's context up or throws std::runtime_error with a text for the player.
void InitVulkan(SDL_Window* window, bool hdr, bool two_sample_msaa);
// The same into `context`, at a given debug level, with the device queries of the instance or
// the given ones.
void InitVulkan(VulkanContext& context, SDL_Window* window, bool hdr, bool two_sample_msaa, u32 debug_level,
                const DeviceQueries* queries = nullptr);

// The line "Memory: RAM ... MB..., VRAM ... MB...".
std::string FormatMemoryLine(u64 ram_mib, const std::optional<std::pair<u64, u64>>& available_and_limit,
                             const VkPhysicalDeviceMemoryProperties& memory, VkPhysicalDeviceType type);
// The line "Vulkan shader path: ...".
std::string FormatShaderPathLine(const PipelineCaps& caps);

} // namespace Gpu
