// Recognised draws as the draw link records them: on the machine's Vulkan driver (lavapipe under
// Xvfb) one rectangle of the game's full-screen program drawn as a 4-vertex strip, and a
// full-target constant-colour clear turned into an attachment clear written back to its linear
// target.
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <gtest/gtest.h>

#include "device_test.h"
#include "gpu/gpu_thread/bridge/recognised_draws.h"
#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/recognised.h"
#include "gpu/vulkan/renderer/shader_compile.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "support/log_capture.h"

namespace BridgeTest {
namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;

constexpr u64 kBase = 0x260000000;
constexpr u64 kVs = kBase + 0x4000;
constexpr u64 kPs = kBase + 0x4100;
constexpr u64 kConstants = kBase + 0x4200;
constexpr u64 kTarget = kBase + 0x8000;
constexpr u64 kLabel = kBase + 0x10000;
constexpr u64 kQuery = kBase + 0x11000;
constexpr u32 kSide = 64;
constexpr u32 kBytes = kSide * kSide * 4;

// What the draw path recorded of its draw calls and passes.
struct Calls {
    std::mutex mutex;
    std::vector<u32> draws; // vertex counts of vkCmdDraw
    std::vector<VkAttachmentLoadOp> colourLoads;
    std::vector<std::array<float, 4>> clearValues; // of loads that clear, and of attachment clears
    u32 attachmentClears = 0;
    std::vector<VkPrimitiveTopology> topologies;
};
Calls* recorded = nullptr;
PFN_vkCmdDraw driverDraw = nullptr;

void RecordDraw(VkCommandBuffer cmd, u32 vertices, u32 instances, u32 first, u32 firstInstance) {
    {
        std::lock_guard lock(recorded->mutex);
        recorded->draws.push_back(vertices);
    }
    driverDraw(cmd, vertices, instances, first, firstInstance);
}

struct Draw {
    u32 vertices = 3;        // of the rectangle list
    u32 swap = 0;            // COMP_SWAP of the target
    std::array<float, 4> k;  // the pixel program's constants
    u32 tile = 8;            // the target's tile mode index: linear, so written back after each draw
    bool beginQuery = false; // a predication query begins before it, active from its pass on
    u64 constantsAt = 0;     // where its constants lie; 0: a place of its own
};

// A 64 x 64 linear RGBA8 target and, per draw, a rectangle list of the full-screen program with
// the constant-colour pixel program, then the end-of-pipe label.
Stream Frame(std::span<const Draw> draws) {
    Stream s;
    Screen(s, {.colourFormat = 4}); // colour exports FP16_ABGR
    s.Raw({SetSh(4), 0x48, static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 0x41, 0});
    s.Raw({SetUconfig(1), 0x242, 0x11}); // rectangle list
    for (size_t i = 0; i < draws.size(); ++i) {
        const Draw& d = draws[i];
        const u64 k = d.constantsAt != 0 ? d.constantsAt : kConstants + 16 * i;
        s.Raw({SetContext(6), 0x318, static_cast<u32>(kTarget >> 8), kSide / 8 - 1, kSide * kSide / 64 - 1, 0,
               0xA << 2 | d.swap << 11, d.tile});
        // The constants' V# in user registers 4 to 7.
        s.Raw({SetSh(12), 0x08, static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 0x41, 8 << 1, 0, 0, 0, 0,
               static_cast<u32>(k), static_cast<u32>(k >> 32), 16, 0x27FAC});
        if (d.beginQuery) {
            s.Raw({GpuThreadTest::Type3(0x46, 3), 0x39 | 1u << 8, static_cast<u32>(kQuery),
                   static_cast<u32>(kQuery >> 32)});
        }
        s.Raw({GpuThreadTest::Type3(0x2D, 2), d.vertices, 2});
    }
    s.Eop(kLabel, 2, 0, 0x5151515151515151);
    return s;
}

class RecognisedOnTheDevice : public DeviceTest {
protected:
    RecognisedOnTheDevice() : DeviceTest(kBase, 0x20000) {}
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        const auto vs = Padded(Gpu::kClearShaderWords);
        const auto ps = Padded(Gpu::kConstantColourProgram);
        std::memcpy(area->ptr(kVs - kBase), vs.data(), sizeof(vs));
        std::memcpy(area->ptr(kPs - kBase), ps.data(), sizeof(ps));
        recorded = &calls;
    }
    void TearDown() override {
        recorded = nullptr;
        DeviceTest::TearDown();
    }

