// The prompt toolkit's two heavy routines beside outside references, in one run:
// - BC1 and BC3 encoding of a 2048² image, block by block, against libsquish's range fit (its
//   cheapest fit, also one block at a time, on one thread);
// - resampling a 1024² four-plane image to 256² with Lanczos-3 against Pillow resizing the same
//   four float planes (a python3 process that times its own resizes, so the hand-over is not counted).
// ratio_median = ours / reference per round.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <squish.h>

#include "game/prompts/block_codec.h"
#include "orbis/common/image/resample.h"
#include "pillow_server.h"
#include "support/side_by_side.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::PromptModels;

constexpr int kSide = 2048;

// A smooth picture with some noise, as the prompt textures are.
std::vector<u8> Picture(int side, int channels) {
    std::mt19937 rng(144);
    std::uniform_int_distribution<int> noise(-12, 12);
    std::vector<u8> p(static_cast<size_t>(side) * side * channels);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            for (int c = 0; c < channels; ++c) {
                const int v = ((x * (c + 1) + y * (3 - c % 3)) / 9) % 256 + noise(rng);
                p[(static_cast<size_t>(y) * side + x) * channels + c] = static_cast<u8>(std::clamp(v, 0, 255));
            }
        }
    }
    return p;
}

// Gathers block (bx, by) of an image with `in` channels into `out` channels per texel.
void Gather(const std::vector<u8>& image, int in, int out, int bx, int by, u8* texels) {
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            const u8* src = &image[(static_cast<size_t>(by * 4 + j) * kSide + bx * 4 + i) * in];
            u8* dst = texels + (j * 4 + i) * out;
            std::memcpy(dst, src, static_cast<size_t>(std::min(in, out)));
            if (out == 4 && in == 3) {
                dst[3] = 255;
            }
        }
    }
}

void VersusLibsquish(benchmark::State& state) {
    const bool bc3 = state.range(0) != 0;
    const std::vector<u8> image = Picture(kSide, bc3 ? 4 : 3);
    std::vector<u8> ours(static_cast<size_t>(kSide / 4) * (kSide / 4) * (bc3 ? 16 : 8));
    std::vector<u8> theirs(ours.size());
    const int flags = (bc3 ? squish::kDxt5 : squish::kDxt1) | squish::kColourRangeFit;
    const int blocks = kSide / 4;
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.Round(
            [&] {
                u8 texels[64];
                u8* out = ours.data();
                for (int by = 0; by < blocks; ++by) {
                    for (int bx = 0; bx < blocks; ++bx) {
                        if (bc3) {
                            Gather(image, 4, 4, bx, by, texels);
                            const Bc3Block b = EncodeBc3Block(texels);
                            std::memcpy(out, b.data(), b.size());
                            out += 16;
                        } else {
                            Gather(image, 3, 3, bx, by, texels);
                            const Bc1Block b = EncodeBc1Block(texels);
                            std::memcpy(out, b.data(), b.size());
                            out += 8;
                        }
                    }
                }
                benchmark::DoNotOptimize(ours.data());
            },
            [&] {
                u8 texels[64];
                u8* out = theirs.data();
                for (int by = 0; by < blocks; ++by) {
                    for (int bx = 0; bx < blocks; ++bx) {
                        Gather(image, bc3 ? 4 : 3, 4, bx, by, texels);
                        squish::Compress(texels, out, flags);
                        out += bc3 ? 16 : 8;
                    }
                }
                benchmark::DoNotOptimize(theirs.data());
            });
    }
    pair.Report(state);
}
BENCHMARK(VersusLibsquish)->ArgName("bc3")->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond);

constexpr const char* kPillowServer = R"(
import sys, time
from PIL import Image
w, h, ow, oh = map(int, sys.argv[1:5])
with open(sys.argv[5], 'rb') as f:
    data = f.read()
n = w * h * 4
planes = [Image.frombytes('F', (w, h), data[i * n:(i + 1) * n]) for i in range(4)]
for line in sys.stdin:
    start = time.perf_counter()
    for p in planes:
        p.resize((ow, oh), Image.Resampling.LANCZOS)
    print(time.perf_counter() - start, flush=True)
)";

void VersusPillow(benchmark::State& state) {
    constexpr int kIn = 1024;
    constexpr int kOut = 256;
    Zeph::FloatImage image{kIn, kIn, 4, std::vector<float>(static_cast<size_t>(kIn) * kIn * 4)};
    std::mt19937 rng(132);
    std::uniform_real_distribution<float> level(0.0f, 255.0f);
    for (float& v : image.pixels) {
        v = level(rng);
    }
    // Pillow gets the same samples as four planes.
    std::string planes(static_cast<size_t>(kIn) * kIn * 4 * sizeof(float), '\0');
    for (int c = 0; c < 4; ++c) {
        for (size_t i = 0; i < static_cast<size_t>(kIn) * kIn; ++i) {
            std::memcpy(&planes[(c * static_cast<size_t>(kIn) * kIn + i) * sizeof(float)], &image.pixels[i * 4 + c],
                        sizeof(float));
        }
    }
    TestSupport::TempDir dir;
    const auto script = dir.Write("server.py", kPillowServer);
    const auto data = dir.Write("planes.f32", planes);
    Bench::PillowServer server(script, std::to_string(kIn) + " " + std::to_string(kIn) + " " + std::to_string(kOut) +
                                           " " + std::to_string(kOut) + " " + data.string(),
                               dir.path() / "requests");
    if (!server.Started()) {
        state.SkipWithError("Pillow (python3-pil) did not start");
        return;
    }
    const auto pillow = [&] { return server.Round(); };
    pillow(); // its first round loads the module's code
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.RoundReported(
            [&] {
                benchmark::DoNotOptimize(Zeph::ResampleImage(image, kOut, kOut, {&Zeph::Lanczos3, 3.0}).pixels.data());
            },
            pillow);
    }
    pair.Report(state);
}
BENCHMARK(VersusPillow)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
