/*
 * Supplies the constants, structures and function pointer types that code needs to use these
 * extensions when the installed headers are older. vulkan.h comes first because the guards below
 * test the macros it defines; included later, it would declare the same names again. The driver
 * reads these structures through raw pointers, so member order, types and tag values are a binary
 * contract. A name that compiles here says nothing about support: the device still has to offer
 * the extension and have it enabled.
 */
#pragma once
// Declarations of the few newer Vulkan extensions the system's headers (1.3.239) lack. Values are
// the Vulkan registry's; each block stands aside when the headers declare the extension.
#include <vulkan/vulkan.h>

#ifndef VK_EXT_shader_object
#define VK_EXT_shader_object 1
VK_DEFINE_NON_DISPATCHABLE_HANDLE(VkShaderEXT)
#define VK_EXT_SHADER_OBJECT_EXTENSION_NAME "VK_EXT_shader_object"
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT =
    static_cast<VkStructureType>(1000482000);
// Feature structures are also filled in by the driver when a pNext chain queries support, hence
// the non-const pNext; the input-only structures further down take a const one.
typedef struct VkPhysicalDeviceShaderObjectFeaturesEXT {
    VkStructureType sType;
    void* pNext;
    VkBool32 shaderObject;
} VkPhysicalDeviceShaderObjectFeaturesEXT;
#endif

#ifndef VK_KHR_maintenance5
#define VK_KHR_maintenance5 1
#define VK_KHR_MAINTENANCE_5_EXTENSION_NAME "VK_KHR_maintenance5"
// The cast is needed because the older enum has no such enumerator and C++ does not convert
// integers to enums implicitly.
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR =
    static_cast<VkStructureType>(1000470000);
typedef struct VkPhysicalDeviceMaintenance5FeaturesKHR {
    VkStructureType sType;
    void* pNext;
    VkBool32 maintenance5;
} VkPhysicalDeviceMaintenance5FeaturesKHR;
#endif

#ifndef VK_NV_low_latency2
#define VK_NV_low_latency2 1
#define VK_NV_LOW_LATENCY_2_EXTENSION_NAME "VK_NV_low_latency2"
inline constexpr VkStructureType VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV = static_cast<VkStructureType>(1000505000);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_LATENCY_SLEEP_INFO_NV = static_cast<VkStructureType>(1000505001);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV = static_cast<VkStructureType>(1000505002);
// The low-latency tags sit at offsets 0, 1, 2 and 7 from 1000505000, so this value does not follow
// on from the one before.
inline constexpr VkStructureType VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV =
    static_cast<VkStructureType>(1000505007);
typedef struct VkSwapchainLatencyCreateInfoNV {
    VkStructureType sType;
    const void* pNext;
    VkBool32 latencyModeEnable;
} VkSwapchainLatencyCreateInfoNV;
// The sleep call itself does not wait: the driver later signals signalSemaphore, a timeline
// semaphore, with value, and the caller waits for that before starting its frame.
typedef struct VkLatencySleepInfoNV {
    VkStructureType sType;
    const void* pNext;
    VkSemaphore signalSemaphore;
    uint64_t value;
} VkLatencySleepInfoNV;
typedef VkResult(VKAPI_PTR* PFN_vkLatencySleepNV)(VkDevice device, VkSwapchainKHR swapchain,
                                                  const VkLatencySleepInfoNV* pSleepInfo);
typedef enum VkLatencyMarkerNV {
    VK_LATENCY_MARKER_SIMULATION_START_NV = 0,
    VK_LATENCY_MARKER_SIMULATION_END_NV = 1,
    VK_LATENCY_MARKER_RENDERSUBMIT_START_NV = 2,
    VK_LATENCY_MARKER_RENDERSUBMIT_END_NV = 3,
    VK_LATENCY_MARKER_PRESENT_START_NV = 4,
    VK_LATENCY_MARKER_PRESENT_END_NV = 5,
    VK_LATENCY_MARKER_INPUT_SAMPLE_NV = 6,
    // Keeps the enum 32 bits wide, so the marker structure keeps its layout.
    VK_LATENCY_MARKER_MAX_ENUM_NV = 0x7FFFFFFF
} VkLatencyMarkerNV;
typedef struct VkLatencySleepModeInfoNV {
    VkStructureType sType;
    const void* pNext;
    VkBool32 lowLatencyMode;
    VkBool32 lowLatencyBoost;
    // Microseconds between frames: 16667 gives about 60 per second, and 0 sets no limit.
    uint32_t minimumIntervalUs;
} VkLatencySleepModeInfoNV;
typedef struct VkSetLatencyMarkerInfoNV {
    VkStructureType sType;
    const void* pNext;
    uint64_t presentID;
    VkLatencyMarkerNV marker;
} VkSetLatencyMarkerInfoNV;
typedef VkResult(VKAPI_PTR* PFN_vkSetLatencySleepModeNV)(VkDevice device, VkSwapchainKHR swapchain,
                                                         const VkLatencySleepModeInfoNV* pSleepModeInfo);
typedef void(VKAPI_PTR* PFN_vkSetLatencyMarkerNV)(VkDevice device, VkSwapchainKHR swapchain,
                                                  const VkSetLatencyMarkerInfoNV* pLatencyMarkerInfo);
#endif

#ifndef VK_KHR_unified_image_layouts
#define VK_KHR_unified_image_layouts 1
#define VK_KHR_UNIFIED_IMAGE_LAYOUTS_EXTENSION_NAME "VK_KHR_unified_image_layouts"
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFIED_IMAGE_LAYOUTS_FEATURES_KHR =
    static_cast<VkStructureType>(1000527000);
typedef struct VkPhysicalDeviceUnifiedImageLayoutsFeaturesKHR {
    VkStructureType sType;
    void* pNext;
    VkBool32 unifiedImageLayouts;
    VkBool32 unifiedImageLayoutsVideo;
} VkPhysicalDeviceUnifiedImageLayoutsFeaturesKHR;
#endif

// Declared only by the Windows platform header; the name is all that is needed elsewhere.
#ifndef VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME
#define VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME "VK_EXT_full_screen_exclusive"
#endif