    // Runs the draws as one frame through a renderer of their own, recording its calls.
    std::string Run(std::span<const Draw> draws) {
        for (size_t i = 0; i < draws.size(); ++i) {
            std::memcpy(area->ptr(kConstants - kBase + 16 * i), draws[i].k.data(), 16);
        }
        for (u32 i = 0; i < kBytes; ++i) {
            area->ptr()[kTarget - kBase + i] = static_cast<u8>(i * 7 + 3);
        }
        for (const Draw& d : draws) {
            if (d.constantsAt != 0) {
                std::memcpy(area->ptr(d.constantsAt - kBase), d.k.data(), 16);
            }
        }
        // The label of an earlier run must not stand for this one's.
        std::memset(area->ptr(kLabel - kBase), 0, 8);
        RendererLink link(LinkConfig());
        if (link.Get() == nullptr) {
            ADD_FAILURE() << "no renderer";
            return {};
        }
        Gpu::Renderer::Impl& s = link.Renderer()->State();
        auto* path = dynamic_cast<Gpu::DrawStatePath*>(Gpu::FrameOf(s).drawPath);
        if (path == nullptr) {
            ADD_FAILURE() << "no draw path";
            return {};
        }
        driverDraw = path->emitCalls.draw;
        path->emitCalls.draw = &RecordDraw;
        const Gpu::PassCalls driver = path->passCalls;
        path->passCalls.beginRendering = [driver](VkCommandBuffer cmd, const VkRenderingInfo& info) {
            {
                std::lock_guard lock(recorded->mutex);
                if (info.colorAttachmentCount > 0) {
                    const VkRenderingAttachmentInfo& a = info.pColorAttachments[0];
                    recorded->colourLoads.push_back(a.loadOp);
                    if (a.loadOp == VK_ATTACHMENT_LOAD_OP_CLEAR) {
                        const float* f = a.clearValue.color.float32;
                        recorded->clearValues.push_back({f[0], f[1], f[2], f[3]});
                    }
                }
            }
            driver.beginRendering(cmd, info);
        };
        path->passCalls.clearAttachments = [driver](VkCommandBuffer cmd, const VkClearAttachment& a,
                                                    const VkClearRect& r) {
            {
                std::lock_guard lock(recorded->mutex);
                ++recorded->attachmentClears;
                const float* f = a.clearValue.color.float32;
                recorded->clearValues.push_back({f[0], f[1], f[2], f[3]});
            }
            driver.clearAttachments(cmd, a, r);
        };

        TestSupport::LogCapture log(Common::Log::Level::Warning);
        EXPECT_TRUE(FrameOnItsOwnQueue(link, Frame(draws), kBase, kLabel, 0x5151515151515151, "recognised GPU"));
        std::string issues = log.Take();
        {
            std::shared_lock shaders(s.shaders.shaderLock);
            compiledStages = s.shaders.compiledShaders.size();
            rectListShaders = s.pipelineTables.rectListShaders.size();
        }
        issues += NotedIssues(link.Renderer());
        issues += "skipped " + std::to_string(Gpu::FrameOf(s).skippedDraws.load()) + "\n";
        return issues;
    }

    // Pixels of the target whose four bytes are not `expected` (within one step each).
    u32 WrongPixels(std::array<u8, 4> expected) const {
        u32 wrong = 0;
        for (u32 p = 0; p < kSide * kSide; ++p) {
            const u8* b = area->ptr(kTarget - kBase + 4 * p);
            for (u32 c = 0; c < 4; ++c) {
                if (std::abs(static_cast<int>(b[c]) - expected[c]) > 1) {
                    if (wrong == 0) {
                        ADD_FAILURE() << "pixel " << p << ": " << int(b[0]) << " " << int(b[1]) << " " << int(b[2])
                                      << " " << int(b[3]);
                    }
                    ++wrong;
                    break;
                }
            }
        }
        return wrong;
    }

