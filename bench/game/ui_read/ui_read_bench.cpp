// Reads through the guest's posix_read with the UI data fix as its body, against a plain host
// pread of the same file into the same buffer, side by side: a 64 MiB file the fix only names,
// and the synthetic R_UI.WAD at 2560x1080, which it scans whole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "game/patches/hooks.h"
#include "game/patches/installer.h"
#include "game/patches/ui_data_fix.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "support/guest_memory/guest_area.h"
#include "support/side_by_side.h"
#include "support/temp_dir.h"
#include "support/ui_wad_fixture.h"

namespace {

// Times whole-file reads in rounds, one through the guest's file calls and one through the host's,
// both filling the same guest buffer. The first benchmark to run builds a shared setup that writes
// the two files, mounts their folder as /app0 and installs the read hook. Mount, hook and aspect
// offset are process-wide, so a benchmark that changes one must put it back for the next.
constexpr u64 kBufferBase = 0x700000000ull;
constexpr u64 kBigSize = 64ull << 20;

struct Setup {
    Setup() : buffer(kBufferBase, kBigSize) {
        std::vector<u8> bytes(kBigSize);
        std::mt19937_64 random(7);
        // Each step writes 8 bytes, so kBigSize must stay a multiple of 8 or the last copy would
        // run past the vector.
        for (u64 i = 0; i < kBigSize; i += 8) {
            const u64 v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        // The stream is a temporary: it closes at the end of this statement, so the file is
        // complete before a read opens it.
        std::ofstream(dir.path() / "big.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::filesystem::create_directories(dir.path() / "EXEC" / "WAD" / "PS4_LE");
        TestSupport::SyntheticRui().WriteTo(dir.path() / "EXEC" / "WAD" / "PS4_LE" / "R_UI.WAD");
        Core::FileSys::GetMountTable().Mount(dir.path(), "/app0", true);
        Libraries::Kernel::FileOpenHooks hooks;
        hooks.read_file = &Zeph::Patches::PatchUiDataRead;
        Libraries::Kernel::SetFileOpenHooks(hooks);
        Zeph::Patches::AspectOffset = Zeph::Patches::AspectOffsetFor(2560, 1080);
    }
    TestSupport::TempDir dir;
    TestSupport::GuestArea buffer;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

void ReadSideBySide(benchmark::State& state, const char* guest, const std::string& relative) {
    Setup& setup = TheSetup();
    const s32 fd = Libraries::Kernel::posix_open(guest, 0, 0);
    const int host = ::open((setup.dir.path() / relative).c_str(), O_RDONLY);
    if (fd < 0 || host < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    // The whole file lands in a buffer of kBigSize bytes, so a file measured here may not exceed
    // 64 MiB.
    const u64 size = static_cast<u64>(::lseek(host, 0, SEEK_END));
    void* into = setup.buffer.ptr();
    Bench::SideBySide side;
    bool short_read = false;
    for (auto _ : state) {
        side.Round(
            [&] {
                // The guest read advances its descriptor, so without this rewind the second round
                // would start at the end and come back short. The host's pread names offset 0
                // itself and needs none.
                Libraries::Kernel::posix_lseek(fd, 0, 0);
                short_read |= Libraries::Kernel::posix_read(fd, into, size) != static_cast<s64>(size);
            },
            [&] { short_read |= ::pread(host, into, size, 0) != static_cast<ssize_t>(size); });
    }
    Libraries::Kernel::posix_close(fd);
    ::close(host);
    if (short_read) {
        state.SkipWithError("a read came back short");
        return;
    }
    side.Report(state);
    // Counts the file once per round, though both sides read it: 10 rounds of 64 MiB give 640 MiB.
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}

void BM_PlainFile64MiB(benchmark::State& state) { ReadSideBySide(state, "/app0/big.bin", "big.bin"); }
// The kernel's read path alone, without the body, for the share of the difference that is not it.
void BM_PlainFile64MiBWithoutBody(benchmark::State& state) {
    // Must come before the hook is cleared: if this benchmark runs first, building the setup
    // inside ReadSideBySide would install the hook again.
    TheSetup();
    Libraries::Kernel::SetFileOpenHooks({});
    ReadSideBySide(state, "/app0/big.bin", "big.bin");
    // The setup is built only once, so the hook has to be restored here for later benchmarks.
    Libraries::Kernel::FileOpenHooks hooks;
    hooks.read_file = &Zeph::Patches::PatchUiDataRead;
    Libraries::Kernel::SetFileOpenHooks(hooks);
}
void BM_UiArchiveAt2560x1080(benchmark::State& state) {
    ReadSideBySide(state, "/app0/EXEC/WAD/PS4_LE/R_UI.WAD", "EXEC/WAD/PS4_LE/R_UI.WAD");
}

BENCHMARK(BM_PlainFile64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainFile64MiBWithoutBody)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UiArchiveAt2560x1080)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
