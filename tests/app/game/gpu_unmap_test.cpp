// Guest programs that unmap memory the GPU thread is using, through the built runtime in the
// validation and in play mode on an X screen of its own: a second thread keeps unmapping and
// mapping again what DMA_DATA copies from and WRITE_DATA writes into, and the main thread unmaps
// each command buffer right after submitting it. Each run goes on to the game's own exit, FRAMES
// frames after the test has let it go on: what the GPU thread can no longer touch costs the
// packets that touch it, never the host.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

constexpr const char* kProgram = R"(
int (*map_flexible)(void**, unsigned long, int, int);
int (*unmap)(void*, unsigned long);
int (*thread_create)(void*, const void*, void* (*)(void*), void*, const char*);
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*k_usleep)(unsigned);
void (*k_exit)(int);

#define CPU_GPU_RW 0x33
#define FIXED 0x10
#define SHARED_AREA 0x380000000ull /* DMA_DATA's source and WRITE_DATA's destination */
#define BUFFER_AREA 0x390000000ull /* the command buffers unmapped after their submission */
#define AREA_BYTES 0x10000ul

static unsigned cmd[64];
static unsigned char copied[AREA_BYTES];
static volatile unsigned long long label;
static volatile int stop;

static void* churn(void* arg) {
    (void)arg;
    while (!stop) {
        void* at = (void*)SHARED_AREA;
        map_flexible(&at, AREA_BYTES, CPU_GPU_RW, FIXED);
        unmap((void*)SHARED_AREA, AREA_BYTES);
    }
    return 0;
}

static unsigned Packets(unsigned* c, unsigned long long frame) {
    const unsigned long long l = (unsigned long long)&label;
    const unsigned long long d = (unsigned long long)copied;
    unsigned i = 0;
    /* EVENT_WRITE_EOP of the frame number into `label`, at once: first, so that it comes whatever
       the packets after it find. */
    c[i++] = 0xC0044700;
    c[i++] = 0x504;
    c[i++] = (unsigned)l;
    c[i++] = ((unsigned)(l >> 32) & 0xFFFF) | (2u << 24) | (2u << 29);
    c[i++] = (unsigned)frame;
    c[i++] = (unsigned)(frame >> 32);
    /* DMA_DATA: AREA_BYTES from the churned area into `copied`. */
    c[i++] = 0xC0055000;
    c[i++] = 0;
    c[i++] = (unsigned)SHARED_AREA;
    c[i++] = (unsigned)(SHARED_AREA >> 32);
    c[i++] = (unsigned)d;
    c[i++] = (unsigned)(d >> 32);
    c[i++] = AREA_BYTES;
    /* WRITE_DATA of two dwords into the churned area. */
    c[i++] = 0xC0043700;
    c[i++] = 5u << 8;
    c[i++] = (unsigned)SHARED_AREA;
    c[i++] = (unsigned)(SHARED_AREA >> 32);
    c[i++] = 1;
    c[i++] = 2;
    return i;
}

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    unsigned long long thread = 0;
    if (thread_create(&thread, 0, churn, 0, "churn") != 0) {
        k_exit(3);
    }
    unsigned long long last = ~0ull;
    for (unsigned long long f = 1; f <= last; ++f) {
        if (last == ~0ull && told_to_go()) {
            last = f + FRAMES;
        }
        /* A buffer of the program's own, the churn racing its packets. */
        const void* addrs[1] = {cmd};
        unsigned sizes[1] = {Packets(cmd, f) * 4};
        submit(1, addrs, sizes, 0, 0);
        /* A buffer of its own area, unmapped as soon as it is submitted. */
        void* at = (void*)BUFFER_AREA;
        if (map_flexible(&at, AREA_BYTES, CPU_GPU_RW, FIXED) != 0) {
            k_exit(4);
        }
        addrs[0] = at;
        sizes[0] = Packets((unsigned*)at, f) * 4;
        submit(1, addrs, sizes, 0, 0);
        unmap(at, AREA_BYTES);
        for (int i = 0; i < 200 && label < f; ++i) {
            k_usleep(100);
        }
    }
    stop = 1;
    k_exit(0);
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport Import(const char* name, const char* library) { return TestSupport::GuestImport(name, library); }

bool WriteProgram(const std::filesystem::path& game, std::string* error) {
    TestSupport::GuestSource source;
    source.code = std::string(TestSupport::kGuestToldToGo) + kProgram;
    source.extra_flags = "-DFRAMES=400";
    source.imports = {{"map_flexible", Import("sceKernelMapFlexibleMemory", "libkernel")},
                      {"unmap", Import("sceKernelMunmap", "libkernel")},
                      {"thread_create", Import("scePthreadCreate", "libkernel")},
                      {"submit", Import("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                      {"k_usleep", Import("sceKernelUsleep", "libkernel")},
                      {"k_exit", Import("_exit", "libkernel")}};
    source.imports.merge(TestSupport::GuestFileImports());
    source.init = "init";
    return GameTest::WritePlayableProgram(game, std::move(source), PSF(), error) && TestSupport::LetGuestGo(game, false);
}

std::string Log(const std::filesystem::path& game) {
    std::error_code ec;
    const auto path = game / "_ostrevel_" / "zeph.log";
    return std::filesystem::exists(path, ec) ? TestSupport::TempDir::Read(path) : std::string();
}

// The run reached the game's own exit, wrote no crash report and left no temporary report.
void ExpectTheGamesExit(int exit_code, const std::filesystem::path& game) {
    const std::string log = Log(game);
    EXPECT_EQ(exit_code, 0) << log;
    EXPECT_NE(log.find("RUNTIME_GAME_EXIT status=0"), std::string::npos) << log;
    for (const auto& file : std::filesystem::recursive_directory_iterator(game / "_ostrevel_")) {
        const std::string name = file.path().filename().string();
        EXPECT_EQ(name.find(".dmp"), std::string::npos) << name << "\n" << log;
    }
}

// The program's game folder and a copy of the runtime to run it with.
class GpuUnmap : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(WriteProgram(game_, &error)) << error;
        exe_ = EntryTest::InstallCopy(install_.path());
    }

    TestSupport::TempDir install_;
    TestSupport::TempDir games_;
    std::filesystem::path game_ = games_.path() / "game";
    std::filesystem::path exe_;
};

TEST_F(GpuUnmap, MemoryUnmappedUnderTheGpuThreadCostsItsPacketsInTheValidation) {
    ASSERT_TRUE(TestSupport::LetGuestGo(game_, true));
    const EntryTest::Outcome outcome = EntryTest::RunProcess(exe_, {"--validate-runtime", "--game-dir", game_.string()});
    EXPECT_FALSE(outcome.timed_out);
    ExpectTheGamesExit(outcome.exit_code, game_);
}

TEST_F(GpuUnmap, MemoryUnmappedUnderTheRendererCostsItsPacketsInPlayMode) {
    EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    // A debug run writes its log as it goes: the program's last frames come once the renderer
    // is made, so that it takes them.
    const pid_t pid = EntryTest::StartOnDisplay(exe_, game_, server.name(), {}, {"--debug"});
    ASSERT_GT(pid, 0);
    const bool made = GameTest::WaitUntil([&] { return Log(game_).find("Renderer: guest-memory mirror") != std::string::npos; });
    EXPECT_TRUE(made) << "a renderer took the frames\n" << Log(game_);
    ASSERT_TRUE(TestSupport::LetGuestGo(game_, true));
    ExpectTheGamesExit(EntryTest::WaitForExit(pid, GameTest::kRunLimit), game_);
}

} // namespace
