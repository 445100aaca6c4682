#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <squish.h>

#include "game/prompts/block_codec.h"

namespace {

using namespace Zeph::PromptModels;

u16 Colour(const Bc1Block& b, int k) {
    return static_cast<u16>(b[2 * k] | b[2 * k + 1] << 8);
}

u32 Indices(const u8* b) {
    u32 v;
    std::memcpy(&v, b, 4);
    return v;
}

std::array<u8, 48> Flat(u8 r, u8 g, u8 b) {
    std::array<u8, 48> t;
    for (int i = 0; i < 16; ++i) {
        t[3 * i] = r;
        t[3 * i + 1] = g;
        t[3 * i + 2] = b;
    }
    return t;
}

TEST(BlockCodec, EndpointsQuantiseWithTheGreyRule) {
    struct Case {
        u8 r, g, b;
        u16 want;
    } cases[] = {{255, 255, 255, 0xFFDF}, {128, 128, 128, 0x8410}, {255, 0, 0, 0xF800}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        const Bc1Block b = EncodeBc1Block(Flat(c.r, c.g, c.b).data());
        EXPECT_EQ(Colour(b, 0), c.want) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(Colour(b, 1), c.want);
        EXPECT_EQ(Indices(b.data() + 4), 0u);
    }
    std::array<u8, 64> rgba{};
    for (int i = 0; i < 16; ++i) {
        rgba[4 * i + 3] = 77;
    }
    const Bc3Block b3 = EncodeBc3Block(rgba.data());
    EXPECT_EQ(b3[0], 77);
    EXPECT_EQ(b3[1], 77);
    for (int k = 2; k < 8; ++k) {
        EXPECT_EQ(b3[k], 0);
    }
}

TEST(BlockCodec, TiesKeepTheEarlierTexelAndTheLowerIndex) {
    // (100,145,100) and (175,100,135) have the same luma 126415; the one met first is the endpoint.
    auto t = Flat(0, 0, 0);
    const u8 first[3] = {100, 145, 100};
    const u8 second[3] = {175, 100, 135};
    std::memcpy(&t[3 * 4], first, 3);
    std::memcpy(&t[3 * 9], second, 3);
    EXPECT_EQ(Colour(EncodeBc1Block(t.data()), 0), 0x648C);
    std::memcpy(&t[3 * 4], second, 3);
    std::memcpy(&t[3 * 9], first, 3);
    EXPECT_EQ(Colour(EncodeBc1Block(t.data()), 0), 0xAB30);

    // Between white and black, (170,208,255) is as far from entry 0 as from entry 2: it takes 0.
    auto h = Flat(0, 0, 0);
    h[3] = h[4] = h[5] = 255;
    const u8 halfway[3] = {170, 208, 255};
    std::memcpy(&h[6], halfway, 3);
    const Bc1Block b = EncodeBc1Block(h.data());
    EXPECT_EQ(Colour(b, 0), 0xFFDF);
    EXPECT_EQ(Colour(b, 1), 0);
    EXPECT_EQ((Indices(b.data() + 4) >> 4) & 3, 0u);
    EXPECT_EQ((Indices(b.data() + 4) >> 2) & 3, 0u);
    EXPECT_EQ(Indices(b.data() + 4) & 3, 1u);

    std::array<u8, 64> rgba{};
    for (int i = 0; i < 16; ++i) {
        rgba[4 * i + 3] = i % 3 == 0 ? 255 : 0;
    }
    const Bc3Block a = EncodeBc3Block(rgba.data());
    EXPECT_EQ(a[0], 255);
    EXPECT_EQ(a[1], 0);
    u64 bits = 0;
    std::memcpy(&bits, a.data() + 2, 6);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ((bits >> (3 * i)) & 7, i % 3 == 0 ? 0u : 1u) << i;
    }
}

