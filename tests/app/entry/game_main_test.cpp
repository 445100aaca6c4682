// The built executable runs a synthetic game in validation mode: "Game:Main" enters the game's
// entry point, which reads its arguments, calls the kernel's functions, runs a second thread and
// ends the run at its first graphics call. It also checks the stack it was entered with, as a C
// start-up that takes its arguments from the stack would read it.
#include <gtest/gtest.h>

#include "orbis/core/loader/nid.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "zeph_process.h"

namespace {

constexpr const char* kEntrySource = R"(
struct EntryParams {
    int argc;
    int zero;
    const char* argv[33];
};
typedef void* (*entry_t)(void*);
int (*p_create)(void**, void**, entry_t, void*, const char*);
int (*p_join)(void*, void**);
int (*p_getpid)(void);
void* (*p_self)(void);
int (*p_getname)(void*, char*);
int (*draw)(void*, unsigned, unsigned);

static void* second(void* arg) { return (char*)arg + 1; }

static int same(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* The stack as it was at the jump, in the third argument; it is aligned as at a function's entry. */
__asm__(".globl entry\n"
        "entry:\n"
        "  mov %rsp, %rdx\n"
        "  jmp checked_entry\n");

void checked_entry(struct EntryParams* params, void (*exit_function)(void), const long* stack) {
    (void)exit_function;
    long ok = params->argc == 1 && same(params->argv[0], "/app0/eboot.bin");
    /* argc, argv[0], the null ending the arguments, an empty environment, an empty aux vector */
    ok = ok && ((long)stack & 15) == 8 && stack[0] == 1 && stack[1] == (long)params->argv[0];
    ok = ok && stack[2] == 0 && stack[3] == 0 && stack[4] == 0;
    ok = ok && p_getpid() == 0xBAD1 && p_self() != 0;
    /* The runtime's name for the thread is the game's too. */
    char name[32];
    name[0] = 0;
    ok = ok && p_getname(p_self(), name) == 0 && same(name, "Game:Main");
    void* thread = 0;
    void* value = 0;
    ok = ok && p_create(&thread, 0, second, (void*)41, "second") == 0;
    ok = ok && p_join(thread, &value) == 0 && value == (void*)42;
    /* Only a game that got this far reaches its graphics call; the others return from the
       entry, which has no caller to return to. */
    if (ok) {
        draw(0, 0, 0);
    }
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport Import(const char* name, const char* library) { return TestSupport::GuestImport(name, library); }

TEST(GameMain, ValidationRunsTheGameToItsFirstGraphicsCall) {
    TestSupport::GuestSource source;
    source.code = kEntrySource;
    source.imports = {{"p_create", Import("pthread_create_name_np", "libkernel")},
                      {"p_join", Import("pthread_join", "libkernel")},
                      {"p_getpid", Import("getpid", "libkernel")},
                      {"p_self", Import("scePthreadSelf", "libkernel")},
                      {"p_getname", Import("scePthreadGetname", "libkernel")},
                      {"draw", Import("sceGnmDrawIndexAuto", "libSceGnmDriver")}};
    source.init = "init";
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const EntryTest::GameRun run = EntryTest::RunGame(source, install, games);
    const std::string& log = run.log;
    EXPECT_EQ(run.outcome.exit_code, 2) << run.outcome.err << log;
    const std::string line = EntryTest::BoundaryLine(log);
    EXPECT_TRUE(line.starts_with("RUNTIME_GRAPHICS_BOUNDARY sceGnmDrawIndexAuto [")) << log;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The machine's own processors are on the CPU line.
    EXPECT_EQ(log.find("CPU: 0 cores"), std::string::npos);
    // The start-up went through the game start: memory regions, the graphics driver block.
    EXPECT_NE(log.find("Configured memory regions"), std::string::npos) << log;
}

// The game's C library is the copy in the system-modules folder, started (its initialiser, then
// its allocator's set-up and lock) before the game, or ours when the folder has none; a copy there
// that does not load stops the start with its name, rather than leaving the game with no C library.
TEST(GameMain, InternalCLibraryIsTheGamesOursOrAStartError) {
    // The copy's strlen answers the order its start steps ran in.
    constexpr const char* kLibrarySource = R"(
static long order;
int init(void) { order = order * 10 + 1; return 0; }
int malloc_init(void) { order = order * 10 + 2; return 0; }
void mutex_enable(void) { order = order * 10 + 3; }
unsigned long lib_strlen(const char* s) { (void)s; return order == 123 ? 4 : 0; }
)";
    constexpr const char* kGameSource = R"(
unsigned long (*c_strlen)(const char*);
int (*draw)(void*, unsigned, unsigned);
void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    if (c_strlen("four") == 4) {
        draw(0, 0, 0);
    }
}
int init(void) { return 0; }
)";
    enum class Copy { None, NoModule, Module };
    struct Case {
        const char* what;
        Copy copy; // in the system-modules folder
        int exit_code;
        const char* log_line; // found once in the log
    } cases[] = {
        {"no copy", Copy::None, 2, "Can't Load libSceLibcInternal.sprx switching to HLE"},
        {"a copy that is no module", Copy::NoModule, 1, "STARTUP: Cannot load the system module "},
        {"the game's copy", Copy::Module, 2, "Module started : libSceLibcInternal.sprx"},
    };
    std::string library;
    {
        TestSupport::GuestSource source;
        source.code = kLibrarySource;
        source.exports = {{"malloc_init", Core::Loader::ComputeNid("_malloc_init")},
                          {"mutex_enable", Core::Loader::ComputeNid("sceLibcInternalMemoryMutexEnable")},
                          {"lib_strlen", Core::Loader::ComputeNid("strlen")}};
        source.init = "init";
        std::string error;
        auto program = TestSupport::CompileGuest(source, &error);
        ASSERT_TRUE(program) << error;
        program->spec.e_type = 0xFE18; // a dynamic library
        program->spec.module_name = program->spec.library_name = "libSceLibcInternal";
        const auto bytes = TestSupport::BuildSelf(program->spec).bytes;
        library.assign(bytes.begin(), bytes.end());
    }
    for (const Case& c : cases) {
        TestSupport::GuestSource source;
        source.code = kGameSource;
        source.imports = {{"c_strlen", Import("strlen", "libSceLibcInternal")},
                          {"draw", Import("sceGnmDrawIndexAuto", "libSceGnmDriver")}};
        source.init = "init";
        TestSupport::TempDir install;
        TestSupport::TempDir games;
        if (c.copy != Copy::None) {
            games.Write("game/_ostrevel_/guest_home/sys_modules/libSceLibcInternal.sprx",
                        c.copy == Copy::Module ? library : std::string("not a module"));
        }
        const EntryTest::GameRun run = EntryTest::RunGame(source, install, games);
        EXPECT_EQ(run.outcome.exit_code, c.exit_code) << c.what << "\n" << run.outcome.err << run.log;
        const std::size_t at = run.log.find(c.log_line);
        EXPECT_NE(at, std::string::npos) << c.what << "\n" << run.log;
        EXPECT_EQ(run.log.find(c.log_line, at + 1), std::string::npos) << c.what << " logs it twice\n" << run.log;
        EXPECT_EQ(EntryTest::BoundaryLine(run.log).empty(), c.exit_code != 2) << c.what;
    }
}

