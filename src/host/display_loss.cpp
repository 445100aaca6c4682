#include "host/display_loss.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <X11/Xlib.h>

namespace Host {

namespace {

std::atomic<DisplayLossHandler> g_handler{nullptr};
std::atomic<bool> g_end_at_once{false};
// Shared with the forked box processes: set by one whose display went away.
std::atomic<int>* g_box_lost = nullptr;

int OnIoError(Display*) {
    if (g_end_at_once.load()) {
        if (g_box_lost != nullptr) {
            g_box_lost->store(1);
        }
        _exit(1);
    }
    if (const DisplayLossHandler handler = g_handler.load()) {
        handler();
    }
    // Without a handler the process has no window of its own to end in order; the exit handlers
    // could wait for ever on what the lost display holds up.
    _exit(1);
}

} // namespace

void SetDisplayLossHandler(DisplayLossHandler handler) {
    g_handler.store(handler);
    XSetIOErrorHandler(&OnIoError);
}

void GuardForkedBoxes() {
    XSetIOErrorHandler(&OnIoError);
    if (g_box_lost == nullptr) {
        void* page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            g_box_lost = new (page) std::atomic<int>(0);
        }
    }
    if (g_box_lost != nullptr) {
        g_box_lost->store(0);
    }
}

bool BoxDisplayLost() { return g_box_lost != nullptr && g_box_lost->load() != 0; }

void EndAtOnceOnDisplayLoss() {
    g_end_at_once.store(true);
}

} // namespace Host
