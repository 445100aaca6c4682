// Guest programs that fault, run by the built executable: each run ends with a crash report
// beside the log and the crash line as the log's last line, whether the fault lies deep in a
// chain of guest frames, at code that cannot be read, or inside a library call that the guest
// handed a bad pointer (pad, video out, user and system services, graphics driver: the fault is
// the guest's, named by the call and its guest caller). Hostile calls that the kernel answers
// (bad output pointers, a thread stack that is not there) end the game with its own status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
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
    case 8: /* a breakpoint in guest code */
        __asm__ volatile("int3");
        return 0;
    case 9: /* an integer division by zero in guest code */
        h = 0;
        return 7 / *(volatile int*)&h;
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

// Every report a run wrote: whole (all its parts, ending with a line of the memory map), and no
// temporary file left behind.
std::vector<std::string> WholeReports(const fs::path& folder) {
    std::vector<std::string> reports;
    // A run that wrote nothing may leave no such folder, and the iterator below would throw on a
    // missing one. An empty list is also what ExpectOwnEnd wants to see after a run without a
    // crash.
    if (!fs::is_directory(folder)) {
        return reports;
    }
    // The iterator gives the files in no set order, so reports[0] means something definite just
    // for a run with a single report. The callers therefore check the count next to using it.
    for (const auto& file : fs::directory_iterator(folder)) {
        const std::string name = file.path().filename().string();
        // This check stands before the filter on ".dmp": a leftover such as "x.dmp.tmp" has the
        // extension ".tmp" and would be skipped by the filter without a word.
        EXPECT_FALSE(name.ends_with(".tmp")) << "leftover " << name;
        // The log lies in the same folder, so files that are not reports are passed over instead
        // of being held to the report's layout.
        if (file.path().extension() != ".dmp") {
            continue;
        }
        const std::string text = TestSupport::TempDir::Read(file.path());
        // The position carries over from one part to the next, which makes the loop check the
        // order of the parts as well as their presence.
        std::size_t at = 0;
        for (const char* part : {"ZEPH crash report\n", "\nLocation: ", "\nRegisters:\n", "\nBacktrace:\n",
                                 "\nStack near rsp ", "\nModules:\n", "\nMemory map:\n"}) {
            // The search starts at the beginning of the previous match, not behind it, so two
            // parts may share a newline: the one that ends "ZEPH crash report" can be the one that
            // begins "\nLocation: ". Once a part is missing, `at` is npos and every later part
            // fails too; the first failure is the one to read.
            at = text.find(part, at);
            EXPECT_NE(at, std::string::npos) << name << " lacks " << part << "\n" << text;
        }
        // The pattern is tied to the end of the text. A text ending in "\n  400000-404000 r-x\n"
        // matches; the same text without its last newline does not, so a report that stops in the
        // middle of a map line is noticed. It is static so that the regex is built once for all
        // files and runs.
        static const std::regex map_line(R"(\n  [0-9a-f]+-[0-9a-f]+ [^\n]*\n$)");
        EXPECT_TRUE(std::regex_search(text, map_line)) << name << " is cut short";
        // The expectations above do not stop the loop, so an incomplete report is still added. The
        // counts that the tests compare therefore cover every ".dmp" file.
        reports.push_back(text);
    }
    return reports;
}

// The log's last line.
std::string LastLine(std::string log) {
    // The closing newlines go first; otherwise rfind would find the very last character and the
    // result would be an empty line.
    while (!log.empty() && log.back() == '\n') {
        log.pop_back();
    }
    // For a log of one line rfind gives npos, and npos + 1 wraps to 0, so the whole text is
    // returned. An empty log gives an empty string in the same way.
    return log.substr(log.rfind('\n') + 1);
}

// What one faulting run left behind, copied out as text. Only `run.game` still refers to the disk,
// and it holds good as long as the caller's `games` folder does.
struct Crash {
    EntryTest::GameRun run;
    // Empty when the run wrote no report; the test checks for that before it takes the text apart.
    std::string report;
    std::string last_line;
};

// Builds kProgram for one kind of fault and runs it as the game. Both values go in as macros, so
// `bad_pointer` has to be text that C reads as an integer constant: kind 3 with "0x10" makes
// fault() call pad_read with (void*)0x10. The two folders belong to the caller and must outlive
// the call.
Crash RunFaulting(int kind, const char* bad_pointer, const TestSupport::TempDir& install,
                  const TestSupport::TempDir& games) {
    TestSupport::GuestSource source;
    source.code = kProgram;
    // The test relies on the shape of the machine code. Without sibling calls and inlining, fault,
    // middle and outer each keep a frame with a return address; as a tail jump, `return
    // pad_read(...)` would make middle look like the caller. Without reordering, page_end stays
    // right behind locked_away, so the page that kind 1 makes unreadable holds no other function,
    // least of all the fault() that is still running.
    source.extra_flags = "-fno-omit-frame-pointer -fno-toplevel-reorder -fno-inline -fno-optimize-sibling-calls -DKIND=" +
                         std::to_string(kind) + " -DBAD_POINTER=" + bad_pointer;
    // The keys are the names of the function pointer variables that kProgram declares, so a
    // pointer added there needs its entry here. The whole table goes in for every kind, because
    // the source declares all the pointers whatever KIND is.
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
    const std::vector<std::string> reports = WholeReports(crash.run.game / "_ostrevel_");
    // One report at most is a rule for every kind. That there is one at all is left to the test,
    // which can then show the log.
    EXPECT_LE(reports.size(), 1u);
    if (!reports.empty()) {
        crash.report = reports[0];
    }
    crash.last_line = LastLine(crash.run.log);
    return crash;
}

