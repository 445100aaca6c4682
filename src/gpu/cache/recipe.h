#pragma once
// Recipes: what it takes to compile one stage again without the game (hashes of its program and
// fetch shader, the input words its translation depends on, its slot descriptions), and pipeline
// recipes naming a graphics pipeline by its stages' recipes and its fixed state. The first 200
// bytes of a recipe are also its record header in the recipes journal, so they are kept as bytes
// in their exact little-endian layout.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/cache/pipeline_state.h"

namespace Gcn {
struct Input;
struct SlotSpec;
} // namespace Gcn

namespace Gpu {

// What the draw path keeps beside a stage's Gcn::Input that a recipe records too.
struct RecipeStageExtras {
    bool clear_candidate = false;
};

struct Recipe {
    static constexpr std::size_t kHeaderSize = 200;
    // Byte offsets of the header fields.
    enum Offset : std::size_t {
        kCodeHash = 0,
        kFetchHash = 8,
        kPgmRsrc1 = 16,
        kPgmRsrc2 = 20,
        kPsInputEna = 24,
        kPsInputAddr = 28,
        kColFormat = 32,
        kNumThreads = 36,
        kPsInputCntl = 48,
        kTargetClass = 176,
        kTargetSwizzle = 184,
        kSlotCount = 192,
        kStage = 194,
        kClearCandidate = 195,
        kVariantWord = 196, // bits 0-15 variant, bit 16 first salt, bit 17 second salt
    };
    static constexpr std::uint32_t kSalt1 = 1u << 16;
    static constexpr std::uint32_t kSalt2 = 1u << 17;

    std::array<std::uint8_t, kHeaderSize> header{};
    std::vector<std::uint64_t> slots;      // packed slot words
    std::vector<std::uint32_t> fetch_words; // the fetch shader's code, empty without one

    // Fills the header and slot words from a stage's input; the fetch words are left empty.
    static Recipe Make(const Gcn::Input& input, std::uint64_t code_hash, std::uint64_t fetch_hash,
                       std::span<const Gcn::SlotSpec> slots, RecipeStageExtras extras = {});

    std::uint64_t CodeHash() const;
    std::uint64_t FetchHash() const;
    std::uint32_t PgmRsrc2() const;
    std::uint8_t Stage() const { return header[kStage]; }
    std::uint16_t SlotCount() const;
    std::uint32_t VariantWord() const;
    // The stage input's variant word (Gcn::VariantWord).
    std::uint16_t Variant() const { return static_cast<std::uint16_t>(VariantWord() & 0xFFFF); }
    // Whether the variant asks for fragment shader interlock, which not every device has.
    bool NeedsInterlock() const;
    bool Salt1() const { return (VariantWord() & kSalt1) != 0; }
    bool Salt2() const { return (VariantWord() & kSalt2) != 0; }
    void SetSalts(bool salt1, bool salt2);

    std::vector<Gcn::SlotSpec> UnpackSlots() const;
    // The stage's input as the draw recorded it (without its code spans): the registers, the
    // render-target block, the variant word and the two feature flags.
    void FillInput(Gcn::Input& in) const;
    // XXH3-64 of the slot words seeded with XXH3-64 of the header without its salts: the same
    // on every device.
    std::uint64_t Id() const;
    // The stage key this recipe compiles under with the given salts (the key function the draw
    // path installed, see SetRecipeKeyFunction).
    std::uint64_t RebuildKey(bool salt1, bool salt2) const;

    // The journal record: kind 1 without fetch words, else 3; the payload is the header, the slot
    // words and the fetch words.
    std::uint32_t RecordKind() const { return fetch_words.empty() ? 1 : 3; }
    std::vector<std::uint8_t> Payload() const;
    bool operator==(const Recipe&) const = default;
};

// The stage key of a recipe whose header carries the salts to use. The draw path, which owns
// stage keys, installs its own at start-up; until then keys come from a hash over the whole
// recipe, which tells every two different recipes apart but matches no draw's key.
using RecipeKeyFunction = std::uint64_t (*)(const Recipe& recipe);
void SetRecipeKeyFunction(RecipeKeyFunction function);
bool RecipeKeyFunctionInstalled();
std::uint64_t DefaultRecipeKey(const Recipe& recipe);

// One graphics pipeline as a draw used it, in terms of recipe ids; also its journal payload.
struct PipelineRecipe {
    static constexpr std::size_t kSize = 144;
    std::uint64_t vertex_id = 0; // or kClearShaderKey
    std::uint64_t pixel_id = 0;  // 0: no pixel stage
    std::uint64_t rect_list_key = 0;
    FixedPipelineState state;
    std::uint8_t msaa_log2 = 0;
    std::uint8_t zero[7] = {};

    std::array<std::uint8_t, kSize> Bytes() const;
    static PipelineRecipe FromBytes(std::span<const std::uint8_t, kSize> bytes);
};
static_assert(sizeof(PipelineRecipe) == PipelineRecipe::kSize);
static_assert(std::has_unique_object_representations_v<PipelineRecipe>);

// A pipeline in this run's stage keys: the legacy file's records and what collection yields.
struct RecipePipeline {
    static constexpr std::size_t kSize = 136;
    std::uint64_t vertex_key = 0;
    std::uint64_t pixel_key = 0;
    std::uint64_t rect_list_key = 0;
    FixedPipelineState state;

    static RecipePipeline FromBytes(std::span<const std::uint8_t, kSize> bytes);
    std::array<std::uint8_t, kSize> Bytes() const;
};
static_assert(sizeof(RecipePipeline) == RecipePipeline::kSize);

} // namespace Gpu
