// The frame path on the machine's Vulkan driver (lavapipe under Xvfb): the renderer made by the
// first frame, guest memory reaching its mirror through the page cycle, and a set-up that fails.
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "device_test.h"
#include "mirror_bytes.h"
#include "gpu/gpu_thread/bridge/gpu_reads.h"
#include "orbis/common/debug.h"
#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/pipelines/draw_pipelines.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "orbis/core/platform/interrupts.h"
#include "gpu/vulkan/textures/tiling_reference.h"
#include "gpu/vulkan/textures/tsharp_words.h"
#include "support/log_capture.h"

namespace BridgeTest {
namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;

// Inside the mirror window of a device with a small sparse address space.
constexpr u64 kBase = 0x260000000;
constexpr u64 kData = kBase + 0x10000;

class OnTheDevice : public DeviceTest {
protected:
    OnTheDevice() : DeviceTest(kBase, 0x20000) {}

    RendererLinkConfig Config(Gpu::SetupStep failAt = Gpu::SetupStep::None) {
        RendererLinkConfig config = LinkConfig();
        config.failAt = failAt;
        return config;
    }
    // Runs `buffers` as one job on `queue` and waits for it.
    void Frame(GpuJobQueue& queue, std::vector<CommandBuffer> buffers, FrameMemory memory = {}) {
        auto job = JobOf(std::move(buffers));
        job->frameMemory = std::move(memory);
        ASSERT_TRUE(RunJob(queue, job));
        EXPECT_GE(LastCapturedSubmit.load(), job->submit);
    }
};

// A game's frame through the renderer: its memory write and end-of-pipe label reach the game, the
// interrupt reaches the handler, and the bytes the frame wrote are in the mirror after the next
// frame's page cycle.
TEST_F(OnTheDevice, AGamesFrameRunsThroughTheRenderer) {
    RendererLink link(Config());
    LinkQueue gpu(link, "bridge GPU");
    GpuJobQueue& queue = gpu.queue;

    // A handler stays registered for the rest of the process and later tests raise the line too,
    // so it is registered once and counts into what outlives this test.
    static std::atomic<u32> interrupts{0};
    static const bool registered = Platform::InterruptController::Instance().Register(
        Platform::kInterruptGfxEop, 0x6272696467650000, [](Platform::InterruptId) { interrupts.fetch_add(1); });
    ASSERT_TRUE(registered);
    const u32 before = interrupts.load();

    Stream s;
    s.WriteData(kData, {0xA1A1A1A1, 0xB2B2B2B2}).Eop(kData + 0x40, 2, 2, 0x1122334455667788);
    const CommandBuffer buffer{s.Place(kBase), s.size()};
    Frame(queue, {buffer});
    ASSERT_NE(link.Renderer(), nullptr) << "made by the first frame";
    EXPECT_EQ(area->word(0x10000), 0xA1A1A1A1u);
    EXPECT_EQ(area->qword(0x10040), 0x1122334455667788u);
    EXPECT_EQ(interrupts.load(), before + 1);

    // The renderer reads the data page: from now on CPU writes to it are seen.
    ASSERT_TRUE(TrackRendererPages(*link.Renderer(), kData, kData + 0x1000));
    Stream next;
    next.WriteData(kData, {0xC3C3C3C3}).Eop(kData + 0x40, 2, 2, 0x99);
    Frame(queue, {{next.Place(kBase + 0x1000), next.size()}});
    EXPECT_EQ(Zeph::GuestMemory::StateOf(Zeph::GuestMemory::PageState[kData >> 12].load()),
              Zeph::GuestMemory::kDirty)
        << "the packets' writes faulted on the guarded page";
    Frame(queue, {});
    const std::vector<u8> mirror = ReadMirror(*link.Renderer(), kData, 0x48);
    ASSERT_EQ(mirror.size(), 0x48u);
    u32 first = 0;
    u64 label = 0;
    std::memcpy(&first, mirror.data(), 4);
    std::memcpy(&label, mirror.data() + 0x40, 8);
    EXPECT_EQ(first, 0xC3C3C3C3u);
    EXPECT_EQ(label, 0x99u);
    EXPECT_EQ(interrupts.load(), before + 2);
    queue.Stop();
}

// The renderer is made with the link's pipeline side, attached to it, whose look-ahead gives a
// colour target the texture side's format.
TEST_F(OnTheDevice, TheRendererGetsThePipelineSideWithTheTextureSidesColourFormats) {
    RendererLink link(Config());
    ASSERT_NE(link.Get(), nullptr);
    Gpu::Renderer::Impl& s = link.Renderer()->State();
    Gpu::PipelineSide* side = link.Pipelines();
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(s.inputs.pipelines, side);
    EXPECT_EQ(side->Attached(), &s);
    ASSERT_TRUE(side->lookahead.colorFormat);
    // CB_COLORn_INFO: format in bits 6:2, number type in 10:8.
    struct Case {
        u32 info;
        VkFormat expected;
    } cases[] = {
        {10u << 2 | 0u << 8, VK_FORMAT_R8G8B8A8_UNORM},
        {10u << 2 | 6u << 8, VK_FORMAT_R8G8B8A8_SRGB},
        {12u << 2 | 7u << 8, VK_FORMAT_R16G16B16A16_SFLOAT},
        {0, VK_FORMAT_UNDEFINED}, // no target
    };
    for (const Case& c : cases) {
        EXPECT_EQ(side->lookahead.colorFormat(c.info), static_cast<u32>(c.expected)) << std::hex << c.info;
    }
}

// Presentation is shown the renderer's targets once it exists, and nothing once it is gone.
TEST_F(OnTheDevice, TheRendererIsShownToPresentationWhileItLives) {
    std::vector<Gpu::Renderer*> shown;
    {
        RendererLinkConfig config = Config();
        config.showTargets = [&shown](Gpu::Renderer* r) { shown.push_back(r); };
        RendererLink link(std::move(config));
        ASSERT_NE(link.Get(), nullptr);
        link.Get();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], link.Renderer());
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1], nullptr);
    // A link whose set-up failed never shows anything.
    shown.clear();
    {
        RendererLinkConfig config = Config(Gpu::SetupStep::Mirror);
        config.showTargets = [&shown](Gpu::Renderer* r) { shown.push_back(r); };
        RendererLink link(std::move(config));
        EXPECT_EQ(link.Get(), nullptr);
    }
    EXPECT_TRUE(shown.empty());
}

