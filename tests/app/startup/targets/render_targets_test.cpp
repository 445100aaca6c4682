// The presenter's hooks over the renderer's target map: the target the texture side made at a
// flipped buffer's address is what the presenter draws, chosen among the other targets there.
#include <SDL.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "app/presenter/frame_queue.h"
#include "app/presenter/present_api.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presented_video_out.h"
#include "app/presenter/presenter.h"
#include "app/settings/settings.h"
#include "app/startup/render_targets.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/textures/targets.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/clock.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"
#include "orbis/internals/videoout/video_out.h"
#include "support/vulkan/context_image.h"
#include "support/vulkan/image_access.h"

namespace {

using namespace Zeph::Presenter;

constexpr int kWidth = 1280;
// Wider than 16:9 on purpose: a 1280 x 720 frame is scaled by 540 / 720 = 0.75 and leaves bars at
// the sides, so a stretched or shifted picture shows up in the pixel checks.
constexpr int kHeight = 540;

// Carries one screen capture from the presenter's hook to the waiting test. The mutex guards the
// answer count, the sizes and the pixels; the pending flag is atomic because the other hook reads
// it without the lock.
struct Capture {
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<bool> pending{false};
    int answers = 0;
    u32 width = 0, height = 0, bpp = 0;
    std::vector<u8> pixels;
};

TEST(RendererTargets, WithoutARendererNoAddressHasATarget) {
    // A null renderer still gives a usable lookup: it can be locked, finds nothing, and accepts a
    // presented mark without effect.
    auto lookup = Zeph::MakeRendererTargets(nullptr);
    auto lock = lookup->Lock();
    std::vector<PresentableTarget> found;
    lookup->TargetsAt(0x200100000, found);
    lookup->MarkPresented(0x200100000, 0);
    EXPECT_TRUE(found.empty());
}

// Joins a real window, Vulkan context, presenter and renderer for one test. The hooks hold a
// pointer to the fixture, so they must be cleared before it goes away.
class PresentedTargets : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (the suite runs under Xvfb)";
        }
        ASSERT_GT(Common::DebugLevel(), 0u) << "captures of swapchain images need debug level 1";
        ASSERT_EQ(SDL_VideoInit("x11"), 0) << SDL_GetError();
        window = SDL_CreateWindow("zeph targets test", 0, 0, kWidth, kHeight, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        Common::Log::ResetForTest(0);
        // A failed start is seen by the null device, which is why the next line checks it before
        // anything is loaded from it.
        Gpu::InitVulkan(context, window, false, false, 1);
        ASSERT_NE(context.device, VK_NULL_HANDLE);
        api = LoadPresentApi(context.instance, context.device, false);
        PresentationHooks& hooks = Hooks();
        hooks = PresentationHooks{};
        hooks.capturePending = [this] { return capture.pending.load(); };
        hooks.captureScreen = [this](u32 w, u32 h, VkFormat, u32 b, const void* data, const HdrOutput*) {
            std::scoped_lock lock{capture.mutex};
            // Clearing the request here makes one request give one answer.
            capture.pending = false;
            ++capture.answers;
            capture.width = w;
            capture.height = h;
            capture.bpp = b;
            const auto* bytes = static_cast<const u8*>(data);
            // Without data the range is empty, so no offset is added to a null pointer, and the
            // waiting test is still woken.
            capture.pixels.assign(bytes, bytes + (data != nullptr ? static_cast<std::size_t>(w) * h * b : 0));
            capture.done.notify_all();
        };
        Zeph::Settings settings;
        settings.skip_intro = true;
        Zeph::Presenter::Setup(window, settings, context, &api, DisplayHdr{});
        Gpu::SetupInputs inputs;
        inputs.recordingSeats = 1;
        renderer = Gpu::CreateRenderer(context, inputs);
        ASSERT_NE(renderer, nullptr);
        // Has to follow the reset of the hooks above, which would wipe the lookup this call puts
        // there.
        Zeph::ShowRendererTargets(renderer.get());
    }
    // Runs after a skipped or failed SetUp too, when window and renderer may still be null. The
    // order matters: the presenter stops first, then loses its lookup into the renderer, and the
    // renderer goes before the Vulkan context it was made from.
    void TearDown() override {
        TeardownForTest();
        Zeph::ShowRendererTargets(nullptr);
        Hooks() = PresentationHooks{};
        renderer.reset();
        TestSupport::CloseWindowContext(context, window);
    }
    // Requests that share an address but differ in format, size or samples must give separate
    // targets, which the test below relies on. The caller does not free the result.
    Gpu::Target* MakeTarget(u64 address, VkFormat format, u32 w, u32 h, u32 samples, bool depth) {
        Gpu::TargetRequest q;
        q.address = address;
        q.width = w;
        q.height = h;
        q.format = format;
        q.depth = depth;
        q.samples = samples;
        q.tileIndex = 14;
        return Gpu::FindOrCreateTarget(renderer->State(), q);
    }

    SDL_Window* window = nullptr;
    Gpu::VulkanContext context;
    PresentApi api;
    Capture capture;
    std::unique_ptr<Gpu::Renderer> renderer;
};

