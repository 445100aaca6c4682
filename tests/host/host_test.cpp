#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "host/clock.h"
#include "host/dialog.h"
#include "host/error.h"
#include "host/futex.h"
#include "host/process.h"
#include "host/thread.h"
#include "app/entry/own_xvfb.h"
#include "support/wait_until.h"

#include "support/system_box.h"

namespace {

// True once the thread `tid` sleeps in the kernel ("S" in its stat line), or false at the
// deadline. The waiter below blocks in nothing but its address wait, so sleeping means parked.
bool WaitUntilParked(pid_t tid, std::int64_t deadline) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (Host::SteadyNanos() < deadline) {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        // The state follows the parenthesised command name.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

TEST(HostFutex, WakeReleasesParkedWaiterOn32And64BitWords) {
    constexpr std::int64_t kGenerous = 120'000'000'000; // a missed wake fails instead of hanging
    std::atomic<std::uint32_t> word32{0};
    std::atomic<std::uint64_t> word64{0x1'0000'0000ull};
    std::atomic<pid_t> tid{0};
    std::atomic<int> phase{0};
    Host::WaitResult result32{}, result64{};
    std::uint32_t seen32 = 0;
    std::uint64_t seen64 = 0;
    std::thread waiter([&] {
        tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        // Spurious returns wait again; only the wake or the deadline ends the wait.
        do {
            result32 = Host::WaitOnAddress(&word32, 0, kGenerous);
        } while (word32.load() == 0 && result32 != Host::WaitResult::TimedOut);
        seen32 = word32.load();
        phase.store(1);
        do {
            result64 = Host::WaitOnAddress(&word64, 0x1'0000'0000ull, kGenerous);
        } while (word64.load() == 0x1'0000'0000ull && result64 != Host::WaitResult::TimedOut);
        seen64 = word64.load();
    });
    const std::int64_t deadline = Host::SteadyNanos() + kGenerous;
    while (tid.load() == 0 && Host::SteadyNanos() < deadline) {
        std::this_thread::yield();
    }
    const bool parked32 = tid.load() != 0 && WaitUntilParked(tid.load(), deadline);
    word32.store(1);
    Host::WakeByAddressAll(&word32);
    while (phase.load() == 0 && Host::SteadyNanos() < deadline) {
        std::this_thread::yield();
    }
    const bool parked64 = WaitUntilParked(tid.load(), deadline);
    word64.store(0x1'0000'0001ull);
    Host::WakeByAddressAll(&word64);
    waiter.join();
    EXPECT_TRUE(parked32) << "the waiter never parked on the 32-bit word";
    EXPECT_TRUE(parked64) << "the waiter never parked on the 64-bit word";
    EXPECT_EQ(result32, Host::WaitResult::Changed);
    EXPECT_EQ(seen32, 1u);
    EXPECT_EQ(result64, Host::WaitResult::Changed);
    EXPECT_EQ(seen64, 0x1'0000'0001ull);
}

TEST(HostFutex, TimeoutAndChangedValue) {
    std::atomic<std::uint32_t> word{7};
    EXPECT_EQ(Host::WaitOnAddress(&word, 7, 1'000'000), Host::WaitResult::TimedOut);
    EXPECT_EQ(Host::WaitOnAddress(&word, 8, -1), Host::WaitResult::Changed);
}

// A word someone else may unmap: the wait leaves reading it to the kernel, so a page gone
// meanwhile returns at once instead of faulting in the caller.
TEST(HostFutex, UnownedWordsMayBeUnmapped) {
    const long page = sysconf(_SC_PAGESIZE);
    void* mapped = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* word = static_cast<std::uint32_t*>(mapped);
    *word = 7;
    struct Case {
        const char* name;
        std::uint32_t expected;
        bool unmap;
        Host::WaitResult result;
    } cases[] = {
        {"the value it holds", 7, false, Host::WaitResult::TimedOut},
        {"another value", 8, false, Host::WaitResult::Changed},
        {"inaccessible", 7, true, Host::WaitResult::Changed},
    };
    for (const Case& c : cases) {
        if (c.unmap) {
            ASSERT_EQ(mprotect(mapped, page, PROT_NONE), 0);
        }
        EXPECT_EQ(Host::WaitOnUnownedAddress(word, c.expected, 1'000'000), c.result) << c.name;
    }
    munmap(mapped, page);
}

TEST(HostClock, SteadyAndSleep) {
    const auto a = Host::SteadyNanos();
    EXPECT_TRUE(Host::SleepUntil(a + 1'000'000));
    EXPECT_GE(Host::SteadyNanos() - a, 1'000'000);
    EXPECT_GT(Host::RealtimeNanos(), 1'600'000'000'000'000'000LL);
}

// A process's start as the kernel counts it, to its scheduler tick: a child forked now started now.
TEST(HostClock, ProcessStartIsWhenTheProcessBegan) {
    EXPECT_LE(Host::ProcessStartSteadyNanos(), Host::SteadyNanos());
    EXPECT_GT(Host::ProcessStartSteadyNanos(), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::int64_t before = Host::SteadyNanos();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::int64_t start = Host::ProcessStartSteadyNanos();
        _exit(::write(fds[1], &start, sizeof(start)) == sizeof(start) ? 0 : 1);
    }
    std::int64_t start = 0;
    EXPECT_EQ(::read(fds[0], &start, sizeof(start)), static_cast<ssize_t>(sizeof(start)));
    const std::int64_t after = Host::SteadyNanos();
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // Two ticks of slack on either side: the kernel rounds the start to its tick.
    EXPECT_GE(start, before - 20'000'000);
    EXPECT_LE(start, after + 20'000'000);
}

TEST(HostThread, NamesAreCutToTheKernelLimit) {
    std::thread([] {
        Host::SetCurrentThreadName("brinePS4:KernelServiceThread");
        EXPECT_EQ(Host::GetCurrentThreadOsName(), "brinePS4:Kernel");
    }).join();
}

TEST(HostError, FailureText) {
    EXPECT_EQ(Host::FailureText("open x", ENOENT), "open x failed (errno 2: No such file or directory)");
}

TEST(HostProcess, ExecutableAndArguments) {
    EXPECT_EQ(Host::ExecutablePath().filename(), "host_test");
    const auto args = Host::CommandLineArguments();
    ASSERT_FALSE(args.empty());
}

TEST(HostDialog, HeadlessGoesToStderrWithoutBlocking) {
    ASSERT_FALSE(Host::HasDisplay()); // the tests run with SDL_VIDEODRIVER=dummy
    testing::internal::CaptureStderr();
    Host::ShowMessageBox("Caption", "Body text", Host::DialogIcon::Error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Caption: Body text\n");
}

// A scripted run has nobody to close a box: on a display too, ZEPH_PROMPT_ANSWER sends the text
// to stderr and the call returns, where the box would wait for ever.
TEST(HostDialog, AScriptedRunGetsNoBoxOnADisplayEither) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A group of its own, so that whatever shows a box for it goes with it.
        ::setpgid(0, 0);
        ::dup2(out[1], 2);
        ::setenv("DISPLAY", server.name().c_str(), 1);
        ::unsetenv("SDL_VIDEODRIVER");
        ::setenv("ZEPH_PROMPT_ANSWER", "1", 1);
        Host::ShowMessageBox("Caption", "Body text", Host::DialogIcon::Error);
        ::_exit(0);
    }
    ::close(out[1]);
    int status = 0;
    const bool ended =
        TestSupport::WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
    if (!ended) {
        ::kill(-child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    // What the ended child wrote is in the pipe; nothing more comes.
    const std::string text = TestSupport::DrainPipe(out[0]);
    EXPECT_TRUE(ended) << "the box waited for an answer";
    EXPECT_EQ(text, "Caption: Body text\n");
}

// A box whose display goes away while it is up, and one whose shower ends first (as a run that
// ends for another reason): the box's process goes at once in both. The shower blocks the stop
// signals, as the runtime's threads do, and its exit handlers wait for ever, as the teardown of
// the runtime's timers can: the box's process, a copy of it, must run neither.
TEST(HostDialog, TheBoxsProcessEndsWithItsDisplayOrWithTheProcessThatShowedIt) {
    struct Case {
        const char* name;
        bool display_lost; // else the showing process is killed
        const char* written;
    } cases[] = {{"display lost", true, "returned"}, {"shower killed", false, ""}};
    for (const Case& c : cases) {
        EntryTest::OwnXvfb server;
        if (server.name().empty()) {
            GTEST_SKIP() << "needs Xvfb";
        }
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setpgid(0, 0);
            ::close(out[0]);
            TestSupport::BecomeAShowerThatNeverEnds(server.name());
            Host::ShowMessageBox("Caption", "Body text", Host::DialogIcon::Error);
            [[maybe_unused]] const ssize_t n = ::write(out[1], "returned", 8);
            ::_exit(0);
        }
        ::setpgid(child, child);
        ::close(out[1]);
        const bool shown = TestSupport::WaitForMappedWindow(server.name(), std::chrono::seconds(60));
        EXPECT_TRUE(shown) << c.name;
        if (c.display_lost) {
            server.Kill();
        } else {
            ::kill(child, SIGKILL);
        }
        int status = 0;
        const bool ended = TestSupport::WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                                  std::chrono::seconds(60));
        const bool gone =
            TestSupport::WaitUntil([&] { return TestSupport::LiveInGroup(child) == 0; }, std::chrono::seconds(60));
        if (!ended || !gone) {
            ::kill(-child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        const std::string text = TestSupport::DrainPipe(out[0]);
        EXPECT_TRUE(ended) << c.name << ": the shower still waits for the box";
        EXPECT_TRUE(gone) << c.name << ": the box's process stayed";
        EXPECT_EQ(text, c.written) << c.name;
    }
}

} // namespace
