// Textures through the draw link on the machine's Vulkan driver (lavapipe under Xvfb): a pixel
// stage sampling a guest texture through a T# and S# in its user data, frame after frame while
// the guest rewrites the texture, a dispatch storing into a guest image, and the barriers between
// a dispatch and the draws that use its images.
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "copy_hazards.h"
#include "device_test.h"
#include "diagnostics/video_pictures.h"
#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/stages/gather.h"
#include "gpu/vulkan/stages/samplers.h"
#include "gpu/vulkan/textures/gpu_writes.h"
#include "gpu/gpu_thread/bridge/texture_link.h"
#include "gpu/vulkan/textures/images.h"
#include "gpu/vulkan/textures/tiling_reference.h"
#include "gpu/vulkan/textures/tsharp_words.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace BridgeTest {
namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;

// Inside the mirror window of a device with a small sparse address space.
constexpr u64 kBase = 0x268000000;
constexpr u64 kVs = kBase + 0x4000;
constexpr u64 kPs = kBase + 0x4100;
constexpr u64 kCs = kBase + 0x4200;
constexpr u64 kShiftedPsAt = kBase + 0x4300;
constexpr u64 kBufferCs = kBase + 0x4400;
constexpr u64 kLoadingCsAt = kBase + 0x4500;
constexpr u64 kConstantPsAt = kBase + 0x4600;
constexpr u64 kLoadStoreCsAt = kBase + 0x4700;
constexpr u64 kTexture = kBase + 0x10000;
constexpr u64 kTarget = kBase + 0x18000;
constexpr u64 kImage = kBase + 0x1C000;
constexpr u64 kLabel = kBase + 0x20000;
constexpr u64 kScratch = kBase + 0x22000;
constexpr u64 kLongStream = kBase + 0x40000; // up to 0x40000 bytes of packets
constexpr u64 kStrip = kBase + 0x100000;     // rows of 64 texels, one T# starting at each
constexpr u32 kStripRows = 0x600;
constexpr u32 kSide = 64;
constexpr u32 kBytes = kSide * kSide * 4;

// Program words as llvm-mc-14 -arch=amdgcn -mcpu=bonaire encodes them, behind the program header:
//   v_mul_f32 v0, 0x3c800000, v2 / v_mul_f32 v1, 0x3c800000, v3 / v_add_f32 v0, 1.0, v0
//   v_add_f32 v1, 1.0, v1 / image_sample v[0:3], v[0:1], s[0:7], s[8:11] dmask:0xf
//   s_waitcnt vmcnt(0) / exp mrt0 v0, v1, v2, v3 done vm / s_endpgm
// samples as kSamplingPs does, one whole texture further on: what it reads is the S#'s wrapping.
constexpr u32 kShiftedPs[] = {0xBEEB03FF, 6,          0x100004FF, 0x3C800000, 0x100206FF, 0x3C800000, 0x060000F2,
                              0x060202F2, 0xF0800F00, 0x00400000, 0xBF8C0F70, 0xF800180F, 0x03020100, 0xBF810000};
//   v_mov_b32 v1, s8 / v_cvt_f32_u32 v4, v0 / v_mul_f32 v4, 0x3b808081, v4 / v_cvt_f32_u32 v5, v1
//   v_mul_f32 v5, 0x3b808081, v5 / v_mov_b32 v6, 0 / v_mov_b32 v7, 1.0
//   image_store v[4:7], v[0:1], s[0:7] dmask:0xf unorm / s_waitcnt vmcnt(0) / s_endpgm
// stores (x / 255, y / 255, 0, 1) at texel (x, y): thread x of group y.
constexpr u32 kStoringCs[] = {0xBEEB03FF, 7,          0x7E020208, 0x7E080D00, 0x100808FF, 0x3B808081,
                              0x7E0A0D01, 0x100A0AFF, 0x3B808081, 0x7E0C0280, 0x7E0E02F2, 0xF0201F00,
                              0x00000400, 0xBF8C0F70, 0xBF810000, 0xBF810000};
//   v_mov_b32 v1, 0 / image_load v[2:5], v[0:1], s[0:7] dmask:0xf unorm / s_waitcnt vmcnt(0)
//   s_endpgm
// reads texel (x, 0) through the T# in s[0:7] in thread x, and stores nothing.
constexpr u32 kLoadingCs[] = {0xBEEB03FF, 3, 0x7E020280, 0xF0001F00, 0x00000200, 0xBF8C0F70, 0xBF810000, 0xBF810000};

std::array<u32, 8> TSharp(u64 address, u32 tileIndex) {
    TestSupport::TSharpFields f;
    f.address = address;
    f.width = f.height = f.pitch = kSide;
    f.tileIndex = tileIndex;
    return TestSupport::TSharpWords(f);
}

// A 64 x 64 RGBA8 target (linear: tile index 8) drawn over whole by a sampling pixel stage, point
// sampling with the clamp mode `clamp`.
void Draw(Stream& s, const std::array<u32, 8>& tsharp, u64 ps = kPs, u32 clamp = 2, u64 target = kTarget,
          u32 tileIndex = 8) {
    DrawSampled(s, {.vs = kVs, .ps = ps, .tsharp = tsharp, .clamp = clamp, .target = target, .tileIndex = tileIndex});
}

// One group of 64 threads per row of the image, storing through the T# in the user data (or
// running `program` with it).
void Store(Stream& s, const std::array<u32, 8>& tsharp, u64 program = kCs) {
    s.Raw({SetSh(3), 0x207, kSide, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
    s.Raw({SetSh(2), 0x20C, static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 8 << 1 | 1 << 8}); // eight user registers, then the group's y
    s.Raw({SetSh(8), 0x240, tsharp[0], tsharp[1], tsharp[2], tsharp[3], tsharp[4], tsharp[5], tsharp[6], tsharp[7]});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, kSide, 1, 1}); // DISPATCH_DIRECT
}

