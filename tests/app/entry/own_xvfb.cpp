/*
 * Starts an Xvfb process that picks its own display, reads the number back through a pipe and
 * turns it into a name such as :5. A positive pid_ means there is a child still to be ended; both
 * the destructor and Kill signal it and then wait, so that no zombie is left.
 */
#include "own_xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace EntryTest {

OwnXvfb::OwnXvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    std::string fd_text = std::to_string(fds[1]);
    std::string args[] = {"Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                          "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Clearing close-on-exec on the writing end: dup2 onto itself does that.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Each byte gets up to 60 seconds. A server that exits early closes the last writing end, so
    // read returns 0 and the loop ends.
    while (pid_ > 0 && ::poll(&p, 1, 60'000) == 1) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) {
        name_ = ":" + number;
    }
}

OwnXvfb::~OwnXvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void OwnXvfb::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Keeps the destructor from signalling a reaped pid, which may by then belong to another
        // process.
        pid_ = -1;
    }
}

} // namespace EntryTest
