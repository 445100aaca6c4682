// The player's motion-blur and depth-of-field switches on the machine's Vulkan driver (lavapipe
// under Xvfb): one renderer draws frame after frame of a green base, the game's motion-blur pass
// over the left half and its depth-of-field composite over the right half, and the switch bytes
// change between the frames as the options menu changes them. Motion blur off drops the pass
// (unless a query counts its samples); depth of field off clears the composite's blur constants;
// each frame shows the switches as they were at its submission.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_test.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/front_end_hooks.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace BridgeTest {
namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;

constexpr u64 kBase = 0x260000000;
constexpr u64 kVs = kBase + 0x4000;
constexpr u64 kBasePs = kBase + 0x4100;
constexpr u64 kBlurPs = kBase + 0x4200;
constexpr u64 kCompositePs = kBase + 0x4300;
constexpr u64 kBaseConstants = kBase + 0x4400;
constexpr u64 kBlurConstants = kBase + 0x4500;
constexpr u64 kCompositeConstants = kBase + 0x4600;
constexpr u64 kTarget = kBase + 0x8000;
constexpr u64 kLabel = kBase + 0x10000;
constexpr u64 kQuery = kBase + 0x11000;
constexpr u32 kSide = 64;

// The footer hashes of the game's first motion-blur pass and of its depth-of-field composite.
constexpr u64 kMotionBlurFooter = 0x107d87f9d56574cf;
constexpr u64 kCompositeFooter = 0x1B4F84D1CC5F5F9E;

// The composite's 80 bytes of constants: its colour first, then the blur it describes (three
// negative weights, a positive one, a scale of 1) that the renderer clears with depth of field off.
constexpr std::array<float, 20> kCompositeFloats = {1.0f,  0.5f,  0.25f, 1.0f, -1.0f, -2.0f, -3.0f,
                                                    4.0f,  1.0f,  0.0f,  0.0f, 0.0f,  0.0f,  0.0f,
                                                    0.0f,  0.0f,  0.0f,  0.0f, 0.0f,  0.0f};

// The generic scissor of the draws that follow: columns [left, right) of the target.
void Columns(Stream& s, u32 left, u32 right) {
    s.Raw({SetContext(2), 0x090, 0x80000000u | left, kSide << 16 | right});
}

// One full-screen draw of `ps`, which exports the four floats of the V# in its user data.
void Draw(Stream& s, u64 ps, u64 constants, u32 bytes) {
    s.Raw({SetSh(8), 0x08, static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 0x41, 4 << 1,
           static_cast<u32>(constants), static_cast<u32>(constants >> 32), bytes, 0x27FAC});
    s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2});
}