class TextureFrames : public DeviceTest {
protected:
    TextureFrames() : DeviceTest(kBase, kStrip - kBase + kStripRows * kSide * 4) {}
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::memcpy(area->ptr(kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area->ptr(kPs - kBase), kSamplingPs, sizeof(kSamplingPs));
        std::memcpy(area->ptr(kCs - kBase), kStoringCs, sizeof(kStoringCs));
        std::memcpy(area->ptr(kShiftedPsAt - kBase), kShiftedPs, sizeof(kShiftedPs));
        std::memcpy(area->ptr(kBufferCs - kBase), kStoreCs, sizeof(kStoreCs));
        std::memcpy(area->ptr(kLoadingCsAt - kBase), kLoadingCs, sizeof(kLoadingCs));
        std::memcpy(area->ptr(kConstantPsAt - kBase), kConstantPs, sizeof(kConstantPs));
        std::memcpy(area->ptr(kLoadStoreCsAt - kBase), kLoadStoreCs, sizeof(kLoadStoreCs));
        link = std::make_unique<RendererLink>(LinkConfig());
        gpu = std::make_unique<LinkQueue>(*link, "texture GPU");
    }
    void TearDown() override {
        gpu.reset();
        link.reset();
        DeviceTest::TearDown();
    }

    // Runs the stream as one job and waits for its end-of-pipe label to hold `value`.
    void Frame(const Stream& s, u64 value, u64 at = kBase + 0x1000) {
        ASSERT_TRUE(RunJob(gpu->queue, JobOf({{s.Place(at), s.size()}})));
        ASSERT_TRUE(LabelHolds(kLabel, value));
    }

    // What the renderer noted, for a failure's message.
    std::string Issues() {
        std::string out = NotedIssues(link->Renderer());
        if (Gpu::Renderer* r = link->Renderer()) {
            out += fmt::format("skipped {}\n", Gpu::FrameOf(r->State()).skippedDraws.load());
        }
        return out;
    }

    // The first byte of the 64 x 64 RGBA8 image at `guest` that differs from `expected(x, y, c)`,
    // as text; empty when they all agree.
    template <typename F>
    std::string Mismatch(u64 guest, F expected) {
        u32 wrong = 0;
        std::string first;
        for (u32 y = 0; y < kSide; ++y) {
            for (u32 x = 0; x < kSide; ++x) {
                for (u32 c = 0; c < 4; ++c) {
                    const u8 got = area->ptr(guest - kBase)[(y * kSide + x) * 4 + c];
                    const u8 want = expected(x, y, c);
                    if (got != want && wrong++ == 0) {
                        first = fmt::format("texel {},{} byte {}: {} not {}", x, y, c, got, want);
                    }
                }
            }
        }
        return wrong == 0 ? std::string() : fmt::format("{} wrong bytes, first {}", wrong, first);
    }

    // Bindless slots handed out so far and those free again (or waiting for the frame wait), over
    // the image bindings.
    struct Slots {
        u32 handed = 0;
        u32 free = 0;
    };
    Slots BindlessSlots() {
        Gpu::TextureState& ts = link->Renderer()->State().textureState;
        std::lock_guard lock(ts.textureLock);
        Slots out;
        for (u32 b = 0; b < Gpu::kBindlessBindings; ++b) {
            if (b == Gpu::kSamplerBinding) continue;
            out.handed += ts.bindless.next[b] - 1;
            out.free += static_cast<u32>(ts.bindless.free[b].size());
        }
        out.free += static_cast<u32>(ts.bindless.deferred.size());
        return out;
    }

    // Runs frames that draw nothing until a slot comes free; false when none does within four
    // regular evictions (a texture whose writes must be written back first takes two).
    bool FramesUntilASlotIsFree(u64& label) {
        for (u32 i = 0; i < 260; ++i) {
            Stream s;
            s.Eop(kLabel, 2, 0, ++label);
            Frame(s, label);
            if (BindlessSlots().free != 0) return true;
        }
        return false;
    }

    // The frames from the next on are recorded for a frame capture, as a capture request sets them.
    void Capture(bool on) {
        ASSERT_TRUE(OnGpuThread(gpu->queue, [&] {
            if (FrameRenderer* r = link->Get()) r->Debug().captureDrawLines = on;
        }));
    }

    // Bytes of image memory the renderer holds: its blocks' used space and its dedicated images.
    u64 ImageBytesHeld() {
        const Gpu::ImagePoolFigures f = Gpu::ImageFigures(link->Renderer()->State());
        return f.blockCount * f.blockSize - f.freeBytes + f.dedicatedBytes;
    }

    std::unique_ptr<RendererLink> link;
    std::unique_ptr<LinkQueue> gpu;
};

// The player's texture-filtering level reaches the samplers made for the game's trilinear S#s,
// within the device's limit; at 1 (off) they keep the S#'s own filtering.
TEST(TextureLinkSamplers, ThePlayersFilteringLevelReachesTrilinearSamplers) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkan(&why);
    if (context == nullptr) {
        GTEST_SKIP() << why;
    }
    const Gpu::SamplerLimits limits = Gpu::DeviceSamplerLimits(context->physicalDevice);
    if (!limits.anisotropyFeature || limits.maxAnisotropy < 2.0f) {
        GTEST_SKIP() << "the device filters without anisotropy";
    }
    // Linear magnification, minification and mip filter; levels 0 to 4.
    const u32 trilinear[4] = {0, 4u << 20, 1u << 20 | 1u << 22 | 2u << 26, 0};
    for (const f32 setting : {16.0f, 1.0f}) {
        SCOPED_TRACE(setting);
        RendererLinkConfig config;
        config.context = [context] { return context; };
        config.inputs.recordingSeats = 1;
        TestSupport::TempDir dir;
        config.inputs.userFolder = dir.path();
        config.anisotropy = setting;
        RendererLink link(config);
        ASSERT_NE(link.Renderer(), nullptr);
        Gpu::Renderer::Impl& r = link.Renderer()->State();
        Gpu::FrameRecord& f = Gpu::FrameOf(r);
        Gpu::GpuWriteState writes{f.currentWrites, f.previousWrites};
        TextureLink textures(r, writes);
        VkSamplerCreateInfo info;
        VkSamplerReductionModeCreateInfo reduction;
        textures.SamplersForTest().DescribeForTest(trilinear, info, reduction);
        EXPECT_EQ(info.anisotropyEnable, setting > 1.0f ? VK_TRUE : VK_FALSE);
        if (setting > 1.0f) {
            EXPECT_EQ(info.maxAnisotropy, std::min(setting, limits.maxAnisotropy));
        }
    }
}

