#pragma once
// A system message box that a test's forked child shows on the test's own X screen: whether it is
// up, and whether any process of the child's group (the box's own among them) is left. Include
// last: it brings in Xlib, whose macros break headers included after it.
#include <sys/types.h>

#include <chrono>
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

} // namespace TestSupport
