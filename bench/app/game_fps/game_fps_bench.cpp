// The synthetic game through the whole built runtime (`zeph --game-dir DIR` on an Xvfb of its own,
// the player's frame-rate cap lifted to 480 and vsync off), beside native programs on the same screen
// (bench/app/native_triangle):
//  - frame times against two native references: the plain one (a load-op clear of the swapchain
//    image and the triangle, less work than the runtime does) and the same-work one (an offscreen
//    target, a full-screen draw of the clear colour, the triangle, a blit into the swapchain image:
//    what the runtime does for the game's frame). The runtime's from two runs of N1 and N1 + N
//    frames, N / (t2 - t1), so that start-up and teardown cancel out; kFrameRuns repetitions, each
//    with both native measures just before its runtime runs, the ratios given as minimum and median;
//  - BM_HeavyFrameThroughRuntime: the game's heavy scene (a frame the cap does not bind) beside the
//    native program's same frame, frame time and CPU time per frame, the latter also by thread;
//  - the time from the spawn to the first presented frame, against the native same-work program's
//    time from its spawn to its first presented frame. "cold" is the runtime's first run in a fresh
//    user folder (no shader caches), "warm" the next ones; warm starts of the two are interleaved,
//    kWarmRuns of each, and the ratio is given as its minimum and median. The runtime's moment is
//    its log line stamped with the steady clock, the native one its counter of that clock.
//    BM_FirstFrame measures the start alone the same way, with more warm runs; its second form runs
//    the runtime at --debug and prints the start-up timeline of its median warm run.
//
// Stutter: the game with a new vertex program every frame for 100 frames, once with each value of
// shader_recompilation, in a fresh user folder, and the same game with its one program beside them.
// The game times each frame from flip to flip; the counters are the median and the 99th percentile
// of those times. In "async" the draw whose program is still compiling is skipped, so a frame never
// waits for a translation (p99 <= 2x median is the goal); in "sync" every frame waits for its
// program; the run without new programs shows what the frames cost without any compile.
//
// Linear display buffer: the game with linear sRGB display buffers, which the renderer writes back
// to guest memory every frame, timing 760 frames: the mean frame time of frames 100 to 159 (once
// frames are presented) beside that of the 600 after them.
//
// GPU profiler: the game in debug mode with the GPU profiler on (mode 1, and 2: a zone for every
// draw) beside the profiler off; the sampling profiler in its plain mode beside it off.
//
// The game runs bound by its GPU: it flips a frame only once the frame's end-of-pipe label has
// come, so that every frame counted was drawn.
//
// Run it as it is (it starts its own Xvfb); ZEPH_GAME_FPS_DIR=DIR writes the game into DIR and
// keeps it there, ZEPH_GAME_FPS_EXE=PATH measures that build of the runtime instead of this one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/settings/atomic_file.h"
#include "host/clock.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "x_screen.h"

namespace {

constexpr std::uint32_t kShortRun = 120;
constexpr int kWarmRuns = 5;
constexpr int kFrameRuns = 3;
constexpr std::chrono::seconds kRunLimit{180};
constexpr std::string_view kFirstFrameLine = "Presentation: first game frame presented at ";
// The settings' highest frame rate, 480 nominal.
constexpr double kFrameRateCap = 480.0 / 60.0 * 59.94;

struct Run {
    double seconds = 0;           // spawn to exit
    double firstFrameSeconds = 0; // spawn to the first presented game frame
    std::string error;            // empty when the run went to the game's own exit
    std::string log;
    double cpuSeconds = 0;        // all its threads, from its exit status's usage
    // Each thread name's CPU seconds (names told apart by their numbers summed), each thread at
    // its last look before it or the process ended.
    std::map<std::string, double> threadSeconds;
};

// Each thread's CPU seconds of `pid` and of the processes it started (the runtime runs in a child of
// the process started), from /proc/PID/task/*/stat, summed by name with the numbers of a pool's
// threads left out.
// Each thread's name and CPU seconds, by thread id.
using ThreadTimes = std::map<long, std::pair<std::string, double>>;
void AddThreadSeconds(pid_t pid, ThreadTimes& seconds, int depth = 0) {
    static const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        if (depth < 4) {
            std::FILE* c = std::fopen((task.path() / "children").c_str(), "r");
            for (long child = 0; c != nullptr && std::fscanf(c, "%ld", &child) == 1;) {
                AddThreadSeconds(static_cast<pid_t>(child), seconds, depth + 1);
            }
            if (c != nullptr) {
                std::fclose(c);
            }
        }
        std::FILE* f = std::fopen((task.path() / "stat").c_str(), "r");
        if (f == nullptr) {
            continue;
        }
        char line[1024] = {};
        const std::size_t n = std::fread(line, 1, sizeof(line) - 1, f);
        std::fclose(f);
        const std::string text(line, n);
        const std::size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::string name = text.substr(open + 1, close - open - 1);
        while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == ' ' ||
                                 name.back() == '-' || name.back() == ':' || name.back() == '#')) {
            name.pop_back();
        }
        // After the name: state, then fields 4 on; utime and stime are fields 14 and 15.
        const char* at = text.c_str() + close + 2;
        unsigned long long values[13] = {};
        char state = 0;
        if (std::sscanf(at, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state, &values[0],
                        &values[1], &values[2], &values[3], &values[4], &values[5], &values[6], &values[7], &values[8],
                        &values[9], &values[10], &values[11]) == 13) {
            const long tid = std::strtol(task.path().filename().c_str(), nullptr, 10);
            seconds[tid] = {name.empty() ? "?" : name, static_cast<double>(values[10] + values[11]) / kTick};
        }
    }
}



