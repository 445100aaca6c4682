#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "x_screen.h"
#include "zeph_process.h"

namespace {

// mov edi, 0; jmp [rip + the _exit slot]
const std::vector<std::uint8_t> kExitAtOnce{0xBF, 0, 0, 0, 0, 0xFF, 0x25, 0xE5, 0x1F, 0, 0};

// A site of another build ends the start in play mode with the installer's or the batch's message;
// the diagnostic modes install no patch and run the same executable.
TEST(GamePatchRun, AnotherBuildsBytesEndThePlayStart) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    struct Case {
        const char* name;
        std::uint64_t rva;
        const char* line;
    } cases[] = {
        {"frame update prologue", 0x1ea671, "STARTUP: Engine prologue at RVA 0x1ea670 does not match EBOOT"},
        {"the height the UI is scaled by", 0x356F70, "STARTUP: Patch original bytes do not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto game = games.path() / c.name;
        EntryTest::WritePlayableGame(game, kExitAtOnce, [&](std::vector<std::uint8_t>& code) { code[c.rva] ^= 0x01; });
        const pid_t pid = EntryTest::StartOnDisplay(exe, game, server.name());
        ASSERT_GT(pid, 0);
        // The start ends before the game runs; its error box is not answered here.
        const auto log_path = game / "_ostrevel_" / "zeph.log";
        std::string log;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline && log.find("STARTUP: ") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::error_code ec;
            log = std::filesystem::exists(log_path, ec) ? TestSupport::TempDir::Read(log_path) : std::string();
        }
        EntryTest::WaitForExit(pid, std::chrono::seconds(1));
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("RUNTIME_GAME_EXIT"), std::string::npos) << log;

        std::filesystem::remove(log_path);
        const EntryTest::Outcome inspect = EntryTest::RunProcess(exe, {"--inspect", "--game-dir", game.string()});
        EXPECT_EQ(inspect.exit_code, 0) << inspect.err;
        const EntryTest::Outcome validate =
            EntryTest::RunProcess(exe, {"--validate-runtime", "--game-dir", game.string()});
        const std::string validated = TestSupport::TempDir::Read(log_path);
        EXPECT_EQ(validated.find("STARTUP: "), std::string::npos) << validated;
        EXPECT_NE(validated.find("RUNTIME_GAME_EXIT"), std::string::npos) << validate.err << validated;
    }
}

} // namespace
