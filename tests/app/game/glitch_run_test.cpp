// A glitch collected from a whole run: the synthetic game writes into the frame memory it has
// just submitted (its arena, described by its range records) from one function of its own; the
// tool library widens the GPU thread's window with the checker's delay, so that the write always
// comes before the GPU thread's copy. The glitch archive's incident is a guard fault taken while
// the game was frozen, its writers point into that function, and its screenshot is half the
// window's size.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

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
namespace fs = std::filesystem;

std::vector<fs::path> GlitchArchives(const fs::path& folder) {
    std::vector<fs::path> glitch;
    for (const fs::path& a : DiagnosticsTest::ArchivesIn(folder)) {
        if (a.filename().string().starts_with("ZEPH-glitch-")) {
            glitch.push_back(a);
        }
    }
    return glitch;
}

// Of the glitch archive holding a guard fault: "frozen", the screenshot's size and the writers'
// pcs, read with Python's zipfile, tarfile and json, the zstd command and Pillow; empty without one.
constexpr const char* kReadGuardFault = R"(
import io, json, subprocess, sys, tarfile, zipfile
from PIL import Image
z = zipfile.ZipFile(sys.argv[1])
stream = z.read(z.infolist()[0])
tar = subprocess.run(['zstd', '-d', '-c', '-q'], input=stream, capture_output=True, check=True).stdout
t = tarfile.open(fileobj=io.BytesIO(tar))
names = [m for m in t.getnames() if m.startswith('boom/') and m.endswith('-guard-fault/incident.json')]
if names:
    d = json.loads(t.extractfile(names[0]).read())
    s = Image.open(io.BytesIO(t.extractfile(names[0][:-len('incident.json')] + 'screen.png').read())).size
    print(d['frozen'], s[0], s[1], *[w['pc'] for w in d['writers']])
)";

std::vector<std::string> GuardFault(const fs::path& archive, const fs::path& script) {
    const DiagnosticsTest::Command c =
        DiagnosticsTest::Shell(fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), archive.string()));
    std::vector<std::string> words;
    std::istringstream in(c.out);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// Whether the kernel gives this process write breakpoints that signal their thread, as the
// runtime's watches need; without them a collected incident names no writers.
bool WriteWatchesAvailable() {
    static std::uint32_t probe = 0;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_addr = reinterpret_cast<std::uint64_t>(&probe);
    attr.bp_type = HW_BREAKPOINT_W;
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.sample_period = 1;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.remove_on_exec = 1;
    attr.sigtrap = 1;
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(static_cast<int>(fd));
    return true;
}

TEST_F(PlayMode, AWriteIntoSubmittedFrameMemoryIsCollectedWithItsWriter) {
    const fs::path game = games_.path() / "arena";
    std::string error;
    std::map<std::string, std::uint64_t> symbols;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::Off,
                                    {.arenaWriter = true, .symbols = &symbols}))
        << error;
    // The function's extent: from its symbol to the next one above it.
    const std::uint64_t begin = symbols.at("arena_write");
    std::uint64_t end = ~0ull;
    for (const auto& [name, at] : symbols) {
        if (at > begin) {
            end = std::min(end, at);
        }
    }
    ASSERT_LT(begin, 0x1000000u) << "the function lies where the game's own code does";

    TestSupport::TempDir out;
    const fs::path log = out.path() / "tool.log";
    const fs::path script = out.path() / "read_guard_fault.py";
    std::ofstream(script) << kReadGuardFault;
    const pid_t pid = Start(game, {std::string("LD_PRELOAD=") + ZEPHSCOPE_TOOL, "ZEPHSCOPE_SCRIPT=boom-delay 20000",
                                   "ZEPHSCOPE_LOG=" + log.string()},
                            {"--debug"});
    ASSERT_GT(pid, 0);
    const std::optional<Window> window = WaitForWindow();
    ASSERT_TRUE(window) << GameTest::GameLog(game);

    // Each collected finding goes into an archive of its own once it is filed.
    const fs::path user = game / "_ostrevel_";
    std::vector<std::string> found;
    GameTest::WaitUntil([&] {
        for (const fs::path& a : GlitchArchives(user)) {
            found = GuardFault(a, script);
            if (!found.empty()) {
                return true;
            }
        }
        return false;
    });
    // The window's size now: the screenshot was taken of what it showed meanwhile.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, EntryTest::FindTopWindow(display_).value_or(*window), &attributes);
    EndGame(pid, game);
    const std::string gameLog = GameTest::GameLog(game);
    EXPECT_NE(gameLog.find("LiveBoom: flags=0x7f trigger=0xff delay_us=20000"), std::string::npos) << gameLog;
    // The handlers the renderer installed after the start stand behind the guard handler again.
    EXPECT_TRUE(std::regex_search(gameLog, std::regex("LiveBoom: arena guard handler moved from place ([2-9]|[1-9]\\d+) to "
                                                      "place 1 of the fault chain")))
        << gameLog;
    ASSERT_GE(found.size(), 3u) << gameLog;
    EXPECT_EQ(found[0], "True") << "the collector held the game";
    EXPECT_EQ(std::stoi(found[1]), attributes.width / 2);
    EXPECT_EQ(std::stoi(found[2]), attributes.height / 2);
    if (!WriteWatchesAvailable()) {
        EXPECT_EQ(found.size(), 3u) << ::testing::PrintToString(found);
        GTEST_SKIP() << "the kernel refuses hardware breakpoint events here: no writers to name";
    }
    ASSERT_GE(found.size(), 4u) << ::testing::PrintToString(found) << gameLog;
    for (std::size_t w = 3; w < found.size(); ++w) {
        // "0x" and the address in the game executable's own form, based at 0x1000000.
        ASSERT_TRUE(found[w].starts_with("0x") && found[w].size() == 10) << found[w];
        const std::uint64_t pc = std::stoull(found[w], nullptr, 16) - 0x1000000;
        EXPECT_GE(pc, begin) << found[w];
        EXPECT_LT(pc, end) << found[w];
    }
}

} // namespace
