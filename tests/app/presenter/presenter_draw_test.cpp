/*
 * Runs the whole presenter against a real Vulkan device and an X11 window and compares the
 * captured swapchain pixels with what should be on screen. The fixture creates the window and
 * device, points the global presentation hooks at its own target map and capture sink, and sets
 * the presenter up. A test then puts images into the map and either calls Draw on its own thread
 * or enqueues frames for the presentation thread. Failures, window states and settings are
 * scripted by replacing entries of State::api or hooks, and each test begins with a new set-up
 * that undoes this.
 */
#include <SDL.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <tuple>
#include <stdexcept>
#include <string>
#include <thread>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <vector>

#include "app/presenter/filters.h"
#include "app/presenter/frame_queue.h"
#include "app/presenter/pacer.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presented_video_out.h"
#include "app/presenter/presenter.h"
#include "diagnostics/frame_capture.h"
#include "diagnostics/frame_recorder.h"
#include "app/settings/settings.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/clock.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"
#include "orbis/internals/videoout/video_out.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vulkan/context_image.h"
#include "app/presenter/overlay_renderer.h"
#include "ui/layer.h"
#include "app/presenter/shaders.h"
#include "ui/overlay.h"
#include "ui/texture.h"

#include <imgui.h>
#include <stb_image_write.h>

namespace {

using namespace Zeph::Presenter;

// Swapchain images can be read back only at a debug level above 0, fixed on first use; the
// level comes from the environment before any test asks for it.
const bool kDebugLevelOne = [] { return ::setenv("ZEPH_DEBUG", "1", 1) == 0; }();

// Serves only as a key into the target map; the tests put no memory behind it.
constexpr u64 kAddress = 0x2'0010'0000;
// Upper limit for waits on another thread, so that a stuck thread fails the test instead of
// hanging the suite.
constexpr auto kDeadline = std::chrono::seconds(60);

struct Rgb {
    u8 r, g, b;
};

// The renderer's target map as the tests fill it: targets by guest address, in insertion order.
class TestTargets : public RenderTargetLookup {
public:
    // The lock goes to the caller, who keeps it across the lookups that follow. The two methods
    // below therefore do not lock: std::mutex is not recursive, and locking it again would
    // deadlock.
    std::unique_lock<std::mutex> Lock() override { return std::unique_lock{mutex}; }
    // Appends without clearing. equal_range yields equal keys in the order of insertion, so a
    // position in `out` is also the index MarkPresented gets back.
    void TargetsAt(u64 address, std::vector<PresentableTarget>& out) override {
        const auto [first, last] = map.equal_range(address);
        for (auto it = first; it != last; ++it) {
            out.push_back(it->second);
        }
    }
    void MarkPresented(u64 address, std::size_t index) override { marked.emplace_back(address, index); }

    std::mutex mutex;
    std::multimap<u64, PresentableTarget> map;
    std::vector<std::pair<u64, std::size_t>> marked;
};

// What the diagnostics' capture would get.
struct CaptureSink {
    std::mutex mutex;
    std::condition_variable done;
    // Atomic because the capturePending hook polls it without taking the mutex.
    std::atomic<bool> pending{false};
    int answers = 0;
    u32 width = 0, height = 0, bpp = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::vector<u8> pixels;
    std::vector<std::array<u32, 6>> rects;

    // Takes one finished capture and wakes a waiting test. Clearing the request keeps the next
    // frame from answering it again.
    void Answer(u32 w, u32 h, VkFormat f, u32 b, const void* data) {
        std::scoped_lock lock{mutex};
        pending = false;
        ++answers;
        width = w;
        height = h;
        format = f;
        bpp = b;
        const auto* bytes = static_cast<const u8*>(data);
        // A capture that cannot be made arrives with null data and leaves the pixels empty, which
        // is how tests tell it from a black image.
        pixels.assign(bytes, bytes + (data != nullptr ? static_cast<std::size_t>(w) * h * b : 0));
        done.notify_all();
    }
    // Waits on the count of answers and not on the notification, so an answer that came before the
    // wait is seen at once. False means the deadline passed.
    bool WaitAnswer() {
        std::unique_lock lock{mutex};
        return done.wait_for(lock, kDeadline, [this] { return answers > 0; });
    }
    // Swapchain pixels are B8G8R8A8.
    Rgb At(u32 x, u32 y) const {
        const u8* p = &pixels[(static_cast<std::size_t>(y) * width + x) * bpp];
        return {p[2], p[1], p[0]};
    }
};

// Two steps of 255 per channel leave room for rounding to 8 bits in the passes, yet tell the test
// colours clearly apart.
bool Near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}

// A window wider than 16:9 on the X server (Xvfb in CI), the device on it, the presenter set up
// with the driver's own entry points, and render targets the tests make and fill with a colour.
class PresenterDraw : public ::testing::Test {
protected:
    // Not constant: derived fixtures change the size in ChooseWindowSize, which SetUp calls before
    // it creates the window.
    int kWidth = 1280;
    int kHeight = 540;

    virtual void ChooseWindowSize() {}
    void SetUp() override {
        ChooseWindowSize();
        // GTEST_SKIP returns from SetUp only, so TearDown still runs and must cope with a device
        // that was never made.
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (the suite runs under Xvfb)";
        }
        ASSERT_TRUE(kDebugLevelOne);
        ASSERT_GT(Common::DebugLevel(), 0u) << "captures of swapchain images need debug level 1";
        ASSERT_EQ(SDL_VideoInit("x11"), 0) << SDL_GetError();
        window = SDL_CreateWindow("zeph draw test", 0, 0, kWidth, kHeight, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        Common::Log::ResetForTest(0);
        Gpu::InitVulkan(context, window, false, false, 1);
        ASSERT_NE(context.device, VK_NULL_HANDLE);
        api = LoadPresentApi(context.instance, context.device, false);
        PresentationHooks& hooks = Hooks();
        // The hooks are global, so they start from their defaults before this fixture's own are
        // put in.
        hooks = PresentationHooks{};
        hooks.targets = &targets;
        // The hooks point into the fixture, which is why TearDown has to clear them before the
        // fixture is destroyed.
        hooks.capturePending = [this] { return capture.pending.load(); };
        hooks.captureScreen = [this](u32 w, u32 h, VkFormat f, u32 b, const void* data, const HdrOutput*) {
            capture.Answer(w, h, f, b, data);
        };
        hooks.captureRect = [this](const u32(&r)[6]) {
            // Takes the sink's mutex because the hook may run on the presentation thread, while
            // the test reads the list from its own.
            std::scoped_lock lock{capture.mutex};
            capture.rects.push_back({r[0], r[1], r[2], r[3], r[4], r[5]});
        };
        SetupPresenter(Zeph::Settings{});
    }
    // The presenter again, with these settings (the intro always skipped).
    void SetupPresenter(Zeph::Settings settings) {
        // The old presenter goes first, so that the pipelines and frame slots belong to the new
        // settings alone. Tests rely on this when they check that a pass did not run by looking
        // for a null view.
        TeardownForTest();
        settings.skip_intro = true;
        Zeph::Presenter::Setup(window, settings, context, &api, DisplayHdr{});
    }
    void TearDown() override {
        // The presenter goes before the images it may have been drawing from, and the images
        // before the device that owns them.
        TeardownForTest();
        Hooks() = PresentationHooks{};
        if (context.device != VK_NULL_HANDLE) {
            for (const Made& m : made) {
                vkDestroyImage(context.device, m.image, nullptr);
                vkFreeMemory(context.device, m.memory, nullptr);
            }
        }
        TestSupport::CloseWindowContext(context, window);
    }

    // A render target of one colour in the GENERAL layout, as the renderer keeps its targets.
    PresentableTarget MakeTarget(u32 w, u32 h, u32 samples, Rgb colour) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        // Lets the presenter make views of another format on the image, such as B8G8R8A8 for the
        // red and blue swap or an sRGB one.
        info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {w, h, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = static_cast<VkSampleCountFlagBits>(samples);
        // The transfer usage is for the clear here and for the upload in MakePatternTarget.
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        Made m;
        const VkClearColorValue value{{colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, 1.0f}};
        EXPECT_TRUE(TestSupport::MakeClearedImage(context, info, value, &m.image, &m.memory));
        // The fixture owns the image and frees it in TearDown. The target returned only refers to
        // it, so clearing the map between cases leaks nothing and destroys nothing still in use.
        made.push_back(m);
        return {m.image, VK_NULL_HANDLE, w, h, VK_FORMAT_R8G8B8A8_UNORM, samples, false};
    }

