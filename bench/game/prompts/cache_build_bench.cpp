// The prompt cache build, which a first start waits for:
// - the whole build on a full-size synthetic UI archive (icon textures of 256², the 1024² atlas);
// - its mip-chain work (each replacement image resampled to every level and block-encoded) beside
//   Pillow's Lanczos resizes of the same images (a python3 process timing its own resizes) plus
//   libsquish's range-fit encoding of the same levels, in one run. Goal: ratio_median <= 1.5.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <squish.h>

#include "game/prompts/archive_fixture.h"
#include "game/prompts/block_codec.h"
#include "game/prompts/pixel_math.h"
#include "game/prompts/texture_routines.h"
#include "game/prompts/variant_builder.h"
#include "orbis/common/false_positives.h"
#include "pillow_server.h"
#include "support/side_by_side.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::PromptModels;

// Times the prompt cache build as a whole, and its mip chains on their own beside a reference. The
// second benchmark generates 19 pictures, writes their float planes to a file for a python3
// process and prepares the byte levels that squish will encode, all before timing. Each round then
// encodes our chains and runs the reference, whose time is the Python resizes plus the squish
// calls made here. The icon side is shared, so the pictures match the icon textures of the whole
// build.
constexpr u32 kIconSide = 256;

// The archives, glyphs and toolkit are made once before the loop, so only Build is timed.
void WholeBuild(benchmark::State& state) {
    PromptFixture::UiOptions options;
    options.iconSide = kIconSide;
    const std::vector<u8> source = PromptFixture::UiArchive(options);
    const std::vector<u8> font = PromptFixture::FontArchive(PromptFixture::SimpleFont());
    const GlyphMap glyphs = LoadGlyphs(std::span<const u8>(font));
    const VariantToolkit toolkit = PromptFixture::TestToolkit();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Build(source, glyphs, toolkit).data());
    }
    state.counters["source_mib"] = static_cast<double>(source.size()) / (1 << 20);
}
BENCHMARK(WholeBuild)->Iterations(3)->Unit(benchmark::kMillisecond);

// The replacement images the build encodes: shoulder labels, large face icons, icon textures.
struct Work {
    Zeph::FloatImage image;
    // Counts the full-size image as level 0.
    u32 levels;
    // True for the four-channel images, which the reference encodes as DXT5; the three-channel
    // ones go to DXT1.
    bool bc3;
};

std::vector<Work> BuildImages() {
    std::mt19937 rng(103);
    std::uniform_real_distribution<float> noise(-6.0f, 6.0f);
    const auto picture = [&](s32 side, s32 channels) {
        Zeph::FloatImage img{side, side, channels, std::vector<float>(static_cast<size_t>(side) * side * channels)};
        for (s32 y = 0; y < side; ++y) {
            for (s32 x = 0; x < side; ++x) {
                for (s32 c = 0; c < channels; ++c) {
                    // The values stay between 22 and 234, inside a byte's range. The wave is
                    // shifted by two pixels per channel and the noise varies each pixel, so blocks
                    // are neither grey nor flat.
                    const float v = 128.0f + 100.0f * std::sin(0.05f * (x + 2 * c)) * std::cos(0.04f * y) + noise(rng);
                    img.pixels[(static_cast<size_t>(y) * side + x) * channels + c] = v;
                }
            }
        }
        return img;
    };
    std::vector<Work> work;
    for (int i = 0; i < 2; ++i) {
        // Nine levels halve 256 down to 1, and eight do the same for 128. Sides below 4 are raised
        // to 4 when the levels are made.
        work.push_back({picture(256, 3), 9, false});
    }
    for (int i = 0; i < 4; ++i) {
        work.push_back({picture(128, 3), 8, false});
    }
    for (int i = 0; i < 13; ++i) {
        work.push_back({picture(kIconSide, 4), 9, true});
    }
    return work;
}

// Loads all planes before the first request, then answers each input line with the seconds of one
// full set of resizes. Every level is resized from the full-size plane, not from the level above.
// The flush is needed because Python buffers its output to a pipe, and the caller would wait for
// an answer still held in that buffer.
constexpr const char* kPillowServer = R"(
import sys, time
from PIL import Image
jobs = [tuple(map(int, j.split(':'))) for j in sys.argv[1].split(',')]
with open(sys.argv[2], 'rb') as f:
    data = f.read()
planes, at = [], 0
for side, channels, levels in jobs:
    n = side * side * 4
    for c in range(channels):
        planes.append((Image.frombytes('F', (side, side), data[at:at + n]), side, levels))
        at += n
