#pragma once
// The runtime's functions that the game's detoured code enters (System V). Hooks whose work is not
// part of the runtime yet pass through: through the game's own function (its trampoline), or doing
// the replaced function's own job.
#include "orbis/common/types.h"

#define ZEPH_TRAMPOLINE(name) extern "C" u64 ZephTrampoline_##name;
#define ZEPH_PASS_HOOK(name)                                                                             \
    extern "C" void ZephHook_##name();                                                                   \
    extern "C" u64 ZephTrampoline_##name;

ZEPH_TRAMPOLINE(FrameUpdate)
ZEPH_TRAMPOLINE(FrameDelta)
ZEPH_TRAMPOLINE(SnapshotOcclusionQueries)
ZEPH_TRAMPOLINE(FillOcclusionResults)
ZEPH_TRAMPOLINE(ReflexSleep)
ZEPH_TRAMPOLINE(RetryGroundProbe)
ZEPH_TRAMPOLINE(CheckStepLift)
ZEPH_TRAMPOLINE(ApplyStepLift)
ZEPH_TRAMPOLINE(UprightAnchor)
ZEPH_TRAMPOLINE(BeginAnchorHold)
ZEPH_TRAMPOLINE(ActivateStreamedArea)
ZEPH_TRAMPOLINE(LimitTimedStep)
ZEPH_TRAMPOLINE(KeepIndexedFloat)
ZEPH_TRAMPOLINE(StopPushBlockSound)
ZEPH_TRAMPOLINE(BeginFrameFractionMove)
ZEPH_TRAMPOLINE(BlendFrameFractionMove)
ZEPH_TRAMPOLINE(SmoothExposure)
ZEPH_TRAMPOLINE(OpenIntroMovie)
ZEPH_TRAMPOLINE(ShadowProbe1)
ZEPH_TRAMPOLINE(ShadowProbe2)
ZEPH_TRAMPOLINE(ShadowProbe3)
ZEPH_TRAMPOLINE(ShadowProbe4)
ZEPH_TRAMPOLINE(ShadowProbe5)
ZEPH_TRAMPOLINE(DrawProbe1)
ZEPH_TRAMPOLINE(DrawProbe2)
ZEPH_TRAMPOLINE(DrawProbe3)
ZEPH_TRAMPOLINE(FrameMarkProbe)
ZEPH_TRAMPOLINE(LightQueryLog)
ZEPH_TRAMPOLINE(LightChunkLog)
ZEPH_TRAMPOLINE(LightSetLog)
ZEPH_PASS_HOOK(OnScriptLoaded)
ZEPH_PASS_HOOK(OnMenuCommand)
ZEPH_PASS_HOOK(OnResourceReleased)
ZEPH_PASS_HOOK(OnPromptTextCreated)
ZEPH_PASS_HOOK(RefreshLabels)
ZEPH_PASS_HOOK(ScalePromptGlyph)
// The power-up menu's call goes on to the game's callee.
ZEPH_PASS_HOOK(PacePowerUpMenu)

#undef ZEPH_PASS_HOOK
#undef ZEPH_TRAMPOLINE

namespace Zeph::Patches {

// The frame rate the game steps at (fps / 60 x 59.94) and the UI's aspect shift, set by the
// installer.
extern float TargetFrameRate;
extern float AspectOffset;

// Hooks that replace a game function whole.
u64 JobSpinWaitHook(const u32* word);

} // namespace Zeph::Patches

namespace Zeph::PromptModels {
// Registers a record of a loaded archive through the game's handler table; the resource or 0.
u64 RegisterGameResource(const u8* header, const u8* payload);
// Whether the game's text "StartButton" was found where the prompt code expects it.
extern bool StartButtonTextFound;
} // namespace Zeph::PromptModels
