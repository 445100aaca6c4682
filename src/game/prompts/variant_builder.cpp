/*
 * Builds the cache file in memory by appending new records to a copy of the archive. Build reads
 * the record table once, has generators rewrite the meshes into one byte buffer, then collects
 * redrawn textures in a list reached through a shared TextureSource. Shoulder labels, large face
 * icons, flat icons and the patched atlas enter the list in that order, and it becomes the payload
 * of one record. The meshes are made first but stand last in the file. The output is assembled
 * after all drawing, so an exception leaves no partial file.
 */
#include "game/prompts/variant_builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "game/prompts/block_codec.h"
#include "game/prompts/face_clearing.h"
#include "game/prompts/icon_fitting.h"
#include "game/prompts/keycap.h"
#include "game/prompts/label_images.h"
#include "game/prompts/label_painting.h"
#include "game/prompts/letter_outlines.h"
#include "game/prompts/mesh_reader.h"
#include "game/prompts/prompt_cache.h"
#include "game/prompts/shell.h"
#include "game/prompts/texture_intake.h"
#include "game/prompts/texture_routines.h"
#include "game/prompts/variant_generators.h"
#include "orbis/common/checked_lookup.h"

namespace Zeph::PromptModels {

namespace {

// A row takes one of three paths in AddIconTextures: a direction draws the whole d-pad texture, a
// letter draws a round button in `colour`, and a row with neither draws a key cap reading
// `xboxLabel`. The label is not used on the first two paths.
struct IconRow {
    const char* button;
    const char* xboxLabel;
    const char* texture;
    s32 direction; // -1 none, 0 up, 1 down, 2 left, 3 right
    char letter;   // 0 for none
    float colour[3];
};

// In the order of the flat icon cards.
constexpr IconRow kIconRows[] = {
    {"circle", "B", "TXBA40AFD2.DB428DFA.dds", -1, 'B', {240, 51, 44}},
    {"square", "X", "TX64F3D812.CD2FFD2F.dds", -1, 'X', {0, 160, 241}},
    {"cross", "A", "TX1BBACF4D.2E0253CF.dds", -1, 'A', {113, 222, 61}},
    {"triangle", "Y", "TX573C282A.E4490DC0.dds", -1, 'Y', {247, 215, 3}},
    {"l1", "LB", "TX91A47980.237DCEAF.dds", -1, 0, {0, 0, 0}},
    {"l2", "LT", "TX6FC83ACE.80BC4E8C.dds", -1, 0, {0, 0, 0}},
    {"r1", "RB", "TX5CED5AE9.16303354.dds", -1, 0, {0, 0, 0}},
    {"r2", "RT", "TX67E86446.3AAC9982.dds", -1, 0, {0, 0, 0}},
    {"pad_up", "UP", "TXBF2035D0.1F5248F7.dds", 0, 0, {0, 0, 0}},
    {"pad_down", "DOWN", "TXBF2035D0.1F5248F7.dds", 1, 0, {0, 0, 0}},
    {"pad_left", "LEFT", "TXBF2035D0.1F5248F7.dds", 2, 0, {0, 0, 0}},
    {"pad_right", "RIGHT", "TXBF2035D0.1F5248F7.dds", 3, 0, {0, 0, 0}},
    {"options", "MENU", "TX192AE9D1.6E1F6D78.dds", -1, 0, {0, 0, 0}},
    {"touchpad_right", "VIEW", "TXD43D1443.2B12201C.dds", -1, 0, {0, 0, 0}},
    {"l3", "LS", "TX9AE3BA81.58410055.dds", -1, 0, {0, 0, 0}},
    {"r3", "RS", "TXFB33513A.DD087FC5.dds", -1, 0, {0, 0, 0}},
};

// The letter picks the outline, and `button` names the region that covers the whole 128 × 128
// image. Colour channels run from 0 to 255.
struct FaceIcon {
    char letter;
    const char* button;
    const char* texture;
    float colour[3];
};

// The colours repeat those of the lettered rows in kIconRows, but the textures differ. A colour
// change has to be made in both tables to keep the icons alike.
constexpr FaceIcon kFaceIcons[] = {
    {'Y', "triangle", "TXE8889579.E5F96F15.dds", {247, 215, 3}},
    {'X', "square", "TX1F5FC983.E279E7A6.dds", {0, 160, 241}},
    {'A', "cross", "TX7FF61BF7.CC842B4F.dds", {113, 222, 61}},
    {'B', "circle", "TX9D590CC8.27D5BB88.dds", {240, 51, 44}},
};

// One 256 × 256 texture carries two labels: `bottom` stands upright in rows 128 to 255, while
// `top` is a trigger name that RenderShoulderLabel has turned into rows 0 to 127.
struct ShoulderTexture {
    const char* texture;
    const char* bottom;
    const char* top;
    const char* bottomRegion;
    const char* topRegion;
};

constexpr ShoulderTexture kShoulders[] = {
    {"TX0FFF3CCB.E7CE8D75.dds", "RB", "RT", "r1", "r2"},
    {"TXFB91136E.B22AD3A4.dds", "LB", "LT", "l1", "l2"},
};

constexpr const char* kPumAtlas = "TX717943C8.BB70650A.dds";
// Must equal the side of the cells in AddPumAtlas, 876 - 732 = 144, since the label masks and
// painted cells use this size.
constexpr s32 kPumCell = 144;
// Textures without pixels, above this side or with more levels than their sides allow cannot be
// stored in the cache (its loader refuses them): the build stops at them instead.
constexpr u32 kMaxSide = 1024;

// Even-odd test of one closed contour.
bool InsideContour(const Contour& contour, double x, double y) {
    bool inside = false;
    // `j` trails `i` and starts at the last point, so the closing edge is tested without the first
    // point being repeated at the end.
    for (size_t i = 0, j = contour.size() - 1; i < contour.size(); j = i++) {
        const Point2& a = contour[i];
        const Point2& b = contour[j];
        // Counts crossings to the right of the point. The half-open comparison counts a vertex
        // shared by two edges correctly and drops horizontal edges, so the division never has a
        // zero divisor. In a square from 0 to 10, the point (5, 5) crosses just the right edge and
        // is inside.
        if ((y < a.y) != (y < b.y) && x < a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y)) {
            inside = !inside;
        }
    }
    return inside;
}

// -1 outside every contour, else the index of the last contour holding the point.
int LastContour(const Outline& outline, double x, double y) {
    // The icon painters take index 0 as the letter's body and higher ones as holes, so contour
    // order matters: a point in contours 0 and 1 yields 1 and is left uncoloured.
    int last = -1;
    for (size_t c = 0; c < outline.size(); ++c) {
        if (!outline[c].empty() && InsideContour(outline[c], x, y)) {
            last = static_cast<int>(c);
        }
    }
    return last;
}

// Moves outline coordinate 100 to `centre` and scales around it. With scale 0.004375 and centre
// 0.5, coordinate 200 becomes 0.9375; with 0.496 and 64 it becomes 113.6.
Outline MappedOutline(char letter, double scale, double centre) {
    Outline outline = LetterOutline(letter, 16);
    for (Contour& contour : outline) {
        for (Point2& p : contour) {
            p = {(p.x - 100.0) * scale + centre, (p.y - 100.0) * scale + centre};
        }
    }
    return outline;
}

// Paints in layers, later ones overwriting earlier ones: black ground, dark disc, letter, corner
// squares. There is no antialiasing, as a pixel is tested once at its integer coordinates.
FloatImage LargeFaceIcon(const FaceIcon& icon) {
    constexpr s32 kSide = 128;
    FloatImage image{kSide, kSide, 3, std::vector<float>(kSide * kSide * 3, 0.0f)};
    const Outline outline = MappedOutline(icon.letter, 0.496, 64.0);
    const auto set = [&](s32 x, s32 y, const float* rgb) {
        std::memcpy(&image.pixels[(static_cast<size_t>(y) * kSide + x) * 3], rgb, 3 * sizeof(float));
    };
    static constexpr float kDark[3] = {10, 10, 10};
    static constexpr float kBlack[3] = {0, 0, 0};
    for (s32 y = 0; y < kSide; ++y) {
        for (s32 x = 0; x < kSide; ++x) {
            // The disc spans columns and rows 17 to 111, which keeps it clear of the corner
            // squares.
            if (std::hypot(x - 64.0, y - 64.0) <= 47.36) {
                set(x, y, kDark);
            }
            const int c = LastContour(outline, x, y);
            if (c >= 0) {
                set(x, y, c == 0 ? icon.colour : kDark);
            }
        }
    }
    // Drawn last so that nothing covers them: a black square at the top left and one in the
    // button's colour at the top right, from column 112.
    for (s32 y = 0; y < 16; ++y) {
        for (s32 x = 0; x < 16; ++x) {
            set(x, y, kBlack);
            set(112 + x, y, icon.colour);
        }
    }
    return image;
}

// A round face button with its letter, 8 × 8 samples per pixel.
FloatImage FaceButtonIcon(const IconRow& row, s32 w, s32 h) {
    FloatImage image{w, h, 4, std::vector<float>(static_cast<size_t>(w) * h * 4, 0.0f)};
    const Outline outline = MappedOutline(row.letter, 0.004375, 0.5);
    for (s32 j = 0; j < h; ++j) {
        for (s32 i = 0; i < w; ++i) {
            // `sum` gathers colour and `n` counts the samples that fall on the disc, out of 64.
            // Samples outside add to neither.
            double sum[3] = {0, 0, 0};
            int n = 0;
            for (int t = 0; t < 8; ++t) {
                for (int s = 0; s < 8; ++s) {
                    // Sample centres in coordinates from 0 to 1 across the image, so a texture
                    // with unequal sides gets an ellipse that still fits it.
                    const double u = (i + (s + 0.5) / 8.0) / w;
                    const double v = (j + (t + 0.5) / 8.0) / h;
                    const double d = std::hypot(u - 0.5, v - 0.5);
                    if (d > 0.46875) {
                        continue;
                    }
                    ++n;
                    if (LastContour(outline, u, v) == 0) {
                        // The letter darkens downwards: full colour down to `v` = 0.25, then
                        // falling to 0.82 of it at 0.75, where a channel of 240 becomes 196.8.
                        const double shade = 1.0 - 0.18 * std::clamp(2.0 * (v - 0.25), 0.0, 1.0);
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += row.colour[c] * shade;
                        }
                        continue;
                    }
                    double grey = 24.0;
                    // The outer ring runs from grey 49 at the top through 32.5 at mid-height to 16
                    // at the bottom. Inside it the face is 24, with a lighter circle of 32 set
                    // above the centre. Letter holes receive these greys too.
                    if (d > 0.422) {
                        grey = 16.0 + 33.0 * std::clamp(1.15 * (0.5 - v) + 0.5, 0.0, 1.0);
                    } else if (std::hypot(u - 0.5, v - 0.36) < 0.28) {
                        grey = 32.0;
                    }
                    for (double& c : sum) {
                        c += grey;
                    }
                }
            }
            float* px = &image.pixels[(static_cast<size_t>(j) * w + i) * 4];
            for (int c = 0; c < 3; ++c) {
                // Dividing by `n` rather than 64 keeps edge pixels from darkening, since coverage
                // goes into alpha alone. Pixels wholly outside have no samples to average and take
                // the darkest ring grey.
                px[c] = n > 0 ? static_cast<float>(sum[c] / n) : 16.0f;
            }
            // Integer rounding to the nearest step: 64 samples give 255, 32 give 128 and none give
            // 0.
            px[3] = static_cast<float>((255 * n + 32) / 64);
        }
    }
    return image;
}