// libsquish and our decoder agree within one level per channel on blocks from either encoder
// (its expansions and thirds round otherwise); a wrong bit layout would be far off.
TEST(BlockCodec, LibsquishReadsOurBlocksAndWeReadItsBlocks) {
    std::mt19937 rng(84);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto check = [](const u8 ours[64], const u8 theirs[64], bool alpha, const char* what) {
        for (int i = 0; i < 16; ++i) {
            for (int ch = 0; ch < (alpha ? 4 : 3); ++ch) {
                ASSERT_LE(std::abs(ours[4 * i + ch] - theirs[4 * i + ch]), 1) << what << " texel " << i;
            }
        }
    };
    for (int round = 0; round < 300; ++round) {
        u8 rgba[64];
        // Mostly smooth blocks with a few outliers, as textures have.
        const int base[4] = {byte(rng), byte(rng), byte(rng), byte(rng)};
        for (int i = 0; i < 16; ++i) {
            for (int ch = 0; ch < 4; ++ch) {
                rgba[4 * i + ch] = static_cast<u8>(round % 4 == 0 ? byte(rng) : std::clamp(base[ch] + byte(rng) / 8 - 16, 0, 255));
            }
        }
        u8 rgb[48];
        for (int i = 0; i < 16; ++i) {
            std::memcpy(rgb + 3 * i, rgba + 4 * i, 3);
        }
        u8 ours[64];
        u8 theirs[64];
        u8 three[48];

        // Our blocks through both decoders.
        const Bc1Block b1 = EncodeBc1Block(rgb);
        DecodeBc1Block(b1.data(), false, three);
        squish::Decompress(theirs, b1.data(), squish::kDxt1);
        for (int i = 0; i < 16; ++i) {
            std::memcpy(ours + 4 * i, three + 3 * i, 3);
        }
        check(ours, theirs, false, "our BC1");
        const Bc3Block b3 = EncodeBc3Block(rgba);
        DecodeBc3Block(b3.data(), ours);
        squish::Decompress(theirs, b3.data(), squish::kDxt5);
        check(ours, theirs, true, "our BC3");

        // Its blocks, three-colour ones included, through both decoders.
        u8 sb1[8];
        squish::Compress(rgba, sb1, squish::kDxt1 | squish::kColourRangeFit);
        if (round % 3 == 0) {
            // Swapped endpoints select the three-colour mode (c0 <= c1).
            u8 swapped[8];
            std::memcpy(swapped, sb1 + 2, 2);
            std::memcpy(swapped + 2, sb1, 2);
            std::memcpy(swapped + 4, sb1 + 4, 4);
            std::memcpy(sb1, swapped, 8);
        }
        DecodeBc1Block(sb1, false, three);
        squish::Decompress(theirs, sb1, squish::kDxt1);
        for (int i = 0; i < 16; ++i) {
            std::memcpy(ours + 4 * i, three + 3 * i, 3);
        }
        check(ours, theirs, false, "its BC1");
        u8 sb3[16];
        squish::Compress(rgba, sb3, squish::kDxt5 | squish::kColourRangeFit);
        if (round % 3 == 0) {
            std::swap(sb3[0], sb3[1]); // the six-value alpha mode with 0 and 255
        }
        DecodeBc3Block(sb3, ours);
        squish::Decompress(theirs, sb3, squish::kDxt5);
        check(ours, theirs, true, "its BC3");
    }
}

TEST(BlockCodec, ChainSizes) {
    struct Case {
        u32 w, h, mips;
        bool bc3;
        u64 want;
    } cases[] = {
        {1024, 1024, 11, false, 699064}, {5, 3, 3, false, 4 * 8}, {5, 3, 3, true, 4 * 16},
        {64, 64, 7, true, 5488},         {16, 8, 0, false, 0},    {1, 1, 0xFFFFFFFFu, false, 0xFFFFFFFFull * 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MipChainSize(c.w, c.h, c.mips, c.bc3), c.want) << c.w << "x" << c.h << " " << c.mips;
    }
}