// Texel (x, y) of frame `frame`'s texture: distinct in every byte and from one frame to the next.
u8 Texel(u32 frame, u32 x, u32 y, u32 c) { return static_cast<u8>(x * 4 + c + (y * 7 + frame * 101) * (c + 1)); }

// A full-screen draw samples each target pixel's texel: the target's guest bytes are the texture's
// texels after the frame, from a linear texture and from a tiled one the texture side detiles. The
// guest then rewrites the texture, and the next frame shows the new texels.
TEST_F(TextureFrames, ADrawSamplesTheGuestTextureAndSeesItsNewBytesNextFrame) {
    struct Case {
        const char* name;
        u32 tileIndex;
    } cases[] = {{"linear", 8}, {"1D tiled", 13}};
    u64 label = 0x7100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        const auto tsharp = TSharp(kTexture, c.tileIndex);
        for (u32 frame = 0; frame < 2; ++frame) {
            SCOPED_TRACE(fmt::format("frame {}", frame));
            for (u32 y = 0; y < kSide; ++y) {
                for (u32 x = 0; x < kSide; ++x) {
                    const u64 at = TilingReference::Address(c.tileIndex, 32, x, y, 0, kSide, kSide);
                    for (u32 k = 0; k < 4; ++k) {
                        area->ptr(kTexture - kBase)[at + k] = Texel(frame, x, y, k);
                    }
                }
            }
            Stream s;
            Draw(s, tsharp);
            s.Eop(kLabel, 2, 0, ++label);
            Frame(s, label);
            EXPECT_EQ(Mismatch(kTarget, [&](u32 x, u32 y, u32 k) { return Texel(frame, x, y, k); }), "")
                << log.Take() << Issues();
        }
    }
}

// A device-lost report names the images of the game's render targets and textures, as the link
// made them for a frame.
TEST_F(TextureFrames, TheDeviceLostReportNamesTargetAndTextureImages) {
    const auto tsharp = TSharp(kTexture, 8);
    Stream s;
    Draw(s, tsharp);
    s.Eop(kLabel, 2, 0, 0x7180);
    Frame(s, 0x7180);
    Gpu::Renderer::Impl& r = link->Renderer()->State();
    Gpu::Tex target{}, texture{};
    for (const auto& [key, t] : r.textureState.targets) {
        if (t.address == kTarget) target = t.image;
    }
    ASSERT_NE(r.textureState.guestTextures, nullptr);
    for (const auto& [hash, t] : r.textureState.guestTextures->guestTextures) {
        if (t.address == kTexture) texture = t.tex;
    }
    ASSERT_NE(target.image, VK_NULL_HANDLE);
    ASSERT_NE(texture.image, VK_NULL_HANDLE);
    EXPECT_EQ(r.DescribeHandle(reinterpret_cast<u64>(target.image)),
              fmt::format("target {:#x} 64x64 format {} samples 1 usage {:#x}", kTarget,
                          static_cast<s32>(VK_FORMAT_R8G8B8A8_UNORM), target.usage));
    EXPECT_EQ(r.DescribeHandle(reinterpret_cast<u64>(texture.image)),
              fmt::format("texture {:#x} 64x64x1 format {} tile 8 storage true", kTexture,
                          static_cast<s32>(VK_FORMAT_R8G8B8A8_UNORM)));
}

// Staged guest bytes travel host block -> device twin -> mirror in the frame's transfer work (the
// software driver's blocks have twins): the second copy waits for the first one's writes.
TEST_F(TextureFrames, TheMirrorCopyWaitsForItsTwinsBytes) {
    ASSERT_TRUE(link->Renderer()->State().memory.stageInDeviceMemory);
    CopyHazardWatch watch;
    Stream s;
    Draw(s, TSharp(kTexture, 8));
    s.Eop(kLabel, 2, 0, 0x7190);
    Frame(s, 0x7190);
    EXPECT_GT(watch.ChainedCopies(), 0u);
    EXPECT_EQ(watch.Hazards(), std::vector<std::string>{});
}

// A texture on a decoded video picture is told by the picture's serial, not by its pages: bytes
// written under the same picture are not looked at, and the next picture is staged whole.
TEST_F(TextureFrames, ATextureOnAVideoPictureChangesWithThePicturesSerial) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    const auto tsharp = TSharp(kTexture, 8);
    auto fill = [&](u32 frame) {
        for (u32 i = 0; i < kBytes; ++i) {
            area->ptr(kTexture - kBase)[i] = Texel(frame, (i / 4) % kSide, i / 4 / kSide, i % 4);
        }
    };
    struct Step {
        const char* name;
        u32 written;  // the texels the guest leaves in the picture
        bool decoded; // a new picture is decoded into it
        u32 shown;
    } steps[] = {{"first picture", 0, true, 0}, {"bytes under the same picture", 1, false, 0}, {"next picture", 1, true, 1}};
    u64 label = 0x7400;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        fill(step.written);
        if (step.decoded) {
            Zeph::RegisterVideoPicture(kTexture, kTexture + kBytes);
        }
        Stream s;
        Draw(s, tsharp);
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label);
        EXPECT_EQ(Mismatch(kTarget, [&](u32 x, u32 y, u32 k) { return Texel(step.shown, x, y, k); }), "")
            << log.Take() << Issues();
    }
    Zeph::ForgetVideoPictures();
}

// Each frame reads the draw tables it wrote: a second frame that samples another texture, whose
// slot differs from the first frame's, shows that texture and not the first one.
TEST_F(TextureFrames, EachFrameSamplesThroughItsOwnTables) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    const u64 textures[2] = {kTexture, kImage};
    for (u32 frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(fmt::format("frame {}", frame));
        for (u32 i = 0; i < kBytes; ++i) {
            area->ptr(textures[frame] - kBase)[i] = Texel(frame, i / 4 % kSide, i / 4 / kSide, i % 4);
        }
        Stream s;
        Draw(s, TSharp(textures[frame], 8));
        s.Eop(kLabel, 2, 0, 0x7300 + frame);
        Frame(s, 0x7300 + frame);
        EXPECT_EQ(Mismatch(kTarget, [&](u32 x, u32 y, u32 k) { return Texel(frame, x, y, k); }), "")
            << log.Take() << Issues();
    }
}

