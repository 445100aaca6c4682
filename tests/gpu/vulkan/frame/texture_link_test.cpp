// The frame path and the texture side together on the machine's Vulkan driver (lavapipe) under
// Xvfb: new render targets are cleared once by the next frame that reaches the queue, and bindless
// slots released while a frame runs come back only once it has retired.
#include <cstring>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/textures/bindless.h"
#include "gpu/vulkan/textures/targets.h"
#include "support/vulkan/image_access.h"
#include "support/vulkan/renderer_harness.h"

namespace {

// Runs whole frames on a real renderer, then reads images and bindless slots back to see what each
// frame did to them. The fixture wraps the driver's submit call, so a test can have a frame
// refused, and a submitted frame stays pending until the test's own calls retire it. A test then
// orders its fill, Submit, WaitFrame and readback so that each check sees a settled state.
// Allocations take textureLock, and the pending flag is read under frameDoneMutex.
constexpr u32 kSide = 64;

class FrameTextures : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = TestSupport::SharedVulkan(&why_);
        if (context_ == nullptr) {
            GTEST_SKIP() << why_;
        }
        Gpu::SetupInputs in;
        in.recordingSeats = 1;
        renderer_ = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer_, nullptr);
        Gpu::FrameRecord& f = Gpu::FrameOf(S());
        // Copied before submit is replaced and captured by value below: reaching the driver
        // through f.calls instead would make the wrapper call itself without end.
        Gpu::FrameCalls driver = f.calls;
        // Without the timeline signal the frame retires only through the GPU thread's own calls.
        f.calls.submit = [this, driver](VkQueue q, const VkSubmitInfo& info, VkFence fence) {
            // Returns before the driver is called, so none of a refused frame's commands run.
            if (refuse) {
                return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            }
            // The wrapper gets a const info, so it edits a copy. The signal semaphores go together
            // with the pNext chain; command buffers and the fence still reach the driver.
            VkSubmitInfo plain = info;
            plain.pNext = nullptr;
            plain.signalSemaphoreCount = 0;
            return driver.submit(q, plain, fence);
        };
    }
    Gpu::Renderer::Impl& S() { return renderer_->State(); }
    void Submit() {
        // The callback hands the guest pointer straight back, so guest memory is read in place.
        const Gpu::CpuRead read{nullptr, [](void*, const void* guest, u64) { return guest; }};
        renderer_->Submit({}, read, {}, {});
    }
    bool Pending() {
        std::lock_guard lock(S().retirement.frameDoneMutex);
        return S().retirement.pendingFrame.pending;
    }
    Gpu::Target* MakeTarget(VkFormat format, bool depth, bool stencil) {
        Gpu::TargetRequest q;
        // Each request uses this one address, so the targets of the table test differ only in
        // format and in the depth and stencil flags.
        q.address = S().mirror.mirrorBase + 0x200000;
        q.width = kSide;
        q.height = kSide;
        q.format = format;
        q.depth = depth;
        q.stencil = stencil;
        q.tileIndex = 14;
        return Gpu::FindOrCreateTarget(S(), q);
    }
    // The first texel's first four bytes.
    u32 FirstWord(Gpu::Target* t, VkImageAspectFlagBits aspect) {
        const std::vector<u8> bytes = TestSupport::ReadImage(S(), t->image.image, aspect, kSide, kSide, 4);
        // Stays in place when the readback is shorter than a texel, and equals neither cleared
        // value of the table: 0 or the bits of 1.0f.
        u32 word = 0xDEADBEEF;
        if (bytes.size() >= 4) {
            std::memcpy(&word, bytes.data(), 4);
        }
        return word;
    }

    Gpu::VulkanContext* context_ = nullptr;
    std::string why_;
    std::unique_ptr<Gpu::Renderer> renderer_;
    bool refuse = false;
};

u32 Bits(f32 v) {
    u32 b;
    // Copies the representation rather than converting the number: 1.0f gives 0x3F800000, the word
    // a 32-bit float depth texel holds after a clear to 1.
    std::memcpy(&b, &v, 4);
    return b;
}