// The d-pad texture: one key cap per quadrant.
FloatImage PadIcon(const GlyphMap& glyphs, s32 w, s32 h) {
    FloatImage image{w, h, 4, std::vector<float>(static_cast<size_t>(w) * h * 4, 0.0f)};
    // A side of 1 would halve to a quadrant of size 0, so such textures stay fully transparent.
    if (w <= 1 || h <= 1) {
        return image;
    }
    // The order sets the quadrant, left to right and then down. It has to match the regions
    // AddIconTextures assigns: UP top left, DOWN top right, LEFT bottom left, RIGHT bottom right.
    static constexpr const char* kWords[] = {"UP", "DOWN", "LEFT", "RIGHT"};
    // An odd side leaves its last column or row transparent: a width of 129 gives caps of 64 and
    // an empty column 128.
    const s32 hw = w / 2;
    const s32 hh = h / 2;
    for (s32 m = 0; m < 4; ++m) {
        const FloatImage cap = MakeKeycapImage(glyphs, kWords[m], hw, hh, false);
        const s32 x0 = m % 2 == 1 ? hw : 0;
        const s32 y0 = hh * (m / 2);
        for (s32 y = 0; y < hh; ++y) {
            // The copy needs `cap` to be exactly `hw` × `hh` with four channels.
            std::memcpy(&image.pixels[(static_cast<size_t>(y0 + y) * w + x0) * 4],
                        &cap.pixels[static_cast<size_t>(y) * hw * 4], static_cast<size_t>(hw) * 4 * sizeof(float));
        }
    }
    return image;
}

