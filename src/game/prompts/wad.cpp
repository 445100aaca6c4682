/*
 * Reads and extends archives held in memory. ReadWad walks the bytes once and builds an index of
 * offsets and sizes without copying payloads; FindRecord turns an index entry into a view of the
 * archive bytes, so those bytes must outlive the view. AppendRecord writes the layout that ReadWad
 * walks.
 */
#include "game/prompts/wad.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace Zeph::PromptModels {

namespace {

constexpr u64 kHeaderSize = sizeof(WadRecordHeader);
constexpr size_t kIndexedNameLength = 32;

// Copied with memcpy because p need not be aligned for a u32.
u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace

WadRecords ReadWad(std::span<const u8> archive) {
    WadRecords records;
    const u64 length = archive.size();
    u64 position = 0;
    while (position < length) {
        if (length - position < kHeaderSize) {
            throw std::runtime_error("incomplete WAD record header");
        }
        const u8* header = archive.data() + position;
        const u32 kind = ReadU32(header);
        const u32 size = ReadU32(header + 4);
        const char* field = reinterpret_cast<const char*>(header + 8);
        std::string name(field, strnlen(field, kIndexedNameLength));
        // 64-bit so that a size near 2^32 does not wrap when padded.
        const u64 padded = (static_cast<u64>(size) + 15) & ~u64{15};
        // The check above keeps the subtraction from wrapping. Padding counts too: a payload of 20
        // bytes needs 32 after its header.
        if (padded > length - position - kHeaderSize) {
            throw std::runtime_error(fmt::format("incomplete WAD record {}", name));
        }
        // Empty records are stepped over but not indexed, so a later non-empty record can still
        // claim the name.
        if (size != 0 && !records.contains(name)) {
            records.emplace(name, WadRecord{position, kind, size, name});
        }
        position += kHeaderSize + padded;
    }
    return records;
}

std::span<const u8> FindRecord(std::span<const u8> archive, const WadRecords& records, std::string_view name,
                               u32 kind) {
    // The name is compared whole, so a caller must pass at most the 32 characters ReadWad keeps.
    const auto it = records.find(std::string(name));
    if (it != records.end()) {
        const WadRecord& r = it->second;
        const bool kind_ok = kind == 0 || kind == r.kind;
        // The index may stem from another buffer, hence the second range check; its order keeps
        // each difference from wrapping.
        const bool inside = r.offset <= archive.size() && archive.size() - r.offset >= kHeaderSize &&
                            archive.size() - r.offset - kHeaderSize >= r.size;
        if (kind_ok && inside) {
            return archive.subspan(r.offset + kHeaderSize, r.size);
        }
    }
    throw std::runtime_error(fmt::format("no {} record", name));
}

void AppendRecord(std::vector<u8>& archive, u32 kind, const char* name, size_t name_length, const u8* payload,
                  u32 size) {
    WadRecordHeader header{};
    header.kind = kind;
    header.size = size;
    std::memcpy(header.name, name, std::min(name_length, sizeof(header.name)));
    const u8* h = reinterpret_cast<const u8*>(&header);
    archive.insert(archive.end(), h, h + sizeof(header));
    if (size != 0) {
        archive.insert(archive.end(), payload, payload + size);
    }
    // Rounds the whole buffer, which pads this payload correctly when the archive began at a
    // multiple of 16.
    archive.resize((archive.size() + 15) & ~size_t{15}, 0);
}

} // namespace Zeph::PromptModels