// A set-up that fails is logged once and not tried again; the game's frames complete without a
// renderer, labels and all.
TEST_F(OnTheDevice, AFailedSetUpLeavesTheGpuNullForGood) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    RendererLink link(Config(Gpu::SetupStep::Mirror));
    LinkQueue gpu(link, "bridge GPU");
    GpuJobQueue& queue = gpu.queue;
    for (u64 i = 0; i < 3; ++i) {
        Stream s;
        s.Eop(kData + 8 * i, 2, 0, 100 + i);
        Frame(queue, {{s.Place(kBase + 0x1000 * i), s.size()}});
        EXPECT_EQ(area->qword(0x10000 + 8 * i), 100 + i);
    }
    queue.Stop();
    EXPECT_TRUE(link.Failed());
    EXPECT_EQ(link.Renderer(), nullptr);
    u32 lines = 0;
    for (const std::string& line : log.TakeLines()) {
        lines += line.find("; the GPU stays null") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);
}

// Only the settings that ask for SMAA set it up; without its outside data (the set-up step skipped)
// they say it is unavailable, once per renderer.
TEST_F(OnTheDevice, SmaaSettingsWithoutItsResourcesLogOneLine) {
    const bool built = Gpu::SmaaOutsideData().Present();
    struct Case {
        u32 antiAliasing;
        bool data;
        bool available;
        u32 lines;
    } cases[] = {{0, true, false, 0}, {2, true, false, 0}, {3, false, false, 1}, {4, false, false, 1},
                 {3, true, built, built ? 0u : 1u}, {4, true, built, built ? 0u : 1u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.antiAliasing, c.data ? "with the data" : "without it"));
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        RendererLinkConfig config = Config();
        config.antiAliasing = c.antiAliasing;
        config.anisotropy = 4.0f;
        if (!c.data) {
            config.smaaDataForTest = [] { return Gpu::SmaaData{}; };
        }
        RendererLink link(std::move(config));
        ASSERT_NE(link.Get(), nullptr);
        ASSERT_EQ(link.Get(), link.Get());
        Gpu::Renderer::Impl& s = link.Renderer()->State();
        EXPECT_EQ(s.frontEnd.smaaAvailable, c.available);
        EXPECT_LE(s.frontEnd.maxAnisotropy, 4.0f);
        EXPECT_TRUE(s.frontEnd.trackPages && s.frontEnd.guestWrite);
        u32 lines = 0;
        for (const std::string& line : log.TakeLines()) {
            lines += line == kSmaaUnavailableLine ? 1 : 0;
        }
        EXPECT_EQ(lines, c.lines);
    }
}

namespace Draw {

constexpr u64 kVs = kBase + 0x4000;
constexpr u64 kFetchVs = kBase + 0x4300;
constexpr u64 kPositions = kBase + 0x4400;
constexpr u64 kPs = kBase + 0x4100;
constexpr u64 kConstants = kBase + 0x4200;
// Each case has a target and a label of its own: the renderers of a test share the device's.
constexpr u64 kTargets[2] = {kBase + 0x8000, kBase + 0xC000};
constexpr u64 kLabels[2] = {kBase + 0x10000, kBase + 0x10100};
constexpr u32 kSide = 64;

// A 64 x 64 linear RGBA8 target, both stages, and a three-vertex draw, then the end-of-pipe label.
// `vsUser`: the vertex stage's four user-data registers.
Stream DrawFrame(u64 vs, std::array<u32, 4> vsUser, u64 target, u64 label) {
    Stream s;
    DrawLinear(s, {.vs = vs, .vsUser = vsUser, .ps = kPs, .psUser = FloatsAt(kConstants, 4), .target = target,
                   .side = kSide});
    s.Eop(label, 2, 0, 0x5151515151515151);
    return s;
}

} // namespace Draw