// A frame draws with a 4-sample depth and stencil target; the stage gathering of the game's draw
// path then takes a T# of that stencil plane, with the target's samples and extent, for the
// stencil plane of a multisampled depth target (what sets a stencil-reading program's slot to
// integers), and no T# of another extent.
TEST_F(TextureFrames, TheGatheringsBinderKnowsTheStencilOfAMultisampledDepthTargetDrawnThisFrame) {
    constexpr u64 kDepth = kStrip, kStencil = kStrip + 0x80000;
    constexpr u32 kSamplesLog2 = 2;
    Stream s;
    Screen(s, {.psInput = 0x302, .depthControl = false});
    s.Raw({SetContext(1), 0x200, 1}); // DB_DEPTH_CONTROL: stencil on
    s.Raw({SetContext(7), 0x010, 3 | kSamplesLog2 << 2, 1, 0, 0, static_cast<u32>(kDepth >> 8),
           static_cast<u32>(kStencil >> 8), (kSide / 8 - 1) | (kSide / 8 - 1) << 11}); // DB_Z_INFO .. DB_DEPTH_SIZE
    s.Raw({SetContext(6), 0x318, static_cast<u32>(kTarget >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0, 0xA << 2,
           14 | kSamplesLog2 << 12 | kSamplesLog2 << 15}); // a tiled colour target of the same samples
    s.Raw({SetSh(4), 0x48, static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 0x41, 0});
    const auto texture = TSharp(kTexture, 8);
    s.Raw({SetSh(16), 0x08, static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 0x41, 12 << 1, texture[0],
           texture[1], texture[2], texture[3], texture[4], texture[5], texture[6], texture[7], Clamps(2), 0, 0, 0});
    s.Raw({SetUconfig(1), 0x242, 4});
    s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2});
    s.Eop(kLabel, 2, 0, 0x7700);
    Frame(s, 0x7700);
    {
        Gpu::TextureState& ts = link->Renderer()->State().textureState;
        std::lock_guard lock(ts.textureLock);
        const auto it = ts.depthTargets.find(kStencil);
        ASSERT_NE(it, ts.depthTargets.end()) << Issues();
        ASSERT_NE(it->second.target, nullptr);
        if (it->second.target->samples != 1u << kSamplesLog2) {
            GTEST_SKIP() << "the device makes no 4-sample depth targets";
        }
    }
    auto stencil = TSharp(kStencil, 14);
    stencil[3] = (stencil[3] & ~0xF0000u) | kSamplesLog2 << 16;
    auto smaller = TSharp(kStencil, 14);
    smaller[3] = stencil[3];
    smaller[2] = (smaller[2] & ~0x3FFFu) | (kSide / 2 - 1); // width 32
    bool names = false, namesSmaller = true, gathered = false;
    ASSERT_TRUE(OnGpuThread(gpu->queue, [&] {
        const Gpu::StageGathering* g = Gpu::ThisThread().owner;
        gathered = g != nullptr;
        if (gathered) {
            names = g->textures->MultisampledStencil(stencil.data());
            namesSmaller = g->textures->MultisampledStencil(smaller.data());
        }
    }));
    ASSERT_TRUE(gathered) << "the frame's draw was not gathered on the GPU thread\n" << Issues();
    EXPECT_TRUE(names);
    EXPECT_FALSE(namesSmaller);
}

// The S# reaches the sampler: sampling one texture further on than the texture reads the same
// texels when it wraps, mirrored ones when it mirrors, and the last row and column when it clamps.
TEST_F(TextureFrames, TheSSharpsClampModeDecidesWhatSamplingBeyondTheTextureReads) {
    struct Case {
        const char* name;
        u32 clamp;
        u32 (*texel)(u32 coordinate);
    } cases[] = {
        {"wrap", 0, [](u32 c) { return c; }},
        {"mirror", 1, [](u32 c) { return kSide - 1 - c; }},
        {"clamp to the last texel", 2, [](u32) { return kSide - 1; }},
    };
    for (u32 i = 0; i < kBytes; ++i) {
        area->ptr(kTexture - kBase)[i] = Texel(0, i / 4 % kSide, i / 4 / kSide, i % 4);
    }
    u64 label = 0x7500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        Stream s;
        Draw(s, TSharp(kTexture, 8), kShiftedPsAt, c.clamp);
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label);
        EXPECT_EQ(Mismatch(kTarget, [&](u32 x, u32 y, u32 k) { return Texel(0, c.texel(x), c.texel(y), k); }), "")
            << log.Take() << Issues();
    }
}

// A texture whose bytes a dispatch of the same frame stored through a buffer is sampled with
// those bytes: the draw after the dispatch brings the texture up to date before it reads it.
TEST_F(TextureFrames, ADrawSeesWhatADispatchOfItsFrameStoredIntoItsTexture) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    for (u32 i = 0; i < kBytes; ++i) {
        area->ptr(kTexture - kBase)[i] = Texel(0, i / 4 % kSide, i / 4 / kSide, i % 4);
    }
    Stream s;
    s.Raw({SetSh(3), 0x207, kSide, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
    s.Raw({SetSh(2), 0x20C, static_cast<u32>(kBufferCs >> 8), static_cast<u32>(kBufferCs >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 4 << 1}); // four user registers
    // A raw buffer (stride 0) over the texture's first row, 32-bit uint.
    s.Raw({SetSh(4), 0x240, static_cast<u32>(kTexture), static_cast<u32>(kTexture >> 32), kSide * 4,
           4u << 15 | 4u << 12 | 0xFAC});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
    Draw(s, TSharp(kTexture, 8));
    s.Eop(kLabel, 2, 0, 0x7600);
    Frame(s, 0x7600);
    EXPECT_EQ(Mismatch(kTarget,
                       [](u32 x, u32 y, u32 k) -> u8 {
                           return y == 0 ? static_cast<u8>((3 * x + 5) >> (8 * k)) : Texel(0, x, y, k);
                       }),
              "")
        << log.Take() << Issues();
}

// T#s a texture cannot be made from bind nothing: the draw still lands, the reason is noted once,
// and nothing of the renderer falls over.
TEST_F(TextureFrames, AnUnrepresentableTSharpBindsNothingWithItsReason) {
    struct Case {
        const char* name;
        TestSupport::TSharpFields fields;
        const char* issue;
    } cases[] = {
        {"beyond the mirror", {.address = 0x300000000}, "T# beyond the mirror"},
        {"no format", {.address = kTexture, .dataFormat = 0}, "has no Vulkan format"},
        {"pitch below the width", {.address = kTexture, .pitch = 32}, "narrower than its width"},
    };
    u64 label = 0x7400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        std::memset(area->ptr(kTarget - kBase), 0x5A, kBytes);
        Stream s;
        Draw(s, TestSupport::TSharpWords(c.fields));
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label);
        const std::string issues = Issues();
        EXPECT_NE(issues.find(c.issue), std::string::npos) << issues;
        EXPECT_NE(issues.find("skipped 0"), std::string::npos) << issues;
        // The draw covered the target with what the empty slot reads.
        EXPECT_NE(area->ptr(kTarget - kBase)[0], 0x5A) << log.Take();
    }
}

