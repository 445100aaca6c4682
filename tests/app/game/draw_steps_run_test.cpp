// Guest programs drawing through the built runtime in play mode, for steps of the frame path that
// only the running program's set-up wires: the game's occlusion queries, counted into the result
// blocks of the region its data names, and the look-ahead over a submission, which has the
// pipelines of the draws after the first miss built ahead of them.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/guest_toolchain.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

// The program draws full-screen triangles of a constant colour into 64 x 64 linear targets.
// OCCLUSION: each frame counts the samples of one draw, of none and of one more in three queries
// of its result region, waits for their blocks and writes "occlusion A B C" (the blocks' second
// words) to stderr; it exits 0 once a frame counted 4096 + 1, 1 and 4096 + 1. Else its first
// frame draws into one target, the later ones into that and into two of other formats: three
// pipelines of the same two stages.
constexpr const char* kProgram = R"(
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*map_flexible)(void**, unsigned long, int, int);
int (*k_usleep)(unsigned);
long long (*k_write)(int, const void*, unsigned long long);
void (*k_exit)(int);

#define CPU_GPU_RW 0x33
#define FIXED 0x10
#define AREA 0x270000000ull     /* inside the smallest mirror window */
#define AREA_BYTES 0x20000ul
#define TARGET AREA              /* 64 x 64, four bytes a pixel */
#define VS (AREA + 0x4000)
#define PS (AREA + 0x4100)
#define CONSTANTS (AREA + 0x4200)
#define QUERIES (AREA + 0x8000)  /* the result region: 8 KiB */
#define TARGET2 (AREA + 0xC000)
#define TARGET3 (AREA + 0x10000) /* 64 x 64, eight bytes a pixel */
#define UNORM_8888 (0xAu << 2)
#define SNORM_8888 (0xAu << 2 | 1u << 8)
#define UNORM_16161616 (0xCu << 2)
#define QUERY_AREA 0x46A8E8ull   /* the game's pointer to its result region */
#define SET_CONTEXT(n) (0xC0006900u | ((n) << 16))
#define SET_SH(n) (0xC0007600u | ((n) << 16))
#define SET_UCONFIG(n) (0xC0007900u | ((n) << 16))

/* Full-screen triangle; the colour of the four constants of the V# in s[0:3]. */
static const unsigned vs_words[16] = {0xBEEB03FF, 7, 0x36020081, 0x2C040081, 0x7E020D01, 0x7E040D02,
                                      0xD2820001, 0x03CDED01, 0xD2820002, 0x03CDED02, 0x7E060280, 0x7E0802F2,
                                      0xF80008CF, 0x04030201, 0xBF810000, 0xBF810000};
static const unsigned ps_words[12] = {0xBEEB03FF, 5, 0xC2820100, 0xBF8C007F, 0x7E000204, 0x7E020205,
                                      0x7E040206, 0x7E060207, 0xF800180F, 0x03020100, 0xBF810000, 0xBF810000};
static unsigned cmd[512];
static volatile unsigned long long label;

static unsigned Put(unsigned i, unsigned header, unsigned reg, const unsigned* values, unsigned n) {
    cmd[i++] = header;
    cmd[i++] = reg;
    for (unsigned k = 0; k < n; ++k) {
        cmd[i++] = values[k];
    }
    return i;
}

/* The screen-wide state and both programs. */
static unsigned Setup(unsigned i) {
    const unsigned br = 64u << 16 | 64u, half = 0x42000000u, one = 0x3F800000u;
    const unsigned scissor[2] = {0, br};
    i = Put(i, SET_CONTEXT(2), 0x00C, scissor, 2);
    i = Put(i, SET_CONTEXT(2), 0x081, scissor, 2);
    i = Put(i, SET_CONTEXT(2), 0x090, scissor, 2);
    i = Put(i, SET_CONTEXT(2), 0x094, scissor, 2);
    const unsigned viewport[6] = {half, half, half, half, one, 0};
    i = Put(i, SET_CONTEXT(6), 0x10F, viewport, 6);
    const unsigned zero = 0, input = 2, formats[3] = {4, 0, 9}, copy = 0x00CC0010, clip = 1u << 19, vte = 0x3F;
    i = Put(i, SET_CONTEXT(1), 0x1B1, &zero, 1);
    i = Put(i, SET_CONTEXT(1), 0x1B3, &input, 1);
    i = Put(i, SET_CONTEXT(1), 0x1B4, &input, 1);
    i = Put(i, SET_CONTEXT(3), 0x1C3, formats, 3);
    i = Put(i, SET_CONTEXT(1), 0x200, &zero, 1);
    i = Put(i, SET_CONTEXT(1), 0x202, &copy, 1);
    i = Put(i, SET_CONTEXT(1), 0x204, &clip, 1);
    i = Put(i, SET_CONTEXT(1), 0x205, &zero, 1);
    i = Put(i, SET_CONTEXT(1), 0x206, &vte, 1);
    const unsigned vs[8] = {(unsigned)(VS >> 8), (unsigned)(VS >> 40), 0x41, 4 << 1, 0, 0, 0, 0};
    i = Put(i, SET_SH(8), 0x48, vs, 8);
    const unsigned ps[8] = {(unsigned)(PS >> 8), (unsigned)(PS >> 40), 0x41, 4 << 1, (unsigned)CONSTANTS,
                            (unsigned)(CONSTANTS >> 32), 16, 0x27FAC};
    i = Put(i, SET_SH(8), 0x08, ps, 8);
    const unsigned masks[2] = {0xF, 0xF};
    i = Put(i, SET_CONTEXT(2), 0x08E, masks, 2); /* CB_TARGET_MASK, CB_SHADER_MASK */
    const unsigned list = 4;
    return Put(i, SET_UCONFIG(1), 0x242, &list, 1);
}

