// The glitch checker's draw checks of one submission of 2,000 draws, each with a 64-bone palette
// and a 1,000-vertex float buffer, half of them repeats of the other half, beside one plain pass
// reading the same bytes as words (the floor: the checks must read them). Successive iterations are
// successive submissions, so every skeleton meets its poses of the three before.
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "diagnostics/live_boom.h"
#include "gpu/gpu_thread/draw_checks.h"

namespace {

using namespace Zeph::LiveBoom;

constexpr u64 kBase = 0x3D0000000; // in the tracked guest range, as the game's buffers are
constexpr u32 kBuffers = 1000;
constexpr u32 kDraws = 2 * kBuffers;
constexpr u32 kBones = 64;
constexpr u32 kVertices = 1000;
constexpr u32 kStride = 12; // three floats
constexpr u64 kPaletteBytes = 64ull * kBones;
constexpr u64 kVertexBytes = u64{kStride} * kVertices;
constexpr u64 kPalettes = kBase;
// The palettes lie back to back first, 1,000 of 4,096 bytes each, so the vertex data starts
// 0x3E8000 bytes in, at 0x3D03E8000.
constexpr u64 kVertexData = kBase + kBuffers * kPaletteBytes;
constexpr u64 kBytes = kBuffers * (kPaletteBytes + kVertexBytes);

// When the mapping fails, ok stays false and commands stays empty, so both benchmarks test ok
// before they touch kBase.
struct Scene {
    bool ok = false;
    std::vector<u32> commands;
};

void Sh(std::vector<u32>& out, u32 reg, std::initializer_list<u32> values) {
    // The count field holds the body's words less one. The body is the register and its values, so
    // the number of values is already that count: two values give 0xC0027600.
    out.push_back(0xC0000000 | static_cast<u32>(values.size()) << 16 | 0x76 << 8);
    out.push_back(reg);
    out.insert(out.end(), values);
}

const Scene& TheScene() {
    // Built once, on the first call, and shared by both benchmarks. Each calls this before its
    // timed loop, so mapping and filling are not measured.
    static const Scene scene = [] {
        Scene s;
        // The length is rounded up to whole pages: 16,096,000 bytes become 3,930 pages of 4,096.
        // MAP_FIXED_NOREPLACE fails rather than replace a mapping already there.
        void* p = mmap(reinterpret_cast<void*>(kBase), (kBytes + 4095) & ~4095ull, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != reinterpret_cast<void*>(kBase)) {
            return s;
        }
        auto* f = static_cast<f32*>(p);
        for (u32 j = 0; j < kBuffers; ++j) {
            // Skeletons stand apart, their bones about their anchors.
            f32* palette = f + j * kPaletteBytes / 4;
            // Anonymous memory starts at zero, so only the diagonal and the translation are
            // written. The 64 bones form an 8 by 8 grid: in skeleton 2, bone 10 stands at (202, 1,
            // 1).
            for (u32 b = 0; b < kBones; ++b) {
                f32* m = palette + 16 * b;
                m[0] = m[5] = m[10] = m[15] = 1.0f;
                m[12] = 100.0f * static_cast<f32>(j) + static_cast<f32>(b % 8);
                m[13] = static_cast<f32>(b / 8);
                m[14] = 1.0f;
            }
            f32* vertices = f + (kVertexData - kBase) / 4 + j * kVertexBytes / 4;
            for (u32 k = 0; k < kVertices * 3; ++k) {
                // Values run from -100 to about 100 in steps of 0.1, and j shifts the sequence so
                // that no two buffers are alike.
                vertices[k] = static_cast<f32>((k * 37 + j) % 2001) * 0.1f - 100.0f;
            }
        }
        Sh(s.commands, 0x48, {0x123456, 0});
        for (u32 d = 0; d < kDraws; ++d) {
            const u32 j = d % kBuffers;
            const u64 vb = kVertexData + j * kVertexBytes, pal = kPalettes + j * kPaletteBytes;
            // Two four-word descriptors, each with its stride above bit 16 of the second word. For
            // j = 1 the vertex address is 0x3D03EAEE0, giving 0xD03EAEE0 and 0x000C0003.
            Sh(s.commands, 0x4C,
               {static_cast<u32>(vb), static_cast<u32>(vb >> 32) | kStride << 16, kVertices, 13u << 15 | 7u << 12,
                static_cast<u32>(pal), static_cast<u32>(pal >> 32) | 64u << 16, kBones, 0});
            s.commands.insert(s.commands.end(), {0xC0012D00, 3 * kVertices, 0});
        }
        s.ok = true;
        return s;
    }();
    return scene;
}

void BM_DrawChecks(benchmark::State& state) {
    const Scene& scene = TheScene();
    if (!scene.ok) {
        state.SkipWithError("buffer address taken");
        return;
    }
    constexpr u32 kFlags = kOn | kBoneChecks | kVertexChecks | kGuards;
    ModeWord.store(kFlags);
    const CheckRange frame[] = {{kBase, kBase + kBytes}};
    u64 submission = 0;
    for (auto _ : state) {
        // Numbers start at 1 and rise by one. The begin, check and end calls of an iteration must
        // share the same number and flags.
        ++submission;
        BeginChecks(submission, kFlags, {}, frame);
        u32 draws = 0, checked = 0, incidents = 0;
        CheckCommandBuffer(scene.commands.data(), static_cast<u32>(scene.commands.size()), 0, submission, kFlags, draws,
                           checked, incidents);
        EndChecks(submission, kFlags);
        // A skipped draw or a reported incident would make the time that of other work. Leaving by
        // break still reaches the reset of the mode word below.
        if (incidents != 0 || checked != kDraws) {
            state.SkipWithError("the scene is not clean");
            break;
        }
    }
    ModeWord.store(0);
    // Each buffer counts once although two draws name it, which keeps the rate comparable with the
    // plain pass.
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kBytes));
}
BENCHMARK(BM_DrawChecks)->Unit(benchmark::kMicrosecond);

void BM_PlainPassOverTheSameBytes(benchmark::State& state) {
    // The call also maps and fills the memory when this benchmark is run alone through a filter.
    if (!TheScene().ok) {
        state.SkipWithError("buffer address taken");
        return;
    }
    const auto* words = reinterpret_cast<const u32*>(kBase);
    for (auto _ : state) {
        u32 sum = 0;
        for (u64 k = 0; k < kBytes / 4; ++k) {
            sum += words[k];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kBytes));
}
BENCHMARK(BM_PlainPassOverTheSameBytes)->Unit(benchmark::kMicrosecond);

} // namespace
