/*
 * Drives Gpu::CreateLogicalDevice against a scripted fake driver and checks the request it hands
 * to Vulkan: queues, extension names, the chained feature structs and the text and flags reported
 * back. Each test describes a device in q, calls Create(), then reads the recorded request through
 * Last(). Device descriptions, recorded requests and the context live in the fixture and carry
 * over between calls within one test, so a test can change one property and create again to
 * compare. Environment variables steer part of the behaviour, so the fixture unsets them first and
 * a test overrides them in a narrower scope.
 */
#include <gtest/gtest.h>

#include "fake_devices.h"
#include "gpu/vulkan/vk_gpu/logical_device.h"
#include "gpu/vulkan/vk_gpu/memory_overrides.h"
#include "support/log_capture.h"

namespace {

using GpuTest::CreatedDevice;
using GpuTest::FakeDevice;
using GpuTest::FakeQueries;
using GpuTest::ScopedEnv;

// Gathers the return value, the outputs that CreateLogicalDevice writes through its arguments, and
// the log of that one call. Being a value, it stays usable after a later Create().
struct Outcome {
    VkResult result;
    std::string text;
    bool unified;
    Gpu::PipelineCaps caps;
    std::string log;
};

// GoogleTest builds a new fixture for each test, so recorded requests and context flags do not
// leak between tests. Within one test they do persist, which is why the table-driven tests refill
// q.devices for each case.
class LogicalDevice : public ::testing::Test {
protected:
    // A null amd stands for a device that is no candidate for the depth workaround. The call is
    // made for handle 0, so a test must put its device at the front of q.devices first. The log
    // capture has to exist before the call, or the messages would be missed.
    Outcome Create(Gpu::Amd2xDepthWorkaround* amd = nullptr, Gpu::BringUpSwitches switches = {}) {
        Outcome o{};
        TestSupport::LogCapture capture;
        o.result = Gpu::CreateLogicalDevice(q, context, switches, FakeQueries::Handle(0), 0, extensions, o.unified,
                                            o.text, o.caps, amd);
        o.log = capture.Take();
        return o;
    }
    // Needs at least one recorded attempt, because back() on an empty vector is undefined. Refused
    // attempts are recorded too, so after a retry this is the second request. Use the reference
    // before the next Create() or clear().
    const CreatedDevice& Last() { return q.created.back(); }

