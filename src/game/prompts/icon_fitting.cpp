/*
 * Refits a flat card's vertices into a square and gives them texture coordinates for a replacement
 * icon. Each table row supplies a size and a texture choice, which a generator captures and
 * applies when it is later called with the native mesh. The result holds a single segment, part 0,
 * segment 0.
 */
#include "game/prompts/icon_fitting.h"

#include <algorithm>

#include "game/prompts/vec_math.h"
#include "orbis/common/checked_lookup.h"

namespace Zeph::PromptModels {

namespace {

constexpr double kShoulder = 0.7692307692307693; // 10/13
constexpr double kStick = 0.8333333333333334;    // 5/6

constexpr IconCard kCards[] = {
    {"add3824e", "circle", 1.0, -1},       {"90b0d35f", "square", 1.0, -1},
    {"57bb7652", "cross", 1.0, -1},        {"f77ff72e", "triangle", 1.0, -1},
    {"78877c1f", "l1", kShoulder, -1},     {"e5f679dc", "l2", kShoulder, -1},
    {"d37bed71", "r1", kShoulder, -1},     {"124b163a", "r2", kShoulder, -1},
    {"cab2c28d", "pad_up", 1.0, 0},        {"d258c72e", "pad_down", 1.0, 1},
    {"99e737ad", "pad_left", 1.0, 2},      {"58ff6684", "pad_right", 1.0, 3},
    {"c40a997e", "options", kShoulder, -1}, {"ecc1409e", "touchpad_right", kShoulder, -1},
    {"b10f15e1", "l3", kStick, -1},        {"c30f321b", "r3", kStick, -1},
};

MeshGenerator CardGenerator(const IconCard& card, double factor, bool left_aligned) {
    const double scale = card.scale;
    const s32 quadrant = card.quadrant;
    // Scale and quadrant are captured by value, so the generator does not depend on the card
    // reference staying valid.
    return [=](const Mesh& mesh) {
        Geometry g;
        FitIconCard(g, mesh, scale, factor, left_aligned, quadrant);
        GeneratedSegments out;
        out.emplace_back(SegmentKey{0, 0}, std::move(g));
        return out;
    };
}

} // namespace

std::span<const IconCard> IconCards() {
    return kCards;
}

void FitIconCard(Geometry& geometry, const Mesh& mesh, double scale, double factor, bool leftAligned, s32 quadrant) {
    const MeshSegment& segment = Common::CheckedAt(Common::CheckedAt(mesh.parts, 0), 0);
    const std::vector<Vec3> positions = mesh.ReadPositions(segment);
    const Box3 box = Bounds(positions);
    const double min_x = box.lo[0];
    const double max_x = box.hi[0];
    const double min_y = box.lo[1];
    const double max_y = box.hi[1];
    // The native cards fill 0.9375 of their icon's square.
    const double m = scale * factor / 0.9375;
    // A 0.9375 fill leaves 1/32 of the side free at each edge, so starting m / 32 early puts a
    // centred icon's visible edge on min_x.
    const double left = leftAligned ? min_x - m / 32.0 : (min_x + max_x - m) / 2.0;
    const double bottom = (min_y + max_y - m) / 2.0;
    const double width = max_x - min_x;
    const double height = max_y - min_y;
    Geometry g;
    auto& pos = g.attributes[kAttrPosition];
    auto& uv = g.attributes[kAttrTexcoord];
    for (const Vec3& p : positions) {
        // A card without extent on an axis gets 0 there instead of a division by zero.
        const double u = width != 0.0 ? (p[0] - min_x) / width : 0.0;
        const double s = height != 0.0 ? (p[1] - min_y) / height : 0.0;
        const double t = height != 0.0 ? (max_y - p[1]) / height : 0.0;
        pos.push_back({left + u * m, bottom + s * m, p[2], 0.0});
        if (quadrant < 0) {
            uv.push_back({u, t, 0.0, 0.0});
        } else {
            // Bit 0 selects the column and bit 1 the row: quadrant 2 maps u 0.5, t 0.5 to 0.25,
            // 0.75.
            uv.push_back({(u + (quadrant & 1)) / 2.0, (t + (quadrant >> 1)) / 2.0, 0.0, 0.0});
        }
    }
    // The native indices stay valid because the loop emits one vertex per native vertex in the
    // same order.
    g.indices = mesh.ReadIndices(segment);
    g.keepNativeVertices = true;
    geometry = std::move(g);
}

MeshGenerator XboxIconGenerator(const IconCard& card) {
    return CardGenerator(card, kXboxIconFactor, false);
}

MeshGenerator KeyboardIconGenerator(const IconCard& card) {
    return CardGenerator(card, kKeyboardIconFactor, true);
}

} // namespace Zeph::PromptModels
