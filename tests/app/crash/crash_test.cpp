#include <SDL.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <fstream>
#include <vector>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>

#include "app/crash/crash.h"
#include "app/crash/fatal_graphics.h"
#include "app/crash/host_preparation.h"
#include "host/clock.h"
#include "host/thread.h"
#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/core/signals/exception.h"
#include "orbis/core/signals/signal_chain.h"
#include "orbis/core/signals/signals.h"
#include "app/entry/own_xvfb.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include "support/system_box.h"

asm(R"(
    .text
    .globl crash_null_read, crash_null_read_fault
crash_null_read:
    xor %eax, %eax
crash_null_read_fault:
    mov (%rax), %rax
    ret
)");
extern "C" void crash_null_read();
extern "C" char crash_null_read_fault[];

// Calls a pure virtual function through the base's own table, as a constructor would. Outside the
// anonymous namespace, so the compiler cannot know every derived type and skip the table.
struct CrashTestBase {
    virtual ~CrashTestBase() = default;
    virtual void Pure() = 0;
    static void Call(CrashTestBase* b) { b->Pure(); }
    CrashTestBase() {
        // Opaque to the optimiser, so the call really goes through the table.
        void (*volatile call)(CrashTestBase*) = &CrashTestBase::Call;
        call(this);
    }
};
struct CrashTestDerived : CrashTestBase {
    void Pure() override {}
};

namespace {

namespace fs = std::filesystem;

struct Child {
    pid_t pid = 0;
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string err;
};

// Runs `body` in a forked child whose stderr is captured; the child ends however body ends it.
template <typename Fn>
Child RunChild(Fn body) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        Common::Log::ResetForTest(0);
        body();
        _exit(100);
    }
    close(pipe_fds[1]);
    Child child;
    child.pid = pid;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
        child.err.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    child.exited = WIFEXITED(status);
    child.code = child.exited ? WEXITSTATUS(status) : -1;
    child.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return child;
}

std::vector<fs::path> Dumps(const fs::path& folder) {
    std::vector<fs::path> found;
    const std::regex pattern(R"(ZEPH-crash-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.dmp)");
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "leftover " << name;
        if (std::regex_match(name, pattern)) {
            found.push_back(entry.path());
        }
    }
    return found;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::string ExecutableName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

