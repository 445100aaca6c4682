/*
 * Supplies the generators that turn a parsed mesh into replacement segments, along with the
 * geometry steps they share. A factory returns a closure; when called with a mesh, it walks chosen
 * parts or one keyed segment and returns the new geometry with its keys. Some steps rebuild a
 * shell with new texture coordinates, others move the existing points. Closures that take pointers
 * read them at run time, so what they point to must outlive the closure.
 */
#include "game/prompts/variant_generators.h"

#include <cmath>
#include <limits>

#include "game/prompts/keycap.h"
#include "game/prompts/letter_button.h"
#include "game/prompts/mesh_reader.h"
#include "game/prompts/vec_math.h"
#include "orbis/common/checked_lookup.h"

namespace Zeph::PromptModels {

namespace {

// `first` is the part and `second` the segment within it; both lookups are checked.
const MeshSegment& At(const Mesh& mesh, const SegmentKey& key) {
    return Common::CheckedAt(Common::CheckedAt(mesh.parts, static_cast<size_t>(key.first)),
                             static_cast<size_t>(key.second));
}

} // namespace

Geometry ProjectTopUvs(const Mesh& mesh, const MeshSegment& segment) {
    ShellModel shell;
    BuildShell(shell, mesh, segment);
    std::vector<Vec3> normals;
    std::vector<Vec2> texcoords;
    for (size_t i = 0; i < shell.positions.size(); ++i) {
        const Vec3& n = shell.vertices[i].normal;
        const double length = Length(n);
        // A zero stored normal stays zero, as the attribute encoder treats it.
        normals.push_back(n / (length != 0.0 ? length : 1.0));
        // Projects straight down, ignoring height: 2.55 units span the texture once, `x` = 0 maps
        // to 0.5 and `z` = 0 to 0.705.
        texcoords.push_back({shell.positions[i][0] / 2.55 + 0.5, shell.positions[i][2] / 2.55 + 0.705});
    }
    Geometry g;
    MakeShellVariant(g, std::move(shell), normals, texcoords);
    return g;
}

Geometry FlattenIntoUvRect(const Mesh& mesh, const MeshSegment& segment, Vec2 low, Vec2 high) {
    ShellModel shell;
    MakeKeycapTemplate(shell, mesh, segment);
    const Box3 box = Bounds(shell.positions);
    const double dx = box.hi[0] - box.lo[0];
    const double dz = box.hi[2] - box.lo[2];
    // Written as a negated comparison so that NaN is refused as well as zero; either would spoil
    // the divisions below.
    if (!(dx > 0.0) || !(dz > 0.0) || !std::isfinite(dx) || !std::isfinite(dz)) {
        ThrowRuntimeError("degenerate shell");
    }
    std::vector<Vec2> texcoords;
    for (const Vec3& p : shell.positions) {
        // The lowest corner maps to `low` and the highest to `high`. With a rectangle from (0.25,
        // 0.5) to (0.75, 1.0), the middle of the shell gets (0.5, 0.75).
        texcoords.push_back({low[0] + (high[0] - low[0]) * (p[0] - box.lo[0]) / dx,
                             low[1] + (high[1] - low[1]) * (p[2] - box.lo[2]) / dz});
    }
    // Copied first because the shell is moved into the next call.
    const std::vector<Vec3> normals = shell.normals;
    Geometry g;
    MakeShellVariant(g, std::move(shell), normals, texcoords);
    return g;
}

Vec3 NarrowPoint(const Vec3& p) {
    Vec3 q = SqueezeKeycapX(p);
    const double a = std::abs(p[1]);
    if (a > 0.498) {
        // Heights beyond 0.498 keep 80 percent of their excess, on both sides of zero: 0.598
        // becomes 0.578. The curve has no jump at the limit.
        q[1] = std::copysign((a - 0.498) * 0.8 + 0.498, p[1]);
    }
    return q;
}

Vec3 RoundToSquircle(const Vec3& p) {
    // Scales a point along its own direction, turning a circle into a rounded square with exponent
    // 5. From radius 1 an axis point moves to 8/9 and a diagonal one to about 1.094. The centre is
    // handled apart to avoid 0 / 0.
    const double r = std::hypot(p[0], p[1]);
    const double k = r != 0.0
                         ? std::pow(std::pow(std::abs(p[0] / r), 5.0) + std::pow(std::abs(p[1] / r), 5.0), -0.2) * 8.0 / 9.0
                         : 8.0 / 9.0;
    return {k * p[0], k * p[1], p[2]};
}

MeshGenerator ReprojectFirstPart() {
    return [](const Mesh& mesh) {
        return ForParts(mesh, {0}, [&](Geometry& g, const MeshSegment& s) { g = ProjectTopUvs(mesh, s); });
    };
}

MeshGenerator ReprojectFirstTwoParts() {
    return [](const Mesh& mesh) {
        return ForParts(mesh, {0, 1}, [&](Geometry& g, const MeshSegment& s) { g = ProjectTopUvs(mesh, s); });
    };
}

MeshGenerator FlattenFirstPart(const UvRect* rect) {
    // The rectangle holds low u, low v, high u and high v. It is copied at the start of a run, so
    // one run uses one set of values.
    return [rect](const Mesh& mesh) {
        const UvRect r = *rect;
        return ForParts(mesh, {0}, [&](Geometry& g, const MeshSegment& s) {
            g = FlattenIntoUvRect(mesh, s, {r[0], r[1]}, {r[2], r[3]});
        });
    };
}

MeshGenerator FlattenAndNarrowFourParts(const UvRect* rect) {
    return [rect](const Mesh& mesh) {
        const UvRect r = *rect;
        GeneratedSegments out = ForParts(mesh, {0, 1}, [&](Geometry& g, const MeshSegment& s) {
            g = FlattenIntoUvRect(mesh, s, {r[0], r[1]}, {r[2], r[3]});
        });
        // The two further parts shrink by the ratio that narrows part 0's widest point.
        double widest = -std::numeric_limits<double>::infinity();
        for (const Vec3& p : mesh.ReadPositions(At(mesh, {0, 0}))) {
            widest = std::max(widest, p[0]);
        }
        // If the key cap squeeze took a widest `x` of 1.2 to 0.9, the factor would be 0.75. A
        // widest point at 0 makes the division non-finite, which the next check catches.
        const double factor = SqueezeKeycapX({widest, 0, 0})[0] / widest;
        if (!std::isfinite(factor)) {
            ThrowRuntimeError("degenerate shell");
        }
        GeneratedSegments rest = ForParts(mesh, {2, 3}, [&](Geometry& g, const MeshSegment& s) {
            // The centre is taken per segment, so a segment narrows in place instead of drifting
            // towards `x` = 0.
            const Box3 box = Bounds(mesh.ReadPositions(s));
            TransformNativePositions(g, mesh, s, ScaleXAboutCentre{(box.lo[0] + box.hi[0]) / 2, factor});
        });
        // Appending keeps the results of parts 0 and 1 ahead of those of 2 and 3.
        for (auto& entry : rest) {
            out.push_back(std::move(entry));
        }
        return out;
    };
}

MeshGenerator NarrowFourParts() {
    return [](const Mesh& mesh) {
        return ForParts(mesh, {0, 1, 2, 3},
                        [&](Geometry& g, const MeshSegment& s) { TransformNativePositions(g, mesh, s, &NarrowPoint); });
    };
}

MeshGenerator SquircleThreeParts() {
    return [](const Mesh& mesh) {
        return ForParts(mesh, {0, 1, 2}, [&](Geometry& g, const MeshSegment& s) {
            TransformNativePositions(g, mesh, s, &RoundToSquircle);
        });
    };
}

MeshGenerator LetterButtonPart(const SegmentKey* key, const char* letter) {
    return [key, letter](const Mesh& mesh) {
        // The key is copied so that the lookup and the returned entry agree on the segment.
        const SegmentKey k = *key;
        GeneratedSegments out;
        out.emplace_back(k, BuildLetterButton(mesh, At(mesh, k), *letter));
        return out;
    };
}

MeshGenerator KeycapPart(const SegmentKey* key, const ShellModel* keycap) {
    return [key, keycap](const Mesh& mesh) {
        const SegmentKey k = *key;
        GeneratedSegments out;
        Geometry g;
        // The shared template is read through a const pointer and fitted anew to the segment of
        // the mesh at hand.
        FitKeycap(g, mesh, At(mesh, k), *keycap);
        out.emplace_back(k, std::move(g));
        return out;
    };
}

} // namespace Zeph::PromptModels
