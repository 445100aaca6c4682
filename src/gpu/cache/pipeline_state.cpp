/*
 * Copies the fixed state to and from its raw bytes and hashes those bytes, seeded by a hash of the
 * stage keys, into one 64-bit pipeline key.
 */
#include "gpu/cache/pipeline_state.h"

#include <cstring>
#include <xxhash.h>

namespace Gpu {

std::array<std::uint8_t, 112> FixedPipelineState::Bytes() const {
    std::array<std::uint8_t, 112> out;
    std::memcpy(out.data(), this, out.size());
    return out;
}

FixedPipelineState FixedPipelineState::FromBytes(const std::array<std::uint8_t, 112>& bytes) {
    FixedPipelineState state;
    std::memcpy(&state, bytes.data(), bytes.size());
    return state;
}

std::uint64_t PipelineKey(std::uint64_t vertex_key, std::uint64_t pixel_key, std::uint64_t rect_list_key,
                          const FixedPipelineState& state) {
    // Without RectList the third key counts as 0, so whatever a caller leaves in rect_list_key
    // cannot give one pipeline two keys.
    const std::uint64_t keys[3] = {vertex_key, pixel_key,
                                   state.Has(FixedPipelineState::RectList) ? rect_list_key : 0};
    const std::uint64_t seed = XXH3_64bits(keys, sizeof(keys));
    const auto bytes = state.Bytes();
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

} // namespace Gpu
