// The external debugging tool's hardware watchpoints through a whole run: the tool library,
// preloaded into zeph, sets the game's counter (where the game keeps its frame counter) and
// watches a word of a game that starts and ends more than a thousand threads in waves (each wave
// loaded by an arming pass while it lives); a thread started after them writes the word, and its
// hit is recorded with the counter read at the hit.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/game_sites/game_sites.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

constexpr const char* kProgram = R"(
int (*thread_create)(void*, const void*, void* (*)(void*), void*, const char*);
int (*thread_join)(void*, void**);
int (*k_usleep)(unsigned);
void (*k_exit)(int);

volatile unsigned word;  /* watched by the tool */
volatile unsigned alive; /* threads of the waves that have started */
volatile unsigned go;    /* the last wave the tool let end */
volatile unsigned done;  /* set by the tool once it saw the writer's hit */

static void* waiter(void* arg) {
    const unsigned wave = (unsigned)(unsigned long long)arg;
    __atomic_add_fetch(&alive, 1, __ATOMIC_SEQ_CST);
    while (go < wave) {
        k_usleep(500);
    }
    return 0;
}

static void* writer(void* arg) {
    (void)arg;
    for (unsigned i = 1; !done; ++i) {
        word = i;
        k_usleep(1000);
    }
    return 0;
}

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    void* threads[WAVE];
    for (unsigned w = 1; w <= WAVES; ++w) {
        for (unsigned i = 0; i < WAVE; ++i) {
            if (thread_create(&threads[i], 0, waiter, (void*)(unsigned long long)w, "wave") != 0) {
                k_exit(3);
            }
        }
        for (unsigned i = 0; i < WAVE; ++i) {
            thread_join(threads[i], 0);
        }
    }
    void* late = 0;
    if (thread_create(&late, 0, writer, 0, "late writer") != 0) {
        k_exit(4);
    }
    thread_join(late, 0);
    k_exit(0);
}
int init(void) { return 0; }
)";

constexpr unsigned kWaves = 11;
constexpr unsigned kWave = 100;

using GameTest::PlayMode;

TestSupport::ModuleImport Import(const char* name) { return TestSupport::GuestImport(name, "libkernel"); }

TEST_F(PlayMode, AThreadStartedAfterAThousandEndedOnesIsWatchedAndItsHitReadsTheGameCounter) {
    const std::filesystem::path game = games_.path() / "watch";
    TestSupport::GuestSource source;
    source.code = kProgram;
    source.extra_flags = fmt::format("-DWAVES={} -DWAVE={}", kWaves, kWave);
    source.imports = {{"thread_create", Import("scePthreadCreate")},
                      {"thread_join", Import("scePthreadJoin")},
                      {"k_usleep", Import("sceKernelUsleep")},
                      {"k_exit", Import("_exit")}};
    source.init = "init";
    std::map<std::string, std::uint64_t> symbols;
    std::string error;
    ASSERT_TRUE(GameTest::WritePlayableProgram(game, std::move(source), PSF(), &error, &symbols)) << error;
    TestSupport::TempDir out;
    const std::filesystem::path log = out.path() / "tool.log";
    const std::string script =
        fmt::format("poke 1a780a4 0x5eed1234;watch 0 {:x} 2 4;waves {} {} {:x} {:x};hit-wait 0 60000;poke {:x} 1", symbols.at("word"), kWaves,
                    kWave, symbols.at("alive"), symbols.at("go"), symbols.at("done"));
    const pid_t pid = Start(game, {std::string("LD_PRELOAD=") + ZEPHSCOPE_TOOL, "ZEPHSCOPE_SCRIPT=" + script,
                                   "ZEPHSCOPE_LOG=" + log.string()},
                            {"--debug"});
    ASSERT_GT(pid, 0);
    ExpectCleanExit(pid, game);
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines) << GameTest::GameLog(game);
    EXPECT_EQ(lines[0], "poked");
    EXPECT_EQ(lines[1], "watch ok");
    EXPECT_EQ(lines[2], fmt::format("waves {}", kWaves));
    EXPECT_EQ(lines[3], "hit 0 5eed1234") << "the late thread's write, with the counter the game keeps";
}

} // namespace
