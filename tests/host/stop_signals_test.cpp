// The stop signals in a child process of the test: the first reaches the handler, a second ends the
// process at once with 128 + its number, one inherited as ignored stays ignored, and a program
// started from a thread that blocks them gets none blocked.
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/stop_signals.h"

extern char** environ;

namespace {

int g_report = -1;

void Report(int signal) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(g_report, &byte, 1);
}

struct Watching {
    pid_t pid = -1;
    int reports = -1;
};

// A child that ignores `ignored` (none for 0), starts the watcher, says 'R' and waits; each signal
// its handler gets is reported as one byte.
Watching StartWatching(int ignored) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Whatever this test process inherited (a run under nohup ignores SIGHUP), each case
        // starts from the defaults.
        for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
            std::signal(stop, SIG_DFL);
        }
        if (ignored != 0) {
            std::signal(ignored, SIG_IGN);
        }
        g_report = fds[1];
        Host::WatchStopSignals(&Report);
        Report('R');
        for (;;) {
            ::pause();
        }
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

int NextReport(int fd) {
    unsigned char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : -1;
}

TEST(StopSignals, FirstIsHandledAndASecondEndsTheProcess) {
    struct Case {
        int ignored;
        int first;
        int second;
    } cases[] = {{0, SIGINT, SIGINT}, {0, SIGTERM, SIGHUP}, {0, SIGHUP, SIGTERM}, {SIGHUP, SIGTERM, SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Host::SignalName(c.first) + " then " + Host::SignalName(c.second));
        const Watching child = StartWatching(c.ignored);
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(NextReport(child.reports), 'R');
        if (c.ignored != 0) {
            // Still ignored: it is neither reported nor the end of the child.
            ASSERT_EQ(::kill(child.pid, c.ignored), 0);
        }
        ASSERT_EQ(::kill(child.pid, c.first), 0);
        EXPECT_EQ(NextReport(child.reports), c.first);
        ASSERT_EQ(::kill(child.pid, c.second), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.second);
        EXPECT_EQ(NextReport(child.reports), -1) << "the second reached the handler";
        ::close(child.reports);
    }
}

TEST(StopSignals, AStartedProgramGetsNoneBlocked) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    Host::UnblockSignalsInChild(attributes);
    char program[] = "grep";
    char pattern[] = "SigBlk";
    char file[] = "/proc/self/status";
    char* argv[] = {program, pattern, file, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(text, "SigBlk:\t0000000000000000\n");
}

} // namespace
