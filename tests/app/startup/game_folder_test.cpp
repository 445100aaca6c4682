/*
 * Builds small folder trees and byte images, hands them to the startup helpers and compares each
 * answer with a table of expected results. The folder test makes all its entries first and then
 * asks both questions about each folder. The version test lays byte runs into a fake file image
 * and serves them through a bounds-checked reader callback, so no real executable is needed. The
 * last test produces npbind.dat images with a small builder, damages some of them, and checks
 * which IDs come back.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "app/startup/game_folder.h"
#include "app/startup/game_info_files.h"
#include "support/temp_dir.h"

namespace {

TEST(GameFolder, EbootAndPackedGame) {
    TestSupport::TempDir dir;
    dir.Write("good/eboot.bin", "x");
    // A directory with the right name must not count as the executable, so this case expects
    // false.
    std::filesystem::create_directories(dir.path() / "folder/eboot.bin");
    // The mixed-case extension checks that the match ignores case; the file is empty, so the name
    // alone has to be enough.
    dir.Write("packed/Game.FpKg", "");
    // The packed file sits one level below the folder asked about, and the expected false means
    // subfolders are not searched.
    dir.Write("deep/sub/game.fpkg", "");
    dir.Write("suffix/game.fpkg.part", "");
    dir.Write("target/eboot.elf", "x");
    std::filesystem::create_directories(dir.path() / "linked");
    // A link to a regular file counts as an executable, even though the target has another name.
    std::filesystem::create_symlink(dir.path() / "target/eboot.elf", dir.path() / "linked/eboot.bin");
    std::filesystem::create_directories(dir.path() / "dangling");
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling/eboot.bin");
    std::filesystem::create_directories(dir.path() / "loop");
    // The link points at itself, so resolving it ends in a file system error. The expected answer
    // is a plain false; an exception would fail the test.
    std::filesystem::create_symlink(dir.path() / "loop/eboot.bin", dir.path() / "loop/eboot.bin");
    const auto file = dir.Write("plainfile", "x");

    struct Case {
        std::filesystem::path folder;
        bool eboot;
        bool packed;
    } cases[] = {
        {dir.path() / "good", true, false},
        {dir.path() / "folder", false, false},
        {dir.path() / "packed", false, true},
        {dir.path() / "deep", false, false},
        {dir.path() / "suffix", false, false},
        {dir.path() / "linked", true, false},
        {dir.path() / "dangling", false, false},
        {dir.path() / "loop", false, false},
        {dir.path() / "missing", false, false},
        {file, false, false}, // a file where the folder should be
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        EXPECT_EQ(Zeph::HasEboot(c.folder), c.eboot);
        EXPECT_EQ(Zeph::HasPackedGame(c.folder), c.packed);
    }
}

TEST(GameFolder, VersionFingerprint) {
    // A file image holding the three expected byte runs where the segments put them.
    std::vector<u8> image(0x30000, 0xCC);
    // Writes at a file offset, not at a virtual address, so callers add the segment's file offset
    // themselves. Nothing checks the range: offset plus length has to stay within the 0x30000
    // bytes of the image.
    auto put = [&](u64 offset, std::initializer_list<u8> bytes) { std::copy(bytes.begin(), bytes.end(), image.begin() + offset); };
    // Segment A: vaddr 0 at file offset 0x1000, 0x100 bytes. Segment B: vaddr 0x210000 at 0x2000.
    put(0x1000 + 0xDB, {0x00, 0x00, 0x00, 0xB0});
    put(0x2000 + 0xA76, {0x83, 0x7F, 0x20, 0x1F});
    // The furthest run: five bytes at 0xE3CD end at 0xE3D2, so segment B needs at least 0xE3D2
    // file bytes. The table tries that size and one byte less.
    put(0x2000 + 0xE3CD, {0xBF, 0x40, 0x04, 0x00, 0x00});
    const Zeph::SegmentReader read = [&](u64 offset, std::span<u8> out) {
        // Comparing the remaining length, rather than offset + size, keeps a huge offset from
        // wrapping round to a small sum and passing. The offset test has to come first, or the
        // subtraction itself would wrap.
        if (offset > image.size() || image.size() - offset < out.size()) {
            return false;
        }
        std::memcpy(out.data(), image.data() + offset, out.size());
        return true;
    };
    using Seg = Zeph::LoadableSegment;
    // Segments are written as {address, file offset, file size}. In the "first covering segment"
    // row, address 0x210A76 maps through the earlier segment to file offset 0xA76, which holds
    // 0xCC filler, so the correct segment after it must not rescue the match.
    struct Case {
        const char* name;
        std::vector<Seg> segments;
        bool match;
    } cases[] = {
        {"the supported version", {{0, 0x1000, 0x100}, {0x210000, 0x2000, 0x10000}}, true},
        {"segments that do not reach the last address", {{0, 0x1000, 0x100}, {0x210000, 0x2000, 0xE3D1}}, false},
        {"file bytes end exactly at the last byte", {{0, 0x1000, 0x100}, {0x210000, 0x2000, 0xE3D2}}, true},
        {"the first covering segment decides", {{0, 0x1000, 0x100}, {0x210000, 0x0, 0x10000}, {0x210000, 0x2000, 0x10000}},
         false},
        {"no segments", {}, false},
        {"hostile sizes do not wrap", {{0, 0x1000, 0x100}, {0x210000, 0x2000, ~u64{0}}}, true},
        {"hostile address", {{~u64{0} - 2, 0, 0x10}, {0, 0x1000, 0x100}, {0x210000, 0x2000, 0x10000}}, true},
        {"offset past the file", {{0, 0x1000, 0x100}, {0x210000, ~u64{0} - 0x100, 0x10000}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Zeph::MatchesSupportedVersion(c.segments, read), c.match);
    }
    // One byte off in the second run.
    image[0x2000 + 0xA77] ^= 1;
    // These are the segments of the matching first row, so the flipped byte is the sole reason for
    // the refusal.
    const std::vector<Seg> segments{{0, 0x1000, 0x100}, {0x210000, 0x2000, 0x10000}};
    EXPECT_FALSE(Zeph::MatchesSupportedVersion(segments, read));
}

// npbind.dat: a 128-byte header (magic, big-endian count at 24) and entries of four
// {tag, big-endian length, data} fields followed by 152 skipped bytes.
std::vector<u8> NpBind(u64 count, const std::vector<std::array<std::string, 4>>& entries) {
    std::vector<u8> out(128, 0);
    out[0] = 0xD2, out[1] = 0x94, out[2] = 0xA0, out[3] = 0x18;
    for (int i = 0; i < 8; ++i) {
        // Highest byte first: i = 0 shifts by 56 and lands at offset 24, i = 7 shifts by 0 and
        // lands at offset 31. A count of 2 therefore sets just byte 31.
        out[24 + i] = static_cast<u8>(count >> (56 - 8 * i));
    }
    for (const auto& entry : entries) {
        for (const std::string& field : entry) {
            // Four bytes precede the data: a fixed two-byte tag and a two-byte length.
            // "NPWR00001_00" has 12 characters, giving 00 10 00 0C. A field over 65535 bytes would
            // lose the upper part of its length.
            out.insert(out.end(), {0x00, 0x10, static_cast<u8>(field.size() >> 8), static_cast<u8>(field.size())});
            out.insert(out.end(), field.begin(), field.end());
        }
        out.insert(out.end(), 152, 0xEE);
    }
    return out;
}

TEST(GameInfoFiles, NpBind) {
    const std::array<std::string, 4> first{"NPWR00001_00", "a", "b", "c"};
    const std::array<std::string, 4> second{"NPWR00002_00", "", "", ""};
    const std::array<std::string, 4> blank{"", "x", "y", "z"};
    auto truncated = NpBind(2, {first, second});
    truncated.resize(truncated.size() - 152 - 2); // the second entry's last field runs past the end
    auto bad_magic = NpBind(1, {first});
    bad_magic[0] = 0;
    auto long_field = NpBind(1, {first});
    long_field[128 + 2] = 0xFF; // first field claims 0xFF0C bytes
    auto cut_trailer = NpBind(2, {first, second});
    // Takes 100 of the 152 trailing bytes and leaves all the fields whole, so both IDs are still
    // expected.
    cut_trailer.resize(cut_trailer.size() - 100);
    auto header_only = NpBind(0, {});
    // One byte short of the 128-byte header.
    header_only.resize(127);

    // A count that promises more entries than the file holds gives an empty list, not the IDs read
    // up to that point. An empty first field is milder: that entry is passed over and the next one
    // is still read.
    struct Case {
        const char* name;
        std::vector<u8> file;
        std::vector<std::string> ids;
    } cases[] = {
        {"two entries", NpBind(2, {first, second}), {"NPWR00001_00", "NPWR00002_00"}},
        {"the last trailer may be cut", cut_trailer, {"NPWR00001_00", "NPWR00002_00"}},
        {"count 0 reads no entry", NpBind(0, {first}), {}},
        {"an empty first field gives no ID", NpBind(2, {blank, second}), {"NPWR00002_00"}},
        {"count beyond the entries", NpBind(3, {first, second}), {}},
        {"huge count", NpBind(~u64{0}, {first}), {}},
        {"second entry cut short: no IDs at all", truncated, {}},
        {"wrong magic", bad_magic, {}},
        {"field longer than the file", long_field, {}},
        {"shorter than the header", header_only, {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Zeph::ParseNpBind(c.file), c.ids);
    }
}

} // namespace
