#pragma once
// WAD archives: a flat run of 64-byte record headers, each followed by its payload padded to 16.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::PromptModels {

struct WadRecordHeader {
    u32 kind;
    u32 size;     // payload bytes, without the padding
    char name[56]; // NUL-padded; a name of exactly 56 characters has no terminator
};
static_assert(sizeof(WadRecordHeader) == 64);

constexpr u32 kWadFontMetrics = 7;
constexpr u32 kWadTexture = 0x000D0001;
constexpr u32 kWadMesh = 0x00520001;
constexpr u32 kWadPromptVariants = 22;

struct WadRecord {
    u64 offset = 0; // of the header within the archive
    u32 kind = 0;
    u32 size = 0;
    std::string name;
};

// Keyed by the first 32 characters of the stored name; the first record of a name wins.
using WadRecords = std::map<std::string, WadRecord>;

// Throws "incomplete WAD record header" or "incomplete WAD record <name>".
WadRecords ReadWad(std::span<const u8> archive);

// The payload of the named record; kind 0 accepts any kind. Throws "no <name> record".
std::span<const u8> FindRecord(std::span<const u8> archive, const WadRecords& records, std::string_view name,
                               u32 kind);

// Appends a record; a name longer than 56 bytes is cut, the buffer is padded to a multiple of 16.
void AppendRecord(std::vector<u8>& archive, u32 kind, const char* name, size_t name_length, const u8* payload,
                  u32 size);

} // namespace Zeph::PromptModels