// The offset after "eboot.bin+" at `at` in `text`, or ~0.
u64 OffsetAfter(const std::string& text, std::size_t at) {
    // The 10 is the length of "eboot.bin+". strtoull reads hex digits with or without a leading 0x
    // and stops at the first other character, so "eboot.bin+0x4010 (writing 0x10)" gives 0x4010.
    // The ~0 for a missing module name lies past the end of any function, so InFunction answers
    // false for it.
    return at == std::string::npos ? ~u64{0} : std::strtoull(text.c_str() + at + 10, nullptr, 16);
}

// Whether `offset` lies in the function `name` of the program (functions are below 0x1000 long).
bool InFunction(const EntryTest::GameRun& run, const char* name, u64 offset) {
    // The symbol's value and the offset in the log are both counted from the start of the module,
    // which is why they can be compared without knowing where it was loaded. The end is a fixed
    // distance and not the function's real length, so a short neighbour that follows within 0x1000
    // bytes counts as inside too.
    const u64 start = run.program.symbols.at(name);
    return offset >= start && offset < start + 0x1000;
}

// Each case is a run of its own, checked from the outside in: the exit code, the crash line at the
// end of the log, the function its offset lies in, then the report with the same location and the
// chain of callers. The expectations let a case go on after a failure, while the ASSERTs end the
// whole test, later cases included.
TEST(GuestCrash, EveryFaultEndsInAReportAndTheCrashLine) {
    struct Case {
        const char* what;
        // The label in the switch of fault() that the program is built for; it has to agree with
        // the location and function expected further along the row.
        int kind;
        const char* bad_pointer;
        const char* location; // what follows "Crash: exception {code} at "
        const char* where;    // the program's function the location's offset lies in
        // The default is the code of an access violation, which covers all the bad pointers; the
        // last two rows replace it with the codes for a breakpoint and for an integer division by
        // zero.
        const char* code = "0xc0000005";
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
        // Faults other than bad accesses, in the game's code once it runs, name their module too.
        {"breakpoint", 8, "0", "eboot.bin+", "fault", "0x80000003"},
        {"division by zero", 9, "0", "eboot.bin+", "fault", "0xc0000094"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New folders for every case: the reports are counted per folder, so one left by an
        // earlier case would be taken for this one's.
        TestSupport::TempDir install;
        TestSupport::TempDir games;
        const Crash crash = RunFaulting(c.kind, c.bad_pointer, install, games);
        const EntryTest::GameRun& run = crash.run;
        // The process ends with the low byte of the exception code.
        EXPECT_EQ(run.outcome.exit_code, static_cast<int>(std::strtoul(c.code, nullptr, 16) & 0xFF))
            << run.outcome.err << run.log;
        // The prefix stops at "eboot.bin+" because the offset behind it depends on how the
        // compiler laid out the program. For kind 3 it reads "Crash: exception 0xc0000005 at
        // scePadRead called from eboot.bin+".
        const std::string prefix = std::string("Crash: exception ") + c.code + " at " + c.location;
        EXPECT_TRUE(crash.last_line.starts_with(prefix)) << crash.last_line << "\n" << run.log;
        // The call to 0x10000 lands in no module, so its crash line has a bare address and no
        // offset to place. Its backtrace is still checked below.
        if (c.where != nullptr) {
            // For a fault inside a library call, the offset in the line is that of the guest
            // caller, so it falls in fault() although the faulting instruction does not.
            EXPECT_TRUE(InFunction(run, c.where, OffsetAfter(crash.last_line, crash.last_line.find("eboot.bin+"))))
                << crash.last_line << " (" << c.where << " at " << std::hex << run.program.symbols.at(c.where) << ")";
        }
        // An ASSERT, because the rest of the body cuts up the report and would have nothing to
        // work on.
        ASSERT_FALSE(crash.report.empty()) << run.log;
        // The report and the log must name the same place in the same words, so one expected text
        // serves both.
        EXPECT_NE(crash.report.find("Location: " + std::string(c.location)), std::string::npos) << crash.report;
        // The guest frames the call went through, by their return addresses.
        const std::size_t backtrace = crash.report.find("Backtrace:");
        // WholeReports has already asked for this heading. Were it missing, the substr below would
        // run to the end of the report.
        const std::size_t stack = crash.report.find("Stack near rsp");
        ASSERT_NE(backtrace, std::string::npos);
        // Only the text between the two headings is searched. Module offsets in other sections,
        // such as the registers or the stack, would otherwise be counted as frames.
        const std::string frames = crash.report.substr(backtrace, stack - backtrace);
        int in_middle = 0;
        bool in_outer = false;
        // Starting again at `at + 1` steps off the current match, and the loop ends when no module
        // name is left.
        for (std::size_t at = frames.find("eboot.bin+"); at != std::string::npos;
             at = frames.find("eboot.bin+", at + 1)) {
            const u64 offset = OffsetAfter(frames, at);
            in_middle += InFunction(run, "middle", offset) ? 1 : 0;
            in_outer = in_outer || InFunction(run, "outer", offset);
        }
        // outer calls middle(3), which calls itself down to middle(0), and that calls fault(). The
        // return addresses of fault, middle(0), middle(1) and middle(2) all lie in middle, which
        // makes four; a backtrace that loses a frame on the way falls below that.
        EXPECT_GE(in_middle, 4) << frames;
        // The return address of middle(3) lies in outer, so this shows that the walk got past the
        // whole recursion.
        EXPECT_TRUE(in_outer) << frames;
    }
}

// Each kind either faults (the run ends in a crash report) or checks the kernel's answers itself:
// a step that fails ends the game with 10 plus its number, and a game that passes all ends with 7.
constexpr const char* kHostileProgram = R"(
typedef void* (*entry_t)(void*);
void (*game_exit)(int);
int (*k_mprotect)(void*, unsigned long, int);
int (*clock_get)(int, void*);
int (*attr_init)(void**);
int (*attr_setstack)(void**, void*, unsigned long);
int (*thread_create)(void**, void**, entry_t, void*, const char*);
int (*thread_join)(void*, void**);
void* (*c_memcpy)(void*, const void*, unsigned long);
void* (*c_memset)(void*, int, unsigned long);
unsigned long (*c_strlen)(const char*);
int (*gnm_default_state)(unsigned*, unsigned);
int (*save_init)(const void*);
int (*save_umount)(const void*);

/* A call stub as the platform's linker makes them: a direct call to it jumps through the slot. */
__asm__(".text\n.type memcpy_stub, @function\nmemcpy_stub:\n endbr64\n jmp *c_memcpy(%rip)\n");
__attribute__((visibility("hidden"))) void* memcpy_stub(void*, const void*, unsigned long);

/* A data page of its own (the platform's pages are 16 KiB), to protect. */
static unsigned char page[16384] __attribute__((aligned(16384)));
static volatile int go;
static volatile int ran;
static int step;

#define EFAULT_ERROR ((int)0x8002000e)

static void check(int ok) {
    ++step;
    if (!ok) {
        game_exit(10 + step);
    }
}

__attribute__((noinline)) static void* racer(void* arg) {
    while (!go) {
    }
    *(volatile int*)arg = 1;
    return 0;
}
__attribute__((noinline)) static void* returner(void* arg) {
    ran = 1;
    return arg;
}

/* Joins a thread that returns 5 with `bad` as the value pointer, then with a good one. */
static void join_into(void* bad) {
    void* thread = 0;
    void* value = 0;
    check(thread_create(&thread, 0, returner, (void*)5, "Returner") == 0);
    check(thread_join(thread, (void**)bad) == EFAULT_ERROR);
    /* Nothing changed: the thread is still there to be joined. */
    check(thread_join(thread, &value) == 0 && value == (void*)5);
}

/* Bytes at p equal to what they were, compared with the copy at `before`. */
static int unchanged(const unsigned char* p, const unsigned char* before, int n) {
    for (int i = 0; i < n; ++i) {
        if (p[i] != before[i]) {
            return 0;
        }
    }
    return 1;
}

static void run(void) {
    void* bad = (void*)0x10;
    void* thread = 0;
    void* attr = 0;
    unsigned char code[16];
    const unsigned char* own_code = (const unsigned char*)&run;
    for (int i = 0; i < 16; ++i) {
        code[i] = own_code[i];
    }
    switch (KIND) {
    case 0: /* two threads that fault at the same moment */
        check(thread_create(&thread, 0, racer, bad, "RacerA") == 0);
        check(thread_create(&thread, 0, racer, bad, "RacerB") == 0);
        go = 1;
        thread_join(thread, 0);
        break;
    case 1:
        c_memcpy(bad, code, sizeof code);
        break;
    case 2:
        c_memset(bad, 0, 64);
        break;
    case 3:
        c_strlen((const char*)bad);
        break;
    case 4:
        gnm_default_state((unsigned*)bad, 256);
        break;
    case 5:
        save_init(0);
        save_umount(bad);
        break;
    case 6: /* a jump to where nothing is mapped */
        ((void (*)(void))0x10000)();
        break;
    case 7:
        join_into(bad);
        break;
    case 8:
        check(k_mprotect(page, sizeof page, 0) == 0);
        join_into(page);
        break;
    case 9:
        join_into((void*)&run);
        check(unchanged(own_code, code, 16));
        break;
    case 10: /* a stack where nothing is mapped: refused, and no thread runs */
        check(attr_init(&attr) == 0);
        check(attr_setstack(&attr, (void*)0x100000, 0x10000) == 0);
        check(thread_create(&thread, &attr, returner, 0, "NoStack") == EFAULT_ERROR);
        check(ran == 0);
        break;
    case 11:
        check(clock_get(0, (void*)&run) == EFAULT_ERROR);
        check(unchanged(own_code, code, 16));
        break;
    case 12:
        page[0] = 0x5a;
        check(k_mprotect(page, sizeof page, 1) == 0);
        check(clock_get(0, page) == EFAULT_ERROR);
        check(page[0] == 0x5a && page[1] == 0);
        break;
    case 13:
        memcpy_stub(bad, code, sizeof code);
        break;
    }
    game_exit(7);
}

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    run();
}
int init(void) { return 0; }
)";

