// The debug report of a whole run: the synthetic game in debug mode leaves one "session" archive
// whose frames file holds a record for every frame the GPU thread rendered, with the flips and
// presents of the run, and the video trace's three tables; without debug mode no archive is
// written; a job whose walk waited on memory carries the wait in its record.
#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/archive_tools.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

template <typename T>
T At(const std::string& bytes, std::size_t offset) {
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof(v));
    return v;
}

using GameTest::PlayMode;

TEST_F(PlayMode, ADebugRunLeavesItsSessionArchive) {
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "--debug" : "no debug level");
        const auto game = games_.path() / (debug ? "debug" : "plain");
        std::string error;
        ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error)) << error;
        const pid_t pid = Start(game, {}, debug ? std::vector<std::string>{"--debug"} : std::vector<std::string>{});
        ASSERT_GT(pid, 0);
        // Once the triangle shows, the GPU thread has rendered frames and the presenter shown them.
        EXPECT_TRUE(WaitForTriangle()) << GameTest::GameLog(game);
        EndGame(pid, game);
        const std::vector<std::filesystem::path> archives = DiagnosticsTest::ArchivesIn(game / "_ostrevel_");
        if (!debug) {
            EXPECT_TRUE(archives.empty());
            continue;
        }
        ASSERT_EQ(archives.size(), 1u) << GameTest::GameLog(game);
        EXPECT_TRUE(archives[0].filename().string().starts_with("ZEPH-session-"));
        EXPECT_EQ(DiagnosticsTest::Shell("unzip -tq '" + archives[0].string() + "' >/dev/null").status, 0);
        const DiagnosticsTest::ReadBack back = DiagnosticsTest::ReadArchive(archives);
        ASSERT_TRUE(back.ok);
        std::string f;
        std::vector<std::string> names;
        for (const DiagnosticsTest::Member& m : back.members) {
            names.push_back(m.name);
            if (m.name.starts_with("frames-") && m.name.ends_with(".bin")) {
                f = DiagnosticsTest::Unhex(m.hex);
            }
        }
        for (const char* table : {"video-trace.csv", "video-audio-trace.csv", "video-audio-flow.csv"}) {
            EXPECT_NE(std::find(names.begin(), names.end(), table), names.end()) << table;
        }
        ASSERT_GE(f.size(), 56u) << ::testing::PrintToString(names);
        EXPECT_EQ(f.substr(0, 8), "ZEPHFRM2");
        EXPECT_EQ(At<std::uint32_t>(f, 8), 192u);
        EXPECT_EQ(At<std::uint32_t>(f, 12), 32u);
        EXPECT_EQ(At<std::uint32_t>(f, 16), 24u);
        EXPECT_EQ(At<std::uint32_t>(f, 20), 56u);
        const std::uint64_t n[4] = {At<std::uint64_t>(f, 24), At<std::uint64_t>(f, 32), At<std::uint64_t>(f, 40),
                                    At<std::uint64_t>(f, 48)};
        // The GPU thread may still be behind the game when it exits: every frame it rendered is
        // there, numbered from the first submission on.
        EXPECT_GE(n[0], 1u);
        EXPECT_NE(GameTest::GameLog(game).find(fmt::format("Frame recorder: {} frames, {} flips, {} presents", n[0],
                                                           n[1], n[2])),
                  std::string::npos);
        EXPECT_GT(n[1], 0u) << "flips";
        EXPECT_GT(n[2], 0u) << "presents";
        ASSERT_EQ(f.size(), 56 + 192 * n[0] + 32 * n[1] + 24 * n[2] + 56 * n[3]);
        // The renderer compiled the game's programs to draw the triangle, and its frames took
        // time on the CPU, whole submissions.
        EXPECT_GE(n[3], 2u) << "compiles";
        float submitMs = 0;
        std::uint64_t compilesOfFrames = 0;
        for (std::uint64_t k = 0; k < n[0]; ++k) {
            const std::size_t record = 56 + 192 * k;
            EXPECT_EQ(At<std::uint64_t>(f, record), k + 1) << "every submission, oldest first";
            if (k > 0) {
                EXPECT_GT(At<float>(f, record + 48), 0.0f) << "the game thread's CPU time of frame " << k;
            }
            submitMs += At<float>(f, record + 76 + 7 * 4);
            compilesOfFrames += At<std::uint32_t>(f, record + 156);
        }
        EXPECT_GT(submitMs, 0.0f) << "the renderer's submission phase";
        const std::size_t compiles = 56 + 192 * n[0] + 32 * n[1] + 24 * n[2];
        std::uint64_t lastSubmit = 0;
        for (std::uint64_t k = 0; k < n[3]; ++k) {
            const std::size_t record = compiles + 56 * k;
            const std::uint64_t submit = At<std::uint64_t>(f, record);
            EXPECT_GE(submit, std::max<std::uint64_t>(lastSubmit, 1)) << "handed over at a submission, in order";
            EXPECT_LE(submit, n[0] + 1) << "at most the submission the GPU thread was in at the exit";
            lastSubmit = submit;
            EXPECT_NE(At<std::uint64_t>(f, record + 8), 0u) << "the compiled program's address";
            EXPECT_GT(At<std::uint32_t>(f, record + 8 + 28), 0u) << "its duration in microseconds";
        }
        // Each frame record counts the compiles handed over with it; the frame the GPU thread was
        // in at the exit may have handed over its own before it was counted.
        EXPECT_GE(compilesOfFrames, 2u);
        EXPECT_LE(compilesOfFrames, n[3]);
    }
}

