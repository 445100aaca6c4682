#pragma once
// Trophy packages and splash pictures for fixture game folders: a big-endian header, an entry
// table and PNG payloads.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// A w x h PNG of one colour.
std::vector<std::uint8_t> SolidPng(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

struct PackageEntry {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint32_t flags = 0;
};
// Header, the entries at `entry_size` bytes each and their payloads in entry order.
std::vector<std::uint8_t> TrophyPackage(const std::vector<PackageEntry>& entries, std::uint32_t entry_size = 64);
// Byte offset of entry i's fields, for tests that corrupt them.
constexpr std::size_t EntryOffset(std::size_t i, std::uint32_t entry_size = 64) {
    return 96 + i * entry_size;
}
void PutBigEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int size);

// The colour of trophy n's icon: its grade's hue.
void TrophyIconColour(std::uint32_t n, std::uint8_t rgb[3]);
// `game`/sce_sys/trophy/trophy00.trp with a 64 x 64 icon "TROP0nn.PNG" for each of the 35 trophies.
void WriteTrophyPackage(const std::filesystem::path& game);
// `game`/sce_sys/`name`, a w x h picture of one colour.
void WriteSplashPicture(const std::filesystem::path& game, const std::string& name, int width, int height,
                        std::uint8_t r, std::uint8_t g, std::uint8_t b);

} // namespace TestSupport
