#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

#include "host/clock.h"
#include "host/dialog.h"
#include "host/error.h"
#include "host/futex.h"
#include "host/process.h"
#include "host/thread.h"

namespace {

TEST(HostFutex, WakeReleasesWaiterOn32And64BitWords) {
    std::atomic<std::uint32_t> word32{0};
    std::atomic<std::uint64_t> word64{0x1'0000'0000ull};
    std::thread waiter([&] {
        while (word32.load() == 0) {
            Host::WaitOnAddress(&word32, 0);
        }
        while (word64.load() == 0x1'0000'0000ull) {
            Host::WaitOnAddress(&word64, 0x1'0000'0000ull);
        }
    });
    word32.store(1);
    Host::WakeByAddressAll(&word32);
    word64.store(0x1'0000'0001ull);
    Host::WakeByAddressAll(&word64);
    waiter.join();
    SUCCEED();
}

TEST(HostFutex, TimeoutAndChangedValue) {
    std::atomic<std::uint32_t> word{7};
    EXPECT_EQ(Host::WaitOnAddress(&word, 7, 1'000'000), Host::WaitResult::TimedOut);
    EXPECT_EQ(Host::WaitOnAddress(&word, 8, -1), Host::WaitResult::Changed);
}

TEST(HostClock, SteadyAndSleep) {
    const auto a = Host::SteadyNanos();
    EXPECT_TRUE(Host::SleepUntil(a + 1'000'000, true));
    EXPECT_GE(Host::SteadyNanos() - a, 1'000'000);
    EXPECT_GT(Host::RealtimeNanos(), 1'600'000'000'000'000'000LL);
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
    EXPECT_TRUE(Host::AskYesNo("Ask", "Question?", true));
    EXPECT_FALSE(Host::AskYesNo("Ask", "Question?", false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Caption: Body text\nAsk: Question?\nAsk: Question?\n");
}

} // namespace
