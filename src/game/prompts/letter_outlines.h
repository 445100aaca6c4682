#pragma once
// Fixed outlines of the Xbox face-button letters in a 200 × 200 design box, y growing down.
#include <vector>

#include "game/prompts/texture_routines.h"

namespace Zeph::PromptModels {

// Closed implicitly; filled even-odd, so the A's triangle and the B's counters are holes.
using Contour = std::vector<Point2>;
using Outline = std::vector<Contour>;

// 'Y', 'X' and 'A' select their outlines; every other character gives the B, whose curves are
// flattened into `steps` points each.
Outline LetterOutline(char letter, int steps);

} // namespace Zeph::PromptModels