    // A null value means unset. Without these three, a variable set in the developer's shell would
    // change the paths and extensions the tests expect.
    ScopedEnv path{"ZEPH_SHADER_PATH", nullptr};
    ScopedEnv depth{"ZEPH_AMD_DEPTH_2X", nullptr};
    ScopedEnv dedora{"ZEPH_DEDORA_GPU", nullptr};
    FakeQueries q;
    Gpu::VulkanContext context{};
    std::vector<const char*> extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
};

// Entry i of flags and counts describes family i, and requests holds pairs of family index and
// queue count. At most two queues are asked from a family: counts of 16, 3 and 8 give 2, while a
// count of 1 gives 1. In the second case family 1 is taken for transfers although family 2 offers
// more queues, so the first match wins over the larger one.
TEST_F(LogicalDevice, QueueRequests) {
    struct Case {
        const char* what;
        std::vector<VkQueueFlags> flags;
        std::vector<u32> counts;
        std::vector<std::pair<u32, u32>> requests;
    } cases[] = {
        {"one family with one queue", {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_SPARSE_BINDING_BIT},
         {1}, {{0, 1}}},
        {"a transfer family with sparse binding still counts",
         {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_SPARSE_BINDING_BIT,
          VK_QUEUE_TRANSFER_BIT | VK_QUEUE_SPARSE_BINDING_BIT, VK_QUEUE_TRANSFER_BIT},
         {16, 1, 4}, {{0, 2}, {1, 1}}},
        {"a family with compute never counts as transfer-only",
         {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_SPARSE_BINDING_BIT,
          VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, VK_QUEUE_TRANSFER_BIT | VK_QUEUE_PROTECTED_BIT},
         {3, 8, 8}, {{0, 2}, {2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // q outlives the loop, so without this the previous case's device would stay at index 0
        // and be the one opened.
        q.devices.clear();
        q.devices.push_back(FakeDevice("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU).Qualifying());
        // Drops whatever families the prepared device came with, so that indices in the expected
        // requests match the case's own lists.
        q.devices[0].families.clear();
        for (std::size_t i = 0; i < c.flags.size(); ++i) {
            // Timestamp bits and transfer granularity are the same for each family, leaving flags
            // and count as the only things that can decide the result.
            q.devices[0].families.push_back({c.flags[i], c.counts[i], 64, {1, 1, 1}});
        }
        ASSERT_EQ(Create().result, VK_SUCCESS);
        EXPECT_EQ(Last().queues, c.requests);
    }
}

// Separates features that must be on, features that follow the device and features that stay off.
// logicOp is switched on in the fake device and must reach the request, which shows that optional
// support is passed through.
TEST_F(LogicalDevice, CoreFeaturesAlwaysOnAndAsSupported) {
    FakeDevice d("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    d.Qualifying();
    d.Core().logicOp = VK_TRUE;
    d.Core().shaderStorageImageMultisample = VK_TRUE; // not asked for without interlock
    q.devices.push_back(d);
    ASSERT_EQ(Create().result, VK_SUCCESS);
    const auto core = Last().chain.Find<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    // The struct is dereferenced next, so its absence has to end the test here instead of only
    // being noted.
    ASSERT_TRUE(core);
    EXPECT_TRUE(core->features.sparseBinding && core->features.sparseResidencyBuffer);
    EXPECT_TRUE(core->features.logicOp && core->features.shaderInt64);
    EXPECT_FALSE(core->features.imageCubeArray);
    EXPECT_FALSE(core->features.shaderStorageImageMultisample);
    EXPECT_FALSE(core->features.sparseResidencyAliased);
    const auto v12 =
        Last().chain.Find<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    ASSERT_TRUE(v12);
    EXPECT_TRUE(v12->bufferDeviceAddress && v12->descriptorIndexing && v12->runtimeDescriptorArray);
    EXPECT_TRUE(v12->timelineSemaphore);
    EXPECT_FALSE(v12->hostQueryReset);
    const auto v13 =
        Last().chain.Find<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    ASSERT_TRUE(v13);
    EXPECT_TRUE(v13->dynamicRendering && v13->synchronization2 && v13->inlineUniformBlock);
    EXPECT_FALSE(v13->robustImageAccess);
    const auto cond = Last().chain.Find<VkPhysicalDeviceConditionalRenderingFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT);
    ASSERT_TRUE(cond);
    EXPECT_TRUE(cond->conditionalRendering);
    // Only the basic feature is wanted from this struct; the inherited variant must not come along
    // with it.
    EXPECT_FALSE(cond->inheritedConditionalRendering);
}

// Builds a device for the depth workaround with its two inputs adjustable: aliased sparse
// residency, which is a core feature, and compression control, which needs both the listed
// extension and its feature bit.
FakeDevice AmdDevice(bool aliased, bool compression) {
    FakeDevice d("AMD Radeon RX 6900 XT", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    d.Qualifying();
    d.Core().sparseResidencyAliased = aliased;
    if (compression) {
        d.List(VK_EXT_IMAGE_COMPRESSION_CONTROL_EXTENSION_NAME);
        d.Feature<VkPhysicalDeviceImageCompressionControlFeaturesEXT>(
             VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_COMPRESSION_CONTROL_FEATURES_EXT)
            .imageCompressionControl = VK_TRUE;
    }
    return d;
}

// Unset, empty and "auto" let the device decide: mode 5 with aliased residency, mode 0 without it,
// and compression control on in both. A named value is taken literally and leaves compression
// control off. "aliased" on a device without that support ends in mode 0 instead of requesting a
// missing feature.
TEST_F(LogicalDevice, Amd2xDepthModes) {
    struct Case {
        const char* value;
        bool aliasedSupported;
        u32 mode;
        bool compression;
    } cases[] = {
        {nullptr, true, 5, true}, {"", true, 5, true},         {"auto", false, 0, true},
        {"sparse", true, 1, false}, {"aliased", false, 0, false}, {"aliased", true, 5, false},
        {"off", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // Overrides the fixture's unset variable for this iteration only.
        ScopedEnv env("ZEPH_AMD_DEPTH_2X", c.value);
        q.devices.clear();
        q.devices.push_back(AmdDevice(c.aliasedSupported, true));
        // Starts from values that betray an untouched record: 9 is no expected mode, and true is
        // wrong for the cases that expect no compression control.
        Gpu::Amd2xDepthWorkaround amd{9, true};
        ASSERT_EQ(Create(&amd).result, VK_SUCCESS);
        EXPECT_EQ(amd.mode, c.mode);
        EXPECT_EQ(amd.imageCompressionControl, c.compression);
        EXPECT_EQ(Last().Has(VK_EXT_IMAGE_COMPRESSION_CONTROL_EXTENSION_NAME), c.compression);
        const auto core = Last().chain.Find<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
        // Checks both directions. In the "sparse" and "off" cases the device supports aliasing,
        // yet it must not be requested, because only mode 5 uses it.
        EXPECT_EQ(core->features.sparseResidencyAliased == VK_TRUE, c.mode == 5);
    }
}

// The device supports everything the workaround needs and the variable asks for it, so the null
// record alone must be what keeps the extension and the aliased feature out.
TEST_F(LogicalDevice, NonCandidateIgnoresTheWorkaroundVariable) {
    ScopedEnv env("ZEPH_AMD_DEPTH_2X", "aliased");
    q.devices.push_back(AmdDevice(true, true));
    ASSERT_EQ(Create(nullptr).result, VK_SUCCESS);
    EXPECT_FALSE(Last().Has(VK_EXT_IMAGE_COMPRESSION_CONTROL_EXTENSION_NAME));
    EXPECT_FALSE(
        Last().chain.Find<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2)->features.sparseResidencyAliased);
}

// The scripted result refuses the first creation; once the list is used up the fake succeeds. One
// Create() therefore has to make two attempts, the second without the workaround's extension and
// feature.
TEST_F(LogicalDevice, RefusedWorkaroundIsRetriedOnceWithout) {
    q.devices.push_back(AmdDevice(true, true));
    q.results = {VK_ERROR_FEATURE_NOT_PRESENT};
    Gpu::Amd2xDepthWorkaround amd{};
    const Outcome o = Create(&amd);
    EXPECT_EQ(o.result, VK_SUCCESS);
    // Both attempts are recorded, so index 0 is the refused request and Last() is the retry.
    ASSERT_EQ(q.created.size(), 2u);
    EXPECT_TRUE(q.created[0].Has(VK_EXT_IMAGE_COMPRESSION_CONTROL_EXTENSION_NAME));
    EXPECT_FALSE(Last().Has(VK_EXT_IMAGE_COMPRESSION_CONTROL_EXTENSION_NAME));
    EXPECT_FALSE(
        Last().chain.Find<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2)->features.sparseResidencyAliased);
    // The record has to describe the device that was really created. If it kept the first
    // attempt's mode, the caller would rely on features that are not enabled.
    EXPECT_EQ(amd.mode, 0u);
    EXPECT_FALSE(amd.imageCompressionControl);
    EXPECT_NE(o.log.find("AMD 2x depth: device creation failed with the workaround (-8). Retrying with standard "
                         "features."),
              std::string::npos);
    // The reported extension text must likewise come from the retry and not still name what was
    // dropped.
    EXPECT_EQ(o.text.find("image_compression"), std::string::npos);

    // A failure without a workaround to drop is returned as it is.
    q.created.clear();
    q.results = {VK_ERROR_EXTENSION_NOT_PRESENT};
    const Outcome plain = Create(nullptr);
    EXPECT_EQ(plain.result, VK_ERROR_EXTENSION_NOT_PRESENT);
    // The recorded requests were cleared before this call, so a count of 1 proves that there was
    // no second attempt.
    EXPECT_EQ(q.created.size(), 1u);
}

// Present id and present wait each need an extension and a feature bit. Low latency has only the
// extension name to list, so no feature is set for it.
FakeDevice Presenting(bool id, bool wait, bool lowLatency) {
    FakeDevice d("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    d.Qualifying();
    if (id) {
        d.List(VK_KHR_PRESENT_ID_EXTENSION_NAME);
        d.Feature<VkPhysicalDevicePresentIdFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR)
            .presentId = VK_TRUE;
    }
    if (wait) {
        d.List(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
        d.Feature<VkPhysicalDevicePresentWaitFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR)
            .presentWait = VK_TRUE;
    }
    if (lowLatency) {
        d.List(VK_NV_LOW_LATENCY_2_EXTENSION_NAME);
    }
    return d;
}

// Present id and present wait are enabled as a pair or not at all, and low latency depends on that
// pair. The first case lists low latency and present id, but with present wait absent all three
// extensions stay out.
TEST_F(LogicalDevice, PresentWaitAndLowLatency) {
    struct Case {
        const char* what;
        bool id, wait, low;
        bool presentIdWait, lowLatency2;
    } cases[] = {
        {"present id without present wait enables neither", true, false, true, false, false},
        {"both present extensions", true, true, false, true, false},
        {"low latency on top of both", true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        q.devices.clear();
        q.devices.push_back(Presenting(c.id, c.wait, c.low));
        // Both flags start as true so that a false result must have been written by the call. Left
        // at their defaults, a forgotten write could pass unnoticed.
        context.presentIdWait = context.lowLatency2 = true;
        ASSERT_EQ(Create().result, VK_SUCCESS);
        EXPECT_EQ(context.presentIdWait, c.presentIdWait);
        EXPECT_EQ(context.lowLatency2, c.lowLatency2);
        EXPECT_EQ(Last().Has(VK_KHR_PRESENT_ID_EXTENSION_NAME), c.presentIdWait);
        EXPECT_EQ(Last().Has(VK_KHR_PRESENT_WAIT_EXTENSION_NAME), c.presentIdWait);
        EXPECT_EQ(Last().Has(VK_NV_LOW_LATENCY_2_EXTENSION_NAME), c.lowLatency2);
    }
}

// The same device supports shader objects and extended dynamic state 3. Which of the two
// extensions is requested depends on the chosen shader path, so the test creates once with the
// automatic choice and once with a forced pipeline path.
TEST_F(LogicalDevice, ShaderObjectsRequestNoExtendedDynamicState3) {
    FakeDevice d("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    d.Qualifying().List(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME).List(VK_EXT_SHADER_OBJECT_EXTENSION_NAME);
    d.Feature<VkPhysicalDeviceShaderObjectFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT)
        .shaderObject = VK_TRUE;
    d.Feature<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT>(
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT)
        .extendedDynamicState3ColorWriteMask = VK_TRUE;
    q.devices.push_back(d);
    ASSERT_EQ(Create().result, VK_SUCCESS);
    EXPECT_TRUE(Last().Has(VK_EXT_SHADER_OBJECT_EXTENSION_NAME));
    EXPECT_FALSE(Last().Has(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME));

    // On the pipeline paths the extension comes with exactly the states the record allows.
    ScopedEnv env("ZEPH_SHADER_PATH", "monolithic");
    // Nothing about the device changes before this second creation, so the swapped extensions come
    // from the variable alone.
    ASSERT_EQ(Create().result, VK_SUCCESS);
    EXPECT_FALSE(Last().Has(VK_EXT_SHADER_OBJECT_EXTENSION_NAME));
    EXPECT_TRUE(Last().Has(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME));
    const auto e = Last().chain.Find<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->extendedDynamicState3ColorWriteMask);
    // The fake device reports only the colour write mask, so the request must not turn on the rest
    // of the struct.
    EXPECT_FALSE(e->extendedDynamicState3ColorBlendEnable);
}

// The fixture asks for the swapchain extension, but this device does not list it. It is therefore
// named after the enabled extensions with a marker. Each name is preceded by a space, including
// the first, so the comparison covers the separators too.
TEST_F(LogicalDevice, ExtensionTextInFinalOrderWithMissingNames) {
    FakeDevice d("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    d.Qualifying().Unlist(VK_KHR_SWAPCHAIN_EXTENSION_NAME).List(VK_KHR_MAINTENANCE_5_EXTENSION_NAME);
    d.Feature<VkPhysicalDeviceMaintenance5FeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR)
        .maintenance5 = VK_TRUE;
    q.devices.push_back(d);
    const Outcome o = Create();
    EXPECT_EQ(o.text,
              " VK_EXT_depth_clip_control VK_KHR_push_descriptor VK_EXT_conditional_rendering VK_KHR_maintenance5"
              " VK_KHR_swapchain (MISSING)");
    EXPECT_FALSE(o.unified);
}

// Counterpart to the core feature test: with fragment shader interlock available, multisampled
// storage images are requested, whereas support for them alone was not enough there.
TEST_F(LogicalDevice, UnifiedImageLayoutsAndInterlock) {
    FakeDevice d("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    d.Qualifying().List(VK_KHR_UNIFIED_IMAGE_LAYOUTS_EXTENSION_NAME);
    d.Feature<VkPhysicalDeviceUnifiedImageLayoutsFeaturesKHR>(
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFIED_IMAGE_LAYOUTS_FEATURES_KHR)
        .unifiedImageLayouts = VK_TRUE;
    d.List(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME).List(VK_EXT_POST_DEPTH_COVERAGE_EXTENSION_NAME);
    auto& interlock = d.Feature<VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT);
    // Both interlock kinds are offered on purpose, so that the later check shows a choice and not
    // a lack of support.
    interlock.fragmentShaderPixelInterlock = interlock.fragmentShaderSampleInterlock = VK_TRUE;
    d.Core().shaderStorageImageMultisample = d.Core().shaderStorageImageArrayDynamicIndexing = VK_TRUE;
    q.devices.push_back(d);
    const Outcome o = Create();
    EXPECT_TRUE(o.unified);
    const auto u = Last().chain.Find<VkPhysicalDeviceUnifiedImageLayoutsFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFIED_IMAGE_LAYOUTS_FEATURES_KHR);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->unifiedImageLayouts);
    EXPECT_FALSE(u->unifiedImageLayoutsVideo);
    const auto i = Last().chain.Find<VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT);
    ASSERT_TRUE(i);
    EXPECT_TRUE(i->fragmentShaderPixelInterlock);
    // The device supports sample interlock, so a false here means that only the pixel variant was
    // asked for.
    EXPECT_FALSE(i->fragmentShaderSampleInterlock);
    EXPECT_TRUE(Last().Has(VK_EXT_POST_DEPTH_COVERAGE_EXTENSION_NAME));
    EXPECT_TRUE(
        Last().chain.Find<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2)->features.shaderStorageImageMultisample);
}

// Asking for statistics on a device that lacks them must not make creation fail; it logs a line
// and leaves the context flag false. The device then gains the extension and its feature, and the
// same switches turn statistics on.
TEST_F(LogicalDevice, StatisticsOnlyWhereTheDeviceHasThem) {
    Gpu::BringUpSwitches stats{};
    stats.debugLevel = 2;
    stats.statistics = true;
    q.devices.push_back(FakeDevice("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU).Qualifying());
    Outcome o = Create(nullptr, stats);
    EXPECT_EQ(o.result, VK_SUCCESS);
    EXPECT_FALSE(Last().Has(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME));
    EXPECT_FALSE(context.pipelineStatistics);
    EXPECT_NE(o.log.find("TEMP stats: the device lacks VK_KHR_pipeline_executable_properties"), std::string::npos);

    // Edits the stored device in place, so the second creation differs from the first only in this
    // support.
    q.devices[0].List(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
    q.devices[0]
        .Feature<VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR)
        .pipelineExecutableInfo = VK_TRUE;
    o = Create(nullptr, stats);
    EXPECT_TRUE(Last().Has(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME));
    EXPECT_TRUE(context.pipelineStatistics);
    // Each Create() captures its own log, so the message from the first call cannot show up here.
    EXPECT_EQ(o.log.find("TEMP stats"), std::string::npos);
}

// The diagnostics are independent of each other: whatever the device lacks is left out and the
// rest is still enabled. The first creation has the diagnostics config extension listed with its
// feature off, the second has the feature on.
TEST_F(LogicalDevice, FaultDiagnosticsEnableWhatIsSupported) {
    Gpu::BringUpSwitches fault{};
    fault.debugLevel = 1;
    fault.faultDiagnostics = true;
    fault.diagnosticsConfig = true;
    FakeDevice d("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    d.Qualifying()
        .List(VK_EXT_DEVICE_FAULT_EXTENSION_NAME)
        .List(VK_EXT_DEVICE_ADDRESS_BINDING_REPORT_EXTENSION_NAME)
        .List(VK_NV_DEVICE_DIAGNOSTICS_CONFIG_EXTENSION_NAME);
    d.Feature<VkPhysicalDeviceAddressBindingReportFeaturesEXT>(
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT)
        .reportAddressBinding = VK_TRUE;
    q.devices.push_back(d);
    // The summary line is expected on stderr, not in Outcome::log, so it needs its own capture
    // around the call.
    testing::internal::CaptureStderr();
    ASSERT_EQ(Create(nullptr, fault).result, VK_SUCCESS);
    const std::string err = testing::internal::GetCapturedStderr();
    // Checkpoints print 0 because that extension was not listed, and diagnostics print 0 because
    // listing without the feature does not count.
    EXPECT_NE(err.find("TEMP fault: device_fault 1 checkpoints 0 diagnostics 0 binding report 1\n"), std::string::npos);
    EXPECT_TRUE(Last().Has(VK_EXT_DEVICE_FAULT_EXTENSION_NAME));
    EXPECT_FALSE(Last().Has(VK_NV_DEVICE_DIAGNOSTICS_CONFIG_EXTENSION_NAME)) << "its feature is off";
    const auto f =
        Last().chain.Find<VkPhysicalDeviceFaultFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT);
    ASSERT_TRUE(f);
    // For device fault the listed extension is enough. Its struct is still chained, carrying the
    // device's own false instead of claiming a feature that is not there.
    EXPECT_FALSE(f->deviceFault);
    const auto b = Last().chain.Find<VkPhysicalDeviceAddressBindingReportFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->reportAddressBinding);

    // push_back copied d, so changing d at this point would have no effect on the next creation.
    q.devices[0]
        .Feature<VkPhysicalDeviceDiagnosticsConfigFeaturesNV>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DIAGNOSTICS_CONFIG_FEATURES_NV)
        .diagnosticsConfig = VK_TRUE;
    testing::internal::CaptureStderr();
    ASSERT_EQ(Create(nullptr, fault).result, VK_SUCCESS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("diagnostics 1"), std::string::npos);
    const auto info = Last().chain.Find<VkDeviceDiagnosticsConfigCreateInfoNV>(
        VK_STRUCTURE_TYPE_DEVICE_DIAGNOSTICS_CONFIG_CREATE_INFO_NV);
    ASSERT_TRUE(info);
    // The flags are compared exactly, so adding or dropping a diagnostics option fails here.
    EXPECT_EQ(info->flags, 7u);
}

// A listed extension and debug level 1 are not enough for the memory report. The first creation
// lacks only the GPU override and must leave the extension out; the second adds the override and
// must include it.
TEST_F(LogicalDevice, MemoryReportWhileAGpuOverrideIsActive) {
    Gpu::BringUpSwitches level1{};
    level1.debugLevel = 1;
    q.devices.push_back(
        FakeDevice("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU).Qualifying().List(VK_EXT_DEVICE_MEMORY_REPORT_EXTENSION_NAME));
    ASSERT_EQ(Create(nullptr, level1).result, VK_SUCCESS);
    EXPECT_FALSE(Last().Has(VK_EXT_DEVICE_MEMORY_REPORT_EXTENSION_NAME));

    ScopedEnv env("ZEPH_DEDORA_GPU", "vram:2048");
    ASSERT_EQ(Create(nullptr, level1).result, VK_SUCCESS);
    EXPECT_TRUE(Last().Has(VK_EXT_DEVICE_MEMORY_REPORT_EXTENSION_NAME));
    const auto info = Last().chain.Find<VkDeviceDeviceMemoryReportCreateInfoEXT>(
        VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT);
    ASSERT_TRUE(info);
    // The driver calls this function for each memory event, so the create info must carry this
    // exact pointer.
    EXPECT_EQ(info->pfnUserCallback, &Gpu::OnDeviceMemoryReport);
    // This state lives outside the fixture, which does not reset it, so it can stay set for tests
    // that run later in the same process.
    EXPECT_TRUE(Gpu::MemoryReport.enabled);
}

} // namespace
