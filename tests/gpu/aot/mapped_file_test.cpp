/*
 * Checks that a mapped file or link shows the target's bytes, that each failure has its own text,
 * and that fixed-width strings end at NUL and stay in range. One table of paths drives both the
 * throwing constructor, through ThrowText, and the bool-returning MapFileReadOnly.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "gpu/aot/mapped_file.h"
#include "support/temp_dir.h"

namespace {

using Gpu::Aot::MappedFile;

// An empty result means the file mapped; only std::runtime_error is turned into text.
std::string ThrowText(const std::filesystem::path& path) {
    try {
        MappedFile file(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(MappedAssetFile, MapsFilesAndLinksAndNamesEachFailure) {
    TestSupport::TempDir dir;
    const auto game = dir.Write("eboot.bin", "game bytes");
    const auto empty = dir.Write("empty.wad", "");
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_symlink(game, dir.path() / "linked.bin");

    MappedFile linked(dir.path() / "linked.bin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(linked.data()), linked.size()), "game bytes");

    const struct Case {
        std::filesystem::path path;
        std::string text;
        bool maps;
    } cases[] = {
        {game, "", true},
        {dir.path() / "linked.bin", "", true},
        {empty, "Empty " + empty.string(), false},
        {dir.path() / "missing.wad", "Cannot open " + (dir.path() / "missing.wad").string(), false},
        {dir.path() / "folder", "Cannot map " + (dir.path() / "folder").string(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThrowText(c.path), c.text) << c.path;
        Gpu::Aot::ReadOnlyMapping mapping;
        EXPECT_EQ(Gpu::Aot::MapFileReadOnly(mapping, c.path, true), c.maps) << c.path;
        // Close runs after failed mappings too, so it must accept one that holds nothing.
        mapping.Close();
        EXPECT_EQ(mapping.data(), nullptr);
    }
}

TEST(FixedString, StopsAtNulAndRefusesFieldsOutsideTheRange) {
    const std::uint8_t bytes[] = {'A', 'B', 'C', 0, 'D', 'E', 'F', 'G'};
    // Offset 8 with width 0 sits exactly at the end and is allowed, while 5 + 4 = 9 and offset 9
    // are past the 8 bytes. The last case adds up to 0 in 64 bits, so a check on the plain sum
    // would let it through.
    const struct Case {
        std::uint64_t offset, width;
        const char* want; // null: throws
    } cases[] = {
        {4, 4, "DEFG"}, {0, 8, "ABC"}, {3, 2, ""}, {8, 0, ""}, {5, 4, nullptr}, {9, 0, nullptr},
        {1, ~std::uint64_t{0}, nullptr},
    };
    for (const Case& c : cases) {
        // The old content shows that an empty field still replaces the string.
        std::string out = "old";
        if (c.want == nullptr) {
            EXPECT_THROW(Gpu::Aot::ReadFixedString(bytes, out, c.offset, c.width), std::runtime_error) << c.offset;
        } else {
            Gpu::Aot::ReadFixedString(bytes, out, c.offset, c.width);
            EXPECT_EQ(out, c.want) << c.offset;
        }
    }
}

} // namespace
