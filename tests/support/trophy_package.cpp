/*
 * Builds trophy packages in memory and writes them, or pictures of one colour, below a fixture
 * game folder. For a package, each icon gets a colour, is encoded as a PNG and becomes an entry;
 * the entries are then laid out as a 96-byte header, a table and the payloads. Nothing is kept
 * between calls.
 */
#include "support/trophy_package.h"

#include <fmt/format.h>
#include <stb_image_write.h>

#include "support/game_folder.h"

namespace TestSupport {

std::vector<std::uint8_t> SolidPng(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    std::vector<std::uint8_t> png;
    // The encoder hands its output to the callback, which appends to `png` through the context
    // pointer, so the result is right however many pieces it comes in.
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* out = static_cast<std::vector<std::uint8_t>*>(context);
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            out->insert(out->end(), bytes, bytes + size);
        },
        &png, width, height, 3, rgb.data(), width * 3);
    return png;
}

void PutBigEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int size) {
    // Fills from the last byte back, taking the low byte each time: 0x1234 at size 4 gives 00 00
    // 12 34. The vector must already reach at + size, as it is not grown here.
    for (int i = size - 1; i >= 0; --i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

std::vector<std::uint8_t> TrophyPackage(const std::vector<PackageEntry>& entries, std::uint32_t entry_size) {
    std::size_t payload = 0;
    for (const PackageEntry& e : entries) {
        payload += e.data.size();
    }
    const std::size_t table_end = 96 + entries.size() * entry_size;
    // The zero fill pads short names. Two entries of 64 bytes put the first payload at 96 + 128 =
    // 224.
    std::vector<std::uint8_t> bytes(table_end + payload, 0);
    const std::uint8_t magic[4] = {0xDC, 0xA2, 0x4D, 0x00};
    std::copy(magic, magic + 4, bytes.begin());
    PutBigEndian(bytes, 4, 1, 4);
    PutBigEndian(bytes, 8, bytes.size(), 8);
    PutBigEndian(bytes, 16, entries.size(), 4);
    PutBigEndian(bytes, 20, entry_size, 4);
    std::size_t offset = table_end;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PackageEntry& e = entries[i];
        const std::size_t at = EntryOffset(i, entry_size);
        // Cut at 32 bytes so that a long name cannot run into the offset field at +32; a name of
        // 32 or more gets no NUL.
        std::copy(e.name.begin(), e.name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(e.name.size(), 32)),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at));
        PutBigEndian(bytes, at + 32, offset, 8);
        PutBigEndian(bytes, at + 40, e.data.size(), 8);
        PutBigEndian(bytes, at + 48, e.flags, 4);
        std::copy(e.data.begin(), e.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += e.data.size();
    }
    return bytes;
}

void TrophyIconColour(std::uint32_t n, std::uint8_t rgb[3]) {
    // Bronze, silver, gold and platinum hues, so a badge's grade shows in a picture.
    static constexpr std::uint8_t kHues[4][3] = {{185, 110, 60}, {170, 180, 195}, {230, 180, 40}, {120, 200, 230}};
    // Trophy 0 is platinum, 1 to 18 bronze, 19 to 29 silver and the rest gold.
    const int grade = n == 0 ? 3 : n <= 18 ? 0 : n <= 29 ? 1 : 2;
    for (int i = 0; i < 3; ++i) {
        rgb[i] = kHues[grade][i];
    }
}

void WriteTrophyPackage(const std::filesystem::path& game) {
    std::vector<PackageEntry> entries;
    for (std::uint32_t n = 0; n < 35; ++n) {
        std::uint8_t rgb[3];
        TrophyIconColour(n, rgb);
        entries.push_back({fmt::format("TROP{:03}.PNG", n), SolidPng(64, 64, rgb[0], rgb[1], rgb[2]), 0});
    }
    WriteBytes(game / "sce_sys" / "trophy" / "trophy00.trp", TrophyPackage(entries));
}

void WriteSplashPicture(const std::filesystem::path& game, const std::string& name, int width, int height,
                        std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    WriteBytes(game / "sce_sys" / name, SolidPng(width, height, r, g, b));
}

} // namespace TestSupport
