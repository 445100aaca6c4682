// The keyboard images of the prompt textures: the base image relabelled in place, or a new image
// of key caps, flat labels or one round label with its own mip chain.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "game/prompts/block_codec.h"
#include "game/prompts/face_clearing.h"
#include "game/prompts/label_painting.h"
#include "game/prompts/live/live_update.h"
#include "game/prompts/pixel_math.h"
#include "game/prompts/prompt_textures.h"

namespace Zeph::PromptModels {

namespace {

constexpr u8 kKeycapInk[3] = {250, 245, 229};

std::string KeyLabelOf(std::string_view action) {
    const BuilderLinks& b = Builder();
    return b.key_label ? b.key_label(action) : std::string{};
}

// The end coordinates are exclusive, so x1 may equal the width. Empty or reversed regions are
// refused, which keeps the sizes computed from them positive.
bool Valid(const PromptRegion& r, u32 width, u32 height) {
    return r.x0 < r.x1 && r.y0 < r.y1 && r.x1 <= width && r.y1 <= height;
}

// The lowest byte comes first: 0x00C08040 gives 0x40, 0x80, 0xC0.
void Colour(u32 packed, u8 out[3]) {
    for (int k = 0; k < 3; ++k) {
        out[k] = static_cast<u8>(packed >> (8 * k));
    }
}

// Clears the button faces in the base image, paints each key label over its cleared face and
// patches the results back. Rects and labels are filled together, so one index stands for the same
// region in both.
std::vector<u8> RelabelBase(const PromptTexture& t) {
    const BuilderLinks& b = Builder();
    std::vector<FaceRect> rects;
    std::vector<std::string> labels;
    for (const PromptRegion& r : t.regions) {
        if (Valid(r, t.width, t.height)) {
            rects.push_back({r.x0, r.y0, r.x1, r.y1});
            labels.push_back(KeyLabelOf(r.name));
        }
    }
    const std::vector<std::vector<u8>> faces = ClearButtonFaces(
        t.baseImage.data(), t.baseImage.size(), static_cast<s32>(t.width), static_cast<s32>(t.height), rects.data(),
        rects.size());
    std::vector<std::vector<u8>> painted;
    std::vector<PixelPatch> patches;
    // Fewer faces than rects may come back. Painted images keep the order of the rects, so
    // painted[i] still belongs to rects[i] below.
    for (size_t i = 0; i < faces.size() && i < rects.size(); ++i) {
        const s32 w = rects[i].x1 - rects[i].x0;
        const s32 h = rects[i].y1 - rects[i].y0;
        const std::vector<u8> mask = b.label_mask ? b.label_mask(labels[i], w, h, 0.39, 0.65, 0.52)
                                                  : std::vector<u8>(static_cast<size_t>(w) * h, 0);
        painted.push_back(PaintLabel(faces[i].data(), faces[i].size(), mask.data(), mask.size(), w, h));
    }
    for (size_t i = 0; i < painted.size(); ++i) {
        patches.push_back({static_cast<u16>(rects[i].x0), static_cast<u16>(rects[i].y0),
                           static_cast<u16>(rects[i].x1), static_cast<u16>(rects[i].y1), painted[i].data(),
                           painted[i].size()});
    }
    return PatchBc1Regions(t.baseImage.data(), t.baseImage.size(), t.width, t.height, t.mipCount, patches.data(),
                           patches.size());
}

// The n × n RGB round label: the key's text in an orange ring. Empty when no image fits.
std::vector<u8> RoundLabel(std::string_view label, u32 n) {
    const BuilderLinks& b = Builder();
    std::string text(label);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    const s32 side = static_cast<s32>(n);
    std::vector<u8> mask;
    // The glyph map is used only if it has every character of the label; otherwise the mask stays
    // empty and render_label gets its turn below.
    const GlyphMap* glyphs = b.glyphs ? b.glyphs() : nullptr;
    if (glyphs != nullptr && !text.empty() && b.render_glyph_label &&
        std::all_of(text.begin(), text.end(), [glyphs](char c) { return glyphs->count(c) != 0; })) {
        // A trial rendering at scale 0.5, used only to measure how large the text's ink turns out.
        const std::vector<u8> probe = b.render_glyph_label(*glyphs, text, side, side, 0.5, 0.5, false, 0.39);
        // The bounds start inside out, so a probe without any pixel of 128 or more, or of the
        // wrong size, fails the test after the loops.
        s32 min_x = side, max_x = -1, min_y = side, max_y = -1;
        for (s32 y = 0; y < side; ++y) {
            for (s32 x = 0; x < side; ++x) {
                if (probe.size() == static_cast<size_t>(side) * side &&
                    probe[static_cast<size_t>(y) * side + x] >= 128) {
                    min_x = std::min(min_x, x);
                    max_x = std::max(max_x, x);
                    min_y = std::min(min_y, y);
                    max_y = std::max(max_y, y);
                }
            }
        }
        if (max_x > min_x && max_y > min_y) {
            // Scales the text so that the diagonal of its ink box is 67.94 / 128 of the side,
            // whatever the label's length. For n = 128, a probe box of 40 × 30 has a diagonal of
            // 50, so s = 67.94 / 50 * 0.5, about 0.68.
            const double s = (n * 67.94 / 128) / std::hypot(max_x - min_x + 1, max_y - min_y + 1) * 0.5;
            mask = b.render_glyph_label(*glyphs, text, side, side, s, s, false, 0.39);
        }
    }
    // This is also true for a mask with no elements, so a skipped glyph rendering and a blank one
    // both lead to the fallback.
    const bool empty = std::none_of(mask.begin(), mask.end(), [](u8 v) { return v != 0; });
    if (empty && b.render_label) {
        mask = b.render_label(text, side, side, 0.23885156f, 0.47770312f, false);
    }
    // The loop below reads one mask byte per pixel. If neither renderer gave a mask, the zeros
    // leave the plain ring.
    mask.resize(static_cast<size_t>(side) * side, 0);
    FloatImage ring;
    DrawRingImage(ring, side, 43.0, 49.0);
    std::vector<u8> out(static_cast<size_t>(side) * side * 3);
    for (size_t i = 0; i < static_cast<size_t>(side) * side; ++i) {
        const double a = mask[i] / 255.0;
        constexpr double ink[3] = {255, 108, 0};
        for (int k = 0; k < 3; ++k) {
            out[3 * i + k] = ToByte((1 - a) * ring.pixels[3 * i + k] + ink[k] * a);
        }
    }
    return out;
}

// Encodes the level into 4 × 4 blocks, halves it and repeats, appending the levels from largest to
// smallest. Four bytes per pixel select BC3, otherwise BC1. Both sides must be at least 1, because
// w - 1 and h - 1 are unsigned.
std::vector<u8> EncodeChain(std::vector<u8> level, u32 width, u32 height, u32 mips, u32 bpp) {
    std::vector<u8> out;
    u32 w = width;
    u32 h = height;
    for (u32 l = 0; l < mips; ++l) {
        const u32 bx = std::max(1u, (w + 3) / 4);
        const u32 by = std::max(1u, (h + 3) / 4);
        for (u32 y = 0; y < by; ++y) {
            for (u32 x = 0; x < bx; ++x) {
                u8 texels[64];
                for (u32 j = 0; j < 4; ++j) {
                    for (u32 i = 0; i < 4; ++i) {
                        // Blocks reaching past the edge repeat the last column or row. With w = 10
                        // there are three blocks across, and the third reads columns 8, 9, 9, 9.
                        const u32 col = std::min(4 * x + i, w - 1);
                        const u32 row = std::min(4 * y + j, h - 1);
                        std::memcpy(texels + (4 * j + i) * bpp, level.data() + (size_t{row} * w + col) * bpp, bpp);
                    }
                }
                if (bpp == 4) {
                    const Bc3Block block = EncodeBc3Block(texels);
                    out.insert(out.end(), block.begin(), block.end());
                } else {
                    const Bc1Block block = EncodeBc1Block(texels);
                    out.insert(out.end(), block.begin(), block.end());
                }
            }
        }
        const u32 nw = std::max(1u, w / 2);
        const u32 nh = std::max(1u, h / 2);
        std::vector<u8> next(size_t{nw} * nh * bpp);
        for (u32 y = 0; y < nh; ++y) {
            for (u32 x = 0; x < nw; ++x) {
                // On a side that is already 1 pixel long, both samples fall on that same pixel.
                const u32 c0 = std::min(2 * x, w - 1), c1 = std::min(2 * x + 1, w - 1);
                const u32 r0 = std::min(2 * y, h - 1), r1 = std::min(2 * y + 1, h - 1);
                for (u32 k = 0; k < bpp; ++k) {
                    const auto p = [&](u32 c, u32 r) { return u32{level[(size_t{r} * w + c) * bpp + k]}; };
                    // Mean of four pixels, with the 2 added to round to nearest: 10, 10, 11 and 11
                    // give 44 >> 2 = 11.
                    next[(size_t{y} * nw + x) * bpp + k] =
                        static_cast<u8>((p(c0, r0) + p(c1, r0) + p(c0, r1) + p(c1, r1) + 2) >> 2);
                }
            }
        }
        level = std::move(next);
        w = nw;
        h = nh;
    }
    return out;
}

// Bit 0 of the flags selects RGBA key caps and bit 2 the round label; with neither set, flat
// labels are drawn in the two label colours. The canvas is finished at full size before
// EncodeChain derives the smaller levels.
std::vector<u8> DrawFromScratch(const PromptTexture& t) {
    const BuilderLinks& b = Builder();
    const bool rgba = (t.flags & 1) != 0;
    const bool round = (t.flags & 4) != 0;
    // A round label fills a square RGB canvas; any other shape has no keyboard image.
    if (round && (rgba || t.width != t.height)) {
        return {};
    }
    const u32 bpp = rgba ? 4 : 3;
    u8 colour1[3];
    u8 colour2[3];
    Colour(State().labelColours[0], colour1);
    Colour(State().labelColours[1], colour2);
    std::vector<u8> canvas(size_t{t.width} * t.height * bpp);
    for (size_t i = 0; i < size_t{t.width} * t.height; ++i) {
        if (rgba) {
            // Alpha 0 keeps the area around the key caps transparent.
            const u8 ground[4] = {16, 16, 16, 0};
            std::memcpy(&canvas[4 * i], ground, 4);
        } else {
            std::memcpy(&canvas[3 * i], colour1, 3);
        }
    }
    for (const PromptRegion& r : t.regions) {
        const std::string label = KeyLabelOf(r.name);
        if (round) {
            // The round label replaces the entire canvas, so the region's rectangle is neither
            // used nor checked.
            canvas = RoundLabel(label, t.width);
            continue;
        }
        if (!Valid(r, t.width, t.height)) {
            continue;
        }
        const s32 w = r.x1 - r.x0;
        const s32 h = r.y1 - r.y0;
        // First pixel of the region within the canvas. Rows below it are a full texture width
        // apart, not w, which is also why compose_keycap is given the texture's stride in bytes.
        u8* at = canvas.data() + (size_t{r.y0} * t.width + r.x0) * bpp;
        if (rgba) {
            const std::vector<u8> mask = b.render_label ? b.render_label(label, w, h, 0.44f, 0.72f, true)
                                                        : std::vector<u8>(static_cast<size_t>(w) * h, 0);
            if (b.compose_keycap) {
                b.compose_keycap(mask, at, u64{t.width} * 4, w, h, kKeycapInk);
            }
            continue;
        }
        std::vector<u8> mask = b.label_mask ? b.label_mask(label, w, h, 0.38, 0.74, 0.62) : std::vector<u8>{};
        mask.resize(static_cast<size_t>(w) * h, 0);
        for (s32 y = 0; y < h; ++y) {
            for (s32 x = 0; x < w; ++x) {
                // A flagged region is drawn turned by 180 degrees, by reading the mask from its
                // far corner: in a 4 × 2 region the first pixel takes mask element 1 * 4 + 3 = 7.
                const u32 m = r.flag ? mask[static_cast<size_t>(h - 1 - y) * w + (w - 1 - x)]
                                     : mask[static_cast<size_t>(y) * w + x];
                u8* px = at + (static_cast<size_t>(y) * t.width + x) * 3;
                for (int k = 0; k < 3; ++k) {
                    // The 127 rounds the division to nearest. A mask of 0 gives exactly colour1
                    // and one of 255 exactly colour2.
                    px[k] = static_cast<u8>(((255 - m) * colour1[k] + m * colour2[k] + 127) / 255);
                }
            }
        }
    }
    // EncodeChain indexes the canvas by width and height alone, so a canvas of another size must
    // not reach it.
    if (canvas.size() != size_t{t.width} * t.height * bpp) {
        return {};
    }
    return EncodeChain(std::move(canvas), t.width, t.height, t.mipCount, bpp);
}

} // namespace

// Bit 1 of the flags selects relabelling of the base image. An empty result means there is no
// keyboard image; QueueTextures compares the size with that of the base image before using it.
// Zero dimensions are turned away here because the code below relies on sides of at least 1.
std::vector<u8> MakeKeyboardImage(const PromptTexture& texture) {
    if (texture.width == 0 || texture.height == 0 || texture.mipCount == 0) {
        return {};
    }
    return (texture.flags & 2) != 0 ? RelabelBase(texture) : DrawFromScratch(texture);
}

} // namespace Zeph::PromptModels
