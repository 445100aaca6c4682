#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/presenter/filters.h"
#include "app/presenter/frame_queue.h"
#include "app/presenter/pacer.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/presenter/reflex_sleep.h"
#include "app/presenter/shaders.h"
#include "app/settings/settings.h"
#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "orbis/common/log.h"
#include "support/vulkan/context_image.h"
#include "support/log_capture.h"

namespace {

using namespace Zeph::Presenter;

constexpr VkSurfaceFormatKHR kHdr10{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT};

// What the stand-in entry points answer and what they saw. Calls not scripted go to the driver.
struct Script {
    PresentApi real;
    bool offerHdr = false;
    std::deque<VkResult> createResults; // answered before the driver is asked again
    // One entry per creation attempt, refused attempts included, with VK_NULL_HANDLE where no old
    // swapchain was named.
    std::vector<VkSwapchainKHR> oldSeen;
    std::vector<VkColorSpaceKHR> spacesSeen;
    std::vector<VkSwapchainKHR> destroyed;
    std::vector<VkPresentModeKHR> modes; // offered instead of the driver's when not empty
    bool noArea = false;                 // the surface reports a 0 x 0 extent (minimised)
    std::string failing;                 // the command-buffer call that fails
    // Counts submits that reach the driver; a scripted failure returns before the count goes up.
    int submits = 0;
    std::string lost;                    // the call that finds the surface gone
    // The low-latency calls: what the sleep-mode call answers, and what the calls and the
    // swapchain creations saw.
    VkResult sleepModeResult = VK_SUCCESS;
    std::vector<VkBool32> latencyChains; // per creation: latency mode asked for (VK_FALSE: no chain)
    std::vector<VkSwapchainKHR> sleepModeSwapchains;
    std::vector<VkLatencySleepModeInfoNV> sleepModes;
    std::vector<u64> sleeps;
    std::vector<std::pair<u64, VkLatencyMarkerNV>> markers;
    std::vector<std::string> fatal;
};
Script g_script;

// Reads the driver's whole list on both the count call and the fill call, so the extra format is
// included in both answers and they agree.
VkResult VKAPI_PTR FakeFormats(VkPhysicalDevice gpu, VkSurfaceKHR surface, uint32_t* count, VkSurfaceFormatKHR* out) {
    u32 n = 0;
    g_script.real.getSurfaceFormats(gpu, surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> list(n);
    g_script.real.getSurfaceFormats(gpu, surface, &n, list.data());
    if (g_script.offerHdr) {
        list.push_back(kHdr10);
    }
    if (out == nullptr) {
        *count = static_cast<u32>(list.size());
        return VK_SUCCESS;
    }
    // The caller's capacity limits the copy. With two driver formats and HDR offered the list
    // holds three, so a caller with room for two gets two and VK_INCOMPLETE.
    const u32 copied = std::min<u32>(*count, static_cast<u32>(list.size()));
    std::copy_n(list.begin(), copied, out);
    *count = copied;
    return copied < list.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VkResult VKAPI_PTR FakeCreate(VkDevice device, const VkSwapchainCreateInfoKHR* info, const VkAllocationCallbacks* a,
                              VkSwapchainKHR* out) {
    // Recorded before any scripted refusal is returned, so the tests can see every attempt of a
    // retry and not just the one that succeeds.
    g_script.oldSeen.push_back(info->oldSwapchain);
    g_script.spacesSeen.push_back(info->imageColorSpace);
    // The driver here does not know the latency record, so it is taken out of the chain it is seen in.
    VkSwapchainCreateInfoKHR passed = *info;
    // Looks at the head of the chain only. A latency record placed behind another record would be
    // noted as VK_FALSE and passed on to the driver.
    const auto* latency = static_cast<const VkSwapchainLatencyCreateInfoNV*>(info->pNext);
    const bool chained = latency != nullptr && latency->sType == VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV;
    g_script.latencyChains.push_back(chained ? latency->latencyModeEnable : VK_FALSE);
    if (chained) {
        // The change is made on the local copy because the caller's structure is const. Anything
        // chained after the latency record still reaches the driver.
        passed.pNext = latency->pNext;
    }
    // Each scripted result is used once and leaves the output handle unwritten. With one error
    // queued, the first attempt fails and the second goes to the driver.
    if (!g_script.createResults.empty()) {
        const VkResult r = g_script.createResults.front();
        g_script.createResults.pop_front();
        return r;
    }
    return g_script.real.createSwapchain(device, &passed, a, out);
}

// Stand-ins for the low-latency extension, which the driver here lacks. The sleep ends at once
// and signals its semaphore, as the extension's driver does when the sleep is over.
VkResult VKAPI_PTR FakeSleepMode(VkDevice, VkSwapchainKHR swapchain, const VkLatencySleepModeInfoNV* info) {
    g_script.sleepModeSwapchains.push_back(swapchain);
    // Stores the structure by value because the caller's copy need not live past the call. Its
    // pNext must not be followed later for the same reason.
    g_script.sleepModes.push_back(*info);
    return g_script.sleepModeResult;
}
VkResult VKAPI_PTR FakeLatencySleep(VkDevice device, VkSwapchainKHR, const VkLatencySleepInfoNV* info) {
    g_script.sleeps.push_back(info->value);
    // A host signal needs a timeline semaphore and a value above its current one, so the values
    // handed to successive sleeps have to rise.
    const VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, info->signalSemaphore,
                                       info->value};
    return vkSignalSemaphore(device, &signal);
}
void VKAPI_PTR FakeLatencyMarker(VkDevice, VkSwapchainKHR, const VkSetLatencyMarkerInfoNV* info) {
    g_script.markers.emplace_back(info->presentID, info->marker);
}
// Takes the place of a handler for fatal errors: it keeps the text and returns, so a test can go
// on and report what arrived.
void RecordFatal(std::string_view reason, std::string_view details) {
    g_script.fatal.push_back(std::string(reason) + ": " + std::string(details));
}

void VKAPI_PTR FakeDestroy(VkDevice device, VkSwapchainKHR swapchain, const VkAllocationCallbacks* a) {
    g_script.destroyed.push_back(swapchain);
    g_script.real.destroySwapchain(device, swapchain, a);
}

VkResult VKAPI_PTR FakeModes(VkPhysicalDevice gpu, VkSurfaceKHR surface, uint32_t* count, VkPresentModeKHR* out) {
    // With no scripted modes both calls of the count-then-fill pair go to the driver, so the two
    // answers come from the same source.
    if (g_script.modes.empty()) {
        return g_script.real.getPresentModes(gpu, surface, count, out);
    }
    if (out != nullptr) {
        // Here the count is still the caller's capacity. The copy has to come before the count is
        // overwritten with the size of the scripted list.
        std::copy_n(g_script.modes.begin(), std::min<size_t>(*count, g_script.modes.size()), out);
    }
    *count = static_cast<u32>(g_script.modes.size());
    return VK_SUCCESS;
}

VkResult VKAPI_PTR FakeCaps(VkPhysicalDevice gpu, VkSurfaceKHR surface, VkSurfaceCapabilitiesKHR* caps) {
    // A lost surface is reported before the driver is asked, so the capabilities structure stays
    // as the caller passed it.
    if (g_script.lost == "vkGetPhysicalDeviceSurfaceCapabilitiesKHR") {
        return VK_ERROR_SURFACE_LOST_KHR;
    }
    const VkResult r = g_script.real.getSurfaceCapabilities(gpu, surface, caps);
    // Changed after the driver's answer, which would otherwise overwrite it. The other
    // capabilities remain the real ones.
    if (g_script.noArea) {
        caps->currentExtent = {0, 0};
    }
    return r;
}

VkResult VKAPI_PTR FakeAcquire(VkDevice d, VkSwapchainKHR swapchain, uint64_t timeout, VkSemaphore semaphore,
                               VkFence fence, uint32_t* index) {
    if (g_script.lost == "vkAcquireNextImageKHR") {
        return VK_ERROR_SURFACE_LOST_KHR;
    }
    return g_script.real.acquireNextImage(d, swapchain, timeout, semaphore, fence, index);
}

// Serves as both the acquire and the release call, which share a signature. It does nothing on the
// device, so full-screen paths can run on a hidden window.
VkResult VKAPI_PTR FakeExclusive(VkDevice, VkSwapchainKHR) {
    return VK_SUCCESS;
}

// One call at a time can fail, chosen by its full Vulkan name. The comparison is exact, so a
// misspelt name in a test makes nothing fail.
VkResult Fails(const char* call) {
    return g_script.failing == call ? VK_ERROR_OUT_OF_DEVICE_MEMORY : VK_SUCCESS;
}
VkResult VKAPI_PTR FakeResetFences(VkDevice d, uint32_t n, const VkFence* f) {
    // A scripted failure skips the driver, so the fence keeps the state it had before the call.
    const VkResult r = Fails("vkResetFences");
    return r != VK_SUCCESS ? r : g_script.real.resetFences(d, n, f);
}
VkResult VKAPI_PTR FakeResetCommandBuffer(VkCommandBuffer b, VkCommandBufferResetFlags flags) {
    const VkResult r = Fails("vkResetCommandBuffer");
    return r != VK_SUCCESS ? r : g_script.real.resetCommandBuffer(b, flags);
}
VkResult VKAPI_PTR FakeBegin(VkCommandBuffer b, const VkCommandBufferBeginInfo* info) {
    const VkResult r = Fails("vkBeginCommandBuffer");
    return r != VK_SUCCESS ? r : g_script.real.beginCommandBuffer(b, info);
}
VkResult VKAPI_PTR FakeEnd(VkCommandBuffer b) {
    // A real end keeps the buffer out of the recording state, as a failed end leaves it invalid.
    const VkResult real = g_script.real.endCommandBuffer(b);
    const VkResult r = Fails("vkEndCommandBuffer");
    return r != VK_SUCCESS ? r : real;
}
VkResult VKAPI_PTR FakeSubmit(VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
    const VkResult r = Fails("vkQueueSubmit");
    if (r != VK_SUCCESS) {
        return r;
    }
    ++g_script.submits;
    return g_script.real.queueSubmit(q, n, s, f);
}

// Counts matching lines, not matches: a line that holds the text twice counts once. A short text
// also counts each longer message that contains it.
int Count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Gives the first line with the prefix, or an empty string when there is none, which the callers
// test with empty().
std::string Starting(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
        if (l.starts_with(prefix)) {
            return l;
        }
    }
    return {};
}

// A hidden SDL window on the X server (Xvfb in CI), the device brought up on it, and the
// presenter's entry points routed through the script.
class PresenterOnLavapipe : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs, with the window null and
        // the context as it was initialised.
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (the suite runs under Xvfb)";
        }
        // The test helper selects SDL's dummy video driver, which has no Vulkan surfaces.
        ASSERT_EQ(SDL_VideoInit("x11"), 0) << SDL_GetError();
        // The expected log lines name this 320x240 size. The Vulkan flag is what lets SDL make a
        // surface for the window.
        window = SDL_CreateWindow("zeph test", 0, 0, 320, 240, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        Common::Log::ResetForTest(0);
        Gpu::InitVulkan(context, window, false, false, 0);
        ASSERT_NE(context.device, VK_NULL_HANDLE);
        // The script is reset before the driver's table is stored in it; the other way round the
        // reset would wipe the table.
        g_script = Script{};
        g_script.real = LoadPresentApi(context.instance, context.device, false);
        // Starts as a copy of the driver's table, so entries not replaced below stay real. The
        // exclusive and low-latency calls are left alone here, and the tests that need them set
        // them.
        api = g_script.real;
        api.getSurfaceFormats = &FakeFormats;
        api.getPresentModes = &FakeModes;
        api.getSurfaceCapabilities = &FakeCaps;
        api.createSwapchain = &FakeCreate;
        api.destroySwapchain = &FakeDestroy;
        api.resetFences = &FakeResetFences;
        api.resetCommandBuffer = &FakeResetCommandBuffer;
        api.beginCommandBuffer = &FakeBegin;
        api.endCommandBuffer = &FakeEnd;
        api.queueSubmit = &FakeSubmit;
        api.acquireNextImage = &FakeAcquire;
    }
    void TearDown() override {
        // The presenter goes first because its Vulkan objects belong to the device that the next
        // line closes.
        TeardownForTest();
        TestSupport::CloseWindowContext(context, window);
    }
    std::vector<std::string> RunSetup(const Zeph::Settings& settings, const DisplayHdr& display = {}) {
        TestSupport::LogCapture log;
        // The capture is alive only around this call, so the returned lines are those of the
        // set-up and nothing a test did before it.
        Zeph::Presenter::Setup(window, settings, context, &api, display);
        return log.TakeLines();
    }
    std::vector<std::string> Create(const char* reason, bool expected = true) {
        TestSupport::LogCapture log;
        // A wrong result is reported under the reason text and the test continues, so the log
        // lines can still be checked. Tests that expect no swapchain pass false.
        EXPECT_EQ(CreateSwapchain(reason), expected) << reason;
        return log.TakeLines();
    }
    // The surface follows an X resize once the server has handled it.
    void ResizeAndWait(int w, int h) {
        SDL_SetWindowSize(window, w, h);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        VkSurfaceCapabilitiesKHR caps{};
        do {
            SDL_PumpEvents();
            // Asks the driver directly and not through the altered table, so a scripted empty or
            // lost surface cannot mislead the wait.
            vkGetPhysicalDeviceSurfaceCapabilitiesKHR(context.physicalDevice, context.surface, &caps);
        } while (caps.currentExtent.width != static_cast<u32>(w) && std::chrono::steady_clock::now() < deadline);
        // The loop ends on the right width or after 60 seconds, and this tells the two apart. A
        // fatal assertion in a helper leaves the helper only, so the calling test would carry on.
        ASSERT_EQ(caps.currentExtent.width, static_cast<u32>(w));
    }

    SDL_Window* window = nullptr;
    Gpu::VulkanContext context{};
    PresentApi api;
};

