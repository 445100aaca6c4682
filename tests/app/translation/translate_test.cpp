/*
 * Pins down three parts that work together: the lookup of translated UI text, the table behind it
 * and the detection of the language from archive paths. The lookup tests check known rows and the
 * fallback to the caller's own pointer, and the table test walks the rows to prove the order,
 * completeness and fmt fields that those lookups count on. The LanguageFile tests share the global
 * UiLanguage, which a path passed to NoteLanguageFile may change, so the fixture puts it at a
 * known value around each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/translation/translate.h"

namespace {

using Zeph::NoteLanguageFile;
using Zeph::Translate;
using Zeph::UiLanguage;
using Zeph::UiTranslationTable;

// The fmt fields of a text ("{}", "{:02}"), sorted; a stray brace shows up as "!".
std::vector<std::string> Fields(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Doubled braces are fmt's escapes for literal ones, so both characters are skipped and no
        // field is recorded. In "{{}" the first two go this way and the last brace counts as
        // stray.
        if (text.substr(i, 2) == "{{" || text.substr(i, 2) == "}}") {
            ++i;
        } else if (text[i] == '{') {
            const std::size_t end = text.find('}', i);
            if (end == std::string_view::npos) {
                out.push_back("!");
                break;
            }
            // The format spec stays in the field, so a translation that turns "{:02}" into "{}" no
            // longer matches its key.
            out.emplace_back(text.substr(i, end - i + 1));
            i = end;
        } else if (text[i] == '}') {
            out.push_back("!");
        }
    }
    // Sorting makes the comparison ignore where a translation puts its fields, while a missing or
    // repeated field still shows.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Translate, KnownRowsInSeveralLanguages) {
    struct Case {
        s32 language;
        const char* english;
        std::string_view expected;
    } cases[] = {
        {6, "Yes", "はい"},
        {1, "Yes", "Sim"},
        {14, "Yes", "是"},
        {4, "Install {}?", "Installer {} ?"},
        {7, "Install {}?", "{} 버전을 설치하시겠습니까?"},
        {13, "Install {}?", "{} yüklensin mi?"},
        {12, "Trophy {:02}", "Приз {:02}"},
        {2, "Trophy {:02}", "Trophäe {:02}"},
        // A key that is a prefix of another finds its own row, in both directions.
        {2, "Saves imported", "Spielstände importiert"},
        {2, "Saves imported: {}", "Importierte Spielstände: {}"},
        // First and last rows of the table.
        {3, " · Most recent: {}", " · Más reciente: {}"},
        {10, "eboot.bin not found", "Nie znaleziono pliku eboot.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Translate(c.language, c.english), c.expected) << c.language << " " << c.english;
    }
}

TEST(Translate, FallsBackToTheCallersText) {
    // Translate returns a const char*, so the comparison below is of addresses, not of characters.
    // Named arrays give each text an address of its own; a literal might share storage with the
    // table's key and hide a wrong result.
    const char yes[] = "Yes";
    const char lower[] = "yes";
    const char unknown[] = "Not a row";
    const char prefix[] = "Save";          // sorts before "Saves found: {}", no row of its own
    const char longer[] = "Yes, please";  // "Yes" is a prefix of it
    const char empty[] = "";
    struct Case {
        s32 language;
        const char* text;
    } cases[] = {
        {0, yes}, {-1, yes}, {15, yes}, {1 << 30, yes}, {6, lower}, {6, unknown},
        {6, prefix}, {6, longer}, {6, empty},
    };
    for (const Case& c : cases) {
        // The very same pointer comes back: nothing is copied or allocated.
        EXPECT_EQ(Translate(c.language, c.text), c.text) << c.language << " " << c.text;
    }
    EXPECT_EQ(Translate(6, nullptr), nullptr);
}

TEST(UiTranslationTable, RowsAreCompleteSortedAndKeepTheirFields) {
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(UiTranslationTable.empty());
    for (std::size_t i = 0; i < UiTranslationTable.size(); ++i) {
        const Zeph::UiTranslationRow& row = UiTranslationTable[i];
        const std::string_view key{row.english, row.english_length};
        ASSERT_EQ(key.size(), std::char_traits<char>::length(row.english)) << key;
        if (i > 0) {
            const auto& prev = UiTranslationTable[i - 1];
            // Strictly less, so a duplicate key fails as well as a misplaced one. A prefix sorts
            // first: "Saves imported" comes before "Saves imported: {}".
            EXPECT_LT(std::string_view(prev.english, prev.english_length), key);
        }
        const auto fields = Fields(key);
        // Language 0 keeps the caller's text and has no column, so language 1 reads
        // translations[0].
        for (s32 language = 1; language < Zeph::UiLanguageCount; ++language) {
            const char* text = row.translations[language - 1];
            ASSERT_NE(text, nullptr) << key;
            EXPECT_NE(*text, '\0') << key << " language " << language;
            EXPECT_EQ(Fields(text), fields) << key << " language " << language;
            // Every row is reachable through the lookup.
            EXPECT_EQ(Translate(language, row.english), text) << key;
        }
    }
}

class LanguageFile : public ::testing::Test {
protected:
    // 9 is the code for NL, which no path in the refusal tests names, so a wrongly accepted FR
    // path shows up as 4.
    void SetUp() override { UiLanguage = 9; }
    void TearDown() override { UiLanguage = 0; }
};

TEST_F(LanguageFile, ArchiveNamesSetTheLanguage) {
    struct Case {
        const char* code;
        s32 language;
    } cases[] = {
        {"UK", 0}, {"EN", 0}, {"BR", 1},  {"DE", 2},  {"ES", 3},  {"FR", 4},  {"IT", 5},  {"JA", 6},
        {"KO", 7}, {"LA", 8}, {"NL", 9},  {"PL", 10}, {"PT", 11}, {"RU", 12}, {"TR", 13}, {"ZH", 14},
    };
    for (const char* root : {"/app0", "/hostapp"}) {
        for (const Case& c : cases) {
            // Starts from a language other than the expected one, so a call that does nothing
            // cannot pass: 3 normally, 4 when 3 is expected.
            UiLanguage = c.language == 3 ? 4 : 3;
            NoteLanguageFile(std::string(root) + "/EXEC/WAD/PS4_LE/R_LANG_" + c.code + ".WAD");
            EXPECT_EQ(UiLanguage, c.language) << root << " " << c.code;
        }
    }
}

TEST_F(LanguageFile, OtherPathsChangeNothing) {
    const char* paths[] = {
        "/app0/EXEC/WAD/PS4_LE/R_LANG_fr.WAD",    // codes are case-sensitive
        "/app0/EXEC/WAD/PS4_LE/R_LANG_FR.wad",
        "/app0/EXEC/WAD/PS4_LE/R_LANG_FR.WADX",   // anything after the name
        "/app0/EXEC/WAD/PS4_LE/R_LANG_FR.WAD/",
        "/app0/EXEC/WAD/PS4_LE/R_LANG_XX.WAD",    // unknown code
        "/app0/EXEC/WAD/PS4_LE/R_LANG_F.WAD",
        "/app0/EXEC/WAD/PS4_LE/R_LANG_FRA.WAD",
        "/app0/EXEC/WAD/PS4_BE/R_LANG_FR.WAD",
        "/app0/EXEC/WAD/PS4_LE/X_LANG_FR.WAD",
        "/app0//EXEC/WAD/PS4_LE/R_LANG_FR.WAD",
        "/app1/EXEC/WAD/PS4_LE/R_LANG_FR.WAD",
        "/hostapp0/EXEC/WAD/PS4_LE/R_LANG_FR.WAD",
        "app0/EXEC/WAD/PS4_LE/R_LANG_FR.WAD",
        "/app0/exec/wad/ps4_le/R_LANG_FR.WAD",
        "/app0/",
        "/app0",
        "",
    };
    // UiLanguage is not reset between paths, so one wrongly accepted path makes the later ones
    // fail too; the first failure is the one to look at.
    for (const char* path : paths) {
        NoteLanguageFile(path);
        EXPECT_EQ(UiLanguage, 9) << path;
    }
    NoteLanguageFile(nullptr, 0);
    EXPECT_EQ(UiLanguage, 9);
}

TEST_F(LanguageFile, UsesOnlyTheGivenLength) {
    // The file layer hands over a pointer and a length, not a terminated string.
    const std::string buffer = "/app0/EXEC/WAD/PS4_LE/R_LANG_FR.WAD/trailing";
    // "/trailing" is 9 characters, so this length ends right after ".WAD". One less, below, ends
    // at ".WA" and must not match, even though the missing letter follows in the buffer.
    NoteLanguageFile(buffer.data(), buffer.size() - 9);
    EXPECT_EQ(UiLanguage, 4);
    UiLanguage = 9;
    NoteLanguageFile(buffer.data(), buffer.size() - 10);
    EXPECT_EQ(UiLanguage, 9);
}

} // namespace
