// Image instructions run on the device: loads, stores, size queries and samples on 1D, 2D, array
// and cube slots, a T# smaller than its image, the sampler's degamma and the stencil read, and
// pixel programs drawing into a render target. Expected
// values follow from the texels placed in the images and the instruction set's addressing rules.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spirv/unified1/spirv.hpp>

#include "image_fixture.h"

namespace GcnImageTest {
namespace {

using TestSupport::GcnImage;
using TestSupport::GcnImageProgram;
using TestSupport::GcnSampler;

Gcn::SlotSpec Slot(u8 dim, u8 numClass) {
    Gcn::SlotSpec s;
    s.dim = dim;
    s.numClass = numClass;
    return s;
}

GcnImage Image(u8 dim, u8 numClass, VkFormat format, u32 width, u32 height, u32 layers, std::vector<u8> texels) {
    GcnImage i;
    i.sgpr = 4;
    i.spec = Slot(dim, numClass);
    i.format = format;
    i.width = width;
    i.height = height;
    i.layers = layers;
    i.texels = std::move(texels);
    return i;
}

GcnSampler Sampler(VkFilter filter) {
    GcnSampler s;
    s.sgpr = 12;
    s.filter = filter;
    return s;
}

// Texel value of a float image: a distinct number per (layer, y, x), in every component with
// the component number added as a fraction.
float Marker(u32 layer, u32 y, u32 x, u32 c) {
    return static_cast<float>(layer * 100 + y * 10 + x) + 0.25f * static_cast<float>(c);
}

std::vector<float> Markers(u32 width, u32 height, u32 layers) {
    std::vector<float> v;
    for (u32 l = 0; l < layers; ++l) {
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                for (u32 c = 0; c < 4; ++c) {
                    v.push_back(Marker(l, y, x, c));
                }
            }
        }
    }
    return v;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

void ExpectRun(const TestSupport::GcnImageRun& run) {
    ASSERT_TRUE(run.run.dispatched) << run.run.error;
}

class ImageRun : public OnDevice {};

// Storage image of RGBA32 uint: a load returns the texel, a store writes all four components.
TEST_F(ImageRun, StorageLoadAndStoreOn2D) {
    std::vector<u32> texels(4 * 4 * 4);
    for (u32 i = 0; i < texels.size(); ++i) {
        texels[i] = 1000 + i;
    }
    GcnImageProgram p = Frame(Concat({{"v_mov_b32 v4, 1", "v_mov_b32 v5, 2",
                                       "image_load v[0:3], v[4:5], s[4:11] dmask:0xf unorm"},
                                      StoreFour(0),
                                      {"v_mov_b32 v8, 11", "v_mov_b32 v9, 12", "v_mov_b32 v10, 13", "v_mov_b32 v11, 14",
                                       "v_mov_b32 v4, 3", "v_mov_b32 v5, 0",
                                       "image_store v[8:11], v[4:5], s[4:11] dmask:0xf unorm glc"}}),
                              4, 4);
    GcnImage image = Image(1, 1, VK_FORMAT_R32G32B32A32_UINT, 4, 4, 1, UintTexels(texels));
    image.storage = true;
    p.images.push_back(image);
    const auto run = TestSupport::RunGcnImageProgram(p);
    ExpectRun(run);
    const u32 texel = (2 * 4 + 1) * 4;
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_EQ(Result(run, c), 1000 + texel + c) << c;
        EXPECT_EQ(ImageDword(run, 0, 3 * 4 + c), 11 + c) << c;
    }
    EXPECT_EQ(ImageDword(run, 0, 2 * 4), 1000u + 8) << "the neighbour keeps its value";
}

