/*
 * Pins down the byte layout of FixedPipelineState and the key computed from it. The state's 112
 * bytes are hashed as they are, so a moved field, a changed default or a stray byte would give
 * different keys for the same pipeline. The tests therefore compare whole byte arrays and
 * recompute the key independently with XXH3.
 */
#include <cstring>
#include <xxhash.h>

#include <gtest/gtest.h>

#include "gpu/cache/pipeline_state.h"

namespace {

using Gpu::FixedPipelineState;
using u8 = std::uint8_t;

TEST(PipelineState, FreshStateBytes) {
    std::array<u8, 112> expected{};
    expected[41] = 1; // one sample
    expected[42] = 2; // triangles
    for (int i = 0; i < 8; ++i) {
        // The blend entries start at 48 and take 8 bytes each, with the write mask second: byte 49
        // for entry 0, byte 105 for entry 7.
        expected[48 + 8 * i + 1] = 0xF; // every write mask
    }
    EXPECT_EQ(FixedPipelineState{}.Bytes(), expected);
    const Gpu::ShaderRef ref;
    EXPECT_EQ(ref.key, 0u);
    EXPECT_EQ(ref.module, nullptr);
    const Gpu::CompiledPipeline built;
    EXPECT_EQ(built.pipeline, nullptr);
    EXPECT_EQ(built.variant, nullptr);
}

// Each field lands at its offset, little-endian, and touches nothing else.
TEST(PipelineState, FieldOffsets) {
    struct Case {
        const char* field;
        // A plain function pointer is enough because the setters capture nothing.
        void (*set)(FixedPipelineState&);
        std::size_t offset;
        std::vector<u8> bytes;
    } cases[] = {
        {"colorFormats[0]", [](FixedPipelineState& s) { s.colorFormats[0] = 0x01020304; }, 0, {4, 3, 2, 1}},
        {"colorFormats[7]", [](FixedPipelineState& s) { s.colorFormats[7] = 44; }, 28, {44, 0, 0, 0}},
        {"depthFormat", [](FixedPipelineState& s) { s.depthFormat = FixedPipelineState::kD32SfloatS8Uint; }, 32,
         {130, 0, 0, 0}},
        {"stencilFormat", [](FixedPipelineState& s) { s.stencilFormat = 0x1FF; }, 36, {0xFF, 1, 0, 0}},
        {"colorCount", [](FixedPipelineState& s) { s.colorCount = 8; }, 40, {8}},
        {"samples", [](FixedPipelineState& s) { s.samples = 4; }, 41, {4}},
        {"topologyClass", [](FixedPipelineState& s) { s.topologyClass = FixedPipelineState::Lines; }, 42, {1}},
        {"flags", [](FixedPipelineState& s) { s.flags = FixedPipelineState::HasPixelShader | FixedPipelineState::RectList; },
         43, {0x18}},
        {"squareColorMask", [](FixedPipelineState& s) { s.squareColorMask = 0x81; }, 44, {0x81}},
        {"squareAlphaMask", [](FixedPipelineState& s) { s.squareAlphaMask = 0x42; }, 45, {0x42}},
        {"blend[0]",
         [](FixedPipelineState& s) { s.blend[0] = {1, 0x7, 6, 7, 0, 1, 0, 4}; }, 48, {1, 0x7, 6, 7, 0, 1, 0, 4}},
        {"blend[7].alphaOp", [](FixedPipelineState& s) { s.blend[7].alphaOp = 3; }, 111, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        FixedPipelineState s;
        c.set(s);
        // Starting from the bytes of a fresh state means a setter that also changed some other
        // field would show up as a difference.
        auto expected = FixedPipelineState{}.Bytes();
        std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
        EXPECT_EQ(s.Bytes(), expected);
        // The way back: bytes turned into a state and out again must be unchanged, for every field
        // in the table.
        EXPECT_EQ(FixedPipelineState::FromBytes(expected).Bytes(), expected);
    }
}

TEST(PipelineState, ClearShaderKeySpellsItsName) {
    u8 bytes[8];
    for (int i = 0; i < 8; ++i) {
        // Takes the highest byte first, shifting by 56, 48 and so on down to 0, so the text reads
        // the same on any host byte order.
        bytes[i] = static_cast<u8>(Gpu::kClearShaderKey >> (56 - 8 * i));
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 8), "ZEPHCLR1");
}

TEST(PipelineState, PipelineKey) {
    FixedPipelineState state;
    state.colorCount = 1;
    state.colorFormats[0] = 37;
    state.flags = FixedPipelineState::HasPixelShader;
    const std::uint64_t keys[3] = {0x1111, 0x2222, 0};
    const auto bytes = state.Bytes();
    // Two steps: the hash of the three shader keys is the seed for the hash of the state bytes.
    // The third key is 0 because the state has no RectList flag.
    const std::uint64_t expected = XXH3_64bits_withSeed(bytes.data(), bytes.size(), XXH3_64bits(keys, sizeof(keys)));
    EXPECT_EQ(Gpu::PipelineKey(0x1111, 0x2222, 0, state), expected);

    // Without RectList the rect-list key is left out: any value gives the same key.
    EXPECT_EQ(Gpu::PipelineKey(0x1111, 0x2222, 0x3333, state), expected);
    FixedPipelineState rect = state;
    rect.flags |= FixedPipelineState::RectList;
    // With the flag set the third key counts, so two different rect-list shaders must not share a
    // pipeline key.
    EXPECT_NE(Gpu::PipelineKey(0x1111, 0x2222, 0x3333, rect), Gpu::PipelineKey(0x1111, 0x2222, 0x4444, rect));
    EXPECT_NE(Gpu::PipelineKey(0x1111, 0x2222, 0x3333, rect), Gpu::PipelineKey(0x1111, 0x2222, 0x3333, state));

    // Every byte is hashed, the reserved ones too: which is why they are always zero.
    FixedPipelineState reserved = state;
    // Sets one byte that no named field covers; the key must still change.
    reserved.reserved[1] = 1;
    EXPECT_NE(Gpu::PipelineKey(0x1111, 0x2222, 0, reserved), expected);
    // A missing second shader is key 0 and must give another key than 0x2222 does.
    EXPECT_NE(Gpu::PipelineKey(0x1111, 0, 0, state), expected);
}

} // namespace
