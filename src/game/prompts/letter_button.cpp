/*
 * Builds the button as a stack of rings around a vertical axis and sets a letter on top. A profile
 * of radius, height and normal angle is listed from the crown down to the base, then swept round
 * the axis into vertices and triangles. The inlay is built on the same sphere as the dome and
 * appended with its indices shifted. Both parts are wound counter-clockwise until a final pass
 * flips them together.
 */
#include "game/prompts/letter_button.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "game/prompts/letter_inlay.h"
#include "game/prompts/mesh_reader.h"
#include "game/prompts/vec_math.h"

namespace Zeph::PromptModels {

namespace {

// The dome meets the shoulder at 0.32 rad.
constexpr double kAlpha = 0.32;
// These five follow from kAlpha: its sine and cosine, one minus each, and π/2 - 0.32. Change them
// together, or dome and shoulder no longer meet.
constexpr double kSinAlpha = 0.31456656061611776;
constexpr double kCosAlpha = 0.9492354180824408;
constexpr double kOneMinusSin = 0.6854334393838822;
constexpr double kOneMinusCos = 0.05076458191755917;
constexpr double kShoulderSweep = 1.2507963267948965;
// The ring code relies on this being 64: it wraps with `& 63`, steps back by 64 and multiplies by
// 0.015625, which is 1/64.
constexpr int kSegments = 64;

struct ProfilePoint {
    double radial;
    double height;
    double t; // polar angle of the surface normal from +z
};

} // namespace

Geometry BuildLetterButton(const Mesh& mesh, const MeshSegment& segment, char letter) {
    const Box3 box = Bounds(mesh.ReadPositions(segment));
    const double width = box.hi[0] - box.lo[0];
    const double height = box.hi[2] - box.lo[2];
    // Without width the dome has no radius and the letter no size: fail as the shell builder does.
    if (!(width > 0.0) || !std::isfinite(width) || !std::isfinite(height)) {
        ThrowRuntimeError("degenerate shell");
    }
    const double cx = (box.lo[0] + box.hi[0]) * 0.5;
    const double cy = (box.lo[1] + box.hi[1]) * 0.5;
    const double min_z = box.lo[2];
    const double max_z = box.hi[2];
    const double r0 = width * 0.5;
    const double rf = std::min(height * 0.54, r0 * 0.103);
    // Chosen so that the dome ends where the shoulder arc begins, at radius r0 - rf · (1 - sin α).
    // A width of 2 and a height of 1 give r0 = 1, rf = 0.103 and rd of about 2.95.
    const double rd = (r0 - rf * kOneMinusSin) / kSinAlpha;
    const double rb = r0 * 0.018;

    std::vector<ProfilePoint> profile;
    // Dome rings reach max_z at i = 6, so the crown rises above the segment's own top, by about
    // 0.15 in that example.
    for (int i = 1; i <= 6; ++i) {
        const double t = kAlpha * i / 6;
        profile.push_back({rd * std::sin(t), rd * (std::cos(t) - kCosAlpha) + max_z, t});
    }
    // Starts at j = 1 because the dome's last ring is already the arc's first. It ends upright at
    // radius r0.
    for (int j = 1; j <= 6; ++j) {
        const double t = kAlpha + kShoulderSweep * j / 6;
        profile.push_back({r0 - rf * kOneMinusSin + rf * (std::sin(t) - kSinAlpha),
                           max_z - rf * kCosAlpha + rf * std::cos(t), t});
    }
    // A small rounding from the wall to the base; k = 0 is kept, as it closes the straight wall.
    for (int k = 0; k <= 3; ++k) {
        const double t = std::numbers::pi / 2 + (std::numbers::pi / 2) * k / 3;
        profile.push_back({r0 - rb + rb * std::sin(t), min_z + rb * (1 + std::cos(t)), t});
    }

    std::vector<Vec3> positions{{cx, cy, rd * kOneMinusCos + max_z}};
    std::vector<Vec3> normals{{0, 0, 1}};
    std::vector<u32> triangles;
    for (u32 c = 0; c < profile.size(); ++c) {
        const ProfilePoint& p = profile[c];
        for (u32 g = 0; g < kSegments; ++g) {
            const double a = g * 2 * std::numbers::pi * 0.015625;
            positions.push_back({cx + p.radial * std::cos(a), cy + p.radial * std::sin(a), p.height});
            normals.push_back({std::cos(a) * std::sin(p.t), std::sin(a) * std::sin(p.t), std::cos(p.t)});
            // Vertex 0 is the crown, so ring c starts at 1 + 64 · c. Each ring is joined to the
            // one before it, the first to the crown.
            const u32 cur = 1 + kSegments * c + g;
            const u32 next = 1 + kSegments * c + ((g + 1) & 63);
            if (c == 0) {
                triangles.insert(triangles.end(), {0, cur, next});
            } else {
                triangles.insert(triangles.end(), {cur - 64, cur, next, cur - 64, next, next - 64});
            }
        }
    }
    const u32 base = static_cast<u32>(positions.size());
    positions.push_back({cx, cy, min_z});
    normals.push_back({0, 0, -1});
    const u32 last_ring = base - kSegments;
    for (u32 l = 0; l < kSegments; ++l) {
        // The order is reversed against the crown's fan, since this one faces down.
        triangles.insert(triangles.end(), {base, last_ring + ((l + 1) & 63), last_ring + l});
    }

    // The sphere's centre lies rd · cos α below max_z, which lets the letter follow the dome's
    // curve.
    const InlayMesh inlay = BuildLetterInlay(letter, cx, cy, r0 * 0.9, max_z - rd * kCosAlpha, rd);
    const size_t shell_vertices = positions.size();
    std::vector<Vec2> texcoords(shell_vertices, Vec2{0.0625, 0.0625});
    std::vector<Vec3> colours(shell_vertices, Vec3{1.0, 1.0, 1.0});
    positions.insert(positions.end(), inlay.positions.begin(), inlay.positions.end());
    normals.insert(normals.end(), inlay.normals.begin(), inlay.normals.end());
    // Fills in the new entries alone. Body and letter each sample a single texture point; the
    // letter's shading comes from its vertex colours.
    texcoords.resize(positions.size(), Vec2{0.9375, 0.0625});
    for (double s : inlay.shades) {
        colours.push_back({s, s, s});
    }
    for (u32 i : inlay.indices) {
        triangles.push_back(i + static_cast<u32>(shell_vertices));
    }

    Geometry g;
    SetGeometryAttributes(g, positions, normals, texcoords, colours);
    // The game winds its triangles clockwise seen from outside.
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        std::swap(triangles[t + 1], triangles[t + 2]);
    }
    g.indices = std::move(triangles);
    g.keepNativeVertices = false;
    return g;
}

} // namespace Zeph::PromptModels
