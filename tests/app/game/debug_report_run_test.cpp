// The debug report of a whole run: the synthetic game in debug mode leaves one "session" archive
// whose frames file holds a record for every frame the GPU thread rendered, with the flips and
// presents of the run, and the video trace's three tables; without debug mode no archive is
// written; a job whose walk waited on memory carries the wait in its record; a decoded picture the
// game names as displayed is traced from its submission to its render.
#include <algorithm>
#include <array>
#include <cstring>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/archive_tools.h"
#include "h264_clip.h"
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

// For the end of a guest program that declares submit, k_usleep, k_exit, cmd and label:
// SubmitAndExitOnLabel(i) ends cmd's first i dwords with an end-of-pipe write of 1 into the label
// (with the interrupt), submits them, and exits 0 once the label holds it.
constexpr const char* kSubmitAndExitOnLabel = R"(
static void SubmitAndExitOnLabel(unsigned i) {
    const unsigned long long l = (unsigned long long)&label;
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
)";

// A submission whose WAIT_REG_MEM never sees its value: the wait gives up after its bound, and the
// job's record in the frames file carries it.
constexpr const char* kWaitingProgram = R"(
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*k_usleep)(unsigned);
void (*k_exit)(int);

static unsigned cmd[32];
static volatile unsigned never; /* stays 0: the wait below gives up */
static volatile unsigned long long label;
static void SubmitAndExitOnLabel(unsigned i);

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    const unsigned long long w = (unsigned long long)&never;
    unsigned i = 0;
    cmd[i++] = 0xC0053C00; /* WAIT_REG_MEM: memory, equal to 1 */
    cmd[i++] = 3 | 0x10;
    cmd[i++] = (unsigned)w;
    cmd[i++] = (unsigned)(w >> 32);
    cmd[i++] = 1;
    cmd[i++] = 0xFFFFFFFF;
    cmd[i++] = 10;
    SubmitAndExitOnLabel(i);
}
int init(void) { return 0; }
)";

TEST_F(PlayMode, AWaitOnMemoryIsInItsJobsRecord) {
    const std::filesystem::path game = games_.path() / "waiting";
    TestSupport::GuestSource source;
    source.code = std::string(kWaitingProgram) + kSubmitAndExitOnLabel;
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

// A program that decodes a short clip into one picture buffer, names that buffer in the game's
// displayed-buffer words and submits one buffer with an end-of-pipe label; it exits 0 once the
// label has come. CLIP_UNITS and the arrays before the program are the clip's access units.
constexpr const char* kDisplayingProgram = R"(
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*vd_create)(const void*, const void*, void*);
int (*vd_decode)(void*, const void*, void*, void*);
int (*vd_flush)(void*, void*, void*);
int (*k_usleep)(unsigned);
void (*k_exit)(int);

#define DISPLAYED 0x1A794F8ull /* the displayed buffer's address words: bits 8-39, then 40-45 */

static unsigned char picture[64 * 64 * 3 / 2] __attribute__((aligned(256)));
static unsigned cmd[16];
static volatile unsigned long long label;
static void SubmitAndExitOnLabel(unsigned i);

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    unsigned long long ctrl[3] = {24, 0, 0};
    if (vd_create(0, 0, ctrl) != 0) {
        k_exit(4);
    }
    unsigned long long frame[3] = {24, (unsigned long long)picture, sizeof(picture)};
    unsigned long long info[11];
    unsigned decoded = 0;
    for (unsigned u = 0; u < CLIP_UNITS; ++u) {
        unsigned long long input[6] = {48, (unsigned long long)clip_units[u], clip_sizes[u], u, u, 0};
        info[0] = sizeof(info);
        info[1] = 0;
        if (vd_decode(ctrl, input, frame, info) == 0 && (unsigned)info[1] != 0) {
            ++decoded;
        }
    }
    for (unsigned k = 0; k < 8 && decoded == 0; ++k) {
        info[1] = 0;
        if (vd_flush(ctrl, frame, info) == 0 && (unsigned)info[1] != 0) {
            ++decoded;
        }
    }
    if (decoded == 0) {
        k_exit(6);
    }
    const unsigned long long image = (unsigned long long)&entry - Param("ENTRY_RVA");
    const unsigned long long at = (unsigned long long)picture;
    volatile unsigned* const words = (volatile unsigned*)(image + DISPLAYED);
    words[0] = (unsigned)(at >> 8);
    words[1] = (unsigned)(at >> 40) & 0x3F;
    SubmitAndExitOnLabel(0);
}
int init(void) { return 0; }
)";

