/*
 * Records a stop signal as an exit code and acts on it by the current route. Code and route are
 * atomics shared between the requesting thread and the one running the game. Whoever changes the
 * route must then check the code, or an earlier request goes unnoticed.
 */
#include "app/shell/stop_request.h"

#include <atomic>

#include <fmt/format.h>

#include "app/shell/exit_sequence.h"
#include "app/shell/shell.h"
#include "host/stop_signals.h"
#include "orbis/common/log.h"

namespace Zeph {

namespace {

std::atomic<int> g_exit_code{0};
std::atomic<StopRoute> g_route{StopRoute::AtOnce};
std::atomic<void (*)()> g_wake{nullptr};

} // namespace

// The wake call is stored before the route, so a request that sees MainLoop also sees its wake
// call.
void SetStopRoute(StopRoute route, void (*wake_loop)()) {
    g_wake.store(wake_loop);
    g_route.store(route);
}

int StopExitCode() { return g_exit_code.load(); }

void RequestStopForSignal(int signal) {
    // Signal 15 gives 143; the sum is never 0 for a real signal, so 0 can mean that no stop was
    // asked for.
    const int code = 128 + signal;
    Common::Log::WriteLine(fmt::format("{} received: the run ends", Host::SignalName(signal)));
    // The code before the route: a route set meanwhile is followed by a look at the code.
    g_exit_code.store(code);
    switch (g_route.load()) {
    case StopRoute::AtOnce:
        TerminateSelf(code);
    case StopRoute::Deferred:
        return;
    case StopRoute::MainLoop:
        if (void (*wake)() = g_wake.load()) {
            wake();
        }
        return;
    case StopRoute::InPlace:
        ExitSequence(code);
    }
}

void HonourStopRequest() {
    if (const int code = StopExitCode(); code != 0) {
        ExitSequence(code);
    }
}

} // namespace Zeph
