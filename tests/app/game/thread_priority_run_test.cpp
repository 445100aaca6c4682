// The priorities of a play-mode run's threads, read from the host while a guest program holds the
// run: Game:Main and the GPU thread are raised, and the threads they create (the save-data thread
// the game's first save-data call starts, the renderer's recorders and retire thread) are not.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

constexpr const char* kProgram = R"(
int (*save_init)(const void*);
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*k_usleep)(unsigned);
void (*k_exit)(int);

static unsigned cmd[8];
static volatile unsigned long long label;

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    if (save_init(0) != 0) {
        k_exit(3);
    }
    for (unsigned long long f = 1; !told_to_go(); ++f) {
        const unsigned long long l = (unsigned long long)&label;
        cmd[0] = 0xC0044700; /* EVENT_WRITE_EOP of the frame number */
        cmd[1] = 0x504;
        cmd[2] = (unsigned)l;
        cmd[3] = ((unsigned)(l >> 32) & 0xFFFF) | (2u << 29);
        cmd[4] = (unsigned)f;
        cmd[5] = (unsigned)(f >> 32);
        const void* addrs[1] = {cmd};
        unsigned sizes[1] = {6 * 4};
        submit(1, addrs, sizes, 0, 0);
        /* The frame's label itself, bounded by a long hang guard. */
        for (int i = 0; i < 120000 && label < f; ++i) {
            k_usleep(1000);
        }
    }
    k_exit(0);
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport Import(const char* name, const char* library) { return TestSupport::GuestImport(name, library); }

// Writes go.bin: its byte set lets the program end.
// The nice value of each thread of `pid`, by the name the host keeps for it (one entry per name;
// threads of one name agree or the test says which).
std::multimap<std::string, int> ThreadNices(pid_t pid) {
    std::multimap<std::string, int> out;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        const std::size_t close = stat.rfind(')');
        if (name.empty() || close == std::string::npos) {
            continue; // the thread ended meanwhile
        }
        // After the name: state, then 15 more fields before the nice value.
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        for (int i = 0; i < 17 && fields >> field; ++i) {
        }
        out.emplace(name, std::stoi(field));
    }
    return out;
}

TEST(ThreadPriorities, OnlyGameMainAndTheGpuThreadAreRaised) {
    const int normal = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    bool privileged = false;
    std::thread([&] { privileged = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), normal - 1) == 0; }).join();
    if (!privileged) {
        GTEST_SKIP() << "the host refuses a raised priority to this user";
    }
    if (normal != 0) {
        GTEST_SKIP() << "the kernel starts a raised thread's threads at nice 0, not at this run's " << normal;
    }
    EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const std::filesystem::path game = games.path() / "game";
    TestSupport::GuestSource source;
    // told_to_go: whether the test has set go.bin once it has read the threads.
    source.code = std::string(TestSupport::kGuestToldToGo) + kProgram;
    source.imports = {{"save_init", Import("sceSaveDataInitialize3", "libSceSaveData")},
                      {"submit", Import("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                      {"k_usleep", Import("sceKernelUsleep", "libkernel")},
                      {"k_exit", Import("_exit", "libkernel")}};
    source.imports.merge(TestSupport::GuestFileImports());
    source.init = "init";
    std::string error;
    ASSERT_TRUE(GameTest::WritePlayableProgram(game, std::move(source), PSF(), &error)) << error;
    ASSERT_TRUE(TestSupport::LetGuestGo(game, false));
    const pid_t pid = EntryTest::StartOnDisplay(EntryTest::InstallCopy(install.path()), game, server.name(),
                                                {"ZEPH_CPU_PRIORITY=1"}, {"--debug"});
    ASSERT_GT(pid, 0);
    // The renderer's threads exist once its mirror does; the save-data thread once the game called;
    // the two named threads raise themselves once they run.
    std::multimap<std::string, int> nices;
    const auto raised_itself = [&](const char* name) {
        const auto it = nices.find(name);
        return it != nices.end() && it->second == normal - 1;
    };
    const bool ready = GameTest::WaitForLog(game, {"Renderer: guest-memory mirror"}) && GameTest::WaitUntil([&] {
        nices = ThreadNices(pid);
        return nices.contains("brinePS4:SaveDa") && raised_itself("Game:Main") && raised_itself("ZEPH GPU");
    });
    ASSERT_TRUE(TestSupport::LetGuestGo(game, true));
    EXPECT_EQ(EntryTest::WaitForExit(pid, GameTest::kRunLimit), 0) << GameTest::GameLog(game);
    ASSERT_TRUE(ready) << GameTest::GameLog(game);
    // A thread carries its creator's name until it names itself: beside the raised thread of each
    // name there may be such new ones, which must not share the raise.
    std::string raised;
    std::map<std::string, int> raisedNamed;
    for (const auto& [name, nice] : nices) {
        if (name == "Game:Main" || name == "ZEPH GPU") {
            EXPECT_LE(nice, normal) << name;
            raisedNamed[name] += nice == normal - 1 ? 1 : 0;
        } else if (nice < normal) {
            raised += name + " ";
        }
    }
    EXPECT_EQ(raisedNamed["Game:Main"], 1);
    EXPECT_EQ(raisedNamed["ZEPH GPU"], 1);
    EXPECT_EQ(raised, "") << "threads that share a creator's raise";
}

} // namespace
