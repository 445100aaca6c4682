/*
 * Checks which physical device Gpu::ChooseDevice picks, what it reports about the ones it skips
 * and how it words a refusal, then which AMD cards Gpu::IsAmd2xDepthCandidate accepts. Devices are
 * FakeDevice values, often made to qualify first and then spoiled in one respect, and a
 * FakeQueries answers the queries about them without a driver. The order of FakeQueries::devices
 * matters, because the index of a device sets both its place in the enumeration and the handle a
 * test compares against. Lines and errors in the choice table are compared as whole strings, so a
 * change of wording or order in the chooser has to be matched here.
 */
#include <functional>
#include <gtest/gtest.h>

#include "fake_devices.h"
#include "gpu/vulkan/vk_gpu/device_choice.h"

namespace {

using GpuTest::FakeDevice;
using GpuTest::FakeQueries;

constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;

// Starts from the constructor's single full-featured queue family and adds the features and
// extensions of Qualifying, so a case can take one thing away and know that nothing else is
// missing.
FakeDevice Good(const char* name, VkPhysicalDeviceType type) {
    FakeDevice d(name, type);
    d.Qualifying();
    return d;
}

FakeDevice NoInt64(const char* name, VkPhysicalDeviceType type) {
    FakeDevice d = Good(name, type);
    // Core() returns a reference into the device's own store, so this changes what the Features
    // query reports. It has to follow Good, because Qualifying sets the same bit to VK_TRUE.
    d.Core().shaderInt64 = VK_FALSE;
    return d;
}

// Both hints begin with a space because they are appended straight after the full stop that ends
// the list of reasons. When both apply, the extension hint comes first.
constexpr const char* kExtensionHint =
    " Missing extensions (VK_*): update the GPU's Vulkan driver (on Linux, Mesa 24.1 or newer).";
constexpr const char* kFeatureHint = " Missing features: the GPU (or its driver) cannot run the game.";

// One row of the table. The devices come from a function, so they are built only when the loop
// reaches the row.
struct ChoiceCase {
    const char* what;
    std::function<std::vector<FakeDevice>()> devices;
    // Empty lets the chooser decide. A value stands for a path forced through ZEPH_SHADER_PATH,
    // which turns that path's extensions into requirements.
    std::optional<Gpu::ShaderPath> forced;
    int chosen; // index, or -1 for a refusal
    // Compared as a whole, so an empty list asserts that nothing was written, for instance about
    // an integrated GPU that was passed over.
    std::vector<std::string> lines;
    // The empty string for a successful choice, even when another device was skipped with a line.
    std::string error;
};

TEST(DeviceChoice, ChoiceAndRefusalRules) {
    const ChoiceCase cases[] = {
        {"two qualifying discrete GPUs: the first wins",
         [] { return std::vector{Good("D1", kDiscrete), Good("D2", kDiscrete)}; }, std::nullopt, 0, {}, ""},
        {"a second discrete GPU is still evaluated and its skip line written",
         [] { return std::vector{Good("D1", kDiscrete), NoInt64("D2", kDiscrete)}; }, std::nullopt, 0,
         {"Vulkan: skipped D2 lacks shaderInt64"}, ""},
        {"an integrated GPU after a chosen discrete one is passed over without a line",
         [] { return std::vector{Good("D1", kDiscrete), NoInt64("I1", kIntegrated)}; }, std::nullopt, 0, {}, ""},
        {"an integrated GPU before a discrete one is replaced by it",
         [] { return std::vector{Good("I1", kIntegrated), Good("D1", kDiscrete)}; }, std::nullopt, 1, {}, ""},
        {"a discrete GPU missing a feature beside a qualifying integrated one",
         [] { return std::vector{NoInt64("D1", kDiscrete), Good("I1", kIntegrated)}; }, std::nullopt, 1,
         {"Vulkan: skipped D1 lacks shaderInt64"}, ""},
        {"a missing extension also misses its feature",
         [] {
             FakeDevice d = Good("D1", kDiscrete);
             // Only the name is removed and the conditionalRendering bit stays on in the store.
             // The expected line still names both, so a feature counts as missing once its
             // extension is not listed.
             d.Unlist(VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME);
             return std::vector{d};
         },
         std::nullopt, -1, {"Vulkan: skipped D1 lacks VK_EXT_conditional_rendering conditionalRendering"},
         std::string("D1 lacks VK_EXT_conditional_rendering conditionalRendering.") + kExtensionHint + kFeatureHint},
        {"two failing devices: reasons joined",
         [] {
             FakeDevice a = NoInt64("D1", kDiscrete);
             FakeDevice b = Good("I1", kIntegrated);
             // Push descriptors bring no feature name of their own, so this device lacks just the
             // extension. The other device lacks just a feature, which is why the joined error
             // carries both hints, each of them once.
             b.Unlist(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
             return std::vector{a, b};
         },
         std::nullopt, -1, {"Vulkan: skipped D1 lacks shaderInt64", "Vulkan: skipped I1 lacks VK_KHR_push_descriptor"},
         std::string("D1 lacks shaderInt64; I1 lacks VK_KHR_push_descriptor.") + kExtensionHint + kFeatureHint},
        {"only devices older than 1.3",
         [] { return std::vector{FakeDevice("Old", kDiscrete, VK_API_VERSION_1_2)}; }, std::nullopt, -1,
         {"Vulkan: skipped Old: Vulkan 1.2 (1.3 required)"}, "No Vulkan 1.3 device presents to the window"},
        {"no device at all", [] { return std::vector<FakeDevice>{}; }, std::nullopt, -1, {},
         "No Vulkan 1.3 device presents to the window"},
        {"no presenting queue family",
         [] {
             FakeDevice d = Good("D1", kDiscrete);
             // The fake gives this one answer for all families of the device, so no queue family
             // is left to choose.
             d.presents = false;
             return std::vector{d};
         },
         std::nullopt, -1, {"Vulkan: skipped D1: no graphics queue presents to the window"},
         "No Vulkan 1.3 device presents to the window"},
        {"a family without sparse binding does not count",
         [] {
             FakeDevice d = Good("D1", kDiscrete);
             // Family 0 is the only one the constructor adds. Without the sparse bit it still has
             // graphics, compute and transfer, yet the device is refused with the same line as one
             // that cannot present.
             d.families[0].queueFlags &= ~VK_QUEUE_SPARSE_BINDING_BIT;
             return std::vector{d};
         },
         std::nullopt, -1, {"Vulkan: skipped D1: no graphics queue presents to the window"},
         "No Vulkan 1.3 device presents to the window"},
        {"forced shader objects on a device without them",
         [] { return std::vector{Good("D1", kDiscrete)}; }, Gpu::ShaderPath::Objects, -1,
         {"Vulkan: skipped D1 lacks VK_EXT_shader_object"},
         "D1 lacks VK_EXT_shader_object (required because ZEPH_SHADER_PATH=objects is set). Update the GPU's "
         "Vulkan driver or unset ZEPH_SHADER_PATH."},
        {"forced shader objects listed but with the feature off",
         [] {
             FakeDevice d = Good("D1", kDiscrete);
             // Listing the extension adds no feature structure to the store, so the shader object
             // query is left as the caller filled it. The expected text is the same as for a
             // device that does not list the extension.
             d.List(VK_EXT_SHADER_OBJECT_EXTENSION_NAME);
             return std::vector{d};
         },
         Gpu::ShaderPath::Objects, -1, {"Vulkan: skipped D1 lacks VK_EXT_shader_object"},
         "D1 lacks VK_EXT_shader_object (required because ZEPH_SHADER_PATH=objects is set). Update the GPU's "
         "Vulkan driver or unset ZEPH_SHADER_PATH."},
        {"forced pipeline libraries: both extensions named when absent",
         [] { return std::vector{Good("D1", kDiscrete)}; }, Gpu::ShaderPath::Gpl, -1,
         {"Vulkan: skipped D1 lacks VK_KHR_pipeline_library VK_EXT_graphics_pipeline_library"},
         "D1 lacks VK_KHR_pipeline_library VK_EXT_graphics_pipeline_library (required because "
         "ZEPH_SHADER_PATH=gpl is set). Update the GPU's Vulkan driver or unset ZEPH_SHADER_PATH."},
        {"forced path with a missing feature as well: the general text",
         [] { return std::vector{NoInt64("D1", kDiscrete)}; }, Gpu::ShaderPath::Objects, -1,
         {"Vulkan: skipped D1 lacks VK_EXT_shader_object shaderInt64"},
         std::string("D1 lacks VK_EXT_shader_object shaderInt64.") + kExtensionHint + kFeatureHint},
        {"forced monolithic asks for nothing more",
         [] { return std::vector{Good("D1", kDiscrete)}; }, Gpu::ShaderPath::Monolithic, 0, {}, ""},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeQueries q;
        q.devices = c.devices();
        // The null surface is enough because FakeQueries::PresentSupport ignores it.
        const Gpu::DeviceChoice choice = Gpu::ChooseDevice(q, VK_NULL_HANDLE, c.forced);
        if (c.chosen >= 0) {
            // Handles are derived from the index, so index 1 is expected as 0x2000. The cast is
            // fine for the sign because this branch has already ruled out -1.
            EXPECT_EQ(choice.device, FakeQueries::Handle(static_cast<std::size_t>(c.chosen)));
            EXPECT_EQ(choice.queueFamily, 0u);
        } else {
            EXPECT_EQ(choice.device, VK_NULL_HANDLE);
        }
        // Checked for choices and refusals alike, since a successful choice may still leave skip
        // lines.
        EXPECT_EQ(choice.lines, c.lines);
        EXPECT_EQ(choice.error, c.error);
    }
}

// Leaves the whole feature store of the device empty, so the one skip line has to name the missing
// features in the chooser's own order.
TEST(DeviceChoice, EveryRequiredFeatureIsNamedInOrder) {
    FakeQueries q;
    FakeDevice d("Bare", kDiscrete);
    // With these three listed, and the constructor's queue family in place, no extension or queue
    // reason can get into the line. A depthClipControl or conditionalRendering in it therefore
    // comes from the feature bit alone.
    d.List(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME)
        .List(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)
        .List(VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME);
    q.devices.push_back(d);
    const Gpu::DeviceChoice choice = Gpu::ChooseDevice(q, VK_NULL_HANDLE, std::nullopt);
    // timelineSemaphore is absent from the text although Qualifying turns it on. Using at(0) makes
    // an empty list throw instead of reading past its end.
    EXPECT_EQ(choice.lines.at(0),
              "Vulkan: skipped Bare lacks sparseBinding sparseResidencyBuffer shaderInt64 "
              "shaderStorageImageWriteWithoutFormat fragmentStoresAndAtomics sampleRateShading geometryShader "
              "shaderInt16 storageBuffer16BitAccess shaderInt8 storageBuffer8BitAccess scalarBlockLayout "
              "shaderStorageImageArrayNonUniformIndexing independentBlend dualSrcBlend depthClamp depthBiasClamp "
              "samplerAnisotropy occlusionQueryPrecise depthClipControl conditionalRendering");
}

TEST(DeviceChoice, FirstPresentingFamilyWithAllThreeFlags) {
    FakeQueries q;
    FakeDevice d = Good("D1", kDiscrete);
    // After this and the next statement family 0 has compute and transfer only, while families 1
    // and 2 are equal and complete. Presenting is true for all three, so the flags rule out 0 and
    // the order decides for 1.
    d.families.insert(d.families.begin(), {VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 4, 64, {1, 1, 1}});
    d.families.push_back(d.families.back());
    // The device is copied into the list, so its families must be final before this point.
    q.devices.push_back(d);
    EXPECT_EQ(Gpu::ChooseDevice(q, VK_NULL_HANDLE, std::nullopt).queueFamily, 1u);
}

// The accepted rows pair a device ID with a matching name. The same RX 6900 XT name passes with
// 0x73AF and fails with 0x73CF, and one trailing " Graphics" is tolerated where a doubled one is
// not. The last three rows repeat the first with just the driver, the vendor or the msaa2 flag
// changed, so each of these is shown to be needed by itself.
TEST(Amd2xDepth, CandidateTable) {
    struct Case {
        bool msaa2;
        VkDriverId driver;
        u32 vendor;
        u32 device;
        const char* name;
        bool candidate;
    } cases[] = {
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73AF, "AMD Radeon RX 6900 XT", true},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73BF, "AMD Radeon RX 6800 XT", true},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73BF, "AMD Radeon RX 6900 XT Graphics", true},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73EF, "AMD Radeon RX 6650 XT", true},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73FF, "AMD Radeon RX 6600M", true},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73FF, "AMD Radeon RX 6600", true},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73AF, "AMD Radeon RX 6800 XT", false},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73CF, "AMD Radeon RX 6900 XT", false},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73DF, "AMD Radeon RX 6700 XT", false},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73EF, "AMD Radeon RX 6650 XT Graphics Graphics", false},
        {true, VK_DRIVER_ID_AMD_OPEN_SOURCE, 0x1002, 0x73AF, "AMD Radeon RX 6900 XT", false},
        {true, VK_DRIVER_ID_AMD_PROPRIETARY, 0x10DE, 0x73AF, "AMD Radeon RX 6900 XT", false},
        {false, VK_DRIVER_ID_AMD_PROPRIETARY, 0x1002, 0x73AF, "AMD Radeon RX 6900 XT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkPhysicalDeviceProperties p{};
        p.vendorID = c.vendor;
        p.deviceID = c.device;
        // The structure starts zeroed and the copy stops one byte short of the array, so the name
        // stays terminated whatever its length.
        std::strncpy(p.deviceName, c.name, sizeof(p.deviceName) - 1);
        EXPECT_EQ(Gpu::IsAmd2xDepthCandidate(c.msaa2, p, c.driver), c.candidate);
    }
}

} // namespace
