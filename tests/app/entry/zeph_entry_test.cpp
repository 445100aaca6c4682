// The built executable, end to end: command line, exit codes, the start-error rows and the
// restart hand-over.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/entry/command_line.h"
#include "gpu/cache/recipe_store.h"
#include "gpu/cache/shader_cache.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/loader/nid.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"
#include "zeph_process.h"
#include "support/game_folder.h"

namespace {

using EntryTest::Outcome;

const std::string kUsage = Zeph::UsageText("zeph");
const std::string kUsageBox = "Error starting the game: " + kUsage + "\n";
const std::string kNoEbootBox = "Error starting the game: eboot.bin not found\n\nPlace zeph next to eboot.bin, or give "
                                "the folder that holds eboot.bin with --game-dir.\n";
const std::string kPackedBox = "Error starting the game: Your game is compressed\n\nExtract it before playing.\n";

class ZephEntry : public testing::Test {
protected:
    void SetUp() override {
        exe_ = EntryTest::InstallCopy(install_.path());
        for (const char* name : {"zeph.dll", "zeph_update.exe"}) {
            install_.Write(name, "old");
        }
        games_.Write("packed/GAME.FPKG", "");
        games_.Write("packed/sub/other.fpkg.txt", "");
        std::filesystem::create_directories(games_.path() / "empty");
        std::filesystem::create_directories(games_.path() / "folder_eboot/eboot.bin");
        games_.Write("nested/sub/game.fpkg", ""); // only the folder itself counts
    }
    std::string Game(const char* name) const { return (games_.path() / name).string(); }
    bool LeftoversRemain() const { return std::filesystem::exists(install_.path() / "zeph.dll"); }

    TestSupport::TempDir install_;
    TestSupport::TempDir games_;
    std::filesystem::path exe_;
};

TEST_F(ZephEntry, CommandLinesAndGameFolders) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string err;
        bool leftovers_remain;
    } cases[] = {
        {"no arguments: the executable folder is the game folder", {}, 1, kNoEbootBox, false},
        {"unknown option", {"--bogus"}, 1, kUsageBox, true},
        {"capitalised option", {"--Inspect"}, 1, kUsageBox, true},
        {"debug level 1 is not an option", {"--debug=1"}, 1, kUsageBox, true},
        {"--game-dir without its value", {"--game-dir"}, 1, kUsageBox, true},
        {"a zero hand-over value", {"--restart-after", "12", "0", "7"}, 1, kUsageBox, true},
        {"update offer out of place", {"--debug", "--update-offer", "v1"}, 1, kUsageBox, true},
        {"both diagnostic modes: no box", {"--inspect", "--validate-runtime"}, 1, "", true},
        {"an invalid list with a diagnostic mode: no box", {"--validate-runtime", "--bogus"}, 1, "", true},
        {"empty folder", {"--debug", "--game-dir", Game("empty")}, 1, kNoEbootBox, false},
        {"only a packed game, extension in capitals", {"--game-dir", Game("packed")}, 1, kPackedBox, false},
        {"packed file below the folder does not count", {"--game-dir", Game("nested")}, 1, kNoEbootBox, false},
        {"eboot.bin is a folder", {"--game-dir", Game("folder_eboot")}, 1, kNoEbootBox, false},
        {"the second --game-dir wins", {"--game-dir", Game("empty"), "--game-dir", Game("packed")}, 1, kPackedBox,
         false},
        {"empty update-offer version: a normal start", {"--update-offer", "", "--game-dir", Game("packed")}, 1,
         kPackedBox, false},
        {"inspect mode: no dialog, leftovers stay", {"--inspect", "--game-dir", Game("packed")}, 1, "", true},
        {"validate mode: no dialog", {"--validate-runtime", "--game-dir", Game("folder_eboot")}, 1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_.Write("zeph.dll", "old");
        const Outcome outcome = EntryTest::RunProcess(exe_, c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(LeftoversRemain(), c.leftovers_remain);
    }
    // A failed inspect run before the user folder exists writes nothing into the game folder.
    EXPECT_FALSE(std::filesystem::exists(games_.path() / "packed" / "_ostrevel_"));
}

TEST_F(ZephEntry, HelpPrintsTheUsageOnStandardOutputAndStartsNothing) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--game-dir", Game("packed"), "-h"}, {"--bogus", "--help"}}) {
        SCOPED_TRACE(args.front());
        const Outcome outcome = EntryTest::RunProcess(exe_, args);
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, kUsage + "\n");
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(LeftoversRemain()) << "no normal start";
    }
}