// A validation at debug level 2 lists CPU accesses to GPU-written memory in s4-gpu-written.txt;
// the run's end at the first graphics call the validation does not build (or at the game's exit)
// hands the list to the session archive, as the main loop's exit does, and leaves no file behind.
TEST(ValidationReports, TheGpuWrittenListGoesToTheSessionArchiveWhenTheValidationEnds) {
    constexpr const char* kProgram = R"(
int (*k_open)(const char*, int, unsigned short);
int (*k_close)(int);
int (*k_usleep)(unsigned);
int (*draw)(void*, unsigned, unsigned);
void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    /* Once the list has been written the first time, the first graphics call ends the run. */
    int fd;
    while ((fd = k_open("/app0/_ostrevel_/s4-gpu-written.txt", 0, 0)) < 0) {
        k_usleep(10000);
    }
    k_close(fd);
    draw(0, 0, 0);
}
int init(void) { return 0; }
)";
    TestSupport::GuestSource source;
    source.code = kProgram;
    source.imports = {{"k_open", TestSupport::GuestImport("sceKernelOpen")},
                      {"k_close", TestSupport::GuestImport("sceKernelClose")},
                      {"k_usleep", TestSupport::GuestImport("sceKernelUsleep")},
                      {"draw", TestSupport::GuestImport("sceGnmDrawIndexAuto", "libSceGnmDriver")}};
    source.init = "init";
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const EntryTest::GameRun run = EntryTest::RunGame(source, install, games, true, "--debug=2");
    ASSERT_FALSE(run.outcome.timed_out) << run.log;
    EXPECT_EQ(run.outcome.exit_code, 2) << run.log;
    EXPECT_TRUE(EntryTest::BoundaryLine(run.log).starts_with("RUNTIME_GRAPHICS_BOUNDARY sceGnmDrawIndexAuto")) << run.log;
    const std::filesystem::path user = run.game / "_ostrevel_";
    EXPECT_FALSE(std::filesystem::exists(user / "s4-gpu-written.txt"));
    const std::vector<std::filesystem::path> archives = DiagnosticsTest::ArchivesIn(user);
    ASSERT_EQ(archives.size(), 1u) << run.log;
    const DiagnosticsTest::ReadBack back = DiagnosticsTest::ReadArchive(archives);
    ASSERT_TRUE(back.ok);
    std::vector<std::string> names;
    for (const DiagnosticsTest::Member& m : back.members) {
        names.push_back(m.name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "s4-gpu-written.txt"), names.end())
        << ::testing::PrintToString(names);
}

