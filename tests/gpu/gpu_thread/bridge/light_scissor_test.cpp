// The shadowed light's scissor as the draw link decides it: every gate of the recognised draw and
// the light's own recognition, with the keys the recognition tables give this process.
#include <array>
#include <bit>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu_thread/bridge/recognised_draws.h"
#include "gpu/vulkan/frame/emission.h"

namespace BridgeTest {
namespace {

using namespace Zeph::GpuThread;

// Constant tables hold raw dwords, so floats go in as their bit pattern: 1.0f becomes 0x3F800000.
u32 Bits(float f) { return std::bit_cast<u32>(f); }

// A 1280 x 720 light draw whose constants put its shadow region between pixels 98 and 303.
struct Light {
    Light() {
        vertexTable.assign(20, 0);
        const float rows[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 1};
        // The 16 floats fill dwords 4 to 19 and the first four stay zero: rows[14], the -1, lands
        // in dword 18 and rows[15] in dword 19, the last.
        for (u32 i = 0; i < 16; ++i) {
            vertexTable[4 + i] = Bits(rows[i]);
        }
        pixelTable.assign(44, 0);
        auto set = [&](u32 i, float v) { pixelTable[i] = Bits(v); };
        set(16, 1), set(17, -1), set(24, 0.5f), set(29, 1), set(32, 1e-4f), set(33, 1e-4f);
        set(36, 1.0f), set(37, -0.8f), set(38, -1), set(39, -1);
        // These four dwords are the integer 1, not the bits of 1.0f as set would store.
        for (u32 i = 40; i < 44; ++i) pixelTable[i] = 1;
        pixelCode.assign(88, 0);
        descriptors = {texture.data(), linear.data(), other.data(), shadow.data()};
        // The tables have their final size by now, so stages sees the full contents whether it
        // keeps a view or a copy.
        stages.lightVertex = {Gpu::LightScissorVertexKey(), 0x000C00C1, 56, 6, vertexTable};
        stages.pixelPresent = true;
        stages.pixelCode = pixelCode;
        stages.pixelKey = LightScissorPixelKey();
        stages.pixelRsrc1 = 0x000C0101;
        stages.pixelDescriptors = descriptors;

        // Register files are indexed relative to their base: 0xC242 is entry 0x242 of uconfig,
        // 0xA1C5 entry 0x1C5 of context.
        regs.uconfig[0xC242 - 0xC000] = 6;            // triangle strip
        regs.context[0xA1C5 - 0xA000] = 4;            // SPI_SHADER_COL_FORMAT
        regs.context[0xA1E0 - 0xA000] = 0x40000141;   // CB_BLEND0_CONTROL: MIN of ONE and ONE
        regs.context[0xA31C - 0xA000] = 10 << 2;      // CB_COLOR0_INFO: 8_8_8_8 unorm
        regs.context[0xA1B3 - 0xA000] = 2;            // SPI_PS_INPUT_ENA
        regs.context[0xA1B4 - 0xA000] = 2;            // SPI_PS_INPUT_ADDR
        target.width = 1280;
        target.height = 720;
        d.colour[0] = &target;
        d.minWidth = 1280;
        d.minHeight = 720;
        // The negative height flips y: starting at 720 and going up by 720, the viewport still
        // covers rows 0 to 720.
        d.viewport = {0, 720, 1280, -720, 0, 1};
        d.scissor = {{0, 0}, {1280, 720}};
        context.opcode = Gpu::kDrawIndexAuto;
        context.body = four;
        context.bodyDwords = 1;
        context.writeMask0 = 4;
        context.pixelResources = 2;
    }
    std::optional<VkRect2D> Run() const { return RecognisedLightScissor(regs, d, stages, pixelTable, context); }

    const u32 four[1] = {4};
    const std::array<u32, 4> texture{0, 0x1C400000, 0, 0x90000004};
    const std::array<u32, 4> linear{0x12, 0, 0x01000000, 0};
    const std::array<u32, 4> other{1, 2, 3, 4};
    const std::array<u32, 4> shadow{0xB0B6, 0, 0x02500000, 0x80000000};
    std::array<const u32*, 4> descriptors{};
    std::vector<u32> vertexTable, pixelTable, pixelCode;
    RecognisedStages stages;
    Gpu::Registers regs;
    Gpu::Target target;
    Gpu::DrawTargets d;
    LightScissorContext context;
};

// The unspoiled draw must pass first; only then does a refusal below show that the one changed
// input caused it.
TEST(LightScissor, OnlyTheRecognisedLightIsNarrowed) {
    const std::optional<VkRect2D> narrowed = Light().Run();
    ASSERT_TRUE(narrowed.has_value());
    EXPECT_LT(narrowed->extent.width, 1280u);
    EXPECT_EQ(narrowed->extent.height, 720u);
    struct Case {
        const char* name;
        std::function<void(Light&)> spoil;
    } cases[] = {
        {"another vertex program", [](Light& l) { l.stages.lightVertex.pgmRsrc1 = 0; }},
        {"the other piece hash's pixel key", [](Light& l) { l.context.pixelKey ^= 1; }},
        {"a frame dump's draw lines", [](Light& l) { l.context.drawLines = true; }},
        {"a buffer store", [](Light& l) { l.stages.pixelWrites = true; }},
        {"three pixel resources", [](Light& l) { l.context.pixelResources = 3; }},
        {"another sampler", [](Light& l) { l.descriptors[1] = l.other.data(); }},
    };
    // Each case gets a fresh Light, so no change carries over to the next.
    for (const Case& c : cases) {
        Light l;
        c.spoil(l);
        // Handed over again because a case may have replaced an entry of descriptors after the
        // constructor filled stages.
        l.stages.pixelDescriptors = l.descriptors;
        EXPECT_FALSE(l.Run().has_value()) << c.name;
    }
}

} // namespace
} // namespace BridgeTest