// A program run as the game, with the reports it left (read before its folders go).
struct ProgramRun {
    // The exit code, the output and the log in here are still good after RunProgram has returned,
    // but `game` then names a folder that has gone.
    EntryTest::GameRun run;
    std::vector<std::string> reports;
};
// For tests that do not need the folders afterwards: it owns both, and they are removed when it
// returns.
ProgramRun RunProgram(const TestSupport::GuestSource& source) {
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    ProgramRun out;
    out.run = EntryTest::RunGame(source, install, games);
    // This has to be read here, while `games` still exists; after the return the folder is gone
    // and the list would be empty, which looks just like a run without a crash.
    out.reports = WholeReports(out.run.game / "_ostrevel_");
    return out;
}

// The game's own end, with 7 when every answer it checked was right, and no report.
void ExpectOwnEnd(const ProgramRun& p) {
    // The number shown is the position of the failed check in the order of execution, with those
    // in helpers counted. For kind 8 of kHostileProgram, protecting the page is check 1 and
    // join_into makes checks 2 to 4, so an exit code of 13 means the join into the protected page
    // was not answered as expected. Failures start at 11 and so cannot be mistaken for 7. After a
    // crash the number means nothing: code 5 shows as -5.
    EXPECT_EQ(p.run.outcome.exit_code, 7) << "failed step " << p.run.outcome.exit_code - 10 << "\n"
                                          << p.run.outcome.err << p.run.log;
    EXPECT_TRUE(p.reports.empty());
}