// Decodes the texel at level pixel (x, y) of a chain.
std::array<u8, 4> Texel(const std::vector<u8>& chain, u32 w, u32 h, u32 level, u32 x, u32 y, bool bc3) {
    const u64 offset = MipChainSize(w, h, level, bc3);
    const u32 lw = std::max(1u, w >> level);
    const u32 bx = std::max(1u, (lw + 3) / 4);
    const u8* block = chain.data() + offset + (static_cast<u64>(y / 4) * bx + x / 4) * (bc3 ? 16 : 8);
    u8 texels[64];
    std::array<u8, 4> out{0, 0, 0, 255};
    const u32 t = (y % 4) * 4 + x % 4;
    if (bc3) {
        DecodeBc3Block(block, texels);
        std::memcpy(out.data(), texels + 4 * t, 4);
    } else {
        DecodeBc1Block(block, false, texels);
        std::memcpy(out.data(), texels + 3 * t, 3);
    }
    return out;
}

TEST(BlockCodec, PatchRegionsReachesEveryLevel) {
    const std::vector<u8> chain(MipChainSize(16, 16, 5, false), 0);
    const u8 white[3] = {255, 255, 255};
    const PixelPatch dot{5, 5, 6, 6, white, 3};
    const std::vector<u8> out = PatchBc1Regions(chain.data(), chain.size(), 16, 16, 5, &dot, 1);
    ASSERT_EQ(out.size(), chain.size());
    for (u32 level = 0; level < 5; ++level) {
        EXPECT_EQ(Texel(out, 16, 16, level, 5 >> level, 5 >> level, false)[0], 255) << level;
    }
    EXPECT_EQ(Texel(out, 16, 16, 0, 4, 5, false)[0], 0) << "its neighbour keeps its value";

    // Patches that do not fit are left out; the others still apply.
    std::vector<u8> two(6, 255);
    const PixelPatch bad[] = {
        {14, 0, 17, 1, two.data(), 9},  // past the edge
        {0, 0, 2, 1, two.data(), 5},    // byte count one short
        {3, 0, 3, 1, two.data(), 0},    // empty
    };
    EXPECT_EQ(PatchBc1Regions(chain.data(), chain.size(), 16, 16, 5, bad, 3), chain);
    EXPECT_TRUE(PatchBc1Regions(chain.data(), chain.size() - 1, 16, 16, 5, &dot, 1).empty());
    EXPECT_TRUE(PatchBc1Regions(chain.data(), 0, 16, 16, 0, &dot, 1).empty());
}

TEST(BlockCodec, PatchRegionsKeepsTheOriginParityWhenItShrinks) {
    // x0 = 732 lies at 183 on level 2 and 91 on level 3: level-3 column i averages level-2
    // columns 2i - 1 and 2i (clamped), so its first pixel takes columns 0 and 1, its second 1 and 2.
    // (Each level-3 block then holds one patched alpha beside zeros, which BC3 keeps exactly.)
    const u32 w = 1024;
    const u32 h = 4;
    const std::vector<u8> chain(MipChainSize(w, h, 4, true), 0);
    std::vector<u8> pixels(16 * 4 * 4, 0);
    const u8 alpha[4] = {0, 80, 160, 240}; // per group of four level-0 columns: level-2 columns
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            pixels[(y * 16 + x) * 4 + 3] = alpha[x / 4];
        }
    }
    const PixelPatch patch{732, 0, 748, 4, pixels.data(), pixels.size()};
    const std::vector<u8> out = PatchRegions(chain.data(), chain.size(), w, h, 4, &patch, 1, true);
    ASSERT_EQ(out.size(), chain.size());
    EXPECT_EQ(Texel(out, w, h, 3, 91, 0, true)[3], 40);
    EXPECT_EQ(Texel(out, w, h, 3, 92, 0, true)[3], 120);
}

} // namespace