TEST_F(ZephEntry, UpdateOfferChildAnswersOnStandardOutput) {
    // Without a display the offer takes its default answer, No: one byte and exit code 0.
    const Outcome outcome = EntryTest::RunProcess(exe_, {"--update-offer", "v9.9.9", "--game-dir", Game("empty")});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "N");
    EXPECT_NE(outcome.err.find("Install v9.9.9?"), std::string::npos) << outcome.err;
    EXPECT_TRUE(LeftoversRemain());
}

// The prompt test switch answers for the player, and the child still speaks its pipe protocol.
TEST_F(ZephEntry, PromptTestSwitchGivesTheAnswer) {
    struct Case {
        const char* answer;
        std::vector<std::string> args;
        int exit_code;
        const char* out;
        const char* err_part;
    } cases[] = {
        {"1", {"--update-offer", "v9.9.9", "--game-dir", Game("empty")}, 0, "Y", "Update available: Install v9.9.9?"},
        {"2", {"--update-offer", "v9.9.9", "--game-dir", Game("empty")}, 0, "N", "Install v9.9.9?"},
        {"1", {"--game-dir", Game("empty")}, 1, "", "Error starting the game: eboot.bin not found"},
        {"2", {"--game-dir", Game("empty")}, 1, "",
         "Place zeph next to eboot.bin, or give the folder that holds eboot.bin with --game-dir."},
    };
    for (const Case& c : cases) {
        ::setenv("ZEPH_PROMPT_ANSWER", c.answer, 1);
        const Outcome outcome = EntryTest::RunProcess(exe_, c.args);
        ::unsetenv("ZEPH_PROMPT_ANSWER");
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.answer << " " << c.args[0];
        EXPECT_EQ(outcome.out, c.out) << c.answer << " " << c.args[0];
        EXPECT_NE(outcome.err.find(c.err_part), std::string::npos) << outcome.err;
    }
}

// The replacement side of a restart: it reports ready, then either ends when the hand-over is called
// off or goes on once the previous copy has ended, skipping the leftover files and the release check.
TEST_F(ZephEntry, RestartHandOver) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "previous copy ended");
        // The previous copy: waits until it is killed.
        int hold[2];
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        const pid_t previous = ::fork();
        ASSERT_GE(previous, 0);
        if (previous == 0) {
            char byte;
            (void)!::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        const int process_fd = static_cast<int>(::syscall(SYS_pidfd_open, previous, 0));
        ASSERT_GE(process_fd, 0);
        const int cancel_fd = ::eventfd(0, EFD_CLOEXEC);
        const int ready_fd = ::eventfd(0, EFD_CLOEXEC);

        // The parent side runs while the replacement waits; the child's run is collected at the end.
        const pid_t driver = ::fork();
        ASSERT_GE(driver, 0);
        if (driver == 0) {
            pollfd ready{ready_fd, POLLIN, 0};
            if (::poll(&ready, 1, 60'000) != 1) {
                ::_exit(10);
            }
            if (cancel) {
                const u64 one = 1;
                (void)!::write(cancel_fd, &one, sizeof(one));
            } else {
                ::kill(previous, SIGKILL);
            }
            ::_exit(0);
        }
        const Outcome outcome = EntryTest::RunProcess(
            exe_,
            {"--restart-after", std::to_string(process_fd), std::to_string(cancel_fd), std::to_string(ready_fd),
             "--game-dir", Game("packed")},
            {process_fd, cancel_fd, ready_fd});
        int status = 0;
        ASSERT_EQ(::waitpid(driver, &status, 0), driver);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the replacement never reported ready";
        ::kill(previous, SIGKILL);
        ::waitpid(previous, &status, 0);
        ::close(hold[0]);
        ::close(hold[1]);
        ::close(process_fd);
        ::close(cancel_fd);
        ::close(ready_fd);

        if (cancel) {
            EXPECT_EQ(outcome.exit_code, 0);
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_EQ(outcome.exit_code, 1);
            EXPECT_EQ(outcome.err, kPackedBox);
        }
        EXPECT_TRUE(LeftoversRemain());
    }
}

} // namespace