/* The triangle into the 64 x 64 target at `target` of the colour format `info`: linear (tile
   index 8), recorded in stream order on the GPU thread, unless TILED, recorded on a seat. */
static unsigned Draw(unsigned i, unsigned long long target, unsigned info) {
    const unsigned colour[6] = {(unsigned)(target >> 8), 7, 63, 0, info, TILED ? 14 : 8};
    i = Put(i, SET_CONTEXT(6), 0x318, colour, 6); /* CB_COLOR0_BASE .. _ATTRIB */
    cmd[i++] = 0xC0012D00; /* DRAW_INDEX_AUTO */
    cmd[i++] = 3;
    cmd[i++] = 2;
    return i;
}

/* EVENT_WRITE of a pipe-statistics dump at `address`: a query's begin, or its end at +8. */
static unsigned Query(unsigned i, unsigned long long address) {
    cmd[i++] = 0xC0024600;
    cmd[i++] = 0x39 | 1u << 8;
    cmd[i++] = (unsigned)address;
    cmd[i++] = (unsigned)(address >> 32);
    return i;
}

/* EVENT_WRITE_EOP of `value` into `label`, with the interrupt. */
static unsigned Eop(unsigned i, unsigned long long value) {
    const unsigned long long l = (unsigned long long)&label;
    cmd[i++] = 0xC0044700;
    cmd[i++] = 0x504;
    cmd[i++] = (unsigned)l;
    cmd[i++] = ((unsigned)(l >> 32) & 0xFFFF) | (2u << 24) | (2u << 29);
    cmd[i++] = (unsigned)value;
    cmd[i++] = (unsigned)(value >> 32);
    return i;
}

static void Submit(unsigned n) {
    const void* addrs[1] = {cmd};
    unsigned sizes[1] = {n * 4};
    submit(1, addrs, sizes, 0, 0);
}

/* Bounded, so that what never comes fails the run instead of hanging it; the first frames of
   play mode wait for the renderer to be made. */
static int Comes(volatile unsigned long long* word, unsigned long long value) {
    for (int i = 0; i < 12000 && *word != value; ++i) {
        k_usleep(10000);
    }
    return *word == value;
}

static char* Number(char* at, unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        *at++ = digits[--n];
    }
    return at;
}

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    void* at = (void*)AREA;
    if (map_flexible(&at, AREA_BYTES, CPU_GPU_RW, FIXED) != 0) {
        k_exit(4);
    }
    unsigned* const words = (unsigned*)AREA;
    for (unsigned k = 0; k < 16; ++k) {
        words[(VS - AREA) / 4 + k] = vs_words[k];
    }
    for (unsigned k = 0; k < 12; ++k) {
        words[(PS - AREA) / 4 + k] = ps_words[k];
    }
    const unsigned colour[4] = {0x3F800000u, 0x3F000000u, 0, 0x3F800000u};
    for (unsigned k = 0; k < 4; ++k) {
        words[(CONSTANTS - AREA) / 4 + k] = colour[k];
    }
#if OCCLUSION
    const unsigned long long image = (unsigned long long)&entry - Param("ENTRY_RVA");
    *(volatile unsigned long long*)(image + QUERY_AREA) = QUERIES;
    volatile unsigned long long* const blocks = (volatile unsigned long long*)QUERIES;
    for (unsigned long long f = 1; f <= 20; ++f) {
        for (unsigned k = 0; k < 3 * 16; ++k) {
            blocks[k] = 0;
        }
        unsigned i = Setup(0);
        i = Query(i, QUERIES);
        i = Draw(i, TARGET, UNORM_8888);
        i = Query(i, QUERIES + 8);
        i = Query(i, QUERIES + 128);
        i = Query(i, QUERIES + 136);
        i = Query(i, QUERIES + 256);
        i = Draw(i, TARGET, UNORM_8888);
        i = Query(i, QUERIES + 264);
        i = Eop(i, f);
        Submit(i);
        if (!Comes(&label, f)) {
            k_exit(5);
        }
        for (unsigned q = 0; q < 3; ++q) {
            if (!Comes(&blocks[q * 16], 1)) {
                k_exit(6);
            }
        }
        char line[96] = "occlusion ";
        char* end = line + 10;
        for (unsigned q = 0; q < 3; ++q) {
            end = Number(end, blocks[q * 16 + 1]);
            *end++ = q < 2 ? ' ' : '\n';
        }
        k_write(2, line, (unsigned long long)(end - line));
        if (blocks[1] == 4097 && blocks[17] == 1 && blocks[33] == 4097) {
            k_exit(0);
        }
    }
    k_exit(7);
