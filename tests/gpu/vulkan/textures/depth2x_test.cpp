#include <gtest/gtest.h>

#include "fake_images.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using TexturesTest::FakeImages;

TEST(Depth2x, ChoiceFollowsTheDeviceAndTheSetting) {
    const Gpu::Depth2xCaps all{true, true, true, true};
    const Gpu::Depth2xCaps sparseOnly{true, false, true, false};
    const Gpu::Depth2xCaps otherDevice{false, true, true, true};
    struct Case {
        Gpu::Depth2xCaps caps;
        const char* setting;
        Gpu::Depth2xChoice expected;
    } cases[] = {
        {all, nullptr, {true, 0x5}},      {all, "auto", {true, 0x5}},        {sparseOnly, nullptr, {false, 0}},
        {sparseOnly, "sparse", {false, 0x1}}, {sparseOnly, "aliased", {false, 0}}, {all, "aliased", {false, 0x5}},
        {all, "off", {false, 0}},         {otherDevice, nullptr, {false, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
        EXPECT_EQ(Gpu::ChooseDepth2x(c.caps, c.setting), c.expected);
    }
}

struct SparseFakes {
    explicit SparseFakes(FakeImages& f, VkResult wait) {
        Gpu::ImageCalls& c = f.s->textureState.calls;
        c.imageFormat = [](const VkPhysicalDeviceImageFormatInfo2&, VkImageFormatProperties2& out) {
            out.imageFormatProperties.maxExtent = {4096, 4096, 1};
            out.imageFormatProperties.sampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT;
            return VK_SUCCESS;
        };
        c.createFence = [](VkFence* out) {
            *out = reinterpret_cast<VkFence>(0xFE0);
            return VK_SUCCESS;
        };
        c.destroyFence = [this](VkFence) { ++fencesDestroyed; };
        c.bindSparse = [this](const VkBindSparseInfo& info, VkFence) {
            bound = info.pImageOpaqueBinds[0].pBinds[0].size;
            return VK_SUCCESS;
        };
        c.waitFence = [this, wait](VkFence, u64 timeout) {
            timeoutNs = timeout;
            return wait;
        };
    }
    int fencesDestroyed = 0;
    u64 bound = 0;
    u64 timeoutNs = 0;
};

TEST(Depth2x, ASparseBindThatNeverSignalsIsParkedAndSwitchesThePathOff) {
    struct Case {
        VkResult wait;
        bool made;
        bool parked;
    } cases[] = {{VK_SUCCESS, true, false}, {VK_TIMEOUT, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        FakeImages f;
        f.s->switches.debugLevel = 1;
        SparseFakes fakes(f, c.wait);
        Gpu::AmdDepth2x& d = f.s->textureState.amdDepth2x;
        d.flags = 0x5;
        d.plain = true;
        Gpu::Tex tex;
        Gpu::CreateAmdDepth2x(*f.s, tex, 1920, 1080, 0x27, 0x5);
        EXPECT_EQ(tex.image != VK_NULL_HANDLE, c.made);
        EXPECT_EQ(fakes.bound, f.next.size);
        // The wait has a bound, whatever the outcome.
        EXPECT_LT(fakes.timeoutNs, ~0ull);
        EXPECT_EQ(d.parkedFence != VK_NULL_HANDLE, c.parked);
        EXPECT_EQ(d.flags.load(), c.parked ? 0u : 0x5u);
        EXPECT_EQ(d.plain.load(), !c.parked);
        EXPECT_EQ(fakes.fencesDestroyed, c.parked ? 0 : 1);
        if (c.parked) {
            const auto& notes = f.s->reports.pendingInfo;
            EXPECT_NE(std::find(notes.begin(), notes.end(), "AMD 2x depth: sparse bind wait failed (2)"), notes.end());
            // The parked image lives until teardown, which gives its memory back.
            const VkDeviceMemory memory = d.parked.memory;
            Gpu::ReleaseTextures(*f.s);
            EXPECT_EQ(fakes.fencesDestroyed, 1);
            EXPECT_EQ(f.freed.back(), memory);
        } else {
            EXPECT_EQ(tex.dedicatedSize, f.next.size);
            EXPECT_EQ(f.views.back().subresourceRange.aspectMask,
                      VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
            Gpu::DestroyTex(*f.s, tex);
        }
    }
}

TEST(Depth2x, AnImageTheDeviceCannotMakeIsNotTried) {
    FakeImages f;
    SparseFakes fakes(f, VK_SUCCESS);
    Gpu::Tex tex;
    Gpu::CreateAmdDepth2x(*f.s, tex, 8192, 1080, 0x27, 0); // beyond the reported extent
    EXPECT_EQ(tex.image, VK_NULL_HANDLE);
    EXPECT_TRUE(f.images.empty());
}

TEST(Depth2x, LavapipeNeverTakesThePath) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&why);
    if (context == nullptr) {
        GTEST_SKIP() << why;
    }
    TestSupport::RendererHarness h(*context);
    ASSERT_TRUE(h.ok()) << h.error;
    Gpu::Renderer::Impl& s = h.renderer().State();
    s.amd2xDepth = context->amd2xDepth; // as set-up copies it
    Gpu::AttachTextures(s);
    EXPECT_EQ(s.textureState.amdDepth2x.flags.load(), 0u);
    EXPECT_FALSE(s.textureState.amdDepth2x.plain.load());
}

} // namespace