namespace {

std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A game folder with param.sfo and an eboot.bin whose code holds the supported version's bytes,
// or not.
void WriteGame(const TestSupport::TempDir& dir, const char* name, bool supported) {
    TestSupport::ModuleSpec spec;
    TestSupport::ModuleSegment low{.vaddr = 0, .bytes = std::vector<std::uint8_t>(0x4000, 0x90)};
    TestSupport::ModuleSegment high{.vaddr = 0x210000, .bytes = std::vector<std::uint8_t>(0x10000, 0x90)};
    const std::uint8_t first[] = {0x00, 0x00, 0x00, 0xB0};
    const std::uint8_t second[] = {0x83, 0x7F, 0x20, 0x1F};
    const std::uint8_t third[] = {0xBF, 0x40, 0x04, 0x00, supported ? std::uint8_t{0x00} : std::uint8_t{0x01}};
    std::copy(std::begin(first), std::end(first), low.bytes.begin() + 0xDB);
    std::copy(std::begin(second), std::end(second), high.bytes.begin() + 0xA76);
    std::copy(std::begin(third), std::end(third), high.bytes.begin() + 0xE3CD);
    spec.segments = {low, high};
    spec.process_params = std::vector<std::uint8_t>(0x48, 0);
    dir.Write(std::filesystem::path(name) / "eboot.bin", Bytes(TestSupport::BuildElf(spec).bytes));
    PSF psf;
    psf.AddString("TITLE_ID", "CUSA09002");
    std::filesystem::create_directories(dir.path() / name / "sce_sys");
    ASSERT_TRUE(psf.Encode(dir.path() / name / "sce_sys" / "param.sfo"));
}

const std::string kWrongVersionBox =
    "Error starting the game: Your game is not version 1.02\n\nUpdate it to version 1.02 before playing.\n"
    "CUSA09002 (Europe) and CUSA09001 (America) are supported.\n";

TEST_F(ZephEntry, VersionCheckInPlayModeOnly) {
    WriteGame(games_, "other_version", false);
    WriteGame(games_, "supported", true);
    const auto other = Game("other_version");
    const Outcome play = EntryTest::RunProcess(exe_, {"--game-dir", other});
    EXPECT_EQ(play.exit_code, 1);
    EXPECT_EQ(play.err, kWrongVersionBox);

    // The supported version passes the check; without a display play mode then stops at the
    // window, through the start-up error path: a box titled with the game and the log's reason.
    const Outcome supported = EntryTest::RunProcess(exe_, {"--game-dir", Game("supported")});
    EXPECT_EQ(supported.exit_code, 1);
    EXPECT_NE(supported.err.find("Pale Oath Saga: Error starting the game\n\n"), std::string::npos) << supported.err;
    const std::string play_log = TestSupport::TempDir::Read(games_.path() / "supported" / "_ostrevel_" / "zeph.log");
    EXPECT_NE(play_log.find("\nSTARTUP: SDL_CreateWindow"), std::string::npos) << play_log;

    for (const char* mode : {"--inspect", "--validate-runtime"}) {
        SCOPED_TRACE(mode);
        const Outcome outcome = EntryTest::RunProcess(exe_, {mode, "--game-dir", other});
        EXPECT_EQ(outcome.err, "");
        const std::string log = TestSupport::TempDir::Read(games_.path() / "other_version" / "_ostrevel_" / "zeph.log");
        EXPECT_NE(log.find("CPU: "), std::string::npos) << log;
    }
}

// The launch session of play starts and the caches the start opens, with the window failing on
// the dummy video driver right after them.
class PlayStart : public ZephEntry {
protected:
    void SetUp() override {
        ZephEntry::SetUp();
        WriteGame(games_, "game", true);
        user_ = games_.path() / "game" / "_ostrevel_";
    }
    void TearDown() override { ::unsetenv("ZEPH_PROMPT_ANSWER"); }
    std::string Session() const { return TestSupport::TempDir::Read(user_ / "launch.session"); }
    static std::string Record(u32 state) {
        std::string bytes("ZPLS\x02\0\0\0", 8);
        bytes += std::string(1, static_cast<char>(state)) + std::string(23, '\0');
        return bytes;
    }
    std::filesystem::path user_;
};

TEST_F(PlayStart, SessionOfAPlayStartAndTheCrashOnLastRunDialog) {
    // The first start opens the session (state 1); the start-up error closes it again.
    const Outcome first = EntryTest::RunProcess(exe_, {"--game-dir", Game("game")});
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_EQ(Session(), Record(0));

    const std::string dialog =
        "The game crashed on its last run: Do you want to reset the settings?\n\n"
        "Yes deletes config.cfg and restarts with the default settings.\n"
        "No keeps your settings and starts the game normally.\n";
    struct Case {
        const char* answer;
        bool config_kept;
    } cases[] = {{"1", false}, {"2", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A run killed before the game's menu left state 1 behind.
        games_.Write("game/_ostrevel_/launch.session", Record(1));
        games_.Write("game/_ostrevel_/settings/config.cfg", "fps=30\n");
        ::setenv("ZEPH_PROMPT_ANSWER", c.answer, 1);
        const Outcome outcome = EntryTest::RunProcess(exe_, {"--game-dir", Game("game")});
        EXPECT_EQ(outcome.exit_code, 0);
        ASSERT_TRUE(outcome.err.starts_with(dialog)) << outcome.err;
        // The fresh copy started after the dialog ran into the same window error.
        EXPECT_NE(outcome.err.find("Pale Oath Saga: Error starting the game", dialog.size()), std::string::npos)
            << outcome.err;
        EXPECT_EQ(std::filesystem::exists(user_ / "settings" / "config.cfg"), c.config_kept);
        EXPECT_EQ(Session(), Record(0));
    }
    // Neither the inspection nor the validation looks at the session.
    games_.Write("game/_ostrevel_/launch.session", Record(1));
    const Outcome inspect = EntryTest::RunProcess(exe_, {"--inspect", "--game-dir", Game("game")});
    EXPECT_EQ(inspect.err.find("crashed"), std::string::npos) << inspect.err;
    EXPECT_EQ(Session(), Record(1));
}

// Every prompt before the game starts speaks the player's language (the save's language tag) on
// its buttons and key caps as in its texts; the progress view after the offer has no buttons.
TEST_F(PlayStart, PromptsBeforeTheGameSpeakThePlayersLanguageOnTheirButtons) {
    WriteGame(games_, "other_version", false);
    struct Language {
        const char* name;
        char system_language;
        const char* question;
        const char* ok;
        const char* progress;
    } languages[] = {
        {"German", 4, "\n[EINGABE] Ja  [ESC] Nein\n", "\n[EINGABE] OK\n",
         "\nWird aktualisiert: v9.9.9 wird installiert\n\nDas Spiel wird automatisch wieder geöffnet.\n"},
        {"French", 2, "\n[ENTRÉE] Oui  [ÉCHAP] Non\n", "\n[ENTRÉE] OK\n",
         "\nMise à jour en cours: Installation de v9.9.9\n\nLe jeu se rouvrira automatiquement.\n"},
    };
    struct Prompt {
        const char* what;
        const char* folder;
        std::vector<std::string> options;
        const char* answer;
        bool question;
    } prompts[] = {
        {"no eboot.bin", "empty", {}, "1", false},
        {"another version", "other_version", {}, "1", false},
        {"crash on the last run", "game", {}, "2", true},
        {"update offer and its progress", "empty", {"--update-offer", "v9.9.9"}, "1", true},
    };
    for (const Language& l : languages) {
        for (const Prompt& p : prompts) {
            SCOPED_TRACE(std::string(l.name) + ", " + p.what);
            std::string save(32, '\0');
            save[0] = 10;
            save[12] = l.system_language;
            games_.Write(std::filesystem::path(p.folder) / "_ostrevel_/saves/USERDATA/SAVEDATA", save);
            games_.Write("game/_ostrevel_/launch.session", Record(1));
            std::vector<std::string> args = p.options;
            args.insert(args.end(), {"--game-dir", Game(p.folder)});
            ::setenv("ZEPH_PROMPT_ANSWER", p.answer, 1);
            const Outcome outcome = EntryTest::RunProcess(exe_, args);
            EXPECT_NE(outcome.err.find(p.question ? l.question : l.ok), std::string::npos) << outcome.err;
            if (!p.options.empty()) {
                EXPECT_EQ(outcome.out, "Y");
                EXPECT_TRUE(outcome.err.ends_with(l.progress)) << "no buttons under the progress: " << outcome.err;
            }
        }
    }
}

TEST_F(PlayStart, ShaderCacheAndRecipesAreRepairedAtStart) {
    // A header, one whole record and a record cut inside its header.
    std::string cache("ZPSC\x03\0\0\0\x05\0\0\0", 12);
    std::string record(32, '\0');
    const u64 key = 0x1234;
    const u32 four = 4;
    std::memcpy(record.data(), &key, 8);
    std::memcpy(record.data() + 24, &four, 4);
    std::memcpy(record.data() + 28, &four, 4);
    cache += record + "code" + record.substr(0, 20);
    const auto cache_file = user_ / "shader_cache" / Gpu::ShaderCache::FileName(true);
    games_.Write(std::filesystem::relative(cache_file, games_.path()), cache);
    const auto recipes = user_ / "shader_cache" / Gpu::RecipeStore::FileName();
    games_.Write(std::filesystem::relative(recipes, games_.path()), std::string("ZPXX\x01\0\0\0junk", 12));

    const Outcome outcome = EntryTest::RunProcess(exe_, {"--game-dir", Game("game")});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(TestSupport::TempDir::Read(cache_file), cache.substr(0, 12 + 32 + 4));
    EXPECT_EQ(TestSupport::TempDir::Read(recipes), std::string("ZPRP\x01\0\0\0", 8));

    // The next start finds the kept record and appends after it.
    const Outcome again = EntryTest::RunProcess(exe_, {"--game-dir", Game("game")});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(TestSupport::TempDir::Read(cache_file), cache.substr(0, 12 + 32 + 4));
}

} // namespace

namespace {

// A game that loads and links: eboot.bin importing one kernel call the runtime provides, one
// graphics call and one call of a library nobody provides, plus the two required modules.
void WriteLinkableGame(const TestSupport::TempDir& dir, const char* name, bool with_fios) {
    using TestSupport::ModuleImport;
    TestSupport::ModuleSpec eboot;
    eboot.segments = {TestSupport::ModuleSegment{.vaddr = 0, .bytes = std::vector<std::uint8_t>(0x4000, 0xC3)}};
    eboot.entry = 0x10;
    eboot.imports = {
        ModuleImport{.nid = Core::Loader::ComputeNid("sceKernelMapFlexibleMemory"), .slot = 0x2000},
        ModuleImport{.nid = Core::Loader::ComputeNid("sceGnmDrawIndexAuto"), .library = "libSceGnmDriver",
                     .module = "libSceGnmDriver", .slot = 0x2008},
        ModuleImport{.nid = Core::Loader::ComputeNid("sceNpFooBar"), .library = "libSceNpFoo", .module = "libSceNpFoo",
                     .slot = 0x2010},
    };
    eboot.process_params = std::vector<std::uint8_t>(0x48, 0);
    TestSupport::WriteSyntheticGame(dir.path() / name, TestSupport::BuildSelf(eboot).bytes, with_fios);
}

std::vector<std::string> LogLines(const std::filesystem::path& game) {
    const std::string text = TestSupport::TempDir::Read(game / "_ostrevel_" / "zeph.log");
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool HasLineStarting(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST_F(ZephEntry, InspectLoadsLinksAndReports) {
    WriteLinkableGame(games_, "linkable", true);
    const Outcome outcome = EntryTest::RunProcess(exe_, {"--inspect", "--debug", "--game-dir", Game("linkable")});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const auto lines = LogLines(games_.path() / "linkable");
    std::string all;
    for (const auto& l : lines) {
        all += l + "\n";
    }
    EXPECT_TRUE(HasLineStarting(lines, "Mapped ")) << all;
    EXPECT_TRUE(HasLineStarting(lines, "Registered Orbis symbols: ")) << all;
    const auto summary = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.starts_with("Registered Orbis symbols: "); });
    ASSERT_NE(summary, lines.end());
    EXPECT_NE(summary->find("; pending graphics imports: 1; upstream runtime fallbacks: 1; Windows TCB slot: "),
              std::string::npos)
        << *summary;
    // The report lists the graphics import by its library and the other one as a fallback.
    ASSERT_GE(lines.end() - summary, 3);
    EXPECT_TRUE(summary[1].starts_with("PENDING_GRAPHICS ")) << summary[1];
    EXPECT_TRUE(summary[1].ends_with(" library=libSceGnmDriver module=libSceGnmDriver")) << summary[1];
    EXPECT_TRUE(summary[2].starts_with("UPSTREAM_FALLBACK ")) << summary[2];
    EXPECT_TRUE(summary[2].ends_with(" library=libSceNpFoo module=libSceNpFoo")) << summary[2];
    EXPECT_FALSE(HasLineStarting(lines, "STARTUP: ")) << all;
}

TEST_F(ZephEntry, MissingRequiredModuleIsAStartupError) {
    WriteLinkableGame(games_, "no_fios", false);
    const Outcome outcome = EntryTest::RunProcess(exe_, {"--inspect", "--game-dir", Game("no_fios")});
    EXPECT_EQ(outcome.exit_code, 1);
    const auto lines = LogLines(games_.path() / "no_fios");
    EXPECT_TRUE(HasLineStarting(lines, "STARTUP: Cannot load game module · libSceFios2.prx"));
    // The linker names the missing file too.
    const std::string missing = (games_.path() / "no_fios" / "sce_module" / "libSceFios2.prx").string();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.ends_with("Provided file " + missing + " does not exist");
    }));
}

} // namespace

