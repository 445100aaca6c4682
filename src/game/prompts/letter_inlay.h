#pragma once
// A raised letter laid on a spherical dome: a top face at a constant height above the sphere and a
// six-ring bevelled, shaded edge around each boundary loop.
#include <vector>

#include "game/prompts/letter_outlines.h"
#include "game/prompts/mesh.h"

namespace Zeph::PromptModels {

struct InlayMesh {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals; // unit length
    std::vector<u32> indices;  // counter-clockwise seen from the side the surface faces
    std::vector<double> shades;
};

// The letter's outline (6 steps per curve) centred on (cx, cy), h model units per outline unit
// (100 grid steps), on the sphere of centre (cx, cy, zc) and radius r.
InlayMesh BuildLetterInlay(char letter, double cx, double cy, double h, double zc, double r);
// The same for any outline on the letters' 200 × 200 grid, y down. Throws "open inlay boundary"
// when the top face's boundary does not split into closed loops (an outline touching itself).
InlayMesh BuildOutlineInlay(const Outline& outline, double cx, double cy, double h, double zc, double r);

} // namespace Zeph::PromptModels
