#pragma once
// Xbox and keyboard versions of the flat icon cards: the card's vertices refitted into a square
// with texture coordinates over the replacement icon (or one quarter of it).
#include <span>

#include "game/prompts/mesh.h"

namespace Zeph::PromptModels {

struct IconCard {
    const char* mesh;   // hash of the native mesh
    const char* button;
    double scale;
    s32 quadrant;       // -1 for the whole texture
};

// The sixteen flat prompt cards, in the order the builder binds them.
std::span<const IconCard> IconCards();

constexpr double kXboxIconFactor = 0.77;
constexpr double kKeyboardIconFactor = 1.1615;

// Geometry for part 0, segment 0 keeping the native vertices.
void FitIconCard(Geometry& geometry, const Mesh& mesh, double scale, double factor, bool leftAligned, s32 quadrant);

MeshGenerator XboxIconGenerator(const IconCard& card);
MeshGenerator KeyboardIconGenerator(const IconCard& card);

} // namespace Zeph::PromptModels
