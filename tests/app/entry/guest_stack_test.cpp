// A game that calls the thread creation with a stack the convention does not allow, run by the
// built executable: a misaligned stack in its own data still makes the thread, and a stack with
// too little room above a page the game unmapped ends in the crash report naming the call, never
// in a silent death of the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "zeph_process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = R"(
int (*sce_create)(void**, void**, void* (*)(void*), void*, const char*);
int (*sce_join)(void*, void**);
int (*map_flexible)(void**, unsigned long, int, int);
int (*k_munmap)(void*, unsigned long);
void (*game_exit)(int);

/* Two of the platform's 16 KiB pages of the program's own data. */
static char area[32768] __attribute__((aligned(16384)));


static void* made(void* arg) { return arg; }

void entry(void* params, void (*exit_function)(void)) {
    void* t = 0;
    void* value = 0;
    char* mapped = 0;
    unsigned long sp;
    (void)params;
    (void)exit_function;
    if (KIND == 0) {
        /* 8 bytes off the alignment, with room to spare */
        sp = (unsigned long)(area + sizeof(area)) - 8;
    } else {
        /* 64 bytes above a page that is not mapped */
        if (map_flexible((void**)&mapped, 32768, 3, 0) != 0 || k_munmap(mapped, 16384) != 0) {
            game_exit(19);
        }
        sp = (unsigned long)(mapped + 16384 + 64);
    }
    if (call_with_stack((void*)sce_create, (long)&t, 0, (long)made, 0x600d, 0, sp) != 0) {
        game_exit(20);
    }
    if (sce_join(t, &value) != 0 || value != (void*)0x600d) {
        game_exit(21);
    }
    game_exit(3);
}
int init(void) { return 0; }
)";

TEST(GuestStack, ThreadCreationFromABadStackMakesTheThreadOrReportsTheCall) {
    struct Case {
        const char* what;
        int kind;
        int exit_code;
        bool reported; // a crash report naming the call, else a normal end
    } cases[] = {
        {"misaligned stack in the game's data", 0, 3, false},
        {"stack with too little room", 1, 0x05, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::GuestSource source;
        source.code = std::string(TestSupport::kGuestCallWithStack) + kProgram;
        source.extra_flags = "-fno-omit-frame-pointer -DKIND=" + std::to_string(c.kind);
        source.imports = {{"sce_create", TestSupport::GuestImport("scePthreadCreate")},
                          {"sce_join", TestSupport::GuestImport("scePthreadJoin")},
                          {"map_flexible", TestSupport::GuestImport("sceKernelMapFlexibleMemory")},
                          {"k_munmap", TestSupport::GuestImport("sceKernelMunmap")},
                          {"game_exit", TestSupport::GuestImport("_exit")}};
        source.init = "init";
        TestSupport::TempDir install;
        TestSupport::TempDir games;
        const EntryTest::GameRun run = EntryTest::RunGame(source, install, games);
        EXPECT_EQ(run.outcome.exit_code, c.exit_code) << run.outcome.err << run.log;
        std::string report;
        std::error_code ec;
        for (const auto& file : fs::recursive_directory_iterator(run.game / "_ostrevel_", ec)) {
            if (file.path().extension() == ".dmp") {
                report = TestSupport::TempDir::Read(file.path());
            }
        }
        if (!c.reported) {
            EXPECT_TRUE(report.empty()) << report;
            continue;
        }
        std::string log = run.log;
        while (!log.empty() && log.back() == '\n') {
            log.pop_back();
        }
        // The creation, by its platform name or its body's.
        const std::string last = log.substr(log.rfind('\n') + 1);
        EXPECT_TRUE(last.starts_with("Crash: exception 0xc0000005 at ")) << run.log;
        EXPECT_TRUE(last.find("PthreadCreate called from eboot.bin+") != std::string::npos ||
                    last.find("pthread_create_name_np called from eboot.bin+") != std::string::npos)
            << last;
        EXPECT_NE(report.find("Backtrace:"), std::string::npos) << report;
    }
}

} // namespace
