// The face-button relabelling of a 2048 × 1024 atlas (all eleven levels) beside patching the same
// four painted rectangles into it alone, in one run: the live prompt update waits for the first,
// and the second is the part of it that cannot be avoided. ratio_median = relabel / patch alone.
#include <random>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "game/prompts/block_codec.h"
#include "game/prompts/relabel.h"
#include "support/side_by_side.h"

namespace {

using namespace Zeph::PromptModels;

constexpr u32 kWidth = 2048;
constexpr u32 kHeight = 1024;
constexpr u32 kLevels = 12;

std::vector<u8> Atlas() {
    std::vector<u8> chain(MipChainSize(kWidth, kHeight, kLevels, false));
    std::mt19937 rng(214);
    for (u8& b : chain) {
        b = static_cast<u8>(rng());
    }
    return chain;
}

void RelabelVersusPatchAlone(benchmark::State& state) {
    const bool keyboard = state.range(0) != 0;
    const std::vector<u8> atlas = Atlas();
    const std::string_view labels[4] = {"Enter", "Esc", "Shift", "Space"};
    // A label of a filled square stands in for the rasteriser.
    const LabelRenderer render = [](std::vector<u8>& out, std::string_view, s32 w, s32 h, double, double, double) {
        out.assign(static_cast<size_t>(w) * h, 0);
        for (s32 y = 40; y < 88; ++y) {
            for (s32 x = 30; x < 98; ++x) {
                out[static_cast<size_t>(y) * w + x] = 255;
            }
        }
    };
    const u32 count = keyboard ? 4 : 0;
    const auto painted = PaintFaceButtons(atlas.data(), kWidth, labels, count, render);
    PixelPatch patches[4];
    for (int n = 0; n < 4; ++n) {
        const FaceButtonRegion& r = kFaceButtonRegions[n];
        patches[n] = {r.x0, r.y0, r.x1, r.y1, painted[n].data(), painted[n].size()};
    }
    std::vector<u8> out;
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.Round(
            [&] {
                RelabelFaceButtons(out, atlas.data(), atlas.size(), kWidth, kHeight, kLevels, labels, count, render);
                benchmark::DoNotOptimize(out.data());
            },
            [&] {
                benchmark::DoNotOptimize(
                    PatchRegions(atlas.data(), atlas.size(), kWidth, kHeight, kLevels, patches, 4, false).data());
            });
    }
    pair.Report(state);
}
BENCHMARK(RelabelVersusPatchAlone)->ArgName("keyboard")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
