/*
 * Checks that the machine running the tests has a Vulkan 1.3 device offering the swapchain, depth
 * clip control, push descriptor and conditional rendering extensions. The test creates a bare
 * instance, walks the physical devices and passes when a single device meets the whole list;
 * extensions spread over two devices do not add up. Notes on what is lacking are gathered on the
 * way and printed only when no device qualifies.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <vulkan/vulkan.h>

namespace {

constexpr const char* kRequiredDeviceExtensions[] = {
    VK_KHR_SWAPCHAIN_EXTENSION_NAME,
    VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME,
    VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME,
    VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME,
};

TEST(VulkanEnvironment, Vulkan13DeviceWithRequiredExtensions) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "zeph-test";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);

    uint32_t count = 0;
    // With a null array the call only yields the count, which sizes the vector for the second
    // call.
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    ASSERT_GT(count, 0u) << "no Vulkan device";

    bool found = false;
    std::string report;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(device, &props);
        uint32_t n = 0;
        vkEnumerateDeviceExtensionProperties(device, nullptr, &n, nullptr);
        std::vector<VkExtensionProperties> exts(n);
        vkEnumerateDeviceExtensionProperties(device, nullptr, &n, exts.data());
        bool all = props.apiVersion >= VK_API_VERSION_1_3;
        for (const char* required : kRequiredDeviceExtensions) {
            bool has = false;
            for (const auto& e : exts) {
                has = has || std::strcmp(e.extensionName, required) == 0;
            }
            if (!has) {
                report += std::string(props.deviceName) + " lacks " + required + "\n";
            }
            all = all && has;
        }
        found = found || all;
    }
    // Physical device handles belong to the instance and need no release of their own.
    vkDestroyInstance(instance, nullptr);
    EXPECT_TRUE(found) << report;
}

} // namespace