// The clip's access units as C arrays, in front of the program.
std::string ClipArrays(const VideodecTest::Clip& clip) {
    std::string out;
    for (std::size_t u = 0; u < clip.units.size(); ++u) {
        out += fmt::format("static const unsigned char unit{}[] = {{", u);
        for (const std::uint8_t b : clip.units[u]) {
            out += fmt::format("{},", b);
        }
        out += "};\n";
    }
    out += fmt::format("#define CLIP_UNITS {}u\nstatic const unsigned char* const clip_units[] = {{", clip.units.size());
    for (std::size_t u = 0; u < clip.units.size(); ++u) {
        out += fmt::format("unit{},", u);
    }
    out += "};\nstatic const unsigned clip_sizes[] = {";
    for (const auto& unit : clip.units) {
        out += fmt::format("{}u,", unit.size());
    }
    return out + "};\n";
}

// The rows of video-trace.csv of kind `kind`, as {address, serial, tag}.
std::vector<std::array<std::uint64_t, 3>> TraceRows(const std::string& table, std::uint64_t kind) {
    std::vector<std::array<std::uint64_t, 3>> rows;
    std::istringstream in(table);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::uint64_t f[8]{};
        std::istringstream fields(line);
        std::string field;
        for (int k = 0; k < 8 && std::getline(fields, field, ','); ++k) {
            f[k] = std::stoull(field);
        }
        if (f[4] == kind) {
            rows.push_back({f[1], f[2], f[3]});
        }
    }
    return rows;
}

// With the video trace on, the submission of a frame whose displayed buffer holds a decoded
// picture records the picture's serial (kind 1), and its render records the serial it finds then
// beside the one of the submission (kind 2).
TEST_F(PlayMode, TheVideoTraceFollowsTheDisplayedPictureToItsRender) {
    std::string error;
    const std::optional<VideodecTest::Clip> clip = VideodecTest::EncodeClip(64, 64, 3, &error);
    if (!clip) {
        GTEST_SKIP() << error;
    }
    const std::filesystem::path game = games_.path() / "displaying";
    TestSupport::GuestSource source;
    source.code = ClipArrays(*clip) + TestSupport::kGuestParam + kDisplayingProgram + kSubmitAndExitOnLabel;
    source.imports = {{"submit", TestSupport::GuestImport("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                      {"vd_create", TestSupport::GuestImport("sceVideodecCreateDecoder", "libSceVideodec")},
                      {"vd_decode", TestSupport::GuestImport("sceVideodecDecode", "libSceVideodec")},
                      {"vd_flush", TestSupport::GuestImport("sceVideodecFlush", "libSceVideodec")},
                      {"k_usleep", TestSupport::GuestImport("sceKernelUsleep", "libkernel")},
                      {"k_exit", TestSupport::GuestImport("_exit", "libkernel")}};
    source.imports.merge(TestSupport::GuestFileImports());
    source.init = "init";
    ASSERT_TRUE(GameTest::WritePlayableProgram(game, std::move(source), PSF(), &error)) << error;
    const pid_t pid = Start(game, {}, {"--debug"});
    ASSERT_GT(pid, 0);
    ExpectCleanExit(pid, game);

    std::string table;
    for (const DiagnosticsTest::Member& m :
         DiagnosticsTest::ReadArchive(DiagnosticsTest::ArchivesIn(game / "_ostrevel_")).members) {
        if (m.name == "video-trace.csv") {
            table = DiagnosticsTest::Unhex(m.hex);
        }
    }
    const auto decoded = TraceRows(table, 0);
    const auto submitted = TraceRows(table, 1);
    const auto rendered = TraceRows(table, 2);
    ASSERT_FALSE(decoded.empty()) << table << GameTest::GameLog(game);
    ASSERT_EQ(submitted.size(), 1u) << table;
    ASSERT_EQ(rendered.size(), 1u) << table;
    const std::uint64_t picture = decoded.back()[0];
    EXPECT_EQ(submitted[0][0], picture);
    EXPECT_NE(submitted[0][1], 0u) << "the picture's serial";
    EXPECT_EQ(rendered[0], (std::array<std::uint64_t, 3>{picture, submitted[0][1], submitted[0][1]}));
}

} // namespace