// The casts would cut off values above 65535; callers pass constants or sides already checked
// against kMaxSide. The last field is 0 here, and AddShoulderTextures writes 1 itself for the
// turned trigger labels.
TextureRegion Region(const char* name, u32 x0, u32 y0, u32 x1, u32 y1) {
    return {name, static_cast<u16>(x0), static_cast<u16>(y0), static_cast<u16>(x1), static_cast<u16>(y1), 0};
}

std::vector<u8> BuildMeshes(const MeshSource& source, const VariantToolkit& toolkit) {
    std::vector<u8> out;
    const auto add = [&](char letter, const char* hash, const MeshGenerator& generator) {
        AddMeshVariant(source, out, letter, hash, generator);
    };
    // Paired by index with `toolkit.leading`, so both lists must keep the same order. 'X' marks
    // the Xbox form of a mesh and 'K' the keyboard form.
    static constexpr const char* kLeading[6][2] = {{"X", "53e0c022"}, {"K", "53e0c022"}, {"X", "220561e"},
                                                   {"K", "220561e"},  {"K", "e681102c"}, {"K", "ca5c0bf0"}};
    for (size_t i = 0; i < 6; ++i) {
        add(kLeading[i][0][0], kLeading[i][1], toolkit.leading[i]);
    }
    // The first segment of this mesh's part 0 supplies the key cap template that the later
    // keyboard buttons reuse. A mesh without it stops the build.
    const Mesh base = ReadMesh(source, "53e0c022");
    auto keycap = std::make_shared<ShellModel>();
    MakeKeycapTemplate(*keycap, base, Common::CheckedAt(Common::CheckedAt(base.parts, 0), 0));
    const std::shared_ptr<const ShellModel> shared = keycap;

    struct LetterButton {
        const char* hash;
        char letter;
        SegmentKey key;
    };
    // Static because the generators keep pointers to `key` and `letter` and read them when they
    // run; a temporary would be gone by then.
    static constexpr LetterButton kLetterButtons[] = {
        {"bee0ba21", 'Y', {0, 1}}, {"c0a83b92", 'X', {0, 0}}, {"884e7963", 'A', {0, 1}}, {"1e10737d", 'B', {0, 1}}};
    for (const LetterButton& b : kLetterButtons) {
        add('X', b.hash, toolkit.letterButton(&b.key, &b.letter));
        // KeycapPart holds a bare pointer, so `shared` has to stay alive while the generator can
        // run. The keyboard generators further down are handed the shared pointer itself.
        add('K', b.hash, KeycapPart(&b.key, shared.get()));
    }
    static constexpr SegmentKey kFirstSegment{0, 0};
    static constexpr char kLetterB = 'B';
    add('X', "adcef4bd", toolkit.letterButton(&kFirstSegment, &kLetterB));
    add('K', "adcef4bd", KeyboardGeneratorAdcef4bd(shared));
    add('X', "8af8a354", XboxGenerator8af8a354());
    add('K', "8af8a354", KeyboardGenerator8af8a354(shared));
    add('K', "310e5102", KeyboardGenerator310e5102(shared));
    for (const IconCard& card : IconCards()) {
        add('X', card.mesh, XboxIconGenerator(card));
        add('K', card.mesh, KeyboardIconGenerator(card));
    }
    return out;
}

