#pragma once
// The recipes journal and the legacy pipeline-recipes file. The journal is an 8-byte header and
// then records, each a u32 kind, a u32 payload size and the payload; the legacy file an 8-byte
// header and then 136-byte pipeline records. This is the one bounded reader of both: every
// length is checked against the bytes that are really there before anything is copied.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/cache/recipe.h"

namespace Gpu::RecipeFile {

inline constexpr std::array<std::uint8_t, 8> kJournalHeader = {'Z', 'P', 'R', 'P', 1, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 8> kLegacyHeader = {'Z', 'P', 'P', 'R', 1, 0, 0, 0};
inline constexpr std::uint64_t kRecordHeaderSize = 8;
// A payload of this size or more (1 MiB) ends the valid records.
inline constexpr std::uint32_t kMaxPayload = 0x100000;
// The journal never grows past this (256 MiB): appends that would are refused and records past it
// are cut off at load, so loading holds a bounded amount of memory whatever the file says.
inline constexpr std::uint64_t kMaxJournalLength = 0x10000000;

enum Kind : std::uint32_t {
    kStage = 1,          // header and slot words
    kStageWithFetch = 3, // header, slot words, fetch shader words
    kPipeline = 4,       // a PipelineRecipe
};

struct JournalContents {
    std::vector<Recipe> recipes; // in file order, duplicates included
    std::vector<PipelineRecipe> pipelines;
    // Records that count but carry nothing to load (unknown kinds, short records, stage records
    // without fetch shader that still name a fetch hash).
    std::uint64_t ignored = 0;
    // The end of the last record that counts; the header's end when none does.
    std::uint64_t valid_end = kJournalHeader.size();
};

bool JournalHeaderValid(std::span<const std::uint8_t> file);
// Walks the records after a valid header up to the first one that stops the reading: a torn
// header or payload, a payload of kMaxPayload or more, a stage record whose size does not fit its
// slot count, or one that would reach past kMaxJournalLength.
JournalContents ReadJournal(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> EncodeRecord(std::uint32_t kind, std::span<const std::uint8_t> payload);

struct LegacyContents {
    bool header_valid = false;
    std::vector<RecipePipeline> records; // whole records up to the first short one
    // False when records past kMaxJournalLength were left unread.
    bool complete = true;
};
LegacyContents ReadLegacy(std::span<const std::uint8_t> file);

} // namespace Gpu::RecipeFile
