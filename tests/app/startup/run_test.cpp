#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orbis/core/linker/linker.h"
#include "app/translation/translate.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "app/crash/host_preparation.h"
#include "app/settings/emulator_settings.h"
#include "app/startup/graphics_boundary.h"
#include "app/startup/run.h"
#include "app/startup/published_switches.h"
#include "gpu/cache/shader_cache.h"
#include "orbis/common/log.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/unresolved_stub.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"
#include "ui/widget_kit.h"
#include "support/game_folder.h"

namespace {

std::string ReadLog(const std::filesystem::path& game) {
    return TestSupport::TempDir::Read(game / "_ostrevel_" / "zeph.log");
}

TEST(Run, ErrorsBeforeTheUserFolderLeaveNoLog) {
    Common::Log::ResetForTest(0);
    TestSupport::TempDir dir;
    dir.Write("blocked/eboot.bin", "x");
    dir.Write("blocked/_ostrevel_", "a file where the user folder goes");
    std::filesystem::create_directories(dir.path() / "no_eboot");
    struct Case {
        const char* name;
        std::filesystem::path executable_folder;
        std::filesystem::path game_folder;
        std::string error_starts;
    } cases[] = {
        {"no game folder", dir.path(), "", "Error starting the game\n\nInvalid runtime arguments"},
        {"no executable folder", "", dir.path(), "Error starting the game\n\nInvalid runtime arguments"},
        {"no eboot.bin, named with a trailing separator", dir.path(), dir.path() / "no_eboot" / "",
         "Error starting the game\n\nCannot find eboot.bin in " + (dir.path() / "no_eboot").string()},
        {"the user folder cannot be made", dir.path(), dir.path() / "blocked", "Error starting the game\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Zeph::Run(c.executable_folder, c.game_folder, 1), 1);
        EXPECT_EQ(Zeph::StartupError().rfind(c.error_starts, 0), 0u) << Zeph::StartupError();
    }
    EXPECT_NE(Zeph::StartupError().find("create_directories"), std::string::npos) << Zeph::StartupError();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no_eboot" / "_ostrevel_"));
}

// From a relative game folder through the user folder, the settings and the memory budget to the
// first step that fails, whose message ends up in zeph.log.
TEST(Run, SettingsReachTheSettingsObjectAndErrorsTheLog) {
    Common::Log::ResetForTest(0);
    TestSupport::TempDir dir;
    dir.Write("game/eboot.bin", "not an executable");
    dir.Write("game/_ostrevel_/settings/config.cfg",
              "resolution=2160p\nmsaa=4\nfps=29.97\nvibration=30\ncontroller_prompts=xbox\n");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const int result = Zeph::Run(dir.path(), "game", 1);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(result, 1);

    const auto object = GetEmulatorSettings();
    EXPECT_EQ(object->extra_direct_memory_mib, 1584);
    EXPECT_EQ(object->video_frame_rate, 30);
    EXPECT_EQ(object->guest_home_folder, dir.path() / "game" / "_ostrevel_" / "guest_home");
    EXPECT_EQ(Zeph::StartupPublishedSwitches().values.vibration_strength, 30u);
    EXPECT_EQ(Zeph::UiKit::PromptStyle.load(), 2) << "the widget kit draws Xbox prompts";

    const std::string log = ReadLog(dir.path() / "game");
    EXPECT_NE(log.find("STARTUP: Invalid game param.sfo\n"), std::string::npos) << log;
    EXPECT_EQ(Zeph::StartupError(), "Error starting the game\n\nInvalid game param.sfo");
}

TEST(Run, AnUnwritableLogIsNamedInTheUserText) {
    Common::Log::ResetForTest(0);
    TestSupport::TempDir dir;
    dir.Write("game/eboot.bin", "x");
    std::filesystem::create_directories(dir.path() / "game" / "_ostrevel_" / "zeph.log");
    EXPECT_EQ(Zeph::Run(dir.path(), dir.path() / "game", 1), 1);
    EXPECT_EQ(Zeph::StartupError(), "Error starting the game\n\nInvalid game param.sfo\nCould not write zeph.log.");
}

// A game that loads and links: an executable with a TLS block and process parameters, and the two
// required modules.
void WriteLinkableGame(const TestSupport::TempDir& dir) {
    TestSupport::ModuleSpec eboot;
    // The entry at 0x10 jumps through the graphics import's slot at 0x2000.
    std::vector<u8> code(0x4000, 0xC3);
    const u8 jump[] = {0xFF, 0x25, 0xEA, 0x1F, 0x00, 0x00}; // jmp [rip + 0x1FEA]
    std::copy(std::begin(jump), std::end(jump), code.begin() + 0x10);
    eboot.segments = {TestSupport::ModuleSegment{.vaddr = 0, .bytes = code}};
    eboot.entry = 0x10;
    // Drawing stays unresolved until the renderer is built.
    eboot.imports = {TestSupport::ModuleImport{.nid = Core::Loader::ComputeNid("sceGnmDrawIndexAuto"),
                                               .library = "libSceGnmDriver", .module = "libSceGnmDriver",
                                               .slot = 0x2000}};
    eboot.tls = TestSupport::ModuleTls{.image = std::vector<u8>(0x24, 1), .memsz = 0x24, .align = 0x20};
    eboot.process_params = std::vector<u8>(0x48, 0);
    TestSupport::WriteSyntheticGame(dir.path() / "game", TestSupport::BuildElf(eboot).bytes);
    dir.Write("game/_ostrevel_/settings/config.cfg", "msaa=4\nlazy_aot=false\n");
    dir.Write("game/EXEC/WAD/PS4_LE/R_LANG_DE.WAD", "wad");
}

// Runs `body` in a child process (loading reserves the guest address space once per process) and
// returns its exit code; a failed expectation in the child shows as exit code 99.
int InChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int code = body();
        ::_exit(testing::Test::HasFailure() ? 99 : code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Run, InspectAndValidateLoadAndLink) {
    TestSupport::TempDir dir;
    WriteLinkableGame(dir);
    const auto game = dir.path() / "game";

    EXPECT_EQ(InChild([&] {
                  Common::Log::ResetForTest(0);
                  EXPECT_EQ(Zeph::Run(dir.path(), game, 1), 0) << Zeph::StartupError();
                  // The executable's 0x24-byte TLS block, aligned to 0x20, is the static TLS area.
                  EXPECT_EQ(Core::GetLinker()->GetModule(0)->tls_offset, 0x40u);
                  EXPECT_EQ(Core::GetLinker()->StaticTlsSize(), 0x40u);
                  // The shader build's inputs are set in every mode.
                  const Zeph::AotBuildInputs& aot = Zeph::StartupAotBuildInputs();
                  EXPECT_EQ(aot.game_folder, game);
                  EXPECT_EQ(aot.lazy_aot, 0);
                  EXPECT_EQ(aot.msaa_log2, 2u);
                  // The game's files are reachable under /app0, and opening its language archive
                  // sets the UI language. Only an archive that opens counts for the shader cache.
                  const u32 wads = Gpu::ShaderCache::Instance().OpenedWads();
                  EXPECT_EQ(Libraries::Kernel::posix_open("/app0/EXEC/WAD/PS4_LE/R_LANG_XX.WAD", 0, 0), -1);
                  EXPECT_EQ(Gpu::ShaderCache::Instance().OpenedWads(), wads);
                  EXPECT_GE(Libraries::Kernel::posix_open("/app0/EXEC/WAD/PS4_LE/R_LANG_DE.WAD", 0, 0), 3);
                  EXPECT_EQ(Gpu::ShaderCache::Instance().OpenedWads(), wads + 1);
                  EXPECT_EQ(Zeph::UiLanguage.load(), 2);
                  return 0;
              }),
              0);
    EXPECT_NE(ReadLog(game).find("CPU: "), std::string::npos);

    // Validate mode starts "Game:Main", which enters the executable; its first graphics call ends
    // the run with code 2 and the boundary line at the end of the user folder's log.
    std::filesystem::remove(game / "_ostrevel_" / "zeph.log");
    EXPECT_EQ(InChild([&] {
                  Common::Log::ResetForTest(0);
                  Zeph::Run(dir.path(), game, 2);
                  return 0;
              }),
              2);
    const std::string log = ReadLog(game);
    const std::size_t boundary = log.rfind("RUNTIME_GRAPHICS_BOUNDARY sceGnmDrawIndexAuto [");
    ASSERT_NE(boundary, std::string::npos) << log;
    EXPECT_EQ(log.find('\n', boundary), log.size() - 1) << log;
    // A call that is not a graphics library call does not end the run.
    EXPECT_EQ(InChild([&] {
                  Zeph::GraphicsBoundaryHook("sceVideoFlip", "x", 1);
                  return 0;
              }),
              0);

    // Damaged game files end start-up with the load errors instead of stopping the process.
    struct Case {
        const char* file;
        const char* error;
    } cases[] = {
        {"sce_module/libc.prx", "Error starting the game\n\nCannot load game module · libc.prx"},
        {"eboot.bin", "Error starting the game\n\nCannot load eboot.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        dir.Write(std::filesystem::path("game") / c.file, "not an executable");
        EXPECT_EQ(InChild([&] {
                      Common::Log::ResetForTest(0);
                      EXPECT_EQ(Zeph::Run(dir.path(), game, 1), 1);
                      EXPECT_EQ(Zeph::StartupError(), c.error);
                      return 0;
                  }),
                  0);
    }
}

} // namespace