void AddShoulderTextures(const TextureSource& textures, const GlyphMap& glyphs) {
    for (const ShoulderTexture& s : kShoulders) {
        FloatImage bottom;
        FloatImage top;
        RenderShoulderLabel(bottom, glyphs, s.bottom);
        RenderShoulderLabel(top, glyphs, s.top);
        // 256 × 128 × 3 = 98304 floats, the upper 128 rows. Copying them from `top` leaves the
        // upright label in the lower rows of `bottom` untouched, provided both images have the
        // same size.
        const size_t half = static_cast<size_t>(top.width) * 128 * top.channels;
        std::copy(top.pixels.begin(), top.pixels.begin() + static_cast<std::ptrdiff_t>(half), bottom.pixels.begin());
        AddTextureVariant(textures, s.texture, bottom,
                          {Region(s.bottomRegion, 64, 128, 192, 256), {s.topRegion, 64, 0, 192, 128, 1}}, false);
    }
}

void AddIconTextures(const TextureSource& textures, const GlyphMap& glyphs) {
    // The four d-pad rows share one texture. The first of them draws all four quadrants, and the
    // others are skipped, so 16 rows give 13 textures.
    std::set<std::string> handled;
    for (const IconRow& row : kIconRows) {
        if (!handled.insert(row.texture).second) {
            continue;
        }
        // The original texture is read for its dimensions alone; the replacement is drawn from
        // scratch at the same size.
        const std::span<const u8> payload = FindRecord(textures.archive, textures.records, row.texture, 0);
        DdsView dds;
        char fourcc[4];
        if (!ReadDds(payload, dds, fourcc)) {
            throw std::runtime_error(fmt::format("{}: missing DDS header", row.texture));
        }
        if (dds.width == 0 || dds.height == 0 || dds.width > kMaxSide || dds.height > kMaxSide) {
            throw std::runtime_error(fmt::format("{}: incompatible prompt atlas", row.texture));
        }
        const s32 w = static_cast<s32>(dds.width);
        const s32 h = static_cast<s32>(dds.height);
        FloatImage image;
        std::vector<TextureRegion> regions;
        if (row.direction >= 0) {
            image = PadIcon(glyphs, w, h);
            const u32 hw = dds.width / 2;
            const u32 hh = dds.height / 2;
            // The right and lower regions end at the full side rather than at twice the half, so
            // with odd sides they also take in the leftover column and row.
            regions = {Region("pad_up", 0, 0, hw, hh), Region("pad_down", hw, 0, dds.width, hh),
                       Region("pad_left", 0, hh, hw, dds.height), Region("pad_right", hw, hh, dds.width, dds.height)};
        } else {
            image = row.letter != 0 ? FaceButtonIcon(row, w, h) : MakeKeycapImage(glyphs, row.xboxLabel, w, h, true);
            regions = {Region(row.button, 0, 0, dds.width, dds.height)};
        }
        AddTextureVariant(textures, row.texture, image, std::move(regions), true);
    }
}