// Texel fetches of sampled images by slot kind: a 1D slot reads row 0, array slots take the
// slice after the coordinates, image_load_mip reads the level after them.
TEST_F(ImageRun, LoadsBySlotKind) {
    struct Case {
        const char* name;
        u8 dim;
        u32 width, height, layers, levels;
        std::vector<std::string> lines;
        u32 layer, y, x;
        float levelBase; // markers of level 1 are offset by 1000
    };
    const Case cases[] = {
        {"1D", 0, 4, 1, 1, 1, {"v_mov_b32 v4, 3", "image_load v[0:3], v4, s[4:11] dmask:0xf unorm"}, 0, 0, 3, 0},
        {"1D array", 2, 4, 1, 3, 1,
         {"v_mov_b32 v4, 1", "v_mov_b32 v5, 2", "image_load v[0:3], v[4:5], s[4:11] dmask:0xf unorm da"}, 2, 0, 1, 0},
        {"2D", 1, 4, 4, 1, 1,
         {"v_mov_b32 v4, 2", "v_mov_b32 v5, 3", "image_load v[0:3], v[4:5], s[4:11] dmask:0xf unorm"}, 0, 3, 2, 0},
        {"2D array", 3, 4, 4, 3, 1,
         {"v_mov_b32 v4, 3", "v_mov_b32 v5, 1", "v_mov_b32 v6, 2",
          "image_load v[0:3], v[4:6], s[4:11] dmask:0xf unorm da"}, 2, 1, 3, 0},
        {"2D level 1", 1, 4, 4, 1, 2,
         {"v_mov_b32 v4, 1", "v_mov_b32 v5, 0", "v_mov_b32 v6, 1",
          "image_load_mip v[0:3], v[4:6], s[4:11] dmask:0xf unorm"}, 0, 0, 1, 1000},
    };
    for (const Case& c : cases) {
        GcnImageProgram p = Frame(Concat({c.lines, StoreFour(0)}), c.width, c.height);
        std::vector<float> texels = Markers(c.width, c.height, c.layers);
        if (c.levels == 2) {
            for (float m : Markers(c.width / 2, c.height / 2, c.layers)) {
                texels.push_back(m + 1000.0f);
            }
        }
        GcnImage image = Image(c.dim, 0, VK_FORMAT_R32G32B32A32_SFLOAT, c.width, c.height, c.layers, FloatTexels(texels));
        image.levels = c.levels;
        p.images.push_back(image);
        const auto run = TestSupport::RunGcnImageProgram(p);
        ExpectRun(run);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(ResultFloat(run, i), c.levelBase + Marker(c.layer, c.y, c.x, i)) << c.name << " " << i;
        }
    }
}

// A storage 2D array: the store goes to the slice after the coordinates.
TEST_F(ImageRun, StorageStoreOnAnArray) {
    GcnImageProgram p = Frame({"v_mov_b32 v8, 11", "v_mov_b32 v9, 12", "v_mov_b32 v10, 13", "v_mov_b32 v11, 14",
                               "v_mov_b32 v4, 1", "v_mov_b32 v5, 0", "v_mov_b32 v6, 2",
                               "image_store v[8:11], v[4:6], s[4:11] dmask:0xf unorm glc da"},
                              2, 2);
    GcnImage image = Image(3, 1, VK_FORMAT_R32G32B32A32_UINT, 2, 2, 3, UintTexels(std::vector<u32>(2 * 2 * 3 * 4, 0)));
    image.storage = true;
    p.images.push_back(image);
    const auto run = TestSupport::RunGcnImageProgram(p);
    ExpectRun(run);
    const u32 texel = (2 * 4 + 0 * 2 + 1) * 4;
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_EQ(ImageDword(run, 0, texel + c), 11 + c) << c;
        EXPECT_EQ(ImageDword(run, 0, c), 0u) << "slice 0 untouched";
    }
}

// Store selects and a partial dmask: data components go where the selects name them.
TEST_F(ImageRun, StoreSelectsAndPartialMask) {
    struct Case {
        u16 swizzle;
        const char* store;
        u32 expected[4];
    };
    const u16 selects = 6 | 4 << 3 | 5 << 6 | 7 << 9; // x -> z, y -> x, z -> y, w -> w
    const Case cases[] = {
        {selects, "image_store v[8:11], v[4:5], s[4:11] dmask:0xf unorm glc", {12, 13, 11, 14}},
        {0, "image_store v[8:9], v[4:5], s[4:11] dmask:0x5 unorm glc", {11, 0, 12, 0}},
    };
    for (const Case& c : cases) {
        GcnImageProgram p = Frame({"v_mov_b32 v8, 11", "v_mov_b32 v9, 12", "v_mov_b32 v10, 13", "v_mov_b32 v11, 14",
                                   "v_mov_b32 v4, 0", "v_mov_b32 v5, 0", c.store},
                                  2, 2);
        GcnImage image = Image(1, 1, VK_FORMAT_R32G32B32A32_UINT, 2, 2, 1, UintTexels(std::vector<u32>(16, 77)));
        image.storage = true;
        image.spec.swizzle = c.swizzle;
        p.images.push_back(image);
        const auto run = TestSupport::RunGcnImageProgram(p);
        ExpectRun(run);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(ImageDword(run, 0, i), c.expected[i]) << c.store << " component " << i;
        }
    }
}