// A dispatch storing into a linear RGBA8 image through a T#: the image's guest bytes hold what its
// threads stored once the frame's end-of-pipe label has landed, whether the image is a texture of
// guest memory or the linear render target a draw of the frame rendered into (written back whole
// after the dispatch, over what the draw left).
TEST_F(TextureFrames, ADispatchStoresIntoALinearImageInGuestMemory) {
    struct Case {
        const char* name;
        u64 image;
        bool drawFirst;
    } cases[] = {{"a guest texture", kImage, false}, {"a linear render target drawn before", kTarget, true}};
    u64 label = 0x7200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        std::memset(area->ptr(kTexture - kBase), 0x33, kBytes);
        std::memset(area->ptr(c.image - kBase), 0x5A, kBytes);
        Stream s;
        if (c.drawFirst) {
            Draw(s, TSharp(kTexture, 8));
        }
        Store(s, TSharp(c.image, 8));
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label);
        EXPECT_EQ(Mismatch(c.image, [](u32 x, u32 y, u32 k) -> u8 { return k == 0 ? x : k == 1 ? y : k == 2 ? 0 : 0xFF; }),
                  "")
            << log.Take() << Issues();
    }
}

// A dispatch stores into a linear render target through a T# whose pitch (32) is below the
// target's width (64): the columns within the pitch go back to guest memory at that pitch, and
// nothing past the T#'s rows is touched.
TEST_F(TextureFrames, AStorageWriteThroughANarrowerPitchGoesBackAtThatPitch) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    std::memset(area->ptr(kTexture - kBase), 0x33, kBytes);
    std::memset(area->ptr(kTarget - kBase), 0x5A, kBytes);
    TestSupport::TSharpFields f;
    f.address = kTarget;
    f.width = f.pitch = kSide / 2;
    f.height = kSide;
    f.tileIndex = 8;
    Stream s;
    Draw(s, TSharp(kTexture, 8));
    Store(s, TestSupport::TSharpWords(f));
    s.Eop(kLabel, 2, 0, 0x7280);
    Frame(s, 0x7280);
    u32 wrong = 0;
    std::string first;
    for (u32 i = 0; i < kBytes; ++i) {
        const u32 texel = i / 4, x = texel % (kSide / 2), y = texel / (kSide / 2), k = i % 4;
        // The T#'s rows fill the first half of the bytes; the draw's own write-back (pitch 64) left
        // the second half as the sampled texture's 0x33.
        const u8 want = y >= kSide ? 0x33 : k == 0 ? x : k == 1 ? y : k == 2 ? 0 : 0xFF;
        const u8 got = area->ptr(kTarget - kBase)[i];
        if (got != want && wrong++ == 0) first = fmt::format("byte {:#x}: {:#x} not {:#x}", i, got, want);
    }
    EXPECT_EQ(wrong, 0u) << first << "\n" << log.Take() << Issues();
}

// A texture no draw has used for longer than the eviction age goes with its slot: the next new
// texture takes that slot instead of a new one, and a draw sampling the evicted texture's bytes
// again gets a texture made anew with the right texels.
TEST_F(TextureFrames, AnUnusedTextureIsEvictedAndItsSlotTakenByTheNext) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    const u64 textures[2] = {kTexture, kImage};
    for (u32 i = 0; i < 2; ++i) {
        for (u32 b = 0; b < kBytes; ++b) {
            area->ptr(textures[i] - kBase)[b] = Texel(i, b / 4 % kSide, b / 4 / kSide, b % 4);
        }
    }
    u64 label = 0x7700;
    auto drawAndCheck = [&](u32 i) {
        Stream s;
        Draw(s, TSharp(textures[i], 8));
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label);
        EXPECT_EQ(Mismatch(kTarget, [&](u32 x, u32 y, u32 k) { return Texel(i, x, y, k); }), "")
            << log.Take() << Issues();
    };
    drawAndCheck(0);
    const Slots before = BindlessSlots();
    ASSERT_EQ(before.free, 0u);
    ASSERT_TRUE(FramesUntilASlotIsFree(label)) << Issues();
    drawAndCheck(1);
    EXPECT_EQ(BindlessSlots().handed, before.handed) << "the new texture took a new slot";
    ASSERT_TRUE(FramesUntilASlotIsFree(label)) << Issues();
    drawAndCheck(0);
    EXPECT_EQ(BindlessSlots().handed, before.handed);
}

// Captured frames evict nothing, not even at the eviction's turn: a texture unused for longer
// than the eviction age keeps its slot through them and goes only in the first frame after them.
TEST_F(TextureFrames, ACapturedFrameEvictsNothing) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    for (u32 b = 0; b < kBytes; ++b) {
        area->ptr(kTexture - kBase)[b] = Texel(0, b / 4 % kSide, b / 4 / kSide, b % 4);
    }
    u64 label = 0x7740;
    Stream s;
    Draw(s, TSharp(kTexture, 8));
    s.Eop(kLabel, 2, 0, ++label);
    Frame(s, label);
    ASSERT_EQ(BindlessSlots().free, 0u);
    // Two turns of the eviction of textures unused for 64 frames.
    Capture(true);
    for (u32 i = 0; i < 130; ++i) {
        Stream empty;
        empty.Eop(kLabel, 2, 0, ++label);
        Frame(empty, label);
    }
    EXPECT_EQ(BindlessSlots().free, 0u) << "a captured frame evicted a texture";
    Capture(false);
    EXPECT_TRUE(FramesUntilASlotIsFree(label)) << log.Take() << Issues();
}

