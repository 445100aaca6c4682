// System flexible memory that a guest program maps for the GPU without an address, in play mode on
// an X screen of its own: a dispatch copies from it and another stores into it, and the program
// ends with 0 once its own CPU reads show both. Memory the GPU cannot reach would read zeros and
// lose the store, and the program would go on submitting until the hang guard.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

// Guest C source kept as text does the checking and reports through its exit code, while the host
// test builds it into a game folder, starts it on a private X server and waits. Each round submits
// one command buffer with two dispatches: one copies 256 bytes from the system mapping to offset
// 0x2000 of the plain flexible mapping, the other copies from offset 0x1000 of the plain mapping
// into the system one. The round number, written at the end of the pipe, tells the CPU when to
// compare. A mismatch starts another round, so once both mappings succeed the guest has no failing
// exit of its own.
constexpr const char* kProgram = R"(
int (*map_flexible)(void**, unsigned long, int, int);
int (*map_system)(void**, unsigned long, int, int, const char*);
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*k_usleep)(unsigned);
void (*k_exit)(int);

#define CPU_GPU_RW 0x33
#define AREA_BYTES 0x10000ul
#define RAW_DWORDS ((4u << 15) | (4u << 12) | 0xFAC)

/* v_lshlrev_b32 v1, 2, v0 / buffer_load_format_x v2, v1, s[0:3], 0 offen / s_waitcnt vmcnt(0)
   buffer_store_format_x v2, v1, s[4:7], 0 offen / s_waitcnt vmcnt(0) / s_endpgm, behind the
   program header: copies dword i of the V# in user data 0-3 to dword i of the V# in 4-7. */
static const unsigned kLoadStore[] = {0xBEEB03FF, 4,          0x34020082, 0xE0001000, 0x80000201,
                                      0xBF8C0F70, 0xE0101000, 0x80010201, 0xBF8C0F70, 0xBF810000};

static unsigned cmd[128];

static unsigned Dispatch(unsigned* c, unsigned long long program, unsigned long long from, unsigned long long to) {
    unsigned i = 0;
    c[i++] = 0xC0037600; /* SET_SH_REG: 64 x 1 x 1 threads */
    c[i++] = 0x207;
    c[i++] = 64;
    c[i++] = 1;
    c[i++] = 1;
    c[i++] = 0xC0027600; /* the program */
    c[i++] = 0x20C;
    c[i++] = (unsigned)(program >> 8);
    c[i++] = (unsigned)(program >> 40);
    c[i++] = 0xC0027600; /* its resources: eight user registers */
    c[i++] = 0x212;
    c[i++] = 0x41;
    c[i++] = 8 << 1;
    c[i++] = 0xC0087600; /* the two V#s of 256 bytes */
    c[i++] = 0x240;
    c[i++] = (unsigned)from;
    c[i++] = (unsigned)(from >> 32);
    c[i++] = 256;
    c[i++] = RAW_DWORDS;
    c[i++] = (unsigned)to;
    c[i++] = (unsigned)(to >> 32);
    c[i++] = 256;
    c[i++] = RAW_DWORDS;
    c[i++] = 0xC0031500; /* DISPATCH_DIRECT 1 x 1 x 1 */
    c[i++] = 1;
    c[i++] = 1;
    c[i++] = 1;
    c[i++] = 1;
    return i;
}

