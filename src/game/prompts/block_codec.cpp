/*
 * Encodes and decodes 4×4 texel blocks with integer arithmetic and writes pixel rectangles into
 * compressed mip chains. PatchRegions first checks the chain against MipChainSize, then applies
 * the patches in list order to one copy. For each level it decodes the touched blocks, overwrites
 * the covered texels and encodes the blocks again, then halves the patch pixels for the level
 * below. The size check and the level walk share LevelSide and Blocks, so both must keep the same
 * rounding or the level offsets go wrong. No state is kept between calls.
 */
#include "game/prompts/block_codec.h"

#include <algorithm>
#include <cstring>

namespace Zeph::PromptModels {

namespace {

// C++ leaves a 32-bit shift by 32 or more undefined, and a level number can be that large, so such
// shifts give 0 here.
u32 Shr(u32 v, u32 shift) {
    return shift >= 32 ? 0 : v >> shift;
}

// A side never drops below one pixel: 5 gives 2 at level 1, 1 at level 2 and still 1 at level 3,
// where the plain shift would give 0.
u32 LevelSide(u32 side, u32 level) {
    return std::max<u32>(1, Shr(side, level));
}

// Rounds up, since a partly filled block is stored whole: a side of 5 takes 2 blocks.
u32 Blocks(u32 side) {
    return std::max<u32>(1, (side + 3) / 4);
}

u16 Quantise565(const u8* t) {
    // Adding 127 before the division by 255 rounds to the nearest step: 100 becomes 3227 / 255 =
    // 12.
    const u32 r = (t[0] * 31u + 127) / 255;
    const u32 b = (t[2] * 31u + 127) / 255;
    // A grey endpoint keeps its green step tied to red and blue, so it decodes grey.
    const u32 g = t[0] == t[1] && t[1] == t[2] ? 2 * r : (t[1] * 63u + 127) / 255;
    return static_cast<u16>(r << 11 | g << 5 | b);
}

void Expand565(u16 c, u32 out[3]) {
    out[0] = ((c >> 11) & 31u) * 255 / 31;
    out[1] = ((c >> 5) & 63u) * 255 / 63;
    out[2] = (c & 31u) * 255 / 31;
}

// The low byte comes first, matching how EncodeBc1Block stores its endpoints.
u16 ReadU16(const u8* p) {
    return static_cast<u16>(p[0] | p[1] << 8);
}

} // namespace

Bc1Block EncodeBc1Block(const u8 rgb[48]) {
    // Luma is in integer thousandths, so picking the endpoints involves no floating-point
    // rounding.
    const auto luma = [&](int i) {
        const u8* t = rgb + 3 * i;
        return 299 * t[0] + 587 * t[1] + 114 * t[2];
    };
    int dark = 0;
    int bright = 0;
    int dark_luma = luma(0);
    int bright_luma = dark_luma;
    for (int i = 1; i < 16; ++i) {
        const int l = luma(i);
        // Strict comparisons keep the earliest texel on a tie, which makes the choice of endpoints
        // repeatable.
        if (l < dark_luma) {
            dark = i;
            dark_luma = l;
        }
        if (l > bright_luma) {
            bright = i;
            bright_luma = l;
        }
    }
    const u16 a = Quantise565(rgb + 3 * dark);
    const u16 b = Quantise565(rgb + 3 * bright);
    Bc1Block out{};
    // The order is by packed value, not by luma. With c0 above c1, DecodeBc1Block picks the
    // four-colour palette even without its flag, and that is the palette the indices below are
    // chosen from.
    const u16 c0 = std::max(a, b);
    const u16 c1 = std::min(a, b);
    out[0] = static_cast<u8>(c0);
    out[1] = static_cast<u8>(c0 >> 8);
    out[2] = static_cast<u8>(c1);
    out[3] = static_cast<u8>(c1 >> 8);
    // Equal endpoints leave every index at 0, which selects c0 in either palette mode, so the
    // block decodes to one flat colour.
    if (c0 == c1) {
        return out;
    }
    u32 e0[3];
    u32 e1[3];
    Expand565(c0, e0);
    Expand565(c1, e1);
    s32 palette[4][3];
    for (int ch = 0; ch < 3; ++ch) {
        palette[0][ch] = static_cast<s32>(e0[ch]);
        palette[1][ch] = static_cast<s32>(e1[ch]);
        // Entries 2 and 3 lie one and two thirds of the way from c0 to c1: channel ends 255 and 0
        // give 170 and 85.
        palette[2][ch] = static_cast<s32>((2 * e0[ch] + e1[ch]) / 3);
        palette[3][ch] = static_cast<s32>((e0[ch] + 2 * e1[ch]) / 3);
    }
    u32 indices = 0;
    for (int i = 0; i < 16; ++i) {
        const u8* t = rgb + 3 * i;
        u32 best = 0;
        s32 best_distance = 0;
        for (u32 e = 0; e < 4; ++e) {
            s32 d = 0;
            for (int ch = 0; ch < 3; ++ch) {
                const s32 diff = t[ch] - palette[e][ch];
                d += diff * diff;
            }
            // Entry 0 always seeds the search, and a later entry must be strictly nearer to
            // replace it, so ties go to the lowest index.
            if (e == 0 || d < best_distance) {
                best = e;
                best_distance = d;
            }
        }
        // Two bits per texel, with texel 0 in the lowest bits; DecodeBc1Block shifts them out in
        // the same order.
        indices |= best << (2 * i);
    }
    std::memcpy(out.data() + 4, &indices, 4);
    return out;
}

// Splits the texels into an alpha half (bytes 0 to 7) and a colour half (bytes 8 to 15) that are
// encoded independently. Fully transparent texels therefore still influence the colour endpoints.
Bc3Block EncodeBc3Block(const u8 rgba[64]) {
    u8 rgb[48];
    u8 hi = rgba[3];
    u8 lo = rgba[3];
    for (int i = 0; i < 16; ++i) {
        std::memcpy(rgb + 3 * i, rgba + 4 * i, 3);
        hi = std::max(hi, rgba[4 * i + 3]);
        lo = std::min(lo, rgba[4 * i + 3]);
    }
    Bc3Block out{};
    out[0] = hi;
    out[1] = lo;
    // Storing hi first selects the eight-value alpha ramp in the decoder. When hi equals lo the
    // indices stay 0, which reads back as hi in either mode.
    if (hi != lo) {
        u32 palette[8] = {hi, lo};
        for (u32 k = 1; k <= 6; ++k) {
            // Six steps between the ends, rounded to nearest: for hi 255 and lo 0, k = 1 gives
            // 1533 / 7 = 219 and k = 6 gives 258 / 7 = 36.
            palette[k + 1] = ((7 - k) * hi + k * lo + 3) / 7;
        }
        u64 bits = 0;
        for (int i = 0; i < 16; ++i) {
            const s32 a = rgba[4 * i + 3];
            u64 best = 0;
            s32 best_distance = 0;
            for (u32 e = 0; e < 8; ++e) {
                const s32 d = std::abs(a - static_cast<s32>(palette[e]));
                if (e == 0 || d < best_distance) {
                    best = e;
                    best_distance = d;
                }
            }
            bits |= best << (3 * i);
        }
        // Sixteen 3-bit indices fill exactly 48 bits; writing them byte by byte keeps the layout
        // independent of the host's byte order.
        for (int k = 0; k < 6; ++k) {
            out[2 + k] = static_cast<u8>(bits >> (8 * k));
        }
    }
    const Bc1Block colour = EncodeBc1Block(rgb);
    std::memcpy(out.data() + 8, colour.data(), colour.size());
    return out;
}

void DecodeBc1Block(const u8 block[8], bool four_colour, u8 rgb[48]) {
    const u16 c0 = ReadU16(block);
    const u16 c1 = ReadU16(block + 2);
    u32 e0[3];
    u32 e1[3];
    Expand565(c0, e0);
    Expand565(c1, e1);
    u8 palette[4][3];
    // The colour half of a BC3 block has no three-colour mode, so the flag overrides the order of
    // the endpoints.
    const bool four = four_colour || c0 > c1;
    for (int ch = 0; ch < 3; ++ch) {
        palette[0][ch] = static_cast<u8>(e0[ch]);
        palette[1][ch] = static_cast<u8>(e1[ch]);
        if (four) {
            palette[2][ch] = static_cast<u8>((2 * e0[ch] + e1[ch] + 1) / 3);
            palette[3][ch] = static_cast<u8>((e0[ch] + 2 * e1[ch] + 1) / 3);
        } else {
            // In three-colour mode entry 2 is the midpoint and entry 3 is black; the RGB output
            // has no place for transparency.
            palette[2][ch] = static_cast<u8>((e0[ch] + e1[ch]) / 2);
            palette[3][ch] = 0;
        }
    }
    u32 indices;
    std::memcpy(&indices, block + 4, 4);
    for (int i = 0; i < 16; ++i) {
        std::memcpy(rgb + 3 * i, palette[(indices >> (2 * i)) & 3], 3);
    }
}

void DecodeBc3Block(const u8 block[16], u8 rgba[64]) {
    const u32 a0 = block[0];
    const u32 a1 = block[1];
    u8 palette[8] = {static_cast<u8>(a0), static_cast<u8>(a1)};
    if (a0 > a1) {
        for (u32 k = 1; k <= 6; ++k) {
            palette[k + 1] = static_cast<u8>(((7 - k) * a0 + k * a1 + 3) / 7);
        }
    } else {
        // With a0 not above a1 only four steps are interpolated, and the last two entries are
        // fixed at 0 and 255. For a0 = 0 and a1 = 255, k = 1 gives 257 / 5 = 51.
        for (u32 k = 1; k <= 4; ++k) {
            palette[k + 1] = static_cast<u8>(((5 - k) * a0 + k * a1 + 2) / 5);
        }
        palette[6] = 0;
        palette[7] = 255;
    }
    u64 bits = 0;
    for (int k = 0; k < 6; ++k) {
        bits |= static_cast<u64>(block[2 + k]) << (8 * k);
    }
    u8 rgb[48];
    DecodeBc1Block(block + 8, true, rgb);
    for (int i = 0; i < 16; ++i) {
        std::memcpy(rgba + 4 * i, rgb + 3 * i, 3);
        rgba[4 * i + 3] = palette[(bits >> (3 * i)) & 7];
    }
}

// BC1 fills only the first 48 bytes of `texels`, packed 3 bytes apart, so callers must step by the
// format's pixel size.
void DecodeBlock(const u8* block, bool bc3, u8 texels[64]) {
    if (bc3) {
        DecodeBc3Block(block, texels);
    } else {
        DecodeBc1Block(block, false, texels);
    }
}

u64 MipChainSize(u32 width, u32 height, u32 mips, bool bc3) {
    const u64 block = bc3 ? 16 : 8;
    u64 total = 0;
    for (u32 l = 0; l < mips; ++l) {
        const u32 w = LevelSide(width, l);
        const u32 h = LevelSide(height, l);
        // An 8×8 BC1 chain of 4 levels adds 32 + 8 + 8 bytes, then returns here at l = 3 with one
        // more block: 56. Zero sides count as 1, and zero levels give 0.
        if (w == 1 && h == 1) {
            // Every further level is one block; a huge count must not loop.
            return total + static_cast<u64>(mips - l) * block;
        }
        total += static_cast<u64>(Blocks(w)) * Blocks(h) * block;
    }
    return total;
}

std::vector<u8> PatchRegions(const u8* chain, u64 size, u32 width, u32 height, u32 mips, const PixelPatch* patches,
                             size_t patch_count, bool bc3) {
    // Everything below addresses `out` by offsets that add up to this size, so a mismatch must
    // stop here, before the chain is read.
    if (size != MipChainSize(width, height, mips, bc3) || (size != 0 && chain == nullptr)) {
        return {};
    }
    std::vector<u8> out(chain, chain + size);
    const u32 pixel = bc3 ? 4 : 3;
    const u32 block_bytes = bc3 ? 16 : 8;
    std::vector<u8> region;
    std::vector<u8> next;
    for (size_t p = 0; p < patch_count; ++p) {
        const PixelPatch& patch = patches[p];
        // The rectangle must be non-empty and inside level 0, and its byte count exact, because
        // the region is later indexed from these coordinates without further checks.
        if (!(patch.x0 < patch.x1 && patch.y0 < patch.y1 && patch.x1 <= width && patch.y1 <= height) ||
            patch.pixels == nullptr ||
            patch.byte_count != static_cast<u64>(patch.x1 - patch.x0) * (patch.y1 - patch.y0) * pixel) {
            continue;
        }
        // `region` holds the patch's pixels at the current level, tightly packed in rows of box_w;
        // it is replaced by the halved version at the end of each level.
        region.assign(patch.pixels, patch.pixels + patch.byte_count);
        u64 level_offset = 0;
        for (u32 l = 0; l < mips; ++l) {
            const u32 w = LevelSide(width, l);
            const u32 h = LevelSide(height, l);
            const u32 bx = Blocks(w);
            const u32 by = Blocks(h);
            const u32 box_x0 = Shr(patch.x0, l);
            const u32 box_y0 = Shr(patch.y0, l);
            // Keeps at least one pixel in the box when both edges shift to the same value: [4, 6)
            // at level 3 becomes [0, 1).
            const u32 box_x1 = std::max(Shr(patch.x1, l), box_x0 + 1);
            const u32 box_y1 = std::max(Shr(patch.y1, l), box_y0 + 1);
            const u32 box_w = box_x1 - box_x0;
            // The block limits matter for odd sizes. With width 17 and x0 = 16, level 2 is 4
            // pixels wide but the box starts at 4, in block 1 of a one-block row; without the
            // limit the write would land in another row or level.
            for (u32 block_y = box_y0 / 4; block_y <= (box_y1 - 1) / 4 && block_y < by; ++block_y) {
                for (u32 block_x = box_x0 / 4; block_x <= (box_x1 - 1) / 4 && block_x < bx; ++block_x) {
                    u8* dst = out.data() + level_offset + (static_cast<u64>(block_y) * bx + block_x) * block_bytes;
                    u8 texels[64];
                    // Decoding first preserves the texels of an edge block that the patch does not
                    // cover. They are encoded again with the new ones and may shift slightly,
                    // while untouched blocks keep their exact bytes.
                    DecodeBlock(dst, bc3, texels);
                    for (u32 t = 0; t < 16; ++t) {
                        const u32 x = block_x * 4 + t % 4;
                        const u32 y = block_y * 4 + t / 4;
                        if (x >= box_x0 && x < box_x1 && y >= box_y0 && y < box_y1) {
                            const u64 src = (static_cast<u64>(y - box_y0) * box_w + (x - box_x0)) * pixel;
                            std::memcpy(texels + t * pixel, region.data() + src, pixel);
                        }
                    }
                    if (bc3) {
                        const Bc3Block b = EncodeBc3Block(texels);
                        std::memcpy(dst, b.data(), b.size());
                    } else {
                        const Bc1Block b = EncodeBc1Block(texels);
                        std::memcpy(dst, b.data(), b.size());
                    }
                }
            }
            level_offset += static_cast<u64>(bx) * by * block_bytes;
            if (l + 1 == mips) {
                break;
            }
            // The next level's region, a 2×2 box filter over this one with its origin's parity.
            const u32 nx0 = Shr(patch.x0, l + 1);
            const u32 ny0 = Shr(patch.y0, l + 1);
            const u32 nw = std::max(Shr(patch.x1, l + 1), nx0 + 1) - nx0;
            const u32 nh = std::max(Shr(patch.y1, l + 1), ny0 + 1) - ny0;
            const u32 box_h = box_y1 - box_y0;
            next.assign(static_cast<size_t>(nw) * nh * pixel, 0);
            // Maps pixel i of the next level to two neighbouring region columns or rows, clamped
            // to the region. With box_x0 = 5 and nx0 = 2, i = 1 gives 4 - 5 + 2 = 1, so columns 1
            // and 2, which are level pixels 6 and 7. A region one pixel wide yields 0 twice.
            const auto source = [](u32 origin2, u32 origin, u32 i, u32 extent) {
                const s64 first = std::clamp<s64>(static_cast<s64>(origin2) - origin + 2 * static_cast<s64>(i), 0,
                                                  static_cast<s64>(extent) - 1);
                const s64 second = std::min<s64>(first + 1, static_cast<s64>(extent) - 1);
                return std::pair{static_cast<u32>(first), static_cast<u32>(second)};
            };
            for (u32 k = 0; k < nh; ++k) {
                const auto [r0, r1] = source(2 * ny0, box_y0, k, box_h);
                for (u32 i = 0; i < nw; ++i) {
                    const auto [c0, c1] = source(2 * nx0, box_x0, i, box_w);
                    const u8* a = region.data() + (static_cast<size_t>(r0) * box_w + c0) * pixel;
                    const u8* b = region.data() + (static_cast<size_t>(r0) * box_w + c1) * pixel;
                    const u8* c = region.data() + (static_cast<size_t>(r1) * box_w + c0) * pixel;
                    const u8* d = region.data() + (static_cast<size_t>(r1) * box_w + c1) * pixel;
                    u8* o = next.data() + (static_cast<size_t>(k) * nw + i) * pixel;
                    for (u32 ch = 0; ch < pixel; ++ch) {
                        // The 2 rounds the average of four to nearest, and the largest sum, 1022,
                        // still shifts down to 255.
                        o[ch] = static_cast<u8>((a[ch] + b[ch] + c[ch] + d[ch] + 2) >> 2);
                    }
                }
            }
            // nw and nh follow the same formula as the box sizes of the next round, so the swapped
            // region already has the row length that round expects.
            region.swap(next);
        }
    }
    return out;
}

std::vector<u8> PatchBc1Regions(const u8* chain, u64 size, u32 width, u32 height, u32 mips,
                                const PixelPatch* patches, size_t patch_count) {
    // Copies only the descriptors; the pixel pointers in them must stay valid for the whole call.
    const std::vector<PixelPatch> own(patches, patches + patch_count);
    return PatchRegions(chain, size, width, height, mips, own.data(), own.size(), false);
}

} // namespace Zeph::PromptModels
