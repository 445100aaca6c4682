// The colour probe on the machine's Vulkan driver: a target of one colour read back as a point,
// as a small copied block and as a hashed rectangle, single-sampled and multisampled (resolved
// before it is read); and the index range the CPU reads for the index probe.
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/frame/draw_probes.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/textures/images.h"
#include "gpu/vulkan/textures/texture_state.h"
#include "support/vulkan/image_access.h"
#include "support/vulkan/renderer_harness.h"

namespace {

// A target filled with four known bytes is probed on a real device, and the reported text is
// compared with text worked out on the CPU. The fixture makes a renderer for each test; MakeTarget
// creates and fills the image, Probe records one probe and returns its report, and the test
// destroys the image itself. The last test needs no device: it checks the index range found by
// reading CPU memory.
constexpr u32 kSide = 64;

class ColourProbeOnTheDevice : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = TestSupport::SharedVulkan(&why_);
        if (context_ == nullptr) {
            // GTEST_SKIP returns from SetUp, so a null context is never dereferenced below and the
            // test body does not run.
            GTEST_SKIP() << why_;
        }
        Gpu::SetupInputs in;
        in.recordingSeats = 1;
        renderer_ = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer_, nullptr);
    }

    // A kSide x kSide RGBA8 target of `samples` samples, filled with the bytes 11 22 33 44.
    bool MakeTarget(Gpu::Target& t, u32 samples) {
        Gpu::Renderer::Impl& s = renderer_->State();
        t.imageWidth = t.width = kSide;
        t.imageHeight = t.height = kSide;
        t.samples = samples;
        t.format = VK_FORMAT_R8G8B8A8_UNORM;
        // The plain count can be cast because Vulkan's sample flags equal the counts they name: 4
        // is VK_SAMPLE_COUNT_4_BIT.
        Gpu::CreateImage(s, t.image, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, t.format, kSide, kSide, 1, 1,
                         static_cast<VkSampleCountFlagBits>(samples),
                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, false);
        if (t.image.image == VK_NULL_HANDLE) {
            return false;
        }
        VkClearValue value{};
        // Dividing by 255 makes the UNORM conversion land on the exact byte: 0x11 / 255 times 255
        // is 17 again.
        value.color = {{0x11 / 255.0f, 0x22 / 255.0f, 0x33 / 255.0f, 0x44 / 255.0f}};
        return TestSupport::FillImage(s, t.image.image, VK_IMAGE_ASPECT_COLOR_BIT, value);
    }

    // The line text of one probe of `target` over the whole of it.
    std::string Probe(const Gpu::Target& target, bool rectangles, std::array<f32, 4> fractions) {
        Gpu::Renderer::Impl& s = renderer_->State();
        Gpu::DrawProbes& probes = Gpu::ProbesOf(s);
        // Both settings live in the renderer's shared probe state, so each call overwrites what
        // the previous one left before it records.
        probes.nextRectangles = rectangles;
        probes.nextFractions = fractions;
        Gpu::RecordingThread t;
        t.env = &Gpu::FrameOf(s).barrierEnv;
        EXPECT_TRUE(TestSupport::RunOnQueue(s, [&](VkCommandBuffer cmd) {
            t.cmd = cmd;
            probes.StartFrame(cmd);
            probes.ProbeColor(t, &target, {{0, 0}, {kSide, kSide}}, Gpu::kDispatchQuery, false, 0);
        }));
        // Report adds its text to a line that already exists, hence one empty string; the result
        // is then the probe's text alone.
        std::vector<std::string> lines{""};
        probes.Report(lines);
        return lines[0];
    }

    // Borrowed from the shared test support; the fixture never frees it.
    Gpu::VulkanContext* context_ = nullptr;
    std::string why_;
    std::unique_ptr<Gpu::Renderer> renderer_;
};

TEST_F(ColourProbeOnTheDevice, ReadsTheTargetsColourSingleAndMultisampled) {
    std::vector<u8> whole;
    // 64 x 64 texels of 4 bytes make 16,384 bytes, in the order the texels lie in memory.
    for (u32 i = 0; i < kSide * kSide; ++i) whole.insert(whole.end(), {0x11, 0x22, 0x33, 0x44});
    const auto h = Gpu::ProbeHashCpuForTest(whole);
    // The third hash word is printed as the colour and the first two as the hash.
    const std::string hashed = fmt::format(" || dispatch c {:08x} h {:08x}{:08x}", h[2], h[0], h[1]);
    std::vector<u8> two{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44};
    // The bytes 11 22 33 44 read as one little-endian word give 44332211.
    const std::string block =
        fmt::format(" || dispatch c 44332211 h {:08x}", static_cast<u32>(Zeph::PieceHash::HashPiece(two.data(), 8)));
    // The expected text is the same for 1 and 4 samples, since resolving equal samples gives their
    // common colour.
    for (u32 samples : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("{} samples", samples));
        Gpu::Target target;
        ASSERT_TRUE(MakeTarget(target, samples));
        EXPECT_EQ(Probe(target, false, {}), " || dispatch c 44332211") << "the centre texel";
        EXPECT_EQ(Probe(target, true, {0, 0, 1, 1}), hashed) << "the whole target, hashed";
        // 0.001 of 64 texels is one; 0.02 two.
        EXPECT_EQ(Probe(target, true, {0.5f, 0.5f, 0.02f, 0.001f}), block) << "a 2 x 1 block, copied";
        Gpu::DestroyTex(renderer_->State(), target.image);
    }
}

TEST(CpuIndexRange, IsTheSmallestAndLargestIndexPlusTheOffset) {
    // As 16-bit values these give 3 to 9.
    const u16 shorts[4] = {7, 3, 9, 3};
    // 0x10000 does not fit 16 bits, so these show the index width: less the offset of 1 they give
    // 1 to 0xFFFF, while read as two shorts they would be 0 and 1.
    const u32 words[2] = {0x10000, 2};
    struct Case {
        const char* name;
        const void* indices;
        u32 count;
        bool index32;
        s32 offset;
        // A first value above the second, {1, 0}, stands for no range, both for null indices and
        // for a count of 0.
        std::pair<u32, u32> range;
    } cases[] = {
        {"16-bit", shorts, 4, false, 0, {3, 9}},
        {"16-bit with an offset", shorts, 4, false, 100, {103, 109}},
        {"32-bit", words, 2, true, -1, {1, 0xFFFF}},
        {"unreadable", nullptr, 4, false, 0, {1, 0}},
        {"no indices", shorts, 0, false, 0, {1, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Gpu::CpuIndexRange(c.indices, c.count, c.index32, c.offset), c.range) << c.name;
    }
}

} // namespace
