// SlotSpec records: the packed word that recipes and the compile key use, and the fields that
// follow from T#, S# and V# words.
#include <array>

#include <gtest/gtest.h>

#include "gpu/gcn/input.h"

namespace {

using Gcn::SlotSpec;

// The expected words are written out by hand, so a field that moves in both PackSlotSpec and
// UnpackSlotSpec still fails here, which a plain round trip would miss.
TEST(GcnSlotSpec, PackedExamplesRoundTrip) {
    SlotSpec depth;
    depth.dim = 6;
    depth.depthResolve = 1;
    SlotSpec buffer;
    buffer.dim = 1;
    buffer.hasFormat = 1;
    buffer.dataFormat = 14;
    buffer.numFormat = 7;
    buffer.swizzle = 0x0FAC;
    // Traced for the buffer: dim 1 and hasFormat at bit 11 give 0x0801, dataFormat 14 from bit 16
    // gives 0x0E, numFormat 7 from bit 24 gives 0x07, and the swizzle starts at bit 32. A default
    // spec packs to 1 because dim starts at 1.
    const struct {
        SlotSpec spec;
        u64 packed;
    } cases[] = {
        {depth, 0x0001'0000'0000'0006ull},
        {buffer, 0x0000'0FAC'070E'0801ull},
        {SlotSpec{}, 0x1ull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Gcn::PackSlotSpec(c.spec), c.packed);
        EXPECT_EQ(Gcn::UnpackSlotSpec(c.packed), c.spec);
    }
}

// The flags are all 1 at once, so two flags sharing a bit would still round-trip; packing
// forceUint and special alone below pins those two to their own bits.
TEST(GcnSlotSpec, EveryFieldSurvivesPacking) {
    SlotSpec s;
    s.dim = 0xF;
    s.numClass = 0xF;
    s.unnormalized = 1;
    s.degamma = 1;
    s.srgb = 1;
    s.depthResolve = 1;
    s.forceUint = 1;
    s.hasFormat = 1;
    s.dataFormat = 0xA5;
    s.numFormat = 0x5A;
    s.swizzle = 0xBEEF;
    s.special = 1;
    EXPECT_EQ(Gcn::UnpackSlotSpec(Gcn::PackSlotSpec(s)), s);
    // The bits the layout leaves zero stay zero.
    EXPECT_EQ(Gcn::PackSlotSpec(s) & 0xFFFC'0000'0000'E000ull, 0u);
    // Each single field lands alone.
    SlotSpec only;
    // dim is 1 by default and would add bit 0 to the packed word, so it is cleared before a single
    // flag is compared.
    only.dim = 0;
    only.forceUint = 1;
    EXPECT_EQ(Gcn::PackSlotSpec(only), 1ull << 49);
    only.forceUint = 0;
    only.special = 1;
    EXPECT_EQ(Gcn::PackSlotSpec(only), 1ull << 12);
}

TEST(GcnSlotSpec, InputDefaults) {
    const Gcn::Input input;
    EXPECT_EQ(input.numThreads[0], 1u);
    EXPECT_EQ(input.numThreads[1], 1u);
    EXPECT_EQ(input.numThreads[2], 1u);
    for (u8 swizzle : input.targetSwizzle) {
        EXPECT_EQ(swizzle, 0xE4);
    }
    // All ones stands for no probe, since pc 0 is a real instruction.
    EXPECT_EQ(input.probePc, 0xFFFFFFFFu);
    EXPECT_TRUE(input.code.empty());
    EXPECT_EQ(input.stage, static_cast<u8>(Gcn::Stage::Vertex));
}

// T# word 1 holds the number format in bits 29:26; word 3 the type in bits 31:28 and the
// fragment count (log2) in bits 19:16.
std::array<u32, 4> Tsharp(u32 type, u32 numFormat, u32 fragments) {
    // The arguments are not masked, so type and numFormat must stay below 16 or they spill out of
    // their fields. Type 14 with fragments 2 gives word 3 = 0xE0020000.
    return {0, numFormat << 26, 0, type << 28 | fragments << 16};
}

TEST(GcnSlotSpec, ImageFieldsFromTheDescriptor) {
    const struct {
        const char* name;
        u32 type, numFormat, fragments;
        bool depthSlot;
        u8 dim, numClass, srgb, depthResolve;
    } cases[] = {
        {"1D", 8, 0, 0, false, 0, 0, 0, 0},
        {"2D", 9, 0, 0, false, 1, 0, 0, 0},
        {"3D", 10, 0, 0, false, 4, 0, 0, 0},
        {"cube", 11, 0, 0, false, 5, 0, 0, 0},
        {"1D array", 12, 0, 0, false, 2, 0, 0, 0},
        {"2D array", 13, 0, 0, false, 3, 0, 0, 0},
        {"MSAA 2D", 14, 0, 2, false, 6, 0, 0, 0},
        {"MSAA 2D with one fragment", 14, 0, 0, false, 1, 0, 0, 0},
        {"MSAA 2D array", 15, 0, 3, false, 7, 0, 0, 0},
        {"MSAA 2D array with one fragment", 15, 0, 0, false, 3, 0, 0, 0},
        {"an unknown type", 3, 0, 0, false, 1, 0, 0, 0},
        {"UINT", 9, 4, 0, false, 1, 1, 0, 0},
        {"SINT", 9, 5, 0, false, 1, 2, 0, 0},
        {"SRGB", 9, 9, 0, false, 1, 0, 1, 0},
        {"the depth-resolve slot", 14, 0, 2, true, 6, 0, 0, 1},
        {"the depth-resolve slot with four fragments", 14, 0, 3, true, 6, 0, 0, 0},
        {"the depth-resolve slot of an integer image", 14, 4, 2, true, 6, 1, 0, 0},
        {"two fragments elsewhere", 14, 0, 2, false, 6, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table shows two rules that cross fields: types 14 and 15 with a zero fragment field
        // fall back to dims 1 and 3, the plain 2D shapes, and an integer format clears
        // depthResolve even in the depth slot.
        const SlotSpec s = Gcn::ImageSlotSpec(Tsharp(c.type, c.numFormat, c.fragments), c.depthSlot);
        EXPECT_EQ(s.dim, c.dim);
        EXPECT_EQ(s.numClass, c.numClass);
        EXPECT_EQ(s.srgb, c.srgb);
        EXPECT_EQ(s.depthResolve, c.depthResolve);
        // The format and swizzle belong to typed buffers, so an image must leave them zero or
        // equal images would pack to different words.
        EXPECT_EQ(s.hasFormat, 0);
        EXPECT_EQ(s.swizzle, 0);
    }
}

TEST(GcnSlotSpec, SamplerAndTypedBufferFields) {
    // Bit 15 gives unnormalized and bit 20 degamma; dim keeps its default of 1.
    const SlotSpec sampler = Gcn::SamplerSlotSpec(1u << 15 | 1u << 20);
    EXPECT_EQ(sampler.dim, 1);
    EXPECT_EQ(sampler.unnormalized, 1);
    EXPECT_EQ(sampler.degamma, 1);
    EXPECT_EQ(Gcn::SamplerSlotSpec(0).unnormalized, 0);

    // DATA_FORMAT 14 (bits 18:15), NUM_FORMAT 7 (bits 14:12), DST_SEL x=4 y=5 z=6 w=7.
    const u32 word3 = 14u << 15 | 7u << 12 | 0xFAC;
    const SlotSpec buffer = Gcn::TypedBufferSlotSpec(word3);
    // This is the same word as the buffer example in PackedExamplesRoundTrip, so the descriptor
    // path must also set hasFormat and leave dim at 1.
    EXPECT_EQ(Gcn::PackSlotSpec(buffer), 0x0000'0FAC'070E'0801ull);
}

} // namespace
