#pragma once
// A round face button with a domed top and a raised letter, in place of a native button part.
#include "game/prompts/mesh.h"

namespace Zeph::PromptModels {

// A closed body of revolution filling the segment's footprint (radius from the x extent alone)
// with the letter's inlay on its dome; triangles clockwise seen from outside, as the game's are.
// Throws the position reader's errors, the inlay's, and "degenerate shell" for a segment without
// x extent.
Geometry BuildLetterButton(const Mesh& mesh, const MeshSegment& segment, char letter);

} // namespace Zeph::PromptModels
