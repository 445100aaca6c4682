// Opens per second through the guest's open call: the path is resolved against the mount table
// (with the game mount's overlay folders present) and the host file opened, then closed again.
// BM_RawOpenClose is the host's own open and close of the same game file, the floor the guest's
// open is measured against; the guest's file opens also report that ratio (x_raw).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/internals/kernel/fs/file_system.h"

namespace {

namespace fs = std::filesystem;
using namespace Libraries::Kernel;

class Folders {
public:
    Folders() {
        char pattern[] = "/tmp/zeph-open-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        root_ = pattern;
        Write("game/sce_sys/param.sfo", "sfo");
        Write("game/data/level01.bin", "level");
        Write("game-mods/data/mod.bin", "mod");
        Write("game-UPDATE/data/patched.bin", "patch");
        Write("save/slot0.dat", "save");
        Common::Log::ResetForTest(0);
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        Core::FileSys::GetMountTable().Mount(root_ / "game", "/app0", true);
        Core::FileSys::GetMountTable().Mount(root_ / "save", "/savedata0", false);
    }
    fs::path Host(const std::string& relative) const { return root_ / relative; }

    ~Folders() {
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

private:
    void Write(const std::string& relative, const std::string& text) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    fs::path root_;
};

Folders& TheFolders() {
    static Folders folders;
    return folders;
}

bool RawOpenClose(const std::string& host) {
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Nanoseconds of one host open and close of the game file, over a fixed number of them.
double RawNanoseconds() {
    const std::string host = TheFolders().Host("game/data/level01.bin").string();
    constexpr int kRounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        RawOpenClose(host);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / kRounds;
}

void OpenClose(benchmark::State& state, const char* path, s32 flags) {
    TheFolders();
    const double raw = RawNanoseconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const s32 fd = posix_open(path, flags, 0);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        posix_close(fd);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    state.SetItemsProcessed(state.iterations());
    if (state.iterations() > 0) {
        state.counters["x_raw"] = took.count() / static_cast<double>(state.iterations()) / raw;
    }
}

void BM_RawOpenClose(benchmark::State& state) {
    const std::string host = TheFolders().Host("game/data/level01.bin").string();
    for (auto _ : state) {
        if (!RawOpenClose(host)) {
            state.SkipWithError("open failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenGameFile(benchmark::State& state) { OpenClose(state, "/app0/data/level01.bin", ORBIS_KERNEL_O_RDONLY); }
void BM_OpenModFile(benchmark::State& state) { OpenClose(state, "/app0/data/mod.bin", ORBIS_KERNEL_O_RDONLY); }
void BM_OpenUpdateFile(benchmark::State& state) {
    OpenClose(state, "/app0/data/patched.bin", ORBIS_KERNEL_O_RDONLY);
}
void BM_OpenSaveFileReadWrite(benchmark::State& state) {
    OpenClose(state, "/savedata0/slot0.dat", ORBIS_KERNEL_O_RDWR);
}
void BM_OpenGameFolder(benchmark::State& state) { OpenClose(state, "/app0/data", ORBIS_KERNEL_O_RDONLY); }

void BM_OpenMissingFile(benchmark::State& state) {
    TheFolders();
    for (auto _ : state) {
        benchmark::DoNotOptimize(posix_open("/app0/data/missing.bin", ORBIS_KERNEL_O_RDONLY, 0));
    }
    state.SetItemsProcessed(state.iterations());
}

// The path calls resolve through the same table; stat also opens the file for its size.
void BM_StatGameFile(benchmark::State& state) {
    TheFolders();
    OrbisFileStat sb{};
    for (auto _ : state) {
        if (posix_stat("/app0/data/level01.bin", &sb) != 0) {
            state.SkipWithError("stat failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawOpenClose);
BENCHMARK(BM_OpenGameFile);
BENCHMARK(BM_OpenModFile);
BENCHMARK(BM_OpenUpdateFile);
BENCHMARK(BM_OpenSaveFileReadWrite);
BENCHMARK(BM_OpenGameFolder);
BENCHMARK(BM_OpenMissingFile);
BENCHMARK(BM_StatGameFile);

} // namespace
