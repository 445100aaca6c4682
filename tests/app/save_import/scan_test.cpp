/*
 * Checks which slots a scan accepts, which folder it picks and what it logs. The first test hands
 * single slots to CheckSlot and compares the logged reason; the later ones run Scan over whole
 * title folders and look at the returned SaveSet. What already lies in the saves folder decides
 * whether a slot counts as present or, for AUTOSAVE, will replace the current one. Log capture
 * starts after the slots are built, so the text holds lines of the check itself.
 */
#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <vector>

#include "orbis/internals/save_data/save_data.h"
#include "save_import_fixture.h"
#include "support/log_capture.h"

namespace SaveImportTest {
namespace {

using TestSupport::WriteBytes;
using TestSupport::WriteKelvarSlot;
using TestSupport::WriteSceSysSlot;

class Scanning : public SaveImportFixture {};

// Builds the full line with the path, so a refusal logged for another slot does not satisfy a
// test.
std::string Line(const fs::path& path, const std::string& reason) {
    return "Save import: " + path.string() + ": " + reason;
}

// A param.sfo image padded to `size` bytes: the padding lies in the data table, after the values.
std::string PaddedParamSfo(std::size_t size) {
    std::vector<u8> image = TestSupport::SaveParamSfo("S");
    // The wanted size must not be below that of the image, since resize would then cut it.
    image.resize(size, 0);
    return std::string(image.begin(), image.end());
}

// A file of `size` bytes that holds almost nothing on the disk.
fs::path Sparse(const fs::path& file, u64 size) {
    // The file has to exist before resize_file can grow it. The grown part reads as zeros and
    // takes up next to no disk space where sparse files are supported.
    WriteBytes(file, "");
    fs::resize_file(file, size);
    return file;
}

// A table of slots that are valid but for one detail, with pairs on both sides of a limit where
// there is one. A refused slot must give no stamp and log its exact reason; an accepted one must
// give a stamp and log nothing.
TEST_F(Scanning, EachRefusalIsLoggedWithItsReason) {
    const fs::path title = TestSupport::WriteBrineLayout(other());
    const fs::path kelvar = TestSupport::WriteKelvarLayout(other() / "kelvar");
    struct Case {
        const char* name;
        Source source;
        // Called in the loop below and not while the table is made, so each slot is built just
        // before its check.
        std::function<fs::path()> build; // the slot
        const char* reason;              // nullptr: accepted
    };
    // Exactly the longest name allowed, so this one is accepted.
    const std::string name31(31, 'a');
    // Eleven characters take 33 bytes. A limit counted in characters would let this name through,
    // so the case shows that bytes are counted.
    const std::string name32 = "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                               "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"; // 11 three-byte characters
    // The first case is spelled "UserData", and a later test uses "USERDATA" and expects the same
    // reason, so letter case must not matter.
    const char* kNotGameplay = "preferences or system metadata; not a gameplay slot";
    const Case cases[] = {
        {"USERDATA", Source::brinePS4, [&] { return WriteSceSysSlot(title, "UserData", "x"); }, kNotGameplay},
        {"sce_x", Source::brinePS4, [&] { return WriteSceSysSlot(title, "sce_x", "x"); }, kNotGameplay},
        {"31 bytes", Source::brinePS4, [&] { return WriteSceSysSlot(title, name31, "x"); }, nullptr},
        {"32 bytes", Source::brinePS4, [&] { return WriteSceSysSlot(title, name32, "x"); },
         "invalid slot name length (maximum 31 UTF-8 bytes)"},
        {"linked slot", Source::brinePS4,
         [&] {
             // The link leads to a complete slot, so being a link is the one thing that can get it
             // refused.
             const fs::path real = WriteSceSysSlot(other() / "elsewhere", "REAL", "x");
             fs::create_directory_symlink(real, title / "LINKED");
             return title / "LINKED";
         },
         "slot is unreadable or not a regular directory"},
        {"SAVEDATA a link", Source::brinePS4,
         [&] {
             const fs::path slot = WriteSceSysSlot(title, "LINKDATA", "x");
             fs::remove(slot / "SAVEDATA");
             fs::create_symlink(other() / "config.json", slot / "SAVEDATA");
             return slot;
         },
         "SAVEDATA is missing, unreadable or not a regular file"},
        {"SAVEDATA a FIFO", Source::brinePS4,
         [&] {
             const fs::path slot = WriteSceSysSlot(title, "FIFO", "x");
             // Opening a FIFO for reading blocks until a writer appears. The type has to be
             // checked before SAVEDATA is opened, or the scan would hang here.
             fs::remove(slot / "SAVEDATA");
             ::mkfifo((slot / "SAVEDATA").c_str(), 0600);
             return slot;
         },
         "SAVEDATA is missing, unreadable or not a regular file"},
        {"empty SAVEDATA", Source::brinePS4, [&] { return WriteSceSysSlot(title, "EMPTY", ""); }, "SAVEDATA is empty"},
        {"an 8 GiB sparse SAVEDATA", Source::brinePS4,
         [&] {
             const fs::path slot = WriteSceSysSlot(title, "SPARSE", "x");
             Sparse(slot / "SAVEDATA", u64{8} << 30);
             return slot;
         },
         "the slot's files exceed the save quota of 1 GiB"},
        // Every file the import copies counts, down to the last byte; the other runner's backups
        // are not copied and do not count.
        {"files filling the quota", Source::brinePS4,
         [&] {
             const fs::path slot = WriteSceSysSlot(title, "FULL", "x");
             // Eight times the quota, but in the backup folder, so the slot must still pass.
             Sparse(slot / "sce_backup" / "SAVEDATA", u64{8} << 30);
             // One byte of SAVEDATA, the param.sfo and this file add up to exactly
             // kSaveQuotaBytes. A total equal to the quota is allowed.
             Sparse(slot / "data" / "part", kSaveQuotaBytes - 1 - fs::file_size(slot / "sce_sys" / "param.sfo"));
             return slot;
         },
         nullptr},
        {"files one byte over the quota", Source::brinePS4,
         [&] {
             // SAVEDATA is two bytes here while the filler is computed as above, which makes the
             // total one byte too many.
             const fs::path slot = WriteSceSysSlot(title, "OVER", "xx");
             Sparse(slot / "data" / "part", kSaveQuotaBytes - 1 - fs::file_size(slot / "sce_sys" / "param.sfo"));
             return slot;
         },
         "the slot's files exceed the save quota of 1 GiB"},
        {"a KelvarPort icon beside the slot over the quota", Source::KelvarPort,
         [&] {
             const fs::path slot = WriteKelvarSlot(kelvar, "ICON", "x", TestSupport::ParamBin("t", "s", "d", 1));
             // The icon alone fills the quota and the one byte of SAVEDATA goes over it. The
             // metadata folder lies outside the slot folder, so adding up the slot's own files
             // would miss it.
             Sparse(MetadataFolder(slot) / "icon0.png", kSaveQuotaBytes);
             return slot;
         },
         "the slot's files exceed the save quota of 1 GiB"},
        {"corrupted", Source::brinePS4,
         [&] {
             const fs::path slot = WriteSceSysSlot(title, "BROKEN", "x");
             // The file is empty: its presence marks the slot, not its content.
             WriteBytes(slot / "sce_sys" / "corrupted", "");
             return slot;
         },
         "slot is marked as corrupted"},
        {"param.sfo of 1,048,576 bytes", Source::brinePS4,
         [&] {
             const fs::path slot = WriteSceSysSlot(title, "BIGSFO", "x");
             // 1,048,576 bytes is exactly 1 MiB and passes; the next case adds one byte and is
             // refused. The padding leaves the image readable, so size is all that differs.
             WriteBytes(slot / "sce_sys" / "param.sfo", PaddedParamSfo(1'048'576));
             return slot;
         },
         nullptr},
        {"param.sfo of 1,048,577 bytes", Source::brinePS4,
         [&] {
             const fs::path slot = WriteSceSysSlot(title, "HUGESFO", "x");
             WriteBytes(slot / "sce_sys" / "param.sfo", PaddedParamSfo(1'048'577));
             return slot;
         },
         "sce_sys/param.sfo exceeds 1 MiB"},
        {"truncated param.sfo", Source::brinePS4,
         [&] {
             const fs::path slot = WriteSceSysSlot(title, "CUT", "x");
             // The file still exists but ends after 30 bytes, so the refusal must come from the
             // parser and not from a check for a missing file.
             fs::resize_file(slot / "sce_sys" / "param.sfo", 30);
             return slot;
         },
         "sce_sys/param.sfo could not be parsed"},
        {"4-byte SAVEDATA_BLOCKS", Source::brinePS4,
         [&] {
             const fs::path slot = WriteSceSysSlot(title, "BLOCKS", "x");
             PSF psf;
             // The entry is there under the right name, with four bytes where the importer's own
             // converted files hold eight.
             psf.AddBinary("SAVEDATA_BLOCKS", {1, 2, 3, 4});
             psf.AddString("SAVEDATA_DIRECTORY", "BLOCKS");
             const auto image = *psf.EncodeToBuffer();
             WriteBytes(slot / "sce_sys" / "param.sfo", std::string(image.begin(), image.end()));
             return slot;
         },
         "invalid SAVEDATA_BLOCKS size in param.sfo"},
        {"no sce_sys", Source::brinePS4,
         [&] {
             const fs::path slot = title / "NOSYS";
             WriteBytes(slot / "SAVEDATA", "x");
             return slot;
         },
         "sce_sys is missing, unreadable or not a regular directory"},
        {"KelvarPort metadata under brinePS4", Source::brinePS4,
         [&] { return WriteKelvarSlot(title, "KMETA", "x", TestSupport::ParamBin("t", "s", "d", 1)); },
         "KelvarPort metadata found; select KelvarPort as the source"},
        {"KelvarPort param.bin", Source::KelvarPort,
         [&] { return WriteKelvarSlot(kelvar, "S", "x", TestSupport::ParamBin("t", "s", "d", 1)); }, nullptr},
        {"KelvarPort SAVEDATA only", Source::KelvarPort, [&] { return WriteKelvarSlot(kelvar, "BARE", "x", {}); },
         nullptr},
        {"param.bin of 1,327 bytes", Source::KelvarPort,
         [&] {
             auto bin = TestSupport::ParamBin("t", "s", "d", 1);
             // Takes one byte off the 1,328, so this tests the exact size and not the text fields.
             bin.pop_back();
             return WriteKelvarSlot(kelvar, "SHORT", "x", bin);
         },
         "invalid KelvarPort param.bin (expected 1328 bytes and terminated text fields)"},
        {"detail without a NUL", Source::KelvarPort,
         [&] {
             auto bin = TestSupport::ParamBin("t", "s", "", 1);
             // Overwrites bytes 256 to 1279, 1,024 in all, with 'd', which leaves no terminator in
             // the detail text. The total size stays right, so just the missing NUL can cause the
             // refusal.
             std::fill(bin.begin() + 256, bin.begin() + 1280, 'd');
             return WriteKelvarSlot(kelvar, "NONUL", "x", bin);
         },
         "invalid KelvarPort param.bin (expected 1328 bytes and terminated text fields)"},
        {"linked metadata folder", Source::KelvarPort,
         [&] {
             const fs::path slot = WriteKelvarSlot(other() / "meta", "M", "x", TestSupport::ParamBin("t", "s", "d", 1));
             WriteBytes(kelvar / "LM" / "SAVEDATA", "x");
             // The target is a valid metadata folder of another slot, so following the link would
             // make this slot look fine.
             fs::create_directory_symlink(MetadataFolder(slot), kelvar / "LM.sce_sys");
             return kelvar / "LM";
         },
         "KelvarPort .sce_sys metadata directory is unreadable or a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The slot is built before the capture starts, so the captured text comes from CheckSlot.
        const fs::path slot = c.build();
        TestSupport::LogCapture log;
        const std::optional<s64> stamp = CheckSlot(c.source, slot);
        const std::string text = log.Take();
        if (c.reason) {
            EXPECT_FALSE(stamp);
            EXPECT_NE(text.find(Line(slot, c.reason)), std::string::npos) << text;
        } else {
            EXPECT_TRUE(stamp) << text;
            // No line with the importer's prefix may appear at all, not just no refusal for this
            // slot.
            EXPECT_EQ(text.find("Save import:"), std::string::npos) << text;
        }
    }
}

TEST_F(Scanning, FindsTheFirstFolderWithNewSlotsNewestFirst) {
    ::setenv("APPDATA", other().c_str(), 1);
    const fs::path title = TestSupport::WriteBrineLayout(other() / "brinePS4");
    WriteSceSysSlot(title, "OLD", "old");
    WriteSceSysSlot(title, "NEW", "new");
    WriteSceSysSlot(title, "USERDATA", "prefs");
    // OLD is set back by a day so the order does not hang on how fast the two slots were written.
    fs::last_write_time(title / "OLD" / "SAVEDATA", fs::file_time_type::clock::now() - std::chrono::hours(24));
    WriteSceSysSlot(saves(), "OLD", "mine");
    TestSupport::LogCapture log;
    // An empty path asks for the automatic search, which finds the title folder through the
    // APPDATA value set above.
    const std::optional<SaveSet> set = Zeph::SaveImport::Scan(Source::brinePS4, game_, {});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->folder, fs::canonical(title));
    // A slot that is already present stays in the list and is counted apart: two slots, one of
    // them present. USERDATA is left out of the list altogether.
    ASSERT_EQ(set->slots.size(), 2u);
    EXPECT_EQ(set->slots[0].name, "NEW");
    EXPECT_EQ(set->slots[1].name, "OLD");
    EXPECT_GT(set->slots[0].stamp, set->slots[1].stamp);
    EXPECT_EQ(set->alreadyPresent, 1u);
    EXPECT_FALSE(set->replacesAutosave);
    const std::string text = log.Take();
    const fs::path canonical = fs::canonical(title);
    EXPECT_NE(text.find(Line(canonical / "OLD", "a destination slot with this name already exists")), std::string::npos)
        << text;
    EXPECT_NE(text.find(Line(canonical / "USERDATA", "preferences or system metadata; not a gameplay slot")),
              std::string::npos);
}

// The metadata of slot S lies in "S.sce_sys", a folder next to S in the same title folder. It
// belongs to S, so it must not be tried as a slot of its own, which would log a refusal.
TEST_F(Scanning, KelvarPortSiblingFolderIsNeitherListedNorLogged) {
    const fs::path title = TestSupport::WriteKelvarLayout(other());
    WriteKelvarSlot(title, "S", "x", TestSupport::ParamBin("t", "s", "d", 1));
    TestSupport::LogCapture log;
    const std::optional<SaveSet> set = Zeph::SaveImport::Scan(Source::KelvarPort, game_, other());
    ASSERT_TRUE(set);
    ASSERT_EQ(set->slots.size(), 1u);
    EXPECT_EQ(set->slots[0].name, "S");
    EXPECT_EQ(log.Take().find("S.sce_sys"), std::string::npos);
}

TEST_F(Scanning, EmptyAndAllPresentFolders) {
    // Nothing anywhere: the one line of the search.
    {
        TestSupport::LogCapture log;
        // SetUp has cleared the search variables, so there is no place to find a folder. The log
        // line must name both regional folders that were tried.
        EXPECT_FALSE(Zeph::SaveImport::Scan(Source::KelvarPort, game_, {}));
        EXPECT_NE(log.Take().find("Save import: no KelvarPort save folder found (installed save ID: CUSA09001; "
                                  "regional folders checked: CUSA09001, CUSA09002)"),
                  std::string::npos);
    }
    // A title folder whose SAVEDATA is empty has no compatible slot.
    const fs::path empty = TestSupport::WriteKelvarLayout(other() / "a");
    WriteKelvarSlot(empty, "E", "", {});
    {
        TestSupport::LogCapture log;
        // Here a title folder is found but its one slot is refused, so no set comes back and the
        // reason is logged against the folder, not the slot.
        EXPECT_FALSE(Zeph::SaveImport::Scan(Source::KelvarPort, game_, other() / "a"));
        EXPECT_NE(log.Take().find(Line(fs::canonical(empty), "no compatible gameplay slots")), std::string::npos);
    }
    // Every slot present: the folder still comes back, all counted present.
    WriteKelvarSlot(empty, "P", "x", {});
    // P has the same name in both places, which makes it present. Slot E is still refused for its
    // empty SAVEDATA and so does not upset the equality below.
    WriteSceSysSlot(saves(), "P", "x");
    // Returning the set lets a caller tell "everything is already here" from "nothing was found".
    const std::optional<SaveSet> set = Zeph::SaveImport::Scan(Source::KelvarPort, game_, other() / "a");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->alreadyPresent, set->slots.size());
}

// AUTOSAVE is judged by its data, where other slots are judged by name. Equal data makes it
// present; different data means it will replace the current one and is not counted as present.
TEST_F(Scanning, AnEqualAutosaveIsPresentADifferentOneReplaces) {
    const fs::path title = TestSupport::WriteBrineLayout(other());
    const std::string data(40'000, 'a'); // more than two compare blocks
    WriteSceSysSlot(title, "AUTOSAVE", data);
    WriteSceSysSlot(saves(), "AUTOSAVE", data);
    std::optional<SaveSet> set = Zeph::SaveImport::Scan(Source::brinePS4, game_, title);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->alreadyPresent, 1u);
    EXPECT_FALSE(set->replacesAutosave);
    std::string changed = data;
    // The size stays the same and just the last byte differs, so a comparison by size or of the
    // first blocks would wrongly call the two equal.
    changed[39'999] = 'b';
    WriteBytes(saves() / "AUTOSAVE" / "SAVEDATA", changed);
    set = Zeph::SaveImport::Scan(Source::brinePS4, game_, title);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->alreadyPresent, 0u);
    EXPECT_TRUE(set->replacesAutosave);
    // A destination AUTOSAVE that is a file, not a folder, is refused.
    fs::remove_all(saves() / "AUTOSAVE");
    // A plain file now stands where the slot folder should be. CheckDestination returns the reason
    // as text and leaves the file in place.
    WriteBytes(saves() / "AUTOSAVE", "x");
    EXPECT_EQ(CheckDestination(title / "AUTOSAVE", saves() / "AUTOSAVE"),
              std::optional<std::string>("destination AUTOSAVE is not a regular directory"));
}

// Both regional folders hold a usable slot, so the search order alone decides which one is
// returned.
TEST_F(Scanning, ARegionalInstallSearchesItsOwnIdFirst) {
    // The game serial stays the one from SetUp. By default CUSA09001 is searched first, as the log
    // line in the earlier test shows; this entry must put CUSA09002 ahead of it.
    GameParamSfo().AddString("INSTALL_DIR_SAVEDATA", "CUSA09002");
    const fs::path first = other() / "savedata" / "1" / "CUSA09001";
    const fs::path second = other() / "savedata" / "1" / "CUSA09002";
    WriteKelvarSlot(first, "A", "x", {});
    WriteKelvarSlot(second, "B", "x", {});
    const std::optional<SaveSet> set = Zeph::SaveImport::Scan(Source::KelvarPort, game_, other());
    ASSERT_TRUE(set);
    EXPECT_EQ(set->folder, fs::canonical(second));
}

} // namespace
} // namespace SaveImportTest
