/*
 * Builds deterministic stage inputs and raw journal bytes for the recipe tests. The same seed and
 * sizes give the same Stage, so a test can rebuild what another process recorded and compare.
 */
#include "recipe_fixture.h"

#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace RecipeTest {

Stage::Stage(std::uint32_t seed, std::uint8_t stage, std::size_t fetch_words, std::size_t slot_count,
             std::uint8_t first_dim) {
    code = {0xBEEB03FF, 4, seed, seed * 3 + 1, 0xBF810000};
    for (std::size_t i = 0; i < fetch_words; ++i) {
        fetch.push_back(static_cast<std::uint32_t>(seed * 7 + i));
    }
    for (std::size_t i = 0; i < slot_count; ++i) {
        Gcn::SlotSpec s;
        s.dim = i == 0 ? first_dim : 1;
        s.numClass = static_cast<std::uint8_t>(i % 3);
        s.dataFormat = static_cast<std::uint8_t>(seed + i);
        s.swizzle = static_cast<std::uint16_t>(0xFAC + i);
        slots.push_back(s);
    }
    input.stage = stage;
    // The input's spans point into this object's vectors, so they are set only after the vectors
    // are filled: a later push_back could move the words away.
    input.code = code;
    input.fetchCode = fetch;
    input.pgmRsrc1 = 0x00AC0040 + seed;
    input.pgmRsrc2 = 0x10 + (seed & 0xF);
    input.psInputEna = stage == 1 ? 0x2 : 0;
    input.psInputCntl[0] = stage == 1 ? 0x20 : 0;
    input.colFormat = stage == 1 ? 0x4 : 0;
    input.targetClass[0] = 1;
    input.targetSwizzle[1] = 0x1B;
}

std::uint64_t KeyOf(const Stage& s, Gpu::RecipeStageExtras extras) {
    // An empty fetch shader is given as hash 0 and not as the hash of no bytes.
    const std::uint64_t fetch_hash = s.fetch.empty() ? 0 : Zeph::PieceHash::Hash64(s.fetch.data(), s.fetch.size() * 4);
    Gpu::Recipe r = Gpu::Recipe::Make(s.input, Zeph::PieceHash::Hash64(s.code.data(), s.code.size() * 4), fetch_hash,
                                      s.slots, extras);
    r.fetch_words = s.fetch;
    return r.RebuildKey(r.Salt1(), r.Salt2());
}

std::string Le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x01020304 becomes 04 03 02 01.
        s[i] = static_cast<char>(v >> (8 * i));
    }
    return s;
}

std::string Record(std::uint32_t kind, const std::string& payload, long long size_field) {
    // Any size from 0 up replaces the real one, so a record can claim more or less than it holds.
    const auto size = size_field >= 0 ? static_cast<std::uint32_t>(size_field) : static_cast<std::uint32_t>(payload.size());
    return Le32(kind) + Le32(size) + payload;
}

std::string RecipeRecord(const Gpu::Recipe& r) {
    const auto payload = r.Payload();
    return Record(r.RecordKind(), std::string(payload.begin(), payload.end()));
}

} // namespace RecipeTest
