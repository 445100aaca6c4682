#include "host/display_loss.h"

#include <unistd.h>

#include <atomic>

#include <X11/Xlib.h>

namespace Host {

namespace {

std::atomic<DisplayLossHandler> g_handler{nullptr};
std::atomic<bool> g_end_at_once{false};

int OnIoError(Display*) {
    if (g_end_at_once.load()) {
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
}

void EndAtOnceOnDisplayLoss() {
    g_end_at_once.store(true);
}

} // namespace Host