// A game that submits more than the frame ring holds and ends once the GPU thread has done its
// last submission: its frames file holds the newest 65,536 frame records, the oldest included.
TEST_F(PlayMode, AFullFrameRingIsFiledWholeWhenItsWriterHasStopped) {
    constexpr const char* kProgram = R"(
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*k_usleep)(unsigned);
void (*k_exit)(int);

static unsigned nop[2] = {0xC0001000, 0};
static unsigned last[6];
static volatile unsigned long long label;

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    const void* addrs[1] = {nop};
    unsigned sizes[1] = {sizeof(nop)};
    for (unsigned f = 1; f < SUBMITS; ++f) {
        submit(1, addrs, sizes, 0, 0);
    }
    /* The last one writes its number into `label` at its end of pipe. */
    const unsigned long long l = (unsigned long long)&label;
    last[0] = 0xC0044700;
    last[1] = 0x504;
    last[2] = (unsigned)l;
    last[3] = ((unsigned)(l >> 32) & 0xFFFF) | (2u << 24) | (2u << 29);
    last[4] = SUBMITS;
    last[5] = 0;
    addrs[0] = last;
    sizes[0] = sizeof(last);
    submit(1, addrs, sizes, 0, 0);
    while (label != SUBMITS) {
        k_usleep(1000);
    }
    k_exit(0);
}
int init(void) { return 0; }
)";
    constexpr std::uint64_t kRing = 65'536;
    constexpr std::uint64_t kSubmits = kRing + 100;
    const auto game = games_.path() / "ring";
    TestSupport::GuestSource source;
    source.code = kProgram;
    source.extra_flags = fmt::format("-DSUBMITS={}", kSubmits);
    source.imports = {{"submit", TestSupport::GuestImport("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                      {"k_usleep", TestSupport::GuestImport("sceKernelUsleep")},
                      {"k_exit", TestSupport::GuestImport("_exit")}};
    source.init = "init";
    std::string error;
    ASSERT_TRUE(GameTest::WritePlayableProgram(game, std::move(source), PSF(), &error)) << error;
    // Without a renderer each submission is one quick job of the GPU thread.
    const pid_t pid = Start(game, {"ZEPH_NULL_GPU=1"}, {"--debug"});
    ASSERT_GT(pid, 0);
    ExpectCleanExit(pid, game);
    const std::vector<std::filesystem::path> archives = DiagnosticsTest::ArchivesIn(game / "_ostrevel_");
    ASSERT_EQ(archives.size(), 1u) << GameTest::GameLog(game);
    const DiagnosticsTest::ReadBack back = DiagnosticsTest::ReadArchive(archives);
    ASSERT_TRUE(back.ok);
    std::string f;
    for (const DiagnosticsTest::Member& m : back.members) {
        if (m.name.starts_with("frames-") && m.name.ends_with(".bin")) {
            f = DiagnosticsTest::Unhex(m.hex);
        }
    }
    ASSERT_GE(f.size(), 56u);
    ASSERT_EQ(At<std::uint64_t>(f, 24), kRing) << "frame records";
    ASSERT_GE(f.size(), 56 + 192 * kRing);
    EXPECT_EQ(At<std::uint64_t>(f, 56), kSubmits - kRing + 1) << "the oldest record the ring holds";
    EXPECT_EQ(At<std::uint64_t>(f, 56 + 192 * (kRing - 1)), kSubmits) << "the last submission";
}

// A debug run writes the GPU thread's statistics once a second: its frames and their times with
// the display's vblank ticks and flips, the renderer's phases, and the renderer's memory.
TEST_F(PlayMode, ADebugRunWritesTheGpuThreadsStatisticsOnceASecond) {
    const auto game = games_.path() / "statistics";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error)) << error;
    const pid_t pid = Start(game, {}, {"--debug"});
    ASSERT_GT(pid, 0);
    const std::regex frames(R"(TEMP gpu thread: [1-9]\d* frames/s; .* vblank loops [1-9]\d* flips [1-9]\d*; )");
    EXPECT_TRUE(GameTest::WaitUntil([&] {
        const std::string log = GameTest::GameLog(game);
        return std::regex_search(log, frames) &&
               log.find("TEMP render phases ms/frame: beginframe ") != std::string::npos &&
               log.find("TEMP vram MB: mirror ") != std::string::npos;
    })) << GameTest::GameLog(game);
    EndGame(pid, game);
}