// Two sorts of row share one program. With `crash` set, the guest's bad pointer must bring the run
// down with one report; with `crash` null, the kernel must answer the call with an error, and the
// program itself checks that answer and what was left unchanged. A new kind needs a label in run()
// and a row here, in any order.
TEST(GuestCrash, HostileCallsEndAsStatedAndEveryReportIsWhole) {
    struct Case {
        const char* what;
        int kind;
        // A crash: what follows "Crash: exception 0xc0000005 at " in the crash line. Otherwise
        // the game's own end, with 7 when every answer it checked was right.
        const char* crash;
        // It names the kind of access and its address: both racers write to the pointer they were
        // given, 0x10, hence " (writing 0x10)". Null leaves the end of the line unchecked.
        const char* suffix = nullptr; // the crash line's end
    } cases[] = {
        {"two threads fault at once", 0, "eboot.bin+", " (writing 0x10)"},
        {"memcpy into an unmapped address", 1, "memcpy called from eboot.bin+"},
        {"memcpy through a call stub", 13, "memcpy called from eboot.bin+"},
        {"memset of an unmapped address", 2, "memset called from eboot.bin+"},
        {"strlen of an unmapped address", 3, "strlen called from eboot.bin+"},
        {"default hardware state into an unmapped address", 4,
         "sceGnmDrawInitDefaultHardwareState200 called from eboot.bin+"},
        {"save data unmount of an unmapped mount point", 5, "sceSaveDataUmount called from eboot.bin+"},
        {"jump to an unmapped address", 6, "0x10000", " (executing 0x10000)"},
        {"join into an unmapped value", 7, nullptr},
        {"join into a no-access page", 8, nullptr},
        {"join into the game's code", 9, nullptr},
        {"thread on an unmapped stack", 10, nullptr},
        {"clock into the game's code", 11, nullptr},
        {"clock into a read-only page", 12, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::GuestSource source;
        source.code = kHostileProgram;
        // KIND is a number that the preprocessor puts into the switch of run(), so every row
        // compiles its own program.
        source.extra_flags = "-fno-omit-frame-pointer -DKIND=" + std::to_string(c.kind);
        // As in the first test, the keys are pointer variables of the guest program. c_memcpy
        // serves two kinds: kind 1 calls through it, and kind 13 calls memcpy_stub, whose jump
        // goes through the same variable. Both must be reported as memcpy called from the game.
        source.imports = {{"game_exit", Import("_exit", "libkernel")},
                          {"k_mprotect", Import("sceKernelMprotect", "libkernel")},
                          {"clock_get", Import("sceKernelClockGettime", "libkernel")},
                          {"attr_init", Import("scePthreadAttrInit", "libkernel")},
                          {"attr_setstack", Import("scePthreadAttrSetstack", "libkernel")},
                          {"thread_create", Import("scePthreadCreate", "libkernel")},
                          {"thread_join", Import("scePthreadJoin", "libkernel")},
                          {"c_memcpy", Import("memcpy", "libSceLibcInternal")},
                          {"c_memset", Import("memset", "libSceLibcInternal")},
                          {"c_strlen", Import("strlen", "libSceLibcInternal")},
                          {"gnm_default_state", Import("sceGnmDrawInitDefaultHardwareState200", "libSceGnmDriver")},
                          {"save_init", Import("sceSaveDataInitialize3", "libSceSaveData")},
                          {"save_umount", Import("sceSaveDataUmount", "libSceSaveData")}};
        source.init = "init";
        const ProgramRun program = RunProgram(source);
        const EntryTest::GameRun& run = program.run;
        const std::vector<std::string>& reports = program.reports;
        // These programs have judged the kernel's answers themselves, so the exit code and the
        // absence of reports say it all; there is no crash line to look at.
        if (c.crash == nullptr) {
            ExpectOwnEnd(program);
            continue;
        }
        // Every crash row here is an access violation, 0xc0000005, whose low byte is 5.
        EXPECT_EQ(run.outcome.exit_code, 0x05) << run.outcome.err << run.log;
        // Exactly one, also when two threads fault at the same moment: the second must neither add
        // a report nor spoil the first.
        EXPECT_EQ(reports.size(), 1u) << run.log;
        // The expectation above does not stop the test, so this guard keeps reports[0] from being
        // read out of an empty list. The loop goes on with the next row.
        if (reports.empty()) {
            continue;
        }
        const std::string last_line = LastLine(run.log);
        const std::string prefix = std::string("Crash: exception 0xc0000005 at ") + c.crash;
        EXPECT_TRUE(last_line.starts_with(prefix)) << last_line << "\n" << run.log;
        if (c.suffix != nullptr) {
            EXPECT_TRUE(last_line.ends_with(c.suffix)) << last_line;
        }
        EXPECT_NE(reports[0].find("Location: " + std::string(c.crash)), std::string::npos) << reports[0];
        // One dying thread speaks for the run.
        EXPECT_EQ(run.log.find("Crash: exception"), run.log.rfind("Crash: exception")) << run.log;
    }
}

// The programs below end the game themselves: with 7 when every check held, else with 10 plus the
// number of the check that failed. Their `run` is the game's entry.
constexpr const char* kChecks = R"guest(
void (*game_exit)(int);
static int step;
static void check(int ok) {
    ++step;
    if (!ok) {
        game_exit(10 + step);
    }
}
void run(void);
)guest";
// This goes behind the body, which therefore has to define nothing but `run` and what it uses.
// entry ignores the exit function it is handed, so a body must finish with game_exit(7) itself.
// The name of `init` is repeated in SelfEndingProgram.
constexpr const char* kRunEntry = R"guest(
void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    run();
}
int init(void) { return 0; }
)guest";

