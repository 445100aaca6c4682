#pragma once
// Prompt assets changed in the game's load buffer just before the game registers them: the
// mini-game's circle texture grown to 512 × 512 (and its material pointed at it), the circle
// mesh rebuilt as a double-sided disc, and the bumper fire mesh squeezed vertically.
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::PromptModels {

constexpr u64 kCircleMeshHash = 0xd2fefde1d0b14c35ull;
constexpr u64 kBumperMeshHash = 0x3546831c67b42d85ull;

// 64-bit FNV-1a.
u64 Fnv1a64(const u8* bytes, u64 size);

// Under the prompt lock. True when the circle texture was replaced: the state's circle header and
// payload are then what the game must register; the name in `header` is rewritten too.
bool ReplaceCircleTexture(u8* header, const u8* payload, u32 size);
// Under the prompt lock: the material's texture name, once the texture was replaced.
void RetargetCircleMaterial(u8* payload, u32 size);

// The gates on the game's payloads: hash checked, errors logged with the fix's line.
void FixCircleMesh(u8* payload, u32 size);
void FixBumperMesh(u8* payload, u32 size);

// The cores, on any mesh-group payload: false (nothing written) when the mesh does not have the
// expected shape. The payload is rewritten whole or not at all. Throw on unreadable meshes.
bool RebuildCircleMesh(std::vector<u8>& payload);
void SqueezeBumperMesh(std::vector<u8>& payload);

// The bumper's vertical squeeze of one coordinate.
double SqueezeY(double y);

} // namespace Zeph::PromptModels
