/*
 * Checks how the ZEPH_DEDORA_GPU variable is parsed, how it and the memory heaps decide whether a
 * GPU counts as low on video memory, and how driver memory events are summed per heap. The parsed
 * override is kept in a global that is rewritten on each read, so results of one case must not
 * survive into the next. The heap decision works on fake devices with hand-built memory tables,
 * and the event test feeds a local report object directly, without a device.
 */
#include <gtest/gtest.h>
#include <limits>

#include "fake_devices.h"
#include "gpu/vulkan/vk_gpu/memory_overrides.h"

namespace {

using GpuTest::FakeDevice;
using GpuTest::FakeQueries;
using GpuTest::ScopedEnv;

constexpr u64 kGiB = 1ull << 30;

// "apu" must match exactly, including case and trailing spaces. After "vram:" the leading digits
// count as MiB and the rest is ignored, so "12abc" gives 12 MiB, while no digits give 0, meaning
// no limit. At level 0 the variable has no effect.
TEST(DedoraGpu, ValueRules) {
    struct Case {
        u32 level;
        const char* value;
        bool apu;
        u64 vram;
    } cases[] = {
        {1, "vram:4096", false, 4 * kGiB},
        {2, "vram:1", false, 1ull << 20},
        {1, "vram:", false, 0},
        {1, "vram:12abc", false, 12ull << 20},
        {1, "vram:x", false, 0},
        {1, "apu", true, 0},
        {1, "APU", false, 0},
        {1, "apu ", false, 0},
        {1, "VRAM:4096", false, 0},
        {0, "apu", false, 0},
        {0, "vram:4096", false, 0},
        {1, nullptr, false, 0},
        // Too many MiB for 64-bit bytes: saturated rather than wrapped to a small size.
        {1, "vram:17592186044416", false, std::numeric_limits<u64>::max()},
        {1, "vram:99999999999999999999999", false, std::numeric_limits<u64>::max()},
        {1, "vram:17592186044415", false, 17592186044415ull << 20},
    };
    // The overflow limit follows from the MiB shift: 17592186044416 is 2^44, and shifted left by
    // 20 it would be 2^64, one past the largest 64-bit value. One less still fits and must come
    // out exact.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " " << (c.value != nullptr ? c.value : "(unset)"));
        ScopedEnv env("ZEPH_DEDORA_GPU", c.value);
        // The return value and the global must agree. The rejected "APU" directly follows an
        // accepted "apu", so a flag left over from the earlier read would fail there.
        EXPECT_EQ(Gpu::ReadDedoraGpu(c.level), c.vram);
        EXPECT_EQ(Gpu::DedoraGpuOverride.apu, c.apu);
        EXPECT_EQ(Gpu::DedoraGpuOverride.vramBytes, c.vram);
    }
}

// Needs at least one heap, since type 0 points at the last one. A negative local_heap leaves the
// device without any device-local type.
FakeDevice WithHeaps(VkPhysicalDeviceType type, std::vector<u64> heaps, int local_heap) {
    FakeDevice d("GPU", type);
    d.memory.memoryHeapCount = static_cast<u32>(heaps.size());
    for (std::size_t i = 0; i < heaps.size(); ++i) {
        d.memory.memoryHeaps[i].size = heaps[i];
    }
    // A host-visible type first, so that the device-local one is not simply type 0.
    d.memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, static_cast<u32>(heaps.size() - 1)};
    d.memory.memoryTypeCount = 1;
    if (local_heap >= 0) {
        d.memory.memoryTypes[1] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, static_cast<u32>(local_heap)};
        // A second device-local type on heap 0 acts as a decoy. With heaps of 2 and 8 GiB and
        // local_heap 1, reading this type instead of the first would wrongly report low memory.
        d.memory.memoryTypes[2] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
        d.memory.memoryTypeCount = 3;
    }
    return d;
}

