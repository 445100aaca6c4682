// The program scan over 256 MiB of synthetic archives (random bytes with a few thousand planted
// programs) on N workers, beside one memchr pass for the footer's first byte over the same mapped
// bytes on N threads: the scan's goal is at most twice the memchr time. And a start that reads
// its catalog from the index file.
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <thread>

#include "gpu/aot/mapped_file.h"
#include "gpu/aot/program_catalog.h"
#include "gpu/aot/wad_index.h"
#include "support/shader_image.h"
#include "support/temp_dir.h"

namespace {

// Writes sixteen archives of 16 MiB once, then times a scan of them, a memchr pass over them and a
// catalog load through an index file. Shared() builds the archives on first use, before a
// benchmark's loop starts, and the benchmarks share that one set. Writing the files and the
// constructor's own scan read and fill the page cache first, so the timed passes normally measure
// memory and processor work, not the disk.
constexpr std::size_t kFiles = 16;
constexpr std::size_t kFileBytes = 16u << 20;
constexpr std::size_t kProgramsPerFile = 200;

struct Archives {
    TestSupport::TempDir dir;
    Gpu::Aot::CatalogFiles files;
    std::size_t programs = 0;

    Archives() {
        // The fixed seed gives the same bytes, program sizes and positions in each run, so figures
        // from different runs can be compared.
        std::mt19937_64 rng(5);
        files.base = dir.path();
        for (std::size_t f = 0; f < kFiles; ++f) {
            std::string bytes(kFileBytes, '\0');
            // Fills eight bytes per step; kFileBytes is a multiple of 8, so no zero tail is left.
            for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
                const std::uint64_t r = rng();
                std::memcpy(bytes.data() + i, &r, 8);
            }
            for (std::size_t p = 0; p < kProgramsPerFile; ++p) {
                std::vector<u32> body(16 + rng() % 200);
                for (auto& w : body) {
                    w = static_cast<u32>(rng());
                }
                const auto program = TestSupport::ProgramBytes(TestSupport::WithProgramHeader(body), {.stage = 0});
                // The modulo keeps the whole program inside the file, and the mask rounds down to
                // a multiple of four: 1003 becomes 1000. Positions are not checked against each
                // other, so a later program may overwrite part of an earlier one.
                const std::size_t at = (rng() % (bytes.size() - program.size())) & ~std::size_t{3};
                std::memcpy(bytes.data() + at, program.data(), program.size());
            }
            const std::string name = "EXEC/WAD/part" + std::to_string(f) + ".wad";
            dir.Write(name, bytes);
            files.files.emplace_back(name);
            files.sizes.push_back(bytes.size());
        }
        files.key = 1;
        // Counted by a scan and not taken as 16 * 200 = 3,200, since overlapping programs can
        // lower the number.
        programs = Gpu::Aot::ScanPrograms(files.base, files.files, 4, {}).programs.size();
    }
};

Archives& Shared() {
    static Archives archives;
    return archives;
}

void BM_ProgramScan(benchmark::State& state) {
    Archives& a = Shared();
    const auto workers = static_cast<std::uint32_t>(state.range(0));
    std::size_t found = 0;
    for (auto _ : state) {
        found = Gpu::Aot::ScanPrograms(a.files.base, a.files.files, workers, {}).programs.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
    state.counters["programs"] = static_cast<double>(found);
}

// One pass for the footer's first byte: the floor any scan of the bytes pays.
void BM_MemchrPass(benchmark::State& state) {
    Archives& a = Shared();
    const auto threads = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        // Both counters start at zero in each iteration. `next` gives every file to one thread,
        // and `hits` is read only after the joins.
        std::atomic<std::size_t> next{0}, hits{0};
        std::vector<std::thread> pool;
        for (std::uint32_t t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < a.files.files.size();) {
                    Gpu::Aot::ReadOnlyMapping m;
                    if (!Gpu::Aot::MapFileReadOnly(m, a.files.base / a.files.files[i], true)) {
                        continue;
                    }
                    std::size_t n = 0;
                    const auto* p = m.data();
                    const auto* end = p + m.size();
                    // A null result ends the loop. Stepping past each hit keeps it from being
                    // found again, and a hit on the last byte leaves a length of 0, for which
                    // memchr returns null. In random bytes one in 256 matches, about 65,536
                    // restarts per 16 MiB file.
                    while ((p = static_cast<const std::uint8_t*>(std::memchr(p, 0x4F, static_cast<std::size_t>(end - p))))) {
                        ++n;
                        ++p;
                    }
                    // Added once per file, so that the threads do not contend for the atomic at
                    // every hit.
                    hits += n;
                }
            });
        }
        for (auto& t : pool) {
            t.join();
        }
        benchmark::DoNotOptimize(hits.load());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}

void BM_StartFromIndex(benchmark::State& state) {
    Archives& a = Shared();
    const auto index = a.dir.path() / Gpu::Aot::WadIndexFileName();
    // Untimed first load, so that the index file is there for the loop; the fromIndex check below
    // stops a run that would time a full scan instead.
    Gpu::Aot::LoadProgramCatalog(index, a.files, 4, {});
    for (auto _ : state) {
        const auto catalog = Gpu::Aot::LoadProgramCatalog(index, a.files, 4, {});
        if (!catalog.fromIndex) {
            state.SkipWithError("the index was not read");
        }
        benchmark::DoNotOptimize(catalog.programs.data());
    }
    state.counters["programs"] = static_cast<double>(a.programs);
}

// Known only at run time, and initialised in order of definition within the file, so it has to
// stand above the registrations that pass it to Arg().
const int kMaxThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_ProgramScan)->Arg(1)->Arg(4)->Arg(kMaxThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemchrPass)->Arg(1)->Arg(4)->Arg(kMaxThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartFromIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