// A submission whose WAIT_REG_MEM never sees its value: the wait gives up after its bound, and the
// job's record in the frames file carries it.
constexpr const char* kWaitingProgram = R"(
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*k_usleep)(unsigned);
void (*k_exit)(int);

static unsigned cmd[32];
static volatile unsigned never; /* stays 0: the wait below gives up */
static volatile unsigned long long label;

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    const unsigned long long w = (unsigned long long)&never;
    const unsigned long long l = (unsigned long long)&label;
    unsigned i = 0;
    cmd[i++] = 0xC0053C00; /* WAIT_REG_MEM: memory, equal to 1 */
    cmd[i++] = 3 | 0x10;
    cmd[i++] = (unsigned)w;
    cmd[i++] = (unsigned)(w >> 32);
    cmd[i++] = 1;
    cmd[i++] = 0xFFFFFFFF;
    cmd[i++] = 10;
    cmd[i++] = 0xC0044700; /* EVENT_WRITE_EOP of 1 into the label, with the interrupt */
    cmd[i++] = 0x504;
    cmd[i++] = (unsigned)l;
    cmd[i++] = ((unsigned)(l >> 32) & 0xFFFF) | (2u << 24) | (2u << 29);
    cmd[i++] = 1;
    cmd[i++] = 0;
    const void* addrs[1] = {cmd};
    unsigned sizes[1] = {i * 4};
    submit(1, addrs, sizes, 0, 0);
    /* Bounded, so that a label that never comes fails the run instead of hanging it. */
    for (int n = 0; n < 12000 && label != 1; ++n) {
        k_usleep(10000);
    }
    k_exit(label == 1 ? 0 : 5);
}
int init(void) { return 0; }
)";

TEST_F(PlayMode, AWaitOnMemoryIsInItsJobsRecord) {
    const std::filesystem::path game = games_.path() / "waiting";
    TestSupport::GuestSource source;
    source.code = kWaitingProgram;
    source.imports = {{"submit", TestSupport::GuestImport("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                      {"k_usleep", TestSupport::GuestImport("sceKernelUsleep", "libkernel")},
                      {"k_exit", TestSupport::GuestImport("_exit", "libkernel")}};
    source.init = "init";
    std::string error;
    ASSERT_TRUE(GameTest::WritePlayableProgram(game, std::move(source), PSF(), &error)) << error;
    const pid_t pid = Start(game, {}, {"--debug"});
    ASSERT_GT(pid, 0);
    ExpectCleanExit(pid, game);

    std::string frames;
    for (const DiagnosticsTest::Member& m :
         DiagnosticsTest::ReadArchive(DiagnosticsTest::ArchivesIn(game / "_ostrevel_")).members) {
        if (m.name.starts_with("frames-") && m.name.ends_with(".bin")) {
            frames = DiagnosticsTest::Unhex(m.hex);
        }
    }
    ASSERT_GE(frames.size(), 56u + 192u);
    ASSERT_EQ(At<std::uint64_t>(frames, 24), 1u) << "one job";
    const std::size_t record = 56;
    EXPECT_EQ(At<std::uint64_t>(frames, record), 1u) << "submission 1";
    EXPECT_EQ(At<std::uint32_t>(frames, record + 164), 1u) << "one wait";
    // The wait gave up after its bound of five seconds.
    EXPECT_GE(At<float>(frames, record + 144), 4000.0f);
}

} // namespace
