#pragma once
// Generators of the Xbox and keyboard variants of the native prompt meshes, and the geometric
// routines only they use.
#include <array>

#include "game/prompts/mesh.h"
#include "game/prompts/shell.h"

namespace Zeph::PromptModels {

// Texture rectangle (uLow, vLow, uHigh, vHigh).
using UvRect = std::array<double, 4>;

// The subdivided shell with its texture coordinates projected from above.
Geometry ProjectTopUvs(const Mesh& mesh, const MeshSegment& segment);
// The narrowed, flattened shell with x spread over uLow..uHigh and z over vLow..vHigh; throws
// "degenerate shell" when the shell has no x or z extent.
Geometry FlattenIntoUvRect(const Mesh& mesh, const MeshSegment& segment, Vec2 low, Vec2 high);

// x narrowed as the keycaps are; |y| beyond 0.498 is pulled in to 80 %.
Vec3 NarrowPoint(const Vec3& p);
// A point at distance r from the z axis lands on |x|^5 + |y|^5 = (8r/9)^5.
Vec3 RoundToSquircle(const Vec3& p);

struct ScaleXAboutCentre {
    double centre = 0.0;
    double factor = 1.0;
    Vec3 operator()(const Vec3& p) const { return {centre + (p[0] - centre) * factor, p[1], p[2]}; }
};

// The captured values are read each time the generator runs; their owner keeps them alive.
MeshGenerator ReprojectFirstPart();
MeshGenerator ReprojectFirstTwoParts();
MeshGenerator FlattenFirstPart(const UvRect* rect);
MeshGenerator FlattenAndNarrowFourParts(const UvRect* rect);
MeshGenerator NarrowFourParts();
MeshGenerator SquircleThreeParts();
MeshGenerator LetterButtonPart(const SegmentKey* key, const char* letter);
MeshGenerator KeycapPart(const SegmentKey* key, const ShellModel* keycap);

} // namespace Zeph::PromptModels