// For the front of a program that mounts save data: the mount's request and result records.
constexpr const char* kSaveMountRecords = R"guest(
struct DirName {
    char data[32];
};
struct Mount {
    int user;
    int pad;
    const struct DirName* name;
    unsigned long long blocks;
    unsigned mode;
    unsigned pad1;
    unsigned char reserved[32];
};
struct MountResult {
    char point[16];
    unsigned long long required;
    unsigned unused;
    unsigned status;
    unsigned char reserved[28];
};
)guest";

// Joins the three pieces of source in the order the guest compiler needs: `check` and `game_exit`
// first, as the body uses them, and the entry last. The caller's imports are for the body's own
// pointers and are taken by value because one more is added.
TestSupport::GuestSource SelfEndingProgram(const std::string& body, const std::string& flags,
                                           std::map<std::string, TestSupport::ModuleImport> imports) {
    TestSupport::GuestSource source;
    source.code = std::string(kChecks) + body + kRunEntry;
    source.extra_flags = flags;
    // game_exit is declared in kChecks, so it is bound here and callers leave it out. emplace
    // would keep an entry of that name if a caller passed one.
    imports.emplace("game_exit", Import("_exit", "libkernel"));
    source.imports = std::move(imports);
    source.init = "init";
    return source;
}

// A guest that leaves the alignment-check or the direction flag set and then calls into the
// runtime: the calls copy what they are asked to, forwards, and the guest goes on; an unaligned
// access of the guest's own code with the flag set is the guest's fault, reported as every fault.
constexpr const char* kFlagsProgram = R"guest(
void* (*c_memcpy)(void*, const void*, unsigned long);
int (*c_memcpy_s)(void*, unsigned long, const void*, unsigned long);
int (*c_snprintf)(char*, unsigned long, const char*, ...);
int (*create_equeue)(void**, const char*);
int (*delete_equeue)(void*);

static unsigned char source[700];
static unsigned char target[720];

static void set_flags(void) {
#if MODE == 0
    __asm__ volatile("pushfq\n orq $0x40000, (%%rsp)\n popfq" ::: "memory", "cc");
#else
    __asm__ volatile("std" ::: "memory", "cc");
#endif
}

