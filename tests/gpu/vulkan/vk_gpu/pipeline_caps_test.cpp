/*
 * Checks how a device's extensions, features, properties and driver id turn into a PipelineCaps
 * record, and how ZEPH_SHADER_PATH overrides the choice of shader path. Capable() describes a
 * well-equipped device, Query() runs the real lookup on a fake driver holding just that device,
 * and Dynamic() flattens the dynamic state flags for comparison. The variable is read during the
 * lookup, so each test sets or unsets it before calling Query().
 */
#include <gtest/gtest.h>

#include "fake_devices.h"
#include "gpu/vulkan/vk_gpu/pipeline_caps.h"

namespace {

using Gpu::PipelineCaps;
using Gpu::ShaderPath;
using GpuTest::FakeDevice;
using GpuTest::FakeQueries;
using GpuTest::ScopedEnv;

// Case is ignored and spaces or tabs are dropped even inside the word, so "g p l" is accepted. The
// remaining word must match completely: "pipeline" is known, "pipelines" is not. Blank values and
// "auto" mean no override and are not reported as unrecognised.
TEST(ShaderPathOverride, AcceptedValuesAndSpacing) {
    struct Case {
        const char* value;
        std::optional<ShaderPath> path;
        bool unrecognised;
    } cases[] = {
        {nullptr, std::nullopt, false},
        {"", std::nullopt, false},
        {" \t ", std::nullopt, false},
        {"auto", std::nullopt, false},
        {" AUTO ", std::nullopt, false},
        {"objects", ShaderPath::Objects, false},
        {"object", ShaderPath::Objects, false},
        {"shader_object", ShaderPath::Objects, false},
        {"Shader_Object", ShaderPath::Objects, false},
        {"shader_objects", std::nullopt, true},
        {"gpl", ShaderPath::Gpl, false},
        {"  GpL\t", ShaderPath::Gpl, false},
        {"g p l", ShaderPath::Gpl, false},
        {"library", ShaderPath::Gpl, false},
        {"monolithic", ShaderPath::Monolithic, false},
        {"pipeline", ShaderPath::Monolithic, false},
        {"MONO", ShaderPath::Monolithic, false},
        {"pipelines", std::nullopt, true},
        {"off", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        ScopedEnv env("ZEPH_SHADER_PATH", c.value);
        std::optional<ShaderPath> path;
        // A marker text shows whether the function wrote here at all. Only a rejected value may
        // replace it, so that the caller can name it in a message.
        std::string raw = "untouched";
        Gpu::ReadShaderPathOverride(path, &raw);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(raw, c.unrecognised ? std::string(c.value) : "untouched");
    }
}

TEST(ShaderPathOverride, DisplayNames) {
    EXPECT_EQ(Gpu::ShaderPathName(ShaderPath::Objects), "objects");
    EXPECT_EQ(Gpu::ShaderPathName(ShaderPath::Gpl), "gpl");
    EXPECT_EQ(Gpu::ShaderPathName(ShaderPath::Monolithic), "monolithic");
    // The value 7 matches none of the three paths above, and the lookup must still return a name
    // for it.
    EXPECT_EQ(Gpu::ShaderPathName(static_cast<ShaderPath>(7)), "unknown");
}

// A device with full extended dynamic state 3, libraries with fast linking and, when asked,
// shader objects.
FakeDevice Capable(VkDriverId driver, bool objects, bool mesh = false) {
    FakeDevice d("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    d.Driver().driverID = driver;
    d.List(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    // Taken by reference, because the assignments below have to reach the struct stored in the
    // device.
    auto& e = d.Feature<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT);
    e.extendedDynamicState3DepthClipNegativeOneToOne = e.extendedDynamicState3DepthClampEnable = VK_TRUE;
    e.extendedDynamicState3RasterizationSamples = e.extendedDynamicState3AlphaToCoverageEnable = VK_TRUE;
    e.extendedDynamicState3ColorBlendEnable = e.extendedDynamicState3ColorBlendEquation = VK_TRUE;
    e.extendedDynamicState3ColorWriteMask = VK_TRUE;
    d.properties
        .Get<VkPhysicalDeviceExtendedDynamicState3PropertiesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_PROPERTIES_EXT)
        .dynamicPrimitiveTopologyUnrestricted = VK_TRUE;
    d.List(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME).List(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
    d.Feature<VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT>(
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT)
        .graphicsPipelineLibrary = VK_TRUE;
    // Fast linking is reported as a property, separately from the feature bit that makes libraries
    // available.
    d.properties
        .Get<VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT)
        .graphicsPipelineLibraryFastLinking = VK_TRUE;
    if (objects) {
        d.List(VK_EXT_SHADER_OBJECT_EXTENSION_NAME);
        d.Feature<VkPhysicalDeviceShaderObjectFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT)
            .shaderObject = VK_TRUE;
    }
    // Listing the extension is enough here; no mesh shader feature is set, and the driver rule in
    // the table below still sees it.
    if (mesh) {
        d.List(VK_EXT_MESH_SHADER_EXTENSION_NAME);
    }
    return d;
}

// Fills the record with a non-zero pattern first, so a field the lookup forgets to write does not
// pass as a plausible false. The extension list comes from the same fake device, which keeps the
// names and features consistent.
PipelineCaps Query(const FakeDevice& d) {
    FakeQueries q;
    q.devices.push_back(d);
    const auto extensions = q.Extensions(FakeQueries::Handle(0));
    PipelineCaps caps;
    std::memset(&caps, 0xAA, sizeof(caps));
    Gpu::QueryPipelineCaps(q, caps, FakeQueries::Handle(0), extensions.data(), static_cast<u32>(extensions.size()));
    return caps;
}

// Fields 5 to 12 in order.
std::array<bool, 8> Dynamic(const PipelineCaps& c) {
    // The table's expected arrays rely on this order. Index 1 is the negative-one-to-one depth
    // range, and indices 3 and 4 are samples and alpha to coverage, the ones that the driver rules
    // clear.
    return {c.unrestrictedTopology, c.depthClipNegativeOneToOne, c.depthClampEnable, c.rasterizationSamples,
            c.alphaToCoverageEnable, c.colorBlendEnable, c.colorBlendEquation, c.colorWriteMask};
}
constexpr std::array<bool, 8> kAll = {true, true, true, true, true, true, true, true};
constexpr std::array<bool, 8> kNone = {};

// A forced path comes first, then usable shader objects, then pipeline libraries, then monolithic
// pipelines. Forcing objects works even on a device that lists nothing, and then all dynamic
// states are taken as present. Forced monolithic on the AMD driver reads them from the extension
// instead, so that driver's two losses apply. Fast linking is reported only on the library path,
// even where the device has it.
TEST(PipelineCaps, PathAndDriverQuirks) {
    struct Case {
        const char* what;
        FakeDevice device;
        const char* env;
        ShaderPath path;
        bool forced;
        bool fastLinking;
        std::array<bool, 8> dynamic;
        bool intel;
    } cases[] = {
        {"shader objects win when usable", Capable(VK_DRIVER_ID_MESA_RADV, true), nullptr, ShaderPath::Objects, false,
         false, kAll, false},
        {"that NVIDIA driver without mesh shaders falls back to libraries",
         Capable(VK_DRIVER_ID_NVIDIA_PROPRIETARY, true), nullptr, ShaderPath::Gpl, false, true, kAll, false},
        {"that NVIDIA driver with mesh shaders keeps shader objects",
         Capable(VK_DRIVER_ID_NVIDIA_PROPRIETARY, true, true), nullptr, ShaderPath::Objects, false, false, kAll,
         false},
        {"AMD drivers lose dynamic samples and alpha to coverage", Capable(VK_DRIVER_ID_AMD_PROPRIETARY, false),
         nullptr, ShaderPath::Gpl, false, true, {true, true, true, false, false, true, true, true}, false},
        {"so does the open AMD driver", Capable(VK_DRIVER_ID_AMD_OPEN_SOURCE, false), nullptr, ShaderPath::Gpl, false,
         true, {true, true, true, false, false, true, true, true}, false},
        {"the Intel Windows driver also loses negative-one-to-one",
         Capable(VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS, false), nullptr, ShaderPath::Gpl, false, true,
         {true, false, true, false, false, true, true, true}, true},
        {"forced objects set every dynamic state without extended dynamic state 3",
         FakeDevice("Plain", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), "objects", ShaderPath::Objects, true, false, kAll,
         false},
        {"forced monolithic where objects are usable takes the states from the extension",
         Capable(VK_DRIVER_ID_AMD_PROPRIETARY, true), "monolithic", ShaderPath::Monolithic, true, false,
         {true, true, true, false, false, true, true, true}, false},
        {"a device listing no extensions", FakeDevice("Plain", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), nullptr,
         ShaderPath::Monolithic, false, false, kNone, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null entry unsets the variable, so the automatic choice is tested whatever the
        // surrounding environment holds.
        ScopedEnv env("ZEPH_SHADER_PATH", c.env);
        const PipelineCaps caps = Query(c.device);
        EXPECT_EQ(caps.path, c.path);
        EXPECT_EQ(caps.forcedByEnv, c.forced);
        EXPECT_EQ(caps.fastLinking, c.fastLinking);
        EXPECT_EQ(Dynamic(caps), c.dynamic);
        EXPECT_EQ(caps.intelWindowsDriver, c.intel);
        // None of these devices lists the maintenance extension, so the flag must be written as
        // false over the fill pattern.
        EXPECT_FALSE(caps.maintenance5);
    }
}

// Covers fields copied from four different places: core features, Vulkan 1.3 features, float
// control properties and an optional extension. Storage image reads without a format are left
// unset on the device and must come out false.
TEST(PipelineCaps, CoreFeaturesAndProperties) {
    ScopedEnv env("ZEPH_SHADER_PATH", nullptr);
    FakeDevice d("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    d.Core().depthBounds = VK_TRUE;
    d.Feature<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES)
        .pipelineCreationCacheControl = VK_TRUE;
    d.properties
        .Get<VkPhysicalDeviceFloatControlsProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES)
        .shaderSignedZeroInfNanPreserveFloat32 = VK_TRUE;
    d.List(VK_KHR_MAINTENANCE_5_EXTENSION_NAME);
    PipelineCaps caps = Query(d);
    EXPECT_TRUE(caps.depthBounds);
    EXPECT_FALSE(caps.storageImageReadWithoutFormat);
    EXPECT_TRUE(caps.pipelineCreationCacheControl);
    EXPECT_TRUE(caps.signedZeroInfNanPreserveFloat32);
    EXPECT_FALSE(caps.maintenance5) << "listed, but the feature is off";

    d.Feature<VkPhysicalDeviceMaintenance5FeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR)
        .maintenance5 = VK_TRUE;
    // Query() copies the device, so the change needs a new lookup. Only the feature bit differs
    // from the first one, which shows that the listed extension alone does not decide.
    EXPECT_TRUE(Query(d).maintenance5);
}

} // namespace
