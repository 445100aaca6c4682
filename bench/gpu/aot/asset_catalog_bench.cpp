// The asset catalog over a synthetic WAD set (32 files, 256 MiB, about 90,000 records of every
// kind the walker reads, with texture data and filler the readers pass over) on 1, 4 and all
// workers, beside a bare walk that only follows the 64-byte record headers of the same mapped
// files. Goals: the catalog on one worker at most 3 times the bare walk on one; on N workers at
// least N/2 times as fast as on one. Both keep their mappings to the end, as the catalog does,
// and release them (and the catalog) outside the timing.
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "gpu/aot/asset_catalog.h"
#include "orbis/common/false_positives.h"
#include "support/asset_image.h"
#include "support/temp_dir.h"

namespace {

constexpr std::size_t kFiles = 32;
constexpr std::size_t kFileBytes = 8u << 20;

std::vector<u8> WithFiller(std::vector<u8> payload, std::size_t filler) {
    payload.resize(payload.size() + filler, 0x5A);
    return payload;
}

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
struct WadSet {
    TestSupport::TempDir dir;
    std::vector<std::filesystem::path> files;
    std::uint64_t records = 0;

    WadSet() {
        std::mt19937 rng(7);
        dir.Write("eboot.bin", Text(TestSupport::WriteEboot(TestSupport::DefaultEbootSpec()).bytes));
        // Assigned field by field: the specs' lists have no defaults to leave out.
        TestSupport::LinkedProgramSpec pixel;
        pixel.body = {0x7E000280u, 0xBF810000u};
        pixel.usage = {4};
        pixel.hash = 2;
        TestSupport::LinkedProgramSpec vertex = pixel;
        vertex.stage = 1;
        vertex.vertexInputs = {{0, 4, 3, 0}};
        vertex.exports = 1;
        vertex.hash = 1;
        TestSupport::ProgramPairSpec pair;
        pair.shaderId = 3;
        pair.vertex = vertex;
        pair.pixel = pixel;
        pair.lists[0] = {4u | 1u << 9 | 5u << 20, 8u | 2u << 9};
        pair.lists[5] = {3u << 9};
        const auto programSet = TestSupport::ProgramSetPayload({{pair, pair}, {pair}});
        const TestSupport::MeshPartSpec part{.submeshes = {{{1, 2}, {2, 3}, {3, 4}}, {{1, 2}}}};
        const auto mesh = TestSupport::MeshGroupPayload(1, {{{part, part}, {part}}});
        const auto material = TestSupport::MaterialPayload(
            0x1000, {{.shaderId = 3, .refs = {{0, "diffuse"}, {1, "normal"}}}, {.shaderId = 4, .refs = {{0, "diffuse"}}}},
            std::vector<TestSupport::MaterialExtensionEntry>{{2, {}}, {1, {1, 2, 3, 4, 5, 6}}});
        const auto texture = TestSupport::TexturePayload(TestSupport::DdsFile({.width = 256, .height = 256, .fourCc = "DXT5"}));

        for (std::size_t f = 0; f < kFiles; ++f) {
            TestSupport::WadWriter w;
            for (std::uint32_t n = 0; w.bytes.size() < kFileBytes; ++n) {
                const std::string name = "r" + std::to_string(n);
                switch (rng() % 6) {
                case 0:
                    w.Add(TestSupport::kWadTexture, name, WithFiller(texture, 4096 + rng() % 16384));
                    break;
                case 1:
                    w.Add(TestSupport::kWadMeshGroup, name, WithFiller(mesh, 2048 + rng() % 8192));
                    w.Add(TestSupport::kWadGroupBegin, "");
                    w.Add(TestSupport::kWadMeshGroup, "", TestSupport::MeshGroupPayload(2));
                    w.Add(TestSupport::kWadMember, "m");
                    w.Add(TestSupport::kWadMember, name);
                    w.Add(TestSupport::kWadGroupEnd, "");
                    break;
                case 2:
                    w.Add(TestSupport::kWadMaterial, n % 8 == 0 ? "m" : name, material);
                    break;
                case 3:
                    w.Add(TestSupport::kWadProgramSet, name, WithFiller(programSet, 1024));
                    break;
                default:
                    w.Add(0x00010001u + static_cast<u32>(rng() % 16), name, std::vector<u8>(1024 + rng() % 8192, 0x11));
                    break;
                }
            }
            const auto path = dir.Write("EXEC/WAD/part" + std::to_string(f) + ".wad", Text(w.bytes));
            files.push_back(path);
        }
        Gpu::Aot::Catalog catalog;
        Gpu::Aot::BuildCatalog(catalog, dir.path(), 4, 0);
        for (const auto& wad : catalog.wads) {
            if (!wad.error.empty()) {
                throw std::runtime_error(wad.error);
            }
            records += wad.recordCount;
        }
    }

    static std::string Text(const std::vector<u8>& bytes) { return {bytes.begin(), bytes.end()}; }
};
ZEPH_GCC_FALSE_POSITIVE_END

WadSet& Shared() {
    static WadSet set;
    return set;
}

void BM_AssetCatalog(benchmark::State& state) {
    WadSet& set = Shared();
    const auto workers = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        auto catalog = std::make_unique<Gpu::Aot::Catalog>();
        Gpu::Aot::BuildCatalog(*catalog, set.dir.path(), workers, 0);
        benchmark::DoNotOptimize(catalog->wads.data());
        state.PauseTiming();
        catalog.reset();
        state.ResumeTiming();
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(set.records * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["records"] = static_cast<double>(set.records);
}

// Maps every file and follows its record headers only: the floor of any walk of the records.
void BM_BareHeaderWalk(benchmark::State& state) {
    WadSet& set = Shared();
    const auto threads = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::atomic<std::uint64_t> records{0};
        std::vector<std::unique_ptr<Gpu::Aot::MappedFile>> mapped(set.files.size());
        std::vector<std::thread> pool;
        for (std::uint32_t t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < set.files.size();) {
                    mapped[i] = std::make_unique<Gpu::Aot::MappedFile>(set.files[i]);
                    const u8* bytes = mapped[i]->data();
                    const std::uint64_t size = mapped[i]->size();
                    std::uint64_t n = 0;
                    for (std::uint64_t at = 0; at + 64 <= size; ++n) {
                        u32 kind, length;
                        std::memcpy(&kind, bytes + at, 4);
                        std::memcpy(&length, bytes + at + 4, 4);
                        at = (at + 64 + (kind == 0 ? 0 : length) + 15) & ~std::uint64_t{15};
                    }
                    records += n;
                }
            });
        }
        for (auto& t : pool) {
            t.join();
        }
        benchmark::DoNotOptimize(records.load());
        state.PauseTiming();
        mapped.clear();
        state.ResumeTiming();
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(set.records * state.iterations()), benchmark::Counter::kIsRate);
}

const int kMaxThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_AssetCatalog)->Arg(1)->Arg(4)->Arg(kMaxThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHeaderWalk)->Arg(1)->Arg(kMaxThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
