// The import's staging, checks, metadata and moves beside a plain recursive copy of the same
// slots: 8 slots of 32 MiB, source and saves folder on the same disk (the temporary folder's).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/save_import/save_import.h"
#include "app/shell/shell.h"
#include "app/user_paths/user_paths.h"
#include "orbis/core/loader/elf_info.h"
#include "support/save_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace Zeph::SaveImport;

// Times a save import of eight slots against `cp -r` of the same source folder. Both benchmarks
// share one fixture, built on first use and before any timing, which writes the slots and points
// the program's user paths beneath the same root. Each iteration first clears, with the timer
// paused, what either of them may have written.
constexpr int kSlots = 8;
constexpr std::size_t kSlotBytes = 32u << 20;

struct Folders {
    fs::path root;
    fs::path title;
    fs::path user;
    fs::path saves;
    Folders() {
        root = fs::temp_directory_path() / "save_import_bench";
        fs::remove_all(root);
        title = TestSupport::WriteBrineLayout(root / "brinePS4");
        std::string data(kSlotBytes, '\0');
        for (int i = 0; i < kSlots; ++i) {
            // One byte in every 4096 is set, so the pages are not all zero: page 0 of slot 3
            // starts with 3, page 1 with 4, wrapping after 256 pages. The next slot overwrites the
            // same positions, so one buffer serves all slots.
            for (std::size_t b = 0; b < data.size(); b += 4096) {
                data[b] = static_cast<char>(i + b / 4096);
            }
            TestSupport::WriteSceSysSlot(title, "SLOT" + std::to_string(i), data);
        }
        user = Zeph::CreateUserFolder(root / "game");
        Zeph::FillUserPaths(user);
        saves = Zeph::UserPath(Zeph::UserPathKind::saves);
        ElfInfo::Instance().game_serial = TestSupport::kSaveTitleId;
    }
    // Absent paths are no error for either remove call, so this also works before the first run.
    // The copy folder has to go because `cp -r` into an existing folder would nest the source
    // inside it instead of creating it.
    void Clear() const {
        fs::remove_all(saves);
        fs::remove_all(root / "copy");
        fs::remove(GetChoiceMarkerPath());
    }
};

const Folders& Fixture() {
    static const Folders folders;
    return folders;
}

void BM_Import(benchmark::State& state) {
    const Folders& f = Fixture();
    const std::optional<SaveSet> set = Scan(Source::brinePS4, f.root / "game", f.title);
    if (!set || set->slots.size() != kSlots) {
        state.SkipWithError("the scan did not find the slots");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        f.Clear();
        state.ResumeTiming();
        benchmark::DoNotOptimize(Import(Source::brinePS4, *set));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSlots * kSlotBytes);
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyRecursively(benchmark::State& state) {
    const Folders& f = Fixture();
    const std::string command = "cp -r '" + f.title.string() + "' '" + (f.root / "copy").string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        f.Clear();
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSlots * kSlotBytes);
}
// Wall time is used since cp runs in a child process, whose CPU time is not counted as this
// process's.
BENCHMARK(BM_CopyRecursively)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