TEST_F(FrameTextures, ANewTargetIsClearedOnceByTheNextFrame) {
    struct Case {
        const char* name;
        VkFormat format;
        bool depth, stencil;
        VkImageAspectFlagBits read;
        VkClearValue dirt;
        u32 cleared; // the first word after the frame's clear
    } cases[] = {
        {"colour", VK_FORMAT_R8G8B8A8_UNORM, false, false, VK_IMAGE_ASPECT_COLOR_BIT, {.color = {{1, 0, 0, 1}}}, 0},
        {"depth", VK_FORMAT_D32_SFLOAT, true, false, VK_IMAGE_ASPECT_DEPTH_BIT, {.depthStencil = {0.25f, 0}},
         Bits(1.0f)},
        {"depth with stencil", VK_FORMAT_D32_SFLOAT_S8_UINT, true, true, VK_IMAGE_ASPECT_DEPTH_BIT,
         {.depthStencil = {0.25f, 7}}, Bits(1.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::Target* t = MakeTarget(c.format, c.depth, c.stencil);
        ASSERT_NE(t, nullptr);
        const VkImageAspectFlags all =
            c.depth ? VK_IMAGE_ASPECT_DEPTH_BIT | (c.stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0) : VK_IMAGE_ASPECT_COLOR_BIT;
        // What the memory held before: the frame's clear must replace it.
        ASSERT_TRUE(TestSupport::FillImage(S(), t->image.image, all, c.dirt));
        // The read covers one aspect while the fill covers all of them. Depth 0.25 reads as
        // 0x3E800000, for example. If this already equalled the cleared word, the check after the
        // frame would prove nothing.
        const u32 dirty = FirstWord(t, c.read);
        ASSERT_NE(dirty, c.cleared);
        Submit();
        Gpu::WaitFrame(S());
        EXPECT_EQ(FirstWord(t, c.read), c.cleared);
        // An empty list shows that the frame took the new target off it, which is what keeps the
        // next Submit from clearing it again.
        EXPECT_TRUE(Gpu::TakeNewImages(S()).empty());
        // Once: a later frame leaves what the target's draws wrote.
        ASSERT_TRUE(TestSupport::FillImage(S(), t->image.image, all, c.dirt));
        Submit();
        Gpu::WaitFrame(S());
        EXPECT_EQ(FirstWord(t, c.read), dirty);
    }
}

TEST_F(FrameTextures, AFrameTheQueueRefusedLeavesItsClearsToTheNext) {
    Gpu::Target* t = MakeTarget(VK_FORMAT_R8G8B8A8_UNORM, false, false);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(TestSupport::FillImage(S(), t->image.image, VK_IMAGE_ASPECT_COLOR_BIT, {.color = {{1, 1, 1, 1}}}));
    // Set around a single Submit, so the following one goes to the driver with the same target
    // still waiting for its clear.
    refuse = true;
    Submit();
    refuse = false;
    // No WaitFrame comes first because nothing reached the queue. The white fill is still there.
    EXPECT_NE(FirstWord(t, VK_IMAGE_ASPECT_COLOR_BIT), 0u);
    Submit();
    Gpu::WaitFrame(S());
    EXPECT_EQ(FirstWord(t, VK_IMAGE_ASPECT_COLOR_BIT), 0u);
}

TEST_F(FrameTextures, ASlotReleasedDuringAFrameReturnsWhenTheFrameRetires) {
    Gpu::Renderer::Impl& s = S();
    ASSERT_FALSE(s.dummyTextures.empty());
    const VkImageView view = s.dummyTextures[0].view;
    // The lock is held for the allocation alone; ReleaseSlot and WaitFrame below are called
    // without it.
    auto allocate = [&] {
        std::lock_guard lock(s.textureState.textureLock);
        return Gpu::AllocateBindless(s, 0, view, VK_NULL_HANDLE);
    };
    const u32 slot = allocate();
    ASSERT_NE(slot, 0u);
    Submit();
    // Without a frame in flight the release would have nothing to wait for, and the check below
    // would test the wrong path.
    ASSERT_TRUE(Pending());
    Gpu::ReleaseSlot(s, 0, slot, true);
    // The frame in flight may still read the slot's descriptor.
    const u32 other = allocate();
    EXPECT_NE(other, slot);
    Gpu::WaitFrame(s);
    // Once the frame has retired, the returned slot is handed out again even though a further
    // allocation was made in between.
    EXPECT_EQ(allocate(), slot);
}

TEST_F(FrameTextures, AFullBindingWaitsForTheFrameInFlightBeforeReusingItsSlots) {
    Gpu::Renderer::Impl& s = S();
    ASSERT_FALSE(s.dummyTextures.empty());
    const VkImageView view = s.dummyTextures[0].view;
    auto allocate = [&] {
        std::lock_guard lock(s.textureState.textureLock);
        return Gpu::AllocateBindless(s, 0, view, VK_NULL_HANDLE);
    };
    u32 last = 0;
    // Uses up binding 0: a limit of N yields slots 1 to N - 1 in order, so the last one is known
    // and none is left.
    for (u32 i = 1; i < Gpu::BindlessLimit(0); ++i) {
        last = allocate();
        ASSERT_EQ(last, i);
    }
    Submit();
    ASSERT_TRUE(Pending());
    Gpu::ReleaseSlot(s, 0, last, true);
    // The only slot that can satisfy this call belongs to the frame in flight, so the allocation
    // itself has to see the frame retired. The lambda holds textureLock throughout.
    EXPECT_EQ(allocate(), last);
    EXPECT_FALSE(Pending());
}

} // namespace
