// The once-per-frame change check of 1,000 unchanged textures (each last checked two frames ago,
// so the page stamps are looked at), beside the floor of a loop that finds every texture already
// checked this frame.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/vulkan/textures/resync.h"
#include "gpu/vulkan/textures/target_views.h"

namespace {

constexpr u32 kTextures = 1000;
// The benchmarks keep one stamp per page and one per block of 64 pages, so 131,072 block stamps.
constexpr u64 kPages = 8'388'608; // 32 GiB of 4 KiB pages

// Textures, write lists and page stamps for CheckGuestTex, arranged so that no write touches a
// texture. The services point at members and a lambda captures this, so the object must not be
// moved or copied; the benchmarks keep it on the heap.
struct CheckBench {
    CheckBench() : pageWriteFrame(kPages, 0), blockWriteFrame(kPages / 64, 0) {
        textures.resize(kTextures);
        for (u32 i = 0; i < kTextures; ++i) {
            Gpu::GuestTex& t = textures[i];
            // The stride is 0x10000 larger than the size, which leaves 16 untouched pages between
            // neighbours: texture 0 ends at 0x100100000 and texture 1 starts at 0x100110000.
            t.address = 0x100000000ull + static_cast<u64>(i) * 0x110000;
            t.size = 0x100000;
            // A made-up handle, offset by one so that texture 0 does not get a null image.
            t.tex.image = reinterpret_cast<VkImage>(static_cast<u64>(i) + 1);
            t.fresh = false;
        }
        // Writes elsewhere, as a frame has them: GPU writes past the textures, CPU ranges below.
        for (u32 i = 0; i < 64; ++i) {
            const u64 at = 0x800000000ull + i * 0x10000;
            previous.push_back({at, at + 0x8000, i + 1, nullptr, 0, 0});
            // The bounds are widened with each record, so they cover the whole list.
            lists.previousBounds.Widen(previous.back());
            lists.transientRanges.push_back({0x10000000ull + i * 0x10000, 0x10000000ull + i * 0x10000 + 0x1000});
        }
        s.lists = &lists;
        s.pendingUploads = &pending;
        s.noteGpuRead = [](u64, u64) { return false; };
        s.pagesWrittenAfter = [this](u64 begin, u64 end, u32 frame) {
            return Gpu::PagesWrittenAfter(pageWriteFrame.data(), blockWriteFrame.data(), begin, end, frame);
        };
    }
    // All stamps start at frame 0 and are never raised, so no page counts as written after a later
    // check.
    std::vector<u32> pageWriteFrame, blockWriteFrame;
    std::vector<Gpu::GuestTex> textures;
    std::vector<Gpu::GpuWrite> current, previous;
    // Refers to current and previous, which therefore have to be declared before it.
    Gpu::GpuWriteState lists{current, previous};
    std::vector<Gpu::GuestTex*> pending;
    Gpu::ChangeServices s;
};

void BM_CheckUnchangedTextures(benchmark::State& state) {
    auto b = std::make_unique<CheckBench>();
    u32 frame = 100;
    for (auto _ : state) {
        state.PauseTiming();
        // Moving by two recreates the gap: textures checked in frame 102 are next checked in frame
        // 104.
        frame += 2;
        b->s.frameNumber = frame;
        state.ResumeTiming();
        for (Gpu::GuestTex& t : b->textures) {
            Gpu::CheckGuestTex(b->s, t);
        }
        benchmark::DoNotOptimize(b->pending.size());
    }
    // The list is never emptied between iterations, so one look at the end catches a texture
    // queued in any of them.
    if (!b->pending.empty()) {
        state.SkipWithError("an unchanged texture was queued");
    }
    state.SetItemsProcessed(state.iterations() * kTextures);
}

void BM_CheckAlreadyCheckedReference(benchmark::State& state) {
    auto b = std::make_unique<CheckBench>();
    b->s.frameNumber = 100;
    // The stamps equal the frame number, which stays at 100 for the whole loop, so no check has to
    // go further.
    for (Gpu::GuestTex& t : b->textures) {
        t.lastCheckedFrame = 100;
    }
    for (auto _ : state) {
        for (Gpu::GuestTex& t : b->textures) {
            Gpu::CheckGuestTex(b->s, t);
        }
        benchmark::DoNotOptimize(b->pending.size());
    }
    state.SetItemsProcessed(state.iterations() * kTextures);
}

} // namespace

BENCHMARK(BM_CheckUnchangedTextures)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckAlreadyCheckedReference)->Unit(benchmark::kMicrosecond);
