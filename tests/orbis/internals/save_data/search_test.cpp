/*
 * Checks name patterns, the search over the saves folder and the deletion of a save. MatchPattern
 * is tested alone from a table; the other tests lay out real folders with WriteSaveWith or
 * WriteSave and go through the public calls. Names runs one search and turns the hits into
 * strings, with the raw result and information records on request. The firmware given to
 * Initialize decides which result fields are written, so the test for that terminates and
 * initialises the library again between versions.
 */
#include <vector>

#include "orbis/common/false_positives.h"
#include "orbis/internals/save_data/search.h"
#include "save_data_fixture.h"

namespace SaveDataTest {
namespace {

// "%" stands for any run of characters, even none, and "_" for exactly one. So "a%b_c" matches
// "abyc" with an empty run, while "%_%" needs a name of at least one character.
TEST(SaveDataPattern, WildcardsMatchWholeNames) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"save%", "save", true},     {"save%", "save01", true},  {"save%", "save_x", true},
        {"save_", "save1", true},    {"save_", "save", false},   {"save_", "save12", false},
        {"%", "anything", true},     {"%", "", true},            {"%1", "slot1", true},
        {"%1", "slot12", false},     {"s%e%", "save", true},     {"s%e%", "se", true},
        {"s%e%", "sx", false},       {"abc", "abcd", false},     {"abcd", "abc", false},
        {"a%b_c", "axxbyc", true},   {"a%b_c", "abyc", true},    {"%_%", "", false},
        // Many "%" against a name they almost match: answered without trying every split.
        {"%a%a%a%a%a%a%a%a%a%a%a%a%a%ab", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const Case& c : cases) {
        // The name goes first in the call, although the table lists the pattern first.
        EXPECT_EQ(MatchPattern(c.name, c.pattern), c.match) << c.pattern << " ~ " << c.name;
    }
}

class Search : public SaveDataFixture {
protected:
    void WriteSaveWith(const std::string& name, s32 user_param, std::optional<u64> blocks, std::size_t data_bytes) {
        PSF psf = DefaultPsf(name);
        psf.AddInteger("SAVEDATA_LIST_PARAM", user_param, true);
        if (blocks) {
            psf.AddBinaryU64("SAVEDATA_BLOCKS", *blocks);
        } else {
            // Drops the defaults and the parameter added above, so this save has a title and a
            // user parameter but no block quota.
            psf = PSF();
            psf.AddString("MAINTITLE", name);
            psf.AddInteger("SAVEDATA_LIST_PARAM", user_param);
        }
        WriteSave(name, psf);
        if (data_bytes > 0) {
            dir_.Write("saves/" + name + "/data", std::string(data_bytes, 'd'));
        }
    }
    // Runs a search; the names found in order.
    std::vector<std::string> Names(const char* pattern, u32 key, u32 order, OrbisSaveDataDirNameSearchResult* out = nullptr,
                                   OrbisSaveDataSearchInfo* infos = nullptr, u32 capacity = 16) {
        OrbisSaveDataDirName pattern_name = DirName(pattern ? pattern : "");
        OrbisSaveDataDirNameSearchCond cond{};
        // A null pointer, not an empty name, is what asks for a search without a pattern.
        cond.dirName = pattern ? &pattern_name : nullptr;
        cond.key = key;
        cond.order = order;
        // A member, because the result copied to `out` still points into this buffer; the next
        // call to Names overwrites it. It holds 16 entries whatever `capacity` says, so a larger
        // capacity would overrun it.
        names_.assign(16, OrbisSaveDataDirName{});
        OrbisSaveDataDirNameSearchResult result{};
        result.dirNames = names_.data();
        result.dirNamesNum = capacity;
        // A marker: 99 is still there afterwards if the library did not write the field.
        result.setNum = 99;
        result.infos = infos;
        EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
        if (out != nullptr) {
            *out = result;
        }
        std::vector<std::string> found;
        // hitNum may be larger than what was written. With five hits and a capacity of 0, the loop
        // must not run at all.
        for (u32 i = 0; i < std::min(result.hitNum, capacity); ++i) {
            found.emplace_back(names_[i].data);
        }
        return found;
    }
    std::vector<OrbisSaveDataDirName> names_;
};

