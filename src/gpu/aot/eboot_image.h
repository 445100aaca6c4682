#pragma once
// The game executable's image and the shader programs the game links into its data: virtual
// addresses of the 64-bit ELF image (bare, or inside the signed-executable wrapper) turned into
// file offsets, and a linked program read from its header, code and footer, the three checked
// against each other. Every failure throws a runtime error with a fixed text.
#include <cstdint>
#include <span>
#include <vector>

namespace Gpu::Aot {

inline constexpr std::uint32_t kSelfMagic = 0x1D3D154F;

// A shader program read from its linked header, its code and its footer.
struct LinkedProgram {
    std::uint64_t hash = 0;         // the footer's program hash
    std::uint32_t stage = 0;        // the footer's stage type (0 pixel, 1 vertex, 4 compute)
    std::uint64_t headerOffset = 0; // file offsets
    std::uint64_t codeOffset = 0;
    std::uint64_t footerOffset = 0;
    std::vector<std::uint32_t> usageSlots;
};

// The file offset of `length` bytes at virtual `address`. Throws "Unknown EBOOT format", "EBOOT
// address not mapped", "Compressed/encrypted EBOOT segment" or the out-of-range text.
std::uint64_t EbootFileOffset(std::span<const std::uint8_t> file, std::uint64_t address, std::uint64_t length);

// Reads the program whose linked header is at `headerOffset`; reads of header and code stay below
// `end`. A `codeOffset` of 0 takes the code's place from the header. Throws "Invalid linked shader
// header", "Linked shader stage mismatch", "Linked shader usage mismatch" or the out-of-range text.
void ReadLinkedProgram(LinkedProgram& out, std::span<const std::uint8_t> file, std::uint64_t headerOffset,
                       std::uint32_t stage, std::uint64_t end, std::uint64_t codeOffset);

} // namespace Gpu::Aot