// A target no draw has rendered to for three frames no longer speaks for its bytes: a texture
// bound at its address drops the alias and reads guest memory, except while a frame capture
// records, which keeps every target's alias for the frame it reads back.
TEST_F(TextureFrames, AFrameCaptureKeepsAStaleTargetsAlias) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    u64 label = 0x7780;
    const auto frame = [&](u64 target, const std::array<u32, 8>& tsharp) {
        Stream s;
        Draw(s, tsharp, kPs, 2, target);
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label);
    };
    for (const bool captured : {false, true}) {
        SCOPED_TRACE(captured ? "captured" : "ordinary");
        const u64 stale = kBase + (captured ? 0x90000 : 0x80000);
        frame(stale, TSharp(kTexture, 8));
        frame(kImage, TSharp(kTexture, 8));
        frame(kImage, TSharp(kTexture, 8));
        Capture(captured);
        frame(kImage, TSharp(stale, 8));
        Capture(false);
        bool kept = false;
        ASSERT_TRUE(OnGpuThread(gpu->queue, [&] {
            Gpu::TextureState& ts = link->Renderer()->State().textureState;
            std::lock_guard lock(ts.textureLock);
            kept = ts.targetAddresses.contains(stale);
        }));
        EXPECT_EQ(kept, captured) << log.Take() << Issues();
    }
}

// A dispatch's store into a tiled texture stays in its image until something reads the bytes;
// when the texture ages out, the store is written back to guest memory before the image goes.
TEST_F(TextureFrames, AnEvictedTexturesImageOnlyWritesReachGuestMemory) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    constexpr u32 kTiled = 13;
    std::memset(area->ptr(kImage - kBase), 0x5A, kBytes);
    u64 label = 0x7800;
    Stream s;
    Store(s, TSharp(kImage, kTiled));
    s.Eop(kLabel, 2, 0, ++label);
    Frame(s, label);
    ASSERT_TRUE(FramesUntilASlotIsFree(label)) << Issues();
    u32 wrong = 0;
    std::string first;
    for (u32 y = 0; y < kSide; ++y) {
        for (u32 x = 0; x < kSide; ++x) {
            const u64 at = TilingReference::Address(kTiled, 32, x, y, 0, kSide, kSide);
            for (u32 k = 0; k < 4; ++k) {
                const u8 want = k == 0 ? x : k == 1 ? y : k == 2 ? 0 : 0xFF;
                const u8 got = area->ptr(kImage - kBase)[at + k];
                if (got != want && wrong++ == 0) first = fmt::format("texel {},{} byte {}: {} not {}", x, y, k, got, want);
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << first << "\n" << log.Take() << Issues();
}

// A draw whose constants lie in bytes a dispatch of the same frame stored into a tiled texture
// (kept in the texture's image until something reads them) reads what the dispatch stored.
TEST_F(TextureFrames, ADrawsConstantsReadWhatADispatchStoredIntoATiledTexture) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    constexpr u32 kTiled = 13;
    std::memset(area->ptr(kImage - kBase), 0x5A, kBytes);
    std::memset(area->ptr(kTarget - kBase), 0x33, kBytes);
    Stream s;
    Store(s, TSharp(kImage, kTiled));
    // Every pixel takes the texture's first dword, texel (0, 0) as stored, as its R32 float colour.
    Screen(s);
    s.Raw({SetContext(6), 0x318, static_cast<u32>(kTarget >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0,
           4u << 2 | 7u << 8, 8}); // CB_COLOR0: 32 float, tile index 8
    s.Raw({SetSh(4), 0x48, static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 0x41, 0});
    const std::array<u32, 4> constants = FloatsAt(kImage, 4);
    s.Raw({SetSh(8), 0x08, static_cast<u32>(kConstantPsAt >> 8), static_cast<u32>(kConstantPsAt >> 40), 0x41,
           4 << 1, constants[0], constants[1], constants[2], constants[3]});
    s.Raw({SetUconfig(1), 0x242, 4});             // triangle list
    s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}); // DRAW_INDEX_AUTO
    s.Eop(kLabel, 2, 0, 0x7A00);
    Frame(s, 0x7A00);
    ASSERT_EQ(TilingReference::Address(kTiled, 32, 0, 0, 0, kSide, kSide), 0u);
    u32 wrong = 0;
    u32 first = 0;
    for (u32 i = 0; i < kSide * kSide; ++i) {
        u32 got;
        std::memcpy(&got, area->ptr(kTarget - kBase) + i * 4, 4);
        if (got != 0xFF000000 && wrong++ == 0) first = got;
    }
    EXPECT_EQ(wrong, 0u) << fmt::format("first {:#x}\n", first) << log.Take() << Issues();
}

// A V# of a few bytes still gives its last dword whole as a constant: the draw's colour is that
// dword for a V# of 2, 3 and 4 bytes.
TEST_F(TextureFrames, AConstantDwordPastAShortVSharpsEndKeepsItsHighBytes) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    constexpr u32 kPi = 0x40490FDB;
    constexpr u64 kConstants = kImage;
    std::memcpy(area->ptr(kConstants - kBase), &kPi, 4);
    u64 label = 0x7A80;
    for (const u32 bytes : {2u, 3u, 4u}) {
        SCOPED_TRACE(fmt::format("{} bytes", bytes));
        std::memset(area->ptr(kTarget - kBase), 0x33, kBytes);
        Stream s;
        Screen(s);
        s.Raw({SetContext(6), 0x318, static_cast<u32>(kTarget >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0,
               4u << 2 | 7u << 8, 8}); // CB_COLOR0: 32 float, tile index 8
        s.Raw({SetSh(4), 0x48, static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 0x41, 0});
        std::array<u32, 4> vsharp = FloatsAt(kConstants, 1);
        vsharp[2] = bytes;
        s.Raw({SetSh(8), 0x08, static_cast<u32>(kConstantPsAt >> 8), static_cast<u32>(kConstantPsAt >> 40), 0x41,
               4 << 1, vsharp[0], vsharp[1], vsharp[2], vsharp[3]});
        s.Raw({SetUconfig(1), 0x242, 4});             // triangle list
        s.Raw({GpuThreadTest::Type3(0x2D, 2), 3, 2}); // DRAW_INDEX_AUTO
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label);
        u32 got;
        std::memcpy(&got, area->ptr(kTarget - kBase + 4 * (kSide * kSide / 2 + kSide / 2)), 4);
        EXPECT_EQ(got, kPi) << log.Take() << Issues();
    }
}

