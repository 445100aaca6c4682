// The device-lost report over a fake driver fault record and checkpoints, the naming of handles,
// and the capability lines' edge cases over made-up facts. No device is needed.
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "diagnostics/debug_report.h"

#include "gpu/vulkan/renderer/capability_report.h"
#include "gpu/vulkan/vk_gpu/debug_messages.h"
#include "host/thread.h"
#include "support/log_capture.h"

namespace {

template <typename T>
T FakeHandle(u64 v) {
    // The number is never used as a real object here; it just has to come out again in the
    // report's text.
    return reinterpret_cast<T>(v);
}

constexpr u64 kMirrorAddress = 0x100000000;
constexpr u64 kPage = 0x10000;
const VkQueue kMainQueue = FakeHandle<VkQueue>(0x51);

// Two faulting addresses (one inside the mirror, one outside) and one vendor record.
VKAPI_ATTR VkResult VKAPI_CALL FakeFaultInfo(VkDevice, VkDeviceFaultCountsEXT* counts, VkDeviceFaultInfoEXT* info) {
    // Follows Vulkan's two-call pattern: with a null info just the counts are returned, and the
    // second call fills the arrays the caller sized from them.
    counts->addressInfoCount = 2;
    counts->vendorInfoCount = 1;
    if (info == nullptr) {
        return VK_SUCCESS;
    }
    std::strcpy(info->description, "page fault");
    // With a precision of 0x100 the address stands for the block around it: 0x100030123 gives
    // [0x100030100, 0x100030200). That block is what bindings are compared with.
    info->pAddressInfos[0] = {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, kMirrorAddress + 3 * kPage + 0x123, 0x100};
    info->pAddressInfos[1] = {VK_DEVICE_FAULT_ADDRESS_TYPE_WRITE_INVALID_EXT, 0x5000, 0};
    std::strcpy(info->pVendorInfos[0].description, "tlb");
    info->pVendorInfos[0].vendorFaultCode = 0x77;
    info->pVendorInfos[0].vendorFaultData = 0x88;
    // A result other than VK_SUCCESS, printed as "result 5": the report must show the result and
    // still list the data that did arrive.
    return VK_INCOMPLETE;
}

VKAPI_ATTR void VKAPI_CALL FakeCheckpoints(VkQueue queue, u32* count, VkCheckpointDataNV* data) {
    *count = 1;
    // A null array asks for the count alone.
    if (data != nullptr) {
        data[0].stage = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
        // Builds the marker from the queue handle, so the report shows which queue was asked: 0x51
        // * 0x1000 + 0xABC = 0x51ABC.
        data[0].pCheckpointMarker = reinterpret_cast<void*>(reinterpret_cast<u64>(queue) * 0x1000 + 0xABC);
    }
}

// The history stamps each record with its own current frame (0 here).
Gpu::AddressBindingRecord Binding(u64 base, u64 size, u64 handle, bool bind) {
    Gpu::AddressBindingRecord r{};
    r.baseAddress = base;
    r.size = size;
    r.objectHandle = handle;
    r.objectType = VK_OBJECT_TYPE_BUFFER;
    r.flags = 0;
    r.bind = bind;
    r.operation = "submit";
    r.threadNumber = 42;
    r.threadId = 4242;
    // The report prints the time since this stamp, which differs from run to run; the expected
    // lines carry a star in its place.
    r.timeMs = 0;
    r.caller = "caller";
    return r;
}

struct LostFixture {
    LostFixture() {
        // The binding history is global to the process. Clearing it before and after a test keeps
        // records from leaking between tests and makes numbering start at #0.
        Gpu::BindingHistory.ResetForTest();
        s.queues.queue = kMainQueue;
        // Both members hold one handle, so the checkpoint lines call it the main queue.
        s.copyQueue = kMainQueue; // uploads share the render queue
        s.frame.frameNumber = 9;
        s.mirror.mirrorAddress = kMirrorAddress;
        s.mirror.mirrorSize = 0x80000000;
        s.mirror.mirrorPageSize = kPage;
        s.mirror.mirrorBuffer = FakeHandle<VkBuffer>(0xB0);
        s.mirror.residentPages.assign(1, 0);
        // Marks page 3 resident. The fault at guest offset 0x30123 falls in that page, hence "page
        // bound 1" in the report.
        s.mirror.residentPages[0] = 1u << 3;
        // The callback holds a pointer to this fixture, so the fixture must stay where it was
        // built. Title and message are joined to let one comparison cover both.
        s.fatal.fatalGraphicsError = [this](std::string_view title, std::string_view message) {
            fatal.emplace_back(std::string(title) + " | " + std::string(message));
        };
    }
    ~LostFixture() { Gpu::BindingHistory.ResetForTest(); }
    Gpu::Renderer::Impl s;
    std::vector<std::string> fatal;
};

TEST(DeviceLost, OtherResultsChangeNothing) {
    // A new fixture for each result, so a flag or line set by one cannot hide behind another.
    for (VkResult r : {VK_SUCCESS, VK_TIMEOUT, VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_ERROR_INITIALIZATION_FAILED}) {
        LostFixture f;
        f.s.CheckDeviceLost("submit", r);
        EXPECT_TRUE(f.fatal.empty());
        EXPECT_TRUE(f.s.reports.issues.empty());
        EXPECT_FALSE(f.s.deviceLostReported.load());
    }
}

TEST(DeviceLost, TheReportNamesTheFaultTheBindingsAndTheCheckpointsOnce) {
    LostFixture f;
    f.s.vk.vkGetDeviceFaultInfoEXT = &FakeFaultInfo;
    f.s.vk.vkGetQueueCheckpointDataNV = &FakeCheckpoints;
    const u64 fault = kMirrorAddress + 3 * kPage + 0x100; // start of the fault range
    // Covers [0x10002f100, 0x100030100). Its exclusive end is the first faulting byte, so it
    // touches the range without overlapping it.
    Gpu::BindingHistory.Append(Binding(fault - 0x1000, 0x1000, 0xB0, true));  // ends at S: below
    Gpu::BindingHistory.Append(Binding(fault + 0x80, 0x10, 0xC1, false));     // an unbinding over it
    // Starts at 0x100030200, the exclusive end of the fault range, and so counts as lying above.
    Gpu::BindingHistory.Append(Binding(fault + 0x100, 0x100, 0xC2, true));    // starts at E: above
    // Covers [0x1000300f0, 0x100030110), straddling the start of the fault range. Its handle is
    // the mirror buffer's, so the report can name the owner.
    Gpu::BindingHistory.Append(Binding(fault - 0x10, 0x20, 0xB0, true));      // a binding over it
    TestSupport::LogCapture log;
    f.s.CheckDeviceLost("bind sparse", VK_ERROR_DEVICE_LOST);
    // The loss is already reported, so this second call must add no line and raise no second fatal
    // error; the exact line count and the single fatal entry below prove it.
    f.s.CheckDeviceLost("submit", VK_ERROR_DEVICE_LOST);

    const u32 tid = static_cast<u32>(Host::CurrentThreadId());
    // The report names the thread that writes it, which is known only at run time.
    const std::string self = fmt::format("this (GPU) thread {} tid {}", Gpu::ThreadNumber(tid), tid);
    // Order matters: the loss, the summary of the fault record, then for an address its
    // overlapping bindings, its neighbours and the history size, and last the vendor record and
    // checkpoints. The second address lies outside the mirror, so it has no guest offset, and with
    // nothing below it just the lowest binding, #0, is named as the nearest above.
    const std::vector<std::string> want = {
        "TEMP fault: bind sparse: device lost at frame 9, mirror at 0x100000000",
        "TEMP fault: fault info result 5 'page fault', 2 addresses, 1 vendor",
        "TEMP fault: address type 1 0x100030123 precision 0x100 = guest 0x30123, page bound 1",
        "TEMP fault: binding over it: #1 UNBIND at frame 0 type 9 flags 0x0 [0x100030180, 0x100030190) handle 0xc1, "
        "thread 42 tid 4242 in 'submit' * ms before this: (no live resource); by 'caller'",
        "TEMP fault: binding over it: #3 bind at frame 0 type 9 flags 0x0 [0x1000300f0, 0x100030110) handle 0xb0, "
        "thread 42 tid 4242 in 'submit' * ms before this: mirror; by 'caller'",
        "TEMP fault: nearest below: #0 at frame 0 type 9 [0x10002f100, 0x100030100) handle 0xb0: mirror",
        "TEMP fault: nearest above: #2 at frame 0 type 9 [0x100030200, 0x100030300) handle 0xc2: (no live resource)",
        "TEMP fault: 4 bindings recorded; " + self,
        "TEMP fault: address type 2 0x5000 precision 0x0",
        "TEMP fault: nearest above: #0 at frame 0 type 9 [0x10002f100, 0x100030100) handle 0xb0: mirror",
        "TEMP fault: 4 bindings recorded; " + self,
        "TEMP fault: vendor 'tlb' code 0x77 data 0x88",
        "TEMP fault: queue main stage 0x80 checkpoint 0x51abc",
        "TEMP fault: queue main stage 0x80 checkpoint 0x51abc",
    };
    const std::vector<std::string>& got = f.s.reports.issues;
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); ++i) {
        // A star stands for the elapsed time: the text before it must start the line and the text
        // after it must end it. Lines without a star are compared whole.
        const size_t star = want[i].find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(got[i], want[i]);
        } else {
            EXPECT_TRUE(got[i].starts_with(want[i].substr(0, star))) << got[i];
            EXPECT_TRUE(got[i].ends_with(want[i].substr(star + 1))) << got[i];
        }
    }
    ASSERT_EQ(f.fatal.size(), 1u);
    // The fatal error carries just the first line; the details go to the issue list and the log.
    EXPECT_EQ(f.fatal[0], "Vulkan device lost | " + want[0]);
    const std::string text = log.Take();
    EXPECT_NE(text.find("Renderer: " + want[0]), std::string::npos);
    // Index 10 is the history line of the second address, which shows that the log goes on past
    // the first one.
    EXPECT_NE(text.find("Renderer: " + want[10]), std::string::npos);
}

