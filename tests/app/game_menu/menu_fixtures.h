#pragma once
// Stand-ins for the game's title and options scripts: zeros except the bytes the builders check,
// each at its place, so a fixture shows which reading of the bytes the builders take.
#include <cstdint>
#include <string_view>
#include <vector>

namespace MenuTest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kTitleCodeBase = 4'096;

// The title script: its size field says 49,632 and the block holds that plus the 4 bytes the
// field does not count.
Bytes TitleScript();
// The options script: size field 78,590, 78,594 bytes.
Bytes OptionsScript();

// Little- and big-endian words and texts at block positions.
void PutLE32(Bytes& b, std::uint64_t at, std::uint32_t v);
void PutBE32(Bytes& b, std::uint64_t at, std::uint32_t v);
void PutBytes(Bytes& b, std::uint64_t at, std::initializer_list<std::uint8_t> bytes);
void PutText(Bytes& b, std::uint64_t at, std::string_view text); // with its NUL
std::uint32_t BE32(const std::uint8_t* p);

} // namespace MenuTest