void AddPumAtlas(const TextureSource& textures, const GlyphMap& glyphs) {
    const std::span<const u8> payload = FindRecord(textures.archive, textures.records, kPumAtlas, 0);
    DdsView dds;
    char fourcc[4];
    // The order of the tests matters: `fourcc` is compared only once ReadDds has succeeded.
    if (!ReadDds(payload, dds, fourcc) || std::memcmp(fourcc, "DXT1", 4) != 0) {
        throw std::runtime_error(fmt::format("{}: expected DXT1", kPumAtlas));
    }
    const auto incompatible = [] { return std::runtime_error(fmt::format("{}: incompatible PUM atlas", kPumAtlas)); };
    // A full chain halves the longer side down to 1, so its length is that side's bit width: 1024
    // allows 11 levels.
    if (dds.width > kMaxSide || dds.height > kMaxSide ||
        dds.mipCount > static_cast<u32>(std::bit_width(std::max(dds.width, dds.height)))) {
        throw incompatible();
    }
    // Two neighbouring squares with exclusive ends. The same numbers appear in the regions at the
    // end of this method and must change with them. All corners are multiples of four, such as 732
    // = 4 × 183, so the cells cover whole BC1 blocks at full size.
    static constexpr FaceRect kCells[] = {{732, 684, 876, 828}, {876, 684, 1020, 828}};
    const std::vector<std::vector<u8>> cells =
        ClearButtonFaces(dds.chain.data(), dds.chain.size(), static_cast<s32>(dds.width),
                         static_cast<s32>(dds.height), kCells, 2);
    // Checked before the loop below indexes both cells.
    if (cells.size() != 2) {
        throw incompatible();
    }
    // Declared outside the loop because `patches` keeps bare pointers into these buffers until
    // PatchBc1Regions has run.
    std::vector<u8> painted[2];
    PixelPatch patches[2];
    static constexpr const char* kLabels[] = {"LB", "RB"};
    for (int i = 0; i < 2; ++i) {
        const std::vector<u8> mask = RenderGlyphLabel(glyphs, kLabels[i], kPumCell, kPumCell, 0.52f, 0.65f, true, 0.39f);
        painted[i] = PaintLabel(cells[i].data(), cells[i].size(), mask.data(), mask.size(), kPumCell, kPumCell);
        patches[i] = {static_cast<u16>(kCells[i].x0), static_cast<u16>(kCells[i].y0), static_cast<u16>(kCells[i].x1),
                      static_cast<u16>(kCells[i].y1), painted[i].data(), painted[i].size()};
    }
    std::vector<u8> patched =
        PatchBc1Regions(dds.chain.data(), dds.chain.size(), dds.width, dds.height, dds.mipCount, patches, 2);
    if (patched.empty()) {
        throw incompatible();
    }
    // Both the original chain and the patched one are stored, the original as a copy of the bytes
    // in the archive. Size and level count stay those of the original.
    textures.out.push_back({kPumAtlas, std::vector<u8>(dds.chain.begin(), dds.chain.end()), std::move(patched),
                            dds.width, dds.height, dds.mipCount, 2,
                            {Region("l1", 732, 684, 876, 828), Region("r1", 876, 684, 1020, 828)}});
}

} // namespace

