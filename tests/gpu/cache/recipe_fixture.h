#pragma once
// Stage inputs as the draw path hands them to the recipe store, and journal files built byte by
// byte, independent of the store's own writer.
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/cache/recipe.h"
#include "gpu/gcn/input.h"

namespace RecipeTest {

// A stage's input with the words its spans point at.
struct Stage {
    std::vector<std::uint32_t> code;
    std::vector<std::uint32_t> fetch;
    std::vector<Gcn::SlotSpec> slots;
    Gcn::Input input;

    // Stage `stage` with a program depending on `seed`, `fetch_words` of fetch shader and
    // `slot_count` slots (the first of dimension `first_dim`).
    Stage(std::uint32_t seed, std::uint8_t stage, std::size_t fetch_words = 0, std::size_t slot_count = 2,
          std::uint8_t first_dim = 1);
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
};

// The key these tests record a stage under: the default key of the recipe it makes.
std::uint64_t KeyOf(const Stage& s, Gpu::RecipeStageExtras extras = {});

std::string Le32(std::uint32_t v);
// A journal record: kind, size (the payload's unless given) and payload.
std::string Record(std::uint32_t kind, const std::string& payload, long long size_field = -1);
std::string RecipeRecord(const Gpu::Recipe& r);
inline const std::string kJournalHeader("ZPRP\x01\x00\x00\x00", 8);
inline const std::string kLegacyHeader("ZPPR\x01\x00\x00\x00", 8);

} // namespace RecipeTest
