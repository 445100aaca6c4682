// The trampoline pointers of the hooks written in C++, through which they reach the game's function.
// Hooks that only pass through: each jumps through its trampoline pointer, so the game's own function
// runs with every register and stack argument as the game's caller left them.
.macro TRAMPOLINE name
    .data
    .balign 8
    .globl ZephTrampoline_\name
    .hidden ZephTrampoline_\name
ZephTrampoline_\name:
    .quad 0
.endm

.macro PASS name
    .text
    .globl ZephHook_\name
    .hidden ZephHook_\name
    .type ZephHook_\name, @function
ZephHook_\name:
    jmp *ZephTrampoline_\name(%rip)
    .size ZephHook_\name, .-ZephHook_\name
    .data
    .balign 8
    .globl ZephTrampoline_\name
    .hidden ZephTrampoline_\name
ZephTrampoline_\name:
    .quad 0
.endm

TRAMPOLINE FrameUpdate
TRAMPOLINE FrameDelta
TRAMPOLINE SnapshotOcclusionQueries
TRAMPOLINE FillOcclusionResults
TRAMPOLINE ReflexSleep
TRAMPOLINE RetryGroundProbe
TRAMPOLINE CheckStepLift
TRAMPOLINE ApplyStepLift
TRAMPOLINE UprightAnchor
TRAMPOLINE BeginAnchorHold
TRAMPOLINE ActivateStreamedArea
TRAMPOLINE LimitTimedStep
TRAMPOLINE KeepIndexedFloat
TRAMPOLINE StopPushBlockSound
TRAMPOLINE BeginFrameFractionMove
TRAMPOLINE BlendFrameFractionMove
TRAMPOLINE SmoothExposure
TRAMPOLINE OpenIntroMovie
TRAMPOLINE ShadowProbe1
TRAMPOLINE ShadowProbe2
TRAMPOLINE ShadowProbe3
TRAMPOLINE ShadowProbe4
TRAMPOLINE ShadowProbe5
TRAMPOLINE DrawProbe1
TRAMPOLINE DrawProbe2
TRAMPOLINE DrawProbe3
TRAMPOLINE FrameMarkProbe
TRAMPOLINE LightQueryLog
TRAMPOLINE LightChunkLog
TRAMPOLINE LightSetLog
PASS OnScriptLoaded
PASS OnMenuCommand
PASS OnResourceReleased
PASS OnPromptTextCreated
PASS RefreshLabels
PASS ScalePromptGlyph
PASS PacePowerUpMenu

    .section .note.GNU-stack,"",@progbits