// With `query`, a predication query begins before the pass: the game counts the pass's samples.
Stream Frame(bool query) {
    Stream s;
    Screen(s);
    s.Raw({SetContext(6), 0x318, static_cast<u32>(kTarget >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0, 0xA << 2,
           8}); // linear RGBA8: written back to guest memory with the frame
    s.Raw({SetSh(4), 0x48, static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 0x41, 0});
    s.Raw({SetUconfig(1), 0x242, 4});
    Draw(s, kBasePs, kBaseConstants, 16);
    Columns(s, 0, kSide / 2);
    if (query) {
        s.Raw({GpuThreadTest::Type3(0x46, 3), 0x39 | 1u << 8, static_cast<u32>(kQuery),
               static_cast<u32>(kQuery >> 32)});
    }
    Draw(s, kBlurPs, kBlurConstants, 16);
    Columns(s, kSide / 2, kSide);
    Draw(s, kCompositePs, kCompositeConstants, 80);
    s.Eop(kLabel, 2, 0, 0x5151515151515151);
    return s;
}

class EffectSwitchesOnTheDevice : public DeviceTest {
protected:
    EffectSwitchesOnTheDevice() : DeviceTest(kBase, 0x20000) {}
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        const auto vs = Padded(kFullScreenVs);
        std::memcpy(area->ptr(kVs - kBase), vs.data(), sizeof(vs));
        // The pixel programs are one program at three places, two of them named by their footer.
        const std::pair<u64, u64> programs[] = {{kBasePs, 0}, {kBlurPs, kMotionBlurFooter},
                                                {kCompositePs, kCompositeFooter}};
        for (const auto& [at, footer] : programs) {
            std::memcpy(area->ptr(at - kBase), kConstantPs, sizeof(kConstantPs));
            if (footer != 0) {
                std::memcpy(area->ptr(at - kBase + sizeof(kConstantPs)), kFooterSignature, sizeof(kFooterSignature));
                std::memcpy(area->ptr(at - kBase + sizeof(kConstantPs) + 16), &footer, 8);
            }
        }
        const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(area->ptr(kBaseConstants - kBase), green, sizeof(green));
        std::memcpy(area->ptr(kBlurConstants - kBase), red, sizeof(red));
        std::memcpy(area->ptr(kCompositeConstants - kBase), kCompositeFloats.data(), sizeof(kCompositeFloats));
    }

    // Pixels of columns [left, right) that are not `expected` (within two steps each).
    u32 WrongPixels(u32 left, u32 right, std::array<u8, 4> expected, std::string& first) const {
        u32 wrong = 0;
        for (u32 y = 0; y < kSide; ++y) {
            for (u32 x = left; x < right; ++x) {
                const u8* b = area->ptr(kTarget - kBase + 4 * (y * kSide + x));
                bool same = true;
                for (u32 c = 0; c < 4; ++c) {
                    same = same && std::abs(static_cast<int>(b[c]) - expected[c]) <= 2;
                }
                if (!same && wrong++ == 0) {
                    first = fmt::format("({}, {}): {} {} {} {}", x, y, b[0], b[1], b[2], b[3]);
                }
            }
        }
        return wrong;
    }
};

TEST_F(EffectSwitchesOnTheDevice, EachFrameDrawsTheEffectsAsTheSwitchesStandAtItsSubmission) {
    constexpr std::array<u8, 4> kGreen{0, 255, 0, 255};
    constexpr std::array<u8, 4> kRed{255, 0, 0, 255};
    constexpr std::array<u8, 4> kBlurred{255, 128, 64, 255}; // the composite's colour as given
    constexpr std::array<u8, 4> kSharp{0, 0, 64, 255};       // its first two floats cleared
    // In this order on one renderer: every frame differs from the one before in one half.
    struct Case {
        const char* name;
        u8 motionBlur;
        u8 depthOfField;
        std::array<u8, 4> left;
        std::array<u8, 4> right;
        bool query = false;
    } cases[] = {
        {"both on", 1, 1, kRed, kBlurred},
        {"motion blur off", 0, 1, kGreen, kBlurred},
        {"motion blur off, the pass inside a query", 0, 1, kRed, kBlurred, true},
        {"both off", 0, 0, kGreen, kSharp},
        {"depth of field off", 1, 0, kRed, kSharp},
        {"both on again", 1, 1, kRed, kBlurred},
    };
    // The game patches' eleven bytes; only 8 and 9 are the draw path's.
    std::array<u8, 11> live{};
    RendererLinkConfig config = LinkConfig();
    config.liveSwitches = live.data();
    RendererLink link(std::move(config));
    ASSERT_NE(link.Get(), nullptr) << "no renderer";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live[Gpu::kLiveMotionBlur] = c.motionBlur;
        live[Gpu::kLiveDepthOfField] = c.depthOfField;
        std::memset(area->ptr(kLabel - kBase), 0, 8);
        ASSERT_TRUE(FrameOnItsOwnQueue(link, Frame(c.query), kBase, kLabel, 0x5151515151515151, "effects GPU"))
            << NotedIssues(link.Renderer());
        std::string first;
        EXPECT_EQ(WrongPixels(0, kSide / 2, c.left, first), 0u) << "left: " << first << "\n"
                                                                 << NotedIssues(link.Renderer());
        EXPECT_EQ(WrongPixels(kSide / 2, kSide, c.right, first), 0u) << "right: " << first << "\n"
                                                                      << NotedIssues(link.Renderer());
        // Only the pass is left out, quietly.
        EXPECT_EQ(Gpu::FrameOf(link.Renderer()->State()).skippedDraws.load(), c.left == kGreen ? 1u : 0u);
    }
}

} // namespace
} // namespace BridgeTest