static void clear_flags(void) { __asm__ volatile("pushfq\n andq $~0x40400, (%%rsp)\n popfq\n cld" ::: "memory", "cc"); }

static int same(const unsigned char* a, const unsigned char* b, unsigned long n) {
    for (unsigned long i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return 0;
        }
    }
    return 1;
}

void run(void) {
    for (int i = 0; i < 700; ++i) {
        source[i] = (unsigned char)(i * 7 + 3);
    }
    char text[64];
    void* queue = 0;
    /* Odd offsets on both sides, and a size that takes the wide copies. */
    set_flags();
    c_memcpy(target + 3, source + 1, 600);
    int memcpy_done = 1;
    int moved = c_memcpy_s(target + 5, 700, target + 3, 600); /* overlapping: it moves */
    int length = c_snprintf(text + 1, sizeof text - 1, "%s-%d", "flags", 1234567);
    int created = create_equeue(&queue, "FlagQueue");
    clear_flags();
    check(memcpy_done && moved == 0 && same(target + 5, source + 1, 600));
    check(length == 13 && same((const unsigned char*)text + 1, (const unsigned char*)"flags-1234567", 14));
    check(created == 0 && queue != 0);
    check(delete_equeue(queue) == 0);
#if MODE == 0
    /* The guest's own unaligned load with the flag set. */
    set_flags();
    check(*(volatile unsigned int*)(source + 1) != 0);
    clear_flags();
#endif
    game_exit(7);
}

)guest";

// Both modes make the same calls with a flag set that compiled code does not expect: alignment
// checking makes unaligned loads and stores fault, and a set direction flag makes string
// instructions run downwards. The odd offsets and the overlapping move in the program are there to
// bring such effects out. Mode 0 then goes on to an unaligned load of its own, which has to fault.
TEST(GuestCrash, FlagsTheGuestLeftSetDoNotReachTheRuntimesCode) {
    struct Case {
        const char* what;
        int mode;
        // The crash line's start, or null: the game ends by itself with 7.
        const char* crash;
    } cases[] = {
        {"alignment check", 0, "Crash: exception 0x80000002 at eboot.bin+"},
        {"direction", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // MODE chooses with #if which flag set_flags sets, and whether the final load of the guest
        // is compiled in at all.
        const ProgramRun program =
            RunProgram(SelfEndingProgram(kFlagsProgram, "-O1 -DMODE=" + std::to_string(c.mode),
                                         {{"c_memcpy", Import("memcpy", "libSceLibcInternal")},
                                          {"c_memcpy_s", Import("memcpy_s", "libSceLibcInternal")},
                                          {"c_snprintf", Import("snprintf", "libSceLibcInternal")},
                                          {"create_equeue", Import("sceKernelCreateEqueue", "libkernel")},
                                          {"delete_equeue", Import("sceKernelDeleteEqueue", "libkernel")}}));
        const EntryTest::GameRun& run = program.run;
        const std::vector<std::string>& reports = program.reports;
        // With the direction flag there is no fault to expect: the program clears the flag,
        // compares the copied bytes and ends with 7.
        if (c.crash == nullptr) {
            ExpectOwnEnd(program);
            continue;
        }
        // Every call before the guest's own load was answered whole: the fault is that load's.
        EXPECT_EQ(reports.size(), 1u) << run.outcome.err << run.log;
        const std::string last_line = LastLine(run.log);
        // A fault inside one of the library calls would read "memcpy called from eboot.bin+" or
        // the like after "at", so this prefix accepts just a fault in the game's own code.
        EXPECT_TRUE(last_line.starts_with(c.crash)) << last_line << "\n" << run.log;
        const std::size_t at = last_line.find("eboot.bin+");
        // The faulting load is written in the body of `run`, so the offset must lie there. A line
        // without a module name gives ~0 and fails.
        EXPECT_TRUE(InFunction(run, "run", OffsetAfter(last_line, at))) << last_line;
    }
}

// File mappings as the game makes them: a file of ten bytes on the save mount, mapped read-write
// over one page of the platform's (16 KiB, four of the host's), reads zeros past its end to the
// page's end and takes writes there, the file keeping its length; a read-only mapping of it is a
// view, which shows a later write to the file, and one longer than the file reads zeros past the
// file's last page too.
constexpr const char* kMappingProgram = R"guest(
int (*initial_user)(int*);
int (*save_init)(const void*);
int (*save_mount)(const void*, void*);
int (*k_open)(const char*, int, int);
long (*k_write)(int, const void*, unsigned long);
long (*k_pwrite)(int, const void*, unsigned long, long);
long (*k_lseek)(int, long, int);
int (*k_close)(int);
int (*k_mmap)(void*, unsigned long, int, int, int, long, void**);
int (*k_munmap)(void*, unsigned long);

void run(void) {
    int user = 0;
    check(initial_user(&user) == 0);
    check(save_init(0) == 0);
    static const struct DirName name = {"MAPPED"};
    struct Mount mount = {user, 0, &name, 1024, 0x0A | 0x04, 0, {0}};
    struct MountResult result;
    check(save_mount(&mount, &result) == 0);
    /* Through a volatile pointer: the compiler would call a memcpy there is none of. */
    char path[40];
    volatile char* out = path;
    unsigned n = 0;
    while (result.point[n] != 0 && n < 16) {
        out[n] = result.point[n];
        ++n;
    }
    const char* file = "/ten.bin";
    for (unsigned i = 0; i < 9; ++i) {
        out[n + i] = file[i];
    }
    const int fd = k_open(path, 0x602, 0666); /* read-write, created, truncated */
    check(fd >= 0);
    check(k_write(fd, "0123456789", 10) == 10);

    volatile char* rw = 0;
    check(k_mmap(0, 0x4000, 3, 1, fd, 0, (void**)&rw) == 0);
    check(rw[9] == '9' && rw[100] == 0 && rw[5000] == 0 && rw[0x3fff] == 0);
    rw[5000] = 'x';
    check(rw[5000] == 'x');
    check(k_munmap((void*)rw, 0x4000) == 0);
    check(k_lseek(fd, 0, 2) == 10);

    volatile char* ro = 0;
    check(k_mmap(0, 0x4000, 1, 1, fd, 0, (void**)&ro) == 0);
    check(ro[3] == '3' && ro[5000] == 0);
    check(k_pwrite(fd, "Z", 1, 3) == 1);
    check(ro[3] == 'Z');
    check(k_munmap((void*)ro, 0x4000) == 0);

    volatile char* longer = 0;
    check(k_mmap(0, 0x10000, 1, 1, fd, 0, (void**)&longer) == 0);
    check(longer[5] == '5' && longer[0x2000] == 0 && longer[0x4000] == 0 && longer[0xffff] == 0);
    check(k_munmap((void*)longer, 0x10000) == 0);
    check(k_close(fd) == 0);
    game_exit(7);
}

)guest";

