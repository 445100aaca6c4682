// A game's executable runs with each segment's own protection: the kernel answers it for code,
// read-only data and data, and a store of the game's own into its code or read-only data faults
// and ends the run in a crash report, as on the platform.
#include <gtest/gtest.h>

#include <string>

#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "zeph_process.h"

namespace {

constexpr const char* kProgram = R"(
int (*query)(void*, void**, void**, unsigned*);
int (*fmt)(char*, unsigned long, const char*, ...);
long (*k_write)(int, const void*, unsigned long);
void (*game_exit)(int);

static const char read_only[64] = "the game's read-only data";
int data_word = 1;

__attribute__((noinline)) int code_site(int x) { return x + 1; }

static unsigned protection(const void* at) {
    void* start = 0;
    void* end = 0;
    unsigned prot = 0xFF;
    return query((void*)at, &start, &end, &prot) == 0 ? prot : 0xFE;
}

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    char text[64];
    int n = fmt(text, sizeof text, "PROTECTIONS %u %u %u\n", protection((const void*)&code_site),
                protection(read_only), protection(&data_word));
    k_write(1, text, (unsigned long)n);
    char* volatile code = (char*)(void*)&code_site;
    char* volatile constant = (char*)read_only;
    switch (KIND) {
    case 1:
        *constant = 'x';
        break;
    case 2:
        *code = (char)0xC3;
        break;
    default:
        game_exit(3 + code_site(0) - 1);
    }
    /* The store went through. */
    game_exit(4);
}
int init(void) { return 0; }
)";

TEST(ModuleProtection, EachSegmentKeepsItsOwnProtection) {
    struct Case {
        const char* what;
        int kind;
        int exit_code; // 5: the low byte of the access violation's code
    } cases[] = {
        {"the kernel's answers", 0, 3},
        {"a store into read-only data", 1, 5},
        {"a store into code", 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::GuestSource source;
        source.code = kProgram;
        source.extra_flags = "-DKIND=" + std::to_string(c.kind);
        source.imports = {{"query", TestSupport::GuestImport("sceKernelQueryMemoryProtection", "libkernel")},
                          {"fmt", TestSupport::GuestImport("snprintf", "libSceLibcInternal")},
                          {"k_write", TestSupport::GuestImport("write", "libkernel")},
                          {"game_exit", TestSupport::GuestImport("_exit", "libkernel")}};
        source.init = "init";
        TestSupport::TempDir install;
        TestSupport::TempDir games;
        const EntryTest::GameRun run = EntryTest::RunGame(source, install, games);
        EXPECT_EQ(run.outcome.exit_code, c.exit_code) << run.outcome.err << run.log;
        // Read and execute, read, read and write.
        EXPECT_NE(run.log.find("PROTECTIONS 5 1 3\n"), std::string::npos) << run.log;
        if (c.exit_code == 5) {
            EXPECT_NE(run.log.find("Crash: exception 0xc0000005 at eboot.bin+"), std::string::npos) << run.log;
        }
    }
}

} // namespace