static unsigned char Pattern(unsigned i, unsigned seed) { return (unsigned char)(i * seed + 1); }

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    void* gpu = 0;
    void* sys = 0;
    if (map_flexible(&gpu, AREA_BYTES, CPU_GPU_RW, 0) != 0 ||
        map_system(&sys, AREA_BYTES, CPU_GPU_RW, 0, "gpu system memory") != 0) {
        k_exit(3);
    }
    /* Through volatile pointers: the compiler would call a memcpy there is none of. */
    volatile unsigned* program = (volatile unsigned*)gpu;
    volatile unsigned char* source = (volatile unsigned char*)gpu + 0x1000;  /* stored into sys */
    volatile unsigned char* copied = (volatile unsigned char*)gpu + 0x2000;  /* copied from sys */
    volatile unsigned long long* label = (volatile unsigned long long*)((char*)gpu + 0x3000);
    volatile unsigned char* from_sys = (volatile unsigned char*)sys;
    volatile unsigned char* into_sys = (volatile unsigned char*)sys + 0x1000;
    for (unsigned i = 0; i < sizeof(kLoadStore) / 4; ++i) {
        program[i] = kLoadStore[i];
    }
    for (unsigned i = 0; i < 256; ++i) {
        from_sys[i] = Pattern(i, 7);
        source[i] = Pattern(i, 11);
    }
    for (unsigned long long f = 1;; ++f) {
        unsigned n = Dispatch(cmd, (unsigned long long)gpu, (unsigned long long)sys, (unsigned long long)copied);
        n += Dispatch(cmd + n, (unsigned long long)gpu, (unsigned long long)source, (unsigned long long)into_sys);
        const unsigned long long l = (unsigned long long)label;
        cmd[n++] = 0xC0044700; /* EVENT_WRITE_EOP of the frame number */
        cmd[n++] = 0x504;
        cmd[n++] = (unsigned)l;
        cmd[n++] = ((unsigned)(l >> 32) & 0xFFFF) | (2u << 29);
        cmd[n++] = (unsigned)f;
        cmd[n++] = (unsigned)(f >> 32);
        const void* addrs[1] = {cmd};
        unsigned sizes[1] = {n * 4};
        submit(1, addrs, sizes, 0, 0);
        /* The frame's label itself, bounded by a long hang guard. */
        for (int i = 0; i < 120000 && *label < f; ++i) {
            k_usleep(1000);
        }
        int right = *label >= f;
        for (unsigned i = 0; i < 256 && right; ++i) {
            right = copied[i] == Pattern(i, 7) && into_sys[i] == Pattern(i, 11);
        }
        if (right) {
            k_exit(0);
        }
    }
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport Import(const char* name, const char* library) { return TestSupport::GuestImport(name, library); }

TEST(GpuSystemMemory, TheGpuReadsAndStoresSystemMemoryMappedForIt) {
    // Declared before the folders, so it is destroyed after them and the display lasts for the
    // whole test.
    EntryTest::OwnXvfb server;
    // An empty name means there is no display to start on, so the test is skipped rather than
    // failed.
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const std::filesystem::path game = games.path() / "game";
    TestSupport::GuestSource source;
    // The two seeds tell the directions apart: byte 1 is 1 * 7 + 1 = 8 in one pattern and 1 * 11 +
    // 1 = 12 in the other. Byte 0 is 1 in both, so memory that reads as zeros fails at once. A
    // dispatch takes 28 dwords and the label write 6, so a round fills 2 * 28 + 6 = 62 of the 128
    // in cmd; added packets must fit in the rest.
    source.code = kProgram;
    // Each key matches a function pointer declared at the top of the guest source, so a rename has
    // to be made in both places. The two mapping calls differ on purpose: the plain one holds the
    // shader, the label and one side of each copy, the named system one the memory under test.
    source.imports = {{"map_flexible", Import("sceKernelMapFlexibleMemory", "libkernel")},
                      {"map_system", Import("sceKernelMapNamedSystemFlexibleMemory", "libkernel")},
                      {"submit", Import("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                      {"k_usleep", Import("sceKernelUsleep", "libkernel")},
                      {"k_exit", Import("_exit", "libkernel")}};
    source.init = "init";
    std::string error;
    // The source is moved from here and must not be used afterwards.
    ASSERT_TRUE(GameTest::WritePlayableProgram(game, std::move(source), PSF(), &error)) << error;
    // The empty list adds no environment: the run must not get the ZEPH_NULL_GPU=1 of the exit
    // test, as the result depends on the dispatches really being carried out.
    const pid_t pid = EntryTest::StartOnDisplay(EntryTest::InstallCopy(install.path()), game, server.name(), {},
                                                {"--debug"});
    ASSERT_GT(pid, 0);
    // A guest that never sees both patterns submits without end, so this limit is what bounds the
    // wait.
    const int exit_code = EntryTest::WaitForExit(pid, GameTest::kRunLimit);
    // An exit code of 3 means that one of the two mappings failed before anything was submitted.
    EXPECT_EQ(exit_code, 0) << GameTest::GameLog(game);
}

} // namespace