namespace {

// A writable copy of the real homebrew program in `games`, or an empty path when it is absent.
std::filesystem::path CopyHomebrew(const TestSupport::TempDir& games) {
    const std::filesystem::path source = std::filesystem::path(ZEPH_HOMEBREW_DIR) / "ps4quake";
    if (!std::filesystem::exists(source / "eboot.bin")) {
        return {};
    }
    const std::filesystem::path game = games.path() / "ps4quake";
    std::filesystem::copy(source, game, std::filesystem::copy_options::recursive);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(game)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
    std::filesystem::permissions(game, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    // A user folder left in the source by an earlier run would decide what these runs find there.
    std::filesystem::remove_all(game / "_ostrevel_");
    return game;
}

// A real homebrew program nobody here wrote: its SELF files load, patch and link, and play mode
// refuses it as a game of another version.
TEST_F(ZephEntry, RealHomebrewInspectsAndIsRefusedForPlay) {
    const std::filesystem::path game = CopyHomebrew(games_);
    if (game.empty()) {
        GTEST_SKIP() << "no homebrew program in " << ZEPH_HOMEBREW_DIR;
    }

    const Outcome inspect = EntryTest::RunProcess(exe_, {"--inspect", "--debug", "--game-dir", game.string()});
    ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
    const auto lines = LogLines(game);
    for (const char* module : {"Mapped eboot.bin ", "Mapped libc.prx ", "Mapped libSceFios2.prx "}) {
        EXPECT_TRUE(HasLineStarting(lines, module)) << module;
    }
    // Its video-out imports resolve to the runtime's own library.
    EXPECT_FALSE(HasLineStarting(lines, "PENDING_GRAPHICS sceVideoOut"));
    EXPECT_FALSE(HasLineStarting(lines, "STARTUP: "));
    // Its user-service start-up calls and its pad calls are answered, so the link report no longer
    // lists them.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("sceUserService"), std::string::npos) << line;
        EXPECT_EQ(line.find("scePad"), std::string::npos) << line;
    }
    // The controller set was created and scanned before the pad library registered.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Orbis Input [2]: 0 controllers are currently connected") !=
                lines.end());

