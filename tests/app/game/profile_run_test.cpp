// The profiler and the render probe over a whole debug run: the synthetic game whose frames from
// its twentieth on spend about 20 ms each in its function slow_frame_work leaves, in its "session"
// archive, the profiler's samples and texts, whose slow-frame hot spots lie in that function, and
// the render probe's tables, with a row of the GPU thread for every rendered submission and none
// for a thread that did no work in it. A game thread that sleeps after each submission sleeps
// whole while the profiler samples it.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/archive_tools.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

using GameTest::PlayMode;

TEST_F(PlayMode, ADebugRunLeavesTheProfileAndTheRenderProbe) {
    const auto game = games_.path() / "profiled";
    std::map<std::string, std::uint64_t> symbols;
    std::string error;
    // From its slow frame on every frame of the game is slow, until the profiler says it has
    // sampled the game thread in game code often enough that slow_frame_work, where that thread's
    // game code spends nearly all its time, stands out from the little code around it, however
    // seldom a loaded machine lets the sampler run.
    constexpr std::uint32_t kSlowFrame = 20;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::SameProgram,
                                    {.slowFrame = kSlowFrame, .slowFrames = GameTest::kEndless, .symbols = &symbols}))
        << error;
    const pid_t pid = Start(game, {}, {"--debug"});
    ASSERT_GT(pid, 0);
    // Until the GPU thread has recorded draws (the triangle shows once their programs are built).
    EXPECT_TRUE(WaitForTriangle()) << GameTest::GameLog(game);
    EXPECT_TRUE(GameTest::WaitForLog(game, {"Profiler: 128 samples of the game thread in game code"}))
        << GameTest::GameLog(game);
    EndGame(pid, game);
    const std::vector<std::filesystem::path> archives = DiagnosticsTest::ArchivesIn(game / "_ostrevel_");
    ASSERT_EQ(archives.size(), 1u) << GameTest::GameLog(game);
    ASSERT_TRUE(archives[0].filename().string().starts_with("ZEPH-session-"));
    ASSERT_EQ(DiagnosticsTest::Shell("unzip -tq '" + archives[0].string() + "' >/dev/null").status, 0);
    const DiagnosticsTest::ReadBack back = DiagnosticsTest::ReadArchive(archives);
    ASSERT_TRUE(back.ok);
    std::map<std::string, std::string> by_suffix;
    std::vector<std::string> names;
    for (const DiagnosticsTest::Member& m : back.members) {
        names.push_back(m.name);
        for (const char* suffix : {".bin.probe", ".bin.probe.txt", ".bin.slow.txt", ".bin.probe.frames",
                                   ".recorders.csv", ".memory.csv"}) {
            if (m.name.ends_with(suffix)) {
                by_suffix[suffix] = DiagnosticsTest::Unhex(m.hex);
            }
        }
    }
    for (const char* suffix : {".bin.probe", ".bin.probe.txt", ".bin.slow.txt", ".bin.probe.frames", ".recorders.csv"}) {
        ASSERT_TRUE(by_suffix.count(suffix)) << suffix << " in " << ::testing::PrintToString(names);
    }

    const std::string& header = by_suffix[".bin.probe.txt"];
    ASSERT_TRUE(header.starts_with("threads ")) << header;
    const std::string threads = header.substr(8, header.find('\n') - 8);
    EXPECT_FALSE(threads.starts_with("|")) << "the submitting thread has a name: " << threads;
    EXPECT_TRUE(threads.ends_with("|ZEPH GPU")) << threads;
    std::uint64_t samples = 0;
    std::memcpy(&samples, by_suffix[".bin.probe"].data(), 8);
    EXPECT_EQ(by_suffix[".bin.probe"].size(), 8 + 144 * samples);

    // The game thread's hottest code address in no host module lies in slow_frame_work (up to the
    // next symbol). The synthetic program sits beyond the first 256 MiB of its image (the game's
    // sites come first), so its addresses are listed outside the eboot, as whole addresses.
    const std::uint64_t begin = symbols.at("slow_frame_work");
    std::uint64_t end = ~0ull;
    for (const auto& [name, offset] : symbols) {
        if (offset > begin && offset < end) {
            end = offset;
        }
    }
    const std::size_t eboot_at = header.find("\neboot ");
    ASSERT_NE(eboot_at, std::string::npos);
    const std::uint64_t eboot = std::stoull(header.substr(eboot_at + 7), nullptr, 16);
    const std::string& slow = by_suffix[".bin.slow.txt"];
    EXPECT_TRUE(slow.starts_with(fmt::format("{} samples of the game thread in frames longer than 5 ms", samples)));
    const std::size_t outside = slow.find("\noutside the eboot (module, offset):\n");
    ASSERT_NE(outside, std::string::npos) << slow;
    std::istringstream lines_out(slow.substr(outside + 38));
    std::uint64_t count = 0;
    std::string offset_hex, module;
    bool found = false;
    while (!found && lines_out >> count >> offset_hex >> module) {
        found = module == "?";
    }
    ASSERT_TRUE(found) << slow;
    const std::uint64_t pc = std::stoull(offset_hex, nullptr, 16);
    EXPECT_GE(pc - eboot, begin) << std::hex << begin << "\n" << slow;
    EXPECT_LT(pc - eboot, end) << std::hex << end << "\n" << slow;

    // Per submission: the GPU thread's row (the last, slot order) and the draws summing to the
    // game's two; over the run, their state and draw commands counted.
    TestSupport::TempDir dir;
    const auto csv = dir.path() / "recorders.csv";
    std::ofstream(csv, std::ios::binary) << by_suffix[".recorders.csv"];
    const DiagnosticsTest::Command sums = DiagnosticsTest::Shell(
        "python3 -c \"import csv,sys\nrows=list(csv.DictReader(open(sys.argv[1])))\nframes={}\n"
        "for r in rows: frames.setdefault(r['frame'],[]).append(r)\n"
        "for f,rs in frames.items(): print(f, rs[-1]['tid'], sum(int(r['draw_calls']) for r in rs), "
        "sum(int(r['cmd_viewport']) for r in rs), sum(int(r['cmd_draw']) for r in rs))\" '" +
        csv.string() + "'");
    ASSERT_EQ(sums.status, 0);
    std::istringstream lines(sums.out);
    std::uint64_t frame = 0, rendered = 0;
    std::string tid, gpu_tid;
    int draws = 0, viewports = 0, draw_commands = 0, recorded_viewports = 0, recorded_draws = 0;
    while (lines >> frame >> tid >> draws >> viewports >> draw_commands) {
        ++rendered;
        if (gpu_tid.empty()) {
            gpu_tid = tid;
        }
        EXPECT_EQ(tid, gpu_tid) << "frame " << frame;
        EXPECT_EQ(draws, 2) << "frame " << frame;
        recorded_viewports += viewports;
        recorded_draws += draw_commands;
    }
    EXPECT_GE(rendered, 1u);
    // A recorder thread woken for a job that left it nothing to record did no work there.
    const DiagnosticsTest::Command idle = DiagnosticsTest::Shell(
        "python3 -c \"import csv,sys\nrows=list(csv.reader(open(sys.argv[1])))[1:]\n"
        "print(sum(1 for r in rows if all(v == '0' for v in r[4:])))\" '" +
        csv.string() + "'");
    ASSERT_EQ(idle.status, 0);
    EXPECT_EQ(idle.out, "0\n") << "rows without work";
    EXPECT_GT(recorded_viewports, 0);
    EXPECT_GT(recorded_draws, 0);
    EXPECT_NE(GameTest::GameLog(game).find(fmt::format("Render probe: last {} of {} submits;", rendered, rendered)),
              std::string::npos);
}

} // namespace