// WaitForExit, looking at the threads' CPU times every 10 ms meanwhile: each thread's last look,
// as threads end before the process does.
int WaitForExitSampling(pid_t pid, std::chrono::seconds limit, Run& run) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    rusage usage{};
    ThreadTimes seen;
    while (std::chrono::steady_clock::now() < deadline) {
        AddThreadSeconds(pid, seen);
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
            run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            for (const auto& [tid, thread] : seen) {
                run.threadSeconds[thread.first] += thread.second;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::string ReadLog(const std::filesystem::path& game) {
    std::error_code ec;
    const auto path = game / "_ostrevel_" / "zeph.log";
    return std::filesystem::exists(path, ec) ? TestSupport::TempDir::Read(path) : std::string();
}

std::string Tail(const std::string& log) { return log.size() > 2000 ? log.substr(log.size() - 2000) : log; }

// The player's settings that lift the frame-rate cap, at the window size of the native reference.
// Empty, or why they could not be written.
std::string WriteSettings(const std::filesystem::path& game, std::string_view more) {
    try {
        const auto folder = game / "_ostrevel_" / "settings";
        std::filesystem::create_directories(folder);
        Zeph::WriteFileAtomically(folder / "config.cfg",
                                  "resolution = 1280x720\nfps = 480\nvsync = off\n" + std::string(more));
    } catch (const std::exception& e) {
        return std::string("cannot write config.cfg: ") + e.what();
    }
    return {};
}

// `renderer` false runs the GPU thread without the renderer (ZEPH_NULL_GPU): nothing is presented,
// which shows what the game, the walk and the flip pacing alone allow.
// `settings` are more lines of config.cfg.
// `env` and `options` are added to the run's environment and command line; `heavy` runs the game
// with its heavy scene.
Run RunGame(const std::filesystem::path& exe, const std::filesystem::path& game, const std::string& display,
            std::uint32_t frames, bool renderer, GameTest::FrameTimes times = GameTest::FrameTimes::Off,
            std::string_view settings = {}, bool linearDisplay = false, const std::vector<std::string>& env_more = {},
            const std::vector<std::string>& options = {}, bool heavy = false) {
    Run run;
    std::string error;
    if (!GameTest::WriteGame(game, frames, &error, std::nullopt, times,
                             {.linearDisplay = linearDisplay, .heavyScene = heavy, .gpuBound = true})) {
        run.error = error;
        return run;
    }
    run.error = WriteSettings(game, settings);
    if (!run.error.empty()) {
        return run;
    }
    // Each run's lines alone: the log is appended to.
    std::error_code ec;
    std::filesystem::remove(game / "_ostrevel_" / "zeph.log", ec);
    // A prompt (a crash on the last run, say) is answered at once instead of waiting for a player.
    const std::int64_t start = Host::SteadyNanos();
    std::vector<std::string> env{"ZEPH_PROMPT_ANSWER=2"};
    if (!renderer) {
        env.push_back("ZEPH_NULL_GPU=1");
    }
    env.insert(env.end(), env_more.begin(), env_more.end());
    const pid_t pid = EntryTest::StartOnDisplay(exe, game, display, env, options);
    if (pid <= 0) {
        run.error = "cannot start the runtime";
        return run;
    }
    const int code = WaitForExitSampling(pid, kRunLimit, run);
    run.seconds = static_cast<double>(Host::SteadyNanos() - start) / 1e9;
    run.log = ReadLog(game);
    const std::string& log = run.log;
    if (code != 0 || log.find("RUNTIME_GAME_EXIT status=0") == std::string::npos) {
        run.error = fmt::format("the run of {} frames ended with {}:\n{}", frames, code, Tail(log));
        return run;
    }
    if (log.find("Presentation: 480 fps") == std::string::npos) {
        run.error = "the runtime did not take the 480 fps setting:\n" + Tail(log);
        return run;
    }
    const std::size_t at = log.find(kFirstFrameLine);
    if (!renderer) {
        return run;
    }
    if (at == std::string::npos) {
        run.error = "no presented game frame:\n" + Tail(log);
        return run;
    }
    const std::int64_t shown = std::strtoll(log.c_str() + at + kFirstFrameLine.size(), nullptr, 10);
    run.firstFrameSeconds = static_cast<double>(shown - start) / 1e9;
    return run;
}

// The counters of the native program's benchmark `name` run on `display` with `env` added; empty
// when it did not run. `started` is the steady clock just before the spawn (the shell execs into
// env, which execs into the program).
std::optional<std::map<std::string, double>> NativeCounters(const std::string& display, const char* name,
                                                            const std::vector<std::string>& counters,
                                                            const std::string& env, std::int64_t* started = nullptr) {
    const std::string command =
        fmt::format("exec env -u SDL_VIDEODRIVER DISPLAY={} {} '{}' --benchmark_format=json "
                    "--benchmark_filter='^{}(/|$)' --benchmark_min_time=2 2>/dev/null",
                    display, env, ZEPH_NATIVE_TRIANGLE, name);
    if (started != nullptr) {
        *started = Host::SteadyNanos();
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        out.append(buffer, n);
    }
    if (::pclose(pipe) != 0) {
        return std::nullopt;
    }
    std::map<std::string, double> values;
    for (const std::string& counter : counters) {
        const std::string key = fmt::format("\"{}\": ", counter);
        const std::size_t at = out.find(key);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        values[counter] = std::strtod(out.c_str() + at + key.size(), nullptr);
    }
    return values;
}

std::optional<double> NativeCounter(const std::string& display, const char* name, const char* counter,
                                    const std::string& env, std::int64_t* started = nullptr) {
    const auto values = NativeCounters(display, name, {counter}, env, started);
    return values ? std::optional<double>(values->at(counter)) : std::nullopt;
}

// The native same-work program's spawn to its first presented frame, in seconds, its shaders kept
// in `cache` as the runtime keeps its own.
std::optional<double> NativeFirstFrame(const std::string& display, const std::filesystem::path& cache) {
    std::int64_t started = 0;
    const std::optional<double> at = NativeCounter(display, "BM_NativeFirstFrame", "first_frame_steady_ns",
                                                   fmt::format("ZEPH_NATIVE_GLSL_CACHE='{}'", cache.string()),
                                                   &started);
    if (!at) {
        return std::nullopt;
    }
    return (*at - static_cast<double>(started)) / 1e9;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Side-by-side measures of the runtime and a native program, each repetition's ratio kept.
struct Ratios {
    std::vector<double> runtime;
    std::vector<double> native;
    std::vector<double> ratios;
    void Add(double ours, double theirs) {
        runtime.push_back(ours);
        native.push_back(theirs);
        ratios.push_back(theirs > 0 ? ours / theirs : 0.0);
    }
    double Min() const { return *std::min_element(ratios.begin(), ratios.end()); }
    double Median() const { return ::Median(ratios); }
    double MedianOfFirst() const { return ::Median(runtime); }
    double MedianOfSecond() const { return ::Median(native); }
};

// The runtime a frame-rate run measures, copied into `install`: this build's, or the one
// ZEPH_GAME_FPS_EXE names (an older one, to compare); empty when that cannot be copied.
std::filesystem::path RuntimeUnderTest(const std::filesystem::path& install) {
    const char* other = std::getenv("ZEPH_GAME_FPS_EXE");
    if (other == nullptr || *other == '\0') {
        return EntryTest::InstallCopy(install);
    }
    const auto exe = install / "zeph";
    std::error_code ec;
    std::filesystem::copy_file(other, exe, ec);
    return ec ? std::filesystem::path{} : exe;
}

// The game folder `name` in `games`, or in ZEPH_GAME_FPS_DIR, which keeps it (its log, its caches)
// for a look or a profile by hand.
std::filesystem::path GameFolder(const std::filesystem::path& games, const char* name) {
    const char* kept = std::getenv("ZEPH_GAME_FPS_DIR");
    return kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : games / name;
}

// Args: the frames the second run adds to the first; 1 with the renderer, 0 without.
void BM_GameThroughRuntime(benchmark::State& state) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        state.SkipWithError("needs Xvfb");
        return;
    }
    const auto measured = static_cast<std::uint32_t>(state.range(0));
    const bool renderer = state.range(1) != 0;
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const std::filesystem::path exe = RuntimeUnderTest(install.path());
    if (exe.empty()) {
        state.SkipWithError("cannot copy ZEPH_GAME_FPS_EXE");
        return;
    }
    const auto game = GameFolder(games.path(), "game");
    TestSupport::TempDir nativeCache;
    for (auto _ : state) {
        const Run cold = RunGame(exe, game, server.name(), kShortRun, renderer);
        if (!cold.error.empty()) {
            std::fprintf(stderr, "%s\n", cold.error.c_str());
            state.SkipWithError("a run of the runtime failed (its log is on stderr)");
            return;
        }
        // The native program's first start fills its shader cache, as the runtime's cold run did.
        if (renderer && !NativeFirstFrame(server.name(), nativeCache.path())) {
            state.SkipWithError("the native reference did not start");
            return;
        }
        Ratios start;
        for (int i = 0; i < kWarmRuns; ++i) {
            const std::optional<double> native = renderer ? NativeFirstFrame(server.name(), nativeCache.path())
                                                          : std::optional<double>(1.0);
            const Run warm = RunGame(exe, game, server.name(), kShortRun, renderer);
            if (!native || !warm.error.empty()) {
                std::fprintf(stderr, "%s\n", warm.error.c_str());
                state.SkipWithError("a warm start failed (the runtime's log is on stderr)");
                return;
            }
            start.Add(warm.firstFrameSeconds, *native);
        }
        Ratios plain;
        Ratios sameWork;
        double frameSeconds = 0;
        for (int i = 0; i < kFrameRuns; ++i) {
            std::optional<double> plainFps = 1.0;
            std::optional<double> sameWorkFps = 1.0;
            if (renderer) {
                plainFps = NativeCounter(server.name(), "BM_NativeTriangleFrame", "fps", "");
                sameWorkFps = NativeCounter(server.name(), "BM_NativeSameWorkFrame", "fps", "");
            }
            const Run shorter = RunGame(exe, game, server.name(), kShortRun, renderer);
            const Run longer =
                shorter.error.empty() ? RunGame(exe, game, server.name(), kShortRun + measured, renderer) : shorter;
            if (!plainFps || !sameWorkFps || !longer.error.empty()) {
                std::fprintf(stderr, "%s\n", longer.error.c_str());
                state.SkipWithError("a frame-rate run failed (the runtime's log is on stderr)");
                return;
            }
            const double seconds = (longer.seconds - shorter.seconds) / measured;
            frameSeconds = i == 0 ? seconds : std::min(frameSeconds, seconds);
            // Frame times: the runtime's over the native one's.
            plain.Add(seconds, 1.0 / *plainFps);
            sameWork.Add(seconds, 1.0 / *sameWorkFps);
        }
        state.SetIterationTime(frameSeconds);
        state.counters["fps"] = 1.0 / frameSeconds;
        state.counters["cap_fps"] = kFrameRateCap;
        if (renderer) {
            state.counters["frame_time_x_native_min"] = plain.Min();
            state.counters["frame_time_x_native_median"] = plain.Median();
            state.counters["frame_time_x_same_work_min"] = sameWork.Min();
            state.counters["frame_time_x_same_work_median"] = sameWork.Median();
            state.counters["first_frame_cold_ms"] = cold.firstFrameSeconds * 1e3;
            state.counters["first_frame_warm_ms"] = start.MedianOfFirst() * 1e3;
            state.counters["native_first_frame_warm_ms"] = start.MedianOfSecond() * 1e3;
            state.counters["first_frame_x_native_min"] = start.Min();
            state.counters["first_frame_x_native_median"] = start.Median();
        }
    }
}
BENCHMARK(BM_GameThroughRuntime)
    ->ArgNames({"frames", "renderer"})
    ->Args({2400, 1})
    ->Args({2400, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Vulkan calls per frame of one run under the preloaded counter (vk_call_counts.cpp), between the
// presents `from` and `to`: name to count per frame, empty when the counts did not come.
std::map<std::string, double> ReadCallCounts(const std::filesystem::path& file) {
    std::map<std::string, double> counts;
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) {
        return counts;
    }
    char name[64] = {};
    unsigned long long value = 0;
    while (std::fscanf(f, "%63s %llu", name, &value) == 2) {
        counts[name] = static_cast<double>(value);
    }
    std::fclose(f);
    const auto frames = counts.find("frames");
    if (frames == counts.end() || frames->second <= 0) {
        return {};
    }
    const double n = frames->second;
    counts.erase(frames);
    for (auto& [key, count] : counts) {
        count /= n;
    }
    return counts;
}

std::vector<std::string> CallCountEnv(const std::filesystem::path& file, int from, int to) {
    return {fmt::format("LD_PRELOAD={}", ZEPH_VK_CALL_COUNTS), fmt::format("ZEPH_VK_COUNTS={}", file.string()),
            fmt::format("ZEPH_VK_COUNTS_FROM={}", from), fmt::format("ZEPH_VK_COUNTS_TO={}", to)};
}

// The game's heavy scene through the runtime beside the native program's same frame
// (BM_NativeHeavyFrame): frame time and the CPU time of all threads per frame as ratios to the
// native program's, min and median over kFrameRuns interleaved rounds, each round the native
// measure and then the runtime's two runs of kShortRun and kShortRun + N frames (their difference
// per frame, so that start-up and teardown cancel out). The runtime's threads' CPU per frame, by
// name, goes to stderr as a table beside the native program's whole, in ms and as its share. After
// the rounds, one run of each under the Vulkan call counter gives both streams' barriers, rendering
// passes, descriptor-set binds (those with dynamic offsets apart) and the rest per frame: counters
// and a table on stderr (the timed rounds run without it).
// Arg: N.
void BM_HeavyFrameThroughRuntime(benchmark::State& state) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        state.SkipWithError("needs Xvfb");
        return;
    }
    const auto measured = static_cast<std::uint32_t>(state.range(0));
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const std::filesystem::path exe = RuntimeUnderTest(install.path());
    if (exe.empty()) {
        state.SkipWithError("cannot copy ZEPH_GAME_FPS_EXE");
        return;
    }
    const auto game = GameFolder(games.path(), "heavy");
    const auto runGame = [&](std::uint32_t frames) {
        return RunGame(exe, game, server.name(), frames, true, GameTest::FrameTimes::Off, {}, false, {}, {}, true);
    };
    for (auto _ : state) {
        // The first run fills the shader caches.
        if (const Run cold = runGame(kShortRun); !cold.error.empty()) {
            std::fprintf(stderr, "%s\n", cold.error.c_str());
            state.SkipWithError("a run of the runtime failed (its log is on stderr)");
            return;
        }
        Ratios frame;
        Ratios cpu;
        std::map<std::string, std::vector<double>> threads; // ms per frame, per round
        for (int i = 0; i < kFrameRuns; ++i) {
            const auto native = NativeCounters(server.name(), "BM_NativeHeavyFrame", {"fps", "cpu_ms_per_frame"}, "");
            const Run shorter = runGame(kShortRun);
            const Run longer = shorter.error.empty() ? runGame(kShortRun + measured) : shorter;
            if (!native || !longer.error.empty()) {
                std::fprintf(stderr, "%s\n", longer.error.c_str());
                state.SkipWithError("a frame-rate run failed (the runtime's log is on stderr)");
                return;
            }
            frame.Add((longer.seconds - shorter.seconds) / measured * 1e3, 1e3 / native->at("fps"));
            cpu.Add((longer.cpuSeconds - shorter.cpuSeconds) / measured * 1e3, native->at("cpu_ms_per_frame"));
            for (const auto& [name, seconds] : longer.threadSeconds) {
                const auto was = shorter.threadSeconds.find(name);
                const double before = was == shorter.threadSeconds.end() ? 0.0 : was->second;
                threads[name].push_back((seconds - before) / measured * 1e3);
            }
        }
        state.SetIterationTime(frame.MedianOfFirst() / 1e3);
        state.counters["fps"] = 1e3 / frame.MedianOfFirst();
        state.counters["native_fps"] = 1e3 / frame.MedianOfSecond();
        state.counters["frame_time_x_native_min"] = frame.Min();
        state.counters["frame_time_x_native_median"] = frame.Median();
        state.counters["cpu_ms_per_frame"] = cpu.MedianOfFirst();
        state.counters["native_cpu_ms_per_frame"] = cpu.MedianOfSecond();
        state.counters["cpu_x_native_min"] = cpu.Min();
        state.counters["cpu_x_native_median"] = cpu.Median();
        TestSupport::TempDir countsDir;
        const auto nativeFile = countsDir.path() / "native.txt", runtimeFile = countsDir.path() / "runtime.txt";
        std::string nativeEnv;
        for (const std::string& e : CallCountEnv(nativeFile, 10, 60)) nativeEnv += e + " ";
        const bool nativeCounted = NativeCounters(server.name(), "BM_NativeHeavyFrame", {"fps"}, nativeEnv).has_value();
        const Run counted = RunGame(exe, game, server.name(), kShortRun + 300, true, GameTest::FrameTimes::Off, {},
                                    false, CallCountEnv(runtimeFile, kShortRun + 50, kShortRun + 250), {}, true);
        const auto ours = ReadCallCounts(runtimeFile);
        const auto theirs = ReadCallCounts(nativeFile);
        if (!nativeCounted || !counted.error.empty() || ours.empty() || theirs.empty()) {
            std::fprintf(stderr, "the counted runs gave no counts: %s\n", counted.error.c_str());
        } else {
            std::fprintf(stderr, "Vulkan calls per frame (runtime, native program):\n");
            for (const auto& [name, count] : ours) {
                const auto other = theirs.find(name);
                const double native = other == theirs.end() ? 0.0 : other->second;
                std::fprintf(stderr, "  %-28s %9.1f %9.1f\n", name.c_str(), count, native);
            }
            for (const char* name : {"barriers", "passes", "binds", "dynamic_binds"}) {
                state.counters[fmt::format("{}_per_frame", name)] = ours.count(name) ? ours.at(name) : 0.0;
                state.counters[fmt::format("native_{}_per_frame", name)] = theirs.count(name) ? theirs.at(name) : 0.0;
            }
        }
        std::fprintf(stderr, "CPU per frame by thread (runtime, %d rounds; native program %.2f ms in all):\n",
                     kFrameRuns, cpu.MedianOfSecond());
        std::fprintf(stderr, "  %-28s %9s %9s %9s\n", "thread", "ms", "x_native", "x_nat_min");
        for (auto& [name, values] : threads) {
            values.resize(kFrameRuns, 0.0);
            const double median = Median(values);
            if (median < 0.005) {
                continue;
            }
            const double least = *std::min_element(values.begin(), values.end());
            std::fprintf(stderr, "  %-28s %9.3f %9.3f %9.3f\n", name.c_str(), median, median / cpu.MedianOfSecond(),
                         least / cpu.MedianOfSecond());
        }
    }
}
BENCHMARK(BM_HeavyFrameThroughRuntime)
    ->ArgName("frames")
    ->Arg(600)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The start alone, as BM_GameThroughRuntime measures it (a cold run, then warm starts of the runtime
// and of the native same-work program interleaved), with more warm runs for a steadier median.
// Arg 1 runs the runtime at --debug and prints the start-up timeline of its median warm run to
// stderr: where the runtime's own time goes, step by step.
void BM_FirstFrame(benchmark::State& state) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        state.SkipWithError("needs Xvfb");
        return;
    }
    const bool timeline = state.range(0) != 0;
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    TestSupport::TempDir nativeCache;
    const std::filesystem::path exe = EntryTest::InstallCopy(install.path());
    const auto game = GameFolder(games.path(), "game");
    const std::vector<std::string> options = timeline ? std::vector<std::string>{"--debug"} : std::vector<std::string>{};
    constexpr int kRuns = 9;
    for (auto _ : state) {
        const Run cold = RunGame(exe, game, server.name(), kShortRun, true, GameTest::FrameTimes::Off, {}, false, {},
                                 options);
        if (!cold.error.empty() || !NativeFirstFrame(server.name(), nativeCache.path())) {
            std::fprintf(stderr, "%s\n", cold.error.c_str());
            state.SkipWithError("the cold start failed");
            return;
        }
        Ratios start;
        std::vector<std::string> logs;
        for (int i = 0; i < kRuns; ++i) {
            const std::optional<double> native = NativeFirstFrame(server.name(), nativeCache.path());
            const Run warm = RunGame(exe, game, server.name(), kShortRun, true, GameTest::FrameTimes::Off, {}, false,
                                     {}, options);
            if (!native || !warm.error.empty()) {
                std::fprintf(stderr, "%s\n", warm.error.c_str());
                state.SkipWithError("a warm start failed (the runtime's log is on stderr)");
                return;
            }
            start.Add(warm.firstFrameSeconds, *native);
            logs.push_back(warm.log);
        }
        state.SetIterationTime(start.MedianOfFirst());
        state.counters["first_frame_cold_ms"] = cold.firstFrameSeconds * 1e3;
        state.counters["first_frame_warm_ms"] = start.MedianOfFirst() * 1e3;
        state.counters["native_first_frame_warm_ms"] = start.MedianOfSecond() * 1e3;
        state.counters["first_frame_x_native_min"] = start.Min();
        state.counters["first_frame_x_native_median"] = start.Median();
        if (timeline) {
            // The run whose time is the median's.
            std::size_t median = 0;
            for (std::size_t i = 0; i < logs.size(); ++i) {
                median = start.runtime[i] == start.MedianOfFirst() ? i : median;
            }
            const std::string& log = logs[median];
            for (std::size_t at = log.find("Start-up: "); at != std::string::npos; at = log.find("Start-up: ", at + 1)) {
                std::fprintf(stderr, "%s\n", log.substr(at, log.find('\n', at) - at).c_str());
            }
        }
    }
}
BENCHMARK(BM_FirstFrame)->ArgNames({"timeline"})->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// The game's frame times from its "[stderr] frame N T us" lines, in milliseconds.
std::vector<double> FrameTimes(const std::string& log) {
    std::vector<double> times;
    constexpr std::string_view kLine = "[stderr] frame ";
    for (std::size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
        char* end = nullptr;
        std::strtoul(log.c_str() + at + kLine.size(), &end, 10);
        times.push_back(static_cast<double>(std::strtoull(end, nullptr, 10)) / 1e3);
    }
    return times;
}

