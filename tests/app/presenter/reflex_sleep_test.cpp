/*
 * Runs ReflexSleep on a Pacer whose Vulkan function pointers lead to local fakes. The fakes return
 * results chosen by the test and record sleep values, markers and fatal messages in file-level
 * globals, which the assertions read. ReflexPacer resets that shared state, so a test calls it
 * first and picks failing results afterwards.
 */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "app/presenter/pacer.h"
#include "app/presenter/reflex_sleep.h"
#include "support/log_capture.h"

namespace {

using namespace Zeph::Presenter;

// Stand-ins for the low-latency entry points no driver here offers.
VkResult g_sleep_result = VK_SUCCESS;
VkResult g_wait_result = VK_SUCCESS;
std::vector<u64> g_sleeps;
std::vector<std::pair<u64, VkLatencyMarkerNV>> g_markers;
std::vector<std::string> g_fatal;

VkResult VKAPI_PTR FakeSleep(VkDevice, VkSwapchainKHR, const VkLatencySleepInfoNV* info) {
    // Recorded before the result is returned, so a failing sleep leaves an entry too; the failure
    // test counts on that.
    g_sleeps.push_back(info->value);
    return g_sleep_result;
}
VkResult VKAPI_PTR FakeWait(VkDevice, const VkSemaphoreWaitInfo* info, uint64_t timeout) {
    EXPECT_EQ(info->semaphoreCount, 1u);
    // Vulkan takes this timeout in nanoseconds, so the wait is bounded at 100 ms.
    EXPECT_EQ(timeout, 100'000'000u);
    return g_wait_result;
}
void VKAPI_PTR FakeMarker(VkDevice, VkSwapchainKHR, const VkSetLatencyMarkerInfoNV* info) {
    g_markers.emplace_back(info->presentID, info->marker);
}
void Fatal(std::string_view reason, std::string_view details) {
    // Unlike a real fatal handler this one returns, so ReflexSleep can run again after a fatal
    // report.
    g_fatal.push_back(std::string(reason) + ": " + std::string(details));
}

std::unique_ptr<Pacer> ReflexPacer() {
    auto pacer = std::make_unique<Pacer>();
    pacer->vkLatencySleepNV = &FakeSleep;
    pacer->vkWaitSemaphores = &FakeWait;
    pacer->vkSetLatencyMarkerNV = &FakeMarker;
    // A made-up handle; the fakes ignore their swapchain argument.
    pacer->swapchain = reinterpret_cast<VkSwapchainKHR>(u64{0x5000});
    pacer->reflexActive = true;
    pacer->presentCount = 1;
    g_sleeps.clear();
    g_markers.clear();
    g_fatal.clear();
    g_sleep_result = VK_SUCCESS;
    g_wait_result = VK_SUCCESS;
    return pacer;
}

TEST(ReflexSleep, SleepsOncePerPresentedFrameAndMarksTheSimulation) {
    auto pacer = ReflexPacer();
    ReflexSleep(pacer.get(), &Fatal);
    ReflexSleep(pacer.get(), &Fatal); // nothing presented since
    // The slept value is the present count, so the second call at count 1 adds nothing.
    EXPECT_EQ(g_sleeps, (std::vector<u64>{1}));
    using Marker = std::pair<u64, VkLatencyMarkerNV>;
    EXPECT_EQ(g_markers,
              (std::vector<Marker>{{1, VK_LATENCY_MARKER_SIMULATION_START_NV}, {1, VK_LATENCY_MARKER_INPUT_SAMPLE_NV}}));
    EXPECT_EQ(pacer->markedPresentId.load(), 1u);
    pacer->presentCount = 2;
    ReflexSleep(pacer.get(), &Fatal);
    EXPECT_EQ(g_sleeps, (std::vector<u64>{1, 2}));

    pacer->reflexActive = false;
    pacer->presentCount = 3;
    ReflexSleep(pacer.get(), &Fatal);
    // The count moved on to 3, but with Reflex inactive the list stays at {1, 2}.
    EXPECT_EQ(g_sleeps.size(), 2u);
    ReflexSleep(nullptr, &Fatal);
}

TEST(ReflexSleep, ALostDeviceIsFatalAndOtherFailuresTurnReflexOffOnce) {
    struct Case {
        VkResult sleep;
        VkResult wait;
        const char* fatal;
        // Expected to be false for a lost device: that goes to the fatal handler and leaves
        // reflexActive set.
        bool off;
    } cases[] = {
        {VK_ERROR_DEVICE_LOST, VK_SUCCESS, "Vulkan device lost: vkLatencySleepNV failed: -4", false},
        {VK_SUCCESS, VK_ERROR_DEVICE_LOST, "Vulkan device lost: vkWaitSemaphores (Reflex) failed: -4", false},
        {VK_ERROR_INITIALIZATION_FAILED, VK_SUCCESS, "", true},
        {VK_SUCCESS, VK_TIMEOUT, "", true},
    };
    for (const Case& c : cases) {
        auto pacer = ReflexPacer();
        g_sleep_result = c.sleep;
        g_wait_result = c.wait;
        TestSupport::LogCapture log;
        ReflexSleep(pacer.get(), &Fatal);
        // A new frame, so the second call would sleep again if Reflex were still on.
        pacer->presentCount = 2;
        ReflexSleep(pacer.get(), &Fatal);
        const std::string lines = log.Take();
        EXPECT_EQ(pacer->reflexActive.load(), !c.off) << c.sleep << " " << c.wait;
        const std::string off = "NVIDIA Reflex sleep failed; using normal presentation pacing";
        const std::size_t at = lines.find(off);
        EXPECT_EQ(at != std::string::npos, c.off) << lines;
        // If the text is absent, at is npos and at + 1 wraps to 0, so this searches from the start
        // and still finds nothing.
        EXPECT_EQ(lines.find(off, at + 1), std::string::npos) << "once";
        if (*c.fatal != 0) {
            ASSERT_FALSE(g_fatal.empty());
            EXPECT_EQ(g_fatal[0], c.fatal);
        } else {
            EXPECT_TRUE(g_fatal.empty());
            EXPECT_EQ(g_sleeps.size(), 1u) << "no sleep once Reflex is off";
        }
        // Each case fails in the sleep or the wait, and markers may follow only when both succeed.
        EXPECT_TRUE(g_markers.empty());
    }
}

} // namespace
