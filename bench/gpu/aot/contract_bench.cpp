// The contract's derivation over a synthetic executable of 400 embedded compute programs (800
// configurations) on 1, 4 and all workers, beside one analysis per distinct program on as many
// threads, and the read of the cached contract the derivation gives. Goals: the derivation at
// most 1.5 times the bare analyses on the same thread count; the cached read at least 20 times
// faster than the derivation on all workers.
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "gpu/aot/contract.h"
#include "gpu/aot/contract_cache.h"
#include "gpu/gcn/analysis.h"
#include "gpu/gcn/input.h"
#include "support/embedded_catalog.h"

namespace {

using namespace Gpu::Aot;

// Builds one catalog of small compute programs, derives it once untimed to fill a cache file, and
// then times the derivation, a plain analysis of the embedded programs and a read of that cache
// file. TheGame() makes the shared state on its first call, and the benchmarks call it before
// their loops, so assembling, the first derivation and the cache write stay out of the figures.
// After that the state is only read. Workers() turns the benchmark argument into a thread count
// for both threaded cases, which keeps their rows comparable.
constexpr u32 kPrograms = 400;

// The body is assembled once, and each program gets its own copy with i given for the literal
// 0x12345678. The assembler text has to keep that literal, as it is what tells the bodies apart.
// The hashes run from 0x100 to 0x28F without a repeat.
std::vector<TestSupport::LinkedProgramSpec> Programs() {
    std::string error;
    const auto body = TestSupport::AssembleGcn("v_mov_b32 v2, 0x12345678\n"
                                               "v_mad_f32 v3, v2, v0, v1\n"
                                               "v_mad_f32 v4, v3, v2, v1\n"
                                               "image_load v[0:3], v[0:1], s[4:11] dmask:0xf unorm\n"
                                               "s_waitcnt 0\n"
                                               "v_add_f32 v0, v0, v4\n"
                                               "s_endpgm\n",
                                               &error)
                          .value();
    std::vector<TestSupport::LinkedProgramSpec> specs;
    for (u32 i = 0; i < kPrograms; ++i) {
        TestSupport::LinkedProgramSpec& spec = specs.emplace_back();
        spec.stage = 4;
        spec.body = TestSupport::WithLiteral(body, 0x12345678, i);
        spec.usage = {TestSupport::UsageSlot(0, i % 8, 4, 2)};
        // BM_AnalyseEachProgram sets the same 12 << 1 on its input; change both together, or the
        // two benchmarks no longer analyse the same thing.
        spec.pgmRsrc2 = 12 << 1;
        spec.hash = 0x100 + i;
    }
    return specs;
}

struct Game {
    TestSupport::EmbeddedCatalog programs{Programs()};
    // Refers into `programs`, which therefore has to be declared, and so constructed, first.
    const Catalog& catalog = programs.catalog;
    std::vector<ContractEntry> entries;
    std::vector<u64> sizes;

    Game() {
        sizes = {catalog.eboot->size()};
        std::vector<Variant> variants;
        Derive(std::thread::hardware_concurrency(), variants);
        for (const Variant& v : variants) {
            ContractEntry& e = entries.emplace_back();
            e.recipe = v.recipe;
            e.stageKey = v.inputKey;
            // v.code points into the mapped executable, and an address means nothing to a later
            // run, so the entry holds the distance from the mapping's start.
            e.codeOffset = static_cast<u64>(v.code - catalog.eboot->data());
            e.codeSize = static_cast<u32>(v.codeBytes);
        }
        WriteContractCache(programs.dir.path(), 1, entries, nullptr);
    }

    // The derivation's report lines are not what is measured.
    void Derive(u32 workers, std::vector<Variant>& variants) const {
        // Descriptor 2 is redirected for the whole process and put back from `saved`. The flush
        // has to come before that, or lines still buffered would reach the real stderr.
        const int saved = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ContractOptions options;
        options.workers = workers;
        DeriveContract(catalog, options, variants, nullptr);
        ::fflush(stderr);
        ::dup2(saved, 2);
        ::close(null);
        ::close(saved);
    }
};

const Game& TheGame() {
    static const Game game;
    return game;
}

u32 Workers(const benchmark::State& state) {
    // Argument 0 stands for all hardware threads. hardware_concurrency() may itself return 0 when
    // the count is unknown, hence the floor of 1.
    return state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency()) : static_cast<u32>(state.range(0));
}

void BM_DeriveContract(benchmark::State& state) {
    const Game& game = TheGame();
    const u32 workers = Workers(state);
    for (auto _ : state) {
        std::vector<Variant> variants;
        game.Derive(workers, variants);
        benchmark::DoNotOptimize(variants.data());
    }
    state.counters["configurations"] = 2 * kPrograms;
    state.counters["workers"] = workers;
}
BENCHMARK(BM_DeriveContract)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the derivation cannot do with less: read and analyse every program once.
void BM_AnalyseEachProgram(benchmark::State& state) {
    const Game& game = TheGame();
    const u32 workers = Workers(state);
    for (auto _ : state) {
        // Hands each index to exactly one thread; a thread ends at its first index past the list.
        // The threads hold it by reference, so they are joined before the iteration's scope
        // closes.
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (u32 t = 0; t < workers; ++t) {
            threads.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < game.catalog.embedded.size();) {
                    const EmbeddedProgram& p = game.catalog.embedded[i];
                    // Offsets count bytes and the code is in 32-bit words: 64 bytes between code
                    // and footer make 16 words.
                    std::vector<u32> code((p.footerOffset - p.codeOffset) / 4);
                    std::memcpy(code.data(), game.catalog.eboot->data() + p.codeOffset, code.size() * 4);
                    Gcn::Input in;
                    in.stage = 2;
                    in.code = code;
                    in.pgmRsrc2 = 12 << 1;
                    benchmark::DoNotOptimize(Gcn::Analyze(in).resources.size());
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    state.counters["workers"] = workers;
}
BENCHMARK(BM_AnalyseEachProgram)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadCachedContract(benchmark::State& state) {
    const Game& game = TheGame();
    for (auto _ : state) {
        // The directory, the 1 and the sizes are the ones the Game constructor used when it wrote
        // the cache.
        const auto read = ReadContractCache(game.programs.dir.path(), 1, false, game.sizes);
        benchmark::DoNotOptimize(read->entries.data());
    }
    state.counters["entries"] = static_cast<double>(game.entries.size());
}
BENCHMARK(BM_ReadCachedContract)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