// A discrete GPU is low at 4 GiB or less in the deciding heap, or with no device-local memory. An
// integrated one is judged by the sum of its heaps, so 6 + 2 GiB is low and one byte more is not.
// The override acts as an upper limit: 8 GiB with "vram:4096" counts as 4, and 3 GiB with
// "vram:16384" stays 3.
TEST(LowVram, Thresholds) {
    constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    struct Case {
        const char* what;
        FakeDevice device;
        const char* dedora;
        bool low;
    } cases[] = {
        {"discrete with exactly 4 GiB", WithHeaps(kDiscrete, {64 * kGiB, 4 * kGiB}, 1), nullptr, true},
        {"discrete with 4 GiB and a byte", WithHeaps(kDiscrete, {64 * kGiB, 4 * kGiB + 1}, 1), nullptr, false},
        {"the first device-local type's heap decides", WithHeaps(kDiscrete, {2 * kGiB, 8 * kGiB}, 1), nullptr,
         false},
        {"discrete without device-local memory", WithHeaps(kDiscrete, {64 * kGiB}, -1), nullptr, true},
        {"8 GiB lowered to 4 GiB by the override", WithHeaps(kDiscrete, {64 * kGiB, 8 * kGiB}, 1), "vram:4096", true},
        {"the override never raises", WithHeaps(kDiscrete, {64 * kGiB, 3 * kGiB}, 1), "vram:16384", true},
        {"16 GiB asked on 12 GiB changes nothing", WithHeaps(kDiscrete, {64 * kGiB, 12 * kGiB}, 1), "vram:16384",
         false},
        {"apu override", WithHeaps(kDiscrete, {64 * kGiB, 24 * kGiB}, 1), "apu", true},
        {"integrated with heaps of exactly 8 GiB", WithHeaps(kIntegrated, {6 * kGiB, 2 * kGiB}, 0), nullptr, true},
        {"integrated with 8 GiB and a byte", WithHeaps(kIntegrated, {6 * kGiB, 2 * kGiB + 1}, 0), nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env("ZEPH_DEDORA_GPU", c.dedora);
        FakeQueries q;
        q.devices.push_back(c.device);
        // The test never parses the variable itself, so the override has to be picked up inside
        // this call.
        EXPECT_EQ(Gpu::IsLowVramGpu(q, FakeQueries::Handle(0), 1), c.low);
    }
    ScopedEnv env("ZEPH_DEDORA_GPU", "apu");
    FakeQueries none;
    // The "apu" override answers before a device is needed, so a null handle still gives true.
    EXPECT_TRUE(Gpu::IsLowVramGpu(none, VK_NULL_HANDLE, 1));
    EXPECT_FALSE(Gpu::IsLowVramGpu(none, VK_NULL_HANDLE, 0)) << "no override at level 0, no device";
}

// Allocations and imports add to their heap and are remembered by object id. Failed allocations
// and frees of unknown ids change nothing.
TEST(DeviceMemoryReport, EventsPerHeap) {
    Gpu::DeviceMemoryReport report;
    const auto event = [&](VkDeviceMemoryReportEventTypeEXT type, u64 id, u64 size, u32 heap) {
        VkDeviceMemoryReportCallbackDataEXT d{VK_STRUCTURE_TYPE_DEVICE_MEMORY_REPORT_CALLBACK_DATA_EXT};
        d.type = type;
        d.memoryObjectId = id;
        d.size = size;
        d.heapIndex = heap;
        Gpu::ApplyDeviceMemoryReport(report, d);
    };
    event(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT, 1, 100, 0);
    event(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_IMPORT_EXT, 2, 50, 1);
    // Heap 15 is the last one the table holds, so this and the next event cover both sides of its
    // limit.
    event(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT, 3, 7, 15);
    event(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT, 4, 9, 16); // beyond the table: ignored
    event(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATION_FAILED_EXT, 5, 1000, 0);
    event(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT, 99, 100, 0); // never reported allocated
    EXPECT_EQ(report.HeapBytes(0), 100u);
    EXPECT_EQ(report.HeapBytes(1), 50u);
    EXPECT_EQ(report.HeapBytes(15), 7u);
    EXPECT_EQ(report.objects.size(), 3u);

    // A free takes the recorded size and heap, whatever the event says.
    event(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT, 1, 1, 3);
    event(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_UNIMPORT_EXT, 2, 0, 0);
    EXPECT_EQ(report.HeapBytes(0), 0u);
    EXPECT_EQ(report.HeapBytes(1), 0u);
    // The free event named heap 3 with size 1; trusting it would have left 100 bytes on heap 0 and
    // disturbed this one.
    EXPECT_EQ(report.HeapBytes(3), 0u);
    event(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT, 1, 1, 0); // twice: nothing more
    EXPECT_EQ(report.HeapBytes(0), 0u);
    // Only object 3, on heap 15, was never freed.
    EXPECT_EQ(report.objects.size(), 1u);
}

} // namespace
