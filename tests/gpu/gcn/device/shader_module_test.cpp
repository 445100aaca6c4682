/*
 * Feeds the SPIR-V that the translator emits for its fixtures to a real Vulkan driver and checks
 * that the driver takes it. The test fixture opens an instance and a device before a test and
 * closes them afterwards. In between, a translation fixture is prepared once, then emitted and
 * loaded twice, with the emitter's performance flag off and on. Compute fixtures go a step further
 * and are built into a pipeline, while the other shapes stop at the shader module. Nothing is
 * submitted to a queue, so only acceptance is checked, not results.
 */
#include <vulkan/vulkan.h>

#include <gtest/gtest.h>

#include "translate_fixtures.h"

namespace {

// A Vulkan 1.3 device on the first physical device the loader lists.
class Device : public ::testing::Test {
protected:
    void SetUp() override {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "zeph gcn test";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        info.pApplicationInfo = &app;
        ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
        // Room for one handle: with several devices the loader fills it and returns VK_INCOMPLETE,
        // which is accepted below; with none the count drops to 0 and the second assertion reports
        // it.
        u32 count = 1;
        VkPhysicalDevice physical = VK_NULL_HANDLE;
        const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, &physical);
        ASSERT_TRUE(listed == VK_SUCCESS || listed == VK_INCOMPLETE);
        ASSERT_EQ(count, 1u) << "no Vulkan device";
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queue;
        ASSERT_EQ(vkCreateDevice(physical, &deviceInfo, nullptr, &device), VK_SUCCESS);
    }
    // Googletest runs this even after a fatal failure in SetUp, so either handle may still be
    // null. The device must go before the instance it came from.
    void TearDown() override {
        if (device != VK_NULL_HANDLE) {
            vkDestroyDevice(device, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }

    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
};

TEST_F(Device, DriverAcceptsEveryTranslatedFixture) {
    for (const GcnTest::Fixture& fixture : GcnTest::TranslateFixtures()) {
        SCOPED_TRACE(fixture.name);
        const GcnTest::Prepared p = GcnTest::Prepare(fixture);
        for (bool performance : {false, true}) {
            Gcn::Words words;
            u64 mask = 0;
            std::string error;
            ASSERT_TRUE(Gcn::EmitSpirv(p.analysis, p.input, {}, words, mask, error, performance)) << error;
            VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
            // Vulkan wants the size in bytes, while the emitter counts 32-bit words.
            info.codeSize = words.size() * 4;
            info.pCode = words.data();
            VkShaderModule module = VK_NULL_HANDLE;
            ASSERT_EQ(vkCreateShaderModule(device, &info, nullptr, &module), VK_SUCCESS);
            if (fixture.shape == GcnTest::Shape::Compute) {
                // A compute stage can be compiled on its own: the driver builds the pipeline.
                VkPushConstantRange range{VK_SHADER_STAGE_ALL, 0, 128};
                VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
                // The range spans 128 bytes, the least that Vulkan requires a device to support
                // for push constants.
                layoutInfo.pushConstantRangeCount = 1;
                layoutInfo.pPushConstantRanges = &range;
                VkPipelineLayout layout = VK_NULL_HANDLE;
                ASSERT_EQ(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
                VkComputePipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
                pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
                pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
                pipelineInfo.stage.module = module;
                pipelineInfo.stage.pName = "main";
                pipelineInfo.layout = layout;
                VkPipeline pipeline = VK_NULL_HANDLE;
                // A non-fatal check, so the destroy calls below still run after a failure;
                // destroying a null pipeline is allowed and does nothing.
                EXPECT_EQ(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline),
                          VK_SUCCESS);
                vkDestroyPipeline(device, pipeline, nullptr);
                vkDestroyPipelineLayout(device, layout, nullptr);
            }
            vkDestroyShaderModule(device, module, nullptr);
        }
    }
}

} // namespace
