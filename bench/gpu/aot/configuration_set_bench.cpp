// The configuration set over 300,000 configurations of the shapes the setup makes (pixel
// configurations with a few slot textures, vertex configurations with their sixteen format words;
// 10,000 or 100,000 of them distinct), beside XXH3-128 of the same configurations' serialised
// bytes alone. Goal: adding to the set at most 2 times the bare hashing. The serialised bytes are
// made, and the set's list released, outside the timing.
#include <benchmark/benchmark.h>
#include <random>
#include <xxhash.h>

#include "gpu/aot/configuration.h"
#include "support/temp_dir.h"

namespace {

using namespace Gpu::Aot;

constexpr std::size_t kConfigurations = 300000;
constexpr std::size_t kPrograms = 256;

struct Workload {
    TestSupport::TempDir dir;
    std::unique_ptr<MappedFile> file;
    std::vector<LinkedProgram> programs;
    std::vector<std::vector<std::uint8_t>> serialised;

    explicit Workload(std::size_t distinct) {
        // Headers as the game links them: four usage slots, vertex inputs and exports or pixel inputs.
        std::vector<std::uint8_t> bytes(16, 0);
        for (std::size_t p = 0; p < kPrograms; ++p) {
            LinkedProgram& program = programs.emplace_back();
            program.stage = p % 2 == 0 ? 0 : 1;
            program.hash = 0x9E3779B97F4A7C15ull * (p + 1);
            program.headerOffset = bytes.size();
            std::vector<std::uint8_t> h(program.stage == 0 ? 60 : 40, 0);
            h[3] = 4;
            h.resize(h.size() + 16, 0x11);
            if (program.stage == 1) {
                h[36] = 3;
                h[37] = 6;
                h.resize(h.size() + 12 + 12, 0x05);
            } else {
                h[56] = 6;
                for (std::uint8_t i = 0; i < 6; ++i) {
                    h.push_back(i);
                    h.push_back(0);
                }
            }
            bytes.insert(bytes.end(), h.begin(), h.end());
            program.codeOffset = bytes.size();
            bytes.resize(bytes.size() + 64, 0xBF);
            program.footerOffset = bytes.size();
        }
        file = std::make_unique<MappedFile>(dir.Write("programs.wad", {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));

        std::mt19937 rng(5);
        for (const LinkedProgram& program : programs) {
            Configuration& c = prototypes.emplace_back(*file, program, 0);
            if (program.stage == 0) {
                c.slotTextures.resize(3);
                for (std::uint32_t k = 0; k < 3; ++k) {
                    c.slotTextures[k].key = k;
                }
                c.colourSwizzle = kRedBlueSwizzle;
            } else {
                c.hasVertexFormats = 1;
                c.vertexFormats.fill(0x77200);
            }
        }
        for (std::size_t i = 0; i < kConfigurations; ++i) {
            shapes.push_back(static_cast<std::uint32_t>(rng() % distinct));
            // Duplicates come mostly from the rule and program pair that made the first one.
            others.push_back(rng() % 8 == 0);
        }
        Configuration c = prototypes[0];
        for (std::size_t i = 0; i < kConfigurations; ++i) {
            Make(i, c);
            SerialiseConfigurationForTest(c, serialised.emplace_back());
        }
    }

    // The i-th configuration in `c`, made from its program's prototype as the setup makes one
    // from a base: a few fields set for the draw it stands for.
    void Make(std::size_t i, Configuration& c) const {
        const std::uint32_t shape = shapes[i];
        c = prototypes[shape % kPrograms];
        c.path = static_cast<std::uint8_t>((shape + (others[i] ? 1 : 0)) % 10);
        c.pairSource = static_cast<std::int32_t>((shape + (others[i] ? 7 : 0)) % 1000);
        if (c.program->stage == 0) {
            for (std::uint32_t k = 0; k < 3; ++k) {
                c.slotTextures[k].texture.width = static_cast<std::uint16_t>(shape >> (4 * k));
            }
            c.samplerMaskA = shape & 7;
        } else {
            c.vertexFormats[0] = shape;
            c.vertexOption = shape & 1;
        }
    }

    std::vector<Configuration> prototypes;
    std::vector<std::uint32_t> shapes;
    std::vector<bool> others;
};

const Workload& Load(std::int64_t distinct) {
    static const Workload few(10000), many(100000);
    return distinct == 10000 ? few : many;
}

// Each configuration is made right before it is added, as the setup does.
void BM_ConfigurationSetAdd(benchmark::State& state) {
    const Workload& w = Load(state.range(0));
    Configuration c = w.prototypes[0];
    for (auto _ : state) {
        std::vector<Configuration> list;
        {
            ConfigurationSet set(list);
            for (std::size_t i = 0; i < kConfigurations; ++i) {
                w.Make(i, c);
                set.Add(c);
            }
            benchmark::DoNotOptimize(list.data());
            state.PauseTiming();
        }
        list = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kConfigurations));
}
BENCHMARK(BM_ConfigurationSetAdd)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Making the configurations alone, the part of the set's figure that is not the set's.
void BM_ConfigurationMake(benchmark::State& state) {
    const Workload& w = Load(state.range(0));
    Configuration c = w.prototypes[0];
    for (auto _ : state) {
        for (std::size_t i = 0; i < kConfigurations; ++i) {
            w.Make(i, c);
            benchmark::DoNotOptimize(c.vertexFormats.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kConfigurations));
}
BENCHMARK(BM_ConfigurationMake)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Xxh3OfSerialisedBytes(benchmark::State& state) {
    const Workload& w = Load(state.range(0));
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const auto& bytes : w.serialised) {
            sum += XXH3_128bits(bytes.data(), bytes.size()).low64;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kConfigurations));
}
BENCHMARK(BM_Xxh3OfSerialisedBytes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
