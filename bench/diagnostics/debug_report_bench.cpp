// Flushing a 64 MiB "session" archive (a PNG's incompressible bytes, CSV tables, ring records)
// beside the zstd command at level 3 on the same tar stream written to a file first: the archive's
// own work (tar, one zstd frame, the ZIP, the synced file) against the tool's. Goal: ratio <= 1.2.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "diagnostics/archive_format.h"
#include "diagnostics/debug_report.h"
#include "support/side_by_side.h"
#include "support/temp_dir.h"

namespace {

using Zeph::Archive::TarMember;

// Packs a generated session of three members with DebugReport and, for comparison, with the zstd
// command. The members are 24 MiB of random bytes, about 20 MiB of CSV text and 20 MiB of sparse
// binary records, drawn from a fixed seed so that each run packs the same data. Every iteration
// fills a new report before the timed round, then flushes it on one side and builds, writes and
// compresses a tar on the other.
std::vector<TarMember> Session() {
    std::mt19937 rng(5);
    std::vector<TarMember> members;
    TarMember png{"capture/screen.png", std::vector<u8>(24u << 20), 0};
    for (u8& b : png.bytes) b = static_cast<u8>(rng());
    members.push_back(std::move(png));
    std::string csv = "time,address,serial,tag,kind,width,height,queue\n";
    // Ends with the first row that reaches 20 MiB, so the text may exceed that by part of a row.
    for (u64 n = 0; csv.size() < (20u << 20); ++n) {
        // The jitter is at most 4999 against a step of 16,666,667, so the times always rise. The
        // addresses repeat every eight rows: rows 1 and 9 both give 0x200400000.
        csv += fmt::format("{},{},{},{},{},1280,720,0\n", 1'000'000'000 + n * 16'666'667 + rng() % 5000,
                           0x200000000 + (n % 8) * 0x400000, n + 1, n, n % 7);
    }
    members.push_back({"video-trace.csv", std::vector<u8>(csv.begin(), csv.end()), 0});
    TarMember rings{"frames-20250307-211405.bin", std::vector<u8>(20u << 20), 0};
    // 20 MiB holds 109,226 whole records of 192 bytes; the 128 bytes left over stay zero.
    for (std::size_t at = 0; at + 192 <= rings.bytes.size(); at += 192) {
        const u64 values[6] = {at / 192 + 1, at * 8000, at * 8000 + 200, at * 8000 + 900 + rng() % 64,
                               at * 8000 + 5000, at * 8000 + 6000};
        std::memcpy(rings.bytes.data() + at, values, sizeof(values));
        const float ms[4] = {3.5f + static_cast<float>(rng() % 100) / 100, 1.2f, 0.3f, 0.0f};
        // The floats follow the six 8-byte values, at offset 48. The record's remaining 128 bytes
        // stay zero and compress well.
        std::memcpy(rings.bytes.data() + at + 48, ms, sizeof(ms));
    }
    members.push_back(std::move(rings));
    return members;
}

void BM_FlushSessionBesideZstdCommand(benchmark::State& state) {
    const std::vector<TarMember> session = Session();
    TestSupport::TempDir dir;
    const std::filesystem::path tar = dir.path() / "session.tar";
    const std::filesystem::path out = dir.path() / "session.tar.zst";
    Bench::SideBySide rounds;
    for (auto _ : state) {
        Zeph::DebugReport report(dir.path() / "archives");
        for (const TarMember& m : session) {
            report.AddEntry(m.name, m.bytes, Zeph::DebugReport::Category::Session);
        }
        rounds.Round(
            [&] {
                if (!report.Flush(Zeph::DebugReport::Category::Session)) state.SkipWithError("flush failed");
            },
            [&] {
                const std::vector<u8> stream = Zeph::Archive::BuildTar(session);
                // The stream is a temporary, destroyed at the end of this statement, so the file
                // is flushed and closed before zstd opens it.
                std::ofstream(tar, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                           static_cast<std::streamsize>(stream.size()));
                // -f lets zstd overwrite the output of the previous round, which still lies in the
                // folder.
                const std::string command = fmt::format("zstd -3 -q -f '{}' -o '{}'", tar.string(), out.string());
                if (std::system(command.c_str()) != 0) state.SkipWithError("zstd failed");
            });
        // Each new report starts without the previous round's archives, and they do not pile up on
        // the disk.
        std::filesystem::remove_all(dir.path() / "archives");
    }
    rounds.Report(state);
}
BENCHMARK(BM_FlushSessionBesideZstdCommand)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