// A module the user put in the game's custom-modules folder (the guest home's, under the game's
// serial) is loaded and started before the game's entry, and the game's imports from it reach it.
TEST(GameMain, TheGamesCustomModulesAreLoadedBeforeItsEntry) {
    std::string module;
    {
        TestSupport::GuestSource source;
        source.code = "static long ready;\n"
                      "int init(void) { ready = 1; return 0; }\n"
                      "long extra_answer(void) { return ready ? 42 : 0; }\n";
        source.exports = {{"extra_answer", Core::Loader::ComputeNid("zephExtraAnswer")}};
        source.init = "init";
        std::string error;
        auto program = TestSupport::CompileGuest(source, &error);
        ASSERT_TRUE(program) << error;
        program->spec.e_type = 0xFE18; // a dynamic library
        program->spec.module_name = program->spec.library_name = "zephextra";
        const auto bytes = TestSupport::BuildSelf(program->spec).bytes;
        module.assign(bytes.begin(), bytes.end());
    }
    TestSupport::GuestSource source;
    source.code = R"(
long (*extra_answer)(void);
int (*draw)(void*, unsigned, unsigned);
void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    if (extra_answer() == 42) {
        draw(0, 0, 0);
    }
}
int init(void) { return 0; }
)";
    source.imports = {{"extra_answer", Import("zephExtraAnswer", "zephextra")},
                      {"draw", Import("sceGnmDrawIndexAuto", "libSceGnmDriver")}};
    source.init = "init";
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    games.Write("game/_ostrevel_/guest_home/custom_modules/CUSA09002/zephextra.prx", module);
    const EntryTest::GameRun run = EntryTest::RunGame(source, install, games);
    EXPECT_EQ(run.outcome.exit_code, 2) << run.outcome.err << run.log;
    EXPECT_NE(run.log.find("Loading custom module: "), std::string::npos) << run.log;
    EXPECT_TRUE(EntryTest::BoundaryLine(run.log).starts_with("RUNTIME_GRAPHICS_BOUNDARY sceGnmDrawIndexAuto"))
        << run.log;
}

} // namespace
