#pragma once
// The normal exit: background writers stopped, diagnostics staged and written, the shader cache,
// recipes and trophy progress saved, the log flushed, the launch session closed, and the process
// ended at once, without the destructors of the process-wide objects. The game's threads are
// never told to stop; they end with the process.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph {

// One ring of the frame recorder as it stands: `received` records so far, the last
// min(received, capacity) of them in `storage` at index (record number % capacity). Its writer may
// still run: `begun`, when set, reads once the records are copied how many records the writer has
// begun (finished ones and the one it may be inside), whose slots it may have written over.
struct RecorderRing {
    u32 record_size = 0;
    u64 received = 0;
    std::span<const u8> storage; // capacity x record_size bytes
    std::function<u64()> begun;
};

inline constexpr u64 kRecorderRingCapacity = 65'536;
inline constexpr std::size_t kFramesHeaderSize = 56;

// Frames, flips, presents and compiles, in the file's order.
using RecorderRings = std::array<RecorderRing, 4>;

// The frames file: "ZEPHFRM2", the four record sizes, the four counts (each capped at the ring's
// capacity), then each ring's newest records oldest first. Records whose slots a running writer
// reached while they were copied are left out, so that none is torn.
std::vector<u8> BuildFramesFile(const RecorderRings& rings);
// "{index}\t{name}\n" for every entry from index 1; empty for fewer than two entries.
std::string RecorderNameLines(std::span<const std::string> names);

// What the exit calls. Each step whose call is empty is skipped, so that a subsystem not built
// yet costs nothing.
struct ExitHooks {
    // First, so that nothing more is presented while the rest runs (the display may be gone).
    std::function<void()> stop_presentation;
    std::function<void()> clear_injection_window;
    std::function<void()> wait_for_save_import;
    std::function<void()> stop_save_backup;
    // A bounded wait for the game's save files still open for writing; no new one starts.
    std::function<void()> finish_save_writes;
    std::function<void()> stop_capture_writers;
    std::function<void()> stop_gpu_written_reporter;
    std::function<void()> write_render_probe;
    std::function<void()> stage_video_trace; // only called with the video trace switch on
    // The frame recorder's rings and name table; none: no recorder.
    std::function<std::optional<RecorderRings>()> recorder_rings;
    std::function<std::vector<std::string>()> recorder_names;
    std::function<void(const std::string& name, std::vector<u8> bytes)> add_session_entry;
    std::function<std::string()> session_archive_path;
    std::function<void(const std::string& stem)> write_profiler_report;
    std::function<void(u32 category)> flush_archive; // 0 session, 1 F9, 2 glitch, 3 trace
    std::function<void()> flush_shader_cache;
    std::function<void()> report_recipes;
    std::function<void()> finish_trophies;
    std::function<void()> flush_log; // may throw; the exit goes on
    std::function<void()> mark_session_closed;
    std::function<void(int exit_code)> terminate;
};

// The hooks the process's exit uses; start-up fills them.
ExitHooks& ProcessExitHooks();

// The steps in order with `hooks`; returns only when `terminate` does (tests).
void RunExitSteps(int exit_code, const ExitHooks& hooks, u32 debug_level, bool video_trace);

// The exit with the process's hooks, the debug level and the video trace switch.
[[noreturn]] void ExitSequence(int exit_code);

} // namespace Zeph
