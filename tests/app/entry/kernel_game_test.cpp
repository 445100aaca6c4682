// The built executable runs a synthetic game that leans on the kernel: a second thread, a mutex
// and condition variable between the two, a timer event on an event queue, its own param.sfo read
// through /app0, thread-local storage and formatted output. The game checks every step itself;
// one that fails ends the game with 10 plus its number, and a game that passes them all calls
// a draw function of the graphics driver, which is still unresolved and ends the run at the
// boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "orbis/common/types.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "zeph_process.h"

namespace {

// check() raises the step before it tests, so a failure of the first check ends with 11 and of the
// ninth with 19; a check inserted in between shifts the later numbers. The main thread takes the
// mutex before it creates the worker, so the worker blocks in its own lock until c_wait releases
// it, and the signal cannot come before the wait. The joined value of 122 is the argument 100 plus
// the 22 the worker stored in its own tls_value, while the main thread must still read its 11.
// Exit code 99 means that draw came back.
constexpr const char* kKernelGameSource = R"(
struct Event {
    unsigned long long ident;
    short filter;
    unsigned short flags;
    unsigned fflags;
    long long data;
    unsigned long long udata;
};
typedef void* (*entry_t)(void*);
int (*p_create)(void**, void**, entry_t, void*, const char*);
int (*p_join)(void*, void**);
int (*m_init)(void**, void*);
int (*m_lock)(void**);
int (*m_unlock)(void**);
int (*c_init)(void**, void*);
int (*c_wait)(void**, void**);
int (*c_signal)(void**);
int (*create_eq)(long long*, const char*);
int (*add_timer)(long long, int, unsigned, unsigned long long);
int (*wait_eq)(long long, struct Event*, int, int*, const unsigned*);
int (*k_open)(const char*, int, unsigned short);
long (*k_read)(int, void*, unsigned long);
int (*k_close)(int);
long (*k_write)(int, const void*, unsigned long);
int (*fmt)(char*, unsigned long, const char*, ...);
void (*game_exit)(int);
int (*draw)(unsigned*, unsigned, unsigned, unsigned);

static __thread int tls_value = 5;
static void* mutex;
static void* cond;
static volatile int ready;
static int step;

static void check(int ok) {
    ++step;
    if (!ok) {
        game_exit(10 + step);
    }
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

static void* worker(void* arg) {
    /* A new thread starts from the TLS image, whatever the other thread stored. */
    int fresh = tls_value == 5;
    tls_value = 22;
    m_lock(&mutex);
    ready = fresh ? 1 : 2;
    c_signal(&cond);
    m_unlock(&mutex);
    return (char*)arg + tls_value;
}

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    char text[96];
    /* Formatted output, and where this program's code lies, for the runner to compare. */
    int n = fmt(text, sizeof text, "GAME_CODE %#lx\n", (unsigned long)&entry);
    check(n > 12 && n < 40);
    check(k_write(1, text, (unsigned long)n) == n);
    check(fmt(text, sizeof text, "%s %05d %x %c", "kernel", 42, 0xBEEFu, 'z') == 19 &&
          same(text, "kernel 00042 beef z"));

    tls_value = 11;
    check(m_init(&mutex, 0) == 0 && c_init(&cond, 0) == 0);
    void* thread = 0;
    void* value = 0;
    check(m_lock(&mutex) == 0);
    check(p_create(&thread, 0, worker, (void*)100, "KernelGameWorker") == 0);
    while (ready == 0) {
        c_wait(&cond, &mutex);
    }
    check(m_unlock(&mutex) == 0 && ready == 1);
    check(p_join(thread, &value) == 0 && value == (void*)122);
    check(tls_value == 11);

    long long eq = 0;
    check(create_eq(&eq, "KernelGameQueue") == 0);
    check(add_timer(eq, 7, 2000, 0x55) == 0);
    struct Event ev;
    int out = 0;
    const unsigned timeout = 60000000;
    check(wait_eq(eq, &ev, 1, &out, &timeout) == 0 && out == 1);
    check(ev.ident == 7 && ev.filter == -7 && ev.udata == 0x55);

    int fd = k_open("/app0/sce_sys/param.sfo", 0, 0);
    check(fd >= 0);
    unsigned char magic[4] = {0, 0, 0, 0};
    check(k_read(fd, magic, 4) == 4 && magic[0] == 0 && magic[1] == 'P' && magic[2] == 'S' && magic[3] == 'F');
    check(k_close(fd) == 0);
    check(k_open("/app0/sce_sys/missing.bin", 0, 0) == (int)0x80020002);

    draw(0, 0, 0, 0);
    game_exit(99);
}
int init(void) { return 0; }
)";

