/*
 * Replaces button meshes with a keycap model, either lying flat or leaning on a tilted frame. The
 * generators hold the shared model and, when called with a native mesh, fit a copy of it to the
 * chosen parts; one of them also shifts and narrows the native parts that go with the tilted cap.
 * Both fitting routines turn the model without mirroring it, so its triangle indices are used
 * unchanged. The flat version additionally computes its own shading attributes.
 */
#include "game/prompts/keycap.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "game/prompts/vec_math.h"
#include "orbis/common/checked_lookup.h"

namespace Zeph::PromptModels {

namespace {

// Must stay above kTiltUp and kTiltForward: these constants are initialised in order of
// definition, and both divide by it.
const double kTiltLength = std::hypot(0.83, 0.56);

// A template without width or depth would scale by an infinity; the game's keycap never is one,
// so such a template fails the build as the shell builder does.
Box3 TemplateExtent(const ShellModel& keycap) {
    if (keycap.positions.empty() || keycap.normals.size() != keycap.positions.size()) {
        throw std::runtime_error("degenerate shell");
    }
    const Box3 e = Bounds(keycap.positions);
    // The negated comparisons also reject NaN. Height is not tested because no fit divides by it.
    if (!(e.hi[0] > e.lo[0]) || !(e.hi[2] > e.lo[2])) {
        throw std::runtime_error("degenerate shell");
    }
    return e;
}

const std::vector<MeshSegment>& Part(const Mesh& mesh, int part) {
    return Common::CheckedAt(mesh.parts, static_cast<size_t>(part));
}
} // namespace

// Unit vectors at right angles; x, kTiltUp and kTiltForward form a right-handed frame, so using
// them as axes is a pure rotation.
const Vec3 kTiltUp{0.0, 0.83 / kTiltLength, 0.56 / kTiltLength};
const Vec3 kTiltForward{0.0, -0.56 / kTiltLength, 0.83 / kTiltLength};

void FitKeycap(Geometry& geometry, const Mesh& mesh, const MeshSegment& segment, const ShellModel& keycap) {
    const Box3 target = Bounds(mesh.ReadPositions(segment));
    const double cx = (target.lo[0] + target.hi[0]) / 2.0;
    const double cy = (target.lo[1] + target.hi[1]) / 2.0;
    const double top = target.hi[2];
    const Box3 e = TemplateExtent(keycap);
    const double mid_x = (e.lo[0] + e.hi[0]) / 2.0;
    const double mid_z = (e.lo[2] + e.hi[2]) / 2.0;
    // Makes the cap 1.2 wide whatever the template's size: a width of 2.4 gives 0.5. Depth and
    // height follow the same factor and are not fitted to the target.
    const double scale = 1.2 / (e.hi[0] - e.lo[0]);

    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
    std::vector<Vec2> texcoords;
    for (size_t i = 0; i < keycap.positions.size(); ++i) {
        const Vec3& p = keycap.positions[i];
        const Vec3& n = keycap.normals[i];
        // The template's x runs along x, its z against y, and its top lands on the target's top.
        const Vec3 q{cx + scale * (p[0] - mid_x), cy - scale * (p[2] - mid_z), top + scale * (p[1] - e.hi[1])};
        positions.push_back(q);
        // The same turn as for positions. The scale is uniform, so lengths are unchanged and no
        // normalising is needed.
        normals.push_back({n[0], -n[2], n[1]});
        // Covers 0 to 1 across the 1.2 width, from cx - 0.6 to cx + 0.6; v runs against y.
        texcoords.push_back({0.5 + (q[0] - cx) / 1.2, 0.5 + (cy - q[1]) / 1.2});
    }
    Geometry g;
    SetGeometryAttributes(g, positions, normals, texcoords, std::vector<Vec3>(positions.size(), Vec3{1, 1, 1}));
    g.indices = keycap.indices;
    g.keepNativeVertices = false;

    double side_top = 0.0;
    double side_bottom = 0.0;
    bool any_side = false;
    for (size_t i = 0; i < positions.size(); ++i) {
        // Vertices whose normal does not point mostly up count as sides; their height range drives
        // the side gradient below.
        if (!(normals[i][2] > 0.5)) {
            side_top = any_side ? std::max(side_top, positions[i][2]) : positions[i][2];
            side_bottom = any_side ? std::min(side_bottom, positions[i][2]) : positions[i][2];
            any_side = true;
        }
    }
    const double d = any_side ? side_top : 0.0;
    double f = any_side ? side_top - side_bottom : 1.0;
    // Sides of a single height would otherwise divide by zero.
    if (f == 0.0) {
        f = 1.0;
    }
    auto& shading = g.attributes[kAttrShading];
    auto& colour19 = g.attributes[kAttrColour19];
    for (size_t i = 0; i < positions.size(); ++i) {
        const double wx = positions[i][0] - cx;
        const double wy = positions[i][1] - cy;
        const double length = std::hypot(wx, wy);
        // An eighth-power norm has rounded-square contours like the cap's outline: (0.6, 0) gives
        // 0.6 and (0.6, 0.6) about 0.654, which the next line limits to the same r of 0.675.
        const double l8 = std::pow(std::pow(std::abs(wx), 8.0) + std::pow(std::abs(wy), 8.0), 1.0 / 8.0);
        const double r = 0.675 * std::min(l8 / 0.6, 1.0);
        double u;
        // On top u falls from 1.074 at the centre to 0.989 once r reaches 0.65. On the sides it
        // runs from 0.415 at the upper edge to -0.415 at the lower.
        if (normals[i][2] > 0.5) {
            const double s = std::min(r / 0.65, 1.0);
            u = 1.074 - 0.085 * s * s;
        } else {
            u = 0.415 - 0.83 * std::clamp((d - positions[i][2]) / f, 0.0, 1.0);
        }
        // Gives the xy pair the direction from the centre and the length 2.05 * r; a vertex
        // exactly at the centre gets 0.
        const double k = length != 0.0 ? 2.05 * r / length : 0.0;
        shading[i] = {wx * k, wy * k, u, 0.0};
        colour19[i] = {0.9, 0.9, 0.9, 0.0};
    }
    geometry = std::move(g);
}

void FitTiltedKeycap(Geometry& geometry, const Mesh& mesh, const MeshSegment& segment, const ShellModel& keycap) {
    const Box3 e = TemplateExtent(keycap);
    const double mid_x = (e.lo[0] + e.hi[0]) / 2.0;
    const double mid_z = (e.lo[2] + e.hi[2]) / 2.0;
    const std::vector<Vec3> target = mesh.ReadPositions(segment);
    double mean_x = 0.0;
    for (const Vec3& p : target) {
        mean_x += p[0] / static_cast<double>(target.size());
    }
    // Only the target's mean x is used. The template keeps its own size, and its top plane lies
    // 0.1 along kTiltUp from the x axis.
    const Vec3 origin = Vec3{mean_x, 0.0, 0.0} + 0.1 * kTiltUp;
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
    std::vector<Vec2> texcoords;
    for (size_t i = 0; i < keycap.positions.size(); ++i) {
        const Vec3& p = keycap.positions[i];
        const Vec3& n = keycap.normals[i];
        positions.push_back(origin + Vec3{p[0] - mid_x, 0.0, 0.0} + (p[1] - e.hi[1]) * kTiltUp +
                            (p[2] - mid_z) * kTiltForward);
        normals.push_back(Vec3{n[0], 0.0, 0.0} + n[1] * kTiltUp + n[2] * kTiltForward);
        // Uses the middle half of u, from 0.75 down to 0.25 as x grows, and the range 0.5 down to
        // 0 as z grows.
        texcoords.push_back({0.75 - 0.5 * (p[0] - e.lo[0]) / (e.hi[0] - e.lo[0]),
                             0.5 - 0.5 * (p[2] - e.lo[2]) / (e.hi[2] - e.lo[2])});
    }
    Geometry g;
    SetGeometryAttributes(g, positions, normals, texcoords, std::vector<Vec3>(positions.size(), Vec3{1, 1, 1}));
    g.indices = keycap.indices;
    g.keepNativeVertices = false;
    geometry = std::move(g);
}

Vec3 SqueezeTiltedPart::operator()(const Vec3& p) const {
    const double a = std::abs(p[0]);
    // Both branches give 0.42 at 0.5, so no gap opens there. Inside, x is compressed, 0.25 to
    // 0.21; outside it moves inwards by a fixed 0.08, so shapes there keep their width.
    const double s = a < 0.5 ? 0.84 * a : a - 0.08;
    const Vec3 squeezed{p[0] < 0 ? -s : p[0] > 0 ? s : 0.0, p[1], p[2]};
    return squeezed - mid * kTiltForward;
}

MeshGenerator KeyboardGeneratorAdcef4bd(std::shared_ptr<const ShellModel> keycap) {
    // The captured shared_ptr keeps the model alive until the generator runs; it is dereferenced
    // there, so it must not be null.
    return [keycap](const Mesh& mesh) {
        return ForParts(mesh, {0}, [&](Geometry& g, const MeshSegment& s) { FitKeycap(g, mesh, s, *keycap); });
    };
}

MeshGenerator XboxGenerator8af8a354() {
    return [](const Mesh& mesh) {
        return ForParts(mesh, {0, 1}, [&](Geometry& g, const MeshSegment& s) { MakeShellGeometry(g, mesh, s); });
    };
}

MeshGenerator KeyboardGenerator8af8a354(std::shared_ptr<const ShellModel> keycap) {
    return [keycap](const Mesh& mesh) {
        GeneratedSegments out =
            ForParts(mesh, {0, 1}, [&](Geometry& g, const MeshSegment& s) { FitTiltedKeycap(g, mesh, s, *keycap); });
        // Centre the body along the forward axis where the keycap sits.
        const std::vector<Vec3> body = mesh.ReadPositions(Common::CheckedAt(Part(mesh, 0), 0));
        // Measured on the native part 0, not on the fitted cap: a range of -0.2 to 0.6 gives a
        // middle of 0.2, and parts 2 and 3 then move back by 0.2 along the forward axis.
        double lo = Dot(body.front(), kTiltForward);
        double hi = lo;
        for (const Vec3& p : body) {
            lo = std::min(lo, Dot(p, kTiltForward));
            hi = std::max(hi, Dot(p, kTiltForward));
        }
        const SqueezeTiltedPart squeeze{(lo + hi) / 2.0};
        for (int part : {2, 3}) {
            for (int segment : {0, 1, 2}) {
                Geometry g;
                const MeshSegment& s = Common::CheckedAt(Part(mesh, part), static_cast<size_t>(segment));
                TransformNativePositions(g, mesh, s, squeeze);
                out.emplace_back(SegmentKey{part, segment}, std::move(g));
            }
        }
        return out;
    };
}

MeshGenerator KeyboardGenerator310e5102(std::shared_ptr<const ShellModel> keycap) {
    return [keycap](const Mesh& mesh) {
        // Each segment is fitted on its own, so every cap is centred on the segment it replaces.
        return ForParts(mesh, {1, 3}, [&](Geometry& g, const MeshSegment& s) { FitKeycap(g, mesh, s, *keycap); });
    };
}

} // namespace Zeph::PromptModels
