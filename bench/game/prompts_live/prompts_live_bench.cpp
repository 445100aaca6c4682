// The live prompts' two costs a player waits for, beside outside references, in one run:
// - a switch to keyboard prompts (20 prompt textures drawn and encoded, five atlases relabelled)
//   against libsquish's range fit encoding the same number of blocks, one at a time;
// - the first start's cache load with its byte compare of the source against reading the source
//   and the cache once each.
// ratio_median = ours / reference per round.
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <squish.h>

#include "game/prompts/block_codec.h"
#include "game/prompts/live/live_update.h"
#include "game/prompts/live/prompt_state.h"
#include "game/prompts_live/prompt_fixture.h"
#include "support/side_by_side.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::PromptModels;

std::vector<u8> Noise(size_t size, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> out(size);
    for (u8& b : out) {
        b = static_cast<u8>(rng());
    }
    return out;
}

u64 Blocks(u32 w, u32 h, u32 mips) { return MipChainSize(w, h, mips, false) / 8; }

// 20 prompt textures of the cache's sizes (four 1024², the rest 256²), each with two labelled
// regions, and the five atlases with native pixels captured.
u64 SetUpSwitch() {
    ResetPromptStateForTest();
    PromptState& s = State();
    Builder().key_label = [](std::string_view) { return std::string("SPC"); };
    Builder().label_mask = [](std::string_view, s32 w, s32 h, double, double, double) {
        std::vector<u8> m(static_cast<size_t>(w) * h, 0);
        for (size_t i = 0; i < m.size(); i += 3) {
            m[i] = 255;
        }
        return m;
    };
    u64 blocks = 0;
    for (u32 i = 0; i < 20; ++i) {
        PromptTexture t;
        t.name = "TX" + std::to_string(i);
        t.width = t.height = i < 4 ? 1024 : 256;
        t.mipCount = i < 4 ? 11 : 9;
        t.baseImage.resize(MipChainSize(t.width, t.height, t.mipCount, false));
        t.regions = {{"cross", 0, 0, 128, 128, false}, {"circle", 128, 0, 256, 128, true}};
        t.instances = {1};
        blocks += Blocks(t.width, t.height, t.mipCount);
        s.textures.push_back(std::move(t));
    }
    for (RelabelTexture& row : s.relabelTextures) {
        row.nativePixels = Noise(MipChainSize(row.width, row.height, row.mipCount, row.formatClass == 1), 7);
        row.instances = {2};
        // The four cells (about 180 × 176 of a 2048 atlas) through every level.
        const u32 scale = row.width == 2048 ? 1 : 4;
        for (u32 l = 0; l < row.mipCount; ++l) {
            blocks += 4 * std::max<u64>(1, (180 / scale >> l) / 4 + 1) * std::max<u64>(1, (176 / scale >> l) / 4 + 1);
        }
    }
    return blocks;
}

void KeyboardSwitchVersusLibsquish(benchmark::State& state) {
    const u64 blocks = SetUpSwitch();
    const std::vector<u8> texels = Noise(64, 3);
    std::vector<u8> out(16);
    u32 bindings = 1;
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.Round(
            [&] {
                ++bindings;
                std::vector<TextureJob> jobs;
                for (const PromptTexture& t : State().textures) {
                    benchmark::DoNotOptimize(MakeKeyboardImage(t).data());
                }
                for (RelabelTexture& row : State().relabelTextures) {
                    row.appliedVariant = kUnknownVariant;
                    row.relabelledPixels.clear();
                }
                UpdateRelabelTextures(Keyboard, bindings, {"A", "B", "C", "D"}, jobs);
                benchmark::DoNotOptimize(jobs.data());
            },
            [&] {
                for (u64 b = 0; b < blocks; ++b) {
                    squish::Compress(texels.data(), out.data(), squish::kDxt1 | squish::kColourRangeFit);
                }
                benchmark::DoNotOptimize(out.data());
            });
    }
    state.counters["blocks"] = static_cast<double>(blocks);
    pair.Report(state);
}
BENCHMARK(KeyboardSwitchVersusLibsquish)->Iterations(4)->Unit(benchmark::kMillisecond);

std::vector<u8> ReadWhole(const std::filesystem::path& path) {
    std::vector<u8> out(std::filesystem::file_size(path));
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

void CacheLoadVersusReadingBoth(benchmark::State& state) {
    TestSupport::TempDir dir;
    const std::vector<u8> source = Noise(24u << 20, 5);
    const std::filesystem::path source_path =
        dir.Write("R_UI.WAD", {reinterpret_cast<const char*>(source.data()), source.size()});
    const std::vector<u8> cache = PromptLive::WriteCache(source, PromptLive::FixtureTextures());
    const std::filesystem::path cache_path =
        dir.Write("R_UI.PROMPTS.WAD", {reinterpret_cast<const char*>(cache.data()), cache.size()});
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.Round(
            [&] {
                ResetPromptStateForTest();
                Builder().read_cache = &PromptLive::ReadCache;
                State().cachePath = cache_path;
                if (!LoadCache(source_path, source.size())) {
                    state.SkipWithError("the cache was refused");
                }
            },
            [&] {
                benchmark::DoNotOptimize(ReadWhole(source_path).data());
                benchmark::DoNotOptimize(ReadWhole(cache_path).data());
            });
    }
    pair.Report(state);
}
BENCHMARK(CacheLoadVersusReadingBoth)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace
