#pragma once
// The debug report archive's layers, as pure functions: entry names, the tar stream, one zstd
// frame of it, and the stored single-entry ZIP files it is cut into.
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::Archive {

// Back-slashes become '/', then leading "./" pairs and leading '/' go. Empty: the name adds nothing.
std::string NormalizeName(std::string_view name);

struct TarMember {
    std::string name; // normalised, not empty
    std::vector<u8> bytes;
    s64 time = 0; // seconds since 1970; negative ones are written as 0
};

// The tar stream of `members` in order (ustar headers, a pax path where the name does not fit),
// ended by two zero blocks.
std::vector<u8> BuildTar(std::span<const TarMember> members);

// The whole of `input` as one zstd frame at level 3 that records its size; none on a failure.
std::optional<std::vector<u8>> CompressFrame(std::span<const u8> input);

u32 Crc32(std::span<const u8> data);

// A ZIP file holding `data` as its one stored entry `name`, dated with `local` (DOS time).
std::vector<u8> BuildStoredZip(std::string_view name, std::span<const u8> data, const std::tm& local);

inline constexpr u64 kPartBytes = 24'000'000;

// One ZIP file of an archive: where it goes, its entry's name and its slice of the stream.
struct ArchivePart {
    std::filesystem::path path;
    std::string entry;
    std::span<const u8> data;
};

// The files of a compressed stream for the archive `path`: one under `path` while the stream fits
// `part_bytes`, else "<stem>.part<k>.zip" of `part_bytes` slices whose entries are
// "<stem>.dmp.<k:03>".
std::vector<ArchivePart> SplitArchive(const std::filesystem::path& path, std::span<const u8> stream,
                                      u64 part_bytes = kPartBytes);

// "<stem>.part<k>.zip" beside `path`.
std::filesystem::path PartPath(const std::filesystem::path& path, u64 k);

} // namespace Zeph::Archive
