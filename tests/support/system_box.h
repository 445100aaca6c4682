#pragma once
// A system message box that a test's forked child shows on the test's own X screen: whether it is
// up, and whether any process of the child's group (the box's own among them) is left. Include
// last: it brings in Xlib, whose macros break headers included after it.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <X11/Xlib.h>

#include "support/wait_until.h"

namespace TestSupport {

// Until a window is mapped on `display_name`'s screen; false after `limit`.
inline bool WaitForMappedWindow(const std::string& display_name, std::chrono::seconds limit) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) {
        return false;
    }
    const bool shown = WaitUntil(
        [&] {
            Window root = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            bool mapped = false;
            if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
                for (unsigned i = 0; i < count; ++i) {
                    XWindowAttributes a{};
                    mapped = mapped ||
                             (XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable);
                }
                XFree(children);
            }
            return mapped;
        },
        limit);
    XCloseDisplay(display);
    return shown;
}

// Processes of group `group` that have not ended (zombies left for a parent to reap have).
inline int LiveInGroup(pid_t group) {
    int live = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // "pid (name) state ppid pgrp ...": the name may hold spaces, so read after its ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t pgrp = 0;
        if (rest >> state >> parent >> pgrp && pgrp == group && state != 'Z') {
            ++live;
        }
    }
    return live;
}

// In the forked child about to show a box on `display_name`: it blocks the stop signals, as the
// runtime's threads do, and its exit handlers wait for ever, as the teardown of the runtime's
// timers can, so that a box's process that ran either would never end.
inline void BecomeAShowerThatNeverEnds(const std::string& display_name) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stops, sig);
    }
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::atexit([] {
        for (;;) {
            ::pause();
        }
    });
    ::setenv("DISPLAY", display_name.c_str(), 1);
    ::unsetenv("SDL_VIDEODRIVER");
    ::unsetenv("ZEPH_PROMPT_ANSWER");
}

// What an ended writer left in the pipe `fd`, which is closed after.
inline std::string DrainPipe(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace TestSupport