for line in sys.stdin:
    start = time.perf_counter()
    for p, side, levels in planes:
        for l in range(levels):
            s = max(4, side >> l)
            p.resize((s, s), Image.Resampling.LANCZOS)
    print(time.perf_counter() - start, flush=True)
)";

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
void MipChainsVersusReference(benchmark::State& state) {
    const std::vector<Work> work = BuildImages();
    // The reference encodes the very levels ours makes, as bytes in RGBA.
    std::vector<std::vector<u8>> levels;
    // Runs parallel to levels: entry i holds the side of levels[i] and whether it is encoded as
    // DXT5.
    std::vector<std::pair<int, bool>> level_sides;
    std::string planes;
    std::string manifest;
    for (const Work& w : work) {
        const size_t c = static_cast<size_t>(w.image.channels);
        for (size_t ch = 0; ch < c; ++ch) {
            for (size_t i = 0; i < w.image.pixels.size() / c; ++i) {
                // Our pixels are interleaved, but Pillow's 'F' images hold one channel, so each
                // channel is written as a plane of its own. A 256-pixel image with three channels
                // adds three planes of 262,144 bytes.
                planes.append(reinterpret_cast<const char*>(&w.image.pixels[i * c + ch]), sizeof(float));
            }
        }
        // One side:channels:levels item per image, such as 256:3:9. The script finds the planes by
        // adding up these sizes, so the items must keep the order in which the planes were
        // written.
        manifest += (manifest.empty() ? "" : ",") + std::to_string(w.image.width) + ":" + std::to_string(c) + ":" +
                    std::to_string(w.levels);
        for (u32 l = 0; l < w.levels; ++l) {
            // Blocks are 4 by 4 pixels, so no side goes below 4: nine levels of 256 give 256, 128,
            // 64, 32, 16, 8, 4, 4, 4. The script applies the same limit.
            const s32 side = std::max(4, w.image.width >> l);
            const Zeph::FloatImage level = Zeph::ResampleImage(w.image, side, side, {&Zeph::Lanczos3, 3.0});
            // Squish reads RGBA, so the fill of 255 leaves three-channel images with an opaque
            // alpha.
            std::vector<u8> rgba(static_cast<size_t>(side) * side * 4, 255);
            for (size_t i = 0; i < static_cast<size_t>(side) * side; ++i) {
                for (size_t ch = 0; ch < c; ++ch) {
                    rgba[i * 4 + ch] = ToByte(level.pixels[i * c + ch]);
                }
            }
            levels.push_back(std::move(rgba));
            level_sides.emplace_back(side, w.bc3);
        }
    }
    // Declared before the server so that it is destroyed after it: the process has ended before
    // its script, data and fifo are removed.
    TestSupport::TempDir dir;
    const auto script = dir.Write("server.py", kPillowServer);
    const auto data = dir.Write("planes.f32", planes);
    // The shell splits the arguments at the space: the manifest becomes argv[1] and the data file
    // argv[2].
    Bench::PillowServer pillow(script, manifest + " " + data.string(), dir.path() / "requests");
    if (!pillow.Started()) {
        state.SkipWithError("Pillow (python3-pil) did not start");
        return;
    }
    // Reused for each level. The largest, 256 by 256 in DXT5, needs 64 x 64 blocks of 16 bytes,
    // 65,536 in all, so 1 MiB is ample.
    std::vector<u8> squished(1 << 20);
    // Returns the seconds the script measured plus those of the squish calls, so the wait for the
    // other process is not part of the sum.
    const auto reference = [&] {
        const double seconds = pillow.Round();
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < levels.size(); ++i) {
            const int side = level_sides[i].first;
            const int flags = (level_sides[i].second ? squish::kDxt5 : squish::kDxt1) | squish::kColourRangeFit;
            squish::CompressImage(levels[i].data(), side, side, squished.data(), flags);
        }
        benchmark::DoNotOptimize(squished.data());
        return seconds + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    reference(); // its first round loads the module's code
    Bench::SideBySide pair;
    for (auto _ : state) {
        pair.RoundReported(
            [&] {
                std::vector<u8> out;
                for (const Work& w : work) {
                    // Clearing keeps the capacity, so later chains can reuse the memory of earlier
                    // ones.
                    out.clear();
                    EncodeMipChain(out, w.image, w.levels, w.bc3);
                    benchmark::DoNotOptimize(out.data());
                }
            },
            reference);
    }
    pair.Report(state);
}
ZEPH_GCC_FALSE_POSITIVE_END
BENCHMARK(MipChainsVersusReference)->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace
