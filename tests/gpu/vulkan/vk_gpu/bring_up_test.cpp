/*
 * Brings up a Vulkan instance, surface, device and queue against a hidden SDL window and checks
 * both the resulting context and the log lines written on the way. The fixture owns the window and
 * the context, and tears them down in dependency order after each test, or midway when a test
 * needs a second bring-up. Most cases use the machine's own driver, expected to be lavapipe, while
 * the refusal case supplies fake device queries. Environment overrides are scoped objects, so they
 * have to be in place before bring-up runs.
 */
#include <SDL.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>

#include "fake_devices.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using GpuTest::ScopedEnv;

// A hidden SDL window on the X server (Xvfb in CI) and what bring-up made with it.
class VulkanBringUp : public ::testing::Test {
protected:
    // googletest calls TearDown even after a skip or a fatal failure in here, so the cleanup must
    // cope with a window and handles that were not made.
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (the suite runs under Xvfb)";
        }
        // The test helper selects SDL's dummy video driver, which has no Vulkan surfaces.
        ASSERT_EQ(SDL_VideoInit("x11"), 0) << SDL_GetError();
        window = SDL_CreateWindow("zeph test", 0, 0, 320, 240, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
    }
    void TearDown() override {
        DestroyWindowAndContext();
        SDL_VideoQuit();
    }
    // Device and surface go before the instance they belong to, and the window goes after its
    // surface. Each handle is tested first, which covers a bring-up that stopped halfway. Nulling
    // them afterwards makes a second call harmless, as when TearDown follows Again.
    void DestroyWindowAndContext() {
        if (context.device != VK_NULL_HANDLE) {
            vkDestroyDevice(context.device, nullptr);
        }
        if (context.surface != VK_NULL_HANDLE) {
            vkDestroySurfaceKHR(context.instance, context.surface, nullptr);
        }
        if (context.instance != VK_NULL_HANDLE) {
            vkDestroyInstance(context.instance, nullptr);
        }
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
        context.device = VK_NULL_HANDLE;
        context.surface = VK_NULL_HANDLE;
        context.instance = VK_NULL_HANDLE;
        window = nullptr;
    }
    // A second bring-up in the same test starts from a fresh window; the video subsystem stays up,
    // since shutting SDL's video down unloads the Vulkan loader under the driver's threads.
    void Again() {
        DestroyWindowAndContext();
        window = SDL_CreateWindow("zeph test", 0, 0, 320, 240, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
    }
    // Runs bring-up and returns the log lines it wrote.
    std::vector<std::string> Run(u32 level = 0, bool hdr = false) {
        // The capture has to exist before InitVulkan so that it sees the first line. An exception
        // from bring-up passes through to the test.
        TestSupport::LogCapture log;
        Gpu::InitVulkan(context, window, hdr, false, level);
        return log.TakeLines();
    }
    // Returns the first line with the prefix, or an empty string when there is none, so an empty
    // result means that nothing of the kind was logged.
    static std::string Starting(const std::vector<std::string>& lines, std::string_view prefix) {
        for (const std::string& l : lines) {
            if (l.starts_with(prefix)) {
                return l;
            }
        }
        return {};
    }

    // Fixture members are built before SetUp and destroyed after TearDown, so these settings cover
    // the whole test. An override made inside a test is nested within them.
    ScopedEnv path{"ZEPH_SHADER_PATH", nullptr};
    ScopedEnv dedora{"ZEPH_DEDORA_GPU", nullptr};
    SDL_Window* window = nullptr;
    Gpu::VulkanContext context{};
};