    // A render target with the pixels `colour(x, y)` gives, uploaded through a staging buffer.
    template <typename F>
    PresentableTarget MakePatternTarget(u32 w, u32 h, F colour) {
        PresentableTarget t = MakeTarget(w, h, 1, {0, 0, 0});
        const VkDevice device = context.device;
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = static_cast<VkDeviceSize>(w) * h * 4;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VkBuffer staging = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateBuffer(device, &info, nullptr, &staging), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vkGetBufferMemoryRequirements(device, staging, &needs);
        VkPhysicalDeviceMemoryProperties props{};
        vkGetPhysicalDeviceMemoryProperties(context.physicalDevice, &props);
        u32 type = 0;
        // The loop has no bound of its own: it ends because Vulkan guarantees buffers a memory
        // type that is both host visible and host coherent.
        while (!((needs.memoryTypeBits & (1u << type)) &&
                 (props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
                 (props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))) {
            ++type;
        }
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = needs.size;
        allocate.memoryTypeIndex = type;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateMemory(device, &allocate, nullptr, &memory), VK_SUCCESS);
        vkBindBufferMemory(device, staging, memory, 0);
        u8* bytes = nullptr;
        vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void**>(&bytes));
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                const Rgb c = colour(x, y);
                // Rows follow one another without padding, four bytes to a pixel, which matches
                // the copy's row length of 0 below.
                u8* p = bytes + (static_cast<std::size_t>(y) * w + x) * 4;
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
                p[3] = 255;
            }
        }
        // The memory is coherent, so the written pixels need no flush before the GPU reads them.
        vkUnmapMemory(device, memory);
        OneShot([&](VkCommandBuffer cb) {
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {w, h, 1};
            vkCmdCopyBufferToImage(cb, staging, t.image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
        });
        // The staging buffer goes as soon as OneShot returns, so OneShot may return only when the
        // copy has finished.
        vkDestroyBuffer(device, staging, nullptr);
        vkFreeMemory(device, memory, nullptr);
        return t;
    }
    template <typename F>
    void OneShot(F record) {
        EXPECT_TRUE(TestSupport::RunOnContext(context, record));
    }
    // One drawn frame of `address`, captured.
    void DrawCaptured(u64 address) {
        // Draw runs on the calling thread, so the answer must be there when it returns and no wait
        // is needed. The count restarts at 0 because a test may draw several frames.
        capture.answers = 0;
        capture.pending = true;
        Draw(Host::SteadyNanos(), address, false, 0, false, {});
        ASSERT_EQ(capture.answers, 1);
    }
    // There are two slots, and nextSlot has already moved on after a draw, so flipping its lowest
    // bit gives the one just used.
    FrameSlot& LastSlot() { return Get().slots[Get().nextSlot ^ 1]; }

    // Every pixel of the rows looked at: the colour inside [x0, x1) x [y0, y1), black outside.
    void ExpectFrame(Rgb colour, u32 x0, u32 x1, u32 y0, u32 y1) {
        ASSERT_EQ(capture.width, static_cast<u32>(kWidth));
        ASSERT_EQ(capture.height, static_cast<u32>(kHeight));
        ASSERT_EQ(capture.bpp, 4u);
        ASSERT_EQ(capture.format, VK_FORMAT_B8G8R8A8_UNORM);
        ASSERT_EQ(capture.pixels.size(), static_cast<std::size_t>(kWidth) * kHeight * 4);
        int wrong = 0;
        // Two rows at the top, the middle one and the last one are enough to find bars above,
        // below and beside the image, and cheaper than the whole frame.
        for (u32 y : {0u, 1u, static_cast<u32>(kHeight) / 2, static_cast<u32>(kHeight) - 1}) {
            for (u32 x = 0; x < static_cast<u32>(kWidth); ++x) {
                const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                const Rgb want = inside ? colour : Rgb{0, 0, 0};
                const Rgb got = capture.At(x, y);
                // Counts every wrong pixel but describes only the first five, so that a black
                // frame does not flood the log.
                if (!Near(got, want) && wrong++ < 5) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(got.r) << "," << int(got.g) << ","
                                  << int(got.b) << ", not " << int(want.r) << "," << int(want.g) << ","
                                  << int(want.b);
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    struct Made {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    SDL_Window* window = nullptr;
    Gpu::VulkanContext context{};
    PresentApi api;
    TestTargets targets;
    CaptureSink capture;
    std::vector<Made> made;
};

// Three different channel values, so that an exchange of red and blue cannot go unnoticed.
constexpr Rgb kOrange{255, 64, 0};
constexpr Rgb kGreen{0, 200, 40};

TEST_F(PresenterDraw, AFlipOfARenderTargetIsDrawnFittedWithBarsAndCaptured) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    int completions = 0;
    // Requested before the thread starts, so the very first frame drawn is the one captured.
    capture.pending = true;
    Enqueue(kAddress, false, 7, false, [&] { ++completions; });
    StartPresentationThread();
    ASSERT_TRUE(capture.WaitAnswer());
    // The thread is stopped before the plain counters and the presenter's state are read, so
    // nothing changes them any more.
    StopPresentationThread();

    EXPECT_EQ(capture.answers, 1);
    EXPECT_EQ(completions, 1);
    // 1280 x 720 scaled by 0.75 into 1280 x 540: 960 x 540 at x 160.
    const State& s = Get();
    EXPECT_EQ(s.presentationRect, (PresentationRect{1280, 540, 960, 540, 160, 0}));
    ASSERT_FALSE(capture.rects.empty());
    // The rectangle reaches the hook as window size, position and drawn size, while
    // PresentationRect keeps the position last.
    EXPECT_EQ(capture.rects.front(), (std::array<u32, 6>{1280, 540, 160, 0, 960, 540}));
    ExpectFrame(kOrange, 160, 1120, 0, 540);
    EXPECT_EQ(targets.marked, (std::vector<std::pair<u64, std::size_t>>{{kAddress, 0}}));
    EXPECT_GE(s.pacer->presentCount.load(), 1u);
    // This driver cannot wait for presents: no display timing thread, no timing records.
    EXPECT_FALSE(context.presentIdWait);
    EXPECT_FALSE(s.timingThread.joinable());
    EXPECT_TRUE(s.pacer->timingQueue.empty());
}

TEST_F(PresenterDraw, TheFlippedAddressPicksItsTargetOrShowsTheClearedFrame) {
    struct Case {
        const char* name;
        u64 address;
        // Without an image the frame is still drawn and captured, cleared to black, and its
        // completion still runs.
        bool hasImage;
        std::size_t marked; // index among the targets at the address
    } cases[] = {
        {"two targets at one address: the single-sampled one", kAddress, true, 0},
        {"no target at the flipped address", kAddress + 0x1000'0000, false, 0},
        {"a flip without a buffer", 0, false, 0},
    };
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    // Larger than the orange target, but multisampled, so it must lose. A green frame would show
    // that size had been put before the sample count.
    targets.map.emplace(kAddress, MakeTarget(1920, 1080, 4, kGreen));
    // Draw is called directly here, with no presentation thread, so the test makes the swapchain
    // itself.
    ASSERT_TRUE(CreateSwapchain("first frame"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        targets.marked.clear();
        capture.answers = 0;
        capture.pending = true;
        int completions = 0;
        Draw(Host::SteadyNanos(), c.address, false, 0, false, [&] { ++completions; });
        EXPECT_EQ(completions, 1);
        ASSERT_EQ(capture.answers, 1);
        if (c.hasImage) {
            ExpectFrame(kOrange, 160, 1120, 0, 540);
            EXPECT_EQ(targets.marked, (std::vector<std::pair<u64, std::size_t>>{{c.address, c.marked}}));
        } else {
            // Empty ranges put no pixel inside, so the whole frame is expected to be black and the
            // colour passed does not matter.
            ExpectFrame(kOrange, 0, 0, 0, 0);
            EXPECT_TRUE(targets.marked.empty());
            EXPECT_EQ(Get().presentationRect, (PresentationRect{1280, 540, 1280, 540, 0, 0}));
        }
    }
}

TEST_F(PresenterDraw, TheSrgbFlagSwapsRedAndBlueOfAnRgbaTarget) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    ASSERT_TRUE(CreateSwapchain("first frame"));
    capture.pending = true;
    Draw(Host::SteadyNanos(), kAddress, true, 0, false, {});
    ASSERT_EQ(capture.answers, 1);
    // The R8G8B8A8 image is read through a B8G8R8A8 view, so orange (255, 64, 0) comes out as (0,
    // 64, 255).
    ExpectFrame({kOrange.b, kOrange.g, kOrange.r}, 160, 1120, 0, 540);
}

// Out-of-date acquires, each followed by a successful re-creation.
int g_outOfDate = 0;
// Leaves the semaphore, the fence and the image index untouched, as a failed acquire does.
VkResult VKAPI_PTR OutOfDateAcquire(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence, uint32_t*) {
    ++g_outOfDate;
    return VK_ERROR_OUT_OF_DATE_KHR;
}

TEST_F(PresenterDraw, OutOfDateAcquiresRequestAtMostFourRedraws) {
    ASSERT_TRUE(CreateSwapchain("first frame"));
    State& s = Get();
    // Only the presenter's table is patched, after the first swapchain exists; the next set-up
    // brings the real entry point back.
    s.api.acquireNextImage = &OutOfDateAcquire;
    g_outOfDate = 0;
    FrontState& front = Front();
    std::vector<bool> redraws;
    TestSupport::LogCapture log;
    int completions = 0;
    for (int i = 0; i < 5; ++i) {
        Draw(0, kAddress, false, 0, false, [&] { ++completions; });
        std::scoped_lock lock{front.presentationMutex};
        // Reads and clears the request, so that each entry of the list tells what this one frame
        // asked for.
        redraws.push_back(std::exchange(front.redrawRequested, false));
    }
    EXPECT_EQ(g_outOfDate, 5);
    // The fifth failure in a row asks for nothing, so a surface that stays out of date cannot keep
    // the thread redrawing for ever.
    EXPECT_EQ(redraws, (std::vector<bool>{true, true, true, true, false}));
    // A frame that never reaches the screen still completes, since otherwise the flip behind it
    // would stay pending.
    EXPECT_EQ(completions, 5);
    const auto lines = log.TakeLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("(acquire out of date)") != std::string::npos; }),
              5);
    EXPECT_NE(s.swapchain, VK_NULL_HANDLE);
}