// A T# of 20 x 9 on a 40 x 18 image: the size query reports the T#, loads outside it read
// zeros, stores outside it write nothing, negative coordinates are outside too.
TEST_F(ImageRun, StorageDescriptorSmallerThanImage) {
    std::vector<u32> texels(40 * 18 * 4);
    for (u32 i = 0; i < texels.size(); ++i) {
        texels[i] = i;
    }
    GcnImageProgram p = Frame(Concat({{"v_mov_b32 v4, 0", "image_get_resinfo v[0:3], v4, s[4:11] dmask:0xf"},
                                      StoreFour(0),
                                      {"v_mov_b32 v4, 22", "v_mov_b32 v5, 1",
                                       "image_load v[0:3], v[4:5], s[4:11] dmask:0xf unorm"},
                                      StoreFour(16),
                                      {"v_mov_b32 v4, 19", "v_mov_b32 v5, 8",
                                       "image_load v[0:3], v[4:5], s[4:11] dmask:0xf unorm"},
                                      StoreFour(32),
                                      {"v_mov_b32 v4, -1", "v_mov_b32 v5, 0",
                                       "image_load v[0:3], v[4:5], s[4:11] dmask:0xf unorm"},
                                      StoreFour(48),
                                      {"v_mov_b32 v8, 5", "v_mov_b32 v9, 6", "v_mov_b32 v10, 7", "v_mov_b32 v11, 8",
                                       "v_mov_b32 v4, 22", "v_mov_b32 v5, 1",
                                       "image_store v[8:11], v[4:5], s[4:11] dmask:0xf unorm glc",
                                       "v_mov_b32 v4, 3", "v_mov_b32 v5, 1",
                                       "image_store v[8:11], v[4:5], s[4:11] dmask:0xf unorm glc"}}),
                              20, 9);
    GcnImage image = Image(1, 1, VK_FORMAT_R32G32B32A32_UINT, 40, 18, 1, UintTexels(texels));
    image.storage = true;
    image.spec.special = 1;
    p.images.push_back(image);
    const auto run = TestSupport::RunGcnImageProgram(p);
    ExpectRun(run);
    EXPECT_EQ(Result(run, 0), 20u);
    EXPECT_EQ(Result(run, 1), 9u);
    EXPECT_EQ(Result(run, 2), 1u);
    EXPECT_EQ(Result(run, 3), 1u);
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_EQ(Result(run, 4 + c), 0u) << "outside the T#";
        EXPECT_EQ(Result(run, 8 + c), (8 * 40 + 19) * 4 + c) << "last texel inside";
        EXPECT_EQ(Result(run, 12 + c), 0u) << "negative x";
        EXPECT_EQ(ImageDword(run, 0, (1 * 40 + 22) * 4 + c), (1 * 40 + 22) * 4 + c) << "store outside kept";
        EXPECT_EQ(ImageDword(run, 0, (1 * 40 + 3) * 4 + c), 5 + c) << "store inside";
    }
}

// Sampled float image, T# 20 x 9 on 40 x 18: (1, 1) reads the centre of texel (19, 8), (0, 0)
// that of texel (0, 0), even with linear filtering; the size query reports 20 x 9.
TEST_F(ImageRun, SampledDescriptorSmallerThanImage) {
    GcnImageProgram p = Frame(Concat({{"v_mov_b32 v4, 1.0", "v_mov_b32 v5, 1.0",
                                       "image_sample_lz v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf"},
                                      StoreFour(0),
                                      {"v_mov_b32 v4, 0", "v_mov_b32 v5, 0",
                                       "image_sample_lz v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf"},
                                      StoreFour(16),
                                      {"image_get_resinfo v[0:3], v4, s[4:11] dmask:0xf"},
                                      StoreFour(32)}),
                              20, 9);
    GcnImage image = Image(1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 40, 18, 1, FloatTexels(Markers(40, 18, 1)));
    image.spec.special = 1;
    p.images.push_back(image);
    p.samplers.push_back(Sampler(VK_FILTER_LINEAR));
    const auto run = TestSupport::RunGcnImageProgram(p);
    ExpectRun(run);
    for (u32 c = 0; c < 4; ++c) {
        // Markers are 10 y + x; y = 8 and x = 19 overlap digits, which is fine: one texel's value.
        EXPECT_NEAR(ResultFloat(run, c), 80.0f + 19.0f + 0.25f * c, 1e-3f) << c;
        EXPECT_NEAR(ResultFloat(run, 4 + c), 0.25f * c, 1e-3f) << c;
    }
    EXPECT_EQ(Result(run, 8), 20u);
    EXPECT_EQ(Result(run, 9), 9u);
    EXPECT_EQ(Result(run, 10), 1u);
    EXPECT_EQ(Result(run, 11), 1u) << "one level";
}