// Follows one frame the whole way: a filled target, a flip of the buffer at its address, the
// presenter's choice and the captured window pixels.
TEST_F(PresentedTargets, AFlippedTargetOfTheTextureSideIsWhatThePresenterDraws) {
    using namespace Libraries::VideoOut;
    ASSERT_EQ(Hooks().targets != nullptr, true);
    Gpu::Renderer::Impl& s = renderer->State();
    // Lies 1 MiB into the renderer's mirrored range.
    const u64 address = s.mirror.mirrorBase + 0x100000;
    // Larger targets at the same address that cannot be shown: a depth one and a multisampled one.
    Gpu::Target* depth = MakeTarget(address, VK_FORMAT_D32_SFLOAT, 1920, 1088, 1, true);
    // Being larger than the 1280 x 720 target, this one and the depth target would win a choice
    // made by size alone.
    Gpu::Target* multi = MakeTarget(address, VK_FORMAT_R8G8B8A8_UNORM, 1920, 1088, 4, false);
    Gpu::Target* shown = MakeTarget(address, VK_FORMAT_R8G8B8A8_UNORM, 1280, 720, 1, false);
    ASSERT_NE(depth, nullptr);
    ASSERT_NE(multi, nullptr);
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->imageWidth, 1280u);
    ASSERT_EQ(shown->imageHeight, 720u);
    // Red 255, green 64, blue 0.
    VkClearValue orange{};
    orange.color = {{1.0f, 64.0f / 255.0f, 0.0f, 1.0f}};
    ASSERT_TRUE(TestSupport::FillImage(s, shown->image.image, VK_IMAGE_ASPECT_COLOR_BIT, orange));
    // Any nonzero number serves: it tells the target marked as presented from the two that must
    // keep 0.
    s.frame.frameNumber = 7;

    // A linear RGBA buffer: no channel swap on the way to the screen.
    const u64 addresses[1] = {address};
    ASSERT_TRUE(PresenterTest::OpenPresentedVideoOut(0x80002200u, 1280, 720, addresses));
    StartPresentationThread();
    // Buffer index 0 selects the single address registered above, which is how the flip leads to
    // the target.
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 100), 0);
    OrbisVideoOutFlipStatus status{};
    const s64 deadline = Host::SteadyNanos() + 60'000'000'000;
    // The flip is completed by another thread, so the status is polled after each vblank. The
    // 60-second deadline ends the loop if it never arrives, and the count is then checked after
    // shutdown.
    do {
        sceVideoOutWaitVblank(1);
        ASSERT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
    } while (status.count == 0 && Host::SteadyNanos() < deadline);
    // The capture redraws the last frame shown, the flipped buffer.
    capture.pending = true;
    {
        std::unique_lock lock{capture.mutex};
        // The predicate looks at the answer count under the lock, so a capture that finished
        // before the wait began is not missed.
        ASSERT_TRUE(capture.done.wait_for(lock, std::chrono::seconds(60), [this] { return capture.answers > 0; }));
    }
    // With the thread stopped, the pixels and frame marks can be read below without the lock.
    StopPresentationThread();
    DestroyVideoOutDriver();
    Core::FileSys::CreateHandleTableForTest();
    EXPECT_EQ(status.count, 1u);

    // 1280 x 720 fitted into 1280 x 540: 960 x 540 at x 160; black beside it.
    ASSERT_EQ(capture.width, static_cast<u32>(kWidth));
    ASSERT_EQ(capture.height, static_cast<u32>(kHeight));
    ASSERT_EQ(capture.bpp, 4u);
    // The picture covers x 160 to 1119. The second and third points sit one pixel inside opposite
    // corners, so an edge moved by a few pixels fails, and the last two lie in the left and right
    // bars.
    struct Case {
        u32 x, y;
        u8 r, g, b;
    } cases[] = {{640, 270, 255, 64, 0}, {161, 1, 255, 64, 0}, {1118, 538, 255, 64, 0}, {80, 270, 0, 0, 0},
                 {1200, 10, 0, 0, 0}};
    for (const Case& c : cases) {
        // Swapchain pixels are B8G8R8A8.
        const u8* p = &capture.pixels[(static_cast<std::size_t>(c.y) * capture.width + c.x) * 4];
        // The tolerance of 2 leaves room for rounding while the frame is scaled and converted.
        EXPECT_NEAR(p[2], c.r, 2) << c.x << ", " << c.y;
        EXPECT_NEAR(p[1], c.g, 2) << c.x << ", " << c.y;
        EXPECT_NEAR(p[0], c.b, 2) << c.x << ", " << c.y;
    }
    // Only the target that was drawn gets the renderer's frame number; the two rejected ones at
    // the same address stay unmarked.
    EXPECT_EQ(shown->lastPresentedFrame.load(), 7u);
    EXPECT_EQ(depth->lastPresentedFrame.load(), 0u);
    EXPECT_EQ(multi->lastPresentedFrame.load(), 0u);
}

} // namespace