TEST_F(PresenterDraw, AStopWhileFramesAreQueuedCompletesEachOnce) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    std::mutex m;
    std::condition_variable cv;
    bool inFirst = false;
    bool release = false;
    int runs[3] = {};
    // This completion holds the presentation thread inside its first Draw. `inFirst` and `release`
    // are both guarded by `m`, and the timed wait lets the thread go on even if the test fails
    // early.
    Enqueue(kAddress, false, 1, false, [&] {
        ++runs[0];
        std::unique_lock lock{m};
        inFirst = true;
        cv.notify_all();
        cv.wait_for(lock, kDeadline, [&] { return release; });
    });
    StartPresentationThread();
    {
        // The thread is inside the first frame's Draw: queue two more, then ask it to stop.
        std::unique_lock lock{m};
        ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return inFirst; }));
    }
    Enqueue(kAddress, false, 2, false, [&] { ++runs[1]; });
    // Two frames fit in the queue, so neither new one pushes the other out and both are still
    // waiting when the stop comes.
    Enqueue(kAddress, false, 3, false, [&] { ++runs[2]; });
    EXPECT_EQ(runs[1] + runs[2], 0);
    // The stop is requested while the first completion still blocks, so the thread finds it as
    // soon as that Draw returns, with two frames left in the queue.
    Get().presentationThread.request_stop();
    {
        std::scoped_lock lock{m};
        release = true;
    }
    cv.notify_all();
    StopPresentationThread();
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1], 1);
    EXPECT_EQ(runs[2], 1);
    int late = 0;
    Enqueue(kAddress, false, 4, false, [&] { ++late; });
    EXPECT_EQ(late, 1) << "after the stop a frame completes at once";
}

// The exclusive full-screen entry points as the tests script them.
std::deque<VkResult> g_acquireResults;
int g_acquires = 0;
int g_releases = 0;
// Takes the next scripted result; once the script has run out, every acquire succeeds.
VkResult VKAPI_PTR ScriptedAcquire(VkDevice, VkSwapchainKHR) {
    ++g_acquires;
    const VkResult r = g_acquireResults.empty() ? VK_SUCCESS : g_acquireResults.front();
    if (!g_acquireResults.empty()) {
        g_acquireResults.pop_front();
    }
    return r;
}
VkResult VKAPI_PTR CountedRelease(VkDevice, VkSwapchainKHR) {
    ++g_releases;
    return VK_SUCCESS;
}

// Counts lines that contain the text, so a case need only give the part of the message that
// matters.
int CountLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST_F(PresenterDraw, ExclusiveFullScreenFollowsTheWindowAndGivesUpOnRefusal) {
    // Both flags are needed before the presenter asks: full screen without the focus releases what
    // it holds.
    constexpr u32 kFull = SDL_WINDOW_FULLSCREEN | SDL_WINDOW_INPUT_FOCUS;
    struct Case {
        const char* name;
        std::deque<VkResult> results;
        std::vector<u32> flags; // one turn each
        int acquires;
        int releases;
        // Whether exclusive mode may still be tried afterwards. A refusal turns it off for good,
        // while losing the focus or being minimised only releases it.
        bool usable;
        // In the second case the first turn re-creates the swapchain, the second is out of date
        // again and counts as a refusal, and the third no longer asks: two acquires in three
        // turns.
        std::vector<std::pair<const char*, int>> lines;
    } cases[] = {
        {"refused", {VK_ERROR_INITIALIZATION_FAILED}, {kFull, kFull, kFull}, 1, 0, false,
         {{"Presentation: exclusive full screen refused (-3); composed from now on", 1}}},
        {"out of date twice: one re-creation, then a refusal",
         {VK_ERROR_OUT_OF_DATE_KHR, VK_ERROR_OUT_OF_DATE_KHR}, {kFull, kFull, kFull}, 2, 0, false,
         {{"Presentation: exclusive full screen swapchain out of date; recreating", 1},
          {"(exclusive full screen out of date)", 1},
          {"Presentation: exclusive full screen refused (-1000001004); composed from now on", 1}}},
        {"acquired, then the focus goes", {VK_SUCCESS}, {kFull, SDL_WINDOW_FULLSCREEN, SDL_WINDOW_FULLSCREEN}, 1, 1,
         true, {{"Presentation: exclusive full screen acquired", 1}, {"Presentation: exclusive full screen released", 1}}},
        {"acquired, then minimised", {VK_SUCCESS}, {kFull, kFull | SDL_WINDOW_MINIMIZED}, 1, 1, true,
         {{"Presentation: exclusive full screen released", 1}}},
        {"windowed never asks", {}, {SDL_WINDOW_INPUT_FOCUS, 0}, 0, 0, true, {}},
    };
    ASSERT_TRUE(CreateSwapchain("first frame"));
    State& s = Get();
    s.api.acquireExclusive = &ScriptedAcquire;
    s.api.releaseExclusive = &CountedRelease;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one presenter, so the state of the exclusive mode is put back by hand
        // before each.
        s.exclusiveUsable = true;
        s.exclusiveAcquired = false;
        s.exclusiveLost = false;
        s.exclusiveRetryPending = false;
        g_acquireResults = c.results;
        g_acquires = 0;
        g_releases = 0;
        TestSupport::LogCapture log;
        for (u32 flags : c.flags) {
            // Stands in for the flags of the real window, which is hidden and cannot be given
            // these states. The value is captured by copy, one for each turn.
            Hooks().windowFlagsForTest = [flags] { return flags; };
            UpdateExclusiveFullScreen();
        }
        const auto lines = log.TakeLines();
        EXPECT_EQ(g_acquires, c.acquires);
        EXPECT_EQ(g_releases, c.releases);
        EXPECT_EQ(s.exclusiveUsable, c.usable);
        for (const auto& [text, count] : c.lines) {
            EXPECT_EQ(CountLines(lines, text), count) << text;
        }
        // Whatever happened to the exclusive mode, a swapchain must remain to present with.
        EXPECT_NE(s.swapchain, VK_NULL_HANDLE);
    }

    s.exclusiveUsable = true;
    s.exclusiveAcquired = false;
    g_acquireResults = {VK_ERROR_DEVICE_LOST};
    Hooks().windowFlagsForTest = [] { return kFull; };
    try {
        UpdateExclusiveFullScreen();
        // Reached only when nothing was thrown. A lost device must not be treated like a refusal,
        // because composed presentation would not work either.
        ADD_FAILURE() << "a lost device ends presentation";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Acquire exclusive full screen failed: -4");
    }
}

TEST_F(PresenterDraw, AFailureOnThePresentationThreadIsFatalAndStillCompletesTheFlips) {
    std::vector<std::string> fatal;
    // The hook only records what it is told, so that the test can go on and look at the queue
    // afterwards.
    Hooks().fatalError = [&](std::string_view reason, std::string_view detail) {
        fatal.push_back(std::string(reason) + " | " + std::string(detail));
    };
    ASSERT_TRUE(CreateSwapchain("first frame"));
    State& s = Get();
    s.exclusiveUsable = true;
    s.api.acquireExclusive = &ScriptedAcquire;
    s.api.releaseExclusive = &CountedRelease;
    g_acquireResults = {VK_ERROR_DEVICE_LOST};
    Hooks().windowFlagsForTest = [] { return static_cast<u32>(SDL_WINDOW_FULLSCREEN | SDL_WINDOW_INPUT_FOCUS); };
    int runs = 0;
    Enqueue(kAddress, false, 1, false, [&] { ++runs; });
    Enqueue(kAddress, false, 2, false, [&] { ++runs; });
    StartPresentationThread();
    // Joined without a stop request: the failure alone has to end the thread.
    s.presentationThread.join();
    // The stop now meets a thread that is already joined and still has to leave the queue closed,
    // so that later frames complete at once.
    StopPresentationThread();
    EXPECT_EQ(fatal, std::vector<std::string>{"Presentation failure | Acquire exclusive full screen failed: -4"});
    EXPECT_EQ(runs, 2) << "the queued flips complete";
    Enqueue(kAddress, false, 3, false, [&] { ++runs; });
    EXPECT_EQ(runs, 3) << "and later ones at once";
}

// Filters ----------------------------------------------------------------------------------