// Sample coordinates by slot kind: a 1D slot samples the 2D image at t = 0.5, array slots take
// the rounded slice, the unorm bit divides only x and y.
TEST_F(ImageRun, SampleCoordinatesBySlotKind) {
    struct Case {
        const char* name;
        u8 dim;
        u32 width, height, layers;
        std::vector<std::string> lines;
        u32 layer, y, x;
    };
    const Case cases[] = {
        {"1D", 0, 4, 1, 1, {"v_mov_b32 v4, 0x3f200000", "image_sample_lz v[0:3], v4, s[4:11], s[12:15] dmask:0xf"}, 0, 0, 2},
        {"1D array", 2, 4, 1, 3,
         {"v_mov_b32 v4, 0x3e800000", "v_mov_b32 v5, 0x3fcccccd",
          "image_sample_lz v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf da"}, 2, 0, 1},
        {"2D", 1, 4, 4, 1,
         {"v_mov_b32 v4, 0x3f200000", "v_mov_b32 v5, 0x3e000000",
          "image_sample_lz v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf"}, 0, 0, 2},
        {"2D array", 3, 4, 4, 3,
         {"v_mov_b32 v4, 0x3e000000", "v_mov_b32 v5, 0x3f600000", "v_mov_b32 v6, 0x3f99999a",
          "image_sample_lz v[0:3], v[4:6], s[4:11], s[12:15] dmask:0xf da"}, 1, 3, 0},
        {"2D array, unorm", 3, 4, 4, 3,
         {"v_mov_b32 v4, 0x40200000", "v_mov_b32 v5, 0x3fc00000", "v_mov_b32 v6, 2.0",
          "image_sample_lz v[0:3], v[4:6], s[4:11], s[12:15] dmask:0xf unorm da"}, 2, 1, 2},
    };
    for (const Case& c : cases) {
        GcnImageProgram p = Frame(Concat({c.lines, StoreFour(0)}), c.width, c.height);
        p.images.push_back(Image(c.dim, 0, VK_FORMAT_R32G32B32A32_SFLOAT, c.width, c.height, c.layers,
                                 FloatTexels(Markers(c.width, c.height, c.layers))));
        p.samplers.push_back(Sampler(VK_FILTER_NEAREST));
        const auto run = TestSupport::RunGcnImageProgram(p);
        ExpectRun(run);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(ResultFloat(run, i), Marker(c.layer, c.y, c.x, i)) << c.name << " component " << i;
        }
    }
}

// Cube slots: face coordinates in [1, 2] and a face number; each face of a 2 x 2 cube holds its
// own markers. Off-centre coordinates check each face's orientation, and face 7 maps as face 5.
TEST_F(ImageRun, CubeFacesAndOrientation) {
    struct Case {
        u32 face;
        float s, t;
        u32 layer, y, x;
    };
    const Case cases[] = {
        {0, 1.25f, 1.25f, 0, 0, 0}, {1, 1.75f, 1.25f, 1, 0, 1}, {2, 1.25f, 1.75f, 2, 1, 0},
        {3, 1.75f, 1.75f, 3, 1, 1}, {4, 1.25f, 1.75f, 4, 1, 0}, {5, 1.75f, 1.25f, 5, 0, 1},
        {7, 1.25f, 1.25f, 5, 0, 0},
    };
    for (const Case& c : cases) {
        u32 sBits, tBits;
        std::memcpy(&sBits, &c.s, 4);
        std::memcpy(&tBits, &c.t, 4);
        GcnImageProgram p = Frame(Concat({{fmt::format("v_mov_b32 v4, 0x{:x}", sBits),
                                           fmt::format("v_mov_b32 v5, 0x{:x}", tBits),
                                           fmt::format("v_mov_b32 v6, {}.0", c.face),
                                           "image_sample_lz v[0:3], v[4:6], s[4:11], s[12:15] dmask:0xf da"},
                                          StoreFour(0)}),
                                  2, 2);
        p.images.push_back(Image(5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 2, 2, 6, FloatTexels(Markers(2, 2, 6))));
        p.samplers.push_back(Sampler(VK_FILTER_NEAREST));
        const auto run = TestSupport::RunGcnImageProgram(p);
        ExpectRun(run);
        EXPECT_FLOAT_EQ(ResultFloat(run, 0), Marker(c.layer, c.y, c.x, 0)) << "face " << c.face << " s " << c.s;
    }
}

