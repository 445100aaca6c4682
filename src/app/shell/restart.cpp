/*
 * Hands the run over to a freshly started copy of the runtime. RestartWithSettings makes the
 * hand-over descriptors, spawns the replacement with arguments that name them, waits until it
 * reports ready, and only then lets WriteSettings replace the configuration. A failed wait or
 * write calls the replacement off, reaps it, closes the descriptors and throws. On a normal return
 * the replacement is left running, and the caller has to end this process.
 */
#include "app/shell/restart.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>

#include "app/shell/launch_session.h"
#include "app/shell/shell.h"
#include "host/restart_handover.h"

namespace Zeph {

namespace {

// The replacement sees the three descriptors as 3, 4 and 5 (process, cancel, ready).
constexpr int kProcessFd = 3;
constexpr int kCancelFd = 4;
constexpr int kReadyFd = 5;
// A replacement that was called off ends at once; one that hangs is left to the system.
constexpr int kCalledOffReapMs = 1000;

template <std::size_t N>
bool OneOf(s32 value, const s32 (&values)[N]) {
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

std::string Flag(bool value) { return value ? "true" : "false"; }

// Indexes without a bounds check, so the value must have passed ValidRestartSettings; a negative
// one would become a huge index.
template <std::size_t N>
std::string Name(const std::array<std::string_view, N>& names, s32 value) {
    return std::string(names[static_cast<std::size_t>(value)]);
}

// The old file is loaded first because its shader mechanism cannot be compared once SaveConfig has
// replaced it. The range check throws before anything is written. ClearPrebuildTime runs only when
// the mechanism differs, and only after the save returned without throwing.
void WriteSettings(const std::filesystem::path& game_folder, const Settings& settings) {
    const std::filesystem::path path = game_folder / "_ostrevel_" / "settings" / "config.cfg";
    Settings current;
    LoadConfig(current, path);
    if (!ValidRestartSettings(settings)) {
        throw std::runtime_error("Invalid menu configuration");
    }
    const std::vector<ConfigEntry> pairs = RestartConfigPairs(settings);
    SaveConfig(path, pairs);
    if (settings.shader_mechanism != current.shader_mechanism) {
        LaunchSession::ClearPrebuildTime();
    }
}

// Unsets the variable again however the creation ends.
struct JitOnceVariable {
    explicit JitOnceVariable(bool set) : set_(set) {
        if (set_) {
            ::setenv("ZEPH_JIT_ONCE", "1", 1);
        }
    }
    ~JitOnceVariable() {
        if (set_) {
            ::unsetenv("ZEPH_JIT_ONCE");
        }
    }
    bool set_;
};

} // namespace

// Frame rate, anisotropy and sample count must be in fixed lists, so 60 fps passes and 50 fails;
// the other checks are inclusive ranges. The limit for resolution follows the size of
// kResolutions, but those of the named settings are written out and must keep step with the name
// tables that RestartConfigPairs indexes.
bool ValidRestartSettings(const Settings& s) {
    static constexpr s32 kFps[] = {30, 40, 60, 120, 240, 480};
    static constexpr s32 kAnisotropy[] = {0, 4, 8, 16};
    static constexpr s32 kMsaa[] = {1, 2, 4};
    const auto in = [](s32 v, s32 lo, s32 hi) { return v >= lo && v <= hi; };
    // The HDR levels are held to the reader's ranges too: a value it refuses would silently give
    // the defaults at the next start.
    return OneOf(s.fps, kFps) && in(s.resolution, 0, static_cast<s32>(kResolutions.size()) - 1) &&
           OneOf(s.anisotropy, kAnisotropy) && OneOf(s.msaa, kMsaa) && in(s.display_mode, 0, 2) &&
           in(s.vsync, 0, 2) && in(s.scaling_filter, 0, 1) && in(s.anti_aliasing, 0, 4) &&
           in(s.shader_recompilation, 0, 1) && in(s.shader_mechanism, 0, 1) && in(s.controller_prompts, 0, 3) &&
           in(s.vibration, 0, 100) && in(s.hdr_paper_white, 80, 500) && in(s.hdr_peak, 400, 10000);
}

std::vector<ConfigEntry> RestartConfigPairs(const Settings& s) {
    std::vector<ConfigEntry> pairs{
        {"resolution", std::string(kResolutions[static_cast<std::size_t>(s.resolution)].name)},
        {"fps", std::string(FrameRateName(s.fps))},
        {"display_mode", Name(kDisplayModeNames, s.display_mode)},
        {"vrr", Flag(s.vrr)},
        {"vsync", Name(kVsyncNames, s.vsync)},
        {"nvidia_reflex", Flag(s.nvidia_reflex)},
        {"hdr", Flag(s.hdr)},
        {"hdr_auto", Flag(s.hdr_auto)},
        {"hdr_paper_white", std::to_string(s.hdr_paper_white)},
        {"hdr_peak", std::to_string(s.hdr_peak)},
        {"msaa", std::to_string(s.msaa)},
        {"anisotropy", std::to_string(s.anisotropy)},
        {"anti_aliasing", Name(kAntiAliasingNames, s.anti_aliasing)},
        {"scaling_filter", Name(kScalingFilterNames, s.scaling_filter)},
        {"skip_intro", Flag(s.skip_intro)},
        {"skip_videos", Flag(s.skip_videos)},
        {"cinematics_4k", Flag(s.cinematics_4k)},
        {"shader_recompilation", Name(kShaderRecompilationNames, s.shader_recompilation)},
        {"shader_mechanism", Name(kShaderMechanismNames, s.shader_mechanism)},
        {"lazy_aot", Flag(s.lazy_aot)},
    };
    for (ConfigEntry& extra : ExtraConfigEntries(s)) {
        pairs.push_back(std::move(extra));
    }
    return pairs;
}

RestartTarget DefaultRestartTarget() {
    // The runtime's own name, whatever the running copy is called.
    return RestartTarget{ExecutableFolder() / "zeph"};
}

std::vector<std::string> ReplacementArguments(const std::filesystem::path& program,
                                              const std::filesystem::path& game_folder) {
    return {program.string(),
            "--restart-after",
            std::to_string(kProcessFd),
            std::to_string(kCancelFd),
            std::to_string(kReadyFd),
            "--game-dir",
            game_folder.string()};
}

void RestartWithSettings(const std::filesystem::path& game_folder, const Settings* settings, bool just_in_time) {
    RestartWithSettings(game_folder, settings, just_in_time, DefaultRestartTarget());
}

void RestartWithSettings(const std::filesystem::path& game_folder, const Settings* settings, bool just_in_time,
                         const RestartTarget& target) {
    Host::HandoverDescriptors fds;
    if (!Host::MakeHandoverDescriptors(fds)) {
        throw std::runtime_error(Win32FailureText("Prepare restart handles"));
    }
    // Must stay in the order process, cancel, ready: the replacement finds them as 3, 4 and 5, the
    // numbers that ReplacementArguments passes.
    const int handed[] = {fds.process, fds.cancel, fds.ready};
    int child = -1;
    pid_t pid = -1;
    {
        // The variable is needed only while the child is created; the block ends its life before
        // the wait, whether or not the spawn worked.
        const JitOnceVariable jit(just_in_time);
        child = Host::SpawnProcess(target.program, ReplacementArguments(target.program, game_folder), handed, &pid);
    }
    if (child < 0) {
        // The text is built before the descriptors are closed, because closing them can overwrite
        // the errno it reports.
        const std::string text = Win32FailureText("Start replacement game");
        Host::CloseHandoverDescriptors(fds);
        throw std::runtime_error(text);
    }
    // Stored before the wait, so the caller has the pid even if the hand-over fails later.
    if (target.replacement_pid) {
        *target.replacement_pid = pid;
    }
    const Host::ReadyOutcome outcome = Host::WaitForReady(fds.ready, child, target.ready_timeout_ms);
    // Any outcome but Ready stops here, before the settings are touched. The cancel goes first so
    // that the replacement can end within the 1000 ms that the reaping allows.
    if (outcome != Host::ReadyOutcome::Ready) {
        Host::CancelHandover(fds.cancel);
        Host::ReapChild(child, pid, kCalledOffReapMs);
        Host::CloseHandoverDescriptors(fds);
        throw std::runtime_error("Replacement game could not prepare for restart");
    }
    // A just-in-time restart leaves the file alone even when settings are passed, and so does a
    // null pointer.
    if (!just_in_time && settings) {
        try {
            WriteSettings(game_folder, *settings);
        } catch (...) {
            // The replacement is already ready and would go on once this process ended, so it is
            // called off before the write's own exception is passed on.
            Host::CancelHandover(fds.cancel);
            Host::ReapChild(child, pid, kCalledOffReapMs);
            Host::CloseHandoverDescriptors(fds);
            throw;
        }
    }
    Host::CloseDescriptor(child);
    Host::CloseHandoverDescriptors(fds);
}

} // namespace Zeph