// The offsets are chosen by page: 100 is past the ten bytes but in the host page that holds them,
// 5000 is in the next host page, where a plain host mapping of the file would fault, and 0x3fff is
// the last byte of the 16 KiB page. Of the longer mapping, 0x4000 and 0xffff lie in the second and
// fourth such page. An exit code of 20 means check 10, the file's length after the write past its
// end; 24 means the read-only view did not show the later write.
TEST(GuestCrash, AFileMappingReadsZerosPastTheFileToItsPageEndAndViewsTheFile) {
    // The record types go in front of the program because its `run` fills a Mount and reads a
    // MountResult. The save mount gives the program a place where it can create its file.
    ExpectOwnEnd(RunProgram(SelfEndingProgram(
        std::string(kSaveMountRecords) + kMappingProgram, "-O1",
        {{"initial_user", Import("sceUserServiceGetInitialUser", "libSceUserService")},
         {"save_init", Import("sceSaveDataInitialize3", "libSceSaveData")},
         {"save_mount", Import("sceSaveDataMount2", "libSceSaveData")},
         {"k_open", Import("sceKernelOpen", "libkernel")},
         {"k_write", Import("sceKernelWrite", "libkernel")},
         {"k_pwrite", Import("sceKernelPwrite", "libkernel")},
         {"k_lseek", Import("sceKernelLseek", "libkernel")},
         {"k_close", Import("sceKernelClose", "libkernel")},
         {"k_mmap", Import("sceKernelMmap", "libkernel")},
         {"k_munmap", Import("sceKernelMunmap", "libkernel")}})));
}

// A file the game still holds open answers fstat with its own size and modification time after
// its name has gone: the game renamed it (a second descriptor keeps the file, not the name) and
// then unlinked it.
constexpr const char* kNamelessFileProgram = R"guest(
int (*initial_user)(int*);
int (*save_init)(const void*);
int (*save_mount)(const void*, void*);
int (*k_open)(const char*, int, int);
long (*k_write)(int, const void*, unsigned long);
long (*k_pread)(int, void*, unsigned long, long);
int (*k_fstat)(int, void*);
int (*k_rename)(const char*, const char*);
int (*k_unlink)(const char*);
int (*k_close)(int);

/* st_size of the platform's 120-byte stat record. */
static long size_of(int fd) {
    long record[15];
    return k_fstat(fd, record) == 0 ? record[9] : -1;
}

/* st_mtim's seconds and nanoseconds as one number (0 when either fstat fails or has none). */
static long mtime_of(int fd) {
    long record[15];
    return k_fstat(fd, record) == 0 ? record[5] * 1000000000l + record[6] : 0;
}

/* The mount point followed by `file`, through a volatile pointer (there is no memcpy). */
static void join(volatile char* out, const char* point, const char* file) {
    unsigned n = 0;
    while (point[n] != 0 && n < 16) {
        out[n] = point[n];
        ++n;
    }
    for (unsigned i = 0; file[i] != 0; ++i) {
        out[n++] = file[i];
    }
    out[n] = 0;
}

