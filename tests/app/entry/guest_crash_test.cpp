// Guest programs that fault, run by the built executable: each run ends with a crash report
// beside the log and the crash line as the log's last line, whether the fault lies deep in a
// chain of guest frames, at code that cannot be read, or inside a library call that the guest
// handed a bad pointer (pad, video out, user and system services, graphics driver: the fault is
// the guest's, named by the call and its guest caller).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orbis/common/types.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "zeph_process.h"

namespace {

namespace fs = std::filesystem;

// The fault of each program happens in `fault()`, reached through a chain of guest frames.
constexpr const char* kProgram = R"(
int (*k_mprotect)(void*, unsigned long, int);
int (*pad_init)(void);
int (*pad_open)(int, int, int, const void*);
int (*pad_read)(int, void*, int);
int (*vo_open)(int, int, int, const void*);
int (*vo_resolution)(int, void*);
int (*initial_user)(void*);
int (*param_int)(int, void*);
int (*pop_marker)(void*, unsigned);

/* On a page of its own (the platform's pages are 16 KiB), made unreadable before it is called. */
__attribute__((noinline, aligned(16384))) int locked_away(int x) { return x * 3 + 1; }
__attribute__((noinline, aligned(16384))) static void page_end(void) { __asm__ volatile(""); }

__attribute__((noinline)) static int fault(void) {
    void* bad = (void*)BAD_POINTER;
    int h;
    switch (KIND) {
    case 0: /* a write through a bad pointer in guest code */
        *(volatile int*)bad = 1;
        return 0;
    case 1: /* a call into a page that is not readable */
        k_mprotect((void*)&locked_away, 16384, 0);
        return locked_away(2);
    case 2: /* a call to an address where nothing is mapped */
        return ((int (*)(int))bad)(2);
    case 3:
        pad_init();
        h = pad_open(1000, 0, 0, 0);
        return pad_read(h, bad, 1);
    case 4:
        h = vo_open(255, 0, 0, 0);
        return vo_resolution(h, bad);
    case 5:
        return initial_user(bad);
    case 6:
        return param_int(1, bad);
    case 7:
        return pop_marker(bad, 6);
    }
    return 0;
}
__attribute__((noinline)) static int middle(int depth) { return depth == 0 ? fault() + 1 : middle(depth - 1) + 1; }
__attribute__((noinline)) int outer(void) { return middle(3) + 1; }

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    page_end();
    outer();
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport Import(const char* name, const char* library) {
    return TestSupport::GuestImport(name, library);
}

struct Crash {
    EntryTest::GameRun run;
    std::string report;
    std::string last_line;
};

Crash RunFaulting(int kind, const char* bad_pointer, const TestSupport::TempDir& install,
                  const TestSupport::TempDir& games) {
    TestSupport::GuestSource source;
    source.code = kProgram;
    source.extra_flags = "-fno-omit-frame-pointer -fno-toplevel-reorder -fno-inline -fno-optimize-sibling-calls -DKIND=" +
                         std::to_string(kind) + " -DBAD_POINTER=" + bad_pointer;
    source.imports = {{"k_mprotect", Import("sceKernelMprotect", "libkernel")},
                      {"pad_init", Import("scePadInit", "libScePad")},
                      {"pad_open", Import("scePadOpen", "libScePad")},
                      {"pad_read", Import("scePadRead", "libScePad")},
                      {"vo_open", Import("sceVideoOutOpen", "libSceVideoOut")},
                      {"vo_resolution", Import("sceVideoOutGetResolutionStatus", "libSceVideoOut")},
                      {"initial_user", Import("sceUserServiceGetInitialUser", "libSceUserService")},
                      {"param_int", Import("sceSystemServiceParamGetInt", "libSceSystemService")},
                      {"pop_marker", Import("sceGnmInsertPopMarker", "libSceGnmDriver")}};
    source.init = "init";
    Crash crash;
    crash.run = EntryTest::RunGame(source, install, games);
    for (const auto& file : fs::recursive_directory_iterator(crash.run.game / "_ostrevel_")) {
        if (file.path().extension() == ".dmp") {
            crash.report = TestSupport::TempDir::Read(file.path());
        }
    }
    std::string log = crash.run.log;
    while (!log.empty() && log.back() == '\n') {
        log.pop_back();
    }
    crash.last_line = log.substr(log.rfind('\n') + 1);
    return crash;
}

// The offset after "eboot.bin+" at `at` in `text`, or ~0.
u64 OffsetAfter(const std::string& text, std::size_t at) {
    return at == std::string::npos ? ~u64{0} : std::strtoull(text.c_str() + at + 10, nullptr, 16);
}

// Whether `offset` lies in the function `name` of the program (functions are below 0x1000 long).
bool InFunction(const EntryTest::GameRun& run, const char* name, u64 offset) {
    const u64 start = run.program.symbols.at(name);
    return offset >= start && offset < start + 0x1000;
}

TEST(GuestCrash, EveryFaultEndsInAReportAndTheCrashLine) {
    struct Case {
        const char* what;
        int kind;
        const char* bad_pointer;
        const char* location; // what follows "Crash: exception 0xc0000005 at "
        const char* where;    // the program's function the location's offset lies in
    } cases[] = {
        {"write in a deep guest chain", 0, "0x10", "eboot.bin+", "fault"},
        {"call into an unreadable module page", 1, "0", "eboot.bin+", "locked_away"},
        {"call to an unmapped address", 2, "0x10000", "0x10000", nullptr},
        {"pad read into an unmapped address", 3, "0x10", "scePadRead called from eboot.bin+", "fault"},
        {"pad read into the upper half", 3, "0xffff800000001000", "scePadRead called from eboot.bin+", "fault"},
        {"pad read into a non-canonical address", 3, "0x8000000000000000", "scePadRead called from eboot.bin+",
         "fault"},
        {"video-out status into an unmapped host-half address", 4, "0x600000000000",
         "sceVideoOutGetResolutionStatus called from eboot.bin+", "fault"},
        {"video-out status into a non-canonical address", 4, "0x8000000000000000",
         "sceVideoOutGetResolutionStatus called from eboot.bin+", "fault"},
        {"initial user into an unmapped address", 5, "0x10", "sceUserServiceGetInitialUser called from eboot.bin+",
         "fault"},
        {"system parameter into the upper half", 6, "0xffff800000001000",
         "sceSystemServiceParamGetInt called from eboot.bin+", "fault"},
        {"graphics marker into a non-canonical address", 7, "0x8000000000000000",
         "sceGnmInsertPopMarker called from eboot.bin+", "fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir install;
        TestSupport::TempDir games;
        const Crash crash = RunFaulting(c.kind, c.bad_pointer, install, games);
        const EntryTest::GameRun& run = crash.run;
        EXPECT_EQ(run.outcome.exit_code, 0x05) << run.outcome.err << run.log;
        const std::string prefix = std::string("Crash: exception 0xc0000005 at ") + c.location;
        EXPECT_TRUE(crash.last_line.starts_with(prefix)) << crash.last_line << "\n" << run.log;
        if (c.where != nullptr) {
            EXPECT_TRUE(InFunction(run, c.where, OffsetAfter(crash.last_line, crash.last_line.find("eboot.bin+"))))
                << crash.last_line << " (" << c.where << " at " << std::hex << run.program.symbols.at(c.where) << ")";
        }
        ASSERT_FALSE(crash.report.empty()) << run.log;
        EXPECT_NE(crash.report.find("Location: " + std::string(c.location)), std::string::npos) << crash.report;
        // The guest frames the call went through, by their return addresses.
        const std::size_t backtrace = crash.report.find("Backtrace:");
        const std::size_t stack = crash.report.find("Stack near rsp");
        ASSERT_NE(backtrace, std::string::npos);
        const std::string frames = crash.report.substr(backtrace, stack - backtrace);
        int in_middle = 0;
        bool in_outer = false;
        for (std::size_t at = frames.find("eboot.bin+"); at != std::string::npos;
             at = frames.find("eboot.bin+", at + 1)) {
            const u64 offset = OffsetAfter(frames, at);
            in_middle += InFunction(run, "middle", offset) ? 1 : 0;
            in_outer = in_outer || InFunction(run, "outer", offset);
        }
        EXPECT_GE(in_middle, 4) << frames;
        EXPECT_TRUE(in_outer) << frames;
    }
}

} // namespace