TEST(CrashFilter, HostCrashWritesOneReportNamingModuleAndOffset) {
    TestSupport::TempDir dir;
    const fs::path log = dir.path() / "zeph.log";
    const Child child = RunChild([&] {
        Zeph::InstallCrashHandling(log);
        crash_null_read();
    });
    ASSERT_TRUE(child.exited) << child.signal;
    EXPECT_EQ(child.code, 0x05); // low byte of the access violation's code

    Dl_info info{};
    ASSERT_NE(dladdr(crash_null_read_fault, &info), 0);
    const std::string location =
        fmt::format("{}+{:#x}", ExecutableName(), reinterpret_cast<u64>(crash_null_read_fault) -
                                                      reinterpret_cast<u64>(info.dli_fbase));
    const auto dumps = Dumps(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = dumps[0].filename().string();
    const std::string log_text = TestSupport::TempDir::Read(log);
    EXPECT_EQ(Count(log_text, "Crash (unhandled exception): " + name), 1u) << log_text;
    EXPECT_NE(log_text.find("Crash: exception 0xc0000005 at " + location + " (reading 0x0)"), std::string::npos)
        << log_text;

    const std::string report = TestSupport::TempDir::Read(dumps[0]);
    const std::vector<std::string> parts{"Reason: unhandled exception", "Signal: 11 (SIGSEGV)",
                                    "Fault address: 0x0 (reading)", "Location: " + location, "rip",
                                    "#0 ", "Stack near rsp", "Modules:", "Memory map:", ExecutableName()};
    for (const std::string& part : parts) {
        EXPECT_NE(report.find(part), std::string::npos) << part;
    }
    EXPECT_NE(child.err.find("Crash dump: _ostrevel_/" + name + " (attach it to an issue)."), std::string::npos)
        << child.err;
    EXPECT_NE(child.err.find("make sure the system has enough free memory and swap space"), std::string::npos);
    EXPECT_EQ(child.err.find("Windows"), std::string::npos) << child.err;
}

// The report's temporary name is predictable: a link planted there by the game folder's author
// is refused, not truncated and written through; the crash is still reported, without a file.
TEST(CrashFilter, ALinkAtTheReportsTemporaryNameIsNotWrittenThrough) {
    TestSupport::TempDir dir;
    const fs::path victim = dir.Write("elsewhere/victim.txt", "untouched");
    // Every name the report could get in the next half minute.
    const std::time_t now = std::time(nullptr);
    for (int second = 0; second < 30; ++second) {
        const std::time_t at = now + second;
        std::tm local{};
        localtime_r(&at, &local);
        const std::string name = Zeph::CrashDumpFileName(
            static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
            static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
            static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
        fs::create_symlink(victim, dir.path() / (name + ".tmp"));
    }
    const fs::path log = dir.path() / "zeph.log";
    const Child child = RunChild([&] {
        Zeph::InstallCrashHandling(log);
        crash_null_read();
    });
    ASSERT_TRUE(child.exited) << child.signal;
    EXPECT_EQ(child.code, 0x05);
    EXPECT_EQ(TestSupport::TempDir::Read(victim), "untouched");
    EXPECT_NE(child.err.find("Crash: exception 0xc0000005 at "), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("Crash dump:"), std::string::npos) << child.err;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_TRUE(entry.path().extension() == ".tmp" || !entry.path().filename().string().starts_with("ZEPH-crash-"))
            << entry.path();
    }
}

const Core::Signals::GuestModule* g_guest_module = nullptr;
void OneModule(Core::Signals::GuestModuleVisitor visit, void* user) { visit(*g_guest_module, user); }

TEST(CrashFilter, GuestCrashNamesTheGuestModule) {
    TestSupport::TempDir dir;
    const fs::path log = dir.path() / "zeph.log";
    const Child child = RunChild([&] {
        // Guest code outside every host module: mov rax, [0] at offset 0x10, then ret.
        auto* code = static_cast<u8*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        const u8 bytes[] = {0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0xC3};
        std::memcpy(code + 0x10, bytes, sizeof(bytes));
        static Core::Signals::GuestModule module{"eboot.bin", reinterpret_cast<u64>(code), 4096};
        g_guest_module = &module;
        Core::Signals::SetGuestModuleWalker(&OneModule);
        Core::Signals::SignalDispatch::Instance();
        Zeph::InstallCrashHandling(log);
        static int guest_thread;
        Core::Signals::SetCurrentGuestThread(&guest_thread);
        reinterpret_cast<void (*)()>(code + 0x10)();
    });
    ASSERT_TRUE(child.exited) << child.signal;
    EXPECT_EQ(child.code, 0x05);
    const std::string log_text = TestSupport::TempDir::Read(log);
    EXPECT_NE(log_text.find("Crash: exception 0xc0000005 at eboot.bin+0x10 (reading 0x0)"), std::string::npos)
        << log_text;
    const auto dumps = Dumps(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    const std::string report = TestSupport::TempDir::Read(dumps[0]);
    EXPECT_NE(report.find("Location: eboot.bin+0x10"), std::string::npos);
    EXPECT_NE(report.find("eboot.bin (guest)"), std::string::npos);
}

TEST(CrashFilter, DyingPathsWithoutAReport) {
    struct Case {
        const char* name;
        bool set_paths;
        bool first_dump; // a report was already written by an earlier request
        rlim_t file_limit; // 0: none
        int dumps;
        const char* log_line; // null: no log file expected
    } cases[] = {
        {"before the dump folder is set", false, false, 0, 0, nullptr},
        {"second crash after a report", true, true, 0, 1, "Crash (earlier): ZEPH-crash-"},
        {"report write fails half way", true, false, 2000, 0, "Crash (unhandled exception): no dump written"},
    };
    for (const Case& c : cases) {
        TestSupport::TempDir dir;
        const fs::path log = dir.path() / "zeph.log";
        const Child child = RunChild([&] {
            Zeph::InstallCrashFilter();
            if (c.set_paths) {
                Zeph::SetCrashPaths(log);
            }
            if (c.first_dump) {
                Zeph::WriteCrashDump(nullptr, "earlier", Zeph::kWaitForever);
            }
            if (c.file_limit != 0) {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{c.file_limit, c.file_limit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            crash_null_read();
        });
        EXPECT_EQ(child.code, 0x05) << c.name;
        EXPECT_EQ(Dumps(dir.path()).size(), static_cast<std::size_t>(c.dumps)) << c.name;
        EXPECT_NE(child.err.find("Crash: exception 0xc0000005 at "), std::string::npos) << c.name;
        EXPECT_NE(child.err.find("swap space"), std::string::npos) << c.name;
        if (c.dumps == 0) {
            EXPECT_EQ(child.err.find("Crash dump:"), std::string::npos) << c.name;
        }
        if (c.log_line == nullptr) {
            EXPECT_FALSE(fs::exists(log)) << c.name;
        } else {
            const std::string text = TestSupport::TempDir::Read(log);
            EXPECT_NE(text.find(c.log_line), std::string::npos) << c.name << "\n" << text;
            EXPECT_EQ(Count(text, "Crash ("), 1u) << c.name << "\n" << text;
        }
    }
}

[[gnu::noinline]] void ThrowThrough() noexcept(false) { throw 1; }
[[gnu::noinline]] void Terminate() noexcept { ThrowThrough(); }

TEST(CrashFilter, AbortPathsWriteAReportWithoutFault) {
    struct Case {
        const char* reason;
        void (*run)();
    } cases[] = {
        {"abort or std::terminate", [] { std::abort(); }},
        {"abort or std::terminate", [] { Terminate(); }},
        {"pure virtual call", [] { CrashTestDerived d; }},
    };
    for (const Case& c : cases) {
        TestSupport::TempDir dir;
        const fs::path log = dir.path() / "zeph.log";
        const Child child = RunChild([&] {
            Zeph::InstallCrashHandling(log);
            c.run();
        });
        EXPECT_EQ(child.signal, SIGABRT) << c.reason;
        const auto dumps = Dumps(dir.path());
        ASSERT_EQ(dumps.size(), 1u) << c.reason;
        const std::string report = TestSupport::TempDir::Read(dumps[0]);
        EXPECT_NE(report.find(std::string("Reason: ") + c.reason), std::string::npos) << report;
        EXPECT_NE(report.find("code 0xe0000001"), std::string::npos);
        EXPECT_NE(report.find("Signal: none"), std::string::npos);
        const std::string text = TestSupport::TempDir::Read(log);
        EXPECT_NE(text.find(std::string("Crash (") + c.reason + "): ZEPH-crash-"), std::string::npos) << text;
        EXPECT_EQ(Count(text, "Crash ("), 1u) << text;
    }
}

// The thread of that name in this process, 0 when there is none.
pid_t ThreadNamed(const char* name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = TestSupport::TempDir::Read(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (comm == name) {
            return static_cast<pid_t>(std::stoi(task.path().filename().string()));
        }
    }
    return 0;
}

// A fault signal that a process sends is no fault: no handler of the chain takes it for one of
// theirs (here one that would take every fault), the report and the crash line name the sender
// instead of an address read, and the process ends as the signal's default action ends it, on
// whichever thread the signal lands.
TEST(CrashFilter, SignalsSentByAProcessEndAsTheirDefaultActionAfterOneReport) {
    struct Case {
        const char* name;
        int signal;
        const char* signal_name;
        void (*send)(int signal);
    } cases[] = {
        {"kill", SIGSEGV, "SIGSEGV", [](int sig) { kill(getpid(), sig); }},
        {"tgkill", SIGBUS, "SIGBUS", [](int sig) { syscall(SYS_tgkill, getpid(), Host::CurrentThreadId(), sig); }},
        {"sigqueue", SIGTRAP, "SIGTRAP", [](int sig) { sigqueue(getpid(), sig, sigval{}); }},
        {"tgkill to the report writer", SIGSEGV, "SIGSEGV",
         [](int sig) {
             pid_t writer = 0;
             // The writer names itself once it runs.
             TestSupport::WaitUntil([&] { return (writer = ThreadNamed("CrashWriter")) != 0; },
                                    std::chrono::seconds(60));
             syscall(SYS_tgkill, getpid(), writer, sig);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const fs::path log = dir.path() / "zeph.log";
        const Child child = RunChild([&] {
            // A signal taken for a fault would leave the child waiting: the alarm ends it.
            signal(SIGALRM, SIG_DFL);
            alarm(120);
            // These signals' default action would leave a core file behind.
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            Core::Signals::SignalDispatch::Instance();
            Core::Signals::AddHandler([](int, siginfo_t*, ucontext_t*) { return true; },
                                      Core::Signals::Position::First);
            Zeph::InstallCrashHandling(log);
            c.send(c.signal);
            // Until the signal, wherever it landed, has ended the process.
            for (;;) {
                pause();
            }
        });
        EXPECT_FALSE(child.exited) << child.code << child.err;
        EXPECT_EQ(child.signal, c.signal);
        const auto dumps = Dumps(dir.path());
        ASSERT_EQ(dumps.size(), 1u) << child.err;
        const std::string text = TestSupport::TempDir::Read(log);
        EXPECT_EQ(Count(text, "Crash (sent signal): " + dumps[0].filename().string()), 1u) << text;
        // The crash line, whole.
        const std::regex line(fmt::format("\\nCrash: exception 0xe0000002 at [^\\n ]+ "
                                          "\\({} sent by process {}, user {}\\)\\n",
                                          c.signal_name, child.pid, getuid()));
        EXPECT_TRUE(std::regex_search(text, line)) << text;
        EXPECT_EQ(text.find("reading"), std::string::npos) << text;
        const std::string report = TestSupport::TempDir::Read(dumps[0]);
        EXPECT_NE(report.find("Reason: sent signal"), std::string::npos) << report;
        EXPECT_NE(report.find(fmt::format("Signal: {} (", c.signal)), std::string::npos) << report;
        EXPECT_NE(report.find(fmt::format("Sent by: process {}, user {}", child.pid, getuid())), std::string::npos)
            << report;
        EXPECT_EQ(report.find("Fault address"), std::string::npos) << report;
    }
}

asm(R"(
    .text
    .globl crash_divide
crash_divide:
    xor %edx, %edx
    mov $1, %eax
    xor %ecx, %ecx
    div %ecx
    ret
)");
extern "C" void crash_divide();

TEST(CrashFilter, RuntimeThreadFaultIsLoggedOnlyBeforeTheGameLoads) {
    struct Case {
        int loading_flag;
        bool logged;
    } cases[] = {{0, true}, {1, false}};
    for (const Case& c : cases) {
        TestSupport::TempDir dir;
        const fs::path log = dir.path() / "zeph.log";
        const Child child = RunChild([&] {
            static std::atomic<int> flag;
            flag = c.loading_flag;
            Core::Signals::SetGameLoadingFlag(&flag);
            Core::Signals::SignalDispatch::Instance();
            Zeph::InstallCrashHandling(log);
            crash_divide();
        });
        EXPECT_EQ(child.code, 0x94) << c.loading_flag; // integer divide by zero, low byte
        const std::string text = TestSupport::TempDir::Read(log);
        EXPECT_EQ(text.find("Orbis Debug [5]: Unhandled Exception code 0xc0000094 at 0x") != std::string::npos,
                  c.logged)
            << text;
        EXPECT_NE(text.find("Crash: exception 0xc0000094 at " + ExecutableName() + "+0x"), std::string::npos);
    }
}

TEST(CrashFilter, FailedAssertionOnAGuestThreadReachesTheCrashFilter) {
    TestSupport::TempDir dir;
    const fs::path log = dir.path() / "zeph.log";
    static int guest_thread;
    const Child child = RunChild([&] {
        Core::Signals::SignalDispatch::Instance();
        Zeph::InstallCrashHandling(log);
        // A guest handler that would take the breakpoint: only the dispatcher's removal keeps it out.
        Core::Signals::SetGuestSignalHook(
            [](void*, s32, Core::Signals::GuestSigInfo*, Core::Signals::GuestSignalContext*) { return true; });
        Core::Signals::SetCurrentGuestThread(&guest_thread);
        ASSERT_MSG(false, "broken {}", 7);
    });
    EXPECT_EQ(child.code, 0x03); // the breakpoint's code, not a guest signal
    EXPECT_EQ(Count(child.err, "The game hit a fatal error"), 1u) << child.err; // one dialog
    EXPECT_NE(child.err.find("broken 7"), std::string::npos);
    ASSERT_EQ(Dumps(dir.path()).size(), 1u);
    EXPECT_NE(TestSupport::TempDir::Read(log).find("Crash: exception 0x80000003 at "), std::string::npos);
}

// The failed check's box is up when the display goes away (the player logs out): the run goes on
// to its report and ends with the breakpoint's code, and no process is left. Its stop signals are
// blocked and its exit handlers wait for ever, as the runtime's threads and timers make them: the
// box's process, a copy of it, must take neither.
TEST(CrashFilter, ALostDisplayEndsTheFatalErrorBoxAndTheRunGoesOnToItsReport) {
    EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir dir;
    const fs::path log = dir.path() / "zeph.log";
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        Common::Log::ResetForTest(0);
        TestSupport::BecomeAShowerThatNeverEnds(server.name());
        Core::Signals::SignalDispatch::Instance();
        Zeph::InstallCrashHandling(log);
        ASSERT_MSG(false, "broken {}", 7);
        _exit(100);
    }
    setpgid(child, child);
    close(err[1]);
    EXPECT_TRUE(TestSupport::WaitForMappedWindow(server.name(), std::chrono::seconds(60)));
    server.Kill();
    int status = 0;
    const bool ended =
        TestSupport::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
    const bool gone =
        TestSupport::WaitUntil([&] { return TestSupport::LiveInGroup(child) == 0; }, std::chrono::seconds(60));
    if (!ended || !gone) {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(err[0]);
    ASSERT_TRUE(ended) << "the run still waits for the box";
    EXPECT_TRUE(gone) << "the box's process stayed";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0x03); // the breakpoint's code
    EXPECT_EQ(Dumps(dir.path()).size(), 1u);
    EXPECT_NE(TestSupport::TempDir::Read(log).find("Crash: exception 0x80000003 at "), std::string::npos);
}

// The desktop's box program, SDL's next kind of box once its own has failed: it starts only once
// the test's file says another server answers at the lost display's name, as one of a loaded
// machine's other tests may start there at any time, and shows its box there.
constexpr const char* kBoxProgram = R"(#!/bin/sh
while [ ! -e "$BOX_GO" ]; do sleep 0.02; done
exec xmessage box
)";

extern "C" char** environ;

// An Xvfb on display `name` (":N"); its pid, or -1.
pid_t StartXvfbAt(const std::string& name) {
    std::string args[] = {"Xvfb", name, "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The box's display goes away and another server soon answers at its name: the box that ended
// with its display is the box's end, and no other kind of box lands on that stranger's screen to
// hold the run for good.
TEST(CrashFilter, ABoxEndedByItsLostDisplayIsFollowedByNoOtherBox) {
    EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir dir;
    const fs::path log = dir.path() / "zeph.log";
    const fs::path box = dir.Write("bin/zenity", kBoxProgram);
    fs::permissions(box, fs::perms::owner_all);
    const fs::path go = dir.path() / "go";
    const std::string path = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        Common::Log::ResetForTest(0);
        TestSupport::BecomeAShowerThatNeverEnds(server.name());
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("BOX_GO", go.c_str(), 1);
        Core::Signals::SignalDispatch::Instance();
        Zeph::InstallCrashHandling(log);
        ASSERT_MSG(false, "broken {}", 8);
        _exit(100);
    }
    setpgid(child, child);
    EXPECT_TRUE(TestSupport::WaitForMappedWindow(server.name(), std::chrono::seconds(60)));
    const std::string name = server.name();
    server.Kill();
    // Ours, or another test's that came first: a server answers at the name again.
    const pid_t stranger = StartXvfbAt(name);
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] {
            Display* d = XOpenDisplay(name.c_str());
            if (d != nullptr) {
                XCloseDisplay(d);
            }
            return d != nullptr;
        },
        std::chrono::seconds(60)));
    std::ofstream(go) << "go";
    int status = 0;
    const bool ended =
        TestSupport::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
    if (!ended) {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
    }
    if (stranger > 0) {
        kill(stranger, SIGTERM);
        waitpid(stranger, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the run shows another box on the server now at " << name;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0x03); // the breakpoint's code
    EXPECT_EQ(Dumps(dir.path()).size(), 1u);
}

// Waits until thread `tid` sits in system call `number`, reading the kernel's view without
// allocating (the fixtures below hold the allocator's lock).
bool WaitUntilInSyscall(pid_t tid, int number) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(tid));
    char expected[16];
    const int expected_size = std::snprintf(expected, sizeof(expected), "%d ", number);
    const s64 deadline = Host::SteadyNanos() + 60'000'000'000;
    while (Host::SteadyNanos() < deadline) {
        char text[32]{};
        const int fd = open(path, O_RDONLY);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = read(fd, text, sizeof(text) - 1);
            close(fd);
        }
        if (std::strncmp(text, expected, static_cast<std::size_t>(expected_size)) == 0) {
            return true;
        }
        sched_yield();
    }
    return false;
}

// Starts a thread that blocks for ever in `body` and returns once it is blocked in `syscall`.
template <typename Fn>
void BlockAThread(Fn body, int syscall_number) {
    static std::atomic<pid_t> tid;
    tid = 0;
    std::thread([body] {
        tid = Host::CurrentThreadId();
        body();
    }).detach();
    while (tid.load() == 0) {
        sched_yield();
    }
    if (!WaitUntilInSyscall(tid.load(), syscall_number)) {
        _exit(91);
    }
}

// Another thread holds the log's lock for ever: it writes the log to a pipe that nobody opens.
void HoldTheLogLock(const fs::path& folder) {
    static fs::path fifo;
    fifo = folder / "blocked.log";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        _exit(92);
    }
    BlockAThread([] { Common::Log::Flush(fifo); }, SYS_openat);
}