TEST_F(Search, HitsAreFilteredSortedAndTheirBlocksCounted) {
    Initialize();
    WriteSaveWith("SAVE02", 5, 96, 65536);
    WriteSaveWith("Save01", 5, 200, 0);
    WriteSaveWith("OTHER", 1, std::nullopt, 0);
    // From here on come entries that must not count: a reserved name, a folder without parameters,
    // a plain file, a link to a real save and a damaged parameter file. The hit count of 3 below
    // covers all of them.
    WriteSave("sce_backup", DefaultPsf("x"));
    fs::create_directories(saves() / "NOPARAM");
    dir_.Write("saves/FILE", "x");
    fs::create_symlink(saves() / "OTHER", saves() / "LINK");
    fs::create_directories(saves() / "BROKEN" / "sce_sys");
    dir_.Write("saves/BROKEN/sce_sys/param.sfo", "damaged");

    // The pattern ignores case but the order does not: 'A' (0x41) comes before 'a' (0x61), so
    // SAVE02 precedes Save01 despite its higher number.
    EXPECT_EQ(Names("save%", 0, 0), (std::vector<std::string>{"SAVE02", "Save01"})) << "names compared by byte";
    EXPECT_EQ(Names("save%", 0, 1), (std::vector<std::string>{"Save01", "SAVE02"}));
    // Key 1 sorts by the user parameter: OTHER has 1, the two others 5.
    EXPECT_EQ(Names(nullptr, 1, 0).front(), "OTHER");
    EXPECT_EQ(Names("", 2, 1).front(), "OTHER") << "no quota means 32,768 blocks";
    std::vector<OrbisSaveDataSearchInfo> infos(16);
    OrbisSaveDataDirNameSearchResult result{};
    // Key 5 sorts by free blocks. A block is 32,768 bytes, so SAVE02 has 96 - 2 = 94 free,
    // followed by Save01 with 200 and OTHER with its default quota.
    const auto by_free = Names(nullptr, 5, 0, &result, infos.data());
    EXPECT_EQ(result.hitNum, 3u);
    EXPECT_EQ(result.setNum, 3u);
    ASSERT_EQ(by_free, (std::vector<std::string>{"SAVE02", "Save01", "OTHER"}));
    EXPECT_EQ(infos[0].blocks, 96u);
    EXPECT_EQ(infos[0].freeBlocks, 94u) << "65,536 bytes of data are two blocks";
    EXPECT_EQ(infos[1].freeBlocks, 200u) << "a parameter file alone is no whole block";
    EXPECT_EQ(infos[2].blocks, 32768u);
}

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
TEST_F(Search, CapacityAndFirmwareDecideWhatIsWritten) {
    for (int i = 0; i < 5; ++i) {
        WriteSaveWith("S" + std::to_string(i), i, 96, 0);
    }
    Initialize(0x1700000);
    OrbisSaveDataDirNameSearchResult result{};
    // With no room for names the call still counts: hitNum gives all five, setNum the none that
    // were written.
    EXPECT_TRUE(Names(nullptr, 0, 0, &result, nullptr, 0).empty());
    EXPECT_EQ(result.hitNum, 5u);
    EXPECT_EQ(result.setNum, 0u);
    ASSERT_EQ(sceSaveDataTerminate(), 0);

    Initialize(0x1600000);
    // Filled with 7 so that a record the library leaves alone can be recognised.
    std::vector<OrbisSaveDataSearchInfo> infos(16, OrbisSaveDataSearchInfo{7, 7, {}});
    EXPECT_EQ(Names(nullptr, 0, 0, &result, infos.data(), 3).size(), 3u);
    // At this firmware the hit count stops at the capacity, 3 of 5, where the later one above
    // reported the full number.
    EXPECT_EQ(result.hitNum, 3u);
    EXPECT_EQ(result.setNum, 99u) << "not written before the set count existed";
    EXPECT_EQ(infos[0].blocks, 7u);
    ASSERT_EQ(sceSaveDataTerminate(), 0);

    // Parameter records from 0x1700000, information records from 0x2500000.
    Initialize(0x2000000);
    std::vector<OrbisSaveDataParam> params(16);
    // Built by hand because Names has no way to pass parameter records.
    OrbisSaveDataDirName pattern = DirName("S3");
    OrbisSaveDataDirNameSearchCond cond{};
    cond.dirName = &pattern;
    std::vector<OrbisSaveDataDirName> names(16);
    result = {};
    result.dirNames = names.data();
    result.dirNamesNum = 16;
    result.params = params.data();
    result.infos = infos.data();
    ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
    EXPECT_EQ(result.hitNum, 1u);
    EXPECT_EQ(params[0].userParam, 3u);
    // The 7 from the earlier fill is still there: this firmware writes the parameter record and
    // ignores the information one.
    EXPECT_EQ(infos[0].blocks, 7u);
}
ZEPH_GCC_FALSE_POSITIVE_END

