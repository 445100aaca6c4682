// The five atlases that carry the face-button symbols among other art: their Xbox form (the Xbox
// letters, or discs over the symbols) and, for class 0, their keyboard form.
#include <algorithm>
#include <cmath>

#include "game/prompts/block_codec.h"
#include "game/prompts/live/live_update.h"
#include "game/prompts/pixel_math.h"
#include "game/prompts/relabel.h"

namespace Zeph::PromptModels {

namespace {

// Distances are in pixels from the cell's centre. Up to inner the fill covers the picture, over
// the next fade pixels it eases out, and from outer on the picture is untouched. Keep outer equal
// to inner + fade (78 + 7 = 85, 19.5 + 1.5 = 21), or the disc gets a hard edge.
struct DiscStyle {
    f32 fill[4];
    f32 inner;
    f32 fade;
    f32 outer;
};
// Indexed by format class minus one. The last row has no fill of its own because BlendDisc
// computes one for class 3, and its radii are about a quarter of the others to suit the quartered
// cells.
constexpr DiscStyle kDiscStyles[3] = {
    {{255, 128, 0, 128}, 78.0f, 7.0f, 85.0f},
    {{34, 34, 34, 0}, 78.0f, 7.0f, 85.0f},
    {{0, 0, 0, 0}, 19.5f, 1.5f, 21.0f},
};

LabelRenderer MaskRenderer() {
    return [](std::vector<u8>& out, std::string_view label, s32 w, s32 h, double f0, double f1, double f2) {
        const BuilderLinks& b = Builder();
        out = b.label_mask ? b.label_mask(label, w, h, f0, f1, f2) : std::vector<u8>{};
        // Without a label_mask link, or with a mask of another size, the buffer is still brought
        // to one byte per pixel, with zeros for what is absent.
        out.resize(static_cast<size_t>(w) * h, 0);
    };
}

std::vector<u8> RelabelClassZero(const RelabelTexture& row, const std::string_view* labels, u32 count) {
    std::vector<u8> out;
    RelabelFaceButtons(out, row.nativePixels.data(), row.nativePixels.size(), row.width, row.height, row.mipCount,
                       labels, count, MaskRenderer());
    return out;
}

// Quarter rounds down and QuarterEnd rounds up to a multiple of 4, so a scaled cell grows outwards
// to whole 4 × 4 blocks: 70 becomes 16 as a start (70 / 4 = 17, then down) and 20 as an end (18,
// then up).
u16 Quarter(u16 v) { return static_cast<u16>((v >> 2) & ~3u); }
u16 QuarterEnd(u16 v) { return static_cast<u16>((((v + 3) >> 2) + 3) & ~3u); }

} // namespace

u8 BlendDisc(u32 format_class, f32 d, u32 channel, u8 pixel) {
    const DiscStyle& style = kDiscStyles[std::clamp(format_class, 1u, 3u) - 1];
    if (d >= style.outer) {
        return pixel;
    }
    const f32 t = std::clamp((d - style.inner) / style.fade, 0.0f, 1.0f);
    // Smoothstep weight of the old pixel. In class 1 at d = 81.5, t and s are both 0.5, so a red
    // value of 101 under the fill of 255 becomes 178.
    const f32 s = t * t * (3 - 2 * t);
    f32 fill = style.fill[channel & 3];
    if (format_class == 3) {
        // A grey glow, 42 at the centre and 0 from 18 pixels on, so it has already reached black
        // when the fade starts at 19.5.
        fill = d < 18.0f ? std::clamp(std::nearbyint(42.0f * std::pow(1.0f - d / 18.0f, 1.15f)), 0.0f, 255.0f) : 0.0f;
    }
    return ToByte(std::nearbyint((1 - s) * fill + s * pixel));
}

std::vector<u8> PaintAtlasDiscs(const RelabelTexture& row) {
    const bool bc3 = row.formatClass == 1;
    // The data must be exactly one full mip chain before anything is decoded from it. The empty
    // result fails the size test in UpdateRelabelTextures, which then leaves the row as it was.
    if (row.formatClass < 1 || row.formatClass > 3 || row.mipCount == 0 ||
        row.nativePixels.size() != MipChainSize(row.width, row.height, row.mipCount, bc3)) {
        return {};
    }
    const u32 bpp = bc3 ? 4 : 3;
    std::vector<std::vector<u8>> pixels;
    std::vector<PixelPatch> patches;
    for (const FaceButtonRegion& cell : kFaceButtonRegions) {
        u16 x0 = cell.x0, y0 = cell.y0, x1 = cell.x1, y1 = cell.y1;
        f32 cx = cell.centreX, cy = cell.centreY;
        if (row.formatClass == 3) {
            x0 = Quarter(x0);
            y0 = Quarter(y0);
            x1 = QuarterEnd(x1);
            y1 = QuarterEnd(y1);
            cx *= 0.25f;
            cy *= 0.25f;
        }
        if (x1 > row.width || y1 > row.height || x0 >= x1 || y0 >= y1) {
            continue;
        }
        std::vector<u8> rect;
        DecodeBlockRegion(rect, row.nativePixels.data(), row.width, bc3, x0, y0, x1, y1);
        const u32 w = x1 - x0;
        for (u32 y = 0; y < u32{y1} - y0; ++y) {
            for (u32 x = 0; x < w; ++x) {
                const f32 d = std::hypot(static_cast<f32>(x0 + x) + 0.5f - cx, static_cast<f32>(y0 + y) + 0.5f - cy);
                u8* px = rect.data() + (size_t{y} * w + x) * bpp;
                for (u32 k = 0; k < bpp; ++k) {
                    px[k] = BlendDisc(row.formatClass, d, k, px[k]);
                }
            }
        }
        pixels.push_back(std::move(rect));
    }
    // The patches point into the buffers held by pixels, which must therefore outlive the
    // PatchRegions call. This loop has to skip exactly the cells the first one skipped, or i would
    // pair a cell with another cell's pixels.
    size_t i = 0;
    for (const FaceButtonRegion& cell : kFaceButtonRegions) {
        u16 x0 = cell.x0, y0 = cell.y0, x1 = cell.x1, y1 = cell.y1;
        if (row.formatClass == 3) {
            x0 = Quarter(x0);
            y0 = Quarter(y0);
            x1 = QuarterEnd(x1);
            y1 = QuarterEnd(y1);
        }
        if (x1 > row.width || y1 > row.height || x0 >= x1 || y0 >= y1) {
            continue;
        }
        patches.push_back({x0, y0, x1, y1, pixels[i].data(), pixels[i].size()});
        ++i;
    }
    return PatchRegions(row.nativePixels.data(), row.nativePixels.size(), row.width, row.height, row.mipCount,
                        patches.data(), patches.size(), bc3);
}

void UpdateRelabelTextures(u32 variant, u32 binding_generation, const std::array<std::string, 4>& labels,
                           std::vector<TextureJob>& jobs) {
    for (RelabelTexture& row : State().relabelTextures) {
        if (row.instances.empty() || row.nativePixels.empty()) {
            continue;
        }
        // Only class 0 has a keyboard form. The other classes show their Xbox form for Keyboard
        // too, so a change between those two variants queues nothing for them.
        const u32 v = row.formatClass == 0 || variant == Native ? variant : u32{Xbox};
        if ((v != Keyboard && row.appliedVariant == v) ||
            (v == Keyboard && row.appliedVariant == Keyboard && row.appliedBindingGeneration == binding_generation)) {
            continue;
        }
        std::vector<u8> image;
        if (v == Native) {
            image = row.nativePixels;
        } else if (v == Xbox) {
            // The Xbox image is made once and kept in the row, since it does not depend on
            // bindings; an empty result is tried again on the next call.
            if (row.relabelledPixels.empty()) {
                row.relabelledPixels = row.formatClass == 0 ? RelabelClassZero(row, nullptr, 0) : PaintAtlasDiscs(row);
            }
            image = row.relabelledPixels;
        } else {
            const std::string_view views[4] = {labels[0], labels[1], labels[2], labels[3]};
            image = RelabelClassZero(row, views, 4);
        }
        // This comes before the applied fields are set, so a row whose image failed is not taken
        // for up to date.
        if (image.size() != row.nativePixels.size()) {
            continue;
        }
        row.appliedVariant = v;
        row.appliedBindingGeneration = v == Keyboard ? binding_generation : 0;
        jobs.push_back({row.width, row.height, row.mipCount, row.instances, std::move(image)});
    }
}

} // namespace Zeph::PromptModels