TEST(PresentationFilters, Fsr1PassesDoubleUpToTheDrawnSize) {
    struct Case {
        VkExtent2D from, to;
        // Each pass at most doubles a side and never goes past the goal: 1280 x 720 becomes 2560 x
        // 1440, and the next doubling, 5120 x 2880, is cut to 3840 x 2160. One side that still has
        // to grow is enough for a pass.
        std::vector<std::pair<u32, u32>> passes;
    } cases[] = {
        {{1280, 720}, {3840, 2160}, {{2560, 1440}, {3840, 2160}}},
        {{1920, 1080}, {2560, 1440}, {{2560, 1440}}},
        {{1920, 1080}, {1920, 1080}, {}},
        {{320, 135}, {1280, 540}, {{640, 270}, {1280, 540}}},
        {{1280, 700}, {1280, 720}, {{1280, 720}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<u32, u32>> got;
        for (const VkExtent2D& e : Fsr1Passes(c.from, c.to)) {
            got.emplace_back(e.width, e.height);
        }
        EXPECT_EQ(got, c.passes) << c.from.width << "x" << c.from.height << " to " << c.to.width << "x" << c.to.height;
    }
    // 1280 x 720 doubled: source texel i's centre is output position 2i + 1/2.
    const std::array<f32, 16> k = Fsr1Constants({1280, 720}, {2560, 1440});
    // The first four map an output pixel to a source texel: scale 0.5 and offset 0.5 x 0.5 - 0.5 =
    // -0.25, so output 2i + 1/2 gives i. The others are steps of one, two or four source texels,
    // as fractions of the image size.
    const std::array<f32, 16> expected = {0.5f,         0.5f,         -0.25f,      -0.25f, 1 / 1280.0f, 1 / 720.0f,
                                          1 / 1280.0f,  -1 / 720.0f,  -1 / 1280.0f, 2 / 720.0f, 1 / 1280.0f, 2 / 720.0f,
                                          0.0f,         4 / 720.0f,   0.0f,        0.0f};
    for (int i = 0; i < 16; ++i) {
        EXPECT_FLOAT_EQ(k[i], expected[i]) << i;
    }
}

TEST(PresentationFilters, Cmaa2BufferSizes) {
    struct Case {
        u32 w, h;
        // At 1280 x 720 the first three buffers take one byte, two thirds of a byte and four bytes
        // for each pixel; the last two do not depend on the size. A 1 x 1 image must not round any
        // of them down to 0, which Vulkan does not accept as a buffer size.
        std::array<u64, 5> sizes;
    } cases[] = {
        {1, 1, {4, 4, 8, 64, 16}},
        {1280, 720, {921600, 614400, 3686400, 64, 16}},
        {3, 3, {9, 8, 32, 64, 16}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cmaa2BufferSizes(c.w, c.h), c.sizes) << c.w << "x" << c.h;
    }
}

Rgb Gradient(u32 x, u32 y) {
    // Neighbouring pixels differ by at most one step in a channel, far too little to be taken for
    // an edge.
    return {static_cast<u8>(x * 255 / 1279), static_cast<u8>(y * 255 / 539), 96};
}

// Compares the captured frame with what the target held, every pixel.
int Mismatches(const CaptureSink& capture, const std::function<Rgb(u32, u32)>& want, int tolerance) {
    // Counts pixels and not channels: one channel beyond the tolerance is enough, and a pixel
    // never counts twice.
    int wrong = 0;
    for (u32 y = 0; y < capture.height; ++y) {
        for (u32 x = 0; x < capture.width; ++x) {
            const Rgb got = capture.At(x, y);
            const Rgb w = want(x, y);
            if (std::abs(got.r - w.r) > tolerance || std::abs(got.g - w.g) > tolerance ||
                std::abs(got.b - w.b) > tolerance) {
                ++wrong;
            }
        }
    }
    return wrong;
}

TEST_F(PresenterDraw, AntiAliasingLeavesImagesWithoutEdgesUnchanged) {
    struct Case {
        const char* name;
        // 1 selects CMAA2 and 2 FAAA. With 4 the presenter runs FAAA as well, on an image the
        // renderer is to have smoothed already.
        s32 antiAliasing;
        bool gradient;
    } cases[] = {
        {"FAAA on a flat image", 2, false},
        {"FAAA on a gentle gradient", 2, true},
        {"FAAA after the renderer's SMAA", 4, false},
        {"CMAA2 on a flat image", 1, false},
        {"CMAA2 on a gentle gradient", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zeph::Settings settings;
        settings.anti_aliasing = c.antiAliasing;
        SetupPresenter(settings);
        targets.map.clear();
        const auto pattern = [&](u32 x, u32 y) { return c.gradient ? Gradient(x, y) : kOrange; };
        // The target has the size of the window, so it is drawn 1:1 and any difference comes from
        // the filter and not from scaling.
        targets.map.emplace(kAddress, MakePatternTarget(1280, 540, pattern));
        DrawCaptured(kAddress);
        EXPECT_EQ(Mismatches(capture, pattern, 1), 0);
        const FrameSlot& slot = LastSlot();
        if (c.antiAliasing == 1) {
            // An unchanged image would also result from a pass that was skipped, so the output
            // view is checked to prove that it ran.
            EXPECT_NE(slot.cmaa2Output.view, VK_NULL_HANDLE) << "the pass ran";
            EXPECT_EQ(slot.faaaOutput.view, VK_NULL_HANDLE);
        } else {
            EXPECT_NE(slot.faaaOutput.view, VK_NULL_HANDLE) << "the pass ran";
        }
    }
}

TEST_F(PresenterDraw, Cmaa2OnAOnePixelImageSizesItsBuffers) {
    Zeph::Settings settings;
    settings.anti_aliasing = 1;
    SetupPresenter(settings);
    // Only the pipelines that the chosen setting needs are built.
    EXPECT_EQ(Get().faaaPipeline, VK_NULL_HANDLE);
    for (VkPipeline p : Get().cmaa2Pipelines) {
        EXPECT_NE(p, VK_NULL_HANDLE);
    }
    targets.map.emplace(kAddress, MakeTarget(1, 1, 1, kGreen));
    DrawCaptured(kAddress);
    const FrameSlot& slot = LastSlot();
    const u64 expected[5] = {4, 4, 8, 64, 16};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(slot.cmaa2Buffers[i].size, expected[i]) << i;
        EXPECT_NE(slot.cmaa2Buffers[i].buffer, VK_NULL_HANDLE) << i;
    }
    EXPECT_EQ(slot.cmaa2Edges.width, 1u);
    // Half of one pixel would round down to 0, and an image cannot have a side of 0.
    EXPECT_EQ(slot.cmaa2Heads.width, 1u);
    EXPECT_EQ(slot.cmaa2Heads.height, 1u);
    // The single pixel is stretched to a square as high as the window: 540 wide, starting at (1280
    // - 540) / 2 = 370 and ending at 910.
    EXPECT_EQ(Mismatches(capture, [](u32 x, u32) { return x >= 370 && x < 910 ? kGreen : Rgb{0, 0, 0}; }, 2), 0);
}

TEST_F(PresenterDraw, Cmaa2SoftensAStaircaseAndKeepsAStraightEdge) {
    Zeph::Settings settings;
    settings.anti_aliasing = 1;
    SetupPresenter(settings);
    // Left half orange, right half green: a straight vertical edge, which CMAA2 keeps.
    const auto halves = [](u32 x, u32) { return x < 640 ? kOrange : kGreen; };
    targets.map.emplace(kAddress, MakePatternTarget(1280, 540, halves));
    DrawCaptured(kAddress);
    // The two outermost rows at the top and the bottom are compared with themselves and so left
    // out; everywhere else the edge must be as sharp as in the target.
    EXPECT_EQ(Mismatches(capture, [&](u32 x, u32 y) { return y < 2 || y > 537 ? capture.At(x, y) : halves(x, y); }, 1),
              0);
    // A staircase (steps 8 pixels long) gets blended pixels at the steps, and nothing moves by
    // more than the blend: every changed pixel lies next to the edge.
    const auto stairs = [](u32 x, u32 y) { return x < 600 + y / 8 ? kOrange : kGreen; };
    targets.map.clear();
    targets.map.emplace(kAddress, MakePatternTarget(1280, 540, stairs));
    DrawCaptured(kAddress);
    int changed = 0;
    int far = 0;
    for (u32 y = 0; y < 540; ++y) {
        for (u32 x = 0; x < 1280; ++x) {
            if (!Near(capture.At(x, y), stairs(x, y))) {
                ++changed;
                const s64 edge = 600 + y / 8;
                // `edge` is the first green column, so a changed pixel may lie in that column or
                // in the one on either side of it.
                far += std::abs(static_cast<s64>(x) - edge) > 1 ? 1 : 0;
            }
        }
    }
    EXPECT_GT(changed, 0) << "the steps are softened";
    EXPECT_EQ(far, 0);
}

TEST_F(PresenterDraw, Fsr1ChainAndLanczosFollowTheDrawnSize) {
    struct Case {
        const char* name;
        u32 w, h;
        // The images between the passes as width, height and format. Enlarging keeps 8-bit images,
        // each pass doubling the size. Shrinking makes one half-float image that already has the
        // drawn width but still the source height, as with 1280 x 1080 for a 2560 x 1080 source.
        std::vector<std::tuple<u32, u32, VkFormat>> chain;
    } cases[] = {
        {"enlarged twice", 320, 135, {{640, 270, VK_FORMAT_R8G8B8A8_UNORM}, {1280, 540, VK_FORMAT_R8G8B8A8_UNORM}}},
        {"enlarged once", 640, 270, {{1280, 540, VK_FORMAT_R8G8B8A8_UNORM}}},
        {"the drawn size: no pass", 1280, 540, {}},
        {"shrunk: horizontal Lanczos to the drawn width", 2560, 1080, {{1280, 1080, VK_FORMAT_R16G16B16A16_SFLOAT}}},
        {"shrunk into a narrow rectangle", 1280, 1080, {{640, 1080, VK_FORMAT_R16G16B16A16_SFLOAT}}},
    };
    Zeph::Settings settings;
    settings.scaling_filter = 1;
    SetupPresenter(settings);
    // The one scaling setting needs both pipelines, since only the size of the target decides
    // whether a frame is enlarged or shrunk.
    EXPECT_NE(Get().fsr1Pipeline, VK_NULL_HANDLE);
    EXPECT_NE(Get().lanczosHPipeline, VK_NULL_HANDLE);
    EXPECT_EQ(Get().faaaPipeline, VK_NULL_HANDLE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        targets.map.clear();
        targets.map.emplace(kAddress, MakeTarget(c.w, c.h, 1, kOrange));
        // Both slots see the frame, so the chain of each matches.
        DrawCaptured(kAddress);
        DrawCaptured(kAddress);
        // Each slot keeps its own chain, and both must have been rebuilt for the new size; images
        // left from the previous case would show up here.
        for (const FrameSlot& slot : Get().slots) {
            std::vector<std::tuple<u32, u32, VkFormat>> chain;
            for (const FilterImage& image : slot.fsrChain) {
                chain.emplace_back(image.width, image.height, image.format);
            }
            EXPECT_EQ(chain, c.chain);
        }
        // A flat image stays flat through every pass.
        const PresentationRect r = Get().presentationRect;
        EXPECT_EQ(Mismatches(capture,
                             [&](u32 x, u32 y) {
                                 const bool inside = x >= static_cast<u32>(r.x) && x < r.x + r.width &&
                                                     y >= static_cast<u32>(r.y) && y < r.y + r.height;
                                 return inside ? kOrange : Rgb{0, 0, 0};
                             },
                             2),
                  0);
    }
}

TEST_F(PresenterDraw, Fsr1KeepsAHardEdgeWithinAPixel) {
    Zeph::Settings settings;
    settings.scaling_filter = 1;
    SetupPresenter(settings);
    // 640 x 270 doubled to 1280 x 540: the edge between columns 319 and 320 lands at x 640.
    targets.map.emplace(kAddress, MakePatternTarget(640, 270, [](u32 x, u32) { return x < 320 ? kOrange : kGreen; }));
    DrawCaptured(kAddress);
    ASSERT_EQ(LastSlot().fsrChain.size(), 1u);
    int wrong = 0;
    for (u32 y = 0; y < 540; ++y) {
        for (u32 x = 0; x < 1280; ++x) {
            const Rgb got = capture.At(x, y);
            // Columns 639 and 640 touch the edge and may hold a mixture; every other pixel must
            // keep the plain colour of its side.
            if ((x < 639 && !Near(got, kOrange)) || (x > 640 && !Near(got, kGreen))) {
                ++wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "only the two pixels at the edge may mix";
}

// A small window, so that the frame is drawn 1:1 from images small enough for the reference script.
class PresenterSmallWindow : public PresenterDraw {
protected:
    void ChooseWindowSize() override {
        kWidth = 96;
        kHeight = 64;
    }
};

using Pixels = std::vector<Rgb>;

void WritePpm(const std::filesystem::path& path, u32 w, u32 h, const Pixels& pixels) {
    // The binary PPM form: a short text header, then three bytes per pixel, row by row, without
    // padding.
    std::string bytes = fmt::format("P6\n{} {}\n255\n", w, h);
    for (const Rgb& p : pixels) {
        bytes += {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script is started on it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The reference script's answer for `args` ("cmaa2", or "fsr1 W H") on the image, or empty with the
// reason in `error`.
Pixels Reference(const std::string& args, u32 w, u32 h, const Pixels& image, u32 outW, u32 outH,
                 std::string& error) {
    // Deleted with everything in it on each return, so the output has to be read before the
    // function ends.
    TestSupport::TempDir dir;
    WritePpm(dir.path() / "in.ppm", w, h, image);
    // The file names go between the mode and its numbers: "fsr1 96 64" becomes fsr1, input,
    // output, 96 64, while "cmaa2" has nothing after the output.
    const std::size_t mode = args.find(' ');
    const std::string run = fmt::format("'{}' '{}' {} '{}' '{}' {}", ZEPH_PYTHON3, ZEPH_FILTER_REFERENCE,
                                        args.substr(0, mode), (dir.path() / "in.ppm").string(),
                                        (dir.path() / "out.ppm").string(),
                                        mode == std::string::npos ? "" : args.substr(mode + 1));
    if (std::system(run.c_str()) != 0) {
        error = "the reference script failed: " + run;
        return {};
    }
    const std::string out = TestSupport::TempDir::Read(dir.path() / "out.ppm");
    const std::string header = fmt::format("P6\n{} {}\n255\n", outW, outH);
    // The length and the header must both fit exactly. For 96 x 64 that is 13 bytes of header and
    // 18,432 bytes of pixels, so a truncated file or one of another size is not compared by
    // mistake.
    if (out.size() != header.size() + std::size_t{outW} * outH * 3 || out.compare(0, header.size(), header) != 0) {
        error = "the reference script wrote something else than a " + header;
        return {};
    }
    Pixels pixels;
    for (std::size_t i = header.size(); i < out.size(); i += 3) {
        pixels.push_back({static_cast<u8>(out[i]), static_cast<u8>(out[i + 1]), static_cast<u8>(out[i + 2])});
    }
    return pixels;
}

Pixels Sample(u32 w, u32 h, Rgb (*colour)(u32, u32)) {
    Pixels pixels;
    // Row by row, the order Compare indexes and a PPM stores, so one scene function feeds both the
    // script and the GPU target.
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            pixels.push_back(colour(x, y));
        }
    }
    return pixels;
}

// The differences of the drawn frame from the reference: the largest per channel and how many
// pixels the reference changed from the input (so that a pass doing nothing cannot pass).
struct Compared {
    int largest = 0;
    int changedByReference = 0;
};
Compared Compare(const CaptureSink& capture, const Pixels& reference, const Pixels& input) {
    Compared c;
    for (u32 y = 0; y < capture.height; ++y) {
        for (u32 x = 0; x < capture.width; ++x) {
            const Rgb got = capture.At(x, y);
            const Rgb want = reference[y * capture.width + x];
            c.largest = std::max({c.largest, std::abs(got.r - want.r), std::abs(got.g - want.g),
                                  std::abs(got.b - want.b)});
            // Counted only when input and reference have the same size. An upscaled reference has
            // no matching input pixel, so the count stays 0 there.
            if (input.size() == reference.size()) {
                const Rgb in = input[y * capture.width + x];
                c.changedByReference += in.r != want.r || in.g != want.g || in.b != want.b;
            }
        }
    }
    return c;
}

// Dark slate with shapes in light sand and a red: a shallow and a steep staircase (long Z shapes
// both ways), a straight edge (kept), a lone pixel and an L corner (simple shapes), a one-pixel line.
Rgb Cmaa2Scene(u32 x, u32 y) {
    // The shapes are tested in turn and the first match wins, so they are placed apart and the
    // slate is what remains.
    constexpr Rgb slate{30, 40, 60}, sand{230, 210, 160}, red{200, 30, 30};
    if (y < 24 && x < 48 && y * 7 > x + 40) {
        return sand; // shallow: one step down every 7 pixels
    }
    // At row 24 the limit is 60, which makes the shape 12 columns wide; it then gains a column
    // about every five rows.
    if (y >= 24 && x < 40 && x * 5 < y * 1 + 60 - 24) {
        return red; // steep
    }
    if (x >= 56 && x < 70 && y < 40) {
        return sand; // straight vertical edges, a straight bottom edge
    }
    // A single pixel at (80, 10), and an L whose arms are two pixels wide and six long.
    if ((x == 80 && y == 10) || (x >= 80 && x < 86 && y >= 30 && y < 36 && (x < 82 || y >= 34))) {
        return red;
    }
    if (y == 50 && x >= 50) {
        return sand;
    }
    return slate;
}

// A soft gradient with a diagonal edge, a thin bright line and a fine checker, for the upscale.
Rgb Fsr1Scene(u32 x, u32 y) {
    // The sums 61 to 63 only, and tested first so that the line also runs across the checker.
    if (x + y * 2 > 60 && x + y * 2 < 64) {
        return {240, 240, 230};
    }
    if (x >= 30 && y >= 20) {
        return ((x + y) & 1) != 0 ? Rgb{20, 20, 20} : Rgb{200, 200, 200};
    }
    if (x * 3 > y * 4 + 10) {
        // In the 48 x 32 image the channels stay in range: red reaches at most 40 + 47 x 3 = 181
        // and blue falls no lower than 200 - 31 x 4 = 76.
        return {static_cast<u8>(40 + x * 3), 60, static_cast<u8>(200 - y * 4)};
    }
    return {180, static_cast<u8>(90 + y * 2), 40};
}

// Both filters, on fixed images, against the reference script: within 2 of 255 in every channel
// of every pixel (single against double precision, and the 8-bit rounding of images between
// passes on either side of a .5).
TEST_F(PresenterSmallWindow, Cmaa2AndFsr1MatchTheReferenceScript) {
    struct Case {
        const char* name;
        s32 antiAliasing;
        s32 scalingFilter;
        u32 w, h;
        Rgb (*scene)(u32, u32);
        std::string args;
        // The fewest pixels the script itself must change. It guards the CMAA2 case, where input
        // and output look alike enough that a pass doing nothing might otherwise come close.
        int minChanged;
    } cases[] = {
        {"CMAA2", 1, 0, 96, 64, &Cmaa2Scene, "cmaa2", 40},
        {"FSR 1: EASU doubling, then RCAS", 0, 1, 48, 32, &Fsr1Scene, "fsr1 96 64", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixels input = Sample(c.w, c.h, c.scene);
        std::string error;
        const Pixels reference = Reference(c.args, c.w, c.h, input, 96, 64, error);
        // An empty answer means that the script failed, and the pixel comparison below would read
        // past its end.
        ASSERT_FALSE(reference.empty()) << error;
        Zeph::Settings settings;
        settings.anti_aliasing = c.antiAliasing;
        settings.scaling_filter = c.scalingFilter;
        SetupPresenter(settings);
        targets.map.clear();
        targets.map.emplace(kAddress, MakePatternTarget(c.w, c.h, c.scene));
        DrawCaptured(kAddress);
        // The drawn area has to be the whole window. With bars, or any further scaling, the frame
        // could not be compared pixel by pixel with the script's image.
        ASSERT_EQ(Get().presentationRect, (PresentationRect{96, 64, 96, 64, 0, 0}));
        const Compared compared = Compare(capture, reference, input);
        EXPECT_LE(compared.largest, 2);
        EXPECT_GE(compared.changedByReference, c.minChanged) << "the shapes are blended";
    }
}

// A 1280 x 720 frame in a 1920 x 1080 window through every filter setting, held to the plain
// bilinear frame: a broken pass (black, shifted or smeared) is far outside the tolerance.
class PresenterFilterScreenshot : public PresenterDraw {
protected:
    void ChooseWindowSize() override {
        // One and a half times the frame on each side, so the scaling filters have real work to
        // do.
        kWidth = 1920;
        kHeight = 1080;
    }
};

TEST_F(PresenterFilterScreenshot, EveryFilterSettingStaysCloseToThePlainFrame) {
    // Soft shading with hard-edged shapes: a disc, a diagonal band and bars of one pixel.
    const auto scene = [](u32 x, u32 y) -> Rgb {
        const s64 dx = static_cast<s64>(x) - 400;
        const s64 dy = static_cast<s64>(y) - 360;
        // A disc of radius 150 around (400, 360); signed arithmetic is needed because the
        // distances go below 0.
        if (dx * dx + dy * dy < 150 * 150) {
            return {230, 40, 40};
        }
        if (x > 700 && x < 1200 && std::abs(static_cast<s64>(x) - 700 - static_cast<s64>(y)) < 40) {
            return {250, 250, 250};
        }
        if (y > 600 && y < 680 && (x / 4) % 2 == 0) {
            return {10, 10, 10};
        }
        return {static_cast<u8>(x * 200 / 1279), static_cast<u8>(60 + y * 120 / 719), 120};
    };
    struct Case {
        const char* name;
        s32 antiAliasing;
        s32 scalingFilter;
    } cases[] = {
        {"bilinear", 0, 0},     {"FAAA", 2, 0},          {"CMAA2", 1, 0},          {"FSR 1", 0, 1},
        {"FSR 1 after FAAA", 2, 1}, {"FSR 1 after CMAA2", 1, 1}, {"SMAA then FAAA", 4, 0},
    };
    std::vector<u8> plain;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zeph::Settings settings;
        settings.anti_aliasing = c.antiAliasing;
        settings.scaling_filter = c.scalingFilter;
        SetupPresenter(settings);
        targets.map.clear();
        targets.map.emplace(kAddress, MakePatternTarget(1280, 720, scene));
        DrawCaptured(kAddress);
        ASSERT_EQ(capture.width, 1920u);
        ASSERT_EQ(capture.height, 1080u);
        // The first case uses no filter and becomes the yardstick for the rest, so it has to stay
        // first in the table.
        if (plain.empty()) {
            plain = capture.pixels;
            continue;
        }
        u64 total = 0;
        u64 far = 0;
        // Steps over whole pixels and looks at three of their four bytes; the alpha says nothing
        // about the picture.
        for (std::size_t i = 0; i < plain.size(); i += 4) {
            for (int ch = 0; ch < 3; ++ch) {
                const int d = std::abs(plain[i + ch] - capture.pixels[i + ch]);
                total += static_cast<u64>(d);
                far += d > 96 ? 1 : 0;
            }
        }
        // Averaged over the colour channels: 2,073,600 pixels make 6,220,800 of them.
        const double mean = static_cast<double>(total) / static_cast<double>(plain.size() / 4 * 3);
        EXPECT_LT(mean, 3.0);
        // `far` counts channels, so one bad pixel may add up to three. The limit is 2,073,600 /
        // 200 = 10,368.
        EXPECT_LT(far, plain.size() / 4 / 200) << "fewer than 0.5 % of the pixels far off";
    }
}

TEST_F(PresenterDraw, AFlipOfVideoOutIsPresentedAndCompletes) {
    using namespace Libraries::VideoOut;
    const u64 addresses[1] = {kAddress};
    // Goes through the emulated video-out calls with the presenter's hooks installed, so the flip
    // travels the whole way from the submit to the screen.
    ASSERT_TRUE(PresenterTest::OpenPresentedVideoOut(kPixelFormatA8R8G8B8Srgb, 1280, 720, addresses));
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    StartPresentationThread();
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 100), 0);
    OrbisVideoOutFlipStatus status{};
    const s64 deadline = Host::SteadyNanos() + 60'000'000'000;
    do {
        // Waits in steps of a vblank until the flip is counted, which happens only after the
        // presenter has run its completion; the deadline ends the loop if it never does.
        sceVideoOutWaitVblank(1);
        ASSERT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
    } while (status.count == 0 && Host::SteadyNanos() < deadline);
    // The capture then redraws the last frame shown, which is the flipped buffer.
    capture.pending = true;
    ASSERT_TRUE(capture.WaitAnswer());
    StopPresentationThread();
    // The driver goes after the presentation thread has stopped, as the thread may still be
    // completing flips for it. The handle table is then replaced, so that later tests do not see
    // this port.
    DestroyVideoOutDriver();
    Core::FileSys::CreateHandleTableForTest();
    EXPECT_EQ(status.count, 1u);
    // The value given to the submit comes back unchanged, which ties the counted flip to this one.
    EXPECT_EQ(status.flipArg, 100);
    EXPECT_EQ(status.flipPendingNum, 0);
    // The buffer's pixel format asks for red and blue swapped.
    ExpectFrame({kOrange.b, kOrange.g, kOrange.r}, 160, 1120, 0, 540);
}

TEST_F(PresenterDraw, AMinimisedWindowSkipsTheFrameOrAnswersACaptureOffScreen) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    Hooks().windowFlagsForTest = [] { return static_cast<u32>(SDL_WINDOW_MINIMIZED); };
    int completions = 0;
    // No capture: nothing is acquired or drawn.
    Draw(Host::SteadyNanos(), kAddress, false, 0, false, [&] { ++completions; });
    EXPECT_EQ(completions, 1);
    // The frame ended before even the first swapchain was made, yet its completion ran.
    EXPECT_EQ(Get().swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(capture.answers, 0);
    // A capture before any window size was known cannot be answered with an image.
    capture.pending = true;
    Draw(Host::SteadyNanos(), kAddress, false, 0, false, [&] { ++completions; });
    EXPECT_EQ(completions, 2);
    ASSERT_EQ(capture.answers, 1);
    // The request is answered with size 0 and no pixels. Leaving it open would keep whoever asked
    // waiting.
    EXPECT_EQ(capture.width, 0u);
    EXPECT_TRUE(capture.pixels.empty());
    // Once the window was shown at 1280 x 540, a capture while minimised is drawn off screen at
    // that size.
    Hooks().windowFlagsForTest = nullptr;
    Draw(Host::SteadyNanos(), kAddress, false, 0, false, {});
    // Taken after the visible frame, so that the off-screen one below can be shown to add no
    // present.
    const u64 presents = Get().pacer->presentCount.load();
    Hooks().windowFlagsForTest = [] { return static_cast<u32>(SDL_WINDOW_MINIMIZED); };
    capture.answers = 0;
    capture.pending = true;
    Draw(Host::SteadyNanos(), kAddress, false, 0, false, [&] { ++completions; });
    EXPECT_EQ(completions, 3);
    ASSERT_EQ(capture.answers, 1);
    ExpectFrame(kOrange, 160, 1120, 0, 540);
    EXPECT_EQ(Get().pacer->presentCount.load(), presents) << "nothing is presented";
    // The off-screen image has the size the window last had, since a minimised window cannot
    // supply one.
    EXPECT_EQ(Get().offscreenImage.width, 1280u);
}

TEST_F(PresenterDraw, TheOverlayPassDrawsIntoTheFrameWhileTheUiHasSomethingToDraw) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    int recorded = 0;
    // Stands in for the UI renderer: a white square at the top left, drawn over the frame.
    Hooks().recordOverlay = [&](VkCommandBuffer cb, const OverlayTarget& target) {
        ++recorded;
        VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        attachment.imageView = target.view;
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Keeps the frame already drawn; clearing here would wipe out the image under the overlay.
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea = {{0, 0}, target.extent};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
        vkCmdBeginRendering(cb, &rendering);
        const VkClearAttachment white{VK_IMAGE_ASPECT_COLOR_BIT, 0, {{{1.0f, 1.0f, 1.0f, 1.0f}}}};
        const VkClearRect square{{{0, 0}, {100, 100}}, 0, 1};
        // Clears only the given rectangle of the attachment, which draws the square without
        // needing a pipeline.
        vkCmdClearAttachments(cb, 1, &white, 1, &square);
        vkCmdEndRendering(cb);
    };
    struct Case {
        const char* name;
        bool drawData;
        // Waiting releases alone must also run the pass, because the UI renderer frees its
        // textures while it records.
        bool textureRelease;
        int records;
    } cases[] = {
        {"nothing to draw", false, false, 0},
        {"draw data ready", true, false, 1},
        {"a texture waits for release", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zeph::Overlay::HasDrawData = c.drawData;
        Zeph::Overlay::TextureReleasePending = c.textureRelease;
        recorded = 0;
        DrawCaptured(kAddress);
        EXPECT_EQ(recorded, c.records);
        // (50, 50) lies inside the square and in the left bar of the frame, so it is white with
        // the overlay and black without.
        EXPECT_TRUE(Near(capture.At(50, 50), c.records != 0 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}));
        EXPECT_TRUE(Near(capture.At(640, 270), kOrange));
    }
    // Both flags are global and would otherwise make the presenter of a later test run the overlay
    // pass.
    Zeph::Overlay::HasDrawData = false;
    Zeph::Overlay::TextureReleasePending = false;
}

TEST_F(PresenterDraw, PacedFramesAreDrawnAtLeastOneDisplayPeriodApart) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    ASSERT_TRUE(CreateSwapchain("first frame"));
    const Zeph::Recorder::EventRing<Zeph::Recorder::PresentRecord>* presents = Zeph::Recorder::PresentRing();
    ASSERT_NE(presents, nullptr) << "debug level 1 keeps the draw times";
    // The ring is shared with earlier tests, so the count from before the frames tells where this
    // test's records begin.
    const u64 before = presents->Count();
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
        Enqueue(kAddress, false, 0, true, [&] { ++done; });
    }
    // Two wait (the third dropped the first at once); both are drawn by the thread.
    StartPresentationThread();
    const s64 deadline = Host::SteadyNanos() + 60'000'000'000;
    // Counts the dropped frame too: its completion ran in Enqueue, and the thread supplies the
    // other two.
    while (done.load() < 3 && Host::SteadyNanos() < deadline) {
        std::this_thread::yield();
    }
    StopPresentationThread();
    ASSERT_EQ(done.load(), 3);
    ASSERT_GE(presents->Count(), before + 2);
    Zeph::Recorder::PresentRecord records[2];
    // The record numbered `before` sits at that number modulo the ring size. The copy takes it and
    // its neighbour, so the two must lie in a row before the ring's end.
    std::memcpy(records, presents->Bytes().data() + before % Zeph::Recorder::kRingRecords * sizeof(records[0]),
                sizeof(records));
    const s64 first = static_cast<s64>(records[0].waitStartNs);
    const s64 second = static_cast<s64>(records[1].waitStartNs);
    // The spacing sleeps at least 16,683,350 ns between the two starts; the draw start is taken
    // a few microseconds after it.
    EXPECT_GE(second - first, 16'683'350 - 500'000);
}

TEST_F(PresenterDraw, TheSplashRaisesThePresentationPriorityOnceAndRestoresItOnce) {
    struct Case {
        const char* name;
        // 0 means not decided yet, 1 shown and 2 finished. The priority goes up at the first 1 and
        // back at the 2; a splash that starts at 2 changes nothing.
        std::vector<s32> states; // the splash state the thread sees, turn by turn (the last stays)
        int raises;
        int restores;
    } cases[] = {
        {"shown, then finished", {1, 1, 1, 2}, 1, 1},
        {"never shown", {2}, 0, 0},
        {"not decided yet, then shown and finished", {0, 0, 1, 2}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::condition_variable cv;
        std::size_t turns = 0;
        int raises = 0;
        int restores = 0;
        int restoredWith = 0;
        PresentationHooks& hooks = Hooks();
        hooks.splashState = [&] {
            std::scoped_lock lock{m};
            // Past the end of the list the last state is repeated, so a thread that reads too
            // often shows up in `turns` and not as an access out of range.
            const s32 state = c.states[std::min(turns, c.states.size() - 1)];
            ++turns;
            cv.notify_all();
            return state;
        };
        hooks.raisePriorityForTest = [&] {
            ++raises;
            // An arbitrary value for the saved priority; the restore has to hand exactly this one
            // back.
            return 7;
        };
        hooks.restorePriorityForTest = [&](int saved) {
            ++restores;
            restoredWith = saved;
        };
        StartPresentationThread();
        {
            std::unique_lock lock{m};
            // The watch ends at state 2; after that the state is never read again.
            ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return turns >= c.states.size(); }));
        }
        StopPresentationThread();
        // Checked after the stop, when the thread has had its chance to read once more.
        EXPECT_EQ(turns, c.states.size()) << "read until the splash finished, then no more";
        EXPECT_EQ(raises, c.raises);
        EXPECT_EQ(restores, c.restores);
        if (c.restores != 0) {
            EXPECT_EQ(restoredWith, 7);
        }
        // The hooks refer to variables of this turn of the loop, so they are removed before those
        // go out of scope.
        hooks.splashState = nullptr;
        hooks.raisePriorityForTest = nullptr;
        hooks.restorePriorityForTest = nullptr;
    }
}