// Levels: explicit lod, lod zero, the plain sample (lod 0 outside pixel shaders) and the bias
// form, whose bias a compute shader drops; the size query at lod 1 halves the size.
TEST_F(ImageRun, SampleLevelsAndSizeQuery) {
    std::vector<float> texels;
    for (u32 i = 0; i < 4 * 4; ++i) {
        texels.insert(texels.end(), {1.0f, 1.0f, 1.0f, 1.0f});
    }
    for (u32 i = 0; i < 2 * 2; ++i) {
        texels.insert(texels.end(), {2.0f, 2.0f, 2.0f, 2.0f});
    }
    GcnImageProgram p = Frame(Concat({{"v_mov_b32 v4, 0.5", "v_mov_b32 v5, 0.5", "v_mov_b32 v6, 1.0",
                                       "image_sample_l v[0:3], v[4:6], s[4:11], s[12:15] dmask:0xf"},
                                      StoreFour(0),
                                      {"image_sample_lz v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf"},
                                      StoreFour(16),
                                      {"image_sample v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf"},
                                      StoreFour(32),
                                      {"v_mov_b32 v4, 4.0", "v_mov_b32 v5, 0.5", "v_mov_b32 v6, 0.5",
                                       "image_sample_b v[0:3], v[4:6], s[4:11], s[12:15] dmask:0xf"},
                                      StoreFour(48),
                                      {"v_mov_b32 v4, 1", "image_get_resinfo v[0:3], v4, s[4:11] dmask:0xf"},
                                      StoreFour(64)}),
                              4, 4);
    GcnImage image = Image(1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, 1, FloatTexels(texels));
    image.levels = 2;
    p.images.push_back(image);
    GcnSampler sampler = Sampler(VK_FILTER_NEAREST);
    p.samplers.push_back(sampler);
    const auto run = TestSupport::RunGcnImageProgram(p);
    ExpectRun(run);
    EXPECT_FLOAT_EQ(ResultFloat(run, 0), 2.0f) << "sample_l lod 1";
    EXPECT_FLOAT_EQ(ResultFloat(run, 4), 1.0f) << "sample_lz";
    EXPECT_FLOAT_EQ(ResultFloat(run, 8), 1.0f) << "sample";
    EXPECT_FLOAT_EQ(ResultFloat(run, 12), 1.0f) << "sample_b: no bias outside pixel shaders";
    EXPECT_EQ(Result(run, 16), 2u);
    EXPECT_EQ(Result(run, 17), 2u);
    EXPECT_EQ(Result(run, 18), 1u);
    EXPECT_EQ(Result(run, 19), 2u) << "levels";
}

// The sampler's forced degamma against the sRGB decoding formula, for 8-bit unorm texels; alpha
// stays as sampled and a T# that is itself sRGB is not decoded again.
TEST_F(ImageRun, ForcedDegammaFollowsTheSrgbCurve) {
    auto srgb = [](float c) {
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    };
    const u8 levels[] = {0, 5, 10, 11, 40, 64, 128, 200, 255};
    for (const bool srgbTsharp : {false, true}) {
        for (const u8 v : levels) {
            GcnImageProgram p = Frame(Concat({{"v_mov_b32 v4, 0.5", "v_mov_b32 v5, 0.5",
                                               "image_sample_lz v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf"},
                                              StoreFour(0)}),
                                      1, 1);
            GcnImage image = Image(1, 0, VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 1, {v, v, v, v});
            image.spec.srgb = srgbTsharp ? 1 : 0;
            p.images.push_back(image);
            GcnSampler sampler = Sampler(VK_FILTER_NEAREST);
            sampler.spec.degamma = 1;
            p.samplers.push_back(sampler);
            const auto run = TestSupport::RunGcnImageProgram(p);
            ExpectRun(run);
            const float c = static_cast<float>(v) / 255.0f;
            const float want = srgbTsharp ? c : srgb(c);
            for (u32 i = 0; i < 3; ++i) {
                EXPECT_NEAR(ResultFloat(run, i), want, 2e-3f) << int(v) << " component " << i;
            }
            EXPECT_NEAR(ResultFloat(run, 3), c, 1e-6f) << "alpha of " << int(v);
        }
    }
}

