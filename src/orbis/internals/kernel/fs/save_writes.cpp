// Save files open for writing, which the process's end waits for.
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "orbis/common/log.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/kernel/fs/fs_internal.h"

namespace Libraries::Kernel {

namespace {

struct SaveWriteGate {
    std::mutex mutex;
    std::condition_variable changed;
    u64 open = 0;
    bool closed = false;
};

SaveWriteGate& Gate() {
    static SaveWriteGate gate;
    return gate;
}

void EndSaveWrite() {
    SaveWriteGate& gate = Gate();
    std::scoped_lock lock{gate.mutex};
    if (--gate.open == 0) {
        gate.changed.notify_all();
    }
}

} // namespace

namespace Detail {

bool IsSaveMount(std::string_view guest_mount) {
    constexpr std::string_view kPrefix = "/savedata";
    if (!guest_mount.starts_with(kPrefix) || guest_mount.size() == kPrefix.size()) {
        return false;
    }
    for (const char c : guest_mount.substr(kPrefix.size())) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::shared_ptr<void> BeginSaveWrite() {
    SaveWriteGate& gate = Gate();
    std::unique_lock lock{gate.mutex};
    // Once the process is ending, a save write that has not started never starts: the process
    // ends with this thread waiting here, and the file keeps what it held.
    gate.changed.wait(lock, [&gate] { return !gate.closed; });
    ++gate.open;
    return std::shared_ptr<void>(&gate, [](void*) { EndSaveWrite(); });
}

} // namespace Detail

bool FinishSaveWrites(std::chrono::milliseconds limit) {
    SaveWriteGate& gate = Gate();
    std::unique_lock lock{gate.mutex};
    gate.closed = true;
    if (gate.changed.wait_for(lock, limit, [&gate] { return gate.open == 0; })) {
        return true;
    }
    // A host that holds a write longer (a truncation waiting for the disk) leaves such a save cut;
    // the log says why.
    Common::Log::WriteLine(fmt::format("The process ends with {} save file(s) still open for writing after {} ms",
                                       gate.open, limit.count()));
    return false;
}

void ReopenSaveWritesForTest() {
    SaveWriteGate& gate = Gate();
    std::scoped_lock lock{gate.mutex};
    gate.closed = false;
    gate.changed.notify_all();
}

} // namespace Libraries::Kernel