// The POSIX library is a library of the kernel's module.
TestSupport::ModuleImport Import(const char* name, const char* library) {
    // The string_view makes this compare characters; a bare == on two const char* would compare
    // addresses. So libScePosix goes with the module libkernel, while libkernel or libSceGnmDriver
    // serves as its own module name.
    return TestSupport::GuestImport(name, library, std::string_view(library) == "libScePosix" ? "libkernel" : library);
}

using EntryTest::GameRun;
using EntryTest::RunGame;

TEST(KernelGame, ChecksEveryKernelStepAndEndsAtItsGraphicsCall) {
    TestSupport::GuestSource source;
    source.code = kKernelGameSource;
    // The left name of each pair has to match a function pointer declared in the game's source.
    // The mutex calls go through libkernel and the condition variable calls through libScePosix,
    // so c_wait also has to work on a mutex set up through the other library.
    source.imports = {{"p_create", Import("pthread_create_name_np", "libkernel")},
                      {"p_join", Import("pthread_join", "libkernel")},
                      {"m_init", Import("pthread_mutex_init", "libkernel")},
                      {"m_lock", Import("pthread_mutex_lock", "libkernel")},
                      {"m_unlock", Import("pthread_mutex_unlock", "libkernel")},
                      {"c_init", Import("pthread_cond_init", "libScePosix")},
                      {"c_wait", Import("pthread_cond_wait", "libScePosix")},
                      {"c_signal", Import("pthread_cond_signal", "libScePosix")},
                      {"create_eq", Import("sceKernelCreateEqueue", "libkernel")},
                      {"add_timer", Import("sceKernelAddTimerEvent", "libkernel")},
                      {"wait_eq", Import("sceKernelWaitEqueue", "libkernel")},
                      {"k_open", Import("sceKernelOpen", "libkernel")},
                      {"k_read", Import("_read", "libkernel")},
                      {"k_close", Import("close", "libScePosix")},
                      {"k_write", Import("write", "libkernel")},
                      {"fmt", Import("snprintf", "libSceLibcInternal")},
                      {"game_exit", Import("_exit", "libkernel")},
                      {"draw", Import("sceGnmDrawIndexAuto", "libSceGnmDriver")}};
    source.init = "init";
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const GameRun run = RunGame(source, install, games);
    const std::string& log = run.log;
    // For a failed check the message takes the 10 off again, so exit code 17 prints as step 7, the
    // unlock after the wait; for other codes the printed step means nothing. Stopping here keeps
    // the parsing below from a log without a boundary line.
    ASSERT_EQ(run.outcome.exit_code, 2) << "failed step " << run.outcome.exit_code - 10 << "\n" << run.outcome.err << log;
    // Every kernel import of the game resolved.
    EXPECT_EQ(log.find("UPSTREAM_FALLBACK"), std::string::npos) << log;

    // The program's own report of where its entry lies gives the image's base.
    const std::size_t code = log.find("GAME_CODE 0x");
    ASSERT_NE(code, std::string::npos) << log;
    // The 10 skips GAME_CODE and its space, so the parse begins at 0x, a prefix that base 16
    // accepts, and stops at the newline.
    const u64 entry = std::strtoull(log.c_str() + code + 10, nullptr, 16);
    // The symbol is the entry's offset in the image: an entry printed as 0x401230 with a symbol of
    // 0x1230 would give a base of 0x400000. at() throws if the program has no such symbol.
    const u64 base = entry - run.program.symbols.at("entry");

    const std::string line = EntryTest::BoundaryLine(log);
    EXPECT_TRUE(line.starts_with("RUNTIME_GRAPHICS_BOUNDARY sceGnmDrawIndexAuto [")) << log;
    // The first newline has to be the last character, so the text is exactly one line and the
    // caller found below belongs to this boundary message.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const std::size_t caller_at = line.find("caller=0x");
    ASSERT_NE(caller_at, std::string::npos) << line;
    const u64 caller = std::strtoull(line.c_str() + caller_at + 7, nullptr, 16);
    // The range takes in the base and leaves out the end: the call has to be reported as coming
    // from the game's own image, not from host code.
    EXPECT_GE(caller, base) << line;
    EXPECT_LT(caller, base + run.image_end) << line;
}