TEST_F(PresenterOnLavapipe, SetupFallsBackToSdrAndTheSwapchainFollowsTheWindow) {
    Zeph::Settings settings;
    settings.fps = 60;
    settings.vsync = 0;
    settings.hdr = true;
    // HDR is asked for, but the default display description has no active HDR output, so the
    // set-up has to choose SDR.
    const auto lines = RunSetup(settings);
    EXPECT_EQ(Count(lines, "HDR10 unavailable: the window's display has no active HDR output; using SDR"), 1);
    // The shorter text matches any reason for missing HDR, so a count of one shows that no second
    // reason was logged.
    EXPECT_EQ(Count(lines, "HDR10 unavailable"), 1);
    EXPECT_EQ(Count(lines, "Presentation: 60 fps, vblank period 16683350 ns"), 1);
    State& s = Get();
    ASSERT_NE(s.pacer, nullptr);
    // The period is that of 59.94 vblanks a second (1,000,000,000 / 59.94 is about 16683350),
    // slightly longer than the 16666667 ns of an exact 60.
    EXPECT_EQ(s.pacer->vblankPeriodNs, 16683350);
    EXPECT_EQ(s.pacer->sleepPresentCount, -1);
    EXPECT_FALSE(s.hdrActive);
    EXPECT_EQ(s.surfaceFormat.format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(s.presentMode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_NE(s.fifoImageFence, VK_NULL_HANDLE);
    EXPECT_NE(s.presentationPipeline, VK_NULL_HANDLE);
    EXPECT_NE(s.splashProbePipeline, VK_NULL_HANDLE);
    EXPECT_EQ(s.swapchain, VK_NULL_HANDLE) << "the first frame makes the swapchain";

    auto first = Create("first frame");
    EXPECT_EQ(first.size(), 1u);
    const std::string line = Starting(first, "Presentation: swapchain #1 (first frame): window 320x240, surface 320x240");
    ASSERT_FALSE(line.empty()) << (first.empty() ? "" : first[0]);
    // The numbers are Vulkan enum values: 44 is VK_FORMAT_B8G8R8A8_UNORM, space 0 is sRGB
    // nonlinear and mode 2 is FIFO, matching the state checked after set-up.
    EXPECT_NE(line.find(": 320x240, format 44 space 0, mode 2, "), std::string::npos) << line;
    EXPECT_FALSE(s.swapchainImages.empty());
    EXPECT_EQ(s.swapchainViews.size(), s.swapchainImages.size());
    // The pacer holds its own copy of the handle, which has to follow each new swapchain or it
    // would wait on a destroyed one.
    EXPECT_EQ(s.pacer->swapchain, s.swapchain);

    ResizeAndWait(400, 300);
    // Saved now because the creation replaces the handle in the state; the two checks at the end
    // compare against it.
    const VkSwapchainKHR before = s.swapchain;
    auto resized = Create("acquire out of date");
    EXPECT_FALSE(Starting(resized, "Presentation: swapchain #2 (acquire out of date): window 400x300, surface 400x300")
                     .empty())
        << (resized.empty() ? "" : resized[0]);
    EXPECT_EQ(s.swapchainExtent.width, 400u);
    EXPECT_EQ(s.swapchainExtent.height, 300u);
    EXPECT_EQ(g_script.oldSeen.back(), before) << "the old swapchain is handed over";
    // Exactly one entry: the first creation had nothing to destroy, and the second destroys the
    // one it replaced.
    EXPECT_EQ(g_script.destroyed, std::vector<VkSwapchainKHR>{before});
}

TEST_F(PresenterOnLavapipe, SetupChoosesModeExclusiveAndFormat) {
    constexpr VkPresentModeKHR fifo = VK_PRESENT_MODE_FIFO_KHR;
    constexpr VkPresentModeKHR mailbox = VK_PRESENT_MODE_MAILBOX_KHR;
    constexpr VkPresentModeKHR immediate = VK_PRESENT_MODE_IMMEDIATE_KHR;
    struct Case {
        const char* name;
        // As the rows show, 0 gives FIFO, 1 gives mailbox when offered and FIFO otherwise, and 2
        // gives immediate when offered.
        s32 vsync;
        std::vector<VkPresentModeKHR> offered;
        s32 displayMode;
        bool exclusiveExtension;
        bool displayHdr;
        bool offerHdr;
        VkPresentModeKHR mode;
        // Needs the extension, a display mode other than 0 and a present mode other than mailbox.
        // The mailbox row in display mode 2 has the extension and still expects false.
        bool exclusiveUsable;
        bool hdrActive;
        const char* line; // logged exactly once, or nothing
    } cases[] = {
        {"mailbox without mailbox", 1, {fifo, immediate}, 0, false, false, false, fifo, false, false, nullptr},
        {"mailbox", 1, {fifo, mailbox}, 0, false, false, false, mailbox, false, false, nullptr},
        {"off", 2, {fifo, immediate}, 0, false, false, false, immediate, false, false, nullptr},
        {"borderless exclusive", 0, {fifo}, 1, true, false, false, fifo, true, false, nullptr},
        {"windowed never exclusive", 0, {fifo}, 0, true, false, false, fifo, false, false, nullptr},
        {"mailbox composed", 1, {fifo, mailbox}, 2, true, false, false, mailbox, false, false,
         "Presentation: Mailbox presents composed, without exclusive full screen"},
        {"HDR display without a PQ format", 0, {fifo}, 0, false, true, false, fifo, false, false,
         "HDR10 unavailable: Vulkan exposes no 10-bit Rec.2020 PQ surface format; using SDR"},
        {"HDR", 0, {fifo}, 0, false, true, true, fifo, false, true,
         "HDR10 enabled: paper white 200 nits, peak 1000 nits"},
    };
    // Set for all cases, so whether exclusive mode is usable depends on the row's values and not
    // on missing entry points.
    api.acquireExclusive = &FakeExclusive;
    api.releaseExclusive = &FakeExclusive;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture sets up once for the whole test, so each case clears the presenter left by
        // the one before.
        TeardownForTest();
        g_script.modes = c.offered;
        g_script.offerHdr = c.offerHdr;
        context.fullScreenExclusive = c.exclusiveExtension;
        Zeph::Settings settings;
        settings.vsync = c.vsync;
        settings.display_mode = c.displayMode;
        // HDR is asked for only where the display has it, so the plain rows expect no HDR line at
        // all.
        settings.hdr = c.displayHdr;
        settings.skip_intro = true;
        const auto lines = RunSetup(settings, DisplayHdr{c.displayHdr, 1.0f, 1.0f});
        State& s = Get();
        EXPECT_EQ(s.presentMode, c.mode);
        // The fence belongs to FIFO pacing: it must exist in that mode and be absent in mailbox
        // and immediate.
        EXPECT_EQ(s.fifoImageFence != VK_NULL_HANDLE, c.mode == fifo);
        EXPECT_EQ(s.exclusiveUsable, c.exclusiveUsable);
        EXPECT_EQ(s.hdrActive, c.hdrActive);
        EXPECT_EQ(s.surfaceFormat.colorSpace,
                  c.hdrActive ? VK_COLOR_SPACE_HDR10_ST2084_EXT : VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
        EXPECT_NE(s.presentationPipeline, VK_NULL_HANDLE);
        EXPECT_EQ(s.splashProbePipeline, VK_NULL_HANDLE) << "no probe when the intro is skipped";
        const int expected = c.line != nullptr ? 1 : 0;
        // Adds up every line on these two subjects, so an extra message fails the case even when
        // the expected one is present.
        EXPECT_EQ(Count(lines, "HDR10 ") + Count(lines, "Mailbox"), expected);
        if (c.line != nullptr) {
            EXPECT_EQ(Count(lines, c.line), 1);
        }
    }
}

TEST_F(PresenterOnLavapipe, LowLatencyModeFollowsTheDeviceAndSleepsBeforeEachFrame) {
    // The semicolon matters: it keeps this text from also matching the message about a refused
    // swapchain, which goes on with "on swapchain".
    const std::string unavailable = "NVIDIA Reflex unavailable; using normal presentation pacing";
    const std::string failed = "NVIDIA Reflex: initialization failed; using normal presentation pacing";
    const std::string enabled = "NVIDIA Reflex enabled";
    const std::string refused = "NVIDIA Reflex unavailable on swapchain; using normal presentation pacing";
    struct Case {
        const char* name;
        bool requested;
        bool extension;   // the device was made with the low-latency extension
        bool entryPoints; // the device gives its three calls
        VkResult sleepMode;
        const char* setupLine; // the one Reflex line of the set-up, if any
        // Follows the request and the extension, not the entry points: with the calls missing the
        // swapchain is still made with latency mode, yet the mode does not become active.
        bool chained;          // swapchains are made with latency mode enabled
        // A prefix of the expected line. Null also means that no sleep-mode call and no latency
        // semaphore are expected.
        const char* swapchainLine;
        bool active;
    } cases[] = {
        {"on a device with the extension", true, true, true, VK_SUCCESS, nullptr, true, "NVIDIA Reflex enabled", true},
        {"on a device without it", true, false, true, VK_SUCCESS, "NVIDIA Reflex unavailable", false, nullptr, false},
        {"not asked for", false, true, true, VK_SUCCESS, nullptr, false, nullptr, false},
        {"calls missing", true, true, false, VK_SUCCESS, "NVIDIA Reflex: initialization failed", true, nullptr, false},
        {"refused for the swapchain", true, true, true, VK_ERROR_INITIALIZATION_FAILED, nullptr, true,
         "NVIDIA Reflex unavailable on swapchain", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TeardownForTest();
        const PresentApi loaded = api;
        if (c.entryPoints) {
            api.setLatencySleepMode = &FakeSleepMode;
            api.latencySleep = &FakeLatencySleep;
            api.setLatencyMarker = &FakeLatencyMarker;
        }
        context.lowLatency2 = c.extension;
        g_script.sleepModeResult = c.sleepMode;
        Zeph::Settings settings;
        settings.nvidia_reflex = c.requested;
        settings.skip_intro = true;
        const auto setupLines = RunSetup(settings);
        api = loaded;
        for (const std::string& line : {unavailable, failed}) {
            EXPECT_EQ(Count(setupLines, line), c.setupLine != nullptr && line.starts_with(c.setupLine) ? 1 : 0) << line;
        }
        State& s = Get();
        // The semaphore is made at set-up, before any swapchain can refuse the mode, so the
        // refused row expects it too.
        EXPECT_EQ(s.pacer->latencySemaphore != VK_NULL_HANDLE, c.swapchainLine != nullptr);

        // Tearing the presenter down does not reset the script, so the records of earlier cases
        // are dropped here and the exact comparisons below see this case alone.
        g_script.latencyChains.clear();
        g_script.sleepModeSwapchains.clear();
        g_script.sleepModes.clear();
        g_script.sleeps.clear();
        g_script.markers.clear();
        const auto lines = Create("first frame");
        EXPECT_EQ(g_script.latencyChains, std::vector<VkBool32>{c.chained ? VK_TRUE : VK_FALSE});
        for (const std::string& line : {enabled, refused}) {
            EXPECT_EQ(Count(lines, line), c.swapchainLine != nullptr && line.starts_with(c.swapchainLine) ? 1 : 0)
                << line;
        }
        if (c.swapchainLine != nullptr) {
            ASSERT_EQ(g_script.sleepModes.size(), 1u);
            EXPECT_EQ(g_script.sleepModeSwapchains[0], s.swapchain);
            EXPECT_TRUE(g_script.sleepModes[0].lowLatencyMode);
            EXPECT_TRUE(g_script.sleepModes[0].lowLatencyBoost);
            // A minimum interval of zero asks the driver for no frame-rate limit of its own.
            EXPECT_EQ(g_script.sleepModes[0].minimumIntervalUs, 0u);
        } else {
            EXPECT_TRUE(g_script.sleepModes.empty());
        }
        EXPECT_EQ(s.pacer->reflexActive.load(), c.active);

        // The game's simulation step asks for a latency sleep before each frame it makes.
        using Marker = std::pair<u64, VkLatencyMarkerNV>;
        std::vector<u64> sleeps;
        std::vector<Marker> markers;
        // Taken before the loop so the later check measures the three frames drawn here, whatever
        // the count was.
        const u64 presented = s.pacer->presentCount.load();
        for (u64 frame = 1; frame <= 3; ++frame) {
            // The sleep comes before the draw because it belongs to the frame about to be made:
            // the one before frame 1 must carry the value 1.
            ReflexSleep(RunningPacer(), &RecordFatal);
            Draw(0, 0x1000, false, frame, false, {});
            if (c.active) {
                // For an active mode the loop builds the sleeps 1, 2, 3 and twelve markers, four
                // per frame in the order they must arrive. Otherwise both lists stay empty and any
                // call fails the test.
                sleeps.push_back(frame);
                markers.push_back({frame, VK_LATENCY_MARKER_SIMULATION_START_NV});
                markers.push_back({frame, VK_LATENCY_MARKER_INPUT_SAMPLE_NV});
                markers.push_back({frame, VK_LATENCY_MARKER_PRESENT_START_NV});
                markers.push_back({frame, VK_LATENCY_MARKER_PRESENT_END_NV});
            }
        }
        // Frames are counted with or without the low-latency mode, so this holds for every row.
        EXPECT_EQ(s.pacer->presentCount.load(), presented + 3);
        EXPECT_EQ(g_script.sleeps, sleeps) << "one sleep before each frame";
        EXPECT_EQ(g_script.markers, markers);
        EXPECT_TRUE(g_script.fatal.empty());
        EXPECT_EQ(s.pacer->reflexActive.load(), c.active) << "the sleeps keep the mode on";
    }
}

TEST_F(PresenterOnLavapipe, MinimisedWindowSkipsAndKeepsTheSwapchain) {
    RunSetup(Zeph::Settings{});
    Create("first frame");
    State& s = Get();
    const VkSwapchainKHR kept = s.swapchain;
    // Set after the first creation, so there is a working swapchain that the skipped attempt could
    // lose.
    g_script.noArea = true;
    const auto lines = Create("present out of date", false);
    ASSERT_EQ(lines.size(), 1u);
    // A skipped attempt still takes a number and is logged as #2. The window keeps its 320x240
    // while the surface reports 0x0.
    EXPECT_NE(lines[0].find("Presentation: swapchain #2 (present out of date): window 320x240, surface 0x0, flags "),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(": skipped, no area")) << lines[0];
    EXPECT_EQ(s.swapchain, kept);
    // Shows that the area is checked before the old swapchain is destroyed; in the opposite order
    // a minimised window would lose its swapchain.
    EXPECT_TRUE(g_script.destroyed.empty());
    EXPECT_EQ(s.pacer->swapchain, kept);
}

TEST_F(PresenterOnLavapipe, OutOfDateDuringCreationForgetsTheDestroyedSwapchain) {
    RunSetup(Zeph::Settings{});
    Create("first frame");
    State& s = Get();
    const VkSwapchainKHR old = s.swapchain;
    ASSERT_NE(old, VK_NULL_HANDLE);
    // One result is queued and the creation must return false, so this error ends the attempt
    // without a retry.
    g_script.createResults = {VK_ERROR_OUT_OF_DATE_KHR};
    const auto lines = Create("present out of date", false);
    EXPECT_EQ(Count(lines, "(present out of date): window 320x240"), 1);
    EXPECT_EQ(Count(lines, "out of date during creation"), 1);
    // The old swapchain is gone although no new one was made, so the state and the pacer must both
    // drop the handle, along with the images and views that came from it.
    EXPECT_EQ(g_script.destroyed, std::vector<VkSwapchainKHR>{old});
    EXPECT_EQ(s.swapchain, VK_NULL_HANDLE);
    EXPECT_TRUE(s.swapchainImages.empty());
    EXPECT_TRUE(s.swapchainViews.empty());
    EXPECT_EQ(s.pacer->swapchain, VK_NULL_HANDLE);

    Create("no swapchain");
    EXPECT_EQ(g_script.oldSeen.back(), VK_NULL_HANDLE) << "a destroyed swapchain is never named as the old one";
    EXPECT_NE(s.swapchain, VK_NULL_HANDLE);

    // Only the first 200 creations are logged.
    s.swapchainCount = 200;
    EXPECT_TRUE(Create("the 201st").empty());
}

TEST_F(PresenterOnLavapipe, RetryLadder) {
    // The -3 in the text is VK_ERROR_INITIALIZATION_FAILED, the result that the rows queue for an
    // exclusive refusal.
    const std::string exclusive =
        "Presentation: exclusive swapchain creation refused (-3), retrying with composed presentation";
    const std::string sdr = "Presentation: HDR10 unavailable, switched to SDR";
    constexpr VkColorSpaceKHR pq = VK_COLOR_SPACE_HDR10_ST2084_EXT;
    constexpr VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    struct Case {
        const char* name;
        bool exclusive;
        bool hdr;
        std::deque<VkResult> results;
        // One entry more than the queued results, as the last attempt goes to the driver. In the
        // third row, attempt 1 in PQ fails and exclusive is dropped, attempt 2 in PQ fails and HDR
        // is dropped, and attempt 3 in sRGB succeeds, giving {pq, pq, srgb}.
        std::vector<VkColorSpaceKHR> spaces; // of every attempt
        int exclusiveLines;
        int sdrLines;
    } cases[] = {
        {"exclusive refused", true, false, {VK_ERROR_INITIALIZATION_FAILED}, {srgb, srgb}, 1, 0},
        {"HDR format refused", false, true, {VK_ERROR_FORMAT_NOT_SUPPORTED}, {pq, srgb}, 0, 1},
        {"exclusive, then HDR refused", true, true,
         {VK_ERROR_INITIALIZATION_FAILED, VK_ERROR_INITIALIZATION_FAILED}, {pq, pq, srgb}, 1, 1},
        {"HDR, then exclusive refused", true, true,
         {VK_ERROR_FORMAT_NOT_SUPPORTED, VK_ERROR_INITIALIZATION_FAILED}, {pq, srgb, srgb}, 1, 1},
    };
    api.acquireExclusive = &FakeExclusive;
    api.releaseExclusive = &FakeExclusive;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TeardownForTest();
        context.fullScreenExclusive = c.exclusive;
        g_script.offerHdr = c.hdr;
        Zeph::Settings settings;
        settings.hdr = c.hdr;
        settings.display_mode = 2;
        // Selects FIFO, since mailbox would turn exclusive mode off at set-up and leave that
        // refusal untested.
        settings.vsync = 0;
        // The display always reports HDR here, so the request in the settings decides whether the
        // case starts in HDR.
        const auto setupLines = RunSetup(settings, DisplayHdr{true, 1.0f, 1.0f});
        State& s = Get();
        EXPECT_EQ(s.exclusiveUsable, c.exclusive);
        EXPECT_EQ(s.hdrActive, c.hdr);
        if (c.hdr) {
            EXPECT_EQ(Count(setupLines, "HDR10 enabled: paper white 200 nits, peak 1000 nits"), 1);
            EXPECT_EQ(s.surfaceFormat.colorSpace, pq);
        }
        g_script.createResults = c.results;
        g_script.spacesSeen.clear();
        g_script.oldSeen.clear();
        const auto lines = Create("first frame");
        EXPECT_EQ(Count(lines, exclusive), c.exclusiveLines);
        EXPECT_EQ(Count(lines, sdr), c.sdrLines);
        EXPECT_EQ(g_script.spacesSeen, c.spaces);
        // This is the first creation after a teardown, so no attempt, retries included, may name
        // an old swapchain.
        EXPECT_EQ(std::count(g_script.oldSeen.begin(), g_script.oldSeen.end(), VK_NULL_HANDLE),
                  static_cast<long>(g_script.oldSeen.size()));
        EXPECT_NE(s.swapchain, VK_NULL_HANDLE);
        EXPECT_FALSE(s.exclusiveUsable);
        EXPECT_FALSE(s.hdrActive);
        EXPECT_EQ(s.surfaceFormat.colorSpace, srgb);
        // The surface format may have changed from PQ to sRGB during the creation, so both
        // pipelines must exist after the switch and not just after set-up.
        EXPECT_NE(s.presentationPipeline, VK_NULL_HANDLE);
        EXPECT_NE(s.splashProbePipeline, VK_NULL_HANDLE);
        // Refusals are remembered: the next creation asks once, composed and in SDR.
        g_script.spacesSeen.clear();
        const auto again = Create("resize");
        EXPECT_EQ(Count(again, exclusive) + Count(again, sdr), 0);
        EXPECT_EQ(g_script.spacesSeen, std::vector<VkColorSpaceKHR>{srgb});
    }
}

TEST_F(PresenterOnLavapipe, FailedCommandBufferCallIsAFailedFrame) {
    struct Case {
        const char* failing;
        // The rows also fix the order of work: the recording comes after the buffer is reset and
        // begun, and before it is ended, the fence reset and the submit.
        bool recorded; // the recording ran before the failure
    } cases[] = {
        {"vkResetCommandBuffer", false}, {"vkBeginCommandBuffer", false}, {"vkEndCommandBuffer", true},
        {"vkResetFences", true},         {"vkQueueSubmit", true},
    };
    RunSetup(Zeph::Settings{});
    State& s = Get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        FrameSlot& slot = s.slots[0];
        // The slot's command buffer may be reset only when the device has finished with it. The
        // limit is 60 seconds, given in nanoseconds.
        ASSERT_EQ(vkWaitForFences(s.device, 1, &slot.fence, VK_TRUE, 60'000'000'000ull), VK_SUCCESS);
        // The presenter logs the first failure and then stays quiet, so the flag is cleared to let
        // each case log its own line.
        s.commandFailureLogged = false;
        g_script.failing = c.failing;
        g_script.submits = 0;
        int records = 0;
        TestSupport::LogCapture log;
        // The second round checks that the slot can be used again after a failure and that the
        // repeated failure adds no log line.
        for (int frame = 0; frame < 2; ++frame) {
            EXPECT_FALSE(RecordAndSubmit(slot, VK_NULL_HANDLE, VK_NULL_HANDLE, [&](VkCommandBuffer) { ++records; }));
        }
        const auto lines = log.TakeLines();
        EXPECT_EQ(records, c.recorded ? 2 : 0);
        EXPECT_EQ(g_script.submits, 0);
        ASSERT_EQ(lines.size(), 1u) << "one line for the failures";
        EXPECT_NE(lines[0].find(c.failing), std::string::npos) << lines[0];
        // The submit row is the demanding one: a fence must be unsignalled when submitted, so it
        // has already been reset, and the presenter has to bring it back to signalled without the
        // frame's work.
        EXPECT_EQ(vkGetFenceStatus(s.device, slot.fence), VK_SUCCESS) << "the slot's next wait must return";
    }
    // With nothing scripted to fail, a frame on another slot must go through, which shows that the
    // failures did not stop the presenter for good.
    g_script.failing.clear();
    FrameSlot& slot = s.slots[1];
    EXPECT_TRUE(RecordAndSubmit(slot, VK_NULL_HANDLE, VK_NULL_HANDLE, [](VkCommandBuffer) {}));
    EXPECT_EQ(g_script.submits, 1);
    EXPECT_EQ(vkWaitForFences(s.device, 1, &slot.fence, VK_TRUE, 60'000'000'000ull), VK_SUCCESS);
}

TEST_F(PresenterOnLavapipe, TeardownWithFramesQueuedCompletesEachOnce) {
    RunSetup(Zeph::Settings{});
    Create("first frame");
    int runs[3] = {};
    // This test starts no presentation thread, so the frames stay in the queue until the teardown.
    Enqueue(0x1000, false, 1, false, [&] { ++runs[0]; });
    Enqueue(0x2000, false, 2, false, [&] { ++runs[1]; });
    EXPECT_EQ(runs[0] + runs[1], 0) << "both wait for the presenter";
    TeardownForTest();
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1], 1);
    EXPECT_EQ(Get().swapchain, VK_NULL_HANDLE);
    // With presenting stopped the callback has to run inside the call itself, or whoever waits for
    // the frame would wait forever.
    Enqueue(0x3000, false, 3, false, [&] { ++runs[2]; });
    EXPECT_EQ(runs[2], 1) << "after teardown a frame completes at once";
    TeardownForTest();
    // A second teardown must not run any callback again, so the total stays at one per frame.
    EXPECT_EQ(runs[0] + runs[1] + runs[2], 3);
}

TEST_F(PresenterOnLavapipe, ALostSurfaceEndsPresentingAndTellsTheShell) {
    struct Case {
        const char* lost;
        // The first row has no swapchain, so the frame has to create one and meets the lost
        // surface in the capabilities call. The second has one and gets as far as the acquire.
        bool swapchain; // made before the frame
    } cases[] = {{"vkGetPhysicalDeviceSurfaceCapabilitiesKHR", false}, {"vkAcquireNextImageKHR", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lost);
        TeardownForTest();
        RunSetup(Zeph::Settings{});
        if (c.swapchain) {
            Create("first frame");
        }
        // Set after the swapchain is made and before the thread starts, because the script has no
        // lock and the presentation thread reads it.
        g_script.lost = c.lost;
        // A promise can be set once and a second set_value throws, so the hook must be called a
        // single time per loss.
        std::promise<void> told;
        Hooks().surfaceLost = [&told] { told.set_value(); };
        TestSupport::LogCapture log;
        StartPresentationThread();
        int completed = 0;
        Enqueue(0x1000, false, 1, false, [&] { ++completed; });
        ASSERT_EQ(told.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // A plain int is enough because the frame must be completed before the hook is called, and
        // waiting on the future makes that write visible here.
        EXPECT_EQ(completed, 1);
        EXPECT_EQ(Count(log.TakeLines(), "Presentation: the window's surface is gone"), 1);
        // Nothing waits for the presenter any more, and the exit's stop returns at once.
        Enqueue(0x2000, false, 2, false, [&] { ++completed; });
        EXPECT_EQ(completed, 2);
        StopPresentingForExit(std::chrono::seconds(30));
        // The hook holds a reference to the promise, which ends with this pass of the loop, so it
        // must not stay installed.
        Hooks().surfaceLost = nullptr;
        g_script.lost.clear();
    }
}

// Uses no fixture, so it also runs where there is no X display and the other tests are skipped.
TEST(PresentationShaders, GeneratedTextsCompile) {
    struct Case {
        const char* name;
        std::string text;
        int kind;
    } cases[] = {
        {"vertex", PresentationVertexText(), Gpu::GlslCompiler::Vertex},
        {"SDR", PresentationFragmentText(0, false, 0, 0), Gpu::GlslCompiler::Fragment},
        {"SDR with Lanczos", PresentationFragmentText(1, false, 0, 0), Gpu::GlslCompiler::Fragment},
        {"HDR", PresentationFragmentText(0, true, 203, 1000), Gpu::GlslCompiler::Fragment},
        {"HDR with Lanczos and shoulder", PresentationFragmentText(1, true, 400, 400), Gpu::GlslCompiler::Fragment},
        {"splash probe", SplashProbeFragmentText(), Gpu::GlslCompiler::Fragment},
        {"overlay HDR", OverlayHdrText(203), Gpu::GlslCompiler::Fragment},
        {"FAAA", FilterShaderText(FilterShader::Faaa), Gpu::GlslCompiler::Compute},
        {"FSR 1 EASU", FilterShaderText(FilterShader::Fsr1Easu), Gpu::GlslCompiler::Compute},
        {"FSR 1 RCAS", FilterShaderText(FilterShader::Fsr1Rcas), Gpu::GlslCompiler::Compute},
        {"Lanczos-H", FilterShaderText(FilterShader::LanczosH), Gpu::GlslCompiler::Compute},
        {"CMAA2 edges", FilterShaderText(FilterShader::Cmaa2Edges), Gpu::GlslCompiler::Compute},
        {"CMAA2 dispatch arguments", FilterShaderText(FilterShader::Cmaa2DispatchArgs), Gpu::GlslCompiler::Compute},
        {"CMAA2 candidates", FilterShaderText(FilterShader::Cmaa2ProcessCandidates), Gpu::GlslCompiler::Compute},
        {"CMAA2 apply", FilterShaderText(FilterShader::Cmaa2Apply), Gpu::GlslCompiler::Compute},
    };
    const Gpu::GlslCompiler compiler;
    for (const Case& c : cases) {
        std::string error;
        // An empty result from the compiler means failure, and the message then shows the shader's
        // name with the compiler's error text.
        EXPECT_FALSE(compiler.Compile(c.text, c.kind, error).empty()) << c.name << ": " << error;
    }
    const std::string hdr = PresentationFragmentText(0, true, 203, 1000);
    // The last constant follows from the first two: 203 x 1.5 is 304.5 nits, which the ST 2084
    // (PQ) curve encodes as about 0.6234. The search text stops there, so further digits may
    // follow.
    EXPECT_NE(hdr.find("const float paper_white = 203.0, highlight_gain = 1.5, source_pq = 0.6234"), std::string::npos);
    // The line end is part of the match, so the overlay text must declare this constant alone,
    // without the gain and source values of the presentation shader.
    EXPECT_NE(OverlayHdrText(203).find("const float paper_white = 203.0;\n"), std::string::npos);
}

} // namespace
