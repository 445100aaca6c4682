#pragma once
// The probe capture writers: threads that write a file in the user folder until asked to stop;
// the exit stops them and files what they wrote in the "session" archive.
#include <array>
#include <filesystem>
#include <thread>

#include "diagnostics/debug_report.h"

namespace Zeph {

struct CaptureWriter {
    std::jthread thread;
    std::filesystem::path path; // the file it writes
};

// A running writer is asked to stop and joined, then its file is added to "session" by its last
// name component and deleted. A writer without a thread is left alone.
void StopCaptureWriter(CaptureWriter& writer, DebugReport& reports = DebugReports());

// The process's two probe capture writers.
std::array<CaptureWriter, 2>& ProbeCaptureWriters();

} // namespace Zeph