TEST_F(Search, AMissingSavesFolderIsNoHitAndBadConditionsAreRefused) {
    Initialize();
    OrbisSaveDataDirNameSearchResult result{};
    result.hitNum = 9;
    EXPECT_TRUE(Names(nullptr, 0, 0, &result).empty());
    EXPECT_EQ(result.hitNum, 0u);
    OrbisSaveDataDirNameSearchCond cond{};
    // One past the highest key used above, 5; order 2 below is likewise one past descending, 1.
    cond.key = 6;
    EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &result), kErrorParameter);
    cond.key = 0;
    cond.order = 2;
    EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &result), kErrorParameter);
    EXPECT_EQ(sceSaveDataDirNameSearch(nullptr, &result), kErrorParameter);
}

TEST_F(Search, DeletionRemovesOnePlainFolderThatIsNotMounted) {
    Initialize();
    WriteSave("DEL", DefaultPsf("DEL"));
    dir_.Write("saves/DEL/sce_backup/sce_sys/param.sfo", "backup");
    dir_.Write("outside/keep", "x");
    // Joined to the saves path, "." would mean the saves folder itself, ".." its parent and
    // "../outside" the neighbour that holds the `keep` file. A backslash or a colon can separate
    // or root a path on Windows. A name that simply does not exist is no error.
    struct Case {
        const char* name;
        s32 result;
    } refused[] = {{"", kErrorParameter}, {".", kErrorParameter},       {"..", kErrorParameter},
                   {"../outside", kErrorParameter}, {"a\\b", kErrorParameter}, {"c:", kErrorParameter},
                   {"MISSING", 0}};
    for (const Case& c : refused) {
        const OrbisSaveDataDirName name = DirName(c.name);
        const OrbisSaveDataDelete del{1, 0, nullptr, &name, 0, {}};
        EXPECT_EQ(sceSaveDataDelete(&del), c.result) << c.name;
    }
    EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "keep"));

    ASSERT_EQ(Mount("DEL", kMountReadWrite), 0);
    const OrbisSaveDataDirName name = DirName("DEL");
    const OrbisSaveDataDelete del{1, 0, nullptr, &name, 0, {}};
    // The same request is refused while the save is mounted and succeeds once it is unmounted, so
    // the mount alone is what blocks it.
    EXPECT_EQ(sceSaveDataDelete(&del), kErrorBusy);
    EXPECT_TRUE(fs::exists(saves() / "DEL"));
    ASSERT_EQ(Umount("/savedata0"), 0);
    EXPECT_EQ(sceSaveDataDelete(&del), 0);
    EXPECT_FALSE(fs::exists(saves() / "DEL"));
    // Backups live in sce_backup inside the save's own folder, so nothing is left to restore from.
    EXPECT_FALSE(Backup::Restore(saves() / "DEL")) << "the backup went with it";
}

} // namespace
} // namespace SaveDataTest
