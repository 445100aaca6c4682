#pragma once
// Hooks that change the game's own behaviour: the exposure smoothing, the 4K intro movie, the
// colour-grading table cache, the frame-fraction blend above 60 fps and nine gameplay fixes. Each
// is entered by the game's code in place of a game function (System V) and reaches the game's own
// function through its trampoline.
#include <xmmintrin.h>

#include "orbis/common/types.h"

namespace Zeph::Patches {

// The exposure smoothing's core: one colour holder's RGB at frame `frame` with frame time `dt`;
// scales `rgb` towards the holder's smoothed luminance (at most 1/12 stop per frame at 30 fps).
void SmoothExposureColour(u64 holder, u64 descriptor, u32 frame, f32 dt, f32 rgb[3]);
void ResetExposureForTest();

// The hooks.
u64 SmoothExposure(u64 descriptor, u64 holder, u64 a2, u64 a3);
u64 OpenIntroMovie(u64 name, u64 a1, u64 a2, u64 flags, u64 a4, u64 a5);
u64 KeepGradingTableHalves(u64 object);
u64 BeginFrameFractionMove(u64 object, u64 a1, u64 record);
u64 BlendFrameFractionMove(u64 object, u64 matrix);
u64 RetryGroundProbe(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, __m128 start, __m128 end);
u64 CheckStepLift(u64 object, u64 position, u64 contacts, u64 flags, u64 a4, u64 a5);
u64 ApplyStepLift(u64 object, u64 kind, u64 a2, u64 a3, u64 out, u64 a5);
u64 UprightAnchor(u64 object, u64 record);
u64 BeginAnchorHold(u64 object, u64 record);
u64 ActivateStreamedArea(u64 object, u64 area, u64 mode);
u64 LimitTimedStep(u64 object);
u64 KeepIndexedFloat(u64 object);
u64 StopPushBlockSound(u64 sound, u64 a1, u64 a2);

} // namespace Zeph::Patches