void run(void) {
    int user = 0;
    check(initial_user(&user) == 0);
    check(save_init(0) == 0);
    static const struct DirName name = {"NAMELESS"};
    struct Mount mount = {user, 0, &name, 1024, 0x0A | 0x04, 0, {0}};
    struct MountResult result;
    check(save_mount(&mount, &result) == 0);
    char first[48];
    char second[48];
    join(first, result.point, "/first.bin");
    join(second, result.point, "/second.bin");
    const int writer = k_open(first, 0x602, 0666); /* read-write, created, truncated */
    check(writer >= 0);
    check(k_write(writer, "0123456789", 10) == 10);
    const int reader = k_open(first, 0, 0);
    check(reader >= 0);
    check(size_of(reader) == 10);
    const long written = mtime_of(writer);
    check(written != 0 && mtime_of(reader) == written);
    check(k_rename(first, second) == 0);
    check(size_of(writer) == 10);
    check(size_of(reader) == 10);
    check(mtime_of(writer) == written && mtime_of(reader) == written);
    check(k_unlink(second) == 0);
    check(size_of(writer) == 10);
    check(mtime_of(writer) == written && mtime_of(reader) == written);
    char bytes[10] = {0};
    check(k_pread(reader, bytes, 10, 0) == 10 && bytes[0] == '0' && bytes[9] == '9');
    check(k_close(reader) == 0 && k_close(writer) == 0);
    game_exit(7);
}

)guest";

// Both descriptors are opened under the first name, before the rename, and are asked again after
// the rename and after the unlink. The time noted at the start must not be 0, since mtime_of also
// gives 0 for a failed fstat and two failures would compare equal. An exit code of 22 means check
// 12, the times after the rename; 24 means check 14, the size after the unlink.
TEST(GuestCrash, AnOpenFileKeepsItsSizeAndTimeAfterItsNameIsRenamedAndUnlinked) {
    // The same mount records come first here as in the mapping test, since this program mounts a
    // save folder of its own.
    ExpectOwnEnd(RunProgram(SelfEndingProgram(
        std::string(kSaveMountRecords) + kNamelessFileProgram, "-O1",
        {{"initial_user", Import("sceUserServiceGetInitialUser", "libSceUserService")},
         {"save_init", Import("sceSaveDataInitialize3", "libSceSaveData")},
         {"save_mount", Import("sceSaveDataMount2", "libSceSaveData")},
         {"k_open", Import("sceKernelOpen", "libkernel")},
         {"k_write", Import("sceKernelWrite", "libkernel")},
         {"k_pread", Import("sceKernelPread", "libkernel")},
         {"k_fstat", Import("sceKernelFstat", "libkernel")},
         {"k_rename", Import("sceKernelRename", "libkernel")},
         {"k_unlink", Import("sceKernelUnlink", "libkernel")},
         {"k_close", Import("sceKernelClose", "libkernel")}})));
}

// Bounds-checked copies with the largest destination sizes, as a game passes them for a
// destination of unknown length: each copies and answers 0.
constexpr const char* kCopiesProgram = R"guest(
int (*c_memcpy_s)(void*, unsigned long, const void*, unsigned long);
int (*c_strcpy_s)(char*, unsigned long, const char*);
int (*c_strcat_s)(char*, unsigned long, const char*);
int (*c_strncpy_s)(char*, unsigned long, const char*, unsigned long);


void run(void) {
    static const unsigned long sizes[2] = {~0ul, 1ul << 63};
    for (int i = 0; i < 2; ++i) {
        char d[16] = {0};
        check(c_memcpy_s(d, sizes[i], "abcd", 4) == 0 && d[0] == 'a' && d[3] == 'd');
        check(c_strcpy_s(d, sizes[i], "xy") == 0 && d[0] == 'x' && d[1] == 'y' && d[2] == 0);
        check(c_strcat_s(d, sizes[i], "z") == 0 && d[2] == 'z' && d[3] == 0);
        check(c_strncpy_s(d, sizes[i], "hello", 3) == 0 && d[2] == 'l' && d[3] == 0);
    }
    game_exit(7);
}

)guest";

// Read as signed numbers, ~0 is -1 and 1 << 63 is the lowest value there is, and an end computed
// as destination plus size can wrap around; a bound handled in either way would refuse these
// copies. Each size takes four checks, so an exit code of 16 means check 6, strcpy_s with 1 << 63.
// The real buffer has 16 bytes, so the calls may write no more than the copy needs, whatever size
// they are told.
TEST(GuestCrash, BoundsCheckedCopiesTakeTheLargestDestinationSizes) {
    ExpectOwnEnd(RunProgram(SelfEndingProgram(kCopiesProgram, "-O1",
                                              {{"c_memcpy_s", Import("memcpy_s", "libSceLibcInternal")},
                                               {"c_strcpy_s", Import("strcpy_s", "libSceLibcInternal")},
                                               {"c_strcat_s", Import("strcat_s", "libSceLibcInternal")},
                                               {"c_strncpy_s", Import("strncpy_s", "libSceLibcInternal")}})));
}

} // namespace