// Command-buffer calls that fail once, then reach the driver.
std::string g_failOnce;
PFN_vkBeginCommandBuffer g_realBegin = nullptr;
PFN_vkQueueSubmit g_realSubmit = nullptr;
// The name is cleared before the error is returned, so exactly one call fails and the next frame
// reaches the driver.
VkResult VKAPI_PTR BeginFailingOnce(VkCommandBuffer cb, const VkCommandBufferBeginInfo* info) {
    if (g_failOnce == "vkBeginCommandBuffer") {
        g_failOnce.clear();
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return g_realBegin(cb, info);
}
VkResult VKAPI_PTR SubmitFailingOnce(VkQueue q, uint32_t n, const VkSubmitInfo* submits, VkFence fence) {
    // The empty submission that takes back an abandoned acquire goes through.
    if (g_failOnce == "vkQueueSubmit" && submits->commandBufferCount != 0) {
        g_failOnce.clear();
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return g_realSubmit(q, n, submits, fence);
}

TEST_F(PresenterDraw, AFrameWhoseCommandsFailCompletesAndTheNextOneIsShown) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    ASSERT_TRUE(CreateSwapchain("first frame"));
    State& s = Get();
    g_realBegin = s.api.beginCommandBuffer;
    g_realSubmit = s.api.queueSubmit;
    s.api.beginCommandBuffer = &BeginFailingOnce;
    s.api.queueSubmit = &SubmitFailingOnce;
    for (const char* failing : {"vkBeginCommandBuffer", "vkQueueSubmit"}) {
        SCOPED_TRACE(failing);
        g_failOnce = failing;
        // The failure is logged once per presenter, so the flag is reset to let the second kind of
        // failure start from the same state.
        s.commandFailureLogged = false;
        const u64 presents = s.pacer->presentCount.load();
        int completions = 0;
        TestSupport::LogCapture log;
        capture.answers = 0;
        capture.pending = true;
        Draw(Host::SteadyNanos(), kAddress, false, 0, false, [&] { ++completions; });
        EXPECT_EQ(completions, 1);
        // The image had been acquired but must not be presented, since its commands never ran.
        EXPECT_EQ(s.pacer->presentCount.load(), presents) << "nothing is presented";
        ASSERT_EQ(capture.answers, 1);
        EXPECT_TRUE(capture.pixels.empty()) << "the capture is answered as impossible";
        EXPECT_EQ(CountLines(log.TakeLines(), "(frame failed)"), 1) << "the acquired image is given back";
        // The next frame is drawn and shown as usual.
        DrawCaptured(kAddress);
        ExpectFrame(kOrange, 160, 1120, 0, 540);
        // Exactly one more present: the failed frame is neither shown late nor repeated.
        EXPECT_EQ(s.pacer->presentCount.load(), presents + 1);
    }
}

constexpr Rgb kBlue{0, 0, 255};

// A UI layer: a blue square and a line of white text at fixed places of the canvas.
class SquareLayer : public Zeph::Overlay::Layer {
public:
    // Draws into the foreground list, so no UI window is needed, and at positions that the pixel
    // checks below know.
    void Draw() override {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        list->AddRectFilled({200, 100}, {300, 200}, IM_COL32(0, 0, 255, 255));
        list->AddText({400, 100}, IM_COL32(255, 255, 255, 255), "MMMMMMMM");
    }
};

// The presenter set up with a UI context, as the window code makes it, so that it brings up the
// UI renderer; the layer draws in UI frames made by hand.
class OverlayRendering : public PresenterDraw {
protected:
    void SetUp() override {
        // The context must exist before the base fixture sets the presenter up, because it is what
        // makes the presenter start its UI renderer.
        ImGui::CreateContext();
        // Stops the UI library from reading or writing a settings file in the working directory.
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(kWidth), static_cast<float>(kHeight));
        Zeph::Overlay::ResetForTest();
        Zeph::Overlay::CanvasAspect = static_cast<float>(kWidth) / static_cast<float>(kHeight);
        PresenterDraw::SetUp();
        // A skip or a failed assertion in the base leaves only the base's SetUp, so it has to be
        // asked for here before going on without a device.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(OverlayRendererReadyForTest());
        Zeph::Overlay::AddLayer(&layer);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the layer, then the presenter with its UI renderer, and the UI
        // context last, because the renderer still uses it while it shuts down.
        Zeph::Overlay::RemoveLayer(&layer);
        PresenterDraw::TearDown();
        EXPECT_FALSE(OverlayRendererReadyForTest());
        Zeph::Overlay::ResetForTest();
        ImGui::DestroyContext();
    }
    int WhitePixels(u32 x0, u32 x1, u32 y0, u32 y1) const {
        int count = 0;
        for (u32 y = y0; y < y1; ++y) {
            for (u32 x = x0; x < x1; ++x) {
                const Rgb c = capture.At(x, y);
                // The threshold accepts the softened edges of glyphs if they are nearly white, and
                // neither the orange frame nor the blue square passes it.
                count += c.r > 200 && c.g > 200 && c.b > 200;
            }
        }
        return count;
    }
    SquareLayer layer;
};