// A dispatch that loads, as a buffer, bytes the dispatch right before it stored into a tiled
// texture (kept in the texture's image until something reads them) loads what was stored.
TEST_F(TextureFrames, ABufferLoadRightAfterAStoreIntoATiledTextureReadsWhatWasStored) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    constexpr u32 kTiled = 13;
    constexpr u32 kLoaded = 256; // bytes: the texture's first dwords
    std::memset(area->ptr(kImage - kBase), 0x5A, kBytes);
    std::memset(area->ptr(kScratch - kBase), 0x33, kLoaded);
    Stream s;
    Store(s, TSharp(kImage, kTiled));
    s.Raw({SetSh(3), 0x207, kLoaded / 4, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
    s.Raw({SetSh(2), 0x20C, static_cast<u32>(kLoadStoreCsAt >> 8), static_cast<u32>(kLoadStoreCsAt >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 8 << 1}); // eight user registers
    // Raw buffers (stride 0) of 32-bit uints: the texture's first bytes, and the scratch.
    const u32 raw = 4u << 15 | 4u << 12 | 0xFAC;
    s.Raw({SetSh(8), 0x240, static_cast<u32>(kImage), static_cast<u32>(kImage >> 32), kLoaded, raw,
           static_cast<u32>(kScratch), static_cast<u32>(kScratch >> 32), kLoaded, raw});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
    s.Eop(kLabel, 2, 0, 0x7C00);
    Frame(s, 0x7C00);
    // The stored texels that lie in the loaded bytes, by their place in the tiled layout.
    std::vector<u8> want(kLoaded, 0);
    for (u32 y = 0; y < kSide; ++y) {
        for (u32 x = 0; x < kSide; ++x) {
            const u64 at = TilingReference::Address(kTiled, 32, x, y, 0, kSide, kSide);
            if (at < kLoaded) {
                const u8 texel[4] = {static_cast<u8>(x), static_cast<u8>(y), 0, 0xFF};
                std::memcpy(want.data() + at, texel, 4);
            }
        }
    }
    u32 wrong = 0;
    std::string first;
    for (u32 i = 0; i < kLoaded; ++i) {
        const u8 got = area->ptr(kScratch - kBase)[i];
        if (got != want[i] && wrong++ == 0) first = fmt::format("byte {}: {:#x} not {:#x}", i, got, want[i]);
    }
    EXPECT_EQ(wrong, 0u) << first << "\n" << log.Take() << Issues();
}

// Frames that together sample far more distinct textures than the bindless array holds keep
// drawing the right texels: the textures of earlier frames make room.
TEST_F(TextureFrames, MoreTexturesOverTimeThanTheBindlessArrayHoldsKeepDrawing) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    constexpr u32 kPerFrame = 120;
    constexpr u32 kFrames = 12; // 1,440 textures
    static_assert(kPerFrame * kFrames + kSide <= kStripRows);
    for (u32 i = 0; i < kStripRows * kSide * 4; ++i) {
        area->ptr(kStrip - kBase)[i] = Texel(0, i / 4 % kSide, i / 4 / kSide, i % 4);
    }
    u64 label = 0x7900;
    for (u32 frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE(fmt::format("frame {}", frame));
        Stream s;
        for (u32 i = 0; i < kPerFrame; ++i) {
            Draw(s, TSharp(kStrip + (frame * kPerFrame + i) * kSide * 4, 8));
        }
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label, kLongStream);
        // The frame's last draw: its texture starts that many rows into the strip.
        const u32 row = frame * kPerFrame + kPerFrame - 1;
        EXPECT_EQ(Mismatch(kTarget, [&](u32 x, u32 y, u32 k) { return Texel(0, x, y + row, k); }), "")
            << log.Take() << Issues();
        const std::string issues = Issues();
        const Slots slots = BindlessSlots();
        EXPECT_EQ(issues.find("bindless array"), std::string::npos)
            << issues << fmt::format("slots handed {}, free {}", slots.handed, slots.free);
    }
}

// A larger T# over the bytes of a smaller one gets a larger image for both: from the next frame
// the smaller one samples that image too, and its old image is given back.
TEST_F(TextureFrames, ASmallerTSharpMovesToTheLargerImageOfItsBytes) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    for (u32 i = 0; i < kBytes; ++i) {
        area->ptr(kTexture - kBase)[i] = Texel(0, i / 4 % kSide, i / 4 / kSide, i % 4);
    }
    TestSupport::TSharpFields small;
    small.address = kTexture;
    small.width = small.height = kSide / 2;
    small.pitch = kSide;
    const auto halfTexel = [](u32 x, u32 y, u32 k) { return Texel(0, x / 2, y / 2, k); };
    u64 label = 0x7A00;
    auto drawAndCheck = [&](const std::array<u32, 8>& tsharp, auto expected) {
        Stream s;
        Draw(s, tsharp);
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label);
        EXPECT_EQ(Mismatch(kTarget, expected), "") << log.Take() << Issues();
    };
    const auto wholeTexel = [](u32 x, u32 y, u32 k) { return Texel(0, x, y, k); };
    drawAndCheck(TestSupport::TSharpWords(small), halfTexel);
    drawAndCheck(TSharp(kTexture, 8), wholeTexel);
    const u64 bothImages = ImageBytesHeld();
    // Both stay in use. The frames hand the old image to the destruction task, which a busy
    // machine may hold back a while; fewer than 120 of them, which make the upkeep compact.
    u32 frames = 0;
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] {
            if (frames < 100 && !HasFailure()) {
                frames += 2;
                drawAndCheck(TestSupport::TSharpWords(small), halfTexel);
                drawAndCheck(TSharp(kTexture, 8), wholeTexel);
            }
            return ImageBytesHeld() < bothImages;
        },
        std::chrono::seconds(120)))
        << "the smaller T#'s old image is still held";
}