TEST_F(VulkanBringUp, LavapipeContextAndItsLines) {
    const auto lines = Run();
    ASSERT_NE(context.device, VK_NULL_HANDLE);
    ASSERT_NE(context.queue, VK_NULL_HANDLE);
    EXPECT_NE(context.surface, VK_NULL_HANDLE);
    EXPECT_FALSE(context.fullScreenExclusive);
    EXPECT_FALSE(context.presentIdWait);
    EXPECT_FALSE(context.lowLatency2);

    // What the driver says of itself, asked directly.
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
    vkGetPhysicalDeviceProperties2(context.physicalDevice, &props);
    // Fatal on another driver, because the extension list and capability flags expected below are
    // lavapipe's.
    ASSERT_EQ(driver.driverID, VK_DRIVER_ID_MESA_LLVMPIPE) << "the suite runs on lavapipe";
    // Device name and driver text are read from the driver, so they can change without breaking
    // the test. The extensions and their order are fixed here.
    EXPECT_EQ(Starting(lines, "Vulkan device: "),
              std::string("Vulkan device: ") + props.properties.deviceName + " (llvmpipe " + driver.driverInfo +
                  "); extensions: VK_EXT_depth_clip_control VK_KHR_push_descriptor VK_EXT_conditional_rendering "
                  "VK_EXT_shader_object VK_KHR_maintenance5 VK_KHR_swapchain");
    EXPECT_EQ(Starting(lines, "Vulkan shader path: "),
              "Vulkan shader path: objects [auto] (cache_control true m5 true fast_link false unrestricted_topo true "
              "depth_bounds false storage_read_nofmt true | eds3: neg_one true clamp true samples true a2c true "
              "blend_en true blend_eq true mask true)");
    EXPECT_EQ(Starting(lines, "Vulkan Unified Image Layouts: "), "Vulkan Unified Image Layouts: not supported (disabled)");
    const std::string memory = Starting(lines, "Memory: RAM ");
    EXPECT_NE(memory.find(" MB available, commit limit "), std::string::npos) << memory;
    EXPECT_EQ(memory.find("integrated"), std::string::npos) << "lavapipe is a CPU device";
    EXPECT_TRUE(Starting(lines, "Vulkan: skipped").empty());

    // The queue takes work.
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(context.device, &fi, nullptr, &fence), VK_SUCCESS);
    {
        // The submit holds the context's queue mutex, as Vulkan requires one queue to be used by
        // one thread at a time.
        std::lock_guard lock(context.queueMutex);
        // A submission with no batches does no work but still signals the fence, which is enough
        // to show that the queue runs.
        ASSERT_EQ(vkQueueSubmit(context.queue, 0, nullptr, fence), VK_SUCCESS);
    }
    EXPECT_EQ(vkWaitForFences(context.device, 1, &fence, VK_TRUE, 120'000'000'000ull), VK_SUCCESS);
    // The fence belongs to the device and has to go before TearDown destroys it.
    vkDestroyFence(context.device, fence, nullptr);
}

TEST_F(VulkanBringUp, ForcedAndUnrecognisedShaderPaths) {
    {
        // Blanks, capitals and the short form are all part of the check: " Mono " must select the
        // monolithic path and name the variable as the source.
        ScopedEnv env("ZEPH_SHADER_PATH", " Mono ");
        const auto lines = Run();
        // rfind with position 0 can match only at the start, so a result of 0 means that the line
        // begins with this text.
        EXPECT_EQ(Starting(lines, "Vulkan shader path: ").rfind("Vulkan shader path: monolithic [ZEPH_SHADER_PATH] (", 0),
                  0u);
        // A forced monolithic path must also leave the shader object extension off the device, not
        // merely unused.
        EXPECT_EQ(Starting(lines, "Vulkan device: ").find("VK_EXT_shader_object"), std::string::npos);
    }
    // The context still holds the first device, so it has to be emptied before InitVulkan fills it
    // again. The inner override has ended with its block by now.
    Again();
    ScopedEnv env("ZEPH_SHADER_PATH", "shader_objects");
    const auto lines = Run();
    // The complaint must be the first line logged, before the device is described. The value is
    // then dropped and the choice falls back to auto, which picks objects.
    EXPECT_EQ(lines.at(0), "Ignoring unrecognized ZEPH_SHADER_PATH='shader_objects' (expected auto, objects, gpl, or "
                           "monolithic)");
    EXPECT_EQ(Starting(lines, "Vulkan shader path: ").rfind("Vulkan shader path: objects [auto] (", 0), 0u);
}

TEST_F(VulkanBringUp, DebugLevelTwoWithoutAValidationLayer) {
    // An empty layer directory hides any installed validation layer from the loader, so the test
    // behaves the same on each machine. The directory is declared before the override that names
    // it and so outlives it.
    TestSupport::TempDir noLayers;
    ScopedEnv layers("VK_LAYER_PATH", noLayers.path().c_str());
    ScopedEnv stats("ZEPH_TEMP_STATS", nullptr);
    ScopedEnv fault("ZEPH_TEMP_FAULT", nullptr);
    ScopedEnv validate("ZEPH_VK_VALIDATE", nullptr);
    // The fault line goes to stderr while the others go to the log, so the two are captured
    // separately.
    testing::internal::CaptureStderr();
    const auto lines = Run(2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(context.device, VK_NULL_HANDLE) << "debug level 2 still brings up a device";
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Vulkan validation requested, but VK_LAYER_KHRONOS_validation is not available"),
              lines.end());
    EXPECT_NE(err.find("TEMP fault: device_fault 0 checkpoints 0 diagnostics 0 binding report 0\n"), std::string::npos)
        << err;
    EXPECT_FALSE(Starting(lines, "TEMP stats: ").empty()) << "lavapipe lacks pipeline executable properties";
}

TEST_F(VulkanBringUp, RefusalReachesTheCaller) {
    GpuTest::FakeQueries fakes;
    GpuTest::FakeDevice old("Old GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_1);
    // The only device on offer reports Vulkan 1.1, below the required 1.3, so selection ends with
    // no candidate.
    fakes.devices.push_back(old);
    TestSupport::LogCapture log;
    try {
        // Calls InitVulkan directly because Run has no parameter for the fake queries. FAIL is
        // reached only if nothing is thrown.
        Gpu::InitVulkan(context, window, false, false, 0, &fakes);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No Vulkan 1.3 device presents to the window");
    }
    EXPECT_TRUE(log.Contains("Vulkan: skipped Old GPU: Vulkan 1.1 (1.3 required)"));
    EXPECT_EQ(context.device, VK_NULL_HANDLE);
}

} // namespace

namespace {

TEST_F(VulkanBringUp, ValidationLayerWhenInstalled) {
    // The first call asks for the count, the second fills the array. With no layers at all the
    // search finds nothing and the test is skipped.
    u32 count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    bool installed = false;
    for (const VkLayerProperties& l : layers) {
        // Going through string_view compares the characters; a bare == would compare two
        // addresses.
        installed = installed || std::string_view(l.layerName) == "VK_LAYER_KHRONOS_validation";
    }
    if (!installed) {
        GTEST_SKIP() << "no validation layer on this machine";
    }
    ScopedEnv validate("ZEPH_VK_VALIDATE", "1");
    const auto lines = Run(1);
    ASSERT_NE(context.device, VK_NULL_HANDLE);
    // The same line that the missing-layer test expects must be absent here, which shows that the
    // layer was found.
    EXPECT_EQ(std::find(lines.begin(), lines.end(),
                        "Vulkan validation requested, but VK_LAYER_KHRONOS_validation is not available"),
              lines.end());
}

} // namespace

namespace {

TEST_F(VulkanBringUp, WindowWithoutVulkanIsRefusedWithTheWindowSystemsText) {
    SDL_Window* plain = SDL_CreateWindow("zeph test", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(plain, nullptr) << SDL_GetError();
    std::string text;
    // The text is copied out because the exception ends with its handler, and the extra window can
    // then be destroyed before the checks. If nothing is thrown, `text` stays empty and the
    // comparison fails.
    try {
        Gpu::InitVulkan(context, plain, false, false, 0);
    } catch (const std::runtime_error& e) {
        text = e.what();
    }
    SDL_DestroyWindow(plain);
    // SDL refuses to name instance extensions for a window made without Vulkan.
    EXPECT_EQ(text, "SDL_Vulkan_GetInstanceExtensions: The specified window isn't a Vulkan window");
    // The refusal has to come before an instance exists, so there is nothing from it to clean up.
    EXPECT_EQ(context.instance, VK_NULL_HANDLE);
}

} // namespace