TEST_F(OverlayRendering, TheUiIsDrawnOverTheFrameAndItsFontTextureIsMadeAndReplaced) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    struct Case {
        const char* name;
        // A plain function pointer, applied before the frame is built; null leaves everything as
        // the previous case left it.
        void (*change)();
    } cases[] = {
        {"the first frame uploads the font texture", nullptr},
        {"the second frame, in the other slot", nullptr},
        {"the third frame frees the upload's staging", nullptr},
        {"a rebuilt font atlas", [] { ImGui::GetIO().Fonts->AddFontDefault(); }},
        {"the pipeline rebuilt for another format and back",
         [] {
             // Two rebuilds in a row: the pipeline must end up fitting the swapchain's real format
             // again, or the frame below would be wrong.
             Zeph::Overlay::OnSwapchainRecreated(VK_FORMAT_R8G8B8A8_UNORM);
             Zeph::Overlay::OnSwapchainRecreated(VK_FORMAT_B8G8R8A8_UNORM);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change != nullptr) {
            c.change();
        }
        // Builds the UI's draw data, which the presenter then records into the next frame it
        // draws.
        Zeph::Overlay::DrawFrame();
        ASSERT_TRUE(Zeph::Overlay::HasDrawData.load());
        DrawCaptured(kAddress);
        // The square takes the atlas' white texel, so it is blue only with the font texture there.
        EXPECT_TRUE(Near(capture.At(250, 150), kBlue));
        EXPECT_TRUE(Near(capture.At(640, 300), kOrange));
        EXPECT_TRUE(Near(capture.At(50, 300), Rgb{0, 0, 0}));
        EXPECT_GT(WhitePixels(400, 520, 100, 120), 20) << "the text's glyphs are drawn";
        // The rows just below the line of text stay free of white, so the glyphs are where they
        // belong and have not turned into a filled block.
        EXPECT_EQ(WhitePixels(400, 520, 130, 150), 0);
        // The atlas names the uploaded texture, so the next frame uploads nothing.
        EXPECT_NE(ImGui::GetIO().Fonts->TexID, nullptr);
    }
}