namespace {

// The executable's functions as {start, end} offsets in its image, by demangled name.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ExecutableFunctions() {
    const DiagnosticsTest::Command listed =
        DiagnosticsTest::Shell(std::string("nm -C --defined-only -n '") + ZEPH_EXECUTABLE + "'");
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    std::istringstream lines(listed.out);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 20 || line[16] != ' ' || line[18] != ' ') {
            continue;
        }
        const std::uint64_t at = std::stoull(line.substr(0, 16), nullptr, 16);
        if (!last.empty() && out[last].second == 0 && at > out[last].first) {
            out[last].second = at;
        }
        if (line[17] == 't' || line[17] == 'T') {
            last = line.substr(19);
            out[last] = {at, 0};
        }
    }
    return out;
}

} // namespace

// A game thread that submits and then sleeps, with the profiler of the debug run sampling it all
// the while (its gate opens 5 ms after each submission): every sleep runs its whole time, and the
// samples taken in the sleeps carry the runtime's chain of the sleep, up from the timer's wait in
// the C library, through the game's code to the runtime's start of the game's thread.
TEST_F(PlayMode, TheProfiledGameThreadSleepsWholeAndItsSamplesCarryTheSleep) {
    const auto game = games_.path() / "sleeper";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::Off,
                                    {.sleepAfterSubmit = 10}))
        << error;
    const pid_t pid = Start(game, {}, {"--debug"});
    ASSERT_GT(pid, 0);
    // The game submits and sleeps until the profiler has sampled its thread often enough, however
    // seldom a loaded machine lets the sampler run; options then ends it, after one more sleep.
    EXPECT_TRUE(GameTest::WaitForLog(game, {"Profiler: 64 samples taken of the game thread"})) << GameTest::GameLog(game);
    // The profile is written with the frame recorder's frames, so the GPU thread must have
    // recorded some: the triangle shows once their programs are built.
    EXPECT_TRUE(WaitForTriangle()) << GameTest::GameLog(game);
    EndGame(pid, game);
    const std::string log = GameTest::GameLog(game);
    const std::regex whole(R"(sleeps ([0-9]+) cut short 0\n)");
    std::smatch sleeps;
    ASSERT_TRUE(std::regex_search(log, sleeps, whole)) << log;
    EXPECT_GE(std::stoul(sleeps[1].str()), 2u) << log;

    const std::vector<std::filesystem::path> archives = DiagnosticsTest::ArchivesIn(game / "_ostrevel_");
    ASSERT_EQ(archives.size(), 1u) << log;
    const DiagnosticsTest::ReadBack back = DiagnosticsTest::ReadArchive(archives);
    ASSERT_TRUE(back.ok);
    std::string probe, header;
    for (const DiagnosticsTest::Member& m : back.members) {
        if (m.name.ends_with(".bin.probe")) {
            probe = DiagnosticsTest::Unhex(m.hex);
        } else if (m.name.ends_with(".bin.probe.txt")) {
            header = DiagnosticsTest::Unhex(m.hex);
        }
    }
    ASSERT_GE(probe.size(), 8u);
    // The executable's load address, from the header's module list (the run starts a copy of it).
    const std::string own = std::filesystem::path(ZEPH_EXECUTABLE).filename().string();
    std::uint64_t base = 0;
    std::istringstream modules(header);
    for (std::string line; std::getline(modules, line);) {
        std::istringstream fields(line);
        std::string word, from, to, path;
        if (fields >> word >> from >> to >> path && word == "module" && std::filesystem::path(path).filename() == own) {
            base = std::stoull(from, nullptr, 16);
        }
    }
    ASSERT_NE(base, 0u) << "the executable holds no sampled frame:\n" << header;

    const auto functions = ExecutableFunctions();
    const auto range_of = [&](std::string_view prefix) {
        for (const auto& [name, range] : functions) {
            if (name.starts_with(prefix)) {
                return std::pair{base + range.first, base + range.second};
            }
        }
        ADD_FAILURE() << prefix << " is not among the executable's functions";
        return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    };
    const auto precise = range_of("Common::PreciseSleep(");
    const std::pair<std::uint64_t, std::uint64_t> posix[] = {range_of("Libraries::Kernel::posix_usleep("),
                                                             range_of("Libraries::Kernel::posix_nanosleep("),
                                                             range_of("Libraries::Kernel::posix_sleep(")};
    // The runtime's start of the game's thread, which runs the game's entry on the game's stack.
    const auto thread_start = range_of("Libraries::Kernel::Thread::RunWrapper(");
    const auto in = [](std::uint64_t a, std::pair<std::uint64_t, std::uint64_t> r) { return a >= r.first && a < r.second; };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> host_modules;
    std::pair<std::uint64_t, std::uint64_t> libc{0, 0};
    std::istringstream listed(header);
    for (std::string line; std::getline(listed, line);) {
        std::istringstream fields(line);
        std::string word, from, to, path;
        if (fields >> word >> from >> to >> path && word == "module") {
            host_modules.emplace_back(std::stoull(from, nullptr, 16), std::stoull(to, nullptr, 16));
            if (std::filesystem::path(path).filename().string().starts_with("libc.so")) {
                libc = host_modules.back();
            }
        }
    }
    const auto in_game = [&](std::uint64_t a) {
        return a != 0 && std::none_of(host_modules.begin(), host_modules.end(), [&](auto r) { return in(a, r); });
    };
    std::uint64_t count = 0;
    std::memcpy(&count, probe.data(), 8);
    ASSERT_EQ(probe.size(), 8 + 144 * count);
    std::uint64_t game_thread = 0, through_sleep = 0, in_wait = 0, to_start = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t pc = 0, frames[14];
        std::uint32_t slot = 0;
        std::memcpy(&pc, probe.data() + 8 + 144 * i + 16, sizeof(pc));
        std::memcpy(frames, probe.data() + 8 + 144 * i + 24, sizeof(frames));
        std::memcpy(&slot, probe.data() + 8 + 144 * i + 136, sizeof(slot));
        if (slot != 0) {
            continue;
        }
        ++game_thread;
        // The timer's sleep, then the platform call the game made, further out; beyond it the
        // game's code (its frame records), and the runtime's start of the thread on its own stack.
        const auto sleep_at = std::find_if(frames, frames + 14, [&](std::uint64_t a) { return in(a, precise); });
        const auto call_at = std::find_if(sleep_at, frames + 14, [&](std::uint64_t a) {
            return std::any_of(std::begin(posix), std::end(posix), [&](auto r) { return in(a, r); });
        });
        if (sleep_at == frames + 14 || call_at == frames + 14) {
            continue;
        }
        ++through_sleep;
        in_wait += in(pc, libc);
        const auto game_at = std::find_if(call_at, frames + 14, in_game);
        to_start += std::any_of(game_at, frames + 14, [&](std::uint64_t a) { return in(a, thread_start); });
    }
    EXPECT_GT(game_thread, 0u);
    EXPECT_GT(through_sleep, 0u) << game_thread << " samples of the game thread";
    // Where it waits, in the C library, the sleep's chain is found as well.
    EXPECT_GT(in_wait, 0u) << through_sleep << " samples in the sleep";
    EXPECT_EQ(to_start, through_sleep);
}