// A stencil plane bound as 8-bit unsigned reads as unorm: select x = 4 gives stencil / 255 and
// w = 7 gives 1.0, in consecutive registers for dmask 0b1001.
TEST_F(ImageRun, StencilReadAsUnorm) {
    GcnImageProgram p = Frame(Concat({{"v_mov_b32 v0, 0", "v_mov_b32 v1, 0", "v_mov_b32 v4, 0.5", "v_mov_b32 v5, 0.5",
                                       "image_sample_lz v[0:1], v[4:5], s[4:11], s[12:15] dmask:0x9"},
                                      {Store(0, 0), Store(1, 4)}}),
                              1, 1);
    GcnImage image = Image(1, 0, VK_FORMAT_R8G8B8A8_UINT, 1, 1, 1, {51, 0, 0, 0});
    image.spec.forceUint = 1;
    image.spec.swizzle = 4 | 7 << 9;
    p.images.push_back(image);
    p.samplers.push_back(Sampler(VK_FILTER_NEAREST));
    const auto run = TestSupport::RunGcnImageProgram(p);
    ExpectRun(run);
    EXPECT_FLOAT_EQ(ResultFloat(run, 0), 51.0f / 255.0f);
    EXPECT_FLOAT_EQ(ResultFloat(run, 1), 1.0f);
}

// Forms without a translation end it with their texts; a sampler slot outside the list, a
// store to a sampled slot and a load from a cube too.
TEST(ImageTranslation, UnsupportedFormsFailWithTheirTexts) {
    struct Case {
        const char* line;
        u8 dim;
        const char* error;
    };
    const Case cases[] = {
        {"image_sample_d v[0:3], v[4:9], s[4:11], s[12:15] dmask:0xf", 1, "mimg 34 at 0x0"},
        {"image_sample_c_d v[0:3], v[4:9], s[4:11], s[12:15] dmask:0xf", 1, "mimg 42 at 0x0"},
        {"image_sample_o v[0:3], v[4:6], s[4:11], s[12:15] dmask:0xf", 1, "mimg 48 at 0x0"},
        {"image_gather4 v[0:3], v[4:5], s[4:11], s[12:15] dmask:0x1", 1, "mimg 64 at 0x0"},
        {"image_get_lod v[0:1], v[4:5], s[4:11], s[12:15] dmask:0x3", 1, "mimg 96 at 0x0"},
        {"image_load v[0:3], v[4:6], s[4:11] dmask:0xf unorm da", 5, "image_load on a cube"},
        {"image_sample_c_lz v0, v[4:6], s[4:11], s[12:15] dmask:0x1", 6, "mimg 47 at 0x0 compare on multisampled"},
    };
    for (const Case& c : cases) {
        GcnImageProgram p = Frame({c.line}, 4, 4);
        p.images.push_back(Image(c.dim, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, 1, {}));
        p.samplers.push_back(Sampler(VK_FILTER_NEAREST));
        const auto run = TestSupport::RunGcnImageProgram(p);
        EXPECT_FALSE(run.run.translated) << c.line;
        EXPECT_EQ(run.run.error, c.error) << c.line;
    }
}

// Stores need a storage slot, and storage slots take only loads, stores and size queries.
TEST(ImageTranslation, StorageSlotRules) {
    GcnImageProgram cube = Frame({"image_store v[0:3], v[4:6], s[4:11] dmask:0xf unorm glc da"}, 4, 4);
    GcnImage cubeImage = Image(5, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, 6, {});
    cubeImage.storage = true;
    cube.images.push_back(cubeImage);
    EXPECT_EQ(TestSupport::RunGcnImageProgram(cube).run.error, "storage image dimension");

    GcnImageProgram sampleStorage = Frame({"image_store v[0:3], v[4:5], s[4:11] dmask:0xf unorm glc",
                                           "image_sample_lz v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf"},
                                          4, 4);
    GcnImage image = Image(1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, 1, {});
    image.storage = true;
    sampleStorage.images.push_back(image);
    sampleStorage.samplers.push_back(Sampler(VK_FILTER_NEAREST));
    EXPECT_EQ(TestSupport::RunGcnImageProgram(sampleStorage).run.error, "mimg 39 at 0x2 on a storage slot");
}

