#include "app/shell/exit_sequence.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <fmt/format.h>

#include "app/shell/shell.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Zeph {

namespace {

u64 Count(const RecorderRing& ring) {
    u64 count = std::min(ring.received, kRecorderRingCapacity);
    // A ring whose storage is smaller than its records claim gives only what it holds.
    if (ring.record_size == 0) {
        return 0;
    }
    const u64 held = ring.storage.size() / ring.record_size;
    return std::min(count, held);
}

std::string LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    return text;
}

template <typename F>
void Call(const F& f) {
    if (f) {
        f();
    }
}

} // namespace

std::vector<u8> BuildFramesFile(const RecorderRings& rings) {
    std::array<std::vector<u8>, 4> copies;
    std::array<u64, 4> counts{};
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const RecorderRing& ring = rings[i];
        u64 count = Count(ring);
        const u64 slots = ring.record_size == 0 ? 0 : ring.storage.size() / ring.record_size;
        std::vector<u8>& copy = copies[i];
        copy.resize(static_cast<std::size_t>(count * ring.record_size));
        // The newest `count` records, oldest first; record n sits at slot n % slots.
        const u64 first = ring.received - count;
        for (u64 n = first; n < ring.received; ++n) {
            std::memcpy(copy.data() + (n - first) * ring.record_size,
                        ring.storage.data() + (n % slots) * ring.record_size, ring.record_size);
        }
        if (ring.begun && slots > 0) {
            // Records from `received` to `begun` - 1 were written, or are being written, into the
            // slots that held the copied records below begun - slots. A stopped writer begun none.
            const u64 begun = ring.begun();
            const u64 reached = begun > slots ? begun - slots : 0;
            const u64 torn = std::min(count, reached > first ? reached - first : 0);
            copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(torn * ring.record_size));
            count -= torn;
        }
        counts[i] = count;
    }
    u64 total = kFramesHeaderSize;
    for (const std::vector<u8>& copy : copies) {
        total += copy.size();
    }
    std::vector<u8> out(static_cast<std::size_t>(total));
    u8* at = out.data();
    const auto put = [&at](const void* bytes, std::size_t size) {
        std::memcpy(at, bytes, size);
        at += size;
    };
    put("ZEPHFRM2", 8);
    for (const RecorderRing& ring : rings) {
        put(&ring.record_size, sizeof(u32));
    }
    for (const u64& count : counts) {
        put(&count, sizeof(u64));
    }
    for (const std::vector<u8>& copy : copies) {
        if (!copy.empty()) {
            put(copy.data(), copy.size());
        }
    }
    return out;
}

std::string RecorderNameLines(std::span<const std::string> names) {
    std::string text;
    if (names.size() < 2) {
        return text;
    }
    for (std::size_t i = 1; i < names.size(); ++i) {
        text += fmt::format("{}\t{}\n", i, names[i]);
    }
    return text;
}

ExitHooks& ProcessExitHooks() {
    static ExitHooks hooks;
    return hooks;
}

void RunExitSteps(int exit_code, const ExitHooks& hooks, u32 debug_level, bool video_trace) {
    Call(hooks.stop_presentation);
    Call(hooks.clear_injection_window);
    Call(hooks.wait_for_save_import);
    Call(hooks.stop_save_backup);
    Call(hooks.finish_save_writes);
    Call(hooks.stop_capture_writers);
    Call(hooks.stop_gpu_written_reporter);
    Call(hooks.write_render_probe);
    if (video_trace) {
        Call(hooks.stage_video_trace);
    }
    const std::optional<RecorderRings> rings =
        (debug_level == 1 || debug_level == 2) && hooks.recorder_rings ? hooks.recorder_rings() : std::nullopt;
    if (rings && (*rings)[0].received > 0) {
        const std::string name = fmt::format("frames-{}.bin", LocalStamp());
        std::vector<u8> file = BuildFramesFile(*rings);
        u64 counts[4] = {};
        std::memcpy(counts, file.data() + 24, sizeof(counts));
        if (hooks.add_session_entry) {
            hooks.add_session_entry(name, std::move(file));
        }
        if (hooks.recorder_names) {
            const std::vector<std::string> names = hooks.recorder_names();
            const std::string lines = RecorderNameLines(names);
            if (!lines.empty() && hooks.add_session_entry) {
                hooks.add_session_entry(name + ".hle", std::vector<u8>(lines.begin(), lines.end()));
            }
        }
        const std::string archive = hooks.session_archive_path ? hooks.session_archive_path() : std::string();
        // Other threads may still hold the log while the process ends; the line is not worth a hang.
        Common::Log::TryWriteLine(fmt::format(
            "Frame recorder: {} frames, {} flips, {} presents, {} compiles staged as {} ({})", counts[0], counts[1],
            counts[2], counts[3], name, archive));
        if (hooks.write_profiler_report) {
            hooks.write_profiler_report(name);
        }
    }
    if (hooks.flush_archive) {
        for (u32 category = 0; category < 4; ++category) {
            hooks.flush_archive(category);
        }
    }
    Call(hooks.flush_shader_cache);
    Call(hooks.report_recipes);
    Call(hooks.finish_trophies);
    try {
        Call(hooks.flush_log);
    } catch (...) {
        // A log that cannot be written does not keep the session open or the process alive.
    }
    Call(hooks.mark_session_closed);
    if (hooks.terminate) {
        hooks.terminate(exit_code);
    }
}

void ExitSequence(int exit_code) {
    // The game's own exit and the main loop's can meet; the second waits for the first to end
    // the process rather than stopping the same threads twice.
    static std::atomic<bool> started{false};
    if (started.exchange(true)) {
        for (;;) {
            ::pause();
        }
    }
    static const u32 level = Common::DebugLevel();
    static const bool video_trace = Common::DebugSwitch("ZEPH_VIDEO_TRACE");
    RunExitSteps(exit_code, ProcessExitHooks(), level, video_trace);
    TerminateSelf(exit_code);
}

} // namespace Zeph
