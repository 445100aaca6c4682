/*
 * Calls the debug messenger callbacks directly with hand-made messages, without a Vulkan device,
 * and checks what they log or store. Driver and validation messages become log lines with
 * different limits on repeats, while address binding reports go into a numbered history. The
 * counters and the history outlive a single call and are shared between tests, so the fixture
 * resets both around each one. Frame number and current operation are set beforehand and picked up
 * when a callback runs.
 */
#include <gtest/gtest.h>
#include <thread>

#include "gpu/vulkan/vk_gpu/debug_messages.h"
#include "host/thread.h"
#include "support/log_capture.h"

namespace {

constexpr auto kWarning = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
constexpr auto kError = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;

// Stores the pointers as given, so both strings must outlive the callback that reads them. The
// remaining fields are zero: no objects and an empty chain.
VkDebugUtilsMessengerCallbackDataEXT Message(const char* id_name, s32 id, const char* text) {
    VkDebugUtilsMessengerCallbackDataEXT d{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    d.pMessageIdName = id_name;
    d.messageIdNumber = id;
    d.pMessage = text;
    return d;
}

class DebugMessages : public ::testing::Test {
protected:
    // Resetting before the test guards against state left by other code in the process, and
    // resetting after it keeps this test's records from the next.
    void SetUp() override {
        Gpu::ResetMessageCountersForTest();
        Gpu::BindingHistory.ResetForTest();
    }
    void TearDown() override {
        Gpu::ResetMessageCountersForTest();
        Gpu::BindingHistory.ResetForTest();
    }
};

TEST_F(DebugMessages, DriverLinesAndTheirCaps) {
    TestSupport::LogCapture log;
    const auto send = [](VkDebugUtilsMessageSeverityFlagBitsEXT severity, const char* id, const char* text) {
        const auto d = Message(id, 0, text);
        // VK_FALSE tells Vulkan not to abort the call that triggered the message, so it must be
        // returned even when the line is suppressed.
        EXPECT_EQ(Gpu::OnDriverMessage(severity, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, &d, nullptr), VK_FALSE);
    };
    // The fifth identical message must be dropped. A null id is printed as "-" and a null text as
    // nothing.
    for (int i = 0; i < 5; ++i) {
        send(kWarning, "Loader", "same text");
    }
    send(kError, "Loader", "other text");
    send(kWarning, nullptr, nullptr);
    EXPECT_EQ(log.TakeLines(), (std::vector<std::string>{
                                   "Vulkan driver warning: Loader: same text",
                                   "Vulkan driver warning: Loader: same text",
                                   "Vulkan driver warning: Loader: same text",
                                   "Vulkan driver warning: Loader: same text",
                                   "Vulkan driver error: Loader: other text",
                                   "Vulkan driver warning: -: ",
                               }));

    // 6 lines so far; 194 more reach the limit of 200, after which nothing is written.
    for (int i = 0; i < 194; ++i) {
        // Every text differs, so the repeat limit does not apply even though the id is the same.
        // The temporary string lives until the end of this statement, which covers the callback.
        // All 194 must appear, so the dropped repeat did not use up any of the limit.
        send(kWarning, "Id", std::to_string(i).c_str());
    }
    EXPECT_EQ(log.TakeLines().size(), 194u);
    // Being new and an error does not help once the overall limit is reached.
    send(kError, "Id", "brand new");
    EXPECT_TRUE(log.TakeLines().empty());
}

TEST_F(DebugMessages, ValidationLinesCountPerIdNumber) {
    TestSupport::LogCapture log;
    const auto send = [](VkDebugUtilsMessageSeverityFlagBitsEXT severity, s32 id, const char* text) {
        const auto d = Message("VUID", id, text);
        EXPECT_EQ(Gpu::OnValidationMessage(severity, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &d, nullptr),
                  VK_FALSE);
    };
    // Id 7 keeps one count across severities and texts: the error is #1, the warnings #2 to #4,
    // and the fifth message is silent. Id -3 starts again at #1, and its null text leaves just the
    // trailing space.
    send(kError, 7, "first");
    send(kWarning, 7, "second text, same id");
    send(kWarning, 7, "third");
    send(kWarning, 7, "fourth");
    send(kWarning, 7, "fifth: silent");
    send(kWarning, -3, nullptr);
    EXPECT_EQ(log.TakeLines(), (std::vector<std::string>{
                                   "VK ERROR #1 first",
                                   "VK WARN #2 second text, same id",
                                   "VK WARN #3 third",
                                   "VK WARN #4 fourth",
                                   "VK WARN #1 ",
                               }));
    // No overall cap: many distinct ids keep writing.
    for (s32 id = 100; id < 400; ++id) {
        send(kWarning, id, "x");
    }
    EXPECT_EQ(log.TakeLines().size(), 300u);
}

// Bind and unbind get different flags as well as different types, so a record that mixed up its
// source would show.
VkDeviceAddressBindingCallbackDataEXT Binding(u64 base, u64 size, bool bind) {
    VkDeviceAddressBindingCallbackDataEXT b{VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT};
    b.baseAddress = base;
    b.size = size;
    b.flags = bind ? 0 : VK_DEVICE_ADDRESS_BINDING_INTERNAL_OBJECT_BIT_EXT;
    b.bindingType = bind ? VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT : VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT;
    return b;
}

// Copies the records still held, oldest first, so that tests can index them.
std::vector<Gpu::AddressBindingRecord> Records() {
    std::vector<Gpu::AddressBindingRecord> out;
    Gpu::BindingHistory.Walk(0, [&](u64, const Gpu::AddressBindingRecord& r) { out.push_back(r); });
    return out;
}

TEST_F(DebugMessages, AddressBindingRecords) {
    VkDebugUtilsObjectNameInfoEXT object{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    object.objectType = VK_OBJECT_TYPE_BUFFER;
    object.objectHandle = 0xABCD;
    // Two binding reports in one chain, with an unrelated structure between them.
    auto small = Binding(0x1000, Gpu::kCallerTextBindingSize - 1, true);
    VkDebugUtilsLabelEXT unrelated{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    auto large = Binding(0x2000000, Gpu::kCallerTextBindingSize, false);
    // The callback has to walk past a structure type it does not want and still find the second
    // report behind it.
    small.pNext = &unrelated;
    unrelated.pNext = &large;
    auto data = Message("binding", 0, "");
    data.pNext = &small;
    data.objectCount = 1;
    data.pObjects = &object;

    // Set only around the first callback. The later one runs with null, which must be recorded as
    // "-".
    Gpu::CurrentVkOperation = "bind sparse";
    Gpu::OnAddressBinding(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
                          VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, &data, nullptr);
    Gpu::CurrentVkOperation = nullptr;
    Gpu::BindingHistory.SetCurrentFrame(12);
    data.objectCount = 0;
    data.pObjects = nullptr;
    // Cuts the chain after the first report, so this callback adds one record to the two before:
    // three in all. With no object attached, its handle and type must be 0.
    small.pNext = nullptr;
    Gpu::OnAddressBinding(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
                          VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, &data, nullptr);

    const auto r = Records();
    ASSERT_EQ(r.size(), 3u);
    const u32 tid = static_cast<u32>(Host::CurrentThreadId());
    EXPECT_EQ(r[0].baseAddress, 0x1000u);
    EXPECT_EQ(r[0].objectHandle, 0xABCDu);
    EXPECT_EQ(r[0].objectType, static_cast<u32>(VK_OBJECT_TYPE_BUFFER));
    EXPECT_TRUE(r[0].bind);
    EXPECT_EQ(r[0].frame, 0u) << "before the first frame";
    EXPECT_STREQ(r[0].operation, "bind sparse");
    // The size is one byte under the threshold, and the second report is exactly on it, so the
    // pair pins down which side carries the caller text.
    EXPECT_TRUE(r[0].caller.empty()) << "under 8 MiB";
    EXPECT_EQ(r[0].threadId, tid);
    EXPECT_EQ(r[0].threadNumber, Gpu::ThreadNumber(tid));
    EXPECT_FALSE(r[1].bind);
    EXPECT_EQ(r[1].flags, static_cast<u32>(VK_DEVICE_ADDRESS_BINDING_INTERNAL_OBJECT_BIT_EXT));
    EXPECT_FALSE(r[1].caller.empty()) << "8 MiB carries the caller";
    EXPECT_NE(r[1].caller.find("+0x"), std::string::npos);
    EXPECT_EQ(r[2].objectHandle, 0u);
    EXPECT_EQ(r[2].objectType, 0u);
    EXPECT_EQ(r[2].frame, 12u);
    EXPECT_STREQ(r[2].operation, "-");
    // Not strictly less, since both callbacks can fall within the same millisecond.
    EXPECT_LE(r[0].timeMs, r[2].timeMs);
}

TEST_F(DebugMessages, CallerTextStartsWithTheThreadDescription) {
    auto large = Binding(0, Gpu::kCallerTextBindingSize, true);
    auto data = Message("binding", 0, "");
    data.pNext = &large;
    // Each case gets a fresh thread because the name belongs to the thread. Joining the first
    // before starting the second fixes the order of the records and keeps `data` alive while it is
    // used.
    std::thread named([&] {
        Host::SetCurrentThreadName("ZEPH binder");
        Gpu::OnAddressBinding(kWarning, VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, &data, nullptr);
    });
    named.join();
    std::thread unnamed(
        [&] { Gpu::OnAddressBinding(kWarning, VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, &data, nullptr); });
    unnamed.join();
    const auto r = Records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].caller.rfind("ZEPH binder ", 0), 0u) << r[0].caller;
    // The name and a space come first, so an unnamed thread leaves just the space at the front.
    EXPECT_EQ(r[1].caller.rfind(" ", 0), 0u) << "no description: the first stack frame comes first: " << r[1].caller;
}

TEST_F(DebugMessages, HistoryKeepsNumbersWhenItDropsOldRecords) {
    // Ten more than fit, so numbers 0 to 9 are dropped and the oldest record left is number 10.
    // Base address and number are equal by construction, which shows that a record keeps its
    // number after others are dropped.
    const u64 total = Gpu::AddressBindingHistory::kCapacity + 10;
    for (u64 i = 0; i < total; ++i) {
        Gpu::AddressBindingRecord r{};
        r.baseAddress = i;
        Gpu::BindingHistory.Append(r);
    }
    EXPECT_EQ(Gpu::BindingHistory.End(), total);
    u64 first = ~0ull;
    u64 count = 0;
    const u64 end = Gpu::BindingHistory.Walk(0, [&](u64 n, const Gpu::AddressBindingRecord& r) {
        first = std::min(first, n);
        EXPECT_EQ(r.baseAddress, n);
        ++count;
    });
    EXPECT_EQ(end, total);
    EXPECT_EQ(first, 10u);
    EXPECT_EQ(count, Gpu::AddressBindingHistory::kCapacity);
    count = 0;
    // A walk may also start in the middle: from total - 3 it visits just the last three records.
    Gpu::BindingHistory.Walk(total - 3, [&](u64, const Gpu::AddressBindingRecord&) { ++count; });
    EXPECT_EQ(count, 3u);
}

TEST(DiagnosticThreadNumber, FnvOfTheIdBytes) {
    // FNV-1a 64 of the bytes 01 00 00 00 (0xAD2ACA7747985764) and of 78 56 34 12
    // (0xCCCFD053E47C3365), computed apart from the code, modulo 100000.
    EXPECT_EQ(Gpu::ThreadNumber(1), 65636u);
    // Results stay below 100000, so two threads can share a number; the full thread id is what
    // tells them apart.
    EXPECT_EQ(Gpu::ThreadNumber(0x12345678), 12581u);
}

} // namespace