// A layer drawing one UI image, once the renderer has made it.
class ImageLayer : public Zeph::Overlay::Layer {
public:
    void Draw() override {
        const Zeph::Overlay::TextureData* data = texture.Data();
        // The id stays 0 until the renderer has uploaded the image, which happens while a frame is
        // recorded. The layer therefore draws nothing in its first frame.
        if (data != nullptr && data->backend_id != 0) {
            ImGui::GetForegroundDrawList()->AddImage(reinterpret_cast<ImTextureID>(data->backend_id), {600, 100},
                                                     {700, 200});
        }
    }
    Zeph::Overlay::UiTexture texture;
};

std::vector<u8> Png(int w, int h, const std::vector<u8>& rgba) {
    std::vector<u8> out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            auto* v = static_cast<std::vector<u8>*>(ctx);
            // The encoder may deliver the file in several pieces, so each is added to the end.
            v->insert(v->end(), static_cast<u8*>(data), static_cast<u8*>(data) + size);
        },
        &out, w, h, 4, rgba.data(), w * 4);
    return out;
}

TEST_F(OverlayRendering, TheUiDrawsItsOwnImagesAndReleasesThemOnceDropped) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    // 2 x 2 texels stretched over 100 x 100 pixels; the pixels looked at sample between a texel and
    // the edge's clamp, so they get that texel's colour alone.
    const std::vector<u8> png = Png(2, 2, {200, 0, 0, 255, 0, 200, 0, 255, 0, 0, 200, 255, 255, 255, 255, 255});
    ImageLayer images;
    images.texture = Zeph::Overlay::UiTexture::Load(png.data(), png.size());
    ASSERT_FALSE(images.texture.Empty());
    // `images` lives on the stack of this test and is registered by address, so it must be removed
    // again before the test returns.
    Zeph::Overlay::AddLayer(&images);
    struct Step {
        const char* name;
        bool drop;
        bool shown;
        // Textures the overlay still keeps a record of. Dropping one does not end its record at
        // once: the frame releases it, and the next UI frame removes the record.
        std::size_t records;
    } steps[] = {
        {"registered, then made with the frame", false, false, 1},
        {"drawn", false, true, 1},
        {"dropped: released with the frame", true, false, 1},
        {"freed at the next UI frame", false, false, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.drop) {
            images.texture = {};
        }
        Zeph::Overlay::DrawFrame();
        DrawCaptured(kAddress);
        EXPECT_EQ(Zeph::Overlay::TextureStatsForTest().records, step.records);
        // The image covers (600, 100) to (700, 200), so each texel is 50 pixels wide and their
        // centres lie at 625 and 675; one sample is taken in each quadrant.
        const Rgb quadrants[4] = {capture.At(624, 124), capture.At(675, 124), capture.At(624, 175),
                                  capture.At(675, 175)};
        const Rgb want[4] = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {255, 255, 255}};
        for (int q = 0; q < 4; ++q) {
            EXPECT_TRUE(Near(quadrants[q], step.shown ? want[q] : kOrange)) << "quadrant " << q;
        }
        EXPECT_TRUE(Near(capture.At(250, 150), kBlue)) << "the font's square is still drawn";
    }
    Zeph::Overlay::RemoveLayer(&images);
    // Rebuilds the draw data without the removed layer, so that nothing left over refers to it.
    Zeph::Overlay::DrawFrame();
}