// Another thread holds the allocator's lock for ever: the allocator prints its statistics to a
// full pipe while it holds the lock of the main thread's arena.
void HoldTheAllocatorLock() {
    int fds[2];
    if (pipe(fds) != 0) {
        _exit(93);
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char fill[4096];
    std::memset(fill, 'x', sizeof(fill));
    while (write(fds[1], fill, sizeof(fill)) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], 2);
    BlockAThread([] { malloc_stats(); }, SYS_write);
}

// In a child: crash handling with its log at `log` and a dying thread's stall limit; a hang fails
// the test instead of blocking it.
void WatchDyingWithin(const fs::path& log, s64 stallLimitNs) {
    signal(SIGALRM, SIG_DFL);
    alarm(120);
    Core::Signals::SignalDispatch::Instance();
    Zeph::InstallCrashHandling(log);
    Zeph::SetDyingStallLimit(stallLimitNs);
}

TEST(CrashFilter, StalledDyingThreadIsEndedByTheReportWriter) {
    struct Case {
        const char* name;
        void (*hold)(const fs::path& folder);
        void (*die)();
        int exit_code; // -1: killed by SIGABRT
        const char* crash_line;
        bool message_line;
    } cases[] = {
        // Stalls in the log file write after the report.
        {"fault while the log is locked", &HoldTheLogLock, &crash_null_read, 0x05,
         "Crash (unhandled exception): ", true},
        {"abort while the log is locked", &HoldTheLogLock, [] { std::abort(); }, -1,
         "Crash (abort or std::terminate): ", false},
        // Stalls in the dispatcher's log line, before it asks for a report.
        {"fault while the allocator is locked", [](const fs::path&) { HoldTheAllocatorLock(); }, &crash_null_read,
         0x05, "Crash (unhandled exception): ", true},
    };
    for (const Case& c : cases) {
        TestSupport::TempDir dir;
        const fs::path log = dir.path() / "zeph.log";
        const Child child = RunChild([&] {
            WatchDyingWithin(log, 1'000'000'000);
            c.hold(dir.path());
            c.die();
        });
        if (c.exit_code < 0) {
            EXPECT_EQ(child.signal, SIGABRT) << c.name;
        } else {
            EXPECT_TRUE(child.exited) << c.name << " " << child.signal;
            EXPECT_EQ(child.code, c.exit_code) << c.name;
        }
        const auto dumps = Dumps(dir.path());
        ASSERT_EQ(dumps.size(), 1u) << c.name;
        const std::string text = TestSupport::TempDir::Read(log);
        EXPECT_EQ(Count(text, c.crash_line + dumps[0].filename().string()), 1u) << c.name << "\n" << text;
        EXPECT_EQ(Count(text, "Crash: exception 0xc0000005 at " + ExecutableName() + "+0x"), c.message_line ? 1u : 0u)
            << c.name << "\n" << text;
        EXPECT_NE(TestSupport::TempDir::Read(dumps[0]).find("Registers:"), std::string::npos) << c.name;
    }
}

// A game's own exit while another thread's crash is being reported: the process ends with the
// crash's status, not the game's 0.
TEST(CrashFilter, AGamesExitDuringACrashEndsWithTheCrashsStatus) {
    TestSupport::TempDir dir;
    const fs::path log = dir.path() / "zeph.log";
    const Child child = RunChild([&] {
        WatchDyingWithin(log, 1'000'000'000);
        // The dying thread stalls on the log, so the exit below comes first.
        HoldTheLogLock(dir.path());
        std::thread([] { crash_null_read(); }).detach();
        while (!Zeph::Dying()) {
            std::this_thread::yield();
        }
        Zeph::AwaitDyingPath();
        _exit(0);
    });
    EXPECT_TRUE(child.exited) << child.signal;
    EXPECT_EQ(child.code, 0x05);
    EXPECT_EQ(Dumps(dir.path()).size(), 1u);
}

void WriteMarker() {
    const char* path = std::getenv("ZEPH_TEST_MARKER");
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = write(fd, "closed\n", 7);
        close(fd);
    }
}

TEST(FatalGraphics, WithoutTheMainLoopEndsAtOnceAfterOneClosingLineAndReport) {
    TestSupport::TempDir dir;
    const fs::path log = dir.path() / "zeph.log";
    const fs::path marker = dir.path() / "session";
    const Child child = RunChild([&] {
        setenv("ZEPH_TEST_MARKER", marker.c_str(), 1);
        Zeph::InstallCrashHandling(log);
        Zeph::SetLaunchSessionCloser(&WriteMarker);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                ++ready;
                while (ready.load() < 4) {
                }
                Zeph::FatalGraphicsError("Vulkan device lost", "vkLatencySleepNV failed: -4");
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        for (;;) {
            pause(); // the first caller ends the process
        }
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.code, 1);
    const std::string text = TestSupport::TempDir::Read(log);
    EXPECT_EQ(Count(text, "Vulkan device lost (closing): vkLatencySleepNV failed: -4\n"), 1u) << text;
    EXPECT_EQ(Count(text, "Crash (graphics failure): ZEPH-crash-"), 1u) << text;
    EXPECT_EQ(Dumps(dir.path()).size(), 1u);
    EXPECT_EQ(TestSupport::TempDir::Read(marker), "closed\n");
}

TEST(FatalGraphics, WatchdogEndsTheProcessAfterTheMainLoopWasTold) {
    TestSupport::TempDir dir;
    const fs::path log = dir.path() / "zeph.log";
    const fs::path marker = dir.path() / "session";
    const fs::path event_seen = dir.path() / "event";
    const Child child = RunChild([&] {
        setenv("ZEPH_TEST_MARKER", marker.c_str(), 1);
        Zeph::InstallCrashHandling(log);
        Zeph::SetLaunchSessionCloser(&WriteMarker);
        if (SDL_Init(SDL_INIT_EVENTS) != 0) {
            _exit(90);
        }
        Zeph::FatalErrorEvent = SDL_RegisterEvents(1);
        Zeph::FatalGraphicsError("Vulkan device lost", "vkQueuePresentKHR failed: -4");
        // Returned to the caller: the main loop finds the event, then ignores it; the watchdog ends it.
        SDL_Event event;
        if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, Zeph::FatalErrorEvent, Zeph::FatalErrorEvent) == 1) {
            const int fd = open(event_seen.c_str(), O_WRONLY | O_CREAT, 0644);
            close(fd);
        }
        for (;;) {
            pause();
        }
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.code, 1);
    EXPECT_TRUE(fs::exists(event_seen));
    EXPECT_EQ(TestSupport::TempDir::Read(marker), "closed\n");
    EXPECT_NE(TestSupport::TempDir::Read(log).find("Vulkan device lost (closing): vkQueuePresentKHR failed: -4"),
              std::string::npos);
}

TEST(FatalGraphics, WatchdogEndsAStuckErrorAtItsLimitWithoutClosingTheSession) {
    TestSupport::TempDir dir;
    const fs::path marker = dir.path() / "session";
    const Child child = RunChild([&] {
        setenv("ZEPH_TEST_MARKER", marker.c_str(), 1);
        Zeph::SetLaunchSessionCloser(&WriteMarker);
        // Nobody ever wakes it: the closing line and the report never complete.
        Zeph::FatalErrorWatchdog(Zeph::kWatchdogGraceNs, 200'000'000);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.code, 1);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(CrashFilter, MessageSuffixOnlyForAccessViolationsWithBothParameters) {
    using Core::Signals::ExceptionRecord;
    struct Case {
        ExceptionRecord record;
        const char* message;
    } cases[] = {
        {{0xC0000005, 0x10, 2, {0, 0x0}}, "Crash: exception 0xc0000005 at 0x10 (reading 0x0)"},
        {{0xC0000005, 0x10, 2, {1, 0x1234}}, "Crash: exception 0xc0000005 at 0x10 (writing 0x1234)"},
        {{0xC0000005, 0x10, 2, {8, 0x10}}, "Crash: exception 0xc0000005 at 0x10 (executing 0x10)"},
        {{0xC0000005, 0x10, 1, {0, 0x20}}, "Crash: exception 0xc0000005 at 0x10"},
        {{0xC0000094, 0x10, 2, {0, 0x20}}, "Crash: exception 0xc0000094 at 0x10"},
        {{0x80000003, 0x0, 0, {}}, "Crash: exception 0x80000003 at 0x0"},
        {{0xE0000002, 0x10, 3, {11, 4321, 1000}},
         "Crash: exception 0xe0000002 at 0x10 (SIGSEGV sent by process 4321, user 1000)"},
        {{0xE0000002, 0x10, 3, {5, 1, 0}}, "Crash: exception 0xe0000002 at 0x10 (SIGTRAP sent by process 1, user 0)"},
    };
    for (const Case& c : cases) {
        char out[256];
        const std::size_t n = Zeph::FormatCrashMessage(c.record, out, sizeof(out));
        EXPECT_EQ(std::string(out, n), c.message);
    }
}

TEST(HostPreparation, SeatText) {
    const std::vector<u32> three{0 | (4u << 16), 0 | (5u << 16), 0 | (6u << 16)};
    const std::vector<u32> grouped{1 | (3u << 16)};
    std::vector<u32> ten;
    for (u32 i = 0; i < 10; ++i) {
        ten.push_back(i << 16);
    }
    struct Case {
        const std::vector<u32>* seats;
        unsigned role, index;
        const char* text;
    } cases[] = {
        {&three, 0, 0, "4"}, {&three, 2, 0, "6"},
        {&three, 7, 0, "6"}, // k = 7 folds to seat 2
        {&grouped, 0, 0, "1.3"},
        // Past the end of ten seats the fold sweeps down 6 ... 2, up 2 ... 6, and again.
        {&ten, 7, 3, "6"}, {&ten, 7, 4, "5"}, {&ten, 7, 7, "2"}, {&ten, 7, 8, "2"}, {&ten, 7, 9, "3"},
        {&ten, 7, 12, "6"}, {&ten, 7, 13, "6"}, {&ten, 7, 14, "5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zeph::SeatText(*c.seats, c.role, c.index), c.text) << c.role << "+" << c.index;
    }
}

TEST(HostPreparation, CpuLine) {
    Zeph::CpuLayout layout{8, 4, 16, true, 3, 6, 2, true, {}};
    EXPECT_EQ(Zeph::CpuLine(layout),
              "CPU: 8 cores (4 fast), 16 logical processors (process affinity); 3 recording threads, 6 shader "
              "threads, 2 video decode threads; Game:Main and GPU thread priority above normal; seats (logical "
              "processor): none");
    for (u32 i = 0; i < 10; ++i) {
        layout.seats.push_back(i << 16);
    }
    layout.process_affinity = false;
    layout.above_normal_priority = false;
    EXPECT_EQ(Zeph::CpuLine(layout),
              "CPU: 8 cores (4 fast), 16 logical processors; 3 recording threads, 6 shader threads, 2 video decode "
              "threads; Game:Main and GPU thread priority normal; seats (logical processor): Game:Main 0, GPU "
              "thread 1, workers 2 3 4 5 6, recorders 7 8");
}

TEST(HostPreparation, StartupErrorAndLogStartAtLevelZero) {
    struct Case {
        std::string message;
        const char* stored;
    } cases[] = {
        {"Cannot open eboot.bin", "Cannot open eboot.bin"},
        {"Fehler: \xC3\xA4", "Fehler: \xC3\xA4"},
        {"bad \xC3", "Runtime initialization failed"},
        {"bad \xC0\xAF", "Runtime initialization failed"}, // overlong
        {"bad \xED\xA0\x80", "Runtime initialization failed"}, // surrogate
    };
    for (const Case& c : cases) {
        Zeph::SetStartupError(c.message);
        EXPECT_EQ(Zeph::StartupError(), c.stored);
    }
    Zeph::ClearStartupError();
    EXPECT_EQ(Zeph::StartupError(), "");

    TestSupport::TempDir dir;
    unsetenv("ZEPH_DEBUG");
    Zeph::StartLog(dir.path() / "zeph.log");
    EXPECT_EQ(std::getenv("ZEPH_DEBUG"), nullptr);
    EXPECT_FALSE(fs::exists(dir.path() / "zeph.log"));
}

} // namespace
