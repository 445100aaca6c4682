/*
 * Checks how save folders are located: the ordered list from FindSaveFolders, the user folder read
 * from a launcher's settings file, and the save id taken from the game's parameters. The first two
 * tests are tables. In the search table each row builds a folder tree below a fresh temporary
 * root, may set environment variables, and states the exact list it expects. Those variables
 * belong to the whole process, so the loop unsets them after each row.
 */
#include <functional>
#include <vector>

#include "save_import_fixture.h"

namespace SaveImportTest {
namespace {

using TestSupport::kSaveTitleId;
using TestSupport::WriteBytes;

class Discovery : public SaveImportFixture {};

// Results are compared as exact paths, so expected ones are resolved the same way, links included.
// fs::canonical throws for a missing path, so a row has to create its folders before calling this.
fs::path Canonical(const fs::path& p) {
    return fs::canonical(p);
}

TEST_F(Discovery, CandidatesInPriorityOrder) {
    struct Case {
        const char* name;
        Source source;
        // Builds the folders below `root`; returns the chosen folder (empty: automatic search) and
        // fills the expected list.
        std::function<fs::path(const fs::path& root, const fs::path& game, std::vector<fs::path>& expected)> build;
    };
    const Case cases[] = {
        {"picked title folder", Source::brinePS4,
         [](const fs::path& root, const fs::path&, std::vector<fs::path>& expected) {
             const fs::path title = TestSupport::WriteBrineLayout(root / "b");
             expected = {Canonical(title)};
             return title;
         }},
        {"picked title folder with a trailing separator, other case", Source::brinePS4,
         [](const fs::path& root, const fs::path&, std::vector<fs::path>& expected) {
             const fs::path title = root / "saves" / "cusa09001";
             fs::create_directories(title);
             // The result keeps the lower-case spelling found on disk but loses the trailing slash
             // of the chosen path.
             expected = {Canonical(title)};
             return fs::path(title.string() + "/");
         }},
        {"picked slot folder", Source::KelvarPort,
         [](const fs::path& root, const fs::path&, std::vector<fs::path>& expected) {
             const fs::path title = TestSupport::WriteKelvarLayout(root / "k");
             // The chosen folder lies one level below the title folder, so the search has to step
             // up: title / "S" is picked, title is returned.
             fs::create_directories(title / "S");
             expected = {Canonical(title)};
             return title / "S";
         }},
        {"picked installation: numbered users, 0042 but not 0a2", Source::brinePS4,
         [](const fs::path& root, const fs::path&, std::vector<fs::path>& expected) {
             const fs::path install = root / "install";
             const fs::path title = TestSupport::WriteBrineLayout(install, "0042");
             // This folder holds the same savedata path as user 0042, so only the letter in its
             // name can rule it out.
             fs::create_directories(install / "home" / "0a2" / "savedata" / kSaveTitleId);
             expected = {Canonical(title)};
             return install;
         }},
        {"picked folder that does not exist", Source::brinePS4,
         [](const fs::path& root, const fs::path&, std::vector<fs::path>& expected) {
             expected = {};
             // The parent folder is missing as well; the search must answer with an empty list and
             // not throw.
             return root / "missing" / kSaveTitleId;
         }},
        {"savedata/1 after the numbered users of every root", Source::brinePS4,
         [](const fs::path& root, const fs::path& game, std::vector<fs::path>& expected) {
             // APPDATA's root comes first, with only the oldest layout; the game folder's root
             // comes later, with a numbered user.
             const fs::path old = root / "appdata" / "brinePS4" / "savedata" / "1" / kSaveTitleId;
             fs::create_directories(old);
             ::setenv("APPDATA", (root / "appdata").c_str(), 1);
             const fs::path user = TestSupport::WriteBrineLayout(game / "brinePS4");
             expected = {Canonical(user), Canonical(old)};
             return fs::path();
         }},
        {"one folder reached twice occurs once", Source::brinePS4,
         [](const fs::path& root, const fs::path& game, std::vector<fs::path>& expected) {
             const fs::path title = TestSupport::WriteBrineLayout(root / "appdata" / "brinePS4");
             ::setenv("APPDATA", (root / "appdata").c_str(), 1);
             // The game folder's brinePS4 is a link to the same installation.
             fs::create_directory_symlink(root / "appdata" / "brinePS4", game / "brinePS4");
             // The two roots have different spellings but one canonical path, so duplicates have
             // to be compared after links are resolved.
             expected = {Canonical(title)};
             return fs::path();
         }},
        {"KelvarPort: user_dir folder first, then the root's own", Source::KelvarPort,
         [](const fs::path& root, const fs::path& game, std::vector<fs::path>& expected) {
             const fs::path install = game / "KelvarPort";
             // The relative value counts from the folder of settings.json:
             // game/KelvarPort/../profile is game/profile, where the next layout is written.
             WriteBytes(install / "settings.json", R"({"user_dir": "../profile"})");
             const fs::path named = TestSupport::WriteKelvarLayout(game / "profile");
             const fs::path own = TestSupport::WriteKelvarLayout(install);
             (void)root;
             // Both folders are kept: the one named by the settings does not replace the
             // installation's own, it only precedes it.
             expected = {Canonical(named), Canonical(own)};
             return fs::path();
         }},
        {"KelvarPort: KELVAR_PORT_DIR and its user folder, an empty KELVAR_USER_DIR", Source::KelvarPort,
         [](const fs::path& root, const fs::path&, std::vector<fs::path>& expected) {
             const fs::path port = root / "port";
             const fs::path a = TestSupport::WriteKelvarLayout(port);
             const fs::path b = TestSupport::WriteKelvarLayout(port / "user");
             ::setenv("KELVAR_USER_DIR", "", 1);
             ::setenv("KELVAR_PORT_DIR", port.c_str(), 1);
             // The variable that is set but empty must add no entry, so the list holds just the
             // port folder and its user folder, in that order.
             expected = {Canonical(a), Canonical(b)};
             return fs::path();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir root;
        const fs::path game = root.path() / "game";
        fs::create_directories(game);
        std::vector<fs::path> expected;
        // Has to run before the search, since it creates the folders, sets the variables and fills
        // the expected list.
        const fs::path chosen = c.build(root.path(), game, expected);
        // An EXPECT, not an ASSERT: a failed row must still reach the cleanup below, or its
        // variables would leak into later rows.
        EXPECT_EQ(FindSaveFolders(c.source, game, chosen, kSaveTitleId), expected);
        for (const char* name : kSearchVariables) {
            ::unsetenv(name);
        }
    }
}

TEST_F(Discovery, LauncherSettingsNameAFolderOnlyWhenSound) {
    struct Case {
        const char* name;
        Source source;
        std::string text;
        // Whether a folder must come back; for false the reader has to return an empty path.
        bool names_folder;
    };
    // The last two rows pin the size limit at 1,048,576 bytes, inclusive. The JSON text is 17
    // characters long and is padded with spaces to the wanted size, so it stays valid and only the
    // length decides.
    const Case cases[] = {
        {"brinePS4 relative home_dir", Source::brinePS4, R"({"General": {"home_dir": "h"}})", true},
        {"KelvarPort user_dir", Source::KelvarPort, R"({"user_dir": "u"})", true},
        {"numeric user_dir", Source::KelvarPort, R"({"user_dir": 5})", false},
        {"empty home_dir", Source::brinePS4, R"({"General": {"home_dir": ""}})", false},
        {"General not an object", Source::brinePS4, R"({"General": "home"})", false},
        {"not an object", Source::KelvarPort, R"(["user_dir"])", false},
        {"not JSON", Source::KelvarPort, "user_dir = u", false},
        {"not UTF-8", Source::KelvarPort, "{\"user_dir\": \"\xff\"}", false},
        {"1,048,577 bytes", Source::KelvarPort, R"({"user_dir": "u"})" + std::string(1'048'577 - 17, ' '), false},
        {"1,048,576 bytes", Source::KelvarPort, R"({"user_dir": "u"})" + std::string(1'048'576 - 17, ' '), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = other() / "settings.json";
        // Each row writes to the same path, so the reader has to see the new content on every
        // call.
        WriteBytes(file, c.text);
        const fs::path got = ReadLauncherUserFolder(file, c.source);
        EXPECT_EQ(!got.empty(), c.names_folder) << got;
        if (c.names_folder) {
            // A relative value is joined to the settings file's own folder: "h" becomes other() /
            // "h", whose parent is other().
            EXPECT_EQ(got.parent_path(), other());
        }
    }
    // An absolute value replaces the settings file's folder; a FIFO is never read.
    WriteBytes(other() / "settings.json", R"({"user_dir": "/srv/u"})");
    EXPECT_EQ(ReadLauncherUserFolder(other() / "settings.json", Source::KelvarPort), fs::path("/srv/u"));
    // mkfifo fails when the path already exists, so the regular file has to go first.
    fs::remove(other() / "settings.json");
    ASSERT_EQ(::mkfifo((other() / "settings.json").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here; a
    // reader that skipped the file type check could hang the test.
    EXPECT_TRUE(ReadLauncherUserFolder(other() / "settings.json", Source::KelvarPort).empty());
}

TEST_F(Discovery, InstalledSaveIdPrefersTheGamesInstallFolder) {
    // With no install folder entry added yet, the answer is the title id.
    EXPECT_EQ(InstalledSaveId(), kSaveTitleId);
    GameParamSfo().AddString("INSTALL_DIR_SAVEDATA", "");
    // An entry that is present but empty still wins; there is no falling back to the title id.
    EXPECT_EQ(InstalledSaveId(), "");
    // The entry exists by now, and the new value has to take the place of the empty one.
    GameParamSfo().AddString("INSTALL_DIR_SAVEDATA", "CUSA09002", true);
    EXPECT_EQ(InstalledSaveId(), "CUSA09002");
}

} // namespace
} // namespace SaveImportTest