// A texture whose bytes a dispatch rewrote through a buffer in a frame that did not sample it
// shows the new bytes when a later frame samples it again.
TEST_F(TextureFrames, ATextureRewrittenByAnEarlierFramesDispatchShowsTheNewBytes) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    for (u32 i = 0; i < kBytes; ++i) {
        area->ptr(kTexture - kBase)[i] = Texel(0, i / 4 % kSide, i / 4 / kSide, i % 4);
    }
    const auto tsharp = TSharp(kTexture, 8);
    u64 label = 0x7B00;
    auto frame = [&](auto record) {
        Stream s;
        record(s);
        s.Eop(kLabel, 2, 0, ++label);
        Frame(s, label);
    };
    frame([&](Stream& s) { Draw(s, tsharp); });
    ASSERT_EQ(Mismatch(kTarget, [](u32 x, u32 y, u32 k) { return Texel(0, x, y, k); }), "") << log.Take() << Issues();
    frame([&](Stream& s) {
        s.Raw({SetSh(3), 0x207, kSide, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
        s.Raw({SetSh(2), 0x20C, static_cast<u32>(kBufferCs >> 8), static_cast<u32>(kBufferCs >> 40)});
        s.Raw({SetSh(2), 0x212, 0x41, 4 << 1}); // four user registers
        // A raw buffer (stride 0) over the texture's first row, 32-bit uint.
        s.Raw({SetSh(4), 0x240, static_cast<u32>(kTexture), static_cast<u32>(kTexture >> 32), kSide * 4,
               4u << 15 | 4u << 12 | 0xFAC});
        s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
    });
    frame([](Stream&) {});
    frame([&](Stream& s) { Draw(s, tsharp); });
    EXPECT_EQ(Mismatch(kTarget,
                       [](u32 x, u32 y, u32 k) -> u8 {
                           return y == 0 ? static_cast<u8>((3 * x + 5) >> (8 * k)) : Texel(0, x, y, k);
                       }),
              "")
        << log.Take() << Issues();
}

// What the recording thread records, in order: the dispatches (noted once recorded), the draw
// calls and each barrier with its stages.
struct Recorded {
    const char* what;
    VkPipelineStageFlags2 source = 0;
    VkPipelineStageFlags2 destination = 0;
};
std::mutex recordedMutex;
std::vector<Recorded> recorded;
void Note(Recorded r) {
    std::lock_guard lock(recordedMutex);
    recorded.push_back(r);
}

// A dispatch between two draws that use its image, a render target in a tiled mode: the draw that
// samples what the dispatch stored, and the one that renders over what it read, each wait behind a
// barrier recorded after the dispatch that orders its compute work before them.
TEST_F(TextureFrames, ADrawAfterADispatchWaitsForTheDispatchsUseOfItsImage) {
    constexpr u32 kTiled = 13;
    const auto image = TSharp(kImage, kTiled);
    struct Case {
        const char* name;
        u64 program;                        // the dispatch's
        VkPipelineStageFlags2 waiting;      // where the draw after it uses the image
        void (*after)(Stream&, const std::array<u32, 8>&);
    } cases[] = {
        {"it samples what the dispatch stored", kCs, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
         [](Stream& s, const std::array<u32, 8>& t) { Draw(s, t); }},
        {"it renders over what the dispatch read", kLoadingCsAt, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
         [](Stream& s, const std::array<u32, 8>&) { Draw(s, TSharp(kTexture, 8), kPs, 2, kImage, kTiled); }},
    };
    u64 label = 0x7A00;
    Stream first;
    first.Eop(kLabel, 2, 0, ++label);
    Frame(first, label); // the renderer is made by the first frame
    Gpu::FrameRecord& f = Gpu::FrameOf(link->Renderer()->State());
    auto* path = dynamic_cast<Gpu::DrawStatePath*>(f.drawPath);
    ASSERT_NE(path, nullptr);
    ASSERT_TRUE(OnGpuThread(gpu->queue, [&f, path] {
        f.barrierEnv.calls.pipelineBarrier = [barrier = f.barrierEnv.calls.pipelineBarrier](
                                                 VkCommandBuffer cmd, const VkDependencyInfo& info) {
            for (u32 i = 0; i < info.memoryBarrierCount; ++i) {
                Note({"barrier", info.pMemoryBarriers[i].srcStageMask, info.pMemoryBarriers[i].dstStageMask});
            }
            barrier(cmd, info);
        };
        path->stages.dispatch = [dispatch = path->stages.dispatch](Gpu::DrawStatePath& p, const u32* body,
                                                                    u64 available, const Gpu::CpuRead& read) {
            const char* skipped = dispatch(p, body, available, read);
            Note({skipped == nullptr ? "dispatch" : "skipped dispatch"});
            return skipped;
        };
        path->emitCalls.draw = [](VkCommandBuffer cmd, u32 vertices, u32 instances, u32 first, u32 firstInstance) {
            Note({"draw"});
            vkCmdDraw(cmd, vertices, instances, first, firstInstance);
        };
    }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        Stream s;
        Draw(s, TSharp(kTexture, 8), kPs, 2, kImage, kTiled); // the image is a render target
        Store(s, image, c.program);
        c.after(s, image);
        s.Eop(kLabel, 2, 0, ++label);
        {
            std::lock_guard lock(recordedMutex);
            recorded.clear();
        }
        Frame(s, label);
        std::lock_guard lock(recordedMutex);
        std::string seen;
        bool dispatched = false, drawn = false, ordered = false;
        for (const Recorded& r : recorded) {
            seen += fmt::format("{} {:x} {:x}\n", r.what, r.source, r.destination);
            if (std::string_view(r.what) == "dispatch") {
                dispatched = true;
            } else if (dispatched && !drawn && std::string_view(r.what) == "draw") {
                drawn = true;
            } else if (dispatched && !drawn && (r.source & VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT) != 0 &&
                       (r.destination & c.waiting) != 0) {
                ordered = true;
            }
        }
        EXPECT_TRUE(dispatched && drawn) << seen << log.Take() << Issues();
        EXPECT_TRUE(ordered) << seen;
    }
}

} // namespace
} // namespace BridgeTest