    const Outcome play = EntryTest::RunProcess(exe_, {"--game-dir", game.string()});
    EXPECT_EQ(play.exit_code, 1);
    EXPECT_NE(play.err.find("Your game is not version 1.02"), std::string::npos) << play.err;
}

// A read of the thread block through FS that the patching rules cover (a 64-bit register from a
// displacement of at most 55 bytes), as the log's Intel syntax prints it.
bool IsCoveredThreadBlockRead(const std::string& text) {
    static const std::regex read(
        R"(^(mov|xor|cmp) (r[abcd]x|r[sd]i|r[sb]p|r8|r9|r1[0-5]), fs:\[0x([0-9A-F]+)\]$)");
    std::smatch m;
    return std::regex_match(text, m, read) && std::stoull(m[3], nullptr, 16) <= 55;
}

// Start-up switches static patching on before the executable loads: its summary is logged, and no
// covered thread-block read is left to read the host's own block. Data in the code segment that
// merely holds the FS prefix is not reported as a miss.
TEST_F(ZephEntry, RealHomebrewThreadBlockReadsArePatched) {
    ASSERT_TRUE(IsCoveredThreadBlockRead("mov rax, fs:[0x0000000000000000]"));
    ASSERT_TRUE(IsCoveredThreadBlockRead("cmp r12, fs:[0x0000000000000028]"));
    ASSERT_FALSE(IsCoveredThreadBlockRead("mov eax, fs:[0x0000000000000000]"));
    ASSERT_FALSE(IsCoveredThreadBlockRead("mov r8d, fs:[0x0000000000000000]"));
    ASSERT_FALSE(IsCoveredThreadBlockRead("mov rax, fs:[0x0000000000000038]"));
    const std::filesystem::path game = CopyHomebrew(games_);
    if (game.empty()) {
        GTEST_SKIP() << "no homebrew program in " << ZEPH_HOMEBREW_DIR;
    }
    const Outcome inspect = EntryTest::RunProcess(exe_, {"--inspect", "--debug", "--game-dir", game.string()});
    ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
    const auto lines = LogLines(game);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "Orbis Core.Linker [3]: Windows guest red-zone static patching for eboot.bin is partial: 0 "
                          "stack-dependent, 0 control-flow, and 27 unrelocatable memory instructions were not "
                          "protected; 0 CPU patch instructions were unsupported") != lines.end());
    constexpr std::string_view kMiss = "Orbis Core [3]: Unpatched FS access left in guest code at ";
    for (const std::string& line : lines) {
        if (!line.starts_with(kMiss)) {
            continue;
        }
        const std::string text = line.substr(line.find(": ", kMiss.size()) + 2);
        EXPECT_FALSE(IsCoveredThreadBlockRead(text)) << line;
        EXPECT_NE(text, "or al, fs:[rax]") << line; // data decoded as an instruction
    }
}