std::vector<u8> Build(std::span<const u8> source, const GlyphMap& glyphs, const VariantToolkit& toolkit) {
    const WadRecords records = ReadWad(source);
    const std::vector<u8> meshes = BuildMeshes({source, records, toolkit.codec}, toolkit);

    // `textures` gives the drawing steps access to this list, so it has to outlive them and is
    // read once they are all done.
    std::vector<TextureVariant> list;
    const TextureSource textures{source, records, list};
    AddShoulderTextures(textures, glyphs);
    for (const FaceIcon& icon : kFaceIcons) {
        AddTextureVariant(textures, icon.texture, LargeFaceIcon(icon), {Region(icon.button, 0, 0, 128, 128)}, false);
    }
    AddIconTextures(textures, glyphs);
    AddPumAtlas(textures, glyphs);

    const std::vector<u8> payload =
        WriteCachePayload(list, {{"SCP_L3Text", "LS", "l3"}, {"SCP_RL3Text", "RS", "r3"}});
    std::vector<u8> out;
    // Room for the three parts plus 96 spare bytes, to avoid copying the large buffer again as it
    // grows. It is a hint, and a larger result would still be correct.
    out.reserve(source.size() + payload.size() + meshes.size() + 96);
    out.assign(source.begin(), source.end());
    static constexpr char kName[] = "ZP_PROMPTS";
    // The length leaves out the terminating null: `kName` takes 11 bytes and 10 are passed.
    AppendRecord(out, kWadPromptVariants, kName, sizeof(kName) - 1, payload.data(), static_cast<u32>(payload.size()));
    out.insert(out.end(), meshes.begin(), meshes.end());
    return out;
}

VariantToolkit GameVariantToolkit() {
    // The keyboard flattening of both leading buttons maps their tops into one rectangle of the
    // texture; the generators read it each time they run.
    static const UvRect kFlattenRect{0.25, 0.5, 0.75, 1.0};
    VariantToolkit t;
    // The lambda selects the ReadMesh overload that takes raw bytes; BuildMeshes uses the one that
    // looks a mesh up by name.
    t.codec = {.parse = [](const u8* payload, size_t size) { return ReadMesh(payload, size); },
               .encode = &WriteAttributeValue};
    // Same order as `kLeading` in BuildMeshes. Entries 1 and 3 keep the address of the rectangle,
    // which is static so that it outlives this call.
    t.leading = {ReprojectFirstPart(),       FlattenFirstPart(&kFlattenRect),
                 ReprojectFirstTwoParts(),   FlattenAndNarrowFourParts(&kFlattenRect),
                 NarrowFourParts(),          SquircleThreeParts()};
    t.letterButton = &LetterButtonPart;
    return t;
}

} // namespace Zeph::PromptModels