// The fixture sets neither the fault entry point nor the checkpoint one, so the report has nothing
// to add after the loss itself.
TEST(DeviceLost, WithoutTheFaultExtensionTheReportIsItsFirstLine) {
    LostFixture f;
    std::vector<std::string> archived;
    f.s.fatal.addSessionEntryForTest = [&](std::string_view name, std::string_view) { archived.emplace_back(name); };
    f.s.CheckDeviceLost("fence", VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(f.s.reports.issues,
              (std::vector<std::string>{"TEMP fault: fence: device lost at frame 9, mirror at 0x100000000"}));
    EXPECT_EQ(f.fatal.size(), 1u);
    // Compared with the current debug level rather than a fixed answer, so the test holds
    // whichever level the renderer starts with.
    EXPECT_EQ(archived.empty(), f.s.switches.debugLevel == 0) << "the archive only in debug mode";
}

TEST(DeviceLost, InDebugModeTheReportJoinsTheSessionArchive) {
    LostFixture f;
    f.s.switches.debugLevel = 1;
    f.s.CheckDeviceLost("fence", VK_ERROR_DEVICE_LOST);
    EXPECT_TRUE(Zeph::DebugReports().IsNameUsed("device_lost.txt"));
}

TEST(DeviceLost, OnlyTheFirst24OverlappingBindingsAreListed) {
    LostFixture f;
    f.s.vk.vkGetDeviceFaultInfoEXT = &FakeFaultInfo;
    const u64 fault = kMirrorAddress + 3 * kPage + 0x100;
    // The 30 bindings start at the first byte of the fault range, so they overlap it without
    // exception. Handles differ to keep the records distinct.
    for (u32 i = 0; i < 30; ++i) {
        Gpu::BindingHistory.Append(Binding(fault, 0x10, 0x1000 + i, true));
    }
    f.s.CheckDeviceLost("submit", VK_ERROR_DEVICE_LOST);
    std::vector<std::string> over;
    for (const std::string& line : f.s.reports.issues) {
        if (line.starts_with("TEMP fault: binding over it: #")) {
            over.push_back(line);
        }
    }
    // 24 for the first address; the second address (0x5000) has none over it.
    ASSERT_EQ(over.size(), 24u);
    // Records are numbered from 0 in the order they were appended, so the 24th line is #23: the
    // list is cut at its end and keeps the oldest.
    EXPECT_TRUE(over.back().starts_with("TEMP fault: binding over it: #23 "));
}

TEST(DescribeHandle, TheFirstOwnerDecides) {
    Gpu::Renderer::Impl s;
    s.mirror.mirrorBuffer = FakeHandle<VkBuffer>(0x10);
    s.mirror.mirrorChunks = {FakeHandle<VkDeviceMemory>(0x20)};
    s.slots[0].drawTable = {FakeHandle<VkBuffer>(0x30), FakeHandle<VkDeviceMemory>(0x31), nullptr, 0, 0x4000};
    s.slots[1].drawTableStaging = {FakeHandle<VkBuffer>(0x40), FakeHandle<VkDeviceMemory>(0x41), nullptr, 0, 0x800};
    s.staging.stagingBlocks.push_back({FakeHandle<VkBuffer>(0x50), FakeHandle<VkDeviceMemory>(0x51), nullptr, 0, 0x100});
    s.dummyTextures.push_back({FakeHandle<VkImage>(0x60), FakeHandle<VkDeviceMemory>(0x61), VK_NULL_HANDLE});
    s.buffers.bufferLog.push_back({0x70, "old", 0x200, 3, 5, 1, 1});
    // A freed frame of ~0u means the buffer has not been destroyed. The description prints it as
    // 4294967295.
    s.buffers.bufferLog.push_back({0x71, "live", 0x300, 6, ~0u, 0, 0});
    struct Case {
        u64 handle;
        const char* name;
    } cases[] = {
        {0x10, "mirror"},
        {0x20, "mirror chunk"},
        {0x30, "tables size 0x4000"},
        {0x31, "tables size 0x4000"},
        {0x41, "flight tables_host size 0x800"},
        {0x50, "stage size 0x100"},
        {0x61, "dummy"},
        {0x70, "freed buffer 'old' size 0x200, made at frame 3 slot 1, freed at frame 5 (frame in flight busy true)"},
        {0x71, "freed buffer 'live' size 0x300, made at frame 6 slot 0, freed at frame 4294967295 (frame in flight "
               "busy false)"},
        {0x99, "(no live resource)"},
        {0, "(no live resource)"},
    };
    // Handle 0 is among the cases because many of the renderer's members are null here: a null
    // member must not be taken for the owner.
    for (const Case& c : cases) {
        EXPECT_EQ(s.DescribeHandle(c.handle), c.name) << std::hex << c.handle;
    }
}

// A baseline for the report that each case then changes in at most one respect. The largest buffer
// equals the mirror, which is still enough, and the queue flags are 1 | 4 = 5.
Gpu::CapabilityFacts Facts() {
    Gpu::CapabilityFacts f;
    std::strcpy(f.properties.deviceName, "fake");
    f.properties.limits.maxPushConstantsSize = 128;
    f.v13.maxBufferSize = 0x80000000;
    f.mirrorSize = 0x80000000;
    f.families = {{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT, 1, 64, {1, 1, 1}}};
    f.formats.resize(44);
    // One name with the VK_ prefix and one without: the report strips the first and must leave the
    // second whole.
    f.extensions = {"VK_KHR_swapchain", "odd_name"};
    return f;
}

TEST(CapabilityReport, EdgeCases) {
    // The number in a case is the index of the report line to look at, and its text must occur
    // somewhere in that line.
    struct Case {
        const char* name;
        std::function<void(Gpu::CapabilityFacts&)> change;
        size_t line;
        const char* text;
    } cases[] = {
        {"push constants enough", [](auto& f) { f.properties.limits.maxPushConstantsSize = 136; }, 1,
         "maxPushConstantsSize 136 (used 136) "},
        {"push constants short", [](auto& f) { f.properties.limits.maxPushConstantsSize = 135; }, 1,
         "maxPushConstantsSize 135 (used 136: TOO SMALL) "},
        {"largest buffer equal to the mirror", [](auto&) {}, 1, "maxBufferSize 80000000 (mirror 80000000) "},
        {"largest buffer one byte short", [](auto& f) { f.v13.maxBufferSize = 0x7FFFFFFF; }, 1,
         "maxBufferSize 7fffffff (mirror 80000000: TOO SMALL) "},
        {"uploads on the render queue", [](auto& f) { f.copyOnRenderQueue = true; }, 5,
         "render family 0, uploads on the render queue, readback with the frame (no second copy queue)"},
        {"uploads on a second render queue", [](auto&) {}, 5, "uploads on a second render queue,"},
        {"uploads on a copy engine", [](auto& f) { f.copyFamily = 1, f.readbackQueue = true; }, 5,
         "uploads on the copy engine (family 1), readback on its own queue"},
        {"extension names lose their VK_", [](auto&) {}, 8,
         "Extensions (2), fragment interlock used false, sized index binding false: KHR_swapchain odd_name"},
        {"no extensions", [](auto& f) { f.extensions.clear(); }, 8,
         "Extensions (0), fragment interlock used false, sized index binding false:"},
        {"an unknown path", [](auto& f) { f.caps.path = static_cast<Gpu::ShaderPath>(3); }, 9, "ShaderPath: unknown "},
        {"queue family", [](auto&) {}, 5, "Queues: [0: flags 5 x1 timestamp bits 64 granularity 1x1x1]; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from fresh facts, since a case may clear or overwrite fields.
        Gpu::CapabilityFacts f = Facts();
        c.change(f);
        const std::vector<std::string> lines = Gpu::FormatCapabilityReport(f);
        ASSERT_EQ(lines.size(), 10u);
        // A search would also accept a line with names after the colon, so the empty list needs an
        // exact match.
        if (std::string(c.name) == "no extensions") {
            EXPECT_EQ(lines[8], c.text);
        } else {
            EXPECT_NE(lines[c.line].find(c.text), std::string::npos) << lines[c.line];
        }
    }
}

} // namespace
