/*
 * Checks how symbol names become NIDs and how NIDs are turned back into names and addresses. A
 * name is hashed with a fixed suffix and encoded as text, except for the Func_ form, which carries
 * its value in hex. The generated name table and the HLE table are then checked for order,
 * uniqueness and agreement with their lookup functions. The last tests cover the resolver, where
 * the first record with the same NID, library and module wins.
 */
#include <set>
#include <gtest/gtest.h>

#include "orbis/core/loader/hle_table.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/nid_name_table.h"
#include "orbis/core/loader/symbols_resolver.h"

namespace {

using namespace Core::Loader;

TEST(Nid, CheckValuesAndFuncNames) {
    struct Case {
        const char* name;
        const char* nid;
    } cases[] = {
        {"sceKernelUsleep", "1jfXLRVzisc"},
        {"printf", "hcuQgD53UxM"},
        {"sceKernelGetProcessTime", "4J2sUJmuHZQ"},
        {"malloc", "gQX+4GDQjpM"},
        {"sceGnmSubmitCommandBuffers", "zwY0YV91TTI"},
        {"sceVideoOutSubmitFlip", "U46NwOiJpys"},
        {"Func_0FF577E4E8457883", "D-V35OhFeIM"},
        {"Func_0ff577e4e8457883", "D-V35OhFeIM"},
    };
    // The two Func_ names differ in the case of their hex digits and must give one NID, since the
    // digits are read as a number and not hashed as text.
    for (const Case& c : cases) {
        EXPECT_EQ(NidOfSymbolName(c.name), c.nid) << c.name;
    }
    // Not the Func_ form: hashed like any other name.
    EXPECT_FALSE(FuncNameValue("Func_0FF577E4E845788"));
    // The form needs exactly 16 hex digits: the name above has 15, and this one has 16 characters
    // but ends in G.
    EXPECT_FALSE(FuncNameValue("Func_0FF577E4E845788G"));
    EXPECT_EQ(NidOfSymbolName("Func_0FF577E4E845788"), ComputeNid("Func_0FF577E4E845788"));
}

TEST(Nid, EmptyNameHashesTheSuffixAlone) {
    const auto digest = Sha1(kNidSuffix.data(), kNidSuffix.size());
    u64 x = 0;
    // The first eight digest bytes are read as a little-endian number, so digest[7] ends up in the
    // top byte. Reading them in the other order would give a different NID for the same hash.
    for (int i = 7; i >= 0; --i) {
        x = (x << 8) | digest[i];
    }
    EXPECT_EQ(ComputeNid(""), EncodeNid(x));
}

TEST(Nid, Sha1KnownDigests) {
    // FIPS 180 examples, including the two-block padding case.
    const auto abc = Sha1("abc", 3);
    EXPECT_EQ(abc[0], 0xA9);
    EXPECT_EQ(abc[19], 0x9D);
    // 56 bytes, plus the 0x80 marker and the 8-byte length, make 65, one more than a 64-byte block
    // holds, so the padding spills into a second block.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const auto d = Sha1(two.data(), two.size());
    EXPECT_EQ(d[0], 0x84);
    EXPECT_EQ(d[19], 0xF1);
}

TEST(Nid, EncodedIds) {
    struct Case {
        u16 id;
        const char* text;
    } cases[] = {{0, "A"}, {1, "B"}, {5, "F"}, {63, "-"}, {64, "BA"}, {4095, "--"}, {4096, "BAA"}, {65535, "P--"}};
    // Base-64 digits, highest first, without leading zeros: 64 is 1 * 64 + 0, giving BA, and 65535
    // is 15, 63, 63, giving P--. Zero still gives one digit.
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeId(c.id), c.text) << c.id;
    }
}

TEST(NidNameTable, NamesListedNidsOnly) {
    EXPECT_EQ(NidNameTable::Lookup("U46NwOiJpys"), "sceVideoOutSubmitFlip"); // registered by the runtime
    // Right length and alphabet, but not listed: the lookup must not answer with a neighbouring
    // row.
    EXPECT_FALSE(NidNameTable::Lookup("AAAAAAAAAAA"));
    EXPECT_FALSE(NidNameTable::Lookup(""));
    // The explicit length keeps the trailing NUL in the key. A comparison that stops at the NUL
    // would wrongly find the row.
    EXPECT_FALSE(NidNameTable::Lookup(std::string_view("U46NwOiJpys\0", 12)));
    // Func_ rows have no readable name.
    EXPECT_FALSE(NidNameTable::Lookup("D-V35OhFeIM"));
    // Strictly rising order also rules out duplicate NIDs. The order is by byte value, so + and -
    // come before digits and letters, unlike their place in the encoding alphabet.
    for (std::size_t i = 1; i < kNidNameRowCount; ++i) {
        ASSERT_LT(std::string_view(kNidNameRows[i - 1].nid), std::string_view(kNidNameRows[i].nid));
    }
}