// Args: the shader_recompilation value (0 sync, 1 async); 1 for a new vertex program every frame,
// 0 for the same game with its one program (the reference: what the frames cost without compiles).
void BM_NewVertexProgramEachFrame(benchmark::State& state) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        state.SkipWithError("needs Xvfb");
        return;
    }
    constexpr std::uint32_t kFrames = 100;
    const bool async = state.range(0) != 0;
    const bool fresh = state.range(1) != 0;
    TestSupport::TempDir install;
    const auto exe = EntryTest::InstallCopy(install.path());
    const char* kept = std::getenv("ZEPH_GAME_FPS_DIR");
    for (auto _ : state) {
        TestSupport::TempDir games;
        auto game = games.path() / "game";
        if (kept != nullptr && *kept != '\0') {
            game = std::filesystem::path(kept) / fmt::format("{}-{}", async ? "async" : "sync", fresh ? "new" : "same");
        }
        // A fresh user folder: every program is translated in the run.
        std::error_code ec;
        std::filesystem::remove_all(game / "_ostrevel_", ec);
        const Run run = RunGame(exe, game, server.name(), kFrames, true,
                                fresh ? GameTest::FrameTimes::NewProgramEachFrame : GameTest::FrameTimes::SameProgram,
                                async ? "shader_recompilation = async\n" : "shader_recompilation = sync\n");
        std::vector<double> times = FrameTimes(run.log);
        const std::string mode = async ? "Renderer compile mode: async" : "Renderer compile mode: sync";
        if (run.error.empty() && run.log.find(mode) == std::string::npos) {
            std::fprintf(stderr, "no line \"%s\" in the log\n", mode.c_str());
            state.SkipWithError("the renderer did not take the setting");
            return;
        }
        if (!run.error.empty() || times.size() + 1 < kFrames) {
            std::fprintf(stderr, "%s\n%s\n", run.error.c_str(), Tail(run.log).c_str());
            state.SkipWithError("the run failed or timed too few frames (its log is on stderr)");
            return;
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        const double p99 = times[(times.size() * 99 + 99) / 100 - 1];
        state.SetIterationTime(median / 1e3);
        state.counters["median_ms"] = median;
        state.counters["p99_ms"] = p99;
        state.counters["max_ms"] = times.back();
        state.counters["p99_x_median"] = p99 / median;
    }
}
BENCHMARK(BM_NewVertexProgramEachFrame)
    ->ArgNames({"async", "new"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LinearDisplayBuffer600Frames(benchmark::State& state) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        state.SkipWithError("needs Xvfb");
        return;
    }
    constexpr std::uint32_t kFirst = 100, kEarly = 60, kLater = 600;
    TestSupport::TempDir install;
    const auto exe = EntryTest::InstallCopy(install.path());
    for (auto _ : state) {
        TestSupport::TempDir games;
        const Run run = RunGame(exe, games.path() / "game", server.name(), kFirst + kEarly + kLater + 1, true,
                                GameTest::FrameTimes::SameProgram, {}, true);
        const std::vector<double> times = FrameTimes(run.log);
        if (!run.error.empty() || times.size() < kFirst + kEarly + kLater) {
            std::fprintf(stderr, "%s\n%s\n", run.error.c_str(), Tail(run.log).c_str());
            state.SkipWithError("the run failed or timed too few frames (its log is on stderr)");
            return;
        }
        auto mean = [&](std::size_t from, std::size_t count) {
            double sum = 0;
            for (std::size_t i = from; i < from + count; ++i) sum += times[i];
            return sum / static_cast<double>(count);
        };
        const double early = mean(kFirst, kEarly);
        const double later = mean(kFirst + kEarly, kLater);
        state.SetIterationTime(later / 1e3);
        state.counters["early_frame_ms"] = early;
        state.counters["frame_ms_600"] = later;
        state.counters["later_x_early"] = later / early;
    }
}
BENCHMARK(BM_LinearDisplayBuffer600Frames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A debug switch's cost: the game in debug mode with `on` in its environment beside the same game
// with `off`, runs of the two interleaved; the median frame time of frames 60 to 359 of each run (a
// shared machine's stalls fall on single frames), the ratio per pair given as its minimum and
// median.
void DebugSwitchCost(benchmark::State& state, const std::string& on, const std::string& off) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        state.SkipWithError("needs Xvfb");
        return;
    }
    constexpr std::uint32_t kSkipped = 60, kTimed = 300;
    constexpr int kPairs = 5;
    TestSupport::TempDir install;
    const auto exe = EntryTest::InstallCopy(install.path());
    for (auto _ : state) {
        Ratios ratios;
        for (int pair = 0; pair < kPairs; ++pair) {
            double medians[2] = {};
            for (int k = 0; k < 2; ++k) {
                // Alternating which goes first, so that a change of machine load falls on both.
                const bool switched = (k + pair) % 2 == 0;
                TestSupport::TempDir games;
                const Run run = RunGame(exe, games.path() / "game", server.name(), kSkipped + kTimed + 1, true,
                                        GameTest::FrameTimes::SameProgram, {}, false, {switched ? on : off},
                                        {"--debug"});
                const std::vector<double> times = FrameTimes(run.log);
                if (!run.error.empty() || times.size() < kSkipped + kTimed) {
                    std::fprintf(stderr, "%s\n%s\n", run.error.c_str(), Tail(run.log).c_str());
                    state.SkipWithError("the run failed or timed too few frames (its log is on stderr)");
                    return;
                }
                medians[switched ? 0 : 1] = ::Median({times.begin() + kSkipped, times.begin() + kSkipped + kTimed});
            }
            ratios.Add(medians[0], medians[1]);
        }
        state.SetIterationTime(ratios.MedianOfFirst() / 1e3);
        state.counters["on_ms"] = ratios.MedianOfFirst();
        state.counters["off_ms"] = ratios.MedianOfSecond();
        state.counters["ratio_min"] = ratios.Min();
        state.counters["ratio_median"] = ratios.Median();
    }
}

// The GPU profiler at the argument's mode (2: a zone for every draw) beside it off (goal at mode
// 2: 1.05).
void BM_GpuProfiler(benchmark::State& state) {
    DebugSwitchCost(state, fmt::format("ZEPH_GPU_PROF={}", state.range(0)), "ZEPH_GPU_PROF=0");
}
BENCHMARK(BM_GpuProfiler)->ArgName("mode")->Arg(2)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The sampling profiler sampling the game thread and the GPU thread every 0.5 ms beside it off
// (goal: 1.03).
void BM_SamplingProfiler(benchmark::State& state) { DebugSwitchCost(state, "ZEPH_TEMP_PROBE=1", "ZEPH_TEMP_PROBE=0"); }
BENCHMARK(BM_SamplingProfiler)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);


} // namespace