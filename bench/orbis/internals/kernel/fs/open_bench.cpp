// Opens per second through the guest's open call: the path is resolved against the mount table
// (with the game mount's overlay folders present) and the host file opened, then closed again.
#include <benchmark/benchmark.h>
#include <cstdio>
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
        Core::FileSys::CreateMountTable();
        Core::FileSys::CreateHandleTable();
        Core::FileSys::GetMountTable().Mount(root_ / "game", "/app0", true);
        Core::FileSys::GetMountTable().Mount(root_ / "save", "/savedata0", false);
    }
    ~Folders() {
        Core::FileSys::CreateMountTable();
        Core::FileSys::CreateHandleTable();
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

void OpenClose(benchmark::State& state, const char* path, s32 flags) {
    TheFolders();
    for (auto _ : state) {
        const s32 fd = posix_open(path, flags, 0);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        posix_close(fd);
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

BENCHMARK(BM_OpenGameFile);
BENCHMARK(BM_OpenModFile);
BENCHMARK(BM_OpenUpdateFile);
BENCHMARK(BM_OpenSaveFileReadWrite);
BENCHMARK(BM_OpenGameFolder);
BENCHMARK(BM_OpenMissingFile);

} // namespace
