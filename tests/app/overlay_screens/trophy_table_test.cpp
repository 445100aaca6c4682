/*
 * Checks the built-in trophy table and the reader that takes one trophy's icon out of a package
 * file under /app0. The package tests build a valid package in memory, overwrite single big-endian
 * fields to break one rule at a time, and pass the bytes to Read, which writes, mounts and reads
 * them. An empty result is how the reader reports a refusal or a missing icon.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/overlay_screens/trophy_table.h"
#include "orbis/core/file_sys/fs.h"
#include "support/temp_dir.h"
#include "support/trophy_package.h"

namespace {

using namespace Zeph::TrophiesUi;
using TestSupport::EntryOffset;
using TestSupport::PackageEntry;
using TestSupport::PutBigEndian;
using Bytes = std::vector<std::uint8_t>;

TEST(TrophyTable, HoldsTheGradesHiddenFlagsIconsAndNamesOfAllTrophies) {
    // The ranges include both ends and cover 0 to 34 without a gap; the table is indexed by trophy
    // number.
    struct Range {
        u32 first, last, grade;
        bool hidden;
    } ranges[] = {{0, 0, Platinum, false}, {1, 2, Bronze, true},  {3, 3, Bronze, false}, {4, 10, Bronze, true},
                  {11, 18, Bronze, false}, {19, 19, Silver, false}, {20, 25, Silver, true}, {26, 29, Silver, false},
                  {30, 33, Gold, false},   {34, 34, Gold, true}};
    const auto table = TrophyTable();
    for (const Range& r : ranges) {
        for (u32 n = r.first; n <= r.last; ++n) {
            EXPECT_EQ(table[n].grade, r.grade) << n;
            EXPECT_EQ(table[n].hidden, r.hidden) << n;
            EXPECT_EQ(table[n].iconFile, fmt::format("TROP{:03}.PNG", n));
            for (u32 l = 0; l < kLanguageCount; ++l) {
                EXPECT_EQ(table[n].names[l], fmt::format("Trophy {}", n)) << n << " " << l;
            }
        }
    }
    // GradeIconRows maps a grade to the trophy whose icon serves as that grade's badge, so a wrong
    // row would show another grade's picture.
    for (u32 g = 0; g < 4; ++g) {
        EXPECT_EQ(table[GradeIconRows[g]].grade, g) << "the badge row of each grade is of that grade";
    }
    EXPECT_EQ(TrophyName(12, 99), "Trophy 12") << "a language out of range reads English";
}

// Packages whose entries carry distinct payloads, so the test tells which entry was read.
const Bytes kIcon0{0x89, 'P', 'N', 'G', 0};
const Bytes kIcon1{1, 1, 1};
// Payload of a second entry with the same name as the first. Reading it back proves that the first
// was skipped; an empty result proves that the search ended at the first.
const Bytes kLater{7, 7, 7, 7};

Bytes Package(const std::vector<PackageEntry>& entries, u32 entry_size = 64) {
    return TestSupport::TrophyPackage(entries, entry_size);
}
Bytes Standard() {
    return Package({{"TROP000.PNG", kIcon0, 0}, {"TROP001.PNG", kIcon1, 0}});
}

class TrophyPackage : public ::testing::Test {
protected:
    // Writes the package into a fresh game folder mounted at /app0 and reads `row`'s icon.
    Bytes Read(const Bytes& package, u32 row) {
        TestSupport::TempDir game;
        const auto path = game.path() / "sce_sys" / "trophy" / "trophy00.trp";
        std::filesystem::create_directories(path.parent_path());
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(package.data(), 1, package.size(), f);
        // Closing flushes the buffered bytes, which the reader would otherwise not find in the
        // file.
        std::fclose(f);
        auto& mounts = Core::FileSys::GetMountTable();
        mounts.Mount(game.path(), "/app0", true);
        Bytes bytes = ReadTrophyIcon(row);
        // The mount must go before the temporary folder does at the end of this function; the
        // returned bytes are a copy of their own.
        mounts.Unmount("/app0");
        return bytes;
    }
};

TEST_F(TrophyPackage, ReadsTheNamedEntryAndRefusesEveryInconsistency) {
    // The edits below use these header fields: file size at byte 8, entry count at 16 and entry
    // size at 20. Within an entry, the data offset is at 32 and the data size at 40. The 95-byte
    // case also sets the size field to 95 and the count to 0, so that the short length alone is
    // wrong.
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        u32 row;
        Bytes expected;
    } cases[] = {
        {"row 0 reads TROP000.PNG", Standard, 0, kIcon0},
        {"row 1 reads TROP001.PNG", Standard, 1, kIcon1},
        {"no entry of the row", Standard, 2, {}},
        {"file-size field one above",
         [] { Bytes b = Standard(); PutBigEndian(b, 8, b.size() + 1, 8); return b; }, 0, {}},
        {"file-size field one below",
         [] { Bytes b = Standard(); PutBigEndian(b, 8, b.size() - 1, 8); return b; }, 1, {}},
        {"entry size 63", [] { Bytes b = Standard(); PutBigEndian(b, 20, 63, 4); return b; }, 0, {}},
        {"file under 96 bytes",
         [] { Bytes b = Standard(); b.resize(95); PutBigEndian(b, 8, 95, 8); PutBigEndian(b, 16, 0, 4); return b; }, 0, {}},
        {"wrong magic", [] { Bytes b = Standard(); b[3] = 1; return b; }, 0, {}},
        {"more entries than the file holds",
         [] { Bytes b = Standard(); PutBigEndian(b, 16, 1000, 4); return b; }, 0, {}},
        {"flags 3 skipped for a later live entry",
         [] { return Package({{"TROP000.PNG", kIcon0, 3}, {"TROP000.PNG", kLater, 0}}); }, 0, kLater},
        {"first match pointing into the entry table",
         [] {
             // Offset 96 + 64 = 160 is where the second entry starts, so the data would overlap
             // the table. The reader must give nothing and not fall back to the later entry.
             Bytes b = Package({{"TROP000.PNG", kIcon0, 0}, {"TROP000.PNG", kLater, 0}});
             PutBigEndian(b, EntryOffset(0) + 32, 96 + 64, 8);
             return b;
         },
         0, {}},
        {"first match pointing past the end",
         [] {
             // One byte past the end is already refused, again without trying the later entry of
             // the same name.
             Bytes b = Package({{"TROP000.PNG", kIcon0, 0}, {"TROP000.PNG", kLater, 0}});
             PutBigEndian(b, EntryOffset(0) + 32, b.size() + 1, 8);
             return b;
         },
         0, {}},
        {"data size beyond the file",
         [] { Bytes b = Standard(); PutBigEndian(b, EntryOffset(0) + 40, b.size(), 8); return b; }, 0, {}},
        {"data size that wraps past the offset",
         [] { Bytes b = Standard(); PutBigEndian(b, EntryOffset(0) + 40, ~0ull, 8); return b; }, 0, {}},
        {"lower-case name", [] { return Package({{"trop000.png", kIcon0, 0}}); }, 0, {}},
        {"name with one more character", [] { return Package({{"TROP000.PNGX", kIcon0, 0}}); }, 0, {}},
        {"32-byte name without a NUL", [] { return Package({{std::string(32, 'T'), kIcon0, 0}}); }, 0, {}},
        {"entry of size 0", [] { return Package({{"TROP000.PNG", {}, 0}}); }, 0, {}},
        {"larger entries", [] { return Package({{"TROP000.PNG", kIcon0, 0}, {"TROP001.PNG", kIcon1, 0}}, 100); }, 1,
         kIcon1},
    };
    // A data size of ~0 added to the offset wraps to offset - 1, which a plain check of the sum
    // would accept. The 32 T's fill the name field up to the offset at byte 32, leaving no
    // terminator. With 100-byte entries the second starts at 96 + 100 = 196, so the step must come
    // from the header and not be a fixed 64.
    for (const Case& c : cases) {
        EXPECT_EQ(Read(c.make(), c.row), c.expected) << c.what;
    }
}

TEST_F(TrophyPackage, NoPackageAndRowsOutOfRangeGiveNothing) {
    EXPECT_TRUE(ReadTrophyIcon(0).empty());
    // Rows run from 0 to 34, so 35 is the first one outside.
    EXPECT_TRUE(Read(Standard(), 35).empty());
}

} // namespace