TEST(NidNameTable, PlatformNameListWhenPresent) {
    // A small table means a build without the large name list, where the names below need not
    // exist.
    if (NidNameTable::Size() < 10000) {
        GTEST_SKIP() << "built without the platform name list";
    }
    EXPECT_EQ(NidNameTable::Lookup("1jfXLRVzisc"), "sceKernelUsleep");
    EXPECT_EQ(NidNameTable::Lookup("gQX+4GDQjpM"), "malloc");
    // Every row answers itself, first and last included.
    for (std::size_t i : {std::size_t{0}, NidNameTable::Size() / 2, NidNameTable::Size() - 1}) {
        EXPECT_EQ(NidNameTable::FindRow(kNidNameRows[i].nid), &kNidNameRows[i]);
    }
}

TEST(HleTable, RowsAreUniqueAndComplete) {
    // A NID appears once per library; a function exported by two libraries has a row in each.
    std::set<std::pair<std::string, std::string>> keys;
    std::size_t start_up_rows = 0;
    for (const auto& row : Core::HleTable()) {
        EXPECT_TRUE(keys.insert({row.library, row.nid}).second) << row.library << " " << row.name;
        EXPECT_EQ(std::string(row.nid).size(), kNidLength);
        // Comparing addresses, not contents, also catches two rows of one library with the same
        // name, since the lookup can return just one of them.
        EXPECT_EQ(Core::FindHleRow(row.library, row.name), &row) << row.name;
        // The kernel's, the two service families' and the internal C library's rows are checked by
        // their own tests.
        const std::string_view module{row.module};
        start_up_rows += module != "libkernel" && module != "libSceSystemService" && module != "libSceUserService" &&
                         module != "libSceLibcInternal";
    }
    // An exact count: adding or removing a row outside the four excluded modules means changing
    // this number as well.
    EXPECT_EQ(start_up_rows, 453u);
    const auto* sub = Core::FindHleRow("libSceCommonDialog", "Func_0FF577E4E8457883");
    ASSERT_TRUE(sub);
    EXPECT_STREQ(sub->nid, "D-V35OhFeIM");
    // The library and the module of a row may differ, and the lookup goes by library.
    const auto* audio = Core::FindHleRow("libSceDbgAudioOut", "sceAudioOutSetSystemDebugState");
    ASSERT_TRUE(audio);
    EXPECT_STREQ(audio->module, "libSceAudioOut");
}

TEST(SymbolsResolver, FirstMatchOnNidLibraryModule) {
    SymbolsResolver r;
    SymbolRecord a{"nidAAAAAAAA", "", "libA", 1, "modA", SymbolType::Function};
    r.AddSymbolRecord(a, 0x1000);
    r.AddSymbolRecord(a, 0x2000);
    SymbolRecord other_lib = a;
    other_lib.library = "libB";
    r.AddSymbolRecord(other_lib, 0x3000);

    // Name, version and type are changed and must not matter; of the two equal records the one at
    // 0x1000 was added first.
    SymbolRecord key = a;
    key.name = "different";
    key.library_version = 7;
    key.type = SymbolType::Object;
    ASSERT_TRUE(r.FindSymbolForTest(key));
    EXPECT_EQ(r.FindSymbolForTest(key)->address, 0x1000u);
    EXPECT_EQ(r.FindSymbolForTest(other_lib)->address, 0x3000u);
    key.module = "modB";
    EXPECT_FALSE(r.FindSymbolForTest(key));
}

// The three fields are matched each on its own: moving bytes across a field boundary, or an
// embedded NUL, makes another key.
TEST(SymbolsResolver, FieldBoundariesAreKept) {
    SymbolsResolver r;
    r.AddSymbolRecord({"ab", "", "c", 1, "d", SymbolType::Function}, 0x1);
    // The first two join to the same "abcd" as the stored record, and the ones with NULs imitate a
    // key joined with separators. A lookup that joins the fields without keeping their lengths
    // could confuse them.
    const SymbolRecord others[] = {
        {"a", "", "bc", 1, "d", SymbolType::Function},
        {"ab", "", "", 1, "cd", SymbolType::Function},
        {"ab", "", "c", 1, "", SymbolType::Function},
        {std::string("ab\0c", 4), "", "", 1, "d", SymbolType::Function},
        {"ab", "", std::string("c\0", 2), 1, "d", SymbolType::Function},
        {std::string("ab\0c\0", 5), "", "", 1, "d", SymbolType::Function},
    };
    // Looked up before they are added, so a hit here could come from nothing but the first record.
    for (const SymbolRecord& k : others) {
        EXPECT_FALSE(r.FindSymbolForTest(k)) << k.nid << "/" << k.library << "/" << k.module;
    }
    for (std::size_t i = 0; i < std::size(others); ++i) {
        r.AddSymbolRecord(others[i], 0x10 + i);
    }
    // Adding the near-identical keys must not have replaced or hidden the first record.
    EXPECT_EQ(r.FindSymbolForTest({"ab", "", "c", 1, "d", SymbolType::Function})->address, 0x1u);
    for (std::size_t i = 0; i < std::size(others); ++i) {
        EXPECT_EQ(r.FindSymbolForTest(others[i])->address, 0x10 + i);
    }
}

} // namespace