// HDR10 output on a stand-in for a PQ surface (an A2B10G10R10 image, which this driver's window
// never offers): the UI's colour arrives PQ-encoded in BT.2020 at the paper-white level, read
// back through the PQ table the screen capture uses.
TEST_F(OverlayRendering, WithHdr10OutputTheUiIsPqEncodedAtPaperWhite) {
    constexpr VkFormat kPq = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    constexpr f32 kPaperWhite = 203.0f;
    State& state = Get();
    // The fields are set by hand and the renderer is started again, so that its pipeline is built
    // for the PQ format and the paper white. The presenter's own swapchain plays no part in this
    // test.
    state.surfaceFormat = {kPq, VK_COLOR_SPACE_HDR10_ST2084_EXT};
    state.hdrActive = true;
    state.hdrOutput = {state.surfaceFormat, kPaperWhite, 1000.0f};
    InitOverlayRenderer(state);
    ASSERT_TRUE(OverlayRendererReadyForTest());

    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kPq;
    info.extent = {static_cast<u32>(kWidth), static_cast<u32>(kHeight), 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    Made m;
    ASSERT_TRUE(TestSupport::MakeClearedImage(context, info, VkClearColorValue{}, &m.image, &m.memory));
    // Handed to the fixture, which frees the image in TearDown; the view and the read-back buffer
    // are destroyed at the end of the test.
    made.push_back(m);
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = m.image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = kPq;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateImageView(context.device, &viewInfo, nullptr, &view), VK_SUCCESS);
    MappedBuffer readback;
    // Four bytes per pixel, because the 10-bit format packs a pixel into one 32-bit word.
    ASSERT_TRUE(MakeMappedBuffer(state, VkDeviceSize{4} * kWidth * kHeight, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback));

    Zeph::Overlay::DrawFrame();
    const auto barrier = [](VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        // Waits for everything on both sides. That is slower than naming exact stages, but it
        // holds for both uses below.
        b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo d{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        d.imageMemoryBarrierCount = 1;
        d.pImageMemoryBarriers = &b;
        vkCmdPipelineBarrier2(cb, &d);
    };
    OneShot([&](VkCommandBuffer cb) {
        barrier(cb, m.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        {
            // Held while the overlay is recorded, so that the draw data cannot be replaced by
            // another UI frame in the middle.
            std::scoped_lock ui{Zeph::Overlay::UiDrawMutex};
            RecordOverlay(cb, OverlayTarget{view, {static_cast<u32>(kWidth), static_cast<u32>(kHeight)}, 0});
        }
        barrier(cb, m.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = info.extent;
        vkCmdCopyImageToBuffer(cb, m.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &copy);
    });
    // The copy wrote the rows without padding, so a pixel is found at y times the width plus x.
    const auto texel = [&](u32 x, u32 y) { return static_cast<const u32*>(readback.mapped)[y * kWidth + x]; };

    const std::array<f32, 1024>& table = Zeph::FrameCapture::PqToNitsTable();
    // The square's sRGB-like blue through the 2.2 curve at paper white, into BT.2020.
    const f64 lin[3] = {0.0, 0.0, 1.0};
    // The linear conversion from BT.709 to BT.2020 primaries. Pure blue uses only the last column,
    // so at 203 nits red should read 203 x 0.0433 = 8.8, green 2.3 and blue 181.8 nits.
    const f64 to2020[3][3] = {{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
    const u32 square = texel(250, 150);
    for (int c = 0; c < 3; ++c) {
        const f64 nits = kPaperWhite * (to2020[c][0] * lin[0] + to2020[c][1] * lin[1] + to2020[c][2] * lin[2]);
        // In this format red is in the lowest ten bits, then green, then blue, so channel c starts
        // at bit 10c.
        const u32 code = (square >> (10 * c)) & 1023;
        // Two per cent for the steps of the 10-bit code, plus a small fixed part for values close
        // to black.
        EXPECT_NEAR(table[code], nits, 0.02 * nits + 0.05) << "channel " << c << " code " << code;
    }
    // Where the UI draws nothing the image keeps its black.
    EXPECT_EQ(texel(50, 300) & 0x3FFFFFFF, 0u);
    DestroyMappedBuffer(context.device, readback);
    vkDestroyImageView(context.device, view, nullptr);
}

TEST_F(OverlayRendering, NothingIsDrawnWhileTheUiHasNoDrawData) {
    targets.map.emplace(kAddress, MakeTarget(1280, 720, 1, kOrange));
    Zeph::Overlay::DrawFrame();
    // The draw data from the line above still exists; the flag alone must be enough to keep the
    // presenter from recording it.
    Zeph::Overlay::HasDrawData = false;
    DrawCaptured(kAddress);
    EXPECT_TRUE(Near(capture.At(250, 150), kOrange));
}

} // namespace
