#pragma once
// The switch between the game's PlayStation prompts, Xbox prompts and keyboard prompts while the
// game runs: the loaded prompt meshes, textures and texts rewritten in the game's memory.
#include <array>
#include <string>
#include <vector>

#include "game/prompts/live/prompt_state.h"
#include "orbis/common/types.h"

namespace Zeph::PromptModels {

constexpr u64 kStartButtonText = 0x350FF5;
constexpr u64 kTextureUpdateRoutine = 0x1C7540;

// The actions of the four face buttons, in the order of the atlas cells.
inline constexpr std::array<std::string_view, 4> kFaceButtonActions = {"cross", "circle", "square", "triangle"};

// The style the setting and the last input ask for.
PromptVariant ChooseVariant();

// Once per game frame, before the game's frame routine; returns at once when nothing changed.
void UpdateLivePrompts();

// Hands `image` (a whole mip chain) to the game's texture-update routine for each instance whose
// width, height and mip count are these, after announcing the texels as a host write.
void ApplyTextureImage(u32 width, u32 height, u32 mips, const std::vector<u64>& instances,
                       const std::vector<u8>& image);

// Compares and writes game memory that must be readable: false when it is not. The memory
// observer learns of every write.
bool WriteGameBytes(u64 address, const void* bytes, u64 size);

// A texture image the update hands to the game once the lock is released.
struct TextureJob {
    u32 width = 0, height = 0, mips = 0;
    std::vector<u64> instances;
    std::vector<u8> image;
};

// The keyboard image of a prompt texture (its keys' labels drawn), empty when none can be made.
std::vector<u8> MakeKeyboardImage(const PromptTexture& texture);

// The five atlases' step of a pass: each row's image for `variant`, queued as jobs.
void UpdateRelabelTextures(u32 variant, u32 binding_generation, const std::array<std::string, 4>& labels,
                           std::vector<TextureJob>& jobs);
// The Xbox form of a class 1 to 3 atlas: the four face symbols painted over with discs.
std::vector<u8> PaintAtlasDiscs(const RelabelTexture& row);
// One channel of a pixel at distance `d` from a disc's centre: the class's fill inside, blended
// into the pixel across the fade, the pixel itself from the outer radius on.
u8 BlendDisc(u32 format_class, f32 d, u32 channel, u8 pixel);

// Tests start each case with a pass due.
void ResetLiveUpdateForTest();

} // namespace Zeph::PromptModels