struct SpirvOp {
    u32 opcode;
    std::vector<u32> operands;
};

std::vector<SpirvOp> Instructions(const Gcn::Words& words) {
    std::vector<SpirvOp> ops;
    for (size_t i = 5; i < words.size();) {
        const u32 count = words[i] >> 16;
        if (count == 0 || i + count > words.size()) {
            break;
        }
        ops.push_back({words[i] & 0xFFFF, std::vector<u32>(words.begin() + i + 1, words.begin() + i + count)});
        i += count;
    }
    return ops;
}

// In a pixel shader the bias form samples with implicit lod and its bias, the plain form with
// implicit lod, sample_l with its lod; one image read in both branches of a program is loaded once,
// as is its sampler.
TEST(ImageTranslation, PixelSampleFormsAndOneLoadPerSlot) {
    GcnImageProgram p = Frame({"v_mov_b32 v4, 0.5", "v_mov_b32 v5, 0.5", "v_mov_b32 v6, 0.5",
                               "s_cmp_eq_u32 s0, 0", "s_cbranch_scc1 4",
                               "image_sample_b v[0:3], v[4:6], s[4:11], s[12:15] dmask:0xf",
                               "exp mrt0 v0, v1, v2, v3",
                               "image_sample v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf",
                               "exp mrt1 v0, v1, v2, v3",
                               "image_sample_l v[0:3], v[4:6], s[4:11], s[12:15] dmask:0xf",
                               "exp mrt2 v0, v1, v2, v3 done vm"},
                              4, 4);
    p.stage = Gcn::Stage::Pixel;
    p.images.push_back(Image(1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, 1, {}));
    p.samplers.push_back(Sampler(VK_FILTER_NEAREST));
    const auto run = TestSupport::RunGcnImageProgram(p);
    ASSERT_TRUE(run.run.translated) << run.run.error;
    const std::vector<SpirvOp> ops = Instructions(run.run.spirv);
    std::map<u32, u32> bindingOf;
    for (const SpirvOp& op : ops) {
        if (op.opcode == spv::OpDecorate && op.operands.size() == 3 && op.operands[1] == spv::DecorationBinding) {
            bindingOf[op.operands[0]] = op.operands[2];
        }
    }
    std::map<u32, u32> chains; // binding -> access chains into its array
    std::vector<std::pair<u32, std::vector<u32>>> samples;
    for (const SpirvOp& op : ops) {
        if (op.opcode == spv::OpAccessChain && bindingOf.contains(op.operands[2])) {
            ++chains[bindingOf[op.operands[2]]];
        }
        if (op.opcode == spv::OpImageSampleImplicitLod || op.opcode == spv::OpImageSampleExplicitLod) {
            samples.push_back({op.opcode, std::vector<u32>(op.operands.begin() + 4, op.operands.end())});
        }
    }
    EXPECT_EQ(chains[0], 1u) << "the 2D float image array";
    EXPECT_EQ(chains[18], 1u) << "the sampler array";
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].first, spv::OpImageSampleImplicitLod);
    ASSERT_EQ(samples[0].second.size(), 2u);
    EXPECT_EQ(samples[0].second[0], u32{spv::ImageOperandsBiasMask});
    EXPECT_EQ(samples[1].first, spv::OpImageSampleImplicitLod);
    EXPECT_TRUE(samples[1].second.empty());
    EXPECT_EQ(samples[2].first, spv::OpImageSampleExplicitLod);
    ASSERT_EQ(samples[2].second.size(), 2u);
    EXPECT_EQ(samples[2].second[0], u32{spv::ImageOperandsLodMask});
}

