// A backup step of the worker, whose copies reach the disk before its swap and whose swap reaches
// it after, beside the same step unflushed: the same files read whole and written into
// sce_backup_tmp, the same two renames and the removal of the last copy. Saves of 4 files of
// 64 KiB and of 8 files of 1 MiB, each beside a param.sfo and an icon, in the temporary folder's
// file system.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "orbis/internals/save_data/backup.h"
#include "orbis/internals/save_data/save_instance.h"

namespace {

namespace fs = std::filesystem;
namespace Backup = Libraries::SaveData::Backup;

void WriteFile(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes(size, 'x');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The save "BENCH<files>x<KiB>" with its first backup made, and the worker running.
fs::path Save(const benchmark::State& state) {
    static const fs::path root = [] {
        const fs::path folder = fs::temp_directory_path() / "save_data_bench";
        fs::remove_all(folder);
        Libraries::SaveData::Configure({folder, 1});
        Backup::SetPauseForTest(std::chrono::nanoseconds(0));
        Backup::StartThread();
        std::atexit([] { Backup::StopThread(); });
        return folder;
    }();
    const auto files = static_cast<int>(state.range(0));
    const auto kib = static_cast<std::size_t>(state.range(1));
    const fs::path save = root / ("BENCH" + std::to_string(files) + "x" + std::to_string(kib));
    if (!fs::exists(save)) {
        WriteFile(save / "sce_sys" / "param.sfo", 1024);
        WriteFile(save / "sce_sys" / "icon0.png", 64 << 10);
        for (int i = 0; i < files; ++i) {
            WriteFile(save / ("data" + std::to_string(i) + ".bin"), kib << 10);
        }
    }
    return save;
}

// The step's tree copy without its flushes.
void CopyUnflushed(const fs::path& from, const fs::path& to) {
    if (fs::is_directory(from)) {
        fs::create_directory(to);
        for (const auto& entry : fs::directory_iterator(from)) {
            CopyUnflushed(entry.path(), to / entry.path().filename());
        }
        return;
    }
    std::ifstream in(from, std::ios::binary);
    std::string bytes(fs::file_size(from), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * state.range(1) * 1024);
}

void BM_BackupStep(benchmark::State& state) {
    const fs::path save = Save(state);
    const std::string name = save.filename().string();
    for (auto _ : state) {
        Backup::NewRequest(1, "CUSA09001", name, Backup::kOriginBackup);
        Backup::BackupRequest event;
        while (!Backup::TakeEvent(&event)) {
            std::this_thread::yield();
        }
    }
    SetBytes(state);
}
BENCHMARK(BM_BackupStep)->Args({4, 64})->Args({8, 1024})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnflushedBackupStep(benchmark::State& state) {
    const fs::path save = Save(state);
    for (auto _ : state) {
        const fs::path temp = save / "sce_backup_tmp";
        fs::create_directory(temp);
        for (const auto& entry : fs::directory_iterator(save)) {
            const fs::path name = entry.path().filename();
            if (name != "sce_backup" && name != "sce_backup_tmp") {
                CopyUnflushed(entry.path(), temp / name);
            }
        }
        const bool had = fs::exists(save / "sce_backup");
        if (had) {
            fs::rename(save / "sce_backup", save / "sce_backup_old");
        }
        fs::rename(temp, save / "sce_backup");
        if (had) {
            fs::remove_all(save / "sce_backup_old");
        }
    }
    SetBytes(state);
}
BENCHMARK(BM_UnflushedBackupStep)->Args({4, 64})->Args({8, 1024})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
