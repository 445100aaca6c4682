/*
 * Runs each failing check in a child process through EXPECT_EXIT and matches how the child ends
 * and what it prints on stderr, since a fired assertion takes its process down. Where a remover is
 * installed, its result decides the ending: true leads to SIGTRAP, false to exit code 1. One child
 * also writes a log file, which the parent reads once the child is dead. The last test needs no
 * child, as it only builds the dialog text.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "support/temp_dir.h"

namespace {

// A global because the remover takes no arguments. It must be set before EXPECT_EXIT starts the
// child.
std::string g_flush_path;

// Stands in for the crash filter: it writes the log ring out before the breakpoint kills us.
bool FlushThenBreak() {
    Common::Log::Flush(g_flush_path);
    return true;
}

// A function of its own, so that the dialog's location ends in a known name, (FailCheck).
void FailCheck() { ASSERT_MSG(false, "Failed to read file, error = {}", "broken pipe"); }

TEST(AssertDeathTest, LogsShowsDialogAndBreaks) {
    TestSupport::TempDir dir;
    g_flush_path = (dir.path() / "zeph.log").string();
    // Matched as a regular expression, with the line number left open so that edits above do not
    // break the test.
    const std::string expected =
        "Pale Oath Saga: The game hit a fatal error and has to close\\.\n\nAssertion Failed!\nFailed to read "
        "file, error = broken pipe\n\n.*assert_test\\.cpp:[0-9]+ \\(FailCheck\\)\n";
    EXPECT_EXIT(
        {
            Common::Log::ResetForTest(0);
            Common::SetDispatcherRemover(FlushThenBreak);
            FailCheck();
        },
        testing::KilledBySignal(SIGTRAP), expected);
    EXPECT_EQ(TestSupport::TempDir::Read(g_flush_path),
              "Orbis Debug [5]: Assertion Failed!\nFailed to read file, error = broken pipe\n");
}

TEST(AssertDeathTest, UnreachableMessage) {
    EXPECT_EXIT(UNREACHABLE_MSG("Impossible SeekOrigin {}", 7u), testing::KilledBySignal(SIGTRAP),
                "Unreachable code!\nImpossible SeekOrigin 7\n");
}

TEST(AssertDeathTest, FatalDialogShownOncePerProcess) {
    // The second report on the showing thread returns at once without a second dialog.
    EXPECT_EXIT(
        {
            Common::ShowFatalError("first");
            Common::ShowFatalError("second");
            _exit(0);
        },
        testing::ExitedWithCode(0), "^Pale Oath Saga: The game hit a fatal error and has to close\\.\n\nfirst\n$");
}

TEST(AssertDeathTest, FailedHandlerRemovalExitsWithOne) {
    EXPECT_EXIT(
        {
            Common::SetDispatcherRemover([] { return false; });
            ASSERT(1 == 2);
        },
        testing::ExitedWithCode(1), "");
}

// True once the kernel reports the thread blocked (state S), here inside the open of the pipe.
bool ThreadIsSleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in brackets and may itself hold a ')', so the search runs from the
    // end: in "7 (a) b) S 1" the state is two characters after the last ')'. An empty read finds
    // no bracket and gives false.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST(AssertDeathTest, ReportsWhileAnotherThreadHoldsTheLog) {
    TestSupport::TempDir dir;
    const auto fifo = dir.path() / "stuck.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            Common::Log::ResetForTest(0);
            Common::Log::WriteLine("pending");
            // Flushing into a pipe nobody opens blocks for ever with the log mutex held.
            std::atomic<pid_t> tid{0};
            std::thread([&] {
                // Stored before the flush blocks, because the loop below waits for it. The
                // reference stays valid: the block ends in a crash and never leaves its scope.
                tid = static_cast<pid_t>(syscall(SYS_gettid));
                Common::Log::Flush(fifo);
            }).detach();
            while (tid.load() == 0 || !ThreadIsSleeping(tid.load())) {
                std::this_thread::yield();
            }
            FailCheck();
        },
        testing::KilledBySignal(SIGTRAP), "Failed to read file, error = broken pipe");
}

TEST(Assert, DialogTextLimits) {
    EXPECT_EQ(Common::AssertDialogText("src/p.cpp", 42, "F", "Assertion Failed!\nX"),
              "Assertion Failed!\nX\n\nsrc/p.cpp:42 (F)");
    const std::string long_message(2000, 'm');
    const std::string text = Common::AssertDialogText("file.cpp", 7, "Func", long_message);
    EXPECT_EQ(text, std::string(1023, 'm') + "\n\nfile.cpp:7 (Func)");

    // Now the location is too long as well: the whole text is cut at kAssertDialogMax, while the
    // message keeps its 1023 characters and two newlines, 1025 in all.
    const std::string long_file(1000, 'f');
    const std::string cut = Common::AssertDialogText(long_file.c_str(), 7, "Func", long_message);
    EXPECT_EQ(cut.size(), Common::kAssertDialogMax);
    EXPECT_EQ(cut.substr(0, 1025), std::string(1023, 'm') + "\n\n");
}

} // namespace
