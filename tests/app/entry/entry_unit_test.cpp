/*
 * Checks the parts of program start that need no running game: reading the command line, the usage
 * text, choosing the interface language and naming the update lock. The command line and language
 * tests are tables walked by one loop, with SCOPED_TRACE saying which row failed. No state passes
 * between tests, and each language row gets its own temporary game folder, so one row's save can't
 * decide the next.
 */
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/entry/command_line.h"
#include "app/entry/entry.h"
#include "app/entry/ui_language.h"
#include "support/temp_dir.h"

namespace {

using Zeph::CommandLine;

TEST(CommandLine, Grammar) {
    struct Case {
        std::vector<std::string> args; // without the program
        bool valid;
        // 0 is a plain start, 1 comes from --inspect and 2 from --validate-runtime. It is compared
        // for rejected lines too: both flags together are invalid, yet the mode still reads 1.
        u32 mode;
        const char* game_dir; // nullptr: none
    } cases[] = {
        {{}, true, 0, nullptr},
        {{"--inspect"}, true, 1, nullptr},
        {{"--validate-runtime", "--debug"}, true, 2, nullptr},
        {{"--debug=2", "--game-dir", "a", "--game-dir", "b"}, true, 0, "b"},
        {{"--inspect", "--validate-runtime"}, false, 1, nullptr},
        {{"--game-dir"}, false, 0, nullptr},
        {{"--debug=1"}, false, 0, nullptr},
        {{"--Inspect"}, false, 0, nullptr},
        {{"-inspect"}, false, 0, nullptr},
        {{"--update-offer"}, false, 0, nullptr},
        {{"--inspect", "--update-offer", "v1"}, false, 1, nullptr},
        {{"--update-offer", "v1", "--game-dir", "g"}, true, 0, "g"},
        {{"--restart-after", "12", "0", "7"}, false, 0, nullptr},
        {{"--restart-after", "0x10", "5", "6"}, false, 0, nullptr},
        {{"--restart-after", "+4", "5", "6"}, false, 0, nullptr},
        {{"--restart-after", "4", "5"}, false, 0, nullptr},
        {{"--restart-after", "4", "5", "6", "--inspect"}, true, 1, nullptr},
        {{"--bogus", "--inspect"}, false, 1, nullptr}, // the flag still counts
    };
    for (const Case& c : cases) {
        // Element 0 is the program's own name, as in argv, so the row's options start at element
        // 1.
        std::vector<std::string> args{"zeph"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandLine line = Zeph::ParseCommandLine(args);
        std::string shown;
        for (const auto& a : c.args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        EXPECT_EQ(line.valid, c.valid);
        EXPECT_EQ(line.Mode(), c.mode);
        EXPECT_EQ(line.game_dir.has_value(), c.game_dir != nullptr);
        // The expectation above doesn't stop the test when it fails, so both sides are checked
        // before the optional is dereferenced.
        if (c.game_dir && line.game_dir) {
            EXPECT_EQ(*line.game_dir, c.game_dir);
        }
    }
    const auto offer = Zeph::ParseCommandLine({"zeph", "--update-offer", "v1.2.0"});
    EXPECT_EQ(offer.update_offer_version, "v1.2.0");
    const auto restart = Zeph::ParseCommandLine({"zeph", "--restart-after", "4", "5", "6"});
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(restart.restart.has_value());
    EXPECT_EQ(restart.restart->process, 4);
    EXPECT_EQ(restart.restart->cancel, 5);
    EXPECT_EQ(restart.restart->ready, 6);
    // An empty version is accepted and leaves a normal start.
    const auto empty = Zeph::ParseCommandLine({"zeph", "--update-offer", ""});
    EXPECT_TRUE(empty.valid);
    EXPECT_TRUE(empty.update_offer_version.empty());
}

TEST(CommandLine, HelpAndTheUsageText) {
    struct Case {
        std::vector<std::string> args; // without the program
        bool help;
        bool valid;
    } cases[] = {
        {{"--help"}, true, true},
        {{"-h"}, true, true},
        {{"--inspect", "-h", "--game-dir", "g"}, true, true},
        {{"--bogus", "--help"}, true, false}, // help still wins over the fault
        {{"-help"}, false, false},
        {{"--Help"}, false, false},
    };
    for (const Case& c : cases) {
        // front() needs a row with at least one argument, so the empty row of the grammar table
        // can't be used here.
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args{"zeph"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandLine line = Zeph::ParseCommandLine(args);
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(line.valid, c.valid);
    }
    // Compared word for word, so a change to the usage text has to be made here as well.
    // --update-offer and --restart-after are accepted by the parser but not listed.
    const std::string options = " [--inspect | --validate-runtime] [--debug | --debug=2] [--game-dir <directory>]";
    // Only the last path component is shown, and an empty program path falls back to "zeph".
    EXPECT_EQ(Zeph::UsageText("/opt/games/zeph"), "Usage: zeph" + options);
    EXPECT_EQ(Zeph::UsageText("./zeph.AppImage"), "Usage: zeph.AppImage" + options);
    EXPECT_EQ(Zeph::UsageText(""), "Usage: zeph" + options);
}

TEST(UiLanguage, SaveOverridesSystemLanguage) {
    // Builds a zero-filled save with the tag as its first word and the language at byte 12, so
    // size must be at least 13.
    auto save = [](u32 tag, u8 language, std::size_t size) {
        std::string bytes(size, '\0');
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first: a tag of 10 becomes 0A 00 00 00.
            bytes[i] = static_cast<char>(tag >> (8 * i));
        }
        bytes[12] = static_cast<char>(language);
        return bytes;
    };
    struct Case {
        const char* name;
        std::optional<std::string> file;
        u32 system_language;
        // Numbered differently from the inputs: system language 2 gives 4, and 4 in a save gives
        // 2. 0 is also the result for system numbers without a translation, such as 12 and 99.
        s32 expected;
    } cases[] = {
        {"no save: system language", std::nullopt, 1, 0},
        {"no save: French system", std::nullopt, 2, 4},
        {"no save: Finnish has no translation", std::nullopt, 12, 0},
        {"no save: unknown number", std::nullopt, 99, 0},
        {"German save", save(10, 4, 32), 2, 2},
        {"Latin American Spanish save", save(10, 20, 32), 1, 8},
        {"33 bytes", save(10, 4, 33), 1, 0},
        {"31 bytes", save(10, 4, 31), 1, 0},
        {"other first word", save(11, 4, 32), 1, 0},
        {"Danish in the save keeps the system's", save(10, 13, 32), 0, 6},
        {"number past the table", save(10, 21, 32), 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir game;
        if (c.file) {
            game.Write("_ostrevel_/saves/USERDATA/SAVEDATA", *c.file);
        }
        // A save counts only if it has exactly 32 bytes, starts with 10 and holds a language with
        // a translation. Otherwise the system language decides: 13 in the save with system 0 gives
        // 6.
        EXPECT_EQ(Zeph::ChooseUiLanguage(game.path(), c.system_language), c.expected);
    }
}

TEST(UpdateLock, NameIsTheFolderHashInUpperCase) {
    // With no units to mix in, the hash stays at its starting value.
    EXPECT_EQ(Zeph::UpdateLockHash(""), 0xcbf29ce484222325ULL);
    // FNV-1a 64 of the UTF-16 units of "/A": 0x2F, 0x41.
    u64 h = 0xcbf29ce484222325ULL;
    for (u64 unit : {0x2Fu, 0x41u}) {
        // XOR comes before the multiplication, which is what makes this the 1a variant; the
        // unsigned product wraps at 64 bits.
        h = (h ^ unit) * 0x100000001b3ULL;
    }
    // Both spellings must give one hash, so that they share one lock.
    EXPECT_EQ(Zeph::UpdateLockHash("/a"), h);
    EXPECT_EQ(Zeph::UpdateLockHash("/A"), h);
    EXPECT_EQ(Zeph::UpdateLockName("/a"), fmt::format("ZEPHostrevel-update-{:016x}", h));
    // A character beyond the basic plane is two units.
    EXPECT_NE(Zeph::UpdateLockHash("/\xF0\x9F\x98\x80"), Zeph::UpdateLockHash("/\xEF\xBF\xBD"));
}

} // namespace