// A crash handler of the game's own, as an exception handler for 30, reads the saved rip from its
// context; raised on the game's own thread, it sees the return address of the raising call.
TEST(KernelGame, AnExceptionRaisedOnTheGamesOwnThreadHasItsContext) {
    TestSupport::GuestSource source;
    // call_raise moves its arguments along by one: fn goes to rax, and thread and sig become the
    // first two arguments of the call. Taking 8 off rsp restores the 16-byte alignment that the
    // calling convention wants at a call. raise_return labels the instruction right after the
    // call, which is the return address pushed, so the saved rip can be compared with it. Exit
    // code 4 stands for a failed install or raise, 5 for a handler that did not see 30, 6 for a
    // different rip and 3 for success.
    source.code = R"(
int (*install)(int, void (*)(int, unsigned char*));
int (*raise_exception)(void*, int);
void* (*self)(void);
void (*game_exit)(int);
long call_raise(void* fn, void* thread, int sig);
extern char raise_return[];
__asm__(".text\n"
        "call_raise:\n"
        "    sub $8, %rsp\n"
        "    mov %rdi, %rax\n"
        "    mov %rsi, %rdi\n"
        "    mov %edx, %esi\n"
        "    call *%rax\n"
        "raise_return:\n"
        "    add $8, %rsp\n"
        "    ret\n");
static volatile unsigned long saved_rip;
static volatile int saved_sig;
static void on_exception(int sig, unsigned char* context) {
    saved_sig = sig;
    saved_rip = *(unsigned long*)(context + 224);
}
void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    if (install(30, on_exception) != 0 || call_raise((void*)raise_exception, self(), 30) != 0) {
        game_exit(4);
    }
    game_exit(saved_sig != 30 ? 5 : saved_rip != (unsigned long)raise_return ? 6 : 3);
}
int init(void) { return 0; }
)";
    // raise_exception names its module separately because its library, libkernel_unity, differs
    // from the module libkernel; Import would use the library's name for both.
    source.imports = {{"install", Import("sceKernelInstallExceptionHandler", "libkernel")},
                      {"raise_exception", TestSupport::GuestImport("sceKernelRaiseException", "libkernel_unity",
                                                                   "libkernel")},
                      {"self", Import("pthread_self", "libkernel")},
                      {"game_exit", Import("_exit", "libkernel")}};
    source.init = "init";
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const GameRun run = RunGame(source, install, games);
    EXPECT_EQ(run.outcome.exit_code, 3) << run.outcome.err << run.log;
    EXPECT_EQ(run.log.find("Crash:"), std::string::npos) << run.log;
}

// A game that ends itself ends the run with its own status: the log is written out and ends with
// the exit line, and nothing is reported as a crash.
TEST(KernelGame, GuestExitEndsTheRunWithTheGamesStatus) {
    TestSupport::GuestSource source;
    source.code = R"(
void (*game_exit)(int);
void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    game_exit(3);
}
int init(void) { return 0; }
)";
    source.imports = {{"game_exit", Import("_exit", "libkernel")}};
    source.init = "init";
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const GameRun run = RunGame(source, install, games);
    EXPECT_EQ(run.outcome.exit_code, 3) << run.outcome.err << run.log;
    const std::string last = "RUNTIME_GAME_EXIT status=3\n";
    // The size check comes first and stops the test on failure, since a log shorter than the exit
    // line would make the unsigned subtraction wrap and substr throw.
    ASSERT_GE(run.log.size(), last.size()) << run.log;
    EXPECT_EQ(run.log.substr(run.log.size() - last.size()), last) << run.log;
    EXPECT_EQ(run.log.find("Unreachable"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("fatal error"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Crash:"), std::string::npos) << run.log;
    // The log alone cannot show a report that was only written to disk, so both folders are
    // searched by file name, down through their subfolders.
    for (const auto* folder : {&install, &games}) {
        for (const auto& file : std::filesystem::recursive_directory_iterator(folder->path())) {
            EXPECT_EQ(file.path().filename().string().find("ZEPH-crash-"), std::string::npos) << file.path();
        }
    }
}

} // namespace