    Calls calls;
    size_t compiledStages = 0;  // translated guest stages of the last run
    size_t rectListShaders = 0; // rectangle geometry shaders it made
};

// One rectangle of the full-screen program is a 4-vertex draw through our own vertex program (only
// the pixel stage is translated) without rectangle geometry; two rectangles are drawn as the packet
// says, never as a strip, with the game's vertex program and the geometry stage completing them.
// Either way the first rectangle covers the whole target.
TEST_F(RecognisedOnTheDevice, OneFullScreenRectangleIsAFourVertexStrip) {
    struct Case {
        const char* name;
        u32 vertices;
        u32 drawn;
        size_t translated;
        size_t geometry; // rectangle geometry shaders made
    } cases[] = {{"one rectangle", 3, 4, 1, 0}, {"two rectangles", 6, 6, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.draws.clear();
        const Draw draws[] = {{c.vertices, 0, {1.0f, 0.5f, 0.0f, 1.0f}}};
        const std::string issues = Run(draws);
        EXPECT_EQ(calls.draws, std::vector<u32>{c.drawn}) << issues;
        EXPECT_EQ(compiledStages, c.translated);
        EXPECT_EQ(rectListShaders, c.geometry);
        EXPECT_EQ(WrongPixels({0xFF, 0x80, 0x00, 0xFF}), 0u) << issues;
    }
}

// A constant clear of 0 and 1 values is a pass cleared to the colour in the attachment's order, with
// no draw call, written back to the linear target in the same frame; a half value is drawn. A
// clear after a draw into the same pass clears the kept attachment.
TEST_F(RecognisedOnTheDevice, AConstantClearIsAnAttachmentClear) {
    using K = std::array<float, 4>;
    struct Case {
        const char* name;
        std::vector<Draw> draws;
        std::vector<u32> drawn;
        u32 attachmentClears;
        std::vector<K> clears;
        std::optional<std::array<u8, 4>> bytes; // of the linear target
    } cases[] = {
        {"red on COMP_SWAP 1", {{3, 1, {1, 0, 0, 1}}}, {}, 0, {{0, 0, 1, 1}},
         std::array<u8, 4>{0x00, 0x00, 0xFF, 0xFF}},
        {"a half channel is drawn", {{3, 1, {1, 0.5f, 0, 1}}}, {4}, 0, {},
         std::array<u8, 4>{0x00, 0x80, 0xFF, 0xFF}},
        {"after a draw into a linear target", {{3, 0, {1, 0.5f, 0, 1}}, {3, 0, {0, 1, 0, 1}}}, {4}, 0,
         {{0, 1, 0, 1}}, std::array<u8, 4>{0x00, 0xFF, 0x00, 0xFF}},
        // A tiled target keeps its pass between the draw and the clear.
        {"in a kept pass", {{3, 0, {1, 0.5f, 0, 1}, 13}, {3, 0, {0, 1, 0, 1}, 13}}, {4}, 1, {{0, 1, 0, 1}},
         std::nullopt},
        // The first draw's pass begins the query; the clear would leave it counting nothing.
        {"inside an active predication query", {{3, 0, {1, 0.5f, 0, 1}, 13, true}, {3, 0, {0, 1, 0, 1}, 13}},
         {4, 4}, 0, {}, std::nullopt},
        // The guest's bytes of the constants are older than what the first draw wrote there:
        // the GPU copies the constants, and only the draw reads them.
        {"constants the frame wrote", {{3, 0, {1, 0.5f, 0, 1}}, {3, 0, {0, 1, 0, 1}, 8, false, kTarget}}, {4, 4},
         0, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.draws.clear();
        calls.clearValues.clear();
        calls.attachmentClears = 0;
        const std::string issues = Run(c.draws);
        EXPECT_EQ(calls.draws, c.drawn) << issues;
        EXPECT_EQ(calls.attachmentClears, c.attachmentClears);
        EXPECT_EQ(calls.clearValues, c.clears);
        if (c.bytes) {
            EXPECT_EQ(WrongPixels(*c.bytes), 0u) << issues;
        }
    }
}

} // namespace
} // namespace BridgeTest
