/*
 * Turns save folders into the slots of the save dialog and checks every text a slot shows. The
 * folder tests write saves through the fixture and add them to a SaveDialogState by name. The
 * label test skips the disk and hands filled SaveSlot records to BuildSlotLabels, and the last
 * test asks which folders count as gameplay saves. Expected values mostly sit in tables, so
 * covering one more case usually means adding a row.
 */
#include "dialog_fixture.h"

namespace DialogTest {
namespace {

using SlotRecords = DialogFixture;

// 2023-11-14 22:13:20 UTC.
constexpr s64 kWhen = 1'700'000'000;

TEST_F(SlotRecords, AFolderBecomesASlotWithItsTexts) {
    WriteSave({.name = "SAVE01", .subtitle = "Chapter 3", .detail = "Difficulty: Hard\r\nPlay time: 1:02:03\r\n",
               .seconds = kWhen});
    WriteSave({.name = "BROKEN", .seconds = kWhen, .corrupted = true});
    // Neither folder has a readable param.sfo: NOPARAM lacks the file and BADPARAM holds plain
    // text in its place. Both must be refused, while BROKEN above is listed with its corrupted
    // flag set.
    fs::create_directories(saves() / "NOPARAM" / "sce_sys");
    fs::create_directories(saves() / "BADPARAM" / "sce_sys");
    std::ofstream(saves() / "BADPARAM" / "sce_sys" / "param.sfo") << "not a param file";

    struct Case {
        u32 language;
        // The expected texts are kWhen in UTC with the seconds dropped. Language 0 takes the month
        // name and a 12-hour clock, so 22:13:20 reads 10:13 PM, while 2 and 14 take year-month-day
        // and 24 hours.
        const char* date;
    } cases[] = {
        {0, "14 Nov 2023 · 10:13 PM"},
        {2, "2023-11-14 · 22:13"},
        {14, "2023-11-14 · 22:13"},
    };
    for (const Case& c : cases) {
        SaveDialogState state;
        state.language = c.language;
        EXPECT_TRUE(AddSlot(state, "SAVE01"));
        EXPECT_TRUE(AddSlot(state, "BROKEN")) << "corrupted saves are listed";
        EXPECT_FALSE(AddSlot(state, "NOPARAM"));
        EXPECT_FALSE(AddSlot(state, "BADPARAM"));
        EXPECT_FALSE(AddSlot(state, "MISSING"));
        EXPECT_FALSE(AddSlot(state, "../saves/SAVE01")) << "a name is one folder, never a path";
        // Six names were tried and two accepted, so a refused name must not leave a half-filled
        // slot behind. This is an ASSERT because both slots are indexed below.
        ASSERT_EQ(state.slots.size(), 2u);
        const SaveSlot& slot = state.slots[0];
        EXPECT_EQ(slot.dateText, c.date) << c.language;
        EXPECT_EQ(slot.labels.dateText, c.date);
        // WriteSave takes seconds, but the slot keeps its time in ticks, hence the factor.
        EXPECT_EQ(slot.mtime, kWhen * kTicks);
        EXPECT_EQ(slot.labels.displayTitle, "Chapter 3");
        EXPECT_EQ(slot.labels.difficulty, "Hard");
        EXPECT_EQ(slot.labels.playTime, "01:02:03");
        EXPECT_FALSE(slot.corrupted);
        EXPECT_TRUE(slot.icon.Empty());
        EXPECT_EQ(slot.param.GetString("MAINTITLE").value_or(""), "Pale Oath Saga");
        EXPECT_TRUE(state.slots[1].corrupted);
        EXPECT_EQ(state.slots[1].labels.displayTitle, "BROKEN") << "the game's own title says nothing";
    }
}

TEST_F(SlotRecords, SizeTextsAtTheirBoundaries) {
    // The unit follows from the byte count before rounding: 1048575 bytes are 1023.999 KB, which
    // prints as 1024.00 KB and does not move up to MB. Plain bytes have no decimals.
    struct Case {
        u64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {2097152, "2.00 MB"},
        {1073741824, "1.00 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatSaveSize(c.bytes), c.text) << c.bytes;
    }
    // The whole folder counts, its param.sfo included.
    WriteSave({.name = "SMALL"});
    WriteSave({.name = "EXACT"});
    // One folder ends a byte below the KB boundary and the other exactly on it, so a miscount of a
    // single byte changes the text.
    Pad("SMALL", 1023);
    Pad("EXACT", 1024);
    SaveDialogState state;
    ASSERT_TRUE(AddSlot(state, "SMALL"));
    ASSERT_TRUE(AddSlot(state, "EXACT"));
    EXPECT_EQ(state.slots[0].sizeText, "1023 B");
    EXPECT_EQ(state.slots[1].sizeText, "1.00 KB");
}

TEST_F(SlotRecords, LabelsFromTitlesAndDetails) {
    struct Case {
        const char* dir;
        const char* title;
        const char* subtitle;
        const char* detail;
        // The subtitle comes first, then a title other than the game's own, then the folder name,
        // and last the fallback text given to BuildSlotLabels.
        const char* display;
        // Same as the display title, but without a leading auto save mark. A subtitle that is
        // nothing but the mark is kept, since cutting it would leave an empty title.
        const char* shortTitle;
        // Set by the exact mark at the start of the subtitle or by a folder name that begins with
        // AUTOSAVE. Both are case-sensitive: "(auto save)" and "autosave7" do not count.
        bool autosave;
        const char* difficulty;
        // Hours are padded to two digits only when all three parts are there: 1:02:03 becomes
        // 01:02:03, while 1:02 stays as it is.
        const char* playTime;
    } cases[] = {
        {"S1", "Pale Oath Saga", "Ashen Gate", "", "Ashen Gate", "Ashen Gate", false, "", ""},
        {"S1", "Pale Oath Saga", "", "", "S1", "S1", false, "", ""},
        {"", "Pale Oath Saga", "", "", "SAVE GAME", "SAVE GAME", false, "", ""},
        {"S1", "My Own Title", "", "", "My Own Title", "My Own Title", false, "", ""},
        {"S1", "", "(Auto Save) Chapter 2", "", "(Auto Save) Chapter 2", "Chapter 2", true, "", ""},
        {"S1", "", "(Auto Save)", "", "(Auto Save)", "(Auto Save)", true, "", ""},
        {"S1", "", "(auto save) Chapter 2", "", "(auto save) Chapter 2", "(auto save) Chapter 2", false, "", ""},
        {"S1", "", "(AutoSave) Chapter 2", "", "(AutoSave) Chapter 2", "(AutoSave) Chapter 2", false, "", ""},
        {"S1", "", "(オートセーブ) 第二章", "", "(オートセーブ) 第二章", "第二章", true, "", ""},
        {"AUTOSAVE7", "x", "", "", "x", "x", true, "", ""},
        {"AUTOSAVE", "x", "", "", "x", "x", true, "", ""},
        {"autosave7", "x", "", "", "x", "x", false, "", ""},
        {"S1", "x", "", "Difficulty: Hard\r\nPlay time: 1:02:03\r\n", "x", "x", false, "Hard", "01:02:03"},
        {"S1", "x", "", "Play time: 12:02:03", "x", "x", false, "", "12:02:03"},
        {"S1", "x", "", "Play time: 1:02", "x", "x", false, "", "1:02"},
        {"S1", "x", "", "Schwierigkeit: Leicht\nDifficulty: Hard", "x", "x", false, "Hard", ""},
        {"S1", "x", "", "\n no colon here\nLevel: 3\n Spielzeit :  0:10:00 ", "x", "x", false, "", "00:10:00"},
    };
    for (const Case& c : cases) {
        SaveSlot slot;
        slot.dirName = c.dir;
        slot.title = c.title;
        slot.subtitle = c.subtitle;
        slot.detail = c.detail;
        const SaveSlotLabels labels = BuildSlotLabels(slot, "SAVE GAME");
        // Many rows share the folder S1, so the trace needs the subtitle and the detail too to
        // tell which row failed.
        SCOPED_TRACE(std::string(c.subtitle) + "|" + c.dir + "|" + c.detail);
        EXPECT_EQ(labels.displayTitle, c.display);
        EXPECT_EQ(labels.shortTitle, c.shortTitle);
        EXPECT_EQ(labels.autosave, c.autosave);
        EXPECT_EQ(labels.difficulty, c.difficulty);
        EXPECT_EQ(labels.playTime, c.playTime);
    }
    // Carriage returns count as blanks, which matters for details with \r\n line ends: cut at the
    // line feed, a line still ends in \r.
    EXPECT_EQ(TrimSpaces(" \t\rx y\r\t "), "x y");
    EXPECT_EQ(TrimSpaces("\nx\n"), "\nx\n") << "line feeds are not blanks here";
    EXPECT_EQ(TrimSpaces(" \t\r"), "");
}

TEST_F(SlotRecords, GameplayStamps) {
    WriteSave({.name = "GOOD", .gameplay = true, .gameplaySeconds = kWhen});
    WriteSave({.name = "userdata", .gameplay = true});
    WriteSave({.name = "CORRUPT", .corrupted = true, .gameplay = true});
    WriteSave({.name = "NOPROGRESS"});
    WriteSave({.name = "DIRPROGRESS"});
    fs::create_directories(saves() / "DIRPROGRESS" / "SAVEDATA");
    WriteSave({.name = "LINKED"});
    // The link leads to valid progress data, yet LINKED must get no stamp: a linked SAVEDATA is
    // not accepted in place of a real file.
    fs::create_symlink(saves() / "GOOD" / "SAVEDATA", saves() / "LINKED" / "SAVEDATA");
    fs::create_directories(saves() / "NOSFO");
    std::ofstream(saves() / "NOSFO" / "SAVEDATA") << "x";

    struct Case {
        const char* name;
        bool stamp;
    } cases[] = {{"GOOD", true},         {"userdata", false},    {"CORRUPT", false}, {"NOPROGRESS", false},
                 {"DIRPROGRESS", false}, {"LINKED", false},      {"NOSFO", false},   {"MISSING", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(GetGameplaySlotStamp(saves() / c.name).has_value(), c.stamp) << c.name;
    }
    // GOOD is the one folder above that yields a stamp, so removing it must turn the answer to
    // false even though the other folders are still there.
    EXPECT_TRUE(HasGameplaySaves());
    fs::remove_all(saves() / "GOOD");
    EXPECT_FALSE(HasGameplaySaves());
    fs::remove_all(saves());
    EXPECT_FALSE(HasGameplaySaves()) << "no saves folder";
}

} // namespace
} // namespace DialogTest