// The homebrew program's statically linked C library writes standard output with a raw system
// call (the platform's writev, 121). Run as a host call it returned 0 and the write loop spun
// forever; trapped, it gets ENOSYS, is logged once, and the program goes on to its own end.
TEST_F(ZephEntry, RealHomebrewRawSystemCallsAreRefusedAndLoggedOnce) {
    const std::filesystem::path game = CopyHomebrew(games_);
    if (game.empty()) {
        GTEST_SKIP() << "no homebrew program in " << ZEPH_HOMEBREW_DIR;
    }
    const Outcome run = EntryTest::RunProcess(exe_, {"--validate-runtime", "--game-dir", game.string()});
    EXPECT_FALSE(run.timed_out) << "the program kept looping";
    const auto lines = LogLines(game);
    const std::regex unsupported(R"(^Orbis Kernel \[4\]: Unsupported raw system call (\d+) at 0x[0-9a-f]+$)");
    std::map<std::string, int> seen;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, unsupported)) {
            ++seen[m[1]];
        }
    }
    EXPECT_EQ(seen["121"], 1);
    for (const auto& [number, count] : seen) {
        EXPECT_EQ(count, 1) << number;
    }
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Turns the first loadable program header of a SELF module into a null one.
void NullFirstLoadableSegment(const std::filesystem::path& module) {
    std::string bytes = TestSupport::TempDir::Read(module);
    u16 self_segments;
    std::memcpy(&self_segments, bytes.data() + 24, 2);
    const std::size_t elf = 32 + 32 * std::size_t{self_segments};
    u64 phoff;
    u16 phnum;
    std::memcpy(&phoff, bytes.data() + elf + 32, 8);
    std::memcpy(&phnum, bytes.data() + elf + 56, 2);
    for (u16 i = 0; i < phnum; ++i) {
        char* type = bytes.data() + elf + phoff + 56 * i;
        if (type[0] == 1 && type[1] == 0 && type[2] == 0 && type[3] == 0) {
            type[0] = 0;
            break;
        }
    }
    std::filesystem::remove(module);
    WriteBytes(module, bytes);
}

