#pragma once
// Fetch shaders of vertex programs: whether a program calls one, the one the game's tools place
// behind the program's footer, and one built in GCN words from the vertex inputs of the
// program's linked header, as the draw path would meet it.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Gpu::Aot {

// Whether the code (first instruction to footer) calls a fetch shader with s_swappc_b64 before
// any s_endpgm; the same walk the draw path uses.
bool CallsFetchShader(std::span<const std::uint32_t> code);

struct FoundFetchShader {
    std::vector<std::uint32_t> words;
    std::uint64_t offset = 0; // in the file
    std::uint64_t bytes = 0;
};

// The words from right behind the 28-byte footer at `footerOffset` through the first
// s_setpc_b64, within 256 words and the file; nothing otherwise.
std::optional<FoundFetchShader> FindFetchShader(std::span<const std::uint8_t> file, std::uint64_t footerOffset);

// A fetch shader loading every vertex input the linked header lists (its bytes, at least the
// fixed part and its tables). Throws "Vertex program without a fetch shader or vertex semantics"
// without inputs, and "Vertex input slot out of range" for a slot the load cannot address.
std::vector<std::uint32_t> BuildFetchShader(std::span<const std::uint8_t> header, std::uint32_t pgmRsrc1,
                                            std::uint32_t pgmRsrc2);

} // namespace Gpu::Aot
