// The game's timed sleeps wait on a precise timer: after its first one, the thread that slept has
// the host's smallest timer slack, so that a 100 us sleep does not take half as long again (the
// host's default slack lets every wait run up to 50 us late).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <string>

#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "x_screen.h"

namespace {

namespace fs = std::filesystem;

// The timer slack of the process's thread named `name`: -1 while there is no such thread, -2 when
// this process may not read it.
long SlackOf(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        if (TestSupport::TempDir::Read(task.path() / "comm") == name + "\n") {
            // Shown under the thread's own id, not in its task folder.
            const std::string slack =
                TestSupport::TempDir::Read(fs::path("/proc") / task.path().filename() / "timerslack_ns");
            return slack.empty() ? -2 : std::stol(slack);
        }
    }
    return -1;
}

TEST(SleepTimer, AGuestThreadThatSleptWaitsWithoutTimerSlack) {
    if (!fs::exists("/proc/self/timerslack_ns")) {
        GTEST_SKIP() << "the kernel does not show timer slack";
    }
    TestSupport::GuestSource source;
    // Game:Main sleeps 1 ms, on the timer, and then goes on sleeping until it is stopped.
    source.code = R"(
int (*k_usleep)(unsigned);
void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    k_usleep(1000);
    for (;;) {
        k_usleep(100000);
    }
}
int init(void) { return 0; }
)";
    source.imports = {{"k_usleep", TestSupport::GuestImport("sceKernelUsleep", "libkernel")}};
    source.init = "init";
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    EntryTest::GameRun run;
    ASSERT_TRUE(EntryTest::WriteGuestGame(source, games.path() / "game", run));
    const pid_t pid = EntryTest::StartOnDisplay(EntryTest::InstallCopy(install.path()), run.game, "",
                                                {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"},
                                                {"--validate-runtime"});
    ASSERT_GT(pid, 0);
    constexpr std::chrono::seconds kLimit{90};
    const bool started = TestSupport::WaitUntil([&] { return SlackOf(pid, "Game:Main") != -1; }, kLimit);
    if (started && SlackOf(pid, "Game:Main") == -2) {
        EntryTest::WaitForExit(pid, std::chrono::seconds(0));
        GTEST_SKIP() << "another process's timer slack cannot be read here";
    }
    const bool precise = started && TestSupport::WaitUntil([&] { return SlackOf(pid, "Game:Main") == 1; }, kLimit);
    const long slack = SlackOf(pid, "Game:Main");
    EntryTest::WaitForExit(pid, std::chrono::seconds(0));
    ASSERT_TRUE(started) << "no Game:Main thread";
    EXPECT_TRUE(precise) << "Game:Main's timer slack: " << slack << " ns";
}

} // namespace