// Pixel programs draw one triangle over a render target that is read back: an image sampled at
// the interpolated target coordinates lands texel for texel, flat attributes take the provoking
// vertex's values, and the target's class follows colour target 0.
TEST_F(ImageRun, PixelProgramsDrawIntoTheTarget) {
    constexpr u32 kSide = 4;
    const std::vector<std::string> sample = {"v_interp_p1_f32 v4, v0, attr0.x", "v_interp_p2_f32 v4, v1, attr0.x",
                                             "v_interp_p1_f32 v5, v0, attr0.y", "v_interp_p2_f32 v5, v1, attr0.y",
                                             "image_sample v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf",
                                             "exp mrt0 v0, v1, v2, v3 done vm"};
    const std::vector<std::string> flat = {"v_interp_mov_f32 v0, p0, attr1.x", "v_interp_mov_f32 v1, p0, attr1.y",
                                           "v_interp_mov_f32 v2, p0, attr2.z", "v_interp_mov_f32 v3, p0, attr2.w",
                                           "exp mrt0 v0, v1, v2, v3 done vm"};
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool image;
        u8 targetClass;
        // The texel at (x, y), component c.
        u32 (*expected)(u32 x, u32 y, u32 c);
    } cases[] = {
        {"sampled at the interpolated coordinates", sample, true, 0,
         [](u32 x, u32 y, u32 c) { return std::bit_cast<u32>(Marker(0, y, x, c)); }},
        {"flat attributes into a float target", flat, false, 0,
         [](u32, u32, u32 c) { return std::bit_cast<u32>(std::array{1.0f, 10.0f, 120.0f, 130.0f}[c]); }},
        // A uint target takes the exported bits as they are.
        {"flat attributes into a uint target", flat, false, 1,
         [](u32, u32, u32 c) { return std::bit_cast<u32>(std::array{1.0f, 10.0f, 120.0f, 130.0f}[c]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GcnImageProgram p = Frame(c.lines, kSide, kSide);
        p.stage = Gcn::Stage::Pixel;
        p.psInputEna = 1u << 1; // PERSP_CENTER: i, j in v0, v1
        for (u32 k = 0; k < 32; ++k) {
            p.psInputCntl[k] = k;
        }
        p.colFormat = 9; // 32_ABGR
        p.targetClass[0] = c.targetClass;
        p.target = TestSupport::GcnPixelTarget{kSide, kSide};
        if (c.image) {
            p.images.push_back(
                Image(1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, kSide, kSide, 1, FloatTexels(Markers(kSide, kSide, 1))));
            p.samplers.push_back(Sampler(VK_FILTER_NEAREST));
        }
        const auto run = TestSupport::RunGcnImageProgram(p);
        ASSERT_TRUE(run.run.dispatched) << run.run.error;
        ASSERT_EQ(run.target.size(), kSide * kSide * 16u);
        for (u32 y = 0; y < kSide; ++y) {
            for (u32 x = 0; x < kSide; ++x) {
                for (u32 comp = 0; comp < 4; ++comp) {
                    u32 got = 0;
                    std::memcpy(&got, run.target.data() + ((y * kSide + x) * 4 + comp) * 4, 4);
                    EXPECT_EQ(got, c.expected(x, y, comp)) << "texel " << x << "," << y << " component " << comp;
                }
            }
        }
    }
}

// Multisampled slots: loads fetch the sample the address names, plain samples fetch sample 0 at
// the scaled coordinate; the modules validate (lavapipe cannot fill a multisampled image from a
// buffer, so these stay translation checks).
TEST(ImageTranslation, MultisampledLoadsAndSamplesValidate) {
    for (const u8 dim : {u8{6}, u8{7}}) {
        const bool arrayed = dim == 7;
        GcnImageProgram p = Frame({"v_mov_b32 v4, 0", "v_mov_b32 v5, 0", "v_mov_b32 v6, 0", "v_mov_b32 v7, 1",
                                   arrayed ? "image_load v[0:3], v[4:7], s[4:11] dmask:0xf unorm da"
                                           : "image_load v[0:3], v[4:6], s[4:11] dmask:0xf unorm",
                                   "exp mrt0 v0, v1, v2, v3",
                                   arrayed ? "image_sample v[0:3], v[4:6], s[4:11], s[12:15] dmask:0xf da"
                                           : "image_sample v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf",
                                   "exp mrt2 v0, v1, v2, v3 done vm"},
                                  4, 4);
        p.stage = Gcn::Stage::Pixel;
        p.images.push_back(Image(dim, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, 1, {}));
        p.samplers.push_back(Sampler(VK_FILTER_NEAREST));
        const auto run = TestSupport::RunGcnImageProgram(p);
        EXPECT_EQ(run.run.error, "device: pixel programs are only translated and validated") << int(dim);
        u32 fetches = 0;
        for (const SpirvOp& op : Instructions(run.run.spirv)) {
            fetches += op.opcode == spv::OpImageFetch && op.operands.size() == 6 &&
                       op.operands[4] == u32{spv::ImageOperandsSampleMask};
        }
        EXPECT_EQ(fetches, 2u) << int(dim);
    }
}

} // namespace
} // namespace GcnImageTest
