#pragma once
// Button shells: a native segment refined by two Loop subdivision passes (topology by exact
// position), stretched back to its box and given smooth normals; the keycap template and the
// shell geometry built on it.
#include <functional>
#include <vector>

#include "game/prompts/mesh.h"

namespace Zeph::PromptModels {

// Per-vertex attributes carried through subdivision.
struct ShellVertex {
    Vec2 texcoord{};   // attribute 15
    Vec3 attribute12{};
    Vec3 attribute19{};
    Vec3 attribute18{};
    Vec3 normal{};     // attribute 2 as stored
};

struct ShellModel {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals; // smooth, unit length
    std::vector<ShellVertex> vertices;
    std::vector<u32> indices;
};

using PositionTransform = std::function<Vec3(const Vec3&)>;

// Throws "non-manifold shell", "non-manifold shell boundary", or "degenerate shell" for a shell
// without extent on an axis (its rescale and normals would be NaN).
void SubdivideShell(ShellModel& model, std::vector<Vec3> positions, std::vector<ShellVertex> vertices,
                    std::vector<u32> triangles);
void BuildShell(ShellModel& model, const Mesh& mesh, const MeshSegment& segment,
                const PositionTransform& transform = nullptr);

// Narrows the middle of a key: |x| below 0.6 is scaled onto 0..0.232, beyond it shifted by 0.368.
Vec3 SqueezeKeycapX(const Vec3& p);

// The squeezed shell with its top flattened and its normals bent; throws "degenerate shell" when
// the top has fewer than two distinct sampled x² values.
void MakeKeycapTemplate(ShellModel& model, const Mesh& mesh, const MeshSegment& segment);

// The shell as new geometry, with texture coordinates projected onto the button face.
void MakeShellGeometry(Geometry& geometry, const Mesh& mesh, const MeshSegment& segment);

// The shell as new geometry with the given normals and texture coordinates, attribute 12 as its
// colour and the native attributes 18 and 19.
void MakeShellVariant(Geometry& geometry, ShellModel shell, const std::vector<Vec3>& normals,
                      const std::vector<Vec2>& texcoords);

// Writes the records' attributes 18 and 19 into the map's lists, then moves the map into the geometry.
void ApplyShellAttributes(Geometry& geometry, AttributeMap attributes, const std::vector<ShellVertex>& vertices);

} // namespace Zeph::PromptModels
