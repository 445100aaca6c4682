/*
 * Times finding render targets, placing textures in memory blocks, and hashing a target key. The
 * two look-up benchmarks share one renderer state from Device and create their nine targets before
 * timing, so the loops measure finding and not creating. They differ only in whether the texture
 * generation moves before each round, which shows what missing the thread cache costs. The
 * allocation and hash benchmarks do not call Device, so they also run where no Vulkan device is
 * available.
 */
#include <benchmark/benchmark.h>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/textures/targets.h"
#include "gpu/vulkan/textures/texture_state.h"
#include "gpu/vulkan/textures/images.h"
#include "gpu/vulkan/textures/fake_images.h"
#include "support/vulkan/renderer_harness.h"

namespace {

// Nine targets, as a draw with eight colour targets and a depth target binds them.
struct TargetSet {
    explicit TargetSet(Gpu::Renderer::Impl& s) {
        for (u32 i = 0; i < 9; ++i) {
            Gpu::TargetRequest& q = requests[i];
            // Targets sit 16 MiB apart. One of 1,920 x 1,088 at 4 bytes a pixel takes 8,355,840
            // bytes, so they do not overlap.
            q.address = s.mirror.mirrorBase + 0x1000000ull * (i + 1);
            q.width = 1920;
            q.height = 1088;
            q.format = i == 8 ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
            q.depth = i == 8;
            q.tileIndex = 14;
            // The shift binds before the or: x goes in the low 16 bits and y in the high 16,
            // giving 0x04380780.
            q.screenScissorBr = 1920 | 1080 << 16;
        }
    }
    Gpu::TargetRequest requests[9];
};

// Returns null after marking the benchmark as skipped, so callers must return at once.
Gpu::Renderer::Impl* Device(benchmark::State& state) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkanDevice(&why);
    if (context == nullptr) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    // Built on the first call that finds a device and never deleted, so the returned pointer stays
    // valid and targets made by one benchmark are still there for the next.
    static TestSupport::RendererHarness* harness = new TestSupport::RendererHarness(*context);
    return &harness->renderer().State();
}

void BM_TargetLookupThreadCache(benchmark::State& state) {
    Gpu::Renderer::Impl* s = Device(state);
    if (s == nullptr) {
        return;
    }
    TargetSet set(*s);
    for (const auto& q : set.requests) {
        Gpu::FindOrCreateTarget(*s, q);
    }
    for (auto _ : state) {
        for (const auto& q : set.requests) {
            benchmark::DoNotOptimize(Gpu::FindOrCreateTarget(*s, q));
        }
    }
    state.SetItemsProcessed(state.iterations() * 9);
}
BENCHMARK(BM_TargetLookupThreadCache);

void BM_TargetLookupSharedMap(benchmark::State& state) {
    Gpu::Renderer::Impl* s = Device(state);
    if (s == nullptr) {
        return;
    }
    TargetSet set(*s);
    for (const auto& q : set.requests) {
        Gpu::FindOrCreateTarget(*s, q);
    }
    for (auto _ : state) {
        // A moved generation sends every look-up to the shared map once.
        s->textureState.textureGeneration.fetch_add(1);
        for (const auto& q : set.requests) {
            benchmark::DoNotOptimize(Gpu::FindOrCreateTarget(*s, q));
        }
    }
    state.SetItemsProcessed(state.iterations() * 9);
}
BENCHMARK(BM_TargetLookupSharedMap);

// Allocates a frame's worth of mixed texture sizes from four blocks, then frees them in another
// order.
void BM_FirstFitAllocateAndFree(benchmark::State& state) {
    TexturesTest::FakeImages f;
    f.pool().imageBlockSize = 128ull << 20;
    for (int i = 0; i < 4; ++i) {
        f.AddBlock(false);
    }
    // Eight sizes add up to 7,692,288 bytes. The largest run holds 512 textures, 64 rounds of them
    // or 492,306,432 bytes, which is less than four blocks of 128 MiB.
    const u64 sizes[] = {4096, 65536, 1 << 20, 262144, 12288, 4 << 20, 8192, 2 << 20};
    std::vector<Gpu::Tex> held(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (size_t i = 0; i < held.size(); ++i) {
            held[i] = {};
            Gpu::ImageMemory(*f.s, {sizes[i % 8], 256, 0x1}, held[i], false);
        }
        for (size_t i = 0; i < held.size(); ++i) {
            // 7 shares no factor with 64 or 512, so each entry is freed exactly once. A count
            // divisible by 7 would visit some entries repeatedly and miss the others.
            Gpu::DestroyTex(*f.s, held[(i * 7) % held.size()]);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FirstFitAllocateAndFree)->Arg(64)->Arg(512);

} // namespace

namespace {

// The thread cache's key: the piece hash beside the short-input hash over a target key's 24 bytes.
void BM_TargetKeyHash(benchmark::State& state) {
    Gpu::TargetKey key{0x200000000, 1920, 1088, 4, 1};
    const bool piece = state.range(0) == 0;
    for (auto _ : state) {
        // A new address each time keeps the hash from being worked out once and reused.
        key.address += 0x100;
        benchmark::DoNotOptimize(piece ? Zeph::PieceHash::Hash64(&key, sizeof(key))
                                       : Zeph::PieceHash::RapidHash(&key, sizeof(key), 0));
    }
    state.SetLabel(piece ? "piece hash" : "short-input hash");
}
BENCHMARK(BM_TargetKeyHash)->Arg(0)->Arg(1);

} // namespace
