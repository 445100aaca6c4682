#include "app/startup/graphics_boundary.h"

#include "app/crash/crash.h"

#include <exception>

#include <fmt/format.h>

#include "diagnostics/debug_report.h"
#include "gpu/gpu_thread/gpu_written.h"
#include "host/process.h"
#include "orbis/common/log.h"
#include "orbis/internals/kernel/fs/file_system.h"

namespace Zeph {

namespace {
std::filesystem::path& BoundaryLogPath() {
    static std::filesystem::path path;
    return path;
}
// These ends skip the main loop's exit sequence: the GPU-written report it would hand to the
// session archive goes there now, rather than staying behind in the user folder.
void FinishReports() {
    if (S4::Enabled()) {
        S4::Finish();
        DebugReports().Flush(DebugReport::Category::Session);
    }
}
} // namespace

void SetBoundaryLogPath(const std::filesystem::path& path) { BoundaryLogPath() = path; }

std::string FormatBoundaryLine(std::string_view name, std::string_view nid, u64 caller) {
    return fmt::format("RUNTIME_GRAPHICS_BOUNDARY {} [{}] caller={:#x}", name, nid, caller);
}

void GraphicsBoundaryHook(std::string_view name, std::string_view nid, u64 caller) {
    if (!name.starts_with("sceGnm") && !name.starts_with("sceVideoOut")) {
        return;
    }
    Common::Log::WriteLine(FormatBoundaryLine(name, nid, caller));
    FinishReports();
    if (const std::filesystem::path& path = BoundaryLogPath(); !path.empty()) {
        try {
            Common::Log::Flush(path);
        } catch (const std::exception&) {
            // Ending with the boundary's code matters more than the log file.
        }
    }
    Host::TerminateProcess(2);
}

void GuestExitHook(s32 status) {
    AwaitDyingPath();
    // The game's other threads may be writing its save: those writes end first.
    Libraries::Kernel::FinishSaveWrites();
    Common::Log::WriteLine(fmt::format("RUNTIME_GAME_EXIT status={}", status));
    FinishReports();
    if (const std::filesystem::path& path = BoundaryLogPath(); !path.empty()) {
        try {
            Common::Log::Flush(path);
        } catch (const std::exception&) {
            // The game's status matters more than the log file.
        }
    }
    Host::TerminateProcess(status);
}

} // namespace Zeph
