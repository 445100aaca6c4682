#pragma once
// The detours on the game's resource code that find the prompt textures, meshes and texts the
// live update rewrites, and the glyph scale of Xbox and keyboard prompts.
#include <vector>

#include "game/prompts/live/prompt_state.h"
#include "orbis/common/types.h"

namespace Zeph::PromptModels {

// The game's functions the detours go on to (their trampolines, set by the installer).
struct PromptRoutines {
    u64 released = 0;
    u64 text_created = 0;
    u64 scale_glyph = 0;
};
PromptRoutines& Routines();

constexpr u64 kHandlerTable = 0x15c47e0;
constexpr u64 kTextBytes = 0x554;
constexpr u64 kTextScale = 0x590;

// Takes the place of the game's registration of one archive record: the load-time fixes, the
// registration through the game's handler table, then the recording. The game's resource or 0.
u64 OnResourceLoaded(u8* header, u8* payload);
void OnResourceReleased(u64 resource);
void OnPromptTextCreated(u64 text, u64 source, u64 a2, u64 a3, u64 a4, u64 a5);
f32 ScalePromptGlyph(u64 first, u64 glyph, u64 a2, u64 a3, u64 a4, u64 a5);

// The mesh resource's entries inside its own span, as parts with their native copies.
bool ReadNativeLayout(u64 resource, std::vector<PromptMeshPart>& parts);
// Stores the variant resource's entry addresses (index 0 Xbox, 1 keyboard) in the parts whose
// vertex counts match; `counter` counts the entries walked.
bool MatchVariantLayout(u64 resource, std::vector<PromptMeshPart>& parts, int index, size_t& counter);

} // namespace Zeph::PromptModels
