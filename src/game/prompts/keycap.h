#pragma once
// Keycaps placed on button bodies, facing the viewer or on the tilted face, and the button-body
// generators built on them and on the shells.
#include <memory>

#include "game/prompts/shell.h"

namespace Zeph::PromptModels {

// The tilted face's up (A) and forward (B) directions, both with x = 0.
extern const Vec3 kTiltUp;
extern const Vec3 kTiltForward;

// The template scaled to a width of 1.2, its top on the segment's top, with shading vectors.
void FitKeycap(Geometry& geometry, const Mesh& mesh, const MeshSegment& segment, const ShellModel& keycap);
// The template at its own size on the tilted face, centred on the segment's mean x.
void FitTiltedKeycap(Geometry& geometry, const Mesh& mesh, const MeshSegment& segment, const ShellModel& keycap);

// Narrows a tilted part by 0.16 in x, then moves it along the forward axis by -mid.
struct SqueezeTiltedPart {
    double mid = 0.0;
    Vec3 operator()(const Vec3& p) const;
};

// The generators take the keycap template the builder makes once and only read it.
MeshGenerator KeyboardGeneratorAdcef4bd(std::shared_ptr<const ShellModel> keycap);
MeshGenerator XboxGenerator8af8a354();
MeshGenerator KeyboardGenerator8af8a354(std::shared_ptr<const ShellModel> keycap);
MeshGenerator KeyboardGenerator310e5102(std::shared_ptr<const ShellModel> keycap);

} // namespace Zeph::PromptModels
