#pragma once
// The index file: the program catalog of the last scan, kept so that a start whose game files
// did not change skips the scan. It is only a cache: any problem with it costs one scan.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/aot/program_scan.h"

namespace Gpu::Aot {

inline constexpr char kWadIndexMagic[4] = {'Z', 'P', 'W', 'I'};
inline constexpr std::uint32_t kWadIndexVersion = 1;
inline constexpr std::uint64_t kWadIndexHeaderBytes = 24;

// "wad-hash2-aes.index" or "wad-hash2-xxh.index", by the piece hash in use: the code hashes of
// the two differ, so they never share a file.
std::string WadIndexFileName();

// The catalog stored at `path`, when it was written for `key` and for files of these current
// sizes (one per entry of the build's file list) and every record lies inside its file; nothing
// otherwise. Bytes after the records are not looked at.
std::optional<std::vector<Program>> ReadWadIndex(const std::filesystem::path& path, std::uint64_t key,
                                                 std::span<const std::uint64_t> fileSizes);

// The file's bytes for a catalog.
std::vector<std::uint8_t> EncodeWadIndex(std::uint64_t key, std::uint32_t fileCount, std::span<const Program> programs);
// Parses and checks the bytes of an index file as ReadWadIndex does.
std::optional<std::vector<Program>> DecodeWadIndex(std::span<const std::uint8_t> bytes, std::uint64_t key,
                                                   std::span<const std::uint64_t> fileSizes);

// Replaces the file at `path` as a whole (written to its temporary name, then moved over it);
// false when it could not be written, which leaves the old file.
bool WriteWadIndex(const std::filesystem::path& path, std::uint64_t key, std::uint32_t fileCount,
                   std::span<const Program> programs);

} // namespace Gpu::Aot