void MakeFifo(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Game folders someone else prepared, built from the real homebrew program: each run ends in
// bounded time with a named error (or a named warning where the file is optional), writes no
// crash report, and changes nothing outside the game folder.
TEST_F(ZephEntry, HostileGameFoldersEndInNamedErrors) {
    if (!std::filesystem::exists(std::filesystem::path(ZEPH_HOMEBREW_DIR) / "ps4quake" / "eboot.bin")) {
        GTEST_SKIP() << "no homebrew program";
    }
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& game, const std::filesystem::path& outside)> prepare;
        int exit_code;
        const char* log_line; // a line of zeph.log starting so; nullptr: no log expected
        const char* err;      // a part of standard error; nullptr: none checked
    } cases[] = {
        {"libc.prx with its loadable header nulled",
         [](const auto& game, const auto&) { NullFirstLoadableSegment(game / "sce_module" / "libc.prx"); }, 1,
         "STARTUP: Module libc.prx refused: ", nullptr},
        {"FIFO as param.sfo", [](const auto& game, const auto&) { MakeFifo(game / "sce_sys" / "param.sfo"); }, 1,
         "STARTUP: Invalid game param.sfo", nullptr},
        {"FIFO as libc.prx", [](const auto& game, const auto&) { MakeFifo(game / "sce_module" / "libc.prx"); }, 1,
         "STARTUP: Cannot load game module · libc.prx", nullptr},
        {"FIFO as npbind.dat", [](const auto& game, const auto&) { MakeFifo(game / "sce_sys" / "npbind.dat"); }, 0,
         "Orbis Loader [3]: npbind.dat ignored: Cannot open ", nullptr},
        {"FIFO as the settings file",
         [](const auto& game, const auto&) { MakeFifo(game / "_ostrevel_" / "settings" / "config.cfg"); }, 0,
         "Error reading config.cfg", nullptr},
        {"the log is a link to a file elsewhere",
         [](const auto& game, const auto& outside) {
             std::filesystem::create_directories(game / "_ostrevel_");
             std::filesystem::create_symlink(outside / "victim.txt", game / "_ostrevel_" / "zeph.log");
         },
         1, nullptr, "zeph.log is a symbolic link; it is not written through"},
        {"the user folder is a link to a folder elsewhere",
         [](const auto& game, const auto& outside) { std::filesystem::create_directory_symlink(outside, game / "_ostrevel_"); },
         1, nullptr, "is a link to "},
        {"the user folder cannot be made (a file holds its name)",
         [](const auto& game, const auto&) { WriteBytes(game / "_ostrevel_", "x"); }, 1, nullptr,
         "create_directories"},
    };
    for (const Case& c : cases) {
        TestSupport::TempDir dir;
        const std::filesystem::path game = CopyHomebrew(dir);
        const std::filesystem::path outside = dir.path() / "outside";
        std::filesystem::create_directories(outside);
        WriteBytes(outside / "victim.txt", "untouched");
        c.prepare(game, outside);

        const Outcome run = EntryTest::RunProcess(exe_, {"--inspect", "--debug", "--game-dir", game.string()});
        EXPECT_FALSE(run.timed_out) << c.what;
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.err;
        if (c.log_line != nullptr) {
            EXPECT_TRUE(HasLineStarting(LogLines(game), c.log_line)) << c.what;
        }
        if (c.err != nullptr) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << c.what << "\n" << run.err;
        }
        std::vector<std::string> outside_names;
        for (const auto& entry : std::filesystem::directory_iterator(outside)) {
            outside_names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(outside_names, std::vector<std::string>{"victim.txt"}) << c.what;
        EXPECT_EQ(TestSupport::TempDir::Read(outside / "victim.txt"), "untouched") << c.what;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(game, ec)) {
            EXPECT_NE(entry.path().extension(), ".dmp") << c.what << ": crash report " << entry.path();
        }
    }
}

} // namespace
