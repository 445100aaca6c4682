#pragma once
// Builds the prompt cache's contents from the game's UI archive: its unchanged bytes, the record of
// the 20 prompt textures with their label regions and the two prompt texts, then the 51 rewritten
// prompt meshes.
#include <array>
#include <functional>
#include <span>
#include <vector>

#include "game/prompts/glyphs.h"
#include "game/prompts/mesh_variants.h"

namespace Zeph::PromptModels {

// What the builder takes from the game's mesh-group code: the reader and encoder, the generators
// of the six leading records and the letter inlay of the Xbox face buttons.
struct VariantToolkit {
    MeshCodec codec;
    // In record order: Xbox and keyboard 53e0c022, Xbox and keyboard 220561e (the keyboard ones
    // with the steps 0.25, 0.5, 0.75 and 1.0), keyboard e681102c, keyboard ca5c0bf0.
    std::array<MeshGenerator, 6> leading;
    // The generator that cuts the letter into the top of the keyed segment's button body; it reads
    // the key and the letter each time it runs.
    std::function<MeshGenerator(const SegmentKey* key, const char* letter)> letterButton;
};

// The game's own: its mesh-group reader and encoder, the generators of the six leading records
// and the letter button.
VariantToolkit GameVariantToolkit();

// The whole cache file's bytes; throws on the first fault.
std::vector<u8> Build(std::span<const u8> source, const GlyphMap& glyphs, const VariantToolkit& toolkit);

} // namespace Zeph::PromptModels
