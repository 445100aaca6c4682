#pragma once
// What the runtime start-up does to the host process right after the user folder exists: start
// the log, report the processor layout, and install everything that turns a crash or an abort into
// a crash report and a readable message. Also the start-up error text of the main thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph {

// Stores the calling thread's start-up error text; text that is not valid UTF-8 becomes
// "Runtime initialization failed".
void SetStartupError(std::string_view message);
const std::string& StartupError();
void ClearStartupError();

// The processor layout chosen for the runtime's threads, as the CPU line reports it. A seat is a
// processor group in bits 0-15 and a logical processor number in bits 16-23.
struct CpuLayout {
    u32 cores = 0;
    u32 fast_cores = 0;
    u32 logical_processors = 0;
    bool process_affinity = false;
    u32 recording_threads = 0;
    u32 shader_threads = 0;
    u32 video_decode_threads = 0;
    bool above_normal_priority = false;
    std::vector<u32> seats;
};

// The text of seat (role + index), folded back into the middle of the list when past its end.
std::string SeatText(const std::vector<u32>& seats, unsigned role, unsigned index);
std::string CpuLine(const CpuLayout& layout);

// In debug mode, exports ZEPH_DEBUG, writes the log file once (from then on it is written
// directly) and logs the initialisation line.
void StartLog(const std::filesystem::path& log_path);
// The crash filter at the end of the signal chain, the report folder and log path,
// and the abort handler.
void InstallCrashHandling(const std::filesystem::path& log_path);
// Host preparation in order: StartLog, the CPU line, InstallCrashHandling.
void PrepareHost(const std::filesystem::path& log_path, const CpuLayout& layout);

// The SIGABRT handler: a crash report without a fault, then the end abort brings (SIGABRT at its
// default action), whoever raised or sent the signal.
void OnAbortSignal(int signal);

} // namespace Zeph
