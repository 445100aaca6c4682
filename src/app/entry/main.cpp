// The runtime's process entry.
#include <string>
#include <vector>

#include "app/entry/entry.h"
#include "app/entry/release_check.h"
#include "app/shell/stop_request.h"
#include "app/update/release_check.h"
#include "host/stop_signals.h"
#include "orbis/common/startup_timeline.h"

int main(int argc, char** argv) {
    Common::StartupTimeline::Mark("main entered");
    // Before any thread exists, so that only the watcher takes the stop signals.
    Host::WatchStopSignals(&Zeph::RequestStopForSignal);
    std::vector<std::string> args(argv, argv + argc);
    Zeph::Update::ServiceReleaseCheck release_check;
    return Zeph::EntryMain(args, release_check);
}