#else
    for (unsigned long long f = 1; f <= 4; ++f) {
        unsigned i = Setup(0);
        i = Draw(i, TARGET, UNORM_8888);
        if (f > 1) {
            i = Draw(i, TARGET2, SNORM_8888);
            i = Draw(i, TARGET3, UNORM_16161616);
        }
        i = Eop(i, f);
        Submit(i);
        if (!Comes(&label, f)) {
            k_exit(5);
        }
    }
    k_exit(0);
#endif
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport Import(const char* name, const char* library) { return TestSupport::GuestImport(name, library); }

class DrawSteps : public GameTest::PlayMode {
protected:
    // Plays the program built with `flags` to its own exit, which must be clean.
    void Play(const std::string& flags, const std::vector<std::string>& env, const std::vector<std::string>& options,
              const char* compileMode = "sync") {
        TestSupport::GuestSource source;
        source.code = std::string(TestSupport::kGuestParam) + kProgram;
        source.extra_flags = flags;
        source.imports = {{"submit", Import("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                          {"map_flexible", Import("sceKernelMapFlexibleMemory", "libkernel")},
                          {"k_usleep", Import("sceKernelUsleep", "libkernel")},
                          {"k_write", Import("sceKernelWrite", "libkernel")},
                          {"k_exit", Import("_exit", "libkernel")}};
        source.imports.merge(TestSupport::GuestFileImports());
        source.init = "init";
        std::string error;
        ASSERT_TRUE(GameTest::WritePlayableProgram(game_, std::move(source), PSF(), &error)) << error;
        // With "sync" each draw waits for what it compiles, so that every frame draws all it holds.
        games_.Write(game_ / "_ostrevel_" / "settings" / "config.cfg",
                     fmt::format("shader_recompilation = {}\n", compileMode));
        const pid_t pid = Start(game_, env, options);
        ASSERT_GT(pid, 0);
        ExpectCleanExit(pid, game_);
    }

    std::filesystem::path game_ = games_.path() / "game";
};

// The frame's three queries in the region the game's data names come back as its result blocks:
// one and the count plus one, 4096 samples for a draw over the whole target, none for no draw.
TEST_F(DrawSteps, TheGamesOcclusionQueriesCountIntoItsResultBlocks) {
    Play("-DOCCLUSION=1 -DTILED=0", {}, {});
    const std::string log = GameTest::GameLog(game_);
    EXPECT_NE(log.find("occlusion 4097 1 4097"), std::string::npos) << log;
}

// The second frame's first pipeline miss starts the look-ahead, which has the pipelines of that
// draw and the one after it built ahead of them, and the draws use them; only the first frame's
// pipeline was built for its draw. On the GPU thread the look-ahead covers the rest of the
// submission, on a seat the rest of its block.
TEST_F(DrawSteps, TheLookAheadBuildsTheSubmissionsPipelinesAheadOfTheirDraws) {
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "on a seat" : "on the GPU thread");
        game_ = games_.path() / (tiled ? "tiled" : "linear");
        Play(tiled ? "-DOCCLUSION=0 -DTILED=1" : "-DOCCLUSION=0 -DTILED=0",
             {"ZEPH_SHADER_PATH=monolithic", "ZEPH_TEMP_PIPELOG=1"}, {"--debug"});
        const std::string log = GameTest::GameLog(game_);
        std::smatch line;
        ASSERT_TRUE(std::regex_search(log, line, std::regex("TEMP pipelines: [^\n]*"))) << log;
        EXPECT_NE(line.str().find(" ahead 2 (2"), std::string::npos) << line.str();
        EXPECT_NE(line.str().find(" miss 1 (1"), std::string::npos) << line.str();
        // The look-ahead asked for the first frame's two stages under the keys their draw asks
        // for: each was translated once.
        EXPECT_NE(log.find("Renderer stage compiles: 2 translated,"), std::string::npos) << log;
    }
}

// A start that finds its stages in the shader cache, in the default compile mode: the look-ahead's
// request for the first draw's stages is what the draw then waits for, so each stage is loaded
// from the cache once.
TEST_F(DrawSteps, AStartWithCachedStagesLoadsEachStageOnce) {
    const std::vector<std::string> env = {"ZEPH_SHADER_PATH=monolithic", "ZEPH_JIT_ONCE=1"};
    Play("-DOCCLUSION=0 -DTILED=0", env, {"--debug"});
    Play("-DOCCLUSION=0 -DTILED=0", env, {"--debug"}, "async");
    const std::string log = GameTest::GameLog(game_);
    const std::string line = "Renderer stage compiles: ";
    const std::size_t last = log.rfind(line);
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_EQ(log.substr(last, log.find('\n', last) - last),
              line + "0 translated, 2 from cached SPIR-V, 0 from cached driver binaries");
}

} // namespace
