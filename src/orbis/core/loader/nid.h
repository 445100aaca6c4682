#pragma once
// NIDs: the 11-character names by which modules import and export platform symbols.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "orbis/common/types.h"

namespace Core::Loader {

constexpr std::string_view kNidAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
constexpr std::size_t kNidLength = 11;

// The bytes every symbol name is extended with before hashing.
constexpr std::array<u8, 16> kNidSuffix = {0x51, 0x8D, 0x64, 0xA6, 0x35, 0xDE, 0xD8, 0xC1,
                                           0xE6, 0xB0, 0x39, 0xB1, 0xC3, 0xE5, 0x52, 0x30};

std::array<u8, 20> Sha1(const void* data, std::size_t size);

// Ten 6-bit groups from the most significant end, then the low 4 bits shifted left by 2.
std::string EncodeNid(u64 value);

// The NID of a symbol name: the first 8 bytes of SHA-1(name + suffix), little-endian, encoded.
std::string ComputeNid(std::string_view name);

// "Func_" and 16 hex digits names a symbol without a readable name; its NID is that value encoded.
std::optional<u64> FuncNameValue(std::string_view name);

// The NID under which a platform symbol name is registered (either rule above).
std::string NidOfSymbolName(std::string_view name);

// A module or library id written with the NID alphabet, most significant digit first.
std::string EncodeId(u16 id);

} // namespace Core::Loader
