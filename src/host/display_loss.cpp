#include "host/display_loss.h"

#include <atomic>

#include <X11/Xlib.h>

namespace Host {

namespace {

std::atomic<DisplayLossHandler> g_handler{nullptr};

int OnIoError(Display*) {
    if (const DisplayLossHandler handler = g_handler.load()) {
        handler();
    }
    return 0;
}

} // namespace

void SetDisplayLossHandler(DisplayLossHandler handler) {
    g_handler.store(handler);
    XSetIOErrorHandler(&OnIoError);
}

} // namespace Host
