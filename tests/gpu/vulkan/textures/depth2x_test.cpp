/*
 * Checks the workaround for 2-sample depth images: which variants the device record allows, how a
 * sparse image is bound and waited for, and in what order a new target tries the variants. All but
 * the last test run without a device: FakeImages records the images, views and freed memory, and
 * SparseFakes adds the format, fence and sparse-bind calls. The choice lives in amdDepth2x as
 * plain and flags, and a failed wait clears both, so one bad bind turns the path off for later
 * targets.
 */
#include <gtest/gtest.h>

#include "fake_images.h"
#include "gpu/vulkan/textures/targets.h"
#include "support/log_capture.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using TexturesTest::FakeImages;

// The two halves are independent: compression control alone decides plain, and the mode alone
// decides flags. Flags are Vulkan image creation bits: 0x1 is sparse binding, and 0x5 adds the
// aliased bit, 0x4.
TEST(Depth2x, TheDeviceRecordDecidesWhichImagesAreTried) {
    struct Case {
        Gpu::Amd2xDepthWorkaround device;
        Gpu::Depth2xChoice expected;
    } cases[] = {
        {{0, false}, {false, 0}}, // every device but the few that need it, lavapipe among them
        {{0, true}, {true, 0}},
        {{Gpu::kAmd2xDepthAliased, false}, {false, 0x5}},
        {{Gpu::kAmd2xDepthSparse, true}, {true, 0x1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Gpu::Depth2xFromDevice(c.device), c.expected) << c.device.mode << " " << c.device.imageCompressionControl;
    }
}

// Replaces the calls a sparse image needs, with the result of the fence wait chosen by the test.
// The calls capture this, so the object must stay where it is while they are in use.
struct SparseFakes {
    explicit SparseFakes(FakeImages& f, VkResult wait) {
        Gpu::ImageCalls& c = f.s->textureState.calls;
        c.imageFormat = [](const VkPhysicalDeviceImageFormatInfo2&, VkImageFormatProperties2& out) {
            // Up to 4096 x 4096 with 1 or 2 samples: 1920 x 1080 passes, and a width of 8192 is
            // refused.
            out.imageFormatProperties.maxExtent = {4096, 4096, 1};
            out.imageFormatProperties.sampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT;
            return VK_SUCCESS;
        };
        // The handle only has to be non-null; waiting on it and destroying it are faked as well,
        // so nothing looks behind it.
        c.createFence = [](VkFence* out) {
            *out = reinterpret_cast<VkFence>(0xFE0);
            return VK_SUCCESS;
        };
        c.destroyFence = [this](VkFence) { ++fencesDestroyed; };
        c.bindSparse = [this](const VkBindSparseInfo& info, VkFence) {
            // Stays 0 when no sparse bind happens, which a later test uses to tell the sparse
            // variants from the others.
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
        // Both ways are switched on first, so that the timeout can be seen to switch them off.
        d.flags = 0x5;
        d.plain = true;
        Gpu::Tex tex;
        Gpu::CreateAmdDepth2x(*f.s, tex, 1920, 1080, 0x27, 0x5);
        EXPECT_EQ(tex.image != VK_NULL_HANDLE, c.made);
        // The bind has to cover the whole size the image asks for, in a single range.
        EXPECT_EQ(fakes.bound, f.next.size);
        // The wait has a bound, whatever the outcome.
        EXPECT_LT(fakes.timeoutNs, ~0ull);
        EXPECT_EQ(d.parkedFence != VK_NULL_HANDLE, c.parked);
        EXPECT_EQ(d.flags.load(), c.parked ? 0u : 0x5u);
        EXPECT_EQ(d.plain.load(), !c.parked);
        // After a timeout the queue may still be using the fence, the image and its memory, and
        // Vulkan forbids destroying them then. They are parked instead, so no fence has been
        // destroyed yet.
        EXPECT_EQ(fakes.fencesDestroyed, c.parked ? 0 : 1);
        if (c.parked) {
            const auto& notes = f.s->reports.pendingInfo;
            // The 2 in the text is the value of VK_TIMEOUT.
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
    // The size is checked before anything is created, so no image may have been recorded either.
    Gpu::CreateAmdDepth2x(*f.s, tex, 8192, 1080, 0x27, 0); // beyond the reported extent
    EXPECT_EQ(tex.image, VK_NULL_HANDLE);
    EXPECT_TRUE(f.images.empty());
}

TEST(Depth2x, ATwoSampleStencilDepthTargetTriesTheWorkaroundFirst) {
    // compressionQueryFails makes only the plain variant impossible. line is the log text that
    // names the variant in the end used.
    struct Case {
        const char* name;
        bool plain;
        u32 flags;
        bool compressionQueryFails;
        const char* line;
        bool standard; // the ordinary image was made
    } cases[] = {
        {"compression disabled", true, 0x5, false, "AMD 2x depth: compression disabled", false},
        {"sparse after the plain image failed", true, 0x5, true, "AMD 2x depth: sparse aliased", false},
        {"sparse binding only", false, 0x1, false, "AMD 2x depth: sparse binding", false},
        {"standard image", true, 0, true, "AMD 2x depth: using the standard image after the workaround failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log;
        FakeImages f;
        f.s->mirror.mirrorBase = 0x200000000;
        f.s->mirror.mirrorSize = 1ull << 30;
        f.s->sampleCounts = 0x7;
        SparseFakes fakes(f, VK_SUCCESS);
        // The earlier fake is copied first, because the new one replaces it and still calls it. A
        // query with something in pNext is the one that asks about compression control, so only
        // that one is made to fail and the ordinary queries go on working.
        auto query = f.s->textureState.calls.imageFormat;
        f.s->textureState.calls.imageFormat = [&, query](const VkPhysicalDeviceImageFormatInfo2& info,
                                                         VkImageFormatProperties2& out) {
            return info.pNext != nullptr && c.compressionQueryFails ? VK_ERROR_FORMAT_NOT_SUPPORTED : query(info, out);
        };
        f.s->textureState.amdDepth2x.plain = c.plain;
        f.s->textureState.amdDepth2x.flags = c.flags;
        Gpu::TargetRequest q;
        q.address = 0x200000000;
        q.width = 1920;
        q.height = 1088;
        q.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
        q.depth = q.stencil = true;
        q.samples = 2;
        // The tag packs the exact size, width in the low 16 bits and height above them. The
        // request is 1088 high but the tag says 1080, and 1080 is the height the image must get.
        q.tag = 1920 | 1080 << 16;
        Gpu::Target* target = Gpu::FindOrCreateTarget(*f.s, q);
        ASSERT_NE(target, nullptr);
        ASSERT_FALSE(f.images.empty());
        const VkImageCreateInfo& made = f.images.back();
        EXPECT_EQ(made.samples, VK_SAMPLE_COUNT_2_BIT);
        EXPECT_EQ(made.extent.width, 1920u);
        EXPECT_EQ(made.extent.height, 1080u);
        // This compares pointers, not text. It works because c refers to the array's own element,
        // so only the first row holds that very pointer.
        EXPECT_EQ(made.pNext != nullptr, c.line == cases[0].line); // compression control only there
        // No creation flags are expected for the compression and standard images; the sparse rows
        // must pass on 0x5 or 0x1 unchanged.
        EXPECT_EQ(made.flags, c.standard || c.line == cases[0].line ? 0u : c.flags);
        EXPECT_EQ(fakes.bound != 0, !c.standard && c.line != cases[0].line);
        EXPECT_TRUE(log.Contains(c.line));
        // Once per run.
        q.address += 0x1000000;
        // Empties the log, so the check below sees only what the second target writes. The new
        // address makes sure that a second target is really created.
        log.Take();
        ASSERT_NE(Gpu::FindOrCreateTarget(*f.s, q), nullptr);
        EXPECT_FALSE(log.Contains("AMD 2x depth"));
    }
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
    // Has to follow the copy above, since the device record is what the two values checked below
    // are derived from.
    Gpu::AttachTextures(s);
    EXPECT_EQ(s.textureState.amdDepth2x.flags.load(), 0u);
    EXPECT_FALSE(s.textureState.amdDepth2x.plain.load());
}

} // namespace