// A guest frame drawn on the device: a triangle whose pixel stage exports four constants read
// through a V# fills what it covers of a linear target pre-filled with a pattern, and the guest
// sees the bytes once the frame's end-of-pipe label has landed. A full-screen triangle made from
// the vertex index covers every byte; one whose corners come through a V# covers the pixels whose
// centres lie inside its three edges, and those clearly outside keep the pattern.
TEST_F(OnTheDevice, ATriangleDrawsIntoItsLinearTargetInGuestMemory) {
    struct Corner {
        float x, y;
    };
    // Corners in pixels of the 64 x 64 target (NDC times 32 plus 32).
    const std::array<Corner, 3> fetched{{{16, 16}, {48, 16}, {32, 48}}};
    struct Case {
        const char* name;
        bool fullScreen;
        u64 target;
        u64 label;
    } cases[] = {{"full screen from the vertex index", true, Draw::kTargets[0], Draw::kLabels[0]},
                 {"corners through a V#", false, Draw::kTargets[1], Draw::kLabels[1]}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererLink link(Config());
        LinkQueue gpu(link, "draw GPU");
        GpuJobQueue& queue = gpu.queue;
        TestSupport::LogCapture log(Common::Log::Level::Warning);

        std::memcpy(area->ptr(Draw::kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area->ptr(Draw::kFetchVs - kBase), kFetchedVs, sizeof(kFetchedVs));
        std::memcpy(area->ptr(Draw::kPs - kBase), kConstantPs, sizeof(kConstantPs));
        const float colour[4] = {1.0f, 0.2f, 0.0f, 1.0f};
        std::memcpy(area->ptr(Draw::kConstants - kBase), colour, sizeof(colour));
        for (u32 i = 0; i < 3; ++i) {
            const float position[4] = {fetched[i].x / 32 - 1, fetched[i].y / 32 - 1, 0.0f, 1.0f};
            std::memcpy(area->ptr(Draw::kPositions - kBase + 16 * i), position, sizeof(position));
        }
        constexpr u32 kBytes = Draw::kSide * Draw::kSide * 4;
        auto pattern = [](u32 i) { return static_cast<u8>(i * 7 + 3); };
        for (u32 i = 0; i < kBytes; ++i) {
            area->ptr()[c.target - kBase + i] = pattern(i);
        }
        // 16-byte elements, three of them, 32_32_32_32 float.
        const std::array<u32, 4> positions{static_cast<u32>(Draw::kPositions),
                                           static_cast<u32>(Draw::kPositions >> 32) | 16u << 16, 3, 0x77FAC};
        const Stream s = c.fullScreen ? Draw::DrawFrame(Draw::kVs, {}, c.target, c.label)
                                      : Draw::DrawFrame(Draw::kFetchVs, positions, c.target, c.label);
        Frame(queue, {{s.Place(kBase), s.size()}});
        ASSERT_TRUE(LabelHolds(c.label, 0x5151515151515151));
        queue.Stop();
        // What the renderer noted, for a failure's message.
        std::string issues = NotedIssues(link.Renderer());
        if (Gpu::Renderer* r = link.Renderer()) {
            issues += fmt::format("skipped {}\n", Gpu::FrameOf(r->State()).skippedDraws.load());
            if (auto* p = dynamic_cast<Gpu::DrawStatePath*>(Gpu::FrameOf(r->State()).drawPath))
                issues += fmt::format("recorded {}\n", p->recordedDraws);
        }

        // The least distance of a pixel centre from the three edges, positive inside.
        const float winding = (fetched[1].x - fetched[0].x) * (fetched[2].y - fetched[0].y) -
                                      (fetched[1].y - fetched[0].y) * (fetched[2].x - fetched[0].x) >
                                  0
                              ? 1.0f
                              : -1.0f;
        auto margin = [&](float px, float py) {
            float least = 1e9f;
            for (u32 k = 0; k < 3; ++k) {
                const Corner a = fetched[k], b = fetched[(k + 1) % 3];
                const float e = ((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)) / std::hypot(b.x - a.x, b.y - a.y);
                least = std::min(least, winding * e);
            }
            return least;
        };
        const u8 expected[4] = {0xFF, 0x33, 0x00, 0xFF};
        u32 wrong = 0, first = kBytes, coloured = 0;
        for (u32 i = 0; i < kBytes; ++i) {
            const u32 pixel = i / 4;
            const float px = pixel % Draw::kSide + 0.5f, py = pixel / Draw::kSide + 0.5f;
            const float m = margin(px, py);
            const bool in = c.fullScreen || m > 1.0f;
            const bool out = !c.fullScreen && m < -1.0f;
            const u8 got = area->ptr()[c.target - kBase + i];
            if (in) {
                ++coloured;
            }
            if ((in && got != expected[i % 4]) || (out && got != pattern(i))) {
                ++wrong;
                first = std::min(first, i);
            }
        }
        EXPECT_GT(coloured, 0u);
        EXPECT_EQ(wrong, 0u) << "first wrong byte " << first << "\n" << log.Take() << issues;
    }
}

// Vertices the game keeps in its frame arenas reach the GPU's copy through the arena capture,
// piece by piece as the frame's draws read them: the arenas are kept out of page watching, so
// nothing else puts their bytes in the mirror. Each frame's triangle covers the whole target with
// corners from another piece of the arena.
TEST_F(OnTheDevice, VerticesInAFrameArenaReachTheDrawThatReadsThem) {
    constexpr u64 kArena = kBase + 0x14000;
    const FrameMemory memory{.arenas = {{kArena, kArena + 0x1000}}, .captureRanges = {{kArena, kArena + 0x1000}}};
    RendererLink link(Config());
    LinkQueue gpu(link, "arena GPU");
    std::memcpy(area->ptr(Draw::kFetchVs - kBase), kFetchedVs, sizeof(kFetchedVs));
    std::memcpy(area->ptr(Draw::kPs - kBase), kConstantPs, sizeof(kConstantPs));
    struct Case {
        u64 positions;
        float colour[4];
        u8 rgba[4];
        u64 label;
    } cases[] = {{kArena, {1.0f, 0.2f, 0.0f, 1.0f}, {0xFF, 0x33, 0x00, 0xFF}, 0x7171},
                 {kArena + 0x800, {0.0f, 0.0f, 1.0f, 1.0f}, {0x00, 0x00, 0xFF, 0xFF}, 0x7272}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const float corners[3][4] = {{-1, -1, 0, 1}, {3, -1, 0, 1}, {-1, 3, 0, 1}};
        std::memcpy(area->ptr(c.positions - kBase), corners, sizeof(corners));
        std::memcpy(area->ptr(Draw::kConstants - kBase), c.colour, sizeof(c.colour));
        const std::array<u32, 4> positions{static_cast<u32>(c.positions),
                                           static_cast<u32>(c.positions >> 32) | 16u << 16, 3, 0x77FAC};
        const Stream s = Draw::DrawFrame(Draw::kFetchVs, positions, Draw::kTargets[0], Draw::kLabels[0]);
        Frame(gpu.queue, {{s.Place(kBase), s.size()}}, memory);
        ASSERT_TRUE(LabelHolds(Draw::kLabels[0], 0x5151515151515151));
        u32 wrong = 0;
        for (u32 i = 0; i < Draw::kSide * Draw::kSide; ++i) {
            wrong += std::memcmp(area->ptr(Draw::kTargets[0] - kBase + 4 * i), c.rgba, 4) != 0 ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << NotedIssues(link.Renderer());
        *reinterpret_cast<u64*>(area->ptr(Draw::kLabels[0] - kBase)) = 0;
    }
    gpu.queue.Stop();
}

// At a debug level the glitch checker learns what a submission's draws read: its read list holds
// the vertex buffer the draw's V# names, so a change there counts as read by the GPU.
TEST_F(OnTheDevice, ASubmissionsReadListHoldsTheBuffersItsDrawsRead) {
    if (Common::DebugLevel() == 0) {
        GTEST_SKIP() << "the renderer reports its reads at a debug level only";
    }
    RendererLink link(Config());
    LinkQueue gpu(link, "reads GPU");
    std::memcpy(area->ptr(Draw::kFetchVs - kBase), kFetchedVs, sizeof(kFetchedVs));
    std::memcpy(area->ptr(Draw::kPs - kBase), kConstantPs, sizeof(kConstantPs));
    const std::array<u32, 4> positions{static_cast<u32>(Draw::kPositions),
                                       static_cast<u32>(Draw::kPositions >> 32) | 16u << 16, 3, 0x77FAC};
    const Stream s = Draw::DrawFrame(Draw::kFetchVs, positions, Draw::kTargets[0], Draw::kLabels[0]);
    Zeph::LiveBoom::ModeWord.store(Zeph::LiveBoom::kOn | Zeph::LiveBoom::kGuards);
    auto job = JobOf({{s.Place(kBase), s.size()}});
    const bool ran = RunJob(gpu.queue, job) && LabelHolds(Draw::kLabels[0], 0x5151515151515151);
    Zeph::LiveBoom::ModeWord.store(0);
    gpu.queue.Stop();
    ASSERT_TRUE(ran);
    Zeph::LiveBoom::GpuReadInfo info;
    const Zeph::LiveBoom::Run vertices[] = {{0, 48}};
    Zeph::LiveBoom::FindGpuReads(info, job->submit, Draw::kPositions, vertices);
    EXPECT_EQ(info.gpuReadsKnown, 1);
    EXPECT_EQ(info.readByGpu, 1);
    EXPECT_LE(info.gpuLo, Draw::kPositions);
    EXPECT_GE(info.gpuHi, Draw::kPositions + 48);
}

namespace Compute {

// Clear of the draw frame's programs, target and labels, which a case runs after the dispatch.
constexpr u64 kCs = kBase + 0x4600;
constexpr u64 kOut = kBase + 0x6000;
constexpr u64 kLabel = kBase + 0x10200;
constexpr u32 kThreads = 64;

// One group of 64 threads storing through a V# of 64 dwords at kOut, then the end-of-pipe label.
Stream DispatchFrame() {
    Stream s;
    s.Raw({SetSh(3), 0x207, kThreads, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
    s.Raw({SetSh(2), 0x20C, static_cast<u32>(kCs >> 8), static_cast<u32>(kCs >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 4 << 1}); // four user registers
    // A raw buffer (stride 0) of kThreads dwords, 32-bit uint.
    s.Raw({SetSh(4), 0x240, static_cast<u32>(kOut), static_cast<u32>(kOut >> 32), kThreads * 4,
           4u << 15 | 4u << 12 | 0xFAC});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
    s.Eop(kLabel, 2, 0, 0x6262626262626262);
    return s;
}

} // namespace Compute

// Clears the area and places the dispatch's store program, the full-screen draw's programs with
// its green constant, and `outWords` dwords at the dispatch's output that a store must replace.
void PlaceDispatchAndDraw(TestSupport::GuestArea& area, u32 outWords) {
    std::memset(area.ptr(), 0, area.size());
    std::memcpy(area.ptr(Compute::kCs - kBase), kStoreCs, sizeof(kStoreCs));
    std::memcpy(area.ptr(Draw::kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
    std::memcpy(area.ptr(Draw::kPs - kBase), kConstantPs, sizeof(kConstantPs));
    const float colour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    std::memcpy(area.ptr(Draw::kConstants - kBase), colour, sizeof(colour));
    for (u32 i = 0; i < outWords; ++i) {
        area.words(Compute::kOut - kBase)[i] = 0xDEAD0000u + i;
    }
}

// The bytes of the first draw target that are not the full-screen draw's green.
u32 UngreenTargetBytes(TestSupport::GuestArea& area) {
    const u8 expected[4] = {0x00, 0xFF, 0x00, 0xFF};
    u32 wrong = 0;
    for (u32 i = 0; i < Draw::kSide * Draw::kSide * 4; ++i) {
        wrong += area.ptr()[Draw::kTargets[0] - kBase + i] != expected[i % 4] ? 1 : 0;
    }
    return wrong;
}

// A compute dispatch on the device: what its threads store through a V# lands in guest memory by
// the time the frame's end-of-pipe label has, and the bytes past the buffer's end keep theirs. A
// draw recorded after it in the same frame still fills its target.
TEST_F(OnTheDevice, ADispatchStoresThroughItsVSharpIntoGuestMemory) {
    struct Case {
        const char* name;
        bool drawAfter;
    } cases[] = {{"the dispatch alone", false}, {"a full-screen draw after it", true}};
    constexpr u32 kWords = Compute::kThreads + 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererLink link(Config());
        LinkQueue gpu(link, "compute GPU");
        GpuJobQueue& queue = gpu.queue;
        TestSupport::LogCapture log(Common::Log::Level::Warning);

        PlaceDispatchAndDraw(*area, kWords);
        const Stream dispatch = Compute::DispatchFrame();
        std::vector<CommandBuffer> buffers{{dispatch.Place(kBase), dispatch.size()}};
        const Stream draw = Draw::DrawFrame(Draw::kVs, {}, Draw::kTargets[0], Draw::kLabels[0]);
        if (c.drawAfter) {
            buffers.push_back({draw.Place(kBase + 0x1000), draw.size()});
        }
        Frame(queue, std::move(buffers));
        ASSERT_TRUE(LabelHolds(Compute::kLabel, 0x6262626262626262));
        if (c.drawAfter) {
            ASSERT_TRUE(LabelHolds(Draw::kLabels[0], 0x5151515151515151));
        }
        queue.Stop();
        std::string issues = NotedIssues(link.Renderer());
        if (Gpu::Renderer* r = link.Renderer()) {
            issues += fmt::format("skipped {}\n", Gpu::FrameOf(r->State()).skippedDraws.load());
        }
        u32 wrong = 0, first = kWords;
        for (u32 i = 0; i < kWords; ++i) {
            const u32 expected = i < Compute::kThreads ? 3 * i + 5 : 0xDEAD0000u + i;
            if (area->words(Compute::kOut - kBase)[i] != expected) {
                ++wrong;
                first = std::min(first, i);
            }
        }
        EXPECT_EQ(wrong, 0u) << "first wrong dword " << first << "\n" << log.Take() << issues;
        if (c.drawAfter) {
            EXPECT_EQ(UngreenTargetBytes(*area), 0u) << issues;
        }
    }
}

// A game may list one command buffer twice, or a buffer and then its own tail: each is walked in
// turn, so the frame's dispatch stores and its draw fills its target. The same holds when the
// buffers named add up to more than 64 MiB though the memory they cover is small.
TEST_F(OnTheDevice, CommandBuffersThatOverlapAreEachWalked) {
    constexpr u32 kWords = Compute::kThreads;
    // NOP packets over [kFiller, kFiller + kFillerBytes), named often enough to pass 64 MiB.
    constexpr u64 kFiller = kBase + 0x11000;
    constexpr u32 kFillerBytes = 0xE000;
    constexpr u32 kFillerListings = (64u << 20) / kFillerBytes + 16;
    Stream frame = Compute::DispatchFrame();
    const u32 dispatchDwords = frame.size();
    const Stream draw = Draw::DrawFrame(Draw::kVs, {}, Draw::kTargets[0], Draw::kLabels[0]);
    frame.d.insert(frame.d.end(), draw.d.begin(), draw.d.end());
    Stream filler;
    while (filler.size() < kFillerBytes / 4) {
        filler.Nop(std::min<u32>(0x3FFF, kFillerBytes / 4 - filler.size() - 1));
    }
    struct Case {
        const char* name;
        bool tail;
        u32 fillerListings;
    } cases[] = {
        {"one buffer listed twice", false, 0},
        {"a buffer and then its tail", true, 0},
        {"a small buffer listed past 64 MiB", false, kFillerListings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererLink link(Config());
        LinkQueue gpu(link, "overlap GPU");
        GpuJobQueue& queue = gpu.queue;
        TestSupport::LogCapture log(Common::Log::Level::Warning);

        PlaceDispatchAndDraw(*area, kWords);
        const CommandBuffer whole{frame.Place(kBase), frame.size()};
        std::vector<CommandBuffer> buffers{whole};
        if (c.tail) {
            buffers.push_back({whole.first + dispatchDwords, whole.second - dispatchDwords});
        } else {
            buffers.push_back(whole);
        }
        const CommandBuffer nops{filler.Place(kFiller), filler.size()};
        buffers.insert(buffers.end(), c.fillerListings, nops);
        Frame(queue, std::move(buffers));
        ASSERT_TRUE(LabelHolds(Compute::kLabel, 0x6262626262626262));
        ASSERT_TRUE(LabelHolds(Draw::kLabels[0], 0x5151515151515151));
        queue.Stop();
        const std::string lines = log.Take();
        EXPECT_EQ(lines.find("not handed to the renderer"), std::string::npos) << lines;
        u32 wrong = 0;
        for (u32 i = 0; i < kWords; ++i) {
            wrong += area->words(Compute::kOut - kBase)[i] != 3 * i + 5 ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << "dwords the dispatch did not store\n" << NotedIssues(link.Renderer());
        EXPECT_EQ(UngreenTargetBytes(*area), 0u) << "target bytes the draw did not fill\n" << NotedIssues(link.Renderer());
    }
}

namespace Untyped {

// Program words as llvm-mc-14 -arch=amdgcn -mcpu=bonaire encodes them, behind the program header:
//   v_mad_u32_u24 v2, v0, 3, 5 / buffer_store_dword v2, v0, s[0:3], 0 idxen offset:4
//   s_waitcnt vmcnt(0) / s_endpgm
// stores 3 i + 5 into the second dword of element i, for each thread i of the group.
constexpr u32 kDwordCs[] = {0xBEEB03FF, 3,          0xD2860002, 0x02150700,
                            0xE0702004, 0x80000200, 0xBF8C0F70, 0xBF810000};
//   buffer_store_byte v0, v0, s[0:3], 0 offen / s_waitcnt vmcnt(0) / s_endpgm
// stores byte i at byte offset i, for each thread i: four threads share each dword.
constexpr u32 kByteCs[] = {0xBEEB03FF, 2, 0xE0601000, 0x80000000, 0xBF8C0F70, 0xBF810000};
constexpr u64 kCs = kBase + 0x4800;
constexpr u64 kOut = kBase + 0x7000;
constexpr u64 kLabel = kBase + 0x10300;

// One group of Compute::kThreads threads running the program at kCs with the V# in its user data.
Stream DispatchFrame(const std::array<u32, 4>& vsharp) {
    Stream s;
    s.Raw({SetSh(3), 0x207, Compute::kThreads, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
    s.Raw({SetSh(2), 0x20C, static_cast<u32>(kCs >> 8), static_cast<u32>(kCs >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 4 << 1}); // four user registers
    s.Raw({SetSh(4), 0x240, vsharp[0], vsharp[1], vsharp[2], vsharp[3]});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
    s.Eop(kLabel, 2, 0, 0x7373737373737373);
    return s;
}

} // namespace Untyped

// Untyped stores of a dispatch reach guest memory: each thread's element of a structured V# (its
// stride and record count) or its byte of a raw one, and what lies past the V#'s records keeps
// the guest's bytes.
TEST_F(OnTheDevice, UntypedBufferStoresOfADispatchReachGuestMemory) {
    constexpr u32 kBytes = 8 * Compute::kThreads;
    constexpr u32 kFormat = 4u << 15 | 4u << 12 | 0xFAC;
    const u32 high = static_cast<u32>(Untyped::kOut >> 32);
    auto pattern = [](u32 i) { return static_cast<u8>(i * 13 + 1); };
    struct Case {
        const char* name;
        const u32* program;
        size_t words;
        std::array<u32, 4> vsharp;
        u8 (*expected)(u32 byte, u8 before); // each byte of [kOut, kOut + kBytes) after the frame
    };
    const Case cases[] = {
        {"dwords into elements of 8 bytes, 48 records", Untyped::kDwordCs, std::size(Untyped::kDwordCs),
         {static_cast<u32>(Untyped::kOut), high | 8u << 16, 48, kFormat},
         [](u32 byte, u8 before) {
             const u32 element = byte / 8, at = byte % 8;
             if (element >= 48 || at < 4) return before;
             return static_cast<u8>((3 * element + 5) >> (8 * (at - 4)));
         }},
        {"bytes of a raw buffer of 60", Untyped::kByteCs, std::size(Untyped::kByteCs),
         {static_cast<u32>(Untyped::kOut), high, 60, kFormat},
         [](u32 byte, u8 before) { return byte < 60 ? static_cast<u8>(byte) : before; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererLink link(Config());
        LinkQueue gpu(link, "untyped GPU");
        GpuJobQueue& queue = gpu.queue;
        TestSupport::LogCapture log(Common::Log::Level::Warning);

        std::memset(area->ptr(), 0, area->size());
        std::memcpy(area->ptr(Untyped::kCs - kBase), c.program, 4 * c.words);
        for (u32 i = 0; i < kBytes; ++i) {
            area->ptr()[Untyped::kOut - kBase + i] = pattern(i);
        }
        const Stream dispatch = Untyped::DispatchFrame(c.vsharp);
        Frame(queue, {{dispatch.Place(kBase), dispatch.size()}});
        ASSERT_TRUE(LabelHolds(Untyped::kLabel, 0x7373737373737373));
        queue.Stop();
        const std::string issues = NotedIssues(link.Renderer());
        u32 wrong = 0, first = kBytes;
        for (u32 i = 0; i < kBytes; ++i) {
            if (area->ptr()[Untyped::kOut - kBase + i] != c.expected(i, pattern(i))) {
                ++wrong;
                first = std::min(first, i);
            }
        }
        EXPECT_EQ(wrong, 0u) << "first wrong byte " << first << "\n" << log.Take() << issues;
    }
}


namespace Stages {

// Program words as llvm-mc-14 -arch=amdgcn -mcpu=bonaire encodes them, behind the program header:
//   (the full-screen vertex program's positions) / v_lshlrev_b32 v5, 2, v0 / v_mad_u32_u24 v6, v0, 3, 5
//   buffer_store_dword v6, v5, s[0:3], 0 offen / s_waitcnt vmcnt(0) / exp pos0 v1, v2, v3, v4 done
//   s_endpgm
// covers the screen and stores 3 i + 5 into dword i of the V# in its user data, for vertex i.
constexpr u32 kStoringVs[] = {0xBEEB03FF, 10,         0x36020081, 0x2C040081, 0x7E020D01, 0x7E040D02,
                              0xD2820001, 0x03CDED01, 0xD2820002, 0x03CDED02, 0x7E060280, 0x7E0802F2,
                              0x340A0082, 0xD2860006, 0x02150700, 0xE0701000, 0x80000605, 0xBF8C0F70,
                              0xF80008CF, 0x04030201, 0xBF810000, 0xBF810000};
//   v_mov_b32 v0, 1.0 / v_mov_b32 v1, 0 / v_mov_b32 v2, 0 / v_mov_b32 v3, 0x5eed5eed
//   buffer_store_dword v3, v2, s[0:3], 0 offen / s_waitcnt vmcnt(0) / exp mrt0 v0, v1, v1, v0 done vm
//   s_endpgm
// exports red and stores 0x5EED5EED into dword 0 of the V# in its user data, for every pixel.
constexpr u32 kStoringPs[] = {0xBEEB03FF, 6,          0x7E0002F2, 0x7E020280, 0x7E040280, 0x7E0602FF, 0x5EED5EED,
                              0xE0701000, 0x80000302, 0xBF8C0F70, 0xF800180F, 0x00010100, 0xBF810000, 0xBF810000};
//   s_load_dwordx8 s[4:11], s[0:1], 0x0 / v_mov_b32 v0..v2, 0 / v_mov_b32 v3, 1.0 / v_mov_b32 v4, 0
//   v_mov_b32 v5, 1.0 / s_waitcnt lgkmcnt(0) / image_store v[2:5], v[0:1], s[4:11] dmask:0xf unorm
//   s_waitcnt vmcnt(0) / exp mrt0 v3, v2, v2, v3 done vm / s_endpgm
// exports red and stores green into texel (0, 0) of the T# its user data points at.
constexpr u32 kImageStoringPs[] = {0xBEEB03FF, 7,          0xC0C20100, 0x7E000280, 0x7E020280, 0x7E040280,
                                   0x7E0602F2, 0x7E080280, 0x7E0A02F2, 0xBF8C007F, 0xF0201F00, 0x00010200,
                                   0xBF8C0F70, 0xF800180F, 0x03020203, 0xBF810000};
constexpr u64 kVs = kBase + 0x4800;
constexpr u64 kPs = kBase + 0x4A00;
constexpr u64 kOut = kBase + 0x7000;
constexpr u64 kTable = kBase + 0x7100; // the T# of the first target
constexpr u64 kTargets[2] = {kBase + 0x8000, kBase + 0xC000};
constexpr u64 kLabel = kBase + 0x10400;
constexpr u64 kTexture = kBase + 0x14000; // a 64 x 64 RGBA8 guest texture no draw renders to
constexpr u32 kRawDwords = 4u << 15 | 4u << 12 | 0xFAC;

} // namespace Stages

// Buffer stores of a draw's vertex and pixel stages reach guest memory by the time the frame's
// end-of-pipe label has, as a dispatch's do, and the bytes past the V#'s records keep the guest's;
// so do a pixel stage's storage-image writes into another linear render target and into a guest
// texture, whose other texels keep the guest's bytes.
TEST_F(OnTheDevice, StoresOfTheDrawStagesReachGuestMemory) {
    constexpr u32 kWords = 4;
    constexpr u32 kTargetBytes = Draw::kSide * Draw::kSide * 4;
    const std::array<u32, 4> out{static_cast<u32>(Stages::kOut), static_cast<u32>(Stages::kOut >> 32), 12,
                                 Stages::kRawDwords};
    const std::array<u32, 4> table{static_cast<u32>(Stages::kTable), static_cast<u32>(Stages::kTable >> 32), 0, 0};
    struct Case {
        const char* name;
        std::span<const u32> vs, ps;
        std::array<u32, 4> vsUser, psUser;
        std::array<u32, kWords> expected; // the guest's words at kOut after the frame
        u64 image;                        // the image whose texel (0, 0) turns green; 0: none
    } cases[] = {
        {"the vertex stage stores", Stages::kStoringVs, kConstantPs, out, FloatsAt(Draw::kConstants, 4),
         {5, 8, 11, 0xDEAD0003}, 0},
        {"the pixel stage stores", kFullScreenVs, Stages::kStoringPs, {}, out,
         {0x5EED5EED, 0xDEAD0001, 0xDEAD0002, 0xDEAD0003}, 0},
        {"the pixel stage writes a linear target", kFullScreenVs, Stages::kImageStoringPs, {}, table,
         {0xDEAD0000, 0xDEAD0001, 0xDEAD0002, 0xDEAD0003}, Stages::kTargets[0]},
        {"the pixel stage writes a guest texture", kFullScreenVs, Stages::kImageStoringPs, {}, table,
         {0xDEAD0000, 0xDEAD0001, 0xDEAD0002, 0xDEAD0003}, Stages::kTexture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererLink link(Config());
        LinkQueue gpu(link, "stage stores GPU");
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        std::memset(area->ptr(), 0, area->size());
        std::memcpy(area->ptr(Stages::kVs - kBase), c.vs.data(), c.vs.size_bytes());
        std::memcpy(area->ptr(Stages::kPs - kBase), c.ps.data(), c.ps.size_bytes());
        std::memcpy(area->ptr(Draw::kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area->ptr(Draw::kPs - kBase), kConstantPs, sizeof(kConstantPs));
        const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(area->ptr(Draw::kConstants - kBase), red, sizeof(red));
        for (u32 i = 0; i < kWords; ++i) {
            area->words(Stages::kOut - kBase)[i] = 0xDEAD0000u + i;
        }
        std::memset(area->ptr(Stages::kTexture - kBase), 0x22, kTargetBytes);
        // The stored image's T#: 64 x 64 RGBA8 unorm, linear.
        const u64 image = c.image != 0 ? c.image : Stages::kTargets[0];
        const u32 tsharp[8] = {static_cast<u32>(image >> 8), static_cast<u32>(image >> 40) | 10u << 20,
                               (Draw::kSide - 1) | (Draw::kSide - 1) << 14,
                               4 | 5 << 3 | 6 << 6 | 7 << 9 | 8u << 20 | 9u << 28,
                               (Draw::kSide - 1) << 13, 0, 0, 0};
        std::memcpy(area->ptr(Stages::kTable - kBase), tsharp, sizeof(tsharp));
        Stream s;
        // The storage write needs the first target drawn before it, as a render target.
        DrawLinear(s, {.vs = Draw::kVs, .ps = Draw::kPs, .psUser = FloatsAt(Draw::kConstants, 4),
                       .target = Stages::kTargets[0]});
        DrawLinear(s, {.vs = Stages::kVs, .vsUser = c.vsUser, .ps = Stages::kPs, .psUser = c.psUser,
                       .target = Stages::kTargets[1]});
        s.Eop(Stages::kLabel, 2, 0, 0x7474747474747474);
        Frame(gpu.queue, {{s.Place(kBase), s.size()}});
        ASSERT_TRUE(LabelHolds(Stages::kLabel, 0x7474747474747474));
        gpu.queue.Stop();
        const std::string issues = NotedIssues(link.Renderer());
        for (u32 i = 0; i < kWords; ++i) {
            EXPECT_EQ(area->words(Stages::kOut - kBase)[i], c.expected[i]) << "dword " << i << "\n" << log.Take() << issues;
        }
        u32 wrong = 0;
        const u8 green[4] = {0, 0xFF, 0, 0xFF};
        const u8 drawn[4] = {0xFF, 0, 0, 0xFF};
        const u8 guest[4] = {0x22, 0x22, 0x22, 0x22};
        for (u32 i = 0; i < kTargetBytes; i += 4) {
            auto holds = [&](u64 at, const u8* otherwise) {
                const u8* want = c.image == at && i == 0 ? green : otherwise;
                return std::memcmp(area->ptr(at - kBase + i), want, 4) == 0;
            };
            wrong += holds(Stages::kTargets[0], drawn) ? 0 : 1;
            wrong += holds(Stages::kTargets[1], drawn) ? 0 : 1;
            wrong += holds(Stages::kTexture, guest) ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << issues;
    }
}


namespace Patched {

// Program words as llvm-mc-14 -arch=amdgcn -mcpu=bonaire encodes them, behind the program header:
//   s_buffer_load_dword s8, s[0:3], 0x0 / s_waitcnt lgkmcnt(0) / v_mov_b32 v1, s8 / v_mov_b32 v2, 0
//   buffer_store_dword v1, v2, s[4:7], 0 offen / s_waitcnt vmcnt(0) / s_endpgm
// copies the first constant of the V# in s[0:3] into the first dword of the V# in s[4:7].
constexpr u32 kConstantCopyCs[] = {0xBEEB03FF, 4,          0xC2040100, 0x7E020208, 0x7E040280,
                                   0xE0701000, 0x80010102, 0xBF8C0F70, 0xBF810000, 0xBF810000};
constexpr u64 kCs = kBase + 0x4E00;
constexpr u64 kOut = kBase + 0x6800;
constexpr u64 kLabel = kBase + 0x10600;
constexpr u32 kStale = 0x3E800000; // what the CPU left in the constant

// One thread copying the constant at `constants` to kOut, then the end-of-pipe label.
void CopyConstant(Stream& s, u64 constants) {
    s.Raw({SetSh(3), 0x207, 1, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
    s.Raw({SetSh(2), 0x20C, static_cast<u32>(kCs >> 8), static_cast<u32>(kCs >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 8 << 1}); // eight user registers: the two V#s
    s.Raw({SetSh(8), 0x240, static_cast<u32>(constants), static_cast<u32>(constants >> 32), 16, Stages::kRawDwords,
           static_cast<u32>(kOut), static_cast<u32>(kOut >> 32), 4, Stages::kRawDwords});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
    s.Eop(kLabel, 2, 0, 0x7676767676767676);
}

} // namespace Patched

// A dispatch's scalar constant loads see what earlier work of the same submission stored there,
// not the bytes the CPU left: a dispatch's buffer stores and a pixel stage's.
TEST_F(OnTheDevice, ADispatchReadsTheConstantsEarlierWorkOfItsFrameStored) {
    struct Case {
        const char* name;
        bool draw; // the writer is a draw's pixel stage, else a dispatch
        u32 stored;
    } cases[] = {{"stored by a dispatch", false, 5}, {"stored by a pixel stage", true, 0x5EED5EED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RendererLink link(Config());
        LinkQueue gpu(link, "patched constants GPU");
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        std::memset(area->ptr(), 0, area->size());
        std::memcpy(area->ptr(Compute::kCs - kBase), kStoreCs, sizeof(kStoreCs));
        std::memcpy(area->ptr(Draw::kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area->ptr(Stages::kPs - kBase), Stages::kStoringPs, sizeof(Stages::kStoringPs));
        std::memcpy(area->ptr(Patched::kCs - kBase), Patched::kConstantCopyCs, sizeof(Patched::kConstantCopyCs));
        area->words(Compute::kOut - kBase)[0] = Patched::kStale;
        Stream s = c.draw ? Stream{} : Compute::DispatchFrame();
        if (c.draw) {
            DrawLinear(s, {.vs = Draw::kVs, .ps = Stages::kPs,
                           .psUser = {static_cast<u32>(Compute::kOut), static_cast<u32>(Compute::kOut >> 32), 4,
                                      Stages::kRawDwords},
                           .target = Draw::kTargets[0]});
        }
        Patched::CopyConstant(s, Compute::kOut);
        Frame(gpu.queue, {{s.Place(kBase), s.size()}});
        ASSERT_TRUE(LabelHolds(Patched::kLabel, 0x7676767676767676));
        gpu.queue.Stop();
        EXPECT_EQ(area->words(Patched::kOut - kBase)[0], c.stored) << log.Take() << NotedIssues(link.Renderer());
    }
}


namespace TiledStores {

// Program words as llvm-mc-14 -arch=amdgcn -mcpu=bonaire encodes them, behind the program header:
//   s_load_dwordx8 s[4:11], s[0:1], 0x0 / s_load_dwordx8 s[12:19], s[0:1], 0x8
//   v_and_b32 v1, 7, v0 / v_lshrrev_b32 v2, 3, v0 / v_lshlrev_b32 v3, 1, v0
//   v_add_i32 v4, vcc, 1, v3 / v_add_i32 v5, vcc, 2, v3 / s_waitcnt lgkmcnt(0)
//   image_store v[4:5], v[1:2], s[4:11] dmask:0x3 unorm
//   v_bfe_u32 v6, v0, 3, 2 / v_lshrrev_b32 v7, 5, v0 / v_mov_b32 v8, v1 / v_mov_b32 v9, v6
//   v_mov_b32 v10, v7 / v_add_i32 v11, vcc, 0x100, v0
//   image_store v11, v[8:10], s[12:19] dmask:0x1 unorm / s_waitcnt vmcnt(0) / s_endpgm
// thread t writes block (t & 7, t >> 3) of the first T# (a BC1 image) as the words 2 t + 1 and
// 2 t + 2, and texel (t & 7, (t >> 3) & 3, t >> 5) of the second (a volume) as 0x100 + t.
constexpr u32 kCs[] = {0xBEEB03FF, 11,         0xC0C20100, 0xC0C60108, 0x36020087, 0x2C040083, 0x34060081,
                       0x4A080681, 0x4A0A0682, 0xBF8C007F, 0xF0201300, 0x00010401, 0xD2900006, 0x02090700,
                       0x2C0E0085, 0x7E100301, 0x7E120306, 0x7E140307, 0x4A1600FF, 0x00000100, 0xF0201100,
                       0x00030B08, 0xBF8C0F70, 0xBF810000};
constexpr u64 kProgram = kBase + 0x4C00;
constexpr u64 kTable = kBase + 0x5000;  // the two T#s
constexpr u64 kBlocks = kBase + 0x6000; // 32 x 32 BC1, tile 13: 8 x 8 blocks of 8 bytes
constexpr u64 kVolume = kBase + 0x7000; // 8 x 4 x 2 32-bit texels, tile 13: rows padded to 8
constexpr u64 kLabel = kBase + 0x10500;
constexpr u32 kTile = 13;

} // namespace TiledStores

// A dispatch's storage writes into a block-compressed texture and into a tiled volume texture go
// back through the tiler: the guest's bytes hold each block and texel where the tile mode puts
// it, and the padding of the volume's rows keeps the guest's bytes.
TEST_F(OnTheDevice, StorageWritesIntoBlockAndVolumeTexturesReachGuestMemory) {
    using namespace TiledStores;
    RendererLink link(Config());
    LinkQueue gpu(link, "tiled stores GPU");
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    std::memset(area->ptr(), 0, area->size());
    std::memcpy(area->ptr(kProgram - kBase), kCs, sizeof(kCs));
    auto pattern = [](u32 i) { return static_cast<u8>(i * 11 + 7); };
    for (u32 i = 0; i < 512; ++i) {
        area->ptr(kBlocks - kBase)[i] = pattern(i);
        area->ptr(kVolume - kBase)[i] = pattern(i);
    }
    const auto blocks = TestSupport::TSharpWords({.address = kBlocks, .dataFormat = 35, .width = 32, .height = 32,
                                                  .pitch = 32, .tileIndex = kTile});
    const auto volume = TestSupport::TSharpWords({.address = kVolume, .dataFormat = 4, .numberFormat = 4, .width = 8,
                                                  .height = 4, .pitch = 8, .depth = 2, .tileIndex = kTile, .type = 10});
    std::memcpy(area->ptr(kTable - kBase), blocks.data(), 32);
    std::memcpy(area->ptr(kTable - kBase + 32), volume.data(), 32);
    Stream s;
    s.Raw({SetSh(3), 0x207, 64, 1, 1}); // COMPUTE_NUM_THREAD_X..Z
    s.Raw({SetSh(2), 0x20C, static_cast<u32>(kProgram >> 8), static_cast<u32>(kProgram >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 2 << 1}); // two user registers: the table's address
    s.Raw({SetSh(2), 0x240, static_cast<u32>(kTable), static_cast<u32>(kTable >> 32)});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1}); // DISPATCH_DIRECT
    s.Eop(kLabel, 2, 0, 0x7575757575757575);
    Frame(gpu.queue, {{s.Place(kBase), s.size()}});
    ASSERT_TRUE(LabelHolds(kLabel, 0x7575757575757575));
    gpu.queue.Stop();
    const std::string issues = NotedIssues(link.Renderer());

    std::vector<u8> wantBlocks(512), wantVolume(512);
    for (u32 i = 0; i < 512; ++i) {
        wantBlocks[i] = wantVolume[i] = pattern(i);
    }
    for (u32 t = 0; t < 64; ++t) {
        const u64 at = TilingReference::Address(kTile, 64, t & 7, t >> 3, 0, 8, 8);
        const u32 words[2] = {2 * t + 1, 2 * t + 2};
        std::memcpy(wantBlocks.data() + at, words, 8);
        const u64 texel = TilingReference::Address(kTile, 32, t & 7, (t >> 3) & 3, t >> 5, 8, 8);
        const u32 value = 0x100 + t;
        std::memcpy(wantVolume.data() + texel, &value, 4);
    }
    u32 wrongBlocks = 0, wrongVolume = 0;
    for (u32 i = 0; i < 512; ++i) {
        wrongBlocks += area->ptr(kBlocks - kBase)[i] != wantBlocks[i] ? 1 : 0;
        wrongVolume += area->ptr(kVolume - kBase)[i] != wantVolume[i] ? 1 : 0;
    }
    EXPECT_EQ(wrongBlocks, 0u) << log.Take() << issues;
    EXPECT_EQ(wrongVolume, 0u) << issues;
}

} // namespace
} // namespace BridgeTest
