// Guest programs whose submissions the GPU thread walks itself, through the built runtime: in the
// validation (no renderer) and in play mode with an INDIRECT_BUFFER (the renderer's list of the
// packets it set aside does not describe such a frame), a buffer whose last packet runs past its
// end leaves the labels of the buffers after it; and in play mode at debug level 2 the
// written-memory tracking sees the draws of each submission, so the program's reads of its colour
// target are listed in s4-gpu-written.txt.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/archive_tools.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

constexpr const char* kProgram = R"(
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*map_flexible)(void**, unsigned long, int, int);
int (*k_usleep)(unsigned);
void (*k_exit)(int);

#define CPU_GPU_RW 0x33
#define FIXED 0x10
#define TARGET 0x380000000ull /* a 64 x 64 colour target of four bytes a pixel */
#define TARGET_BYTES 0x4000ul
#define SET_CONTEXT(n) (0xC0006900u | ((n) << 16))

static unsigned cut[6];
static unsigned called[1];
static unsigned cmd[64];
static volatile unsigned long long label;

/* EVENT_WRITE_EOP of `value` into `label`, with the interrupt: written at once. */
static unsigned Eop(unsigned* c, unsigned long long value) {
    const unsigned long long l = (unsigned long long)&label;
    c[0] = 0xC0044700;
    c[1] = 0x504;
    c[2] = (unsigned)l;
    c[3] = ((unsigned)(l >> 32) & 0xFFFF) | (2u << 24) | (2u << 29);
    c[4] = (unsigned)value;
    c[5] = (unsigned)(value >> 32);
    return 6;
}

/* Bounded, so that a label that never comes fails the run instead of hanging it; the first
   frames of play mode wait for the renderer to be made. */
static int LabelComes(unsigned long long value) {
    for (int i = 0; i < 12000 && label != value; ++i) {
        k_usleep(10000);
    }
    return label == value;
}

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
#if CUT
    /* A NOP that claims nine body dwords in a buffer of two (after an INDIRECT_BUFFER of one
       filler with INDIRECT), then a buffer with the label. */
    unsigned n = 0;
#if INDIRECT
    const unsigned long long c = (unsigned long long)called;
    called[0] = 0x80000000;
    cut[n++] = 0xC0023F00;
    cut[n++] = (unsigned)c;
    cut[n++] = (unsigned)(c >> 32) & 0xFFFF;
    cut[n++] = 1;
#endif
    cut[n++] = 0xC0081000;
    cut[n++] = 0;
    const void* addrs[2] = {cut, cmd};
    unsigned sizes[2] = {n * 4, Eop(cmd, 1) * 4};
    submit(2, addrs, sizes, 0, 0);
    k_exit(LabelComes(1) ? 0 : 5);
#else
    void* at = (void*)TARGET;
    if (map_flexible(&at, TARGET_BYTES, CPU_GPU_RW, FIXED) != 0) {
        k_exit(4);
    }
    for (unsigned long long f = 1; f <= FRAMES; ++f) {
        unsigned i = 0;
        cmd[i++] = SET_CONTEXT(1);
        cmd[i++] = 0x8E; /* CB_TARGET_MASK */
        cmd[i++] = 0xF;
        cmd[i++] = SET_CONTEXT(6);
        cmd[i++] = 0x318; /* CB_COLOR0_BASE .. _ATTRIB: 8_8_8_8, 4096 pixels */
        cmd[i++] = (unsigned)(TARGET >> 8);
        cmd[i++] = 7;
        cmd[i++] = 63;
        cmd[i++] = 0;
        cmd[i++] = 0xA << 2;
        cmd[i++] = 0;
        cmd[i++] = 0xC0012D00; /* DRAW_INDEX_AUTO */
        cmd[i++] = 3;
        cmd[i++] = 2;
        i += Eop(cmd + i, f);
        const void* addrs[1] = {cmd};
        unsigned sizes[1] = {i * 4};
        submit(1, addrs, sizes, 0, 0);
        if (!LabelComes(f)) {
            k_exit(5);
        }
        /* This submission's job started after the last one's had ended, which left the target
           watched until this job ends. */
        (void)*(volatile unsigned*)TARGET;
    }
    k_exit(0);
#endif
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport Import(const char* name, const char* library) { return TestSupport::GuestImport(name, library); }

// The game folder of the program built with `flags`.
bool WriteProgram(const std::filesystem::path& game, const char* flags, std::string* error) {
    TestSupport::GuestSource source;
    source.code = kProgram;
    source.extra_flags = flags;
    source.imports = {{"submit", Import("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                      {"map_flexible", Import("sceKernelMapFlexibleMemory", "libkernel")},
                      {"k_usleep", Import("sceKernelUsleep", "libkernel")},
                      {"k_exit", Import("_exit", "libkernel")}};
    source.init = "init";
    return GameTest::WritePlayableProgram(game, std::move(source), PSF(), error);
}

std::string Log(const std::filesystem::path& game) {
    std::error_code ec;
    const auto path = game / "_ostrevel_" / "zeph.log";
    return std::filesystem::exists(path, ec) ? TestSupport::TempDir::Read(path) : std::string();
}

class GpuWalk : public testing::Test {
protected:
    void SetUp() override { exe_ = EntryTest::InstallCopy(install_.path()); }

    // Runs the program built with `flags` in the validation; its exit code.
    int Validate(const char* flags) {
        std::string error;
        EXPECT_TRUE(WriteProgram(game_, flags, &error)) << error;
        const EntryTest::Outcome outcome =
            EntryTest::RunProcess(exe_, {"--validate-runtime", "--game-dir", game_.string()});
        EXPECT_FALSE(outcome.timed_out);
        return outcome.exit_code;
    }

    TestSupport::TempDir install_;
    TestSupport::TempDir games_;
    std::filesystem::path game_ = games_.path() / "game";
    std::filesystem::path exe_;
};

TEST_F(GpuWalk, APacketPastItsBufferEndsOnlyThatBufferInTheValidation) {
    EXPECT_EQ(Validate("-DCUT=1 -DINDIRECT=0"), 0) << "the later buffer's label did not come\n" << Log(game_);
}

class GpuWalkInPlay : public GameTest::PlayMode {
protected:
    // Plays the program built with `flags` to its own exit, which must be clean.
    void Play(const char* flags, const std::vector<std::string>& options) {
        std::string error;
        ASSERT_TRUE(WriteProgram(game_, flags, &error)) << error;
        const pid_t pid = Start(game_, {}, options);
        ASSERT_GT(pid, 0);
        ExpectCleanExit(pid, game_);
    }

    std::filesystem::path game_ = games_.path() / "game";
};

TEST_F(GpuWalkInPlay, APacketPastItsBufferEndsOnlyThatBufferInAFrameWithAnIndirectBuffer) {
    Play("-DCUT=1 -DINDIRECT=1", {});
}

TEST_F(GpuWalkInPlay, TheWrittenMemoryTrackingListsReadsOfADrawsTarget) {
    Play("-DCUT=0 -DFRAMES=40", {"--debug=2"});
    std::string report;
    for (const DiagnosticsTest::Member& m :
         DiagnosticsTest::ReadArchive(DiagnosticsTest::ArchivesIn(game_ / "_ostrevel_")).members) {
        if (m.name == "s4-gpu-written.txt") {
            report = DiagnosticsTest::Unhex(m.hex);
        }
    }
    // A row: rip, module, kind, access, info (the target's CB_COLOR0_INFO), count, first address.
    EXPECT_NE(report.find(" colour read 0x28 "), std::string::npos) << report << "\n" << Log(game_);
}

} // namespace
