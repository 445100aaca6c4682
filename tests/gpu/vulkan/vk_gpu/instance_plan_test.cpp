/*
 * Covers the decisions and texts around bringing up Vulkan, without creating an instance or a
 * device. Two tables feed plain values to Gpu::ReadBringUpSwitches and Gpu::PlanInstance and
 * compare the outcome field by field. The other tests pin the wording of failure, memory and
 * shader path lines. Only the switch test touches state shared by the process, the environment,
 * and it does so through ScopedEnv, so each row puts back what it found.
 */
#include <gtest/gtest.h>
#include <stdexcept>

#include "fake_devices.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"

namespace {

using GpuTest::ScopedEnv;
using Strings = std::vector<std::string>;

// The level sets the default and the variable can override it above level 0. Level 0 stays off
// even with "1", level 1 is off until "1" is given, and level 2 is on unless the value is "0", so
// "yes" leaves it on.
TEST(BringUpSwitches, ValidationByLevel) {
    struct Case {
        u32 level;
        const char* value;
        bool validation;
    } cases[] = {
        {0, "1", false}, {0, nullptr, false}, {1, nullptr, false}, {1, "0", false},
        {1, "1", true},  {2, nullptr, true},  {2, "0", false},     {2, "yes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " " << (c.value != nullptr ? c.value : "(unset)"));
        // Has to exist before the switches are read. It is destroyed at the end of each pass, so
        // no value carries over into the next row; a null value tests the variable as unset.
        ScopedEnv env("ZEPH_VK_VALIDATE", c.value);
        EXPECT_EQ(Gpu::ReadBringUpSwitches(c.level).validation, c.validation);
    }
}

TEST(InstancePlan, LayersAndExtensions) {
    // What the window system asks for. These names come first in the expected extensions of every
    // row that uses them.
    const Strings sdl = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    // The extensions offered without any layer. Rows that pass sdl in this place instead model a
    // driver without debug utils.
    const Strings all = {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_debug_utils", "VK_EXT_swapchain_colorspace",
                         "VK_KHR_get_surface_capabilities2"};
    // An offer lists, in order, the window system's extensions, the installed layers, the
    // extensions available without a layer and those the validation layer brings; two rows add the
    // layer's version, and one of them a final false for forced pipelines. That last value decides
    // the outcome for 1.3.239: the layer is left out by default but enabled when it need not
    // follow shader objects.
    struct Case {
        const char* what;
        Gpu::InstanceOffer offer;
        Gpu::BringUpSwitches switches;
        bool hdr;
        Strings layers;
        // Order counts, and a name the window system already gave is not repeated. In the HDR row
        // where it names the colour space itself, that name keeps its early place.
        Strings extensions;
        Strings lines;
        // The driver messenger is expected where debug utils are offered without the layer, so it
        // is off when only the layer has them. The binding messenger follows the third value of
        // the row's switches.
        bool driver, validation, binding;
    } cases[] = {
        {"plain", {sdl, {}, all, {}}, {}, false, {},
         {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_debug_utils", "VK_KHR_get_surface_capabilities2"}, {},
         true, false, false},
        {"hdr adds the colour spaces", {sdl, {}, all, {}}, {}, true, {},
         {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_debug_utils", "VK_EXT_swapchain_colorspace",
          "VK_KHR_get_surface_capabilities2"},
         {}, true, false, false},
        {"hdr with the window system already naming them",
         {{"VK_KHR_surface", "VK_EXT_swapchain_colorspace"}, {}, all, {}}, {}, true, {},
         {"VK_KHR_surface", "VK_EXT_swapchain_colorspace", "VK_EXT_debug_utils", "VK_KHR_get_surface_capabilities2"},
         {}, true, false, false},
        {"validation wanted but the layer is not installed", {sdl, {"VK_LAYER_MESA_overlay"}, all, {}},
         {2, true, false, false, false, false}, false, {},
         {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_debug_utils", "VK_KHR_get_surface_capabilities2"},
         {"Vulkan validation requested, but VK_LAYER_KHRONOS_validation is not available"}, true, false, false},
        {"validation layer enabled, its handle wrapping off",
         {sdl, {"VK_LAYER_KHRONOS_validation"}, all, {"VK_EXT_debug_utils", "VK_EXT_validation_features"}},
         {2, true, true, false, false, false}, false, {"VK_LAYER_KHRONOS_validation"},
         {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_validation_features", "VK_EXT_debug_utils",
          "VK_KHR_get_surface_capabilities2"},
         {}, true, true, true},
        {"debug utils only from the layer",
         {sdl, {"VK_LAYER_KHRONOS_validation"}, sdl, {"VK_EXT_debug_utils", "VK_EXT_validation_features"}},
         {2, true, true, false, false, false}, false, {"VK_LAYER_KHRONOS_validation"},
         {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_validation_features", "VK_EXT_debug_utils"}, {}, false,
         true, true},
        {"a layer that cannot leave the handles unwrapped is left out",
         {sdl, {"VK_LAYER_KHRONOS_validation"}, all, {"VK_EXT_debug_utils"}}, {2, true, false, false, false, false},
         false, {}, {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_debug_utils", "VK_KHR_get_surface_capabilities2"},
         {"Vulkan validation requested, but VK_LAYER_KHRONOS_validation cannot leave the driver's handles unwrapped "
          "(no VK_EXT_validation_features); validation stays off"},
         true, false, false},
        {"fault diagnostics without any debug utils to enable: not asked for", {sdl, {}, sdl, {}},
         {1, false, true, true, false, false}, false, {}, {"VK_KHR_surface", "VK_KHR_xlib_surface"}, {}, false, false,
         true},
        {"a layer older than shader objects is left out",
         {sdl, {"VK_LAYER_KHRONOS_validation"}, all, {"VK_EXT_debug_utils", "VK_EXT_validation_features"},
          VK_MAKE_API_VERSION(0, 1, 3, 239)},
         {2, true, false, false, false, false}, false, {},
         {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_debug_utils", "VK_KHR_get_surface_capabilities2"},
         {"Vulkan validation requested, but VK_LAYER_KHRONOS_validation 1.3.239 predates shader objects, which it "
          "cannot follow; validation stays off (ZEPH_SHADER_PATH=gpl draws without them)"},
         true, false, false},
        {"an older layer while pipelines are forced",
         {sdl, {"VK_LAYER_KHRONOS_validation"}, all, {"VK_EXT_debug_utils", "VK_EXT_validation_features"},
          VK_MAKE_API_VERSION(0, 1, 3, 239), false},
         {2, true, false, false, false, false}, false, {"VK_LAYER_KHRONOS_validation"},
         {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_validation_features", "VK_EXT_debug_utils",
          "VK_KHR_get_surface_capabilities2"},
         {}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Gpu::InstancePlan plan = Gpu::PlanInstance(c.offer, c.switches, c.hdr);
        EXPECT_EQ(plan.layers, c.layers);
        EXPECT_EQ(plan.extensions, c.extensions);
        EXPECT_EQ(plan.lines, c.lines);
        EXPECT_EQ(plan.driverMessenger, c.driver);
        EXPECT_EQ(plan.validationMessenger, c.validation);
        EXPECT_EQ(plan.bindingMessenger, c.binding);
        // Shares the validation column on purpose: in these rows handle wrapping is turned off
        // exactly when the layer is enabled. A layer without VK_EXT_validation_features cannot do
        // that and is left out with a line.
        EXPECT_EQ(plan.uniqueHandlesOff, c.validation);
    }
}

TEST(CheckVk, FailureText) {
    EXPECT_NO_THROW(Gpu::CheckVk(VK_SUCCESS, "x"));
    // VK_INCOMPLETE is a positive code, so it is not an error and must not throw.
    EXPECT_NO_THROW(Gpu::CheckVk(VK_INCOMPLETE, "x"));
    try {
        Gpu::CheckVk(VK_ERROR_DEVICE_LOST, "Create Vulkan device");
        // Reached only if CheckVk returns. It ends the test there, so a missing exception cannot
        // pass unnoticed.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Create Vulkan device failed: -4");
    }
    // The number is the raw VkResult value, -7 for this error and -4 for the lost device above.
    EXPECT_EQ(Gpu::FormatVkFailure("Create Vulkan instance", VK_ERROR_EXTENSION_NOT_PRESENT),
              "Create Vulkan instance failed: -7");
}

TEST(VulkanMemoryLine, Parts) {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 3;
    memory.memoryHeaps[0] = {4ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryHeaps[1] = {32ull << 30, 0};
    // The extra 512 KiB is half a megabyte and must be rounded away. The expected 8192 MB is the
    // largest device-local heap: not the 12288 MB sum of both, and not the 32 GiB heap, which
    // lacks the flag.
    memory.memoryHeaps[2] = {(8ull << 30) + (1 << 19), VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    // RAM is passed in megabytes, while the optional pair is in bytes: 20 GiB plus 5 bytes prints
    // as 20480 MB and 40 GiB as 40960 MB.
    EXPECT_EQ(Gpu::FormatMemoryLine(32000, std::pair<u64, u64>{(20ull << 30) + 5, 40ull << 30}, memory,
                                    VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU),
              "Memory: RAM 32000 MB (20480 MB available, commit limit 40960 MB), VRAM 8192 MB");
    // Heap 2 keeps its size and flag but now lies beyond the count. With the flag of heap 0
    // cleared as well, no device-local heap remains, so 0 MB also shows that the count is
    // respected.
    memory.memoryHeapCount = 2;
    memory.memoryHeaps[0].flags = 0;
    // Without the pair the bracketed part after the RAM size disappears, and the integrated type
    // adds the closing note.
    EXPECT_EQ(Gpu::FormatMemoryLine(16000, std::nullopt, memory, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU),
              "Memory: RAM 16000 MB, VRAM 0 MB (integrated GPU: part of the RAM)");
}

TEST(ShaderPathLine, Format) {
    // Starts with all flags false, so the three true values in the line can come only from the
    // fields set below, the last of them printed as "mask".
    Gpu::PipelineCaps caps{};
    caps.path = Gpu::ShaderPath::Gpl;
    caps.forcedByEnv = true;
    caps.fastLinking = true;
    caps.colorWriteMask = true;
    EXPECT_EQ(Gpu::FormatShaderPathLine(caps),
              "Vulkan shader path: gpl [ZEPH_SHADER_PATH] (cache_control false m5 false fast_link true "
              "unrestricted_topo false depth_bounds false storage_read_nofmt false | eds3: neg_one false clamp false "
              "samples false a2c false blend_en false blend_eq false mask true)");
    caps.forcedByEnv = false;
    // Looks only for the start of the line, because the flags were compared in full above. The tag
    // changes from the variable's name to "auto" when the path was not forced.
    EXPECT_NE(Gpu::FormatShaderPathLine(caps).find("gpl [auto] ("), std::string::npos);
}

} // namespace
