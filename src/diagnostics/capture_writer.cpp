/*
 * Stops a capture thread and hands its finished file to the report archives.
 */
#include "diagnostics/capture_writer.h"

namespace Zeph {

void StopCaptureWriter(CaptureWriter& writer, DebugReport& reports) {
    if (!writer.thread.joinable()) {
        return;
    }
    writer.thread.request_stop();
    // The file must be complete before AddFile reads and deletes it, so the thread ends first.
    writer.thread.join();
    writer.thread = {};
    if (!writer.path.empty()) {
        reports.AddFile(writer.path.filename().string(), writer.path, DebugReport::Category::Session);
        writer.path.clear();
    }
}

std::array<CaptureWriter, 2>& ProbeCaptureWriters() {
    static auto* writers = new std::array<CaptureWriter, 2>();
    return *writers;
}

} // namespace Zeph
